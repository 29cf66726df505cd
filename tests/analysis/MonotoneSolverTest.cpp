// The dataflow solver: visit orders on small graphs worked out by hand, fixed points of hand-sized
// problems (loops, unreachable nodes, an irreducible loop, edges to and from outside), and random
// graphs against a naive round-robin iteration of the same equations as the oracle.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::dataflow;

using Edges = std::vector<FlowGraph::Edge>;
constexpr int Out = FlowGraph::Outside;

std::vector<int> Ints(std::span<const int> span) { return {span.begin(), span.end()}; }

// A gen/kill problem over 32-bit sets: out = (in & ~kill) | gen, joined by union (may) or by
// intersection (must).
struct GenKill {
    std::vector<uint32_t> Gen;
    std::vector<uint32_t> Kill;
    bool Must = false;

    uint32_t Join(uint32_t a, uint32_t b) const { return Must ? a & b : a | b; }
    uint32_t Transfer(int node, uint32_t in) const {
        return (in & ~Kill[static_cast<std::size_t>(node)]) | Gen[static_cast<std::size_t>(node)];
    }
};

FlowValues<uint32_t> Solve(const FlowGraph& graph, Direction direction, const GenKill& problem, uint32_t start,
                           uint32_t boundary, std::vector<int> roots = {0}) {
    return SolveValues(
        graph, direction, roots, start, boundary, [&](uint32_t a, uint32_t b) { return problem.Join(a, b); },
        [&](int node, uint32_t in) { return problem.Transfer(node, in); });
}

// The oracle: the same equations swept over every node in index order until nothing changes.
FlowValues<uint32_t> RoundRobin(const FlowGraph& graph, Direction direction, const GenKill& problem, uint32_t start,
                                uint32_t boundary) {
    const std::size_t n = graph.NodeCount();
    FlowValues<uint32_t> values{std::vector<uint32_t>(n, start), std::vector<uint32_t>(n, start), {}};
    const bool forward = direction == Direction::Forward;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const int node = static_cast<int>(i);
            const auto sources = forward ? graph.Predecessors(node) : graph.Successors(node);
            const bool open = forward ? graph.EntersGraph(node) : graph.LeavesGraph(node);
            std::vector<uint32_t> inputs;
            if (sources.empty() || open) inputs.push_back(boundary);
            for (const int source : sources) inputs.push_back(values.Output[static_cast<std::size_t>(source)]);
            uint32_t in = inputs[0];
            for (std::size_t k = 1; k < inputs.size(); ++k) in = problem.Join(in, inputs[k]);
            const uint32_t out = problem.Transfer(node, in);
            if (in != values.Input[i] || out != values.Output[i]) {
                values.Input[i] = in;
                values.Output[i] = out;
                changed = true;
            }
        }
    }
    return values;
}

TEST(FlowGraphTest, ListsKeepEdgeOrderAndDuplicatesAndMarkOutsideEnds) {
    const Edges edges = {{0, 2}, {0, 1}, {1, 2}, {2, 0}, {0, 2}, {1, Out}, {Out, 2}, {Out, Out}};
    const FlowGraph graph(3, edges);
    EXPECT_EQ(graph.NodeCount(), 3u);
    EXPECT_EQ(Ints(graph.Successors(0)), (std::vector<int>{2, 1, 2}));
    EXPECT_EQ(Ints(graph.Successors(1)), (std::vector<int>{2}));
    EXPECT_EQ(Ints(graph.Successors(2)), (std::vector<int>{0}));
    EXPECT_EQ(Ints(graph.Predecessors(0)), (std::vector<int>{2}));
    EXPECT_EQ(Ints(graph.Predecessors(1)), (std::vector<int>{0}));
    EXPECT_EQ(Ints(graph.Predecessors(2)), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ((std::vector<bool>{graph.LeavesGraph(0), graph.LeavesGraph(1), graph.LeavesGraph(2)}),
              (std::vector<bool>{false, true, false}));
    EXPECT_EQ((std::vector<bool>{graph.EntersGraph(0), graph.EntersGraph(1), graph.EntersGraph(2)}),
              (std::vector<bool>{false, false, true}));

    const FlowGraph empty(0, Edges{});
    EXPECT_EQ(empty.NodeCount(), 0u);
    for (const Edges& bad : {Edges{{0, 3}}, Edges{{-2, 1}}, Edges{{3, Out}}}) {
        EXPECT_THROW(FlowGraph(3, bad), ArgumentOutOfRangeError);
    }

    // A graph assigned again forgets everything of the larger graph before.
    FlowGraph reused(5, Edges{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, Out}, {Out, 0}, {4, 0}});
    reused.Assign(2, Edges{{1, 0}, {1, 1}});
    EXPECT_EQ(reused.NodeCount(), 2u);
    EXPECT_EQ(Ints(reused.Successors(0)), (std::vector<int>{}));
    EXPECT_EQ(Ints(reused.Successors(1)), (std::vector<int>{0, 1}));
    EXPECT_EQ(Ints(reused.Predecessors(0)), (std::vector<int>{1}));
    EXPECT_EQ(Ints(reused.Predecessors(1)), (std::vector<int>{1}));
    EXPECT_FALSE(reused.LeavesGraph(0) || reused.LeavesGraph(1) || reused.EntersGraph(0) || reused.EntersGraph(1));
    EXPECT_THROW(reused.Assign(2, Edges{{0, 2}}), ArgumentOutOfRangeError);
    EXPECT_EQ(reused.NodeCount(), 0u);
}

TEST(MonotoneSolverTest, VisitOrders) {
    struct Case {
        std::string Name;
        std::size_t Nodes;
        Edges Graph;
        std::vector<int> Roots;
        std::vector<int> Forward;
        std::vector<int> Backward;
    };
    // Successors are searched in edge order; post-order lists a node after everything it reaches
    // first, and each search is reversed on its own for the forward order.
    const std::vector<Case> cases = {
        {"straight line", 3, {{0, 1}, {1, 2}}, {0}, {0, 1, 2}, {2, 1, 0}},
        {"diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {0}, {0, 2, 1, 3}, {3, 1, 2, 0}},
        {"loop with exit", 4, {{0, 1}, {1, 2}, {2, 1}, {2, 3}}, {0}, {0, 1, 2, 3}, {3, 2, 1, 0}},
        // Blocks laid out against the flow: the order follows the edges, not the numbering.
        {"numbered backwards", 3, {{2, 1}, {1, 0}}, {2}, {2, 1, 0}, {0, 1, 2}},
        // 2 is isolated and 3 -> 4 -> 1 unreachable: their searches follow in index order.
        {"unreachable part", 5, {{0, 1}, {3, 4}, {4, 1}}, {0}, {0, 1, 2, 3, 4}, {1, 0, 2, 4, 3}},
        {"entry in the middle", 3, {{1, 2}, {2, 0}}, {1}, {1, 2, 0}, {0, 2, 1}},
        {"no roots", 2, {{1, 0}}, {}, {0, 1}, {0, 1}},
        {"self loop and outside ends", 2, {{Out, 0}, {0, 0}, {0, 1}, {1, Out}}, {0}, {0, 1}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const FlowGraph graph(c.Nodes, c.Graph);
        EXPECT_EQ(VisitOrder(graph, Direction::Forward, c.Roots), c.Forward);
        EXPECT_EQ(VisitOrder(graph, Direction::Backward, c.Roots), c.Backward);
    }
}

TEST(MonotoneSolverTest, LivenessAroundALoopWorkedByHand) {
    // 0 -> 1 -> 2 -> 1 -> 3 -> exit; bits x = 1, y = 2, z = 4 (live after the exit).
    // 0 defines x and y; 1 reads x; 2 defines x and reads y; 3 reads y.
    const FlowGraph graph(4, Edges{{0, 1}, {1, 2}, {2, 1}, {1, 3}, {3, Out}});
    const GenKill problem{{0, 1, 2, 2}, {3, 0, 1, 0}, false};
    const FlowValues<uint32_t> values = Solve(graph, Direction::Backward, problem, 0, 4);
    EXPECT_EQ(values.Input, (std::vector<uint32_t>{7, 6, 7, 4}));   // live out
    EXPECT_EQ(values.Output, (std::vector<uint32_t>{4, 7, 6, 6}));  // live in
}

TEST(MonotoneSolverTest, MustProblemOnAnIrreducibleLoopAndUnreachableNodesWorkedByHand) {
    // Each node generates its own bit and the join is intersection from all ones: the outputs are
    // dominator sets. 1 and 2 form a loop entered at both; 4 <-> 5 is an unreachable cycle (keeps
    // all ones) and 6 an unreachable node without predecessors (gets the boundary, nothing).
    const FlowGraph graph(7, Edges{{0, 1}, {0, 2}, {1, 2}, {2, 1}, {2, 3}, {4, 5}, {5, 4}});
    GenKill problem{{1, 2, 4, 8, 16, 32, 64}, std::vector<uint32_t>(7, 0), true};
    const FlowValues<uint32_t> values = Solve(graph, Direction::Forward, problem, ~0u, 0);
    EXPECT_EQ(values.Output, (std::vector<uint32_t>{1, 3, 5, 13, ~0u, ~0u, 64}));
    EXPECT_EQ(values.Input, (std::vector<uint32_t>{0, 1, 1, 5, ~0u, ~0u, 0}));
}

TEST(MonotoneSolverTest, BoundaryJoinsWhereAnEdgeComesFromOutside) {
    // Node 1 has a predecessor and an edge from outside: its input joins both.
    const FlowGraph graph(2, Edges{{0, 1}, {Out, 1}});
    const GenKill problem{{1, 2}, {0, 0}, false};
    const FlowValues<uint32_t> values = Solve(graph, Direction::Forward, problem, 0, 8);
    EXPECT_EQ(values.Input, (std::vector<uint32_t>{8, 9}));
    EXPECT_EQ(values.Output, (std::vector<uint32_t>{9, 11}));
}

TEST(MonotoneSolverTest, ChainsTakeOneVisitPerNodeInEitherDirection) {
    // In the right order a chain settles in one sweep; round-robin against the flow needs n.
    constexpr int n = 12;
    Edges forwardNumbered;
    Edges backwardNumbered;
    for (int i = 0; i + 1 < n; ++i) {
        forwardNumbered.push_back({i, i + 1});
        backwardNumbered.push_back({i + 1, i});
    }
    GenKill problem{std::vector<uint32_t>(n), std::vector<uint32_t>(n, 0), false};
    for (int i = 0; i < n; ++i) problem.Gen[static_cast<std::size_t>(i)] = 1u << i;
    for (const Direction direction : {Direction::Forward, Direction::Backward}) {
        for (const Edges* edges : {&forwardNumbered, &backwardNumbered}) {
            const FlowGraph graph(n, *edges);
            const int root = edges == &forwardNumbered ? 0 : n - 1;
            const FlowValues<uint32_t> values = Solve(graph, direction, problem, 0, 0, {root});
            EXPECT_EQ(values.Statistics.Visits, static_cast<std::size_t>(n));
            EXPECT_EQ(values.Output, RoundRobin(graph, direction, problem, 0, 0).Output);
        }
    }
}

TEST(MonotoneSolverTest, RandomGraphsAgreeWithRoundRobin) {
    std::mt19937 random(41);
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + static_cast<int>(random() % 40);
        std::uniform_int_distribution<int> end(-1, n - 1);
        Edges edges;
        const int edgeCount = static_cast<int>(random() % static_cast<unsigned>(2 * n + 1));
        for (int e = 0; e < edgeCount; ++e) {
            // Outside ends now and then, self loops and duplicates as they come.
            int from = end(random);
            int to = end(random);
            if (from == Out && to == Out) from = 0;
            edges.push_back({from, to});
        }
        const FlowGraph graph(static_cast<std::size_t>(n), edges);
        GenKill problem;
        for (int i = 0; i < n; ++i) {
            problem.Gen.push_back(static_cast<uint32_t>(random()) & static_cast<uint32_t>(random()));
            problem.Kill.push_back(static_cast<uint32_t>(random()) & static_cast<uint32_t>(random()));
        }
        const uint32_t boundary = static_cast<uint32_t>(random());
        const int root = static_cast<int>(random() % static_cast<unsigned>(n));
        // A must-problem from all ones gives the greatest fixed point; one from empty sets (as
        // the contract analyzer's certain writes) the least, which every visiting order must
        // reach too.
        for (const auto& [must, start] : {std::pair{false, 0u}, std::pair{true, ~0u}, std::pair{true, 0u}}) {
            problem.Must = must;
            for (const Direction direction : {Direction::Forward, Direction::Backward}) {
                SCOPED_TRACE("round " + std::to_string(round) + (must ? " must" : " may") + " from " +
                             std::to_string(start) + (direction == Direction::Forward ? " forward" : " backward"));
                const FlowValues<uint32_t> expected = RoundRobin(graph, direction, problem, start, boundary);
                const FlowValues<uint32_t> actual = Solve(graph, direction, problem, start, boundary, {root});
                ASSERT_EQ(actual.Input, expected.Input);
                ASSERT_EQ(actual.Output, expected.Output);
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 2400);
}

}  // namespace
