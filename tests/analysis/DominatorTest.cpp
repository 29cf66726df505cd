/*
 * Checks the dominator analysis from start to finish. Each case builds an IR function, and Analyse
 * runs graph construction, dominator rows, immediate dominators and frontiers in that order. Each
 * stage's result is turned into strings, so one vector comparison covers a whole stage. A table of
 * small graphs covers unreachable blocks, back edges into the entry, a branch that names the same
 * target twice, and labels matched ignoring case. Separate tests cover a cycle whose frontier walk
 * must end, an entry label that names no block, and rows wider than one 64-bit word.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "analysis/TimeoutGuard.h"
#include "core/Errors.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaTransformer.h"

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::ssa;

// Holds every stage's result, with the graph kept as the shared pointer Build returns so it stays
// alive beside the results derived from it.
struct Analysis {
    std::shared_ptr<const IrCfg> Cfg;
    DominatorBits Bits;
    ImmediateDominatorMap Idom;
    DominanceFrontierMap Frontier;
};

// Each stage feeds the next: immediate dominators come from the rows alone, while the frontier
// needs the graph as well as both earlier results.
Analysis Analyse(const ir::IrFunction& function) {
    auto cfg = IrCfg::Build(function);
    DominatorBits bits = ComputeDominators(*cfg);
    ImmediateDominatorMap idom = ComputeImmediateDominators(bits);
    DominanceFrontierMap frontier = ComputeDominanceFrontier(*cfg, bits, idom);
    return {cfg, std::move(bits), std::move(idom), std::move(frontier)};
}

// "label: {members}" per block, for rows and frontiers; "label <- idom" for immediate dominators.
std::vector<std::string> RowTexts(const DominatorBits& bits) {
    std::vector<std::string> texts;
    // Members come out in block index order, not dominance order: in the case whose entry is 0xB0,
    // the row of 0xA0 prints as {0xA0, 0xB0}.
    for (std::size_t i = 0; i < bits.BlockCount(); ++i) {
        std::string text = bits.Labels()[i] + ": {";
        bool first = true;
        for (int m : bits.Members(static_cast<int>(i))) {
            text += (first ? "" : ", ") + bits.Labels()[static_cast<std::size_t>(m)];
            first = false;
        }
        texts.push_back(text + "}");
    }
    return texts;
}

std::vector<std::string> IdomTexts(const ImmediateDominatorMap& idom) {
    std::vector<std::string> texts;
    // A block without an immediate dominator prints '-'. That covers the entry, a block with no
    // predecessors, and a block whose predecessors share no dominator.
    for (const auto& [label, dominator] : idom) texts.push_back(label + " <- " + dominator.value_or("-"));
    return texts;
}

std::vector<std::string> FrontierTexts(const DominanceFrontierMap& frontier) {
    std::vector<std::string> texts;
    for (const auto& [label, set] : frontier) {
        std::string text = label + ": {";
        bool first = true;
        for (const std::string& member : set) {
            text += (first ? "" : ", ") + member;
            first = false;
        }
        texts.push_back(text + "}");
    }
    return texts;
}

struct DominatorCase {
    std::string Name;
    ir::IrFunction Function;
    std::vector<std::string> Rows;
    std::vector<std::string> Idoms;
    std::vector<std::string> Frontiers;
    // gtest prints a parameter through PrintTo. Printing only the name keeps failure output to the
    // case name instead of the whole function.
    friend void PrintTo(const DominatorCase& c, std::ostream* os) { *os << c.Name; }
};

// An unreachable two-block loop (behind an undefined instruction) that exits into a reachable join.
// Its blocks keep all-ones dominator rows and become each other's immediate dominators.
ir::IrFunction UnreachableCycleIntoJoin() {
    return Function("E", {Block("E", {Br("J", "U")}),
                          Block("U", {Undef()}),
                          Block("A", {Assign("r3", C(1)), Br("B", "J")}),
                          Block("B", {Assign("r4", C(2)), Jmp("A")}),
                          Block("J", {Ret(R("r3"))})});
}

// Every expected list follows block order. In BranchToTheSameBlockTwiceIsNoFrontier, J has one
// distinct predecessor, so J joins no frontier. In EntryWithBackEdges, the entry's row stays {E}
// even though A and B jump back, and E lands in the frontier of E, A and B.
std::vector<DominatorCase> DominatorCases() {
    // A block without predecessors keeps only itself in its row, so U roots its own tree and V <-
    // U. In ReachableBlockWithAPredecessorWithoutPredecessors the rows {E} and {U} meet in
    // nothing, so X has only itself and sits in both frontiers. The entry 0xb0 and the targets
    // 0xa0 and 0xC0 resolve to blocks in another case, and the output keeps each block's own
    // spelling.
    return {
        {"SingleBlock", Function("E", {Block("E", {Ret()})}), {"E: {E}"}, {"E <- -"}, {"E: {}"}},
        {"Diamond",
         Function("E", {Block("E", {Br("A", "B")}), Block("A", {Jmp("J")}), Block("B", {Jmp("J")}),
                        Block("J", {Ret()})}),
         {"E: {E}", "A: {E, A}", "B: {E, B}", "J: {E, J}"},
         {"E <- -", "A <- E", "B <- E", "J <- E"},
         {"E: {}", "A: {J}", "B: {J}", "J: {}"}},
        {"Loop",
         Function("E", {Block("E", {Jmp("H")}), Block("H", {Br("B", "X")}), Block("B", {Jmp("H")}),
                        Block("X", {Ret()})}),
         {"E: {E}", "H: {E, H}", "B: {E, H, B}", "X: {E, H, X}"},
         {"E <- -", "H <- E", "B <- H", "X <- H"},
         {"E: {}", "H: {H}", "B: {H}", "X: {}"}},
        {"BlockReachedOnlyFromAnUnreachableBlock",
         Function("E", {Block("E", {Ret()}), Block("U", {Jmp("V")}), Block("V", {Ret()})}),
         {"E: {E}", "U: {U}", "V: {U, V}"},
         {"E <- -", "U <- -", "V <- U"},
         {"E: {}", "U: {}", "V: {}"}},
        {"BranchToTheSameBlockTwiceIsNoFrontier",
         Function("E", {Block("E", {Br("J", "J")}), Block("J", {Ret()})}),
         {"E: {E}", "J: {E, J}"},
         {"E <- -", "J <- E"},
         {"E: {}", "J: {}"}},
        {"EntryWithBackEdges",
         Function("E", {Block("E", {Br("A", "B")}), Block("A", {Jmp("E")}), Block("B", {Br("E", "X")}),
                        Block("X", {Ret()})}),
         {"E: {E}", "A: {E, A}", "B: {E, B}", "X: {E, B, X}"},
         {"E <- -", "A <- E", "B <- E", "X <- B"},
         {"E: {E}", "A: {E}", "B: {E}", "X: {}"}},
        {"ReachableBlockWithAPredecessorWithoutPredecessors",
         Function("E", {Block("E", {Jmp("X")}), Block("U", {Jmp("X")}), Block("X", {Ret()})}),
         {"E: {E}", "U: {U}", "X: {X}"},
         {"E <- -", "U <- -", "X <- -"},
         {"E: {X}", "U: {X}", "X: {}"}},
        {"EntryNotFirstAndLabelsInOtherCase",
         Function("0xb0", {Block("0xA0", {Jmp("0xc0")}), Block("0xB0", {Br("0xa0", "0xC0")}),
                           Block("0xC0", {Ret()})}),
         {"0xA0: {0xA0, 0xB0}", "0xB0: {0xB0}", "0xC0: {0xB0, 0xC0}"},
         {"0xA0 <- 0xB0", "0xB0 <- -", "0xC0 <- 0xB0"},
         {"0xA0: {0xC0}", "0xB0: {}", "0xC0: {}"}},
    };
}

class DominatorCaseTest : public ::testing::TestWithParam<DominatorCase> {};

// All three stages are compared even when an earlier one differs, since EXPECT does not stop the
// test.
TEST_P(DominatorCaseTest, RowsImmediateDominatorsAndFrontiers) {
    const DominatorCase& c = GetParam();
    const Analysis a = Analyse(c.Function);
    EXPECT_EQ(RowTexts(a.Bits), c.Rows);
    EXPECT_EQ(IdomTexts(a.Idom), c.Idoms);
    EXPECT_EQ(FrontierTexts(a.Frontier), c.Frontiers);
}

// Each case name becomes the test name suffix, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DominatorCaseTest, ::testing::ValuesIn(DominatorCases()),
                         [](const auto& info) { return info.param.Name; });

// The frontier walk from A would go A, B, A, ... for ever: it stops at the first runner it has seen.
// Run in a child process, so that a regression fails instead of hanging the suite.
TEST(DominatorTest, FrontierWalkFromAnUnreachableCycleTerminates) {
    kavrel::testing::ExpectFinishesWithin(std::chrono::seconds(20), [] {
        const Analysis a = Analyse(UnreachableCycleIntoJoin());
        // Inside the child a mismatch ends the process with status 3, so the comparison result
        // leaves the child through its exit status.
        const bool expected =
            RowTexts(a.Bits) == std::vector<std::string>{"E: {E}", "U: {E, U}", "A: {E, U, A, B, J}",
                                                         "B: {E, U, A, B, J}", "J: {E, J}"} &&
            IdomTexts(a.Idom) == std::vector<std::string>{"E <- -", "U <- E", "A <- B", "B <- A", "J <- E"} &&
            FrontierTexts(a.Frontier) == std::vector<std::string>{"E: {}", "U: {}", "A: {J}", "B: {J}", "J: {}"};
        if (!expected) _exit(3);
        // The same function then goes through SSA conversion, whose use-def check runs under the
        // same time limit.
        const SsaResult result = SsaTransformer().Convert(UnreachableCycleIntoJoin());
        result.ValidateUseDef();
    });
}

TEST(DominatorTest, EntryLabelNamingNoBlockIsKeyNotFound) {
    // Building the graph with an entry label that names no block does not throw. The error comes
    // only from ComputeDominators, and its message carries the missing label.
    const auto cfg = IrCfg::Build(Function("0x99", {Block("0x10", {Ret()})}));
    try {
        ComputeDominators(*cfg);
        FAIL() << "expected key-not-found";
    } catch (const kavrel::core::KeyNotFoundError& error) {
        EXPECT_STREQ(error.what(), "The given key '0x99' was not present in the dictionary.");
    }
}

// A chain with a loop back to its middle, across 64-bit word boundaries of the rows.
class DominatorWidthTest : public ::testing::TestWithParam<int> {};

TEST_P(DominatorWidthTest, ChainWithBackEdgeAcrossWordBoundaries) {
    const int n = GetParam();
    // The header is n / 2. For n = 65 it is b32; for n = 2 it is b1, the last block, so the back
    // edge is a self-loop.
    const int header = n / 2;
    std::vector<ir::IrBasicBlock> blocks;
    auto label = [](int i) {
        std::string text = "b";
        return text.append(std::to_string(i));
    };
    // Every block but the last holds only a note and falls through to the next, which makes a
    // straight chain. The last block branches back to the header or to 'return'.
    for (int i = 0; i < n; ++i) {
        if (i == n - 1) {
            blocks.push_back(Block(label(i), {Br(label(header), "return")}));
        } else {
            blocks.push_back(Block(label(i), {Note()}));
        }
    }
    const Analysis a = Analyse(Function("b0", std::move(blocks)));
    // Rows take one 64-bit word per 64 blocks, rounded up: 63 and 64 blocks need one word, 65 and
    // 128 need two, and 130 needs three.
    EXPECT_EQ(a.Bits.WordCount(), static_cast<std::size_t>((n + 63) / 64));
    for (int i = 0; i < n; ++i) {
        // In a chain, block i is dominated by b0 through bi, which is i + 1 blocks, the depth
        // expected here.
        EXPECT_EQ(a.Bits.Depth(i), i + 1) << i;
        const auto& idom = a.Idom.at(label(i));
        if (i == 0) {
            EXPECT_FALSE(idom.has_value());
        } else {
            EXPECT_EQ(idom, label(i - 1)) << i;
        }
        const auto& frontier = a.Frontier.at(label(i));
        // The back edge puts the header in the frontier of itself and of every block from it to
        // the end, since none of them strictly dominates the header.
        if (i >= header) {
            EXPECT_EQ(std::vector<std::string>(frontier.begin(), frontier.end()), std::vector<std::string>{label(header)});
        } else {
            EXPECT_TRUE(frontier.empty()) << i;
        }
    }
}

// The widths sit on both sides of the 64-bit word boundaries.
INSTANTIATE_TEST_SUITE_P(Widths, DominatorWidthTest, ::testing::Values(2, 3, 63, 64, 65, 128, 130));

}  // namespace
