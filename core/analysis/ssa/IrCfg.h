#pragma once

// The control-flow graph of one IR function: its blocks by label, its entry label, and the
// successors and predecessors of every block. The graph is derived from the block order and the
// last instruction of each block and never edited; a pass that changes the blocks builds a new one.
//
// Every map is keyed by block label compared ordinally ignoring case, and enumerates in the
// function's block order. Edge lists hold the target blocks' own label spellings, so a branch
// written with lower-case hex digits still names the block as the block names itself.
//
// Graphs have no value equality: holders compare them by identity (shared_ptr).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::ssa {

class IrCfg {
    struct PrivateTag {};

public:
    using BlockMap = IgnoreCaseOrderedMap<ir::IrBasicBlock>;
    using EdgeMap = IgnoreCaseOrderedMap<std::vector<std::string>>;

    // Builds the graph of a function. Two block labels equal ignoring case are a DuplicateKeyError;
    // a target naming no block gives no edge; an entry label naming no block is kept as it is.
    static std::shared_ptr<const IrCfg> Build(const ir::IrFunction& function);

    IrCfg(PrivateTag, ir::IrBlockList blocks, FlatNameTable<true> labels, std::string entryLabel,
          std::vector<std::vector<int>> successorIndices);
    IrCfg(const IrCfg&) = delete;
    IrCfg& operator=(const IrCfg&) = delete;

    // The label-keyed views are made on first use (from any thread): most graphs are only ever
    // read by index.
    const BlockMap& Blocks() const { return LabelViews().Blocks; }
    const std::string& EntryLabel() const noexcept { return entryLabel_; }
    const EdgeMap& Successors() const { return LabelViews().Successors; }

    // Successors of a block, or an empty list when the label names no block.
    const std::vector<std::string>& SuccessorsOf(std::string_view label) const;
    // Predecessors of a block in the predecessors' block order, duplicates kept; an empty list when
    // the label names no block.
    const std::vector<std::string>& Predecessors(std::string_view label) const;

    // The same graph by block index (position in block order), for the analyses' inner loops.
    std::size_t BlockCount() const noexcept { return successorIndices_.size(); }
    // Index of a label (ignoring case), or -1.
    int IndexOf(std::string_view label) const { return labels_.Find(label); }
    // IndexOf for the label of the function's block at `position`: without a lookup when the graph
    // has that very label at that position, as a graph built from the function does.
    int IndexOf(std::string_view label, std::size_t position) const {
        return position < BlockCount() && LabelAt(static_cast<int>(position)) == label ? static_cast<int>(position)
                                                                                        : IndexOf(label);
    }
    const std::string& LabelAt(int index) const { return BlockAt(index).Label; }
    const ir::IrBasicBlock& BlockAt(int index) const { return (*blocks_)[static_cast<std::size_t>(index)]; }
    const std::vector<int>& SuccessorIndices(int index) const {
        return successorIndices_[static_cast<std::size_t>(index)];
    }
    const std::vector<int>& PredecessorIndices(int index) const {
        return predecessorIndices_[static_cast<std::size_t>(index)];
    }

private:
    struct Views {
        BlockMap Blocks;
        EdgeMap Successors;
        EdgeMap Predecessors;
    };
    const Views& LabelViews() const;

    // The function's own block list (shared, immutable): the graph's blocks and their labels.
    ir::IrBlockList blocks_;
    FlatNameTable<true> labels_;  // label -> index
    std::string entryLabel_;
    std::vector<std::vector<int>> successorIndices_;
    std::vector<std::vector<int>> predecessorIndices_;
    mutable std::once_flag viewsMade_;
    mutable std::unique_ptr<const Views> views_;
};

}  // namespace kavrel::core::analysis::ssa
