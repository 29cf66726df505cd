// Whole conversions of lifter-shaped functions (hand-written shapes and random graphs with
// unreachable and irreducible parts), each held to the use-def check and to an independent SSA
// property check: one definition per version, every use defined earlier in its block or in a block
// that dominates it (dominators computed naively, by removing a block and searching), phi sources
// matching the predecessors.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "analysis/SsaPropertyCheck.h"
#include "core/Text.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/IrText.h"
#include "core/ir/RegisterNameUtils.h"

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::ssa;
using kavrel::core::ir::IrRegisterDataFlow;

// Label text for an address: "0x" followed by FormatHex8's rendering of it, the form every block
// label and entry label here uses.
std::string SsaLabel(std::uint32_t address) {
    std::string label = "0x";
    return label.append(kavrel::core::FormatHex8(address));
}

// A PPC trace marker carrying an address and its disassembly text, with a fixed "0x00000000" third
// field; the fixtures interleave these with the lifted instructions.
ir::IrInstruction Trace(std::uint32_t address, std::string text) {
    return ir::IrTracePpc{address, std::move(text), "0x00000000"};
}

// Converts, then runs both checks. The converted function's listing is printed only when
// ValidateUseDef throws, and CheckSsaProperties receives the source function alongside the result.
void ConvertAndCheck(const ir::IrFunction& function) {
    const SsaResult result = SsaTransformer().Convert(function);
    EXPECT_NO_THROW(result.ValidateUseDef()) << ir::ToListing(result.Function);
    kavrel::testing::CheckSsaProperties(function, result);
}

// ---- Hand-written shapes ------------------------------------------------------------------------

std::vector<std::pair<std::string, ir::IrFunction>> HandWrittenFixtures() {
    // L(offset) turns a byte offset from base into a label, so L(0x20) names the block at
    // 0x80003120.
    constexpr std::uint32_t base = 0x80003100;
    auto L = [](std::uint32_t offset) { return SsaLabel(base + offset); };
    std::vector<std::pair<std::string, ir::IrFunction>> fixtures;

    // Prologue, a diamond on r3, a call, epilogue.
    fixtures.emplace_back(
        "PrologueDiamondCallEpilogue",
        Function(L(0), {Block(L(0), {Trace(base, "stwu r1, -0x10(r1)"), Store("r1", R("r1"), -16),
                                     Bin("r1", R("r1"), "add", C(-16)), Assign("r0", R("lr")),
                                     Store("r1", R("r0"), 20), Cmp(0, R("r3"), C(0)), Br(L(0x20), L(0x14))}),
                        Block(L(0x14), {Bin("r4", R("r3"), "add", C(1)), Bin("r3_ca", R("r3"), "add", C(-1)),
                                        Bin("xer", R("xer"), "or", R("r3_ca")), Jmp(L(0x24))}),
                        Block(L(0x20), {Assign("r4", C(0))}),
                        Block(L(0x24), {Call("r3", "0x80004000", {R("r3"), R("r4")}), Load("r0", "r1", 20),
                                        Assign("lr", R("r0")), Bin("r1", R("r1"), "add", C(16)), Ret()})}));

    // Counted copy loop on ctr (bdnz), with address temporaries local to the body.
    fixtures.emplace_back(
        "CountedLoop",
        Function(L(0), {Block(L(0), {Assign("ctr", R("r5")), Cmp(0, R("r5"), C(0)), Br(L(0x30), L(0x10))}),
                        Block(L(0x10), {Bin("addr_lwz_80003110_loc", R("r4"), "add", C(0)),
                                        Load("r0", "addr_lwz_80003110_loc"), Store("r3", R("r0")),
                                        Bin("r3", R("r3"), "add", C(4)), Bin("r4", R("r4"), "add", C(4)),
                                        Bin("ctr", R("ctr"), "sub", C(1)), Br(L(0x10), L(0x30), "ctr", "bdnz")}),
                        Block(L(0x30), {Ret()})}));

    // Nested loops with a switch in the inner body.
    fixtures.emplace_back(
        "NestedLoopsWithSwitch",
        Function(L(0), {Block(L(0), {Assign("r6", C(0))}),
                        Block(L(0x04), {Assign("r7", C(0)), Cmp(0, R("r6"), R("r3")), Br(L(0x60), L(0x10))}),
                        Block(L(0x10), {Cmp(1, R("r7"), R("r4")), Br(L(0x50), L(0x18), "cr1")}),
                        Block(L(0x18), {Bin("r8", R("r7"), "and", C(3)), Assign("ctr", R("r8")),
                                        Table("ctr", {L(0x20), L(0x28), L(0x30), L(0x20)})}),
                        Block(L(0x20), {Bin("r9", R("r9"), "add", C(1)), Jmp(L(0x38))}),
                        Block(L(0x28), {Bin("r9", R("r9"), "sub", C(1)), Jmp(L(0x38))}),
                        Block(L(0x30), {Assign("r9", C(0))}),
                        Block(L(0x38), {Bin("r7", R("r7"), "add", C(1)), Jmp(L(0x10))}),
                        Block(L(0x50), {Bin("r6", R("r6"), "add", C(1)), Jmp(L(0x04))}),
                        Block(L(0x60), {Ret(R("r9"))})}));

    // Irreducible: two ways into a loop.
    fixtures.emplace_back(
        "IrreducibleLoop",
        Function(L(0), {Block(L(0), {Cmp(0, R("r3"), C(0)), Br(L(0x10), L(0x20))}),
                        Block(L(0x10), {Bin("r4", R("r4"), "add", C(1)), Jmp(L(0x20))}),
                        Block(L(0x20), {Bin("r4", R("r4"), "mul", C(2)), Cmp(0, R("r4"), C(100)), Br(L(0x10), L(0x30))}),
                        Block(L(0x30), {Ret(R("r4"))})}));

    // Unreachable code after an undefined instruction: a loop that exits into live code, and a dead
    // block that jumps into live code.
    fixtures.emplace_back(
        "UnreachableAfterUndefined",
        Function(L(0), {Block(L(0), {Cmp(0, R("r3"), C(0)), Br(L(0x40), L(0x08))}),
                        Block(L(0x08), {Trace(base + 8, ".long 0x0"), Undef(base + 8)}),
                        Block(L(0x0C), {Bin("r5", R("r5"), "add", C(1)), Bin("tmp_q", R("r5"), "add", C(2)),
                                        Store("r1", R("tmp_q")), Br(L(0x14), L(0x40))}),
                        Block(L(0x14), {Assign("r6", C(1)), Jmp(L(0x0C))}),
                        Block(L(0x20), {Assign("r5", C(7)), Jmp(L(0x40))}),
                        Block(L(0x40), {Bin("r3", R("r5"), "add", R("r6")), Ret(R("r3"))})}));

    // The entry is its own loop (a single back edge to it).
    fixtures.emplace_back(
        "EntrySelfLoop",
        Function(L(0), {Block(L(0), {Load("r0", "r3"), Bin("r3", R("r3"), "add", C(1)), Cmp(0, R("r0"), C(0)),
                                     Br(L(0), L(0x10), "cr0", "bne")}),
                        Block(L(0x10), {Bin("r3", R("r3"), "sub", R("r4")), Ret(R("r3"))})}));

    // Calls with results, an indirect call and an indirect jump.
    fixtures.emplace_back(
        "CallsAndIndirectTransfers",
        Function(L(0), {Block(L(0), {Call("r3", "PPC_Divw", {R("r3"), R("r4")}),
                                     ir::IrIndirectCall{"r3", R("ctr"), ir::AbiCallArguments()},
                                     Cmp(7, R("r3"), C(0)), Br(L(0x10), L(0x08), "cr7")}),
                        Block(L(0x08), {Assign("ctr", R("r12")), IndirectJump("ctr")}),
                        Block(L(0x10), {Call("", "PPC_Sync"), Ret()})}));
    return fixtures;
}

TEST(SsaFixtureTest, HandWrittenShapesConvertToValidSsa) {
    // Each fixture runs under its own trace name, and a failure in one does not stop the others.
    for (const auto& [name, function] : HandWrittenFixtures()) {
        SCOPED_TRACE(name);
        ConvertAndCheck(function);
    }
}

// ---- Random lifter-shaped functions -------------------------------------------------------------

class RandomFunctionBuilder {
public:
    // The whole function is drawn from this one engine in a fixed order, so on a given standard
    // library a seed always rebuilds the same function; the failing seed appears in the trace.
    explicit RandomFunctionBuilder(std::uint32_t seed) : rng_(seed) {}

    ir::IrFunction Make() {
        // Blocks 0 to reachable-1 are reached from block 0; the remaining 0 to 4 indices form the
        // unreachable part.
        const int reachable = Pick(1, 40);
        const int unreachable = Pick(0, 4);
        const int n = reachable + unreachable;
        std::vector<std::vector<int>> successors(static_cast<std::size_t>(n));
        // Spanning tree over the reachable blocks from block 0, then extra edges anywhere; the
        // unreachable blocks only get edges out of themselves.
        for (int k = 1; k < reachable; ++k) successors[static_cast<std::size_t>(Pick(std::max(0, k - 5), k - 1))].push_back(k);
        // Up to reachable extra edges, each from a reachable block, add back edges, cross edges
        // and irreducible entries; a list already holding four targets takes no extra ones.
        for (int e = Pick(0, reachable); e > 0; --e) {
            auto& list = successors[static_cast<std::size_t>(Pick(0, reachable - 1))];
            // The modulo keeps targets reachable: with 7 reachable and 10 blocks, a pick of 8
            // becomes block 1, so nothing reachable ever leads into the unreachable part.
            if (list.size() < 4) list.push_back(Pick(0, n - 1) % reachable);
        }
        for (int u = reachable; u < n; ++u) {
            // Unreachable blocks may jump to any block, themselves and live blocks included, so
            // dead code also feeds live code.
            for (int e = Pick(0, 2); e > 0; --e) successors[static_cast<std::size_t>(u)].push_back(Pick(0, n - 1));
        }

        // Bases are 0x100-aligned and blocks sit 0x40 apart. At most six instructions at 4-byte
        // steps from the block address keep every trace address inside its block, so the
        // address-named temporaries of shape 7 never collide.
        const std::uint32_t base = 0x80010000u + static_cast<std::uint32_t>(Pick(0, 0xFFFF)) * 0x100u;
        auto label = [base](int index) { return SsaLabel(base + static_cast<std::uint32_t>(index) * 0x40u); };
        std::vector<ir::IrBasicBlock> blocks;
        for (int i = 0; i < n; ++i) {
            std::vector<ir::IrInstruction> body;
            const std::uint32_t address = base + static_cast<std::uint32_t>(i) * 0x40u;
            for (int k = Pick(0, 6); k > 0; --k) AddInstruction(body, address + static_cast<std::uint32_t>(k) * 4u);
            const auto& targets = successors[static_cast<std::size_t>(i)];
            if (targets.empty()) {
                // A block without successors ends in an undefined instruction one time in six,
                // otherwise in a return.
                body.push_back(Pick(0, 5) == 0 ? Undef(address) : Ret());
            } else if (targets.size() == 1) {
                // Half the time, an edge to the next index carries no jump at all, only a note, so
                // the block ends without any transfer instruction.
                if (targets[0] == i + 1 && Pick(0, 1) == 0) {
                    body.push_back(Note("fall through"));
                } else {
                    body.push_back(Jmp(label(targets[0])));
                }
            } else if (targets.size() == 2) {
                // Two successors use one of three branch forms: a condition register cr0 to cr7, a
                // bdnz on ctr, or raw condition text.
                switch (Pick(0, 2)) {
                    case 0: body.push_back(Br(label(targets[0]), label(targets[1]), "cr" + std::to_string(Pick(0, 7)))); break;
                    case 1: body.push_back(Br(label(targets[0]), label(targets[1]), "ctr", "bdnz")); break;
                    default: body.push_back(Br(label(targets[0]), label(targets[1]), "(ctx->r[3] & 1) != 0", "raw")); break;
                }
            } else {
                std::vector<std::string> labels;
                for (int t : targets) labels.push_back(label(t));
                // Three or more successors become a jump table on ctr, which first receives a
                // random register; targets may repeat.
                body.push_back(Assign("ctr", R(Reg())));
                body.push_back(Table("ctr", labels));
            }
            blocks.push_back(Block(label(i), std::move(body)));
        }
        // The entry need not be the first block in layout.
        const int entryPosition = Pick(0, 3) == 0 ? Pick(0, n - 1) : 0;
        if (entryPosition != 0) std::swap(blocks[0], blocks[static_cast<std::size_t>(entryPosition)]);
        return Function(label(0), std::move(blocks));
    }

private:
    // Both bounds are inclusive.
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    std::string Reg() {
        // Pick(0, 11) matches the twelve names; adding a name needs the bound raised.
        static const char* const names[] = {"r0", "r1", "r3", "r4", "r5", "r6", "r31", "f1", "f2", "lr", "ctr", "xer"};
        return names[Pick(0, 11)];
    }

    void AddInstruction(std::vector<ir::IrInstruction>& body, std::uint32_t address) {
        body.push_back(Trace(address, "op"));
        // Nine shapes, 0 to 8, each after its own trace marker; default is shape 8.
        switch (Pick(0, 8)) {
            case 0: body.push_back(Assign(Reg(), C(Pick(-5, 5)))); break;
            case 1: body.push_back(Bin(Reg(), R(Reg()), "add", R(Reg()))); break;
            case 2: body.push_back(Load(Reg(), Reg(), Pick(0, 8) * 4)); break;
            case 3: body.push_back(Store(Reg(), R(Reg()), Pick(0, 8) * 4)); break;
            case 4: body.push_back(Cmp(Pick(0, 7), R(Reg()), C(0))); break;
            case 5: body.push_back(Call(Pick(0, 1) ? "r3" : "", "0x80004000", {R("r3"), R("r4"), C(1)})); break;
            case 6: {
                // A carry temporary, as the lifter names them after the register.
                body.push_back(Bin("r3_ca", R("r3"), "add", C(1)));
                body.push_back(Bin("xer", R("xer"), "or", R("r3_ca")));
                break;
            }
            case 7: {
                // Named after the instruction's address, which is unique within the function, so
                // each such temporary has a single source definition.
                std::string temp = "addr_lwz_" + kavrel::core::FormatHex8(address) + "_loc";
                body.push_back(Bin(temp, R("r1"), "add", C(8)));
                body.push_back(Load(Reg(), temp));
                break;
            }
            default: {
                // A temporary named after its register, as the lifter's are ("r4_not", "r5_ea").
                body.push_back(Bin("r4_not", R("r4"), "not", C(0)));
                // r4_not may be defined in many blocks under the same name, so it needs versions
                // like any register.
                body.push_back(Store("r1", R("r4_not"), 12));
                break;
            }
        }
    }

    std::mt19937 rng_;
};

TEST(SsaFixtureTest, RandomLifterShapedFunctionsConvertToValidSsa) {
    // 300 fixed seeds; the loop stops at the first failing seed so the output shows one
    // reproducible case.
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ConvertAndCheck(RandomFunctionBuilder(seed).Make());
        if (HasFailure()) break;
    }
}

// Shared by the depth test and the memory measurement.
constexpr int ChainLength = 8000;

// A chain of blocks falling through to each other, the last looping back to the middle one.
ir::IrFunction LongChain() {
    // Every block adds 1 to r3, and all but the last have no terminator. The last branches back to
    // block 4000, whose label lies 4 × 4000 bytes past 0x80000000, making that block a loop head
    // with two predecessors.
    std::vector<ir::IrBasicBlock> blocks;
    for (int i = 0; i < ChainLength; ++i) {
        std::vector<ir::IrInstruction> body{Bin("r3", R("r3"), "add", C(1))};
        if (i == ChainLength - 1) body.push_back(Br(SsaLabel(0x80000000u + 4u * (ChainLength / 2)), "return"));
        blocks.push_back(Block(SsaLabel(0x80000000u + 4u * static_cast<std::uint32_t>(i)), std::move(body)));
    }
    return Function(SsaLabel(0x80000000u), std::move(blocks));
}

// The renaming walk and the dominator stages must not recurse per block.
TEST(SsaFixtureTest, DeepDominatorTreeDoesNotExhaustTheStack) {
    constexpr int Count = ChainLength;
    const auto function = LongChain();
    const auto start = std::chrono::steady_clock::now();
    const SsaResult result = SsaTransformer().Convert(function);
    // ValidateUseDef runs outside an EXPECT, so a throw fails the test; the elapsed time is only
    // recorded, never bounded.
    result.ValidateUseDef();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("ConvertAndValidateMs", static_cast<int>(elapsed.count()));
    // 8000 adds plus the phi where the back edge joins block 4000 give 8001 definitions of r3, so
    // the last block's add is expected to write r3_8001 from r3_8000.
    const auto& last = (*result.Function.Blocks)[Count - 1];
    EXPECT_EQ(Text((*last.Instructions)[0]), "r3_" + std::to_string(Count + 1) + " = r3_" + std::to_string(Count) + " add 1");
}

// Working set of the use-def check: three bit sets (IN, OUT, DEFS) of W words per block, W the
// number of names over 64.
TEST(SsaFixtureTest, UseDefCheckMemoryOnTheLargestFixture) {
    std::size_t bestBytes = 0;
    std::string bestText;
    // Rebuilds the name count behind the bit sets: the ABI seed names, every defined name, and
    // names used in the entry block only.
    auto measure = [&](const std::string& name, const ir::IrFunction& function) {
        const SsaResult result = SsaTransformer().Convert(function);
        std::set<std::string> names(SsaResult::AbiSeedNames().begin(), SsaResult::AbiSeedNames().end());
        const auto& blocks = *result.Function.Blocks;
        for (const auto& block : blocks) {
            for (const auto& instruction : *block.Instructions) {
                IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view n) { names.emplace(n); });
                if (block.Label == result.Function.EntryLabel) {
                    IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view n) { names.emplace(n); });
                }
            }
        }
        // Words round up, e.g. 130 names take 3 words; 41 blocks then cost 3 sets × 41 × 3 × 8
        // bytes = 2952.
        const std::size_t words = (names.size() + 63) / 64;
        const std::size_t bytes = 3 * blocks.size() * words * 8;
        // Only the largest fixture's figures are kept in bestText.
        if (bytes > bestBytes) {
            bestBytes = bytes;
            bestText = name + ": " + std::to_string(blocks.size()) + " blocks, " + std::to_string(names.size()) +
                       " names, " + std::to_string(words) + " words per set, " + std::to_string(bytes) + " bytes";
        }
    };
    for (const auto& [name, function] : HandWrittenFixtures()) measure(name, function);
    for (std::uint32_t seed = 1; seed <= 300; ++seed) measure("random " + std::to_string(seed), RandomFunctionBuilder(seed).Make());
    std::cout << "[ memory   ] largest use-def working set of the lifter-shaped fixtures: " << bestText << '\n';
    // The chain is measured after the first report, so the second report shows whichever is
    // larger, the chain or the earlier maximum.
    measure("chain", LongChain());
    std::cout << "[ memory   ] long chain: " << bestText << '\n';
    RecordProperty("UseDefWorkingSet", bestText);
    // No bound is asserted; this only checks that some fixture was measured.
    EXPECT_GT(bestBytes, 0u);
}

}  // namespace
