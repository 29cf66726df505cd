#include "core/analysis/dataflow/FlowGraph.h"

#include <string>

#include "core/Errors.h"

namespace kavrel::core::analysis::dataflow {

namespace {

// Counting sort of the edges by one end into start offsets and the other ends.
void Group(std::size_t nodeCount, std::span<const FlowGraph::Edge> edges, bool byFrom, std::vector<uint32_t>& start,
           std::vector<int>& targets) {
    start.assign(nodeCount + 1, 0);
    for (const FlowGraph::Edge& edge : edges) {
        const int key = byFrom ? edge.From : edge.To;
        const int other = byFrom ? edge.To : edge.From;
        if (key != FlowGraph::Outside && other != FlowGraph::Outside) ++start[static_cast<std::size_t>(key) + 1];
    }
    for (std::size_t i = 0; i < nodeCount; ++i) start[i + 1] += start[i];
    targets.resize(start[nodeCount]);
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const FlowGraph::Edge& edge : edges) {
        const int key = byFrom ? edge.From : edge.To;
        const int other = byFrom ? edge.To : edge.From;
        if (key != FlowGraph::Outside && other != FlowGraph::Outside) {
            targets[next[static_cast<std::size_t>(key)]++] = other;
        }
    }
}

}  // namespace

FlowGraph::FlowGraph(std::size_t nodeCount, std::span<const Edge> edges)
    : leaves_(nodeCount, 0), enters_(nodeCount, 0) {
    const auto check = [nodeCount](int end) {
        if (end != Outside && (end < 0 || static_cast<std::size_t>(end) >= nodeCount)) {
            throw ArgumentOutOfRangeError("Edge end " + std::to_string(end) + " names no node of a graph of " +
                                          std::to_string(nodeCount) + ". (Parameter 'edges')");
        }
    };
    for (const Edge& edge : edges) {
        check(edge.From);
        check(edge.To);
        if (edge.To == Outside && edge.From != Outside) leaves_[static_cast<std::size_t>(edge.From)] = 1;
        if (edge.From == Outside && edge.To != Outside) enters_[static_cast<std::size_t>(edge.To)] = 1;
    }
    Group(nodeCount, edges, true, successorStart_, successors_);
    Group(nodeCount, edges, false, predecessorStart_, predecessors_);
}

}  // namespace kavrel::core::analysis::dataflow
