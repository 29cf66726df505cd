/*
 * Exercises SsaResult::ValidateUseDef on hand-written SSA. A table gives functions that are either
 * valid or fail with the exact InvalidOperationError message of their first bad use. The table
 * runs directly and again with a graph built from the blocks in reverse order, which must not
 * change the outcome. Other tests cover termination of the availability fixpoint when the entry is
 * laid out last, exact entry label matching, repeated labels, equality, hashing and text of
 * SsaResult, the register and seed tables, and IsGuestRegisterValue checked against the register
 * set itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "analysis/TimeoutGuard.h"
#include "core/Errors.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/ir/RegisterNameUtils.h"

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::ssa;

// A use-def check of hand-written SSA; the graph is built from the same function.
void Validate(const ir::IrFunction& function) { SsaResult(function, IrCfg::Build(function)).ValidateUseDef(); }

// Builds an IrPhi whose sources are added label by label in the given order.
ir::IrInstruction Phi(std::string destination, std::vector<std::pair<std::string, std::string>> sources) {
    ir::IrPhiSourceMap map;
    for (auto& [label, name] : sources) map.Add(label, name);
    return ir::IrPhi{std::move(destination), ir::MakeIrPhiSources(std::move(map))};
}

// E branches on cr0_0 to L and R, both jump to J, and J ends in a return. Callers pass only the
// bodies.
ir::IrFunction Diamond(std::vector<ir::IrInstruction> left, std::vector<ir::IrInstruction> right,
                       std::vector<ir::IrInstruction> join) {
    left.push_back(Jmp("J"));
    right.push_back(Jmp("J"));
    join.push_back(Ret());
    // The condition is written already versioned, since the input is SSA as written.
    return Function("E", {Block("E", {Br("L", "R", "cr0_0")}), Block("L", std::move(left)),
                          Block("R", std::move(right)), Block("J", std::move(join))});
}

// One validation case; PrintTo keeps gtest's output to the case's Name.
struct ValidationCase {
    std::string Name;
    ir::IrFunction Function;
    std::string Error;  // empty: the function is valid
    friend void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.Name; }
};

// The cases accept register reads without any definition, including suffixed and upper-case
// spellings such as r3_ca_2, Xer_4 and GQR7, but reject r32_1, which is not a register. A
// temporary read in the entry counts as an input. A phi source only needs a definition on the way
// to its own predecessor.
std::vector<ValidationCase> ValidationCases() {
    return {
        {"RegisterReadsAreAlwaysAccepted",
         Function("E", {Block("E", {Jmp("B")}),
                        Block("B", {Bin("t_0", R("r3_0"), "add", R("f1_2")), Bin("u_0", R("cr0_1"), "or", R("lr_7")),
                                    Bin("v_0", R("r3_ca_2"), "add", R("Xer_4")), Store("r1_9", R("GQR7")), Ret()})}),
         ""},
        {"TemporaryReadBeforeItsDefinitionInTheSameBlock",
         Function("E", {Block("E", {Jmp("B")}),
                        Block("B", {Bin("x_0", R("t_0"), "add", C(1)), Assign("t_0", C(2)), Ret()})}),
         "Use of t_0 in block B has no dominating definition."},
        {"TemporaryReadInTheEntryIsAnInput",
         Function("E", {Block("E", {Bin("x_0", R("t_0"), "add", C(1)), Jmp("B")}),
                        Block("B", {Bin("y_0", R("t_0"), "add", R("x_0")), Ret()})}),
         ""},
        {"DefinedInBothArmsReadInTheJoin",
         Diamond({Assign("t_0", C(1))}, {Assign("t_0", C(2))}, {Bin("x_0", R("t_0"), "add", C(1))}), ""},
        {"DefinedInOneArmOnly",
         Diamond({Assign("t_0", C(1))}, {}, {Bin("x_0", R("t_0"), "add", C(1))}),
         "Use of t_0 in block J has no dominating definition."},
        {"DefinedBeforeALoopReadInside",
         Function("E", {Block("E", {Assign("t_0", C(1)), Jmp("H")}), Block("H", {Br("B", "X", "cr0_0")}),
                        Block("B", {Bin("u_0", R("t_0"), "add", C(1)), Jmp("H")}), Block("X", {Ret()})}),
         ""},
        {"PhiSourceDefinedInNoPredecessor",
         Diamond({Assign("t_1", C(1))}, {}, {Phi("t_3", {{"L", "t_1"}, {"R", "t_5"}})}),
         "Use of t_5 in phi at block J has no incoming definition."},
        {"PhiSourceDefinedInOnePredecessorAndRegisterSourcesPass",
         Diamond({Assign("t_1", C(1))}, {}, {Phi("t_3", {{"L", "t_1"}, {"R", "t_1"}}),
                                             Phi("r5_4", {{"L", "r5_3"}, {"R", "r5_1"}}),
                                             Bin("x_0", R("t_3"), "add", R("r5_4"))}),
         ""},
        {"MemoryBaseTemporaryMustBeAvailable",
         Function("E", {Block("E", {Jmp("B")}), Block("B", {Load("r3_1", "addr_lwz_80001000_loc_0"), Ret()})}),
         "Use of addr_lwz_80001000_loc_0 in block B has no dominating definition."},
        {"EntryLaidOutAfterTheLoopItEnters",
         // The entry's definitions reach the loop although the loop's blocks come first.
         Function("E", {Block("A", {Bin("u_0", R("t_0"), "add", C(1)), Br("B", "X", "cr0_0")}),
                        Block("B", {Jmp("A")}), Block("E", {Assign("t_0", C(1)), Jmp("A")}), Block("X", {Ret()})}),
         ""},
        {"EntryWithABackEdgeKeepsItsInputs",
         Function("E", {Block("E", {Bin("x_0", R("t_0"), "add", C(1)), Br("E", "X", "cr0_0")}),
                        Block("X", {Bin("y_0", R("x_0"), "add", R("t_0")), Ret()})}),
         ""},
        {"UnreachableBlockReadingANameDefinedNowhere",
         // A block no path reaches starts with everything available, but only of the names the
         // function defines or its entry reads.
         Function("E", {Block("E", {Bin("x_0", R("t_0"), "add", C(1)), Ret()}),
                        Block("U", {Bin("y_0", R("t_0"), "add", R("x_0")), Bin("z_0", R("t_9"), "add", C(1)), Ret()})}),
         "Use of t_9 in block U has no dominating definition."},
        {"UnreachableBlockReadingANameDefinedElsewhere",
         Function("E", {Block("E", {Br("L", "R", "cr0_0")}), Block("L", {Assign("t_1", C(1)), Jmp("J")}),
                        Block("R", {Jmp("J")}), Block("J", {Ret()}),
                        Block("U", {Bin("y_0", R("t_1"), "add", C(1)), Ret()})}),
         ""},
        {"CompareIntoAFieldBeyondTheGuestFieldsDefinesItsName",
         Function("E", {Block("E", {Cmp(9, R("r3_0"), C(0)), Jmp("B")}),
                        Block("B", {Assign("x_0", R("cr9")), Ret()})}),
         ""},
        {"ANameShapedLikeARegisterThatIsNoneMustBeDefined",
         Function("E", {Block("E", {Jmp("B")}),
                        Block("B", {Bin("x_0", R("SRR1_4"), "add", R("hid2_lt_1")), Bin("y_0", R("r32_1"), "add", C(1)),
                                    Ret()})}),
         "Use of r32_1 in block B has no dominating definition."},
        {"ManyNamesAndOneSpelledInAnotherCase",
         // Names are ordinal: "T150_0" is not "t150_0". Enough names to outgrow any first table.
         [] {
             // E defines t0_0 to t599_0 and reads each once into u0_0 to u599_0.
             std::vector<ir::IrInstruction> body;
             for (int i = 0; i < 600; ++i) body.push_back(Assign("t" + std::to_string(i) + "_0", C(i)));
             for (int i = 0; i < 600; ++i) {
                 body.push_back(Bin("u" + std::to_string(i) + "_0", R("t" + std::to_string(i) + "_0"), "add", C(1)));
             }
             // B's reads of u599_0 and t0_0 are defined in E, which dominates B. Only T150_0
             // differs from a defined name, and only by letter case.
             std::vector<ir::IrInstruction> later{Bin("v_0", R("u599_0"), "add", R("t0_0")),
                                                 Bin("w_0", R("T150_0"), "add", C(1)), Ret()};
             // E ends without a transfer, so its edge to B comes from layout order alone. The
             // reverse-order test therefore skips this case.
             return Function("E", {Block("E", std::move(body)), Block("B", std::move(later))});
         }(),
         "Use of T150_0 in block B has no dominating definition."},
    };
}

// Fixture for the table-driven validation cases.
class SsaValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// An empty Error means the check must not throw. Otherwise it must throw InvalidOperationError
// with exactly that text. Another exception type escapes the catch and fails the test.
TEST_P(SsaValidationTest, AcceptsAvailableValuesAndNamesTheFirstBadUse) {
    const ValidationCase& c = GetParam();
    if (c.Error.empty()) {
        EXPECT_NO_THROW(Validate(c.Function));
        return;
    }
    try {
        Validate(c.Function);
        FAIL() << "expected: " << c.Error;
    } catch (const kavrel::core::InvalidOperationError& error) {
        EXPECT_EQ(std::string(error.what()), c.Error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SsaValidationTest, ::testing::ValuesIn(ValidationCases()),
                         [](const auto& info) { return info.param.Name; });

// The outcome of the check: empty, or the message of its error.
std::string Outcome(const SsaResult& result) {
    // The message is returned as text, so outcomes can be compared with a case's Error as plain
    // strings.
    try {
        result.ValidateUseDef();
        return "";
    } catch (const kavrel::core::InvalidOperationError& error) {
        return error.what();
    }
}

// A graph that lists the blocks in another order (built from the same blocks reversed) is matched
// to the function by label rather than by position; when every block ends in an explicit transfer
// the edges are the same, and so must be the outcome.
TEST(SsaResultTest, AGraphListingTheBlocksInAnotherOrderGivesTheSameOutcome) {
    int compared = 0;
    for (const ValidationCase& c : ValidationCases()) {
        // A case is compared only if each of its blocks ends in a jump, branch or return. A
        // fall-through edge follows the layout, so reversing the blocks would change it.
        bool explicitEdges = true;
        for (const ir::IrBasicBlock& block : *c.Function.Blocks) {
            const ir::IrInstruction& last = block.Instructions->back();
            explicitEdges = explicitEdges && (ir::IrIs<ir::IrJump>(last) || ir::IrIs<ir::IrBranch>(last) ||
                                              ir::IrIs<ir::IrReturn>(last));
        }
        if (!explicitEdges) continue;
        // The function keeps its original order. Only the graph is built from the reversed copy,
        // under the same name and entry label.
        std::vector<ir::IrBasicBlock> reversed(c.Function.Blocks->rbegin(), c.Function.Blocks->rend());
        const ir::IrFunction graphSource{c.Function.Name, c.Function.EntryLabel, ir::MakeIrBlockList(reversed)};
        EXPECT_EQ(Outcome(SsaResult(c.Function, IrCfg::Build(graphSource))), c.Error) << c.Name;
        ++compared;
    }
    // Fifteen of the sixteen cases qualify. The lower bound keeps the test from passing without
    // comparing anything.
    EXPECT_GE(compared, 10);
}

// A loop laid out before the entry that jumps into it: with the entry's OUT starting below its
// final value the availability sweeps alternate between two states for ever.
TEST(SsaResultTest, AvailabilityFixpointTerminatesWhenTheEntryComesLast) {
    // The guard turns a sweep that never settles into a failure after twenty seconds instead of a
    // hang.
    kavrel::testing::ExpectFinishesWithin(std::chrono::seconds(20), [] {
        // The layout is A, B, C, E; the entry E jumps into the loop C -> B -> A -> C. The t_0 that
        // C reads comes only from E, so the check must accept it.
        Validate(Function("E", {Block("A", {Jmp("C")}), Block("B", {Jmp("A")}),
                                Block("C", {Assign("u_0", C(2)), Bin("v_0", R("t_0"), "add", R("u_0")), Jmp("B")}),
                                Block("E", {Assign("t_0", C(1)), Jmp("C")})}));
    });
}

TEST(SsaResultTest, EntryLabelMustMatchExactly) {
    // The entry is named "0xab" but the only block is "0xAB". Validation fails with the
    // no-matching-element message, so the entry label must match a block label exactly.
    const auto function = Function("0xab", {Block("0xAB", {Ret()})});
    try {
        Validate(function);
        FAIL() << "expected an invalid-operation error";
    } catch (const kavrel::core::InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Sequence contains no matching element");
    }
}

TEST(SsaResultTest, RepeatedLabelIsADuplicateKey) {
    // The graph comes from a one-block function, while the validated function repeats label A. The
    // duplicate is reported with its key.
    const auto graphSource = Function("A", {Block("A", {Ret()})});
    const auto function = Function("A", {Block("A", {Ret()}), Block("A", {Ret()})});
    try {
        SsaResult(function, IrCfg::Build(graphSource)).ValidateUseDef();
        FAIL() << "expected a duplicate-key error";
    } catch (const kavrel::core::DuplicateKeyError& error) {
        EXPECT_STREQ(error.what(), "An item with the same key has already been added. Key: A");
    }
}

TEST(SsaResultTest, EqualityComparesTheFunctionAndTheGraphObject) {
    const auto function = Function("E", {Block("E", {Ret()})});
    const auto cfg = IrCfg::Build(function);
    // Equal functions with one graph object compare equal and hash alike.
    const SsaResult a(function, cfg);
    EXPECT_EQ(a, SsaResult(function, cfg));
    EXPECT_EQ(std::hash<SsaResult>{}(a), std::hash<SsaResult>{}(SsaResult(function, cfg)));
    // A second graph built from the same function is unequal, and so is an equal-looking function
    // built separately.
    EXPECT_NE(a, SsaResult(function, IrCfg::Build(function)));
    // Separately built block lists are different lists.
    EXPECT_NE(a, SsaResult(Function("E", {Block("E", {Ret()})}), cfg));
    const std::string text = a.ToString();
    // Only the start and end of the text are fixed; the function's own text in between is not
    // checked.
    EXPECT_EQ(text.rfind("SsaResult { Function = IrFunction { ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(", Cfg = IrCfg }")) << text;
}

TEST(SsaResultTest, RegisterAndSeedTables) {
    const auto& registers = SsaResult::AbiRegisters();
    // Of the 97 registers, the indices show r0 to r31 at 0 to 31, f0 to f31 at 32 to 63, and cr0
    // at 64.
    ASSERT_EQ(registers.size(), 97u);
    EXPECT_EQ(registers[0], "r0");
    EXPECT_EQ(registers[31], "r31");
    EXPECT_EQ(registers[32], "f0");
    EXPECT_EQ(registers[64], "cr0");
    EXPECT_EQ(registers[72], "gqr0");
    EXPECT_EQ(registers[80], "cr");
    EXPECT_EQ(registers[96], "srr1");
    // "HID2" is found in the set and "crb0" is not.
    EXPECT_EQ(SsaResult::AbiRegisterSet().count("HID2"), 1u);
    EXPECT_EQ(SsaResult::AbiRegisterSet().count("crb0"), 0u);

    const auto& seeds = SsaResult::AbiSeedNames();
    // 194 = 2 × 97: each register followed by its _0 version, as seeds 0, 1 and 193 show. f1 is
    // register 33, so f1_0 sits at 2 × 33 + 1 = 67. The index is case-sensitive, so "F1_0" is
    // absent.
    ASSERT_EQ(seeds.size(), 194u);
    EXPECT_EQ(seeds[0], "r0");
    EXPECT_EQ(seeds[1], "r0_0");
    EXPECT_EQ(seeds[193], "srr1_0");
    EXPECT_EQ(SsaResult::AbiSeedIndices().at("f1_0"), 67);
    EXPECT_EQ(SsaResult::AbiSeedIndices().count("F1_0"), 0u);
    const auto& mask = SsaResult::AbiSeedMask();
    // One bit per seed in 64-bit words: 194 = 3 × 64 + 2, so words 0 to 2 are full and word 3 has
    // only its low two bits set.
    EXPECT_EQ(mask[0], ~std::uint64_t{0});
    EXPECT_EQ(mask[2], ~std::uint64_t{0});
    EXPECT_EQ(mask[3], (std::uint64_t{1} << 2) - 1);
}

// The check recognises register names by their shape; the oracle is the register set itself, asked
// for the name's hardware base. Every name of up to three characters over the letters and digits
// registers are made of (and bytes that fold onto them only under a careless case mapping), every
// register in every letter case with and without suffixes, and near misses.
TEST(SsaResultTest, GuestRegisterValuesAreExactlyTheRegisterSetsMembers) {
    // The same rule the SSA property check uses to recognise an entry value.
    auto oracle = [](std::string_view name) {
        return SsaResult::AbiRegisterSet().count(std::string(kavrel::core::ir::RegisterNameUtils::HardwareBaseSpan(name))) != 0;
    };
    std::vector<std::string> names;
    const std::string alphabet = "rRfFcCgGqQlLtTxXeEmMsSdDaAiIbBuUhHpP0123456789_z\x13\x10\xC3\xA9@";
    names.emplace_back();
    for (char a : alphabet) {
        names.emplace_back(1, a);
        for (char b : alphabet) {
            names.push_back(std::string{a, b});
            for (char c : alphabet) names.push_back(std::string{a, b, c});
        }
    }
    for (const std::string& reg : SsaResult::AbiRegisters()) {
        // Every letter case of each register: a name of k characters gives 2^k spellings, e.g. lr,
        // Lr, lR and LR.
        for (unsigned mask = 0; mask < (1u << reg.size()); ++mask) {
            std::string spelled = reg;
            for (std::size_t i = 0; i < reg.size(); ++i) {
                if ((mask >> i) & 1u) spelled[i] = kavrel::core::ToUpperAscii(spelled[i]);
            }
            // Each spelling is tried with a suffix, behind a "t_" prefix, and with its first
            // character dropped.
            for (const char* suffix : {"", "_0", "_12", "_x", "_lt_3", "_", "__1", "0", "0_1", "x_2"}) {
                names.push_back(spelled + suffix);
                names.push_back("t_" + spelled + suffix);
                names.push_back(spelled.substr(1) + suffix);
            }
        }
    }
    // Near misses: a leading zero, a number out of range, a truncated or lengthened name, a
    // non-ASCII suffix, and doubled or leading underscores.
    for (const char* name : {"r03", "f032", "r32_1", "cr8", "gqr8_0", "hid3", "srr2", "tb_1", "fpsc", "fpscrr", "dsis",
                             "iccr_\xD9\xA3", "r3_\xD9\xA3", "_r3", "_1", "r3__", "lr_ctr_4", "ICCR_7", "Dsisr_0_1"}) {
        names.emplace_back(name);
    }
    // Counts the names the oracle accepts. Requiring more than 1000 shows that the test checks
    // many accepted names, not only rejections.
    std::size_t registers = 0;
    for (const std::string& name : names) {
        const bool expected = oracle(name);
        registers += expected ? 1 : 0;
        EXPECT_EQ(SsaResult::IsGuestRegisterValue(name), expected) << "name: " << name;
    }
    EXPECT_GT(registers, 1000u);
}

}  // namespace
