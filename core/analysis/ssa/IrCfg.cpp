// Builds the control-flow graph of an IR function from its block order and the last instruction
// of each block: branches, jumps and jump tables give edges to the blocks they name, returns,
// indirect jumps and undefined instructions end the block, and anything else falls through to the
// next block. An empty block has no successors at all.

#include "core/analysis/ssa/IrCfg.h"

#include <algorithm>
#include <utility>

#include "core/Errors.h"

namespace kavrel::core::analysis::ssa {

namespace {

// The empty list has static storage, so SuccessorsOf and Predecessors can return a reference for a
// label that names no block without handing back a temporary.
const std::vector<std::string>& EmptyLabelList() {
    static const std::vector<std::string> empty;
    return empty;
}

// Only these record types end a block without falling through.
bool EndsWithoutFallThrough(const ir::IrInstruction& instruction) {
    switch (ir::KindOf(instruction)) {
        case ir::IrInstructionKind::Branch:
        case ir::IrInstructionKind::Jump:
        case ir::IrInstructionKind::Return:
        case ir::IrInstructionKind::IndirectJump:
        case ir::IrInstructionKind::JumpTable:
        case ir::IrInstructionKind::Undefined:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Block labels are interned in block order, numbered from 0, so a label's number is its index. A
// label equal to an earlier one ignoring case gets the earlier, smaller number back; for example,
// "L2" at position 3 after "l2" at position 1 gets 1, and that throws DuplicateKeyError.
std::shared_ptr<const IrCfg> IrCfg::Build(const ir::IrFunction& function) {
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;

    // Sizing the table for the block count keeps its slot array from growing while the labels are
    // interned.
    FlatNameTable<true> labels(0, blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Name the label being added, as a dictionary's Add does.
        if (labels.Intern(blocks[i].Label) != static_cast<int>(i)) throw DuplicateKeyError(blocks[i].Label);
    }

    std::vector<std::vector<int>> successors(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<ir::IrInstruction>& instructions = *blocks[i].Instructions;
        // An empty block has no last instruction to inspect, so it gets no edges at all, not even
        // a fall-through to the next block.
        if (instructions.empty()) {
            continue;
        }
        std::vector<int>& list = successors[i];
        // Branch and jump targets keep duplicates: a branch whose true and false labels name the
        // same block gives two edges, and that block then lists the branching block twice among
        // its predecessors.
        auto append = [&list](int target) {
            if (target >= 0) list.push_back(target);
        };
        // Jump-table cases often repeat a target, so each target block is added only once, in the
        // order the cases first name it.
        auto appendOnce = [&list](int target) {
            if (target >= 0 && std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
        };

        const ir::IrInstruction& last = instructions.back();
        if (const auto* branch = ir::IrGetIf<ir::IrBranch>(last)) {
            append(labels.Find(branch->TrueLabel));
            append(labels.Find(branch->FalseLabel));
        } else if (const auto* jump = ir::IrGetIf<ir::IrJump>(last)) {
            append(labels.Find(jump->TargetLabel));
        } else if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(last)) {
            for (const ir::IrJumpTableCase& entry : *table->Cases) {
                appendOnce(labels.Find(entry.TargetLabel));
            }
        }

        // The last block has no next block, so a non-terminating last instruction there leaves the
        // block without a fall-through edge.
        if (!EndsWithoutFallThrough(last) && i + 1 < blocks.size()) {
            appendOnce(static_cast<int>(i + 1));
        }
    }

    return std::make_shared<const IrCfg>(PrivateTag{}, function.Blocks, std::move(labels), function.EntryLabel,
                                         std::move(successors));
}

IrCfg::IrCfg(PrivateTag, ir::IrBlockList blocks, FlatNameTable<true> labels, std::string entryLabel,
             std::vector<std::vector<int>> successorIndices)
    : blocks_(std::move(blocks)),
      labels_(std::move(labels)),
      entryLabel_(std::move(entryLabel)),
      successorIndices_(std::move(successorIndices)) {
    // Predecessor lists follow the predecessors' block order, one entry per edge.
    const std::size_t count = successorIndices_.size();
    // Walking the source blocks in index order fills each predecessor list in block order, with
    // one entry per edge, duplicate edges included.
    predecessorIndices_.resize(count);
    for (std::size_t b = 0; b < count; ++b) {
        for (int s : successorIndices_[b]) {
            predecessorIndices_[static_cast<std::size_t>(s)].push_back(static_cast<int>(b));
        }
    }
}

const IrCfg::Views& IrCfg::LabelViews() const {
    // Only the first caller builds the views; concurrent callers wait in call_once, and every
    // later call sees views_ already set.
    std::call_once(viewsMade_, [this] {
        auto views = std::make_unique<Views>();
        const std::size_t count = BlockCount();
        views->Blocks.reserve(count);
        views->Successors.reserve(count);
        views->Predecessors.reserve(count);
        auto labelsOf = [this](const std::vector<int>& indices) {
            std::vector<std::string> list;
            list.reserve(indices.size());
            for (int index : indices) list.push_back(LabelAt(index));
            return list;
        };
        for (std::size_t i = 0; i < count; ++i) {
            const int index = static_cast<int>(i);
            // The keys are the blocks' own label spellings. They cannot collide, because Build
            // already rejected labels that are equal ignoring case.
            views->Blocks.emplace(LabelAt(index), BlockAt(index));
            views->Successors.emplace(LabelAt(index), labelsOf(SuccessorIndices(index)));
            views->Predecessors.emplace(LabelAt(index), labelsOf(PredecessorIndices(index)));
        }
        views_ = std::move(views);
    });
    return *views_;
}

// The lookup ignores case, so "l2" finds block "L2"; a label that names no block gets the shared
// empty list.
const std::vector<std::string>& IrCfg::SuccessorsOf(std::string_view label) const {
    const EdgeMap& successors = LabelViews().Successors;
    auto it = successors.find(label);
    return it == successors.end() ? EmptyLabelList() : it->second;
}

const std::vector<std::string>& IrCfg::Predecessors(std::string_view label) const {
    const EdgeMap& predecessors = LabelViews().Predecessors;
    auto it = predecessors.find(label);
    return it == predecessors.end() ? EmptyLabelList() : it->second;
}

}  // namespace kavrel::core::analysis::ssa
