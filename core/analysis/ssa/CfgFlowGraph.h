#pragma once

// A control-flow graph as the dataflow solver reads a graph: its blocks by index with the graph's
// own successor and predecessor lists (nothing is copied), no edge leaving the function, and at
// most one block (the entry, when given) whose input also comes from outside the function.

#include <cstddef>
#include <vector>

#include "core/analysis/ssa/IrCfg.h"

namespace kavrel::core::analysis::ssa {

struct CfgFlowGraph {
    const IrCfg& Cfg;
    // The block whose input joins the boundary value; -1 for none.
    int Entry = -1;

    std::size_t NodeCount() const noexcept { return Cfg.BlockCount(); }
    const std::vector<int>& Successors(int node) const { return Cfg.SuccessorIndices(node); }
    const std::vector<int>& Predecessors(int node) const { return Cfg.PredecessorIndices(node); }
    static bool LeavesGraph(int) noexcept { return false; }
    bool EntersGraph(int node) const noexcept { return node == Entry; }
};

}  // namespace kavrel::core::analysis::ssa
