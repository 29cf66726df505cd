/*
 * Runs SsaTransformer::Convert on small hand-built functions and compares every result
 * instruction, printed as "label: text", with the expected lines. The cases pin down version
 * numbering, the placement and order of phis, which spellings share one version stack, and which
 * blocks are left unrenamed. Diamond and ManyTemporariesAcrossALoop build the graphs, and
 * ConversionCases feeds them to the parameterised test. Separate tests cover the argument and key
 * errors, the conversion driven stage by stage through the label-keyed maps, how renamed operands
 * are rebuilt, the sharing of guest call argument lists, and the block-local temporary and fixed
 * register number predicates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/FixedRegisterNames.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaTransformer.h"

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::ssa;

using Lines_ = std::vector<std::string>;

// One parameterised conversion case. PrintTo makes gtest print only the case's Name in failure
// messages instead of dumping the whole function.
struct ConversionCase {
    std::string Name;
    ir::IrFunction Function;
    Lines_ Expected;  // every instruction of the result, "label: text"
    friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.Name; }
};

// Builds the four-block diamond E -> L or R -> J. The transfers of E, L and R are appended here,
// so callers pass only the bodies. The join gets no transfer, so each caller must end it itself.
ir::IrFunction Diamond(std::vector<ir::IrInstruction> entry, std::vector<ir::IrInstruction> left,
                       std::vector<ir::IrInstruction> right, std::vector<ir::IrInstruction> join,
                       std::string entryLabel = "E") {
    // The default branch condition reads cr0, which the expected lines show as its entry version
    // cr0_0.
    entry.push_back(Br("L", "R"));
    left.push_back(Jmp("J"));
    right.push_back(Jmp("J"));
    // The entry block is always labelled "E". Only the function's entry label takes entryLabel.
    return Function(std::move(entryLabel), {Block("E", std::move(entry)), Block("L", std::move(left)),
                                            Block("R", std::move(right)), Block("J", std::move(join))});
}

// Forty temporaries set before a loop whose body sets each again (spelled in upper case) from the
// next one: a phi for each at the header, in reverse order of creation, and every version spelled
// like the name it was made from.
ConversionCase ManyTemporariesAcrossALoop() {
    // The count drives both the program and its expected lines, so changing it keeps the two in
    // step.
    constexpr int count = 40;
    auto name = [](const char* prefix, int i) { return prefix + std::to_string(i); };
    std::vector<ir::IrInstruction> entry;
    std::vector<ir::IrInstruction> body;
    Lines_ expected;
    for (int i = 0; i < count; ++i) {
        entry.push_back(Assign(name("tmp", i), C(i)));
        // Each temporary is a fresh base, so its first definition is version _0.
        expected.push_back("E: " + name("tmp", i) + "_0 = " + std::to_string(i));
    }
    entry.push_back(Jmp("H"));
    expected.push_back("E: jump H");
    // The header phis are expected from tmp39 down to tmp0, the reverse of creation order. Each
    // phi takes version _1 before the body is renamed, so the body's definitions become _2.
    for (int i = count - 1; i >= 0; --i) {
        expected.push_back("H: " + name("tmp", i) + "_1 = phi(E: " + name("tmp", i) + "_0, B: " + name("TMP", i) + "_2)");
    }
    // Nothing defines cr0, so the header's branch reads the entry version cr0_0.
    expected.push_back("H: branch beq cr0_0 ? B : X");
    for (int i = 0; i < count; ++i) {
        // The index wraps: for i = 39, next is 0.
        const int next = (i + 1) % count;
        body.push_back(Bin(name("TMP", i), R(name("tmp", next)), "add", C(1)));
        // The last one reads the first, already set again in this block.
        const std::string read = next < i ? name("TMP", next) + "_2" : name("tmp", next) + "_1";
        expected.push_back("B: " + name("TMP", i) + "_2 = " + read + " add 1");
    }
    body.push_back(Jmp("H"));
    expected.push_back("B: jump H");
    // X is dominated by H, not by B, so it reads the phi version tmp7_1 rather than the body's
    // TMP7_2.
    expected.push_back("X: return tmp7_1");
    return {"ManyTemporariesAcrossALoop",
            Function("E", {Block("E", std::move(entry)), Block("H", {Br("B", "X")}), Block("B", std::move(body)),
                           Block("X", {Ret(R("tmp7"))})}),
            expected};
}

// Each case lists every instruction of the result in block order. Versions are numbered per base
// across the whole function, so one arm's numbers continue the other's, as in r3_0 in L and r3_1
// in R. Blocks outside the dominator tree from the entry, such as U, V and W in one case, keep
// their names unversioned, and a phi placed where only such blocks lead gets no sources.
std::vector<ConversionCase> ConversionCases() {
    return {
        {"StraightLineReadsOldVersionAndDefinesNew",
         Function("E", {Block("E", {Bin("r3", R("r3"), "add", C(1)), Bin("r3", R("r3"), "mul", C(2)), Ret(R("r3"))})}),
         {"E: r3_1 = r3_0 add 1", "E: r3_2 = r3_1 mul 2", "E: return r3_2"}},
        {"DiamondBothArmsDefine",
         Diamond({Assign("r5", C(1))}, {Assign("r3", C(2))}, {Assign("r3", C(3))}, {Ret(R("r3"))}),
         {"E: r5_0 = 1", "E: branch beq cr0_0 ? L : R", "L: r3_0 = 2", "L: jump J", "R: r3_1 = 3", "R: jump J",
          "J: r3_2 = phi(L: r3_0, R: r3_1)", "J: return r3_2"}},
        {"DiamondPhiOrderIsReverseOfCreation",
         Diamond({}, {Assign("r3", C(1)), Assign("r4", C(2))}, {Assign("r3", C(3)), Assign("r4", C(4))},
                 {Ret(R("r4"))}),
         {"E: branch beq cr0_0 ? L : R", "L: r3_0 = 1", "L: r4_0 = 2", "L: jump J", "R: r3_1 = 3", "R: r4_1 = 4",
          "R: jump J", "J: r4_2 = phi(L: r4_0, R: r4_1)", "J: r3_2 = phi(L: r3_0, R: r3_1)", "J: return r4_2"}},
        {"OnlyOneArmDefinesEntryValueComesFromTheOtherArm",
         Diamond({}, {Assign("r3", C(1))}, {}, {Ret(R("r3"))}),
         {"E: branch beq cr0_0 ? L : R", "L: r3_0 = 1", "L: jump J", "R: jump J", "J: r3_2 = phi(L: r3_0, R: r3_1)",
          "J: return r3_2"}},
        {"EntryReadsBeforeTheArms",
         Diamond({Store("r1", R("r3"))}, {Assign("r3", C(1))}, {}, {Ret(R("r3"))}),
         {"E: store [r1_0] r3_0", "E: branch beq cr0_0 ? L : R", "L: r3_1 = 1", "L: jump J", "R: jump J",
          "J: r3_2 = phi(L: r3_1, R: r3_0)", "J: return r3_2"}},
        {"LoopHeaderPhi",
         Function("E", {Block("E", {Assign("r5", C(0)), Jmp("H")}), Block("H", {Br("B", "X")}),
                        Block("B", {Bin("r5", R("r5"), "add", C(1)), Jmp("H")}), Block("X", {Ret(R("r5"))})}),
         {"E: r5_0 = 0", "E: jump H", "H: r5_1 = phi(E: r5_0, B: r5_2)", "H: branch beq cr0_0 ? B : X",
          "B: r5_2 = r5_1 add 1", "B: jump H", "X: return r5_1"}},
        {"NestedLoops",
         Function("E", {Block("E", {Assign("r3", C(0)), Jmp("H1")}),
                        Block("H1", {Assign("r4", C(0)), Br("H2", "X", "cr1")}),
                        Block("H2", {Br("B", "L1", "cr2")}),
                        Block("B", {Bin("r4", R("r4"), "add", C(1)), Jmp("H2")}),
                        Block("L1", {Bin("r3", R("r3"), "add", R("r4")), Jmp("H1")}),
                        Block("X", {Ret(R("r3"))})}),
         {"E: r3_0 = 0", "E: jump H1", "H1: r4_1 = phi(E: r4_0, L1: r4_3)", "H1: r3_1 = phi(E: r3_0, L1: r3_2)",
          "H1: r4_2 = 0", "H1: branch beq cr1_0 ? H2 : X", "H2: r4_3 = phi(H1: r4_2, B: r4_4)",
          "H2: branch beq cr2_0 ? B : L1", "B: r4_4 = r4_3 add 1", "B: jump H2", "L1: r3_2 = r3_1 add r4_3",
          "L1: jump H1", "X: return r3_1"}},
        {"EntryWithBackEdgesGetsPhiSourcesOnlyFromThem",
         Function("E", {Block("E", {Br("A", "B")}), Block("A", {Assign("r3", C(1)), Jmp("E")}),
                        Block("B", {Br("E", "X")}), Block("X", {Ret(R("r3"))})}),
         {"E: r3_0 = phi(A: r3_1, B: r3_0)", "E: branch beq cr0_0 ? A : B", "A: r3_1 = 1", "A: jump E",
          "B: branch beq cr0_0 ? E : X", "X: return r3_0"}},
        {"BlankCallDestinationDefinesNothing",
         Diamond({}, {Call(" ", "PPC_Helper", {R("r3"), C(0)})}, {Call("", "PPC_Helper")}, {Ret()}),
         {"E: branch beq cr0_0 ? L : R", "L: [] = call PPC_Helper(r3_0, 0)", "L: jump J", "R: [] = call PPC_Helper()",
          "R: jump J", "J: return"}},
        {"BlockLocalAddressTemporariesGetNoPhi",
         Diamond({}, {Bin("addr_lwz_80001000_loc", R("r1"), "add", C(8))},
                 {Bin("ADDR_LWZ_80001000_LOC", R("r1"), "add", C(8))}, {Ret()}),
         {"E: branch beq cr0_0 ? L : R", "L: addr_lwz_80001000_loc_0 = r1_0 add 8", "L: jump J",
          "R: ADDR_LWZ_80001000_LOC_1 = r1_0 add 8", "R: jump J", "J: return"}},
        {"RawBranchIsNotRenamedJumpTableSelectorIs",
         Function("E", {Block("E", {Br("A", "B", "ctx->ctr != 0", "raw")}), Block("A", {Table("ctr", {"B"})}),
                        Block("B", {Ret()})}),
         {"E: branch raw ctx->ctr != 0 ? A : B", "A: table ctr_0", "B: return"}},
        {"CompareWritesNoVersionBranchReadsEntryVersion",
         Function("E", {Block("E", {Cmp(0, R("r3"), C(0)), Br("A", "A")}), Block("A", {Ret()})}),
         {"E: cmp cr0 r3_0 0", "E: branch beq cr0_0 ? A : A", "A: return"}},
        {"BlocksNotReachedThroughTheDominatorTreeStayUnversioned",
         Function("E", {Block("E", {Jmp("X")}), Block("U", {Bin("r4", R("r4"), "add", C(1)), Jmp("X")}),
                        Block("X", {Ret(R("r4"))}), Block("V", {Bin("r5", R("r5"), "add", C(1)), Jmp("W")}),
                        Block("W", {Ret(R("r5"))})}),
         {"E: jump X", "U: r4 = r4 add 1", "U: jump X", "X: r4 = phi()", "X: return r4", "V: r5 = r5 add 1",
          "V: jump W", "W: return r5"}},
        {"BaseNamesShareAStackIgnoringCaseAndKeepTheirSpelling",
         Function("E", {Block("E", {Assign("R3", C(1)), Bin("r3", R("R3"), "add", C(1)), Ret(R("r3"))})}),
         {"E: R3_0 = 1", "E: r3_1 = R3_0 add 1", "E: return r3_1"}},
        {"SpecialRegistersShareAStackIgnoringCaseAndSuffix",
         Function("E", {Block("E", {Assign("LR", C(1)), Assign("xer_5", R("lr")), Bin("Ctr", R("XER"), "add", R("ctr")),
                                    Br("X", "Y")}),
                        Block("X", {Assign("lr", C(2)), Jmp("Y")}),
                        Block("Y", {Bin("cr", R("Lr"), "or", R("Cr")), Ret(R("CTR"))})}),
         {"E: LR_0 = 1", "E: xer_0 = LR_0", "E: Ctr_1 = xer_0 add ctr_0", "E: branch beq cr0_0 ? X : Y", "X: lr_1 = 2",
          "X: jump Y", "Y: LR_2 = phi(E: LR_0, X: lr_1)", "Y: cr_1 = LR_2 or Cr_0", "Y: return Ctr_1"}},
        {"PhiSourceFromTheEntryIsKeyedByTheEntryLabelAsWritten",
         Function("0xab", {Block("0xAB", {Assign("r3", C(1)), Br("0xEF", "0xCD")}),
                           Block("0xCD", {Assign("r3", C(2)), Jmp("0xEF")}), Block("0xEF", {Ret(R("r3"))})}),
         {"0xAB: r3_0 = 1", "0xAB: branch beq cr0_0 ? 0xEF : 0xCD", "0xCD: r3_1 = 2", "0xCD: jump 0xEF",
          "0xEF: r3_2 = phi(0xab: r3_0, 0xCD: r3_1)", "0xEF: return r3_2"}},
        {"AlreadyVersionedInputNamesAreVersionedByBase",
         Diamond({}, {Assign("r3_7", C(1))}, {Assign("r3_9", C(2))}, {Ret(R("r3_7"))}),
         {"E: branch beq cr0_0 ? L : R", "L: r3_0 = 1", "L: jump J", "R: r3_1 = 2", "R: jump J",
          "J: r3_2 = phi(L: r3_0, R: r3_1)", "J: return r3_2"}},
        {"VersionedVariableNamesStripOnceForPlacementAndAgainForTheirPhis",
         // Placement sees the variable "t_1" in "t_1_2"; the phi it places is renamed by the base of
         // "t_1", whose stack the arms never pushed.
         Diamond({}, {Assign("t_1_2", C(1))}, {Assign("T_1_5", C(2))}, {Ret(R("t_1"))}),
         {"E: branch beq cr0_0 ? L : R", "L: t_1_0 = 1", "L: jump J", "R: T_1_1 = 2", "R: jump J",
          "J: t_1 = phi(L: t_0, R: t_0)", "J: return t_1"}},
        {"PlacedPhisComeBeforeTheBlocksOwnPhis",
         Diamond({}, {Assign("r3", C(1))}, {Assign("r3", C(2))},
                 {ir::IrPhi{"r9", ir::EmptyIrPhiSources()}, Bin("r4", R("r3"), "add", R("r9")), Ret(R("r4"))}),
         {"E: branch beq cr0_0 ? L : R", "L: r3_0 = 1", "L: jump J", "R: r3_1 = 2", "R: jump J",
          "J: r3_2 = phi(L: r3_0, R: r3_1)", "J: r9_1 = phi(L: r9_0, R: r9_0)", "J: r4_0 = r3_2 add r9_1",
          "J: return r4_0"}},
        ManyTemporariesAcrossALoop(),
        {"NumberedRegistersShareAStackOnlyWithTheirOwnNameIgnoringCase",
         // "r03" and "r32" are not registers' names, so not r3's; "F31" is f31 and "CR1" is cr1.
         Function("E", {Block("E", {Assign("r03", C(1)), Assign("r3", C(2)), Assign("F31", C(3)),
                                    Bin("f31", R("F31"), "add", R("r03")), Assign("r32", R("r3")),
                                    Assign("R32", R("r32")), Br("X", "X", "CR1")}),
                        Block("X", {Bin("cr1", R("cr1"), "or", R("R3")), Ret(R("f31"))})}),
         {"E: r03_0 = 1", "E: r3_0 = 2", "E: F31_0 = 3", "E: f31_1 = F31_0 add r03_0", "E: r32_0 = r3_0",
          "E: R32_1 = r32_0", "E: branch beq CR1_0 ? X : X", "X: cr1_1 = CR1_0 or r3_0", "X: return f31_1"}},
    };
}

// Fixture for the table-driven conversion cases; it adds nothing to TestWithParam.
class SsaConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Besides the instruction text, the result must keep the input's name and entry label. Its graph
// must also have as many blocks as the input.
TEST_P(SsaConversionTest, ConvertsToExpectedVersionsAndPhis) {
    const ConversionCase& c = GetParam();
    const SsaResult result = SsaTransformer().Convert(c.Function);
    EXPECT_EQ(Lines(result.Function), c.Expected);
    EXPECT_EQ(result.Function.Name, c.Function.Name);
    EXPECT_EQ(result.Function.EntryLabel, c.Function.EntryLabel);
    // The graph of the input describes the result too.
    EXPECT_EQ(result.Cfg->BlockCount(), c.Function.Blocks->size());
}

// The generator names each instance by the case's Name, so every Name must be a unique identifier
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SsaConversionTest, ::testing::ValuesIn(ConversionCases()),
                         [](const auto& info) { return info.param.Name; });

// A function with no blocks must raise ArgumentError with exactly this message. FAIL is reached
// only if Convert returns normally.
TEST(SsaTransformerTest, FunctionWithoutBlocksIsAnArgumentError) {
    try {
        SsaTransformer().Convert(Function("E", {}));
        FAIL() << "expected an argument error";
    } catch (const kavrel::core::ArgumentError& error) {
        EXPECT_STREQ(error.what(), "Function must contain at least one basic block. (Parameter 'function')");
    }
}

// The entry label "0x99" names no block, so the conversion raises KeyNotFoundError.
TEST(SsaTransformerTest, EntryLabelNamingNoBlockIsKeyNotFound) {
    EXPECT_THROW(SsaTransformer().Convert(Function("0x99", {Block("0x10", {Ret()})})), kavrel::core::KeyNotFoundError);
}

// Block labels are compared ignoring case, so "E" and "e" collide as a duplicate key.
TEST(SsaTransformerTest, LabelsEqualIgnoringCaseAreADuplicateKey) {
    EXPECT_THROW(SsaTransformer().Convert(Function("E", {Block("E", {Ret()}), Block("e", {Ret()})})),
                 kavrel::core::DuplicateKeyError);
}

// The hand-made map makes E and A each other's immediate dominator. RenameToSsa must detect the
// loop rather than walk it for ever, and its message names block E.
TEST(SsaTransformerTest, RenamingIntoACycleOfTheDominatorMapFails) {
    const auto function = Function("E", {Block("E", {Jmp("A")}), Block("A", {Ret()})});
    const auto cfg = IrCfg::Build(function);
    ImmediateDominatorMap malformed;
    malformed.emplace("E", std::string("A"));
    malformed.emplace("A", std::string("E"));
    try {
        SsaTransformer::RenameToSsa(function, *cfg, malformed);
        FAIL() << "expected an invalid-operation error";
    } catch (const kavrel::core::InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Cycle in dominator tree while renaming block E.");
    }
}

TEST(SsaTransformerTest, StagesByLabelMatchTheConversion) {
    // Phi placement and renaming driven through the label-keyed maps give the same function.
    const auto function = Function("E", {Block("E", {Assign("r3", C(0)), Jmp("H")}), Block("H", {Br("B", "X")}),
                                         Block("B", {Bin("r3", R("r3"), "add", C(1)), Jmp("H")}),
                                         Block("X", {Ret(R("r3"))})});
    // The stages run in dependency order: dominator bits, then immediate dominators, then the
    // frontier built from both, then phi placement and renaming.
    const auto cfg = IrCfg::Build(function);
    const DominatorBits bits = ComputeDominators(*cfg);
    const ImmediateDominatorMap idom = ComputeImmediateDominators(bits);
    const DominanceFrontierMap frontier = ComputeDominanceFrontier(*cfg, bits, idom);
    const ir::IrFunction withPhis = SsaTransformer::InsertPhiNodes(function, *cfg, frontier);
    // After placement alone, H holds a bare "r3 = phi()" and the branch still reads unversioned
    // cr0. Sources and versions appear only during renaming.
    EXPECT_EQ(BlockLines(withPhis, "H"), (Lines_{"r3 = phi()", "branch beq cr0 ? B : X"}));
    const ir::IrFunction renamed = SsaTransformer::RenameToSsa(withPhis, *cfg, idom);
    // Equality with Convert shows that the conversion is exactly these stages in this order.
    EXPECT_EQ(Lines(renamed), Lines(SsaTransformer().Convert(function).Function));
}

// Every renamed operand is a register value exactly as IrValue::Register makes it: a decoded
// register operand that also carries a constant loses the constant when it is renamed, while
// constants and operands of another kind pass through unchanged, in every record that reads values.
TEST(SsaTransformerTest, RenamedOperandsAreFreshRegisterValues) {
    // A register-kind value that also carries constant 7; otherKind has the same register name
    // under a kind the renamer must leave as it is.
    const ir::IrValue withConstant = ir::IrValue::Make("register", std::string("r4"), 7);
    const ir::IrValue otherKind = ir::IrValue::Make("mystery", std::string("r4"), 9);
    // The first Assign defines r4 as r4_0. Every later read of withConstant is therefore renamed
    // to r4_0, and otherKind keeps its own name.
    const auto function = OneBlock({Assign("r4", C(1)), Assign("t1", withConstant), Bin("t2", withConstant, "add", otherKind),
                                    Store("r1", withConstant, 8), Cmp(1, withConstant, C(-3)),
                                    Call("t3", "helper", {withConstant, C(5), otherKind}),
                                    ir::IrIndirectCall{"", withConstant, ir::EmptyIrValueList()}});
    const SsaResult result = SsaTransformer().Convert(function);
    std::vector<ir::IrValue> operands;
    // The function has one block. The type checks do not interfere, because each instruction
    // matches exactly one record type.
    for (const ir::IrInstruction& instruction : *result.Function.Blocks->front().Instructions) {
        if (const auto* r = ir::IrGetIf<ir::IrAssign>(instruction)) operands.push_back(r->Value);
        if (const auto* r = ir::IrGetIf<ir::IrBinary>(instruction)) operands.insert(operands.end(), {r->Left, r->Right});
        if (const auto* r = ir::IrGetIf<ir::IrStore>(instruction)) operands.push_back(r->Source);
        if (const auto* r = ir::IrGetIf<ir::IrSetCrField>(instruction)) operands.insert(operands.end(), {r->Left, r->Right});
        if (const auto* r = ir::IrGetIf<ir::IrCall>(instruction)) {
            operands.insert(operands.end(), r->Arguments->begin(), r->Arguments->end());
        }
        if (const auto* r = ir::IrGetIf<ir::IrIndirectCall>(instruction)) operands.push_back(r->Target);
    }
    // Register builds a plain register value with no constant. An operand that kept constant 7
    // would compare unequal.
    const ir::IrValue r4 = ir::IrValue::Register("r4_0");
    // In order: the Assign's C(1), the Assign's r4, the Binary's r4 and otherKind, the Store's r4,
    // the compare's r4 and C(-3), the call's three arguments, and the indirect call's target. That
    // makes 11 operands.
    const std::vector<ir::IrValue> expected = {C(1),       r4, r4, otherKind, r4, r4, C(-3),
                                               r4,         C(5), otherKind, r4};
    ASSERT_EQ(operands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(operands[i], expected[i]) << "operand " << i << ": " << Text(operands[i]);
    }
}

// Guest calls all carry the lifter's one argument list. Renamed, calls between which no argument
// register got a new version share one renamed list; a new version of any one of them (the first,
// the last, one in another letter case) gives the next call its own list.
TEST(SsaTransformerTest, GuestCallsShareARenamedArgumentListWhileNoArgumentChanges) {
    // The lifter's one argument list. Every guest call below is built holding it.
    const ir::IrValueList& abi = ir::AbiCallArguments();
    auto guestCall = [&abi]() -> ir::IrInstruction { return ir::IrCall{"", "0x80001000", abi}; };
    // The calls sit between definitions: none precedes the first call, r12 sits between calls 0
    // and 1, r3 between calls 1 and 2, F13 before call 3, nothing between calls 3 and 4, and r4 =
    // r4 between calls 4 and 5.
    const auto function = Function(
        "E", {Block("E", {guestCall(), Assign("r12", C(0)), guestCall(), Assign("r3", C(1)), guestCall(), Jmp("J")}),
              Block("J", {Assign("F13", C(2)), guestCall(), guestCall(), Assign("r4", R("r4")), guestCall(), Ret()})});
    const SsaResult result = SsaTransformer().Convert(function);
    std::vector<const ir::IrCall*> calls;
    for (const ir::IrBasicBlock& block : *result.Function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) calls.push_back(call);
        }
    }
    ASSERT_EQ(calls.size(), 6u);
    // The argument names each call must see, worked out by hand.
    auto expected = [&abi](const std::vector<std::pair<std::string, std::string>>& changed) {
        std::vector<std::string> names;
        for (const ir::IrValue& argument : *abi) {
            std::string name = *argument.RegisterName + "_0";
            for (const auto& [from, to] : changed) {
                if (*argument.RegisterName == from) name = to;
            }
            names.push_back(name);
        }
        return names;
    };
    // Every renamed argument must be a plain register value without a constant. "?" stands in for
    // a missing name so the list comparison still reports it.
    auto names = [](const ir::IrCall& call) {
        std::vector<std::string> list;
        for (const ir::IrValue& argument : *call.Arguments) {
            EXPECT_TRUE(argument.IsRegister());
            EXPECT_FALSE(argument.Constant.has_value());
            list.push_back(argument.RegisterName.value_or("?"));
        }
        return list;
    };
    const std::vector<std::string> initial = expected({});
    const std::vector<std::string> afterR3 = expected({{"r3", "r3_1"}});
    const std::vector<std::string> afterF13 = expected({{"r3", "r3_1"}, {"f13", "F13_1"}});
    const std::vector<std::string> afterR4 = expected({{"r3", "r3_1"}, {"f13", "F13_1"}, {"r4", "r4_1"}});
    EXPECT_EQ(names(*calls[0]), initial);
    // Call 1 must still see the initial names, so the assignment to r12 between calls 0 and 1 must
    // leave the argument names unchanged.
    EXPECT_EQ(names(*calls[1]), initial);
    EXPECT_EQ(names(*calls[2]), afterR3);
    // r4 = r4 reads r4_0 and defines r4_1, which only call 5 sees.
    EXPECT_EQ(names(*calls[3]), afterF13);
    EXPECT_EQ(names(*calls[4]), afterF13);
    EXPECT_EQ(names(*calls[5]), afterR4);
    // Calls 0 and 1, and calls 3 and 4, must carry equal lists. Each new version between two calls
    // must make the lists differ.
    EXPECT_EQ(calls[0]->Arguments, calls[1]->Arguments);
    EXPECT_NE(calls[1]->Arguments, calls[2]->Arguments);
    EXPECT_NE(calls[2]->Arguments, calls[3]->Arguments);
    EXPECT_EQ(calls[3]->Arguments, calls[4]->Arguments);
    EXPECT_NE(calls[4]->Arguments, calls[5]->Arguments);
    // No call may keep the unrenamed list it was built with.
    for (const ir::IrCall* call : calls) EXPECT_NE(call->Arguments, abi);
}

// Each accepted name starts with "addr_" and ends with "_loc" in some letter case. Each rejected
// name lacks one of the two.
TEST(SsaTransformerTest, BlockLocalTemporaryTestIgnoresCase) {
    EXPECT_TRUE(SsaTransformer::IsBlockLocalTemp("addr_lbzux_800010F0_loc"));
    EXPECT_TRUE(SsaTransformer::IsBlockLocalTemp("ADDR_X_LOC"));
    EXPECT_FALSE(SsaTransformer::IsBlockLocalTemp("addr_x"));
    EXPECT_FALSE(SsaTransformer::IsBlockLocalTemp("r3_loc"));
}

// The registers numbered without a table: exactly r0-r31, f0-f31, cr0-cr7, lr, cr, xer and ctr in
// any letter case, each its own number, checked against the list over every name of up to three
// characters made of their letters and digits (and bytes a careless case mapping folds onto them).
TEST(SsaTransformerTest, FixedRegisterNumbersAreExactlyTheCommonRegisters) {
    // The list's order gives each register an index; a name matching registers[i] ignoring case
    // must get the same number as registers[i].
    std::vector<std::string> registers;
    for (int i = 0; i < 32; ++i) registers.push_back("r" + std::to_string(i));
    for (int i = 0; i < 32; ++i) registers.push_back("f" + std::to_string(i));
    for (int i = 0; i < 8; ++i) registers.push_back("cr" + std::to_string(i));
    for (const char* name : {"lr", "cr", "xer", "ctr"}) registers.emplace_back(name);
    const std::string alphabet = "rRfFcClLxXeEtT0123456789_\x12\x10\xD2@";
    // The candidates are the empty name plus every string of one to three alphabet characters: 1 +
    // 29 + 29² + 29³ = 25260 names.
    std::vector<std::string> names{""};
    for (char a : alphabet) {
        names.emplace_back(1, a);
        for (char b : alphabet) {
            names.push_back(std::string{a, b});
            for (char c : alphabet) names.push_back(std::string{a, b, c});
        }
    }
    // Longer near misses: a versioned register, a trailing underscore, extra letters or digits,
    // and a register outside the list.
    names.insert(names.end(), {"r3_1", "xer_", "ctrl", "lr0", "gqr1", "r031", "f100"});
    for (const std::string& name : names) {
        // expected stays -1 when no register matches. The registers differ even ignoring case, so
        // at most one can match.
        int expected = -1;
        for (std::size_t i = 0; i < registers.size(); ++i) {
            if (kavrel::core::EqualsOrdinalIgnoreCase(name, registers[i])) expected = static_cast<int>(i);
        }
        // Recognition must agree with the list. For a match, only equality with that register's
        // own number is required, whatever the numbering is.
        const int number = FixedRegisterNumber(name);
        EXPECT_EQ(number >= 0, expected >= 0) << "name: " << name;
        if (number >= 0 && expected >= 0) {
            EXPECT_EQ(number, FixedRegisterNumber(registers[static_cast<std::size_t>(expected)])) << "name: " << name;
        }
    }
    // The 76 listed registers (32 + 32 + 8 + 4) must have distinct numbers running from 0 up to
    // kFixedRegisterNames - 1.
    std::vector<int> numbers;
    for (const std::string& name : registers) numbers.push_back(FixedRegisterNumber(name));
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    EXPECT_EQ(numbers.front(), 0);
    EXPECT_EQ(numbers.back(), kFixedRegisterNames - 1);
}

}  // namespace
