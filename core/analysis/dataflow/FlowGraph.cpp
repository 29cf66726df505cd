/*
 * Builds the graph's single buffer in two passes over the edges: the first checks every end and
 * counts the edges with both ends inside, which sizes the buffer, and the second marks leaving and
 * entering nodes and counts each node's lists. A counting sort then lays the successor and
 * predecessor lists out.
 */
#include "core/analysis/dataflow/FlowGraph.h"

#include <string>

#include "core/Errors.h"

namespace kavrel::core::analysis::dataflow {

// Clearing before the checks means a rejected edge leaves an empty graph (NodeCount 0), not the
// previous one.
void FlowGraph::Assign(std::size_t nodeCount, std::span<const Edge> edges) {
    data_.clear();
    nodeCount_ = 0;
    successors_ = 0;
    predecessors_ = 0;
    std::size_t inner = 0;
    for (const Edge& edge : edges) {
        for (const int end : {edge.From, edge.To}) {
            // The end < 0 test comes before the cast because a negative end other than Outside
            // would turn into a huge size_t.
            if (end != Outside && (end < 0 || static_cast<std::size_t>(end) >= nodeCount)) {
                throw ArgumentOutOfRangeError("Edge end " + std::to_string(end) + " names no node of a graph of " +
                                              std::to_string(nodeCount) + ". (Parameter 'edges')");
            }
        }
        // An edge with both ends Outside passes the check but is counted and recorded nowhere.
        if (edge.From != Outside && edge.To != Outside) ++inner;
    }
    const std::size_t n = nodeCount;
    const std::size_t successorStarts = 0;
    const std::size_t predecessorStarts = n + 1;
    // For n = 2 with one inner edge: predecessor offsets start at 3, leaves at 6, enters at 8, the
    // successor list at 10 and the predecessor list at 11, for 12 ints.
    const std::size_t leaves = 2 * (n + 1);
    const std::size_t enters = leaves + n;
    successors_ = enters + n;
    predecessors_ = successors_ + inner;
    data_.assign(predecessors_ + inner, 0);
    nodeCount_ = n;

    int* const data = data_.data();
    for (const Edge& edge : edges) {
        if (edge.From == Outside) {
            if (edge.To != Outside) data[enters + static_cast<std::size_t>(edge.To)] = 1;
        } else if (edge.To == Outside) {
            data[leaves + static_cast<std::size_t>(edge.From)] = 1;
        } else {
            // Each count is stored one slot past its node, so after the prefix sums slot i holds
            // node i's start and slot i + 1 its end.
            ++data[successorStarts + static_cast<std::size_t>(edge.From) + 1];
            ++data[predecessorStarts + static_cast<std::size_t>(edge.To) + 1];
        }
    }
    // Counting sort: offsets by prefix sums, each edge placed at its node's cursor (which moves the
    // cursor to the next node's start), then the offsets shifted back by one node.
    const auto place = [data, n](std::size_t starts, std::size_t lists, std::span<const Edge> all, bool byFrom) {
        for (std::size_t i = 0; i < n; ++i) data[starts + i + 1] += data[starts + i];
        for (const Edge& edge : all) {
            if (edge.From == Outside || edge.To == Outside) continue;
            const std::size_t key = static_cast<std::size_t>(byFrom ? edge.From : edge.To);
            data[lists + static_cast<std::size_t>(data[starts + key]++)] = byFrom ? edge.To : edge.From;
        }
        for (std::size_t i = n; i > 0; --i) data[starts + i] = data[starts + i - 1];
        data[starts] = 0;
    };
    place(successorStarts, successors_, edges, true);
    place(predecessorStarts, predecessors_, edges, false);
}

}  // namespace kavrel::core::analysis::dataflow
