#pragma once

// One solver for the analyses that are a monotone transfer over a finite lattice: a join of the
// values flowing into a node, a transfer per node, and a boundary value for the edges that come
// from outside the graph (and for nodes with no incoming edge at all). Forward problems flow
// along successors, backward ones along predecessors.
//
// The worklist is one dirty flag per node, swept in a fixed order (reverse post-order for forward
// problems, post-order for backward ones) visiting only dirty nodes; a node whose value changed
// dirties the nodes it flows into. Every node is visited at least once, unreachable ones
// included. With monotone transfers every fair visiting order ends in the same fixed point (the
// least one above the start values for a may-problem, the greatest below them for a
// must-problem), so an analysis that used to sweep every node round-robin until nothing changed
// gets the very same answers from fewer visits.
//
// A problem owns its values and gives the solver (SolveProblem):
//   Value                          the scratch in which a node's input is joined
//   void Contribute(Value& acc, int source, bool first)
//        acc := v when first, else acc := acc join v; v is the value node `source` passes on, or
//        the boundary value when source == Boundary
//   bool Update(int node, Value& acc)
//        acc holds the node's joined input: apply the transfer, store, and say whether the value
//        the node passes on changed
// SolveValues does that for values that are small regular types (masks over a register
// universe), keeping every node's input and output in two vectors.
//
// SolverBuffers holds the solver's working lists; an analysis that keeps one per thread (with its
// FlowGraph and FlowValues) allocates nothing per function once they are large enough.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavrel::core::analysis::dataflow {

enum class Direction { Forward, Backward };

// Source index standing for the boundary value in Contribute.
inline constexpr int Boundary = -1;

struct SolverBuffers {
    std::vector<int> Order;
    std::vector<uint8_t> Marks;
    std::vector<std::pair<int, std::size_t>> Stack;
};

// Visits made by one solve, first visits included.
struct SolveStatistics {
    std::size_t Visits = 0;
};

// Into buffers.Order: depth-first post-order over successors from `roots` (in their order; roots
// that name no node are skipped), then from every node not yet reached, in index order. Backward
// problems visit in that order; forward ones in each search's part reversed (reverse post-order),
// the searches still in turn, so the nodes the roots reach come first.
template <class Graph>
void ComputeVisitOrder(const Graph& graph, Direction direction, std::span<const int> roots, SolverBuffers& buffers) {
    const std::size_t n = graph.NodeCount();
    std::vector<int>& order = buffers.Order;
    std::vector<uint8_t>& seen = buffers.Marks;
    auto& stack = buffers.Stack;
    order.clear();
    if (n == 1) {
        // Most functions are one block: nothing to search.
        order.push_back(0);
        return;
    }
    seen.assign(n, 0);
    stack.clear();
    const auto search = [&](int root) {
        if (root < 0 || static_cast<std::size_t>(root) >= n || seen[static_cast<std::size_t>(root)] != 0) return;
        const std::size_t runStart = order.size();
        seen[static_cast<std::size_t>(root)] = 1;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            const int node = stack.back().first;
            const auto& successors = graph.Successors(node);
            std::size_t& next = stack.back().second;
            if (next < std::size(successors)) {
                const int successor = successors[next++];
                if (seen[static_cast<std::size_t>(successor)] == 0) {
                    seen[static_cast<std::size_t>(successor)] = 1;
                    stack.emplace_back(successor, 0);
                }
                continue;
            }
            order.push_back(node);
            stack.pop_back();
        }
        if (direction == Direction::Forward) {
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(runStart), order.end());
        }
    };
    for (const int root : roots) search(root);
    for (std::size_t i = 0; i < n; ++i) search(static_cast<int>(i));
}

template <class Graph>
std::vector<int> VisitOrder(const Graph& graph, Direction direction, std::span<const int> roots) {
    SolverBuffers buffers;
    ComputeVisitOrder(graph, direction, roots, buffers);
    return std::move(buffers.Order);
}

// Solves `problem` over `graph`, visiting in the order ComputeVisitOrder gives for `roots`.
template <class Graph, class Problem>
SolveStatistics SolveProblem(const Graph& graph, Direction direction, std::span<const int> roots, Problem& problem,
                             typename Problem::Value& scratch, SolverBuffers& buffers) {
    ComputeVisitOrder(graph, direction, roots, buffers);
    const bool forward = direction == Direction::Forward;
    std::vector<uint8_t>& dirty = buffers.Marks;
    dirty.assign(graph.NodeCount(), 1);
    std::size_t pending = graph.NodeCount();
    SolveStatistics statistics;
    while (pending != 0) {
        for (const int node : buffers.Order) {
            uint8_t& flag = dirty[static_cast<std::size_t>(node)];
            if (flag == 0) continue;
            flag = 0;
            --pending;
            ++statistics.Visits;
            const auto& sources = forward ? graph.Predecessors(node) : graph.Successors(node);
            bool first = true;
            if (std::size(sources) == 0 || (forward ? graph.EntersGraph(node) : graph.LeavesGraph(node))) {
                problem.Contribute(scratch, Boundary, true);
                first = false;
            }
            for (const int source : sources) {
                problem.Contribute(scratch, source, first);
                first = false;
            }
            if (!problem.Update(node, scratch)) continue;
            for (const int target : forward ? graph.Successors(node) : graph.Predecessors(node)) {
                uint8_t& targetFlag = dirty[static_cast<std::size_t>(target)];
                if (targetFlag == 0) {
                    targetFlag = 1;
                    ++pending;
                }
            }
        }
    }
    return statistics;
}

// Every node's joined input and transferred output. For a backward problem the input is the
// value after the node (live-out) and the output the value before it (live-in).
template <class Value>
struct FlowValues {
    std::vector<Value> Input;
    std::vector<Value> Output;
    SolveStatistics Statistics;
};

namespace detail {

template <class V, class Join, class Transfer>
struct ValueProblem {
    using Value = V;
    FlowValues<V>& values;
    const V& boundary;
    Join& join;
    Transfer& transfer;

    void Contribute(V& acc, int source, bool first) {
        const V& value = source == Boundary ? boundary : values.Output[static_cast<std::size_t>(source)];
        acc = first ? value : join(acc, value);
    }
    bool Update(int node, V& input) {
        const std::size_t at = static_cast<std::size_t>(node);
        V output = transfer(node, input);
        values.Input[at] = input;
        if (output == values.Output[at]) return false;
        values.Output[at] = std::move(output);
        return true;
    }
};

}  // namespace detail

// Solves a problem over small regular values into `values`: every input and output starts as
// `start`, the edges from outside carry `boundary`, join(a, b) returns the join and
// transfer(node, input) the node's output.
template <class V, class Graph, class Join, class Transfer>
void SolveValues(const Graph& graph, Direction direction, std::span<const int> roots, const V& start,
                 const V& boundary, Join&& join, Transfer&& transfer, FlowValues<V>& values, SolverBuffers& buffers) {
    values.Input.assign(graph.NodeCount(), start);
    values.Output.assign(graph.NodeCount(), start);
    detail::ValueProblem<V, Join, Transfer> problem{values, boundary, join, transfer};
    V scratch = start;
    values.Statistics = SolveProblem(graph, direction, roots, problem, scratch, buffers);
}

// The same with buffers of its own, returning the values.
template <class V, class Graph, class Join, class Transfer>
FlowValues<V> SolveValues(const Graph& graph, Direction direction, std::span<const int> roots, const V& start,
                          const V& boundary, Join&& join, Transfer&& transfer) {
    FlowValues<V> values;
    SolverBuffers buffers;
    SolveValues(graph, direction, roots, start, boundary, join, transfer, values, buffers);
    return values;
}

}  // namespace kavrel::core::analysis::dataflow
