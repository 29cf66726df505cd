#pragma once

// The graph a dataflow problem runs over: nodes numbered 0..n-1 (an analysis's blocks in block
// order), each node's successors and predecessors, and which nodes have an edge leaving the graph
// (a branch to a label outside the function) or entering it from outside. Everything lives in one
// buffer, which Assign reuses: an analysis that keeps one graph per thread allocates nothing per
// function once the buffer is large enough.
//
// Any type with the same five members (NodeCount, Successors, Predecessors, LeavesGraph,
// EntersGraph) serves the solver; this one is for analyses that find their edges themselves.

#include <cstddef>
#include <span>
#include <vector>

namespace kavrel::core::analysis::dataflow {

class FlowGraph {
public:
    // The end of an edge that lies outside the graph.
    static constexpr int Outside = -1;

    struct Edge {
        int From = Outside;
        int To = Outside;
    };

    FlowGraph() = default;
    FlowGraph(std::size_t nodeCount, std::span<const Edge> edges) { Assign(nodeCount, edges); }

    // Makes this the graph of `nodeCount` nodes and `edges`. Each node's successors keep the order
    // of `edges`, and so do its predecessors; duplicate edges are kept. An edge whose end is Outside
    // marks its other end as leaving (To) or entering (From) the graph. Throws
    // ArgumentOutOfRangeError for an end that is neither Outside nor a node (the graph is then empty).
    void Assign(std::size_t nodeCount, std::span<const Edge> edges);

    std::size_t NodeCount() const noexcept { return nodeCount_; }
    std::span<const int> Successors(int node) const noexcept { return Slice(0, successors_, node); }
    std::span<const int> Predecessors(int node) const noexcept { return Slice(nodeCount_ + 1, predecessors_, node); }
    bool LeavesGraph(int node) const noexcept { return data_[2 * (nodeCount_ + 1) + static_cast<std::size_t>(node)] != 0; }
    bool EntersGraph(int node) const noexcept {
        return data_[2 * (nodeCount_ + 1) + nodeCount_ + static_cast<std::size_t>(node)] != 0;
    }

private:
    // Offsets of a node's list, stored from `starts` on, into the lists stored from `lists` on.
    std::span<const int> Slice(std::size_t starts, std::size_t lists, int node) const noexcept {
        const int* start = data_.data() + starts + static_cast<std::size_t>(node);
        const int* base = data_.data() + lists;
        return {base + start[0], base + start[1]};
    }

    // Successor offsets (n + 1), predecessor offsets (n + 1), leaves (n), enters (n), successor
    // lists, predecessor lists.
    std::vector<int> data_;
    std::size_t nodeCount_ = 0;
    std::size_t successors_ = 0;
    std::size_t predecessors_ = 0;
};

}  // namespace kavrel::core::analysis::dataflow
