/*
 * Checks the control-flow graph that IrCfg::Build derives from an IR function. A table of small
 * functions fixes the successor and predecessor lists each block gets from its last instruction,
 * and checks that the label-keyed maps and the index-keyed lists agree. Other tests pin down
 * lookup: labels match ignoring case, a missing label gives empty lists or -1, a position argument
 * never changes the answer, and the entry label keeps its given spelling. Labels that differ only
 * in case are rejected as duplicates. The lazily built label views must come out as the same
 * objects when many threads request them at once.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/analysis/ssa/IrCfg.h"

namespace {

using namespace kavrel::testing::irb;
using kavrel::core::analysis::ssa::IrCfg;
using Labels = std::vector<std::string>;

// One row of the table; Name also becomes the instance name and the printed parameter.
struct EdgeCase {
    std::string Name;
    ir::IrFunction Function;
    // Successors and predecessors of every block, in block order.
    std::vector<Labels> Successors;
    std::vector<Labels> Predecessors;
    friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.Name; }
};

std::vector<EdgeCase> EdgeCases() {
    // A block ending in a note or a call falls through to the next block, but an empty block and
    // the last block have none. A branch naming one label twice keeps both edges, and a branch
    // label that names no block, such as "return", adds nothing. A jump table lists each target
    // once at its first case. A jump spelled in another case is reported in the block's spelling.
    // An indirect jump, an undefined instruction and a return end the block with no edge.
    return {
        {"SingleReturnBlock", Function("0x10", {Block("0x10", {Ret()})}), {{}}, {{}}},
        {"EmptyMiddleBlockHasNoFallThrough",
         Function("0x10", {Block("0x10", {Note()}), Block("0x20", {}), Block("0x30", {Ret()})}),
         {{"0x20"}, {}, {}},
         {{}, {"0x10"}, {}}},
        {"CommentAndCallFallThroughLastBlockFallsOffTheEnd",
         Function("0x10", {Block("0x10", {Note()}), Block("0x20", {Call("", "PPC_Helper")}),
                           Block("0x30", {Assign("r3", C(1))})}),
         {{"0x20"}, {"0x30"}, {}},
         {{}, {"0x10"}, {"0x20"}}},
        {"BranchToTheSameLabelTwice",
         Function("0x10", {Block("0x10", {Br("0x20", "0x20")}), Block("0x20", {Ret()})}),
         {{"0x20", "0x20"}, {}},
         {{}, {"0x10", "0x10"}}},
        {"BranchWithUnknownFalseLabelAddsNoFallThrough",
         Function("0x10", {Block("0x10", {Br("0x30", "return")}), Block("0x20", {Ret()}), Block("0x30", {Ret()})}),
         {{"0x30"}, {}, {}},
         {{}, {}, {"0x10"}}},
        {"JumpTableListsEachTargetOnceAtItsFirstCase",
         Function("0x10", {Block("0x10", {Table("ctr", {"0x30", "0x30", "0x20"})}), Block("0x20", {Ret()}),
                           Block("0x30", {Ret()})}),
         {{"0x30", "0x20"}, {}, {}},
         {{}, {"0x10"}, {"0x10"}}},
        {"TargetInOtherCaseGetsTheBlockSpelling",
         Function("0x8000000A", {Block("0x8000000A", {Jmp("0x8000000b")}), Block("0x8000000B", {Ret()})}),
         {{"0x8000000B"}, {}},
         {{}, {"0x8000000A"}}},
        {"TerminatorsWithoutFallThrough",
         Function("0x10", {Block("0x10", {IndirectJump("ctr")}), Block("0x20", {Undef()}), Block("0x30", {Ret()}),
                           Block("0x40", {Ret()})}),
         {{}, {}, {}, {}},
         {{}, {}, {}, {}}},
        {"BranchAndFallThroughOrderOfPredecessors",
         Function("0x10", {Block("0x10", {Br("0x30", "0x20")}), Block("0x20", {Note()}), Block("0x30", {Jmp("0x10")})}),
         {{"0x30", "0x20"}, {"0x30"}, {"0x10"}},
         {{"0x30"}, {"0x10"}, {"0x10", "0x20"}}},
    };
}

class CfgEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CfgEdgeTest, SuccessorsAndPredecessorsFollowTheLastInstruction) {
    const EdgeCase& c = GetParam();
    const auto cfg = IrCfg::Build(c.Function);
    const auto& blocks = *c.Function.Blocks;
    // There is one successor entry per block, including blocks with no successors, so the
    // positional walk below stays inside the map.
    ASSERT_EQ(cfg->Successors().size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string& label = blocks[i].Label;
        // Maps enumerate in block order.
        EXPECT_EQ((cfg->Blocks().begin() + static_cast<std::ptrdiff_t>(i))->first, label);
        EXPECT_EQ((cfg->Successors().begin() + static_cast<std::ptrdiff_t>(i))->first, label);
        EXPECT_EQ(cfg->SuccessorsOf(label), c.Successors[i]) << label;
        EXPECT_EQ(cfg->Predecessors(label), c.Predecessors[i]) << label;
        // The index view agrees with the label view.
        Labels fromIndices;
        // SuccessorIndices gives block positions and LabelAt maps each back to its label; the
        // result must match the label list in order, duplicates included.
        for (int s : cfg->SuccessorIndices(static_cast<int>(i))) fromIndices.push_back(cfg->LabelAt(s));
        EXPECT_EQ(fromIndices, c.Successors[i]) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgEdgeTest, ::testing::ValuesIn(EdgeCases()),
                         [](const auto& info) { return info.param.Name; });

TEST(CfgTest, LabelsAreLookedUpIgnoringCase) {
    const auto cfg = IrCfg::Build(Function("0xABC", {Block("0xABC", {Jmp("0xDEF")}), Block("0xDEF", {Ret()})}));
    EXPECT_EQ(cfg->Blocks().count("0xabc"), 1u);
    EXPECT_EQ(cfg->Predecessors("0xdef"), Labels{"0xABC"});
    EXPECT_EQ(cfg->IndexOf("0xdEf"), 1);
    // An unknown label is not an error: both edge lookups give an empty list and IndexOf gives -1.
    EXPECT_EQ(cfg->Predecessors("0x999"), Labels{});
    EXPECT_EQ(cfg->SuccessorsOf("0x999"), Labels{});
    EXPECT_EQ(cfg->IndexOf("0x999"), -1);
}

TEST(CfgTest, IndexOfAtAPositionAgreesWithTheLookup) {
    const auto cfg = IrCfg::Build(Function("0xA", {Block("0xA", {Jmp("0xC")}), Block("0xB", {Ret()}),
                                                   Block("0xC", {Ret()})}));
    struct Case {
        std::string Label;
        std::size_t Position;
        int Expected;
    };
    // In every row the expected index is the one IndexOf gives without a position, even for a
    // position that names another block or lies past the last block.
    const std::vector<Case> cases = {
        {"0xB", 1, 1},   // the label at its own position
        {"0xB", 0, 1},   // another block's position
        {"0xb", 1, 1},   // spelled otherwise: found ignoring case
        {"0xC", 9, 2},   // a position past the graph
        {"0xD", 2, -1},  // no such block
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cfg->IndexOf(c.Label, c.Position), c.Expected) << c.Label << " at " << c.Position;
        EXPECT_EQ(cfg->IndexOf(c.Label, c.Position), cfg->IndexOf(c.Label)) << c.Label;
    }
}

TEST(CfgTest, EntryLabelIsStoredAsGivenEvenWhenItNamesNoBlock) {
    const auto cfg = IrCfg::Build(Function("0xabc", {Block("0xABC", {Ret()})}));
    // The entry is kept as written, although the block is spelled 0xABC, and it is kept even when,
    // as below, no block has that label.
    EXPECT_EQ(cfg->EntryLabel(), "0xabc");
    const auto missing = IrCfg::Build(Function("0x999", {Block("0xABC", {Ret()})}));
    EXPECT_EQ(missing->EntryLabel(), "0x999");
}

TEST(CfgTest, LabelsEqualIgnoringCaseAreADuplicateKey) {
    const auto function = Function("0xAB", {Block("0xAB", {Ret()}), Block("0xab", {Ret()})});
    try {
        IrCfg::Build(function);
        FAIL() << "expected a duplicate-key error";
    } catch (const kavrel::core::DuplicateKeyError& error) {
        // The message names the second spelling, 0xab, which collides with 0xAB that was added
        // first.
        EXPECT_STREQ(error.what(), "An item with the same key has already been added. Key: 0xab");
    }
}

// The label-keyed views are made on first use. Threads that all ask a fresh graph at once get
// the same maps, each complete: blocks (the function's own, sharing its instruction lists),
// successors and predecessors in block order.
TEST(CfgTest, LabelViewsMadeOnFirstUseAreTheSameForEveryThread) {
    const auto function = Function("0x10", {Block("0x10", {Br("0x30", "0x20")}), Block("0x20", {Note()}),
                                            Block("0x30", {Jmp("0x10")}), Block("0x40", {Ret()})});
    // Twenty fresh graphs give the threads twenty chances to race on the first build of each view.
    for (int round = 0; round < 20; ++round) {
        const auto cfg = IrCfg::Build(function);
        constexpr int threads = 8;
        struct Seen {
            const IrCfg::BlockMap* Blocks = nullptr;
            const IrCfg::EdgeMap* Successors = nullptr;
            const Labels* Predecessors = nullptr;
        };
        std::vector<Seen> seen(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // cfg and seen are captured by reference; each thread writes only its own slot t, so
            // no two threads write the same element.
            workers.emplace_back([&cfg, &seen, t] {
                // Each thread starts with another view, so the first request differs between them.
                switch (t % 3) {
                    case 0: seen[t].Blocks = &cfg->Blocks(); break;
                    case 1: seen[t].Successors = &cfg->Successors(); break;
                    default: seen[t].Predecessors = &cfg->Predecessors("0x30"); break;
                }
                // After its first request, each thread fills in the two views it has not asked for
                // yet, so every slot ends with all three pointers set.
                if (seen[t].Blocks == nullptr) seen[t].Blocks = &cfg->Blocks();
                if (seen[t].Successors == nullptr) seen[t].Successors = &cfg->Successors();
                if (seen[t].Predecessors == nullptr) seen[t].Predecessors = &cfg->Predecessors("0x30");
            });
        }
        for (std::thread& worker : workers) worker.join();
        for (const Seen& s : seen) {
            // Equal addresses mean every thread got the same map objects, not copies built by a
            // second thread.
            EXPECT_EQ(s.Blocks, seen[0].Blocks);
            EXPECT_EQ(s.Successors, seen[0].Successors);
            EXPECT_EQ(s.Predecessors, seen[0].Predecessors);
        }
        ASSERT_EQ(cfg->Blocks().size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& [label, block] = *(cfg->Blocks().begin() + static_cast<std::ptrdiff_t>(i));
            EXPECT_EQ(label, (*function.Blocks)[i].Label);
            EXPECT_EQ(block, (*function.Blocks)[i]);
            // BlockAt returns a reference into the function's own block vector, not a copy.
            EXPECT_EQ(&cfg->BlockAt(static_cast<int>(i)), &(*function.Blocks)[i]);
        }
        // 0x30 is reached by the branch of 0x10 and by the fall-through of the note-only block
        // 0x20, listed in block order; 0x40 has no incoming edge.
        EXPECT_EQ(*seen[0].Predecessors, (Labels{"0x10", "0x20"}));
        EXPECT_EQ(cfg->SuccessorsOf("0x10"), (Labels{"0x30", "0x20"}));
        EXPECT_EQ(cfg->Predecessors("0x40"), Labels{});
    }
}

}  // namespace
