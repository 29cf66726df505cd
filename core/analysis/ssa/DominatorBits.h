#pragma once

// Dominator sets of a control-flow graph as a bit matrix, and the immediate dominators and
// dominance frontiers derived from them.
//
// Row i holds the blocks that dominate block i (bit j set: block j dominates block i). Rows start
// all ones and shrink in a plain iterative fixpoint over the block order; with 64-bit words the
// intersections, equality tests and depth counts stay cheap even for thousands of blocks. Blocks
// that the entry cannot reach keep what the fixpoint leaves them (a block without predecessors
// only itself, an unreachable cycle all ones), and the later stages cope with that.
//
// The index-based forms are what the SSA conversion uses; the label-keyed maps are the same
// answers for callers that think in labels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"

namespace kavrel::core::analysis::ssa {

class IrCfg;

class DominatorBits {
public:
    // Every row all ones (the bits beyond the last block included), as the fixpoint starts.
    explicit DominatorBits(std::vector<std::string> labels);

    std::size_t BlockCount() const noexcept { return labels_.size(); }
    std::size_t WordCount() const noexcept { return wordCount_; }
    std::uint64_t LastWordMask() const noexcept { return lastWordMask_; }
    const std::vector<std::string>& Labels() const noexcept { return labels_; }

    // Index of a block label (ignoring case), or -1.
    int IndexOf(std::string_view label) const;

    // Bit a of row b: block a dominates block b.
    bool Dominates(int a, int b) const noexcept {
        return ((rows_[RowStart(b) + static_cast<std::size_t>(a) / 64] >> (static_cast<unsigned>(a) & 63u)) & 1u) != 0;
    }

    // Word `column` of a row, the bits beyond the last block masked off in the last word.
    std::uint64_t Word(int row, std::size_t column) const noexcept {
        std::uint64_t word = rows_[RowStart(row) + column];
        return column + 1 == wordCount_ ? word & lastWordMask_ : word;
    }

    // Raw storage of a row (wordCount words, unmasked).
    std::uint64_t* Row(int row) noexcept { return rows_.data() + RowStart(row); }
    const std::uint64_t* Row(int row) const noexcept { return rows_.data() + RowStart(row); }

    // Number of dominators of a block, itself included.
    int Depth(int row) const noexcept;

    // The set bits of a row (masked), ascending.
    std::vector<int> Members(int row) const;

private:
    std::size_t RowStart(int row) const noexcept { return static_cast<std::size_t>(row) * wordCount_; }

    std::vector<std::string> labels_;
    IgnoreCaseOrderedMap<int> indices_;
    std::size_t wordCount_ = 0;
    std::uint64_t lastWordMask_ = ~std::uint64_t{0};
    std::vector<std::uint64_t> rows_;
};

// Immediate dominator of every block, by label (ignoring case), in block order; none for the
// entry and for blocks whose dominator set is only themselves.
using ImmediateDominatorMap = IgnoreCaseOrderedMap<std::optional<std::string>>;
// Dominance frontier of every block, by label, in block order; members in insertion order.
using DominanceFrontierMap = IgnoreCaseOrderedMap<IgnoreCaseOrderedSet>;

// Dominator sets of every block. Throws KeyNotFoundError when the entry label names no block.
DominatorBits ComputeDominators(const IrCfg& cfg);

// Immediate dominator index of every block (-1 for none).
std::vector<int> ComputeImmediateDominatorIndices(const DominatorBits& dominators);
ImmediateDominatorMap ComputeImmediateDominators(const DominatorBits& dominators);

// Dominance frontier of every block as block indices, each list in insertion order.
std::vector<std::vector<int>> ComputeDominanceFrontierIndices(const IrCfg& cfg, const DominatorBits& dominators,
                                                              const std::vector<int>& immediateDominators);
DominanceFrontierMap ComputeDominanceFrontier(const IrCfg& cfg, const DominatorBits& dominators,
                                              const ImmediateDominatorMap& immediateDominators);

}  // namespace kavrel::core::analysis::ssa
