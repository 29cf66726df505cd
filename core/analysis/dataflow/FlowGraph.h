#pragma once

// The graph a dataflow problem runs over: nodes numbered 0..n-1 (an analysis's blocks in block
// order), each node's successors and predecessors in two compact arrays, and which nodes have an
// edge leaving the graph (a branch to a label outside the function) or entering it from outside.
//
// Any type with the same five members (NodeCount, Successors, Predecessors, LeavesGraph,
// EntersGraph) serves the solver; this one is for analyses that find their edges themselves.

#include <cstddef>
#include <cstdint>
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

    // A graph of `nodeCount` nodes. Each node's successors keep the order of `edges`, and so do
    // its predecessors; duplicate edges are kept. An edge whose end is Outside marks its other
    // end as leaving (To) or entering (From) the graph. Throws ArgumentOutOfRangeError for an end
    // that is neither Outside nor a node.
    FlowGraph(std::size_t nodeCount, std::span<const Edge> edges);

    std::size_t NodeCount() const noexcept { return leaves_.size(); }
    std::span<const int> Successors(int node) const noexcept { return Slice(successorStart_, successors_, node); }
    std::span<const int> Predecessors(int node) const noexcept {
        return Slice(predecessorStart_, predecessors_, node);
    }
    bool LeavesGraph(int node) const noexcept { return leaves_[static_cast<std::size_t>(node)] != 0; }
    bool EntersGraph(int node) const noexcept { return enters_[static_cast<std::size_t>(node)] != 0; }

private:
    static std::span<const int> Slice(const std::vector<uint32_t>& start, const std::vector<int>& targets,
                                      int node) noexcept {
        const std::size_t at = static_cast<std::size_t>(node);
        return {targets.data() + start[at], targets.data() + start[at + 1]};
    }

    std::vector<uint32_t> successorStart_;
    std::vector<int> successors_;
    std::vector<uint32_t> predecessorStart_;
    std::vector<int> predecessors_;
    std::vector<uint8_t> leaves_;
    std::vector<uint8_t> enters_;
};

}  // namespace kavrel::core::analysis::dataflow
