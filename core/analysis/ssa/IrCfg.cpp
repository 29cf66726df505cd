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

std::shared_ptr<const IrCfg> IrCfg::Build(const ir::IrFunction& function) {
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;

    BlockMap blockMap;
    blockMap.reserve(blocks.size());
    for (const ir::IrBasicBlock& block : blocks) {
        // Name the label being added, as a dictionary's Add does.
        if (!blockMap.try_emplace(block.Label, block).second) throw DuplicateKeyError(block.Label);
    }

    auto resolve = [&blockMap](std::string_view label) -> int {
        auto it = blockMap.find(label);
        return it == blockMap.end() ? -1 : static_cast<int>(it - blockMap.begin());
    };

    std::vector<std::vector<int>> successors(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<ir::IrInstruction>& instructions = *blocks[i].Instructions;
        if (instructions.empty()) {
            continue;
        }
        std::vector<int>& list = successors[i];
        auto append = [&list](int target) {
            if (target >= 0) list.push_back(target);
        };
        auto appendOnce = [&list](int target) {
            if (target >= 0 && std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
        };

        const ir::IrInstruction& last = instructions.back();
        if (const auto* branch = ir::IrGetIf<ir::IrBranch>(last)) {
            append(resolve(branch->TrueLabel));
            append(resolve(branch->FalseLabel));
        } else if (const auto* jump = ir::IrGetIf<ir::IrJump>(last)) {
            append(resolve(jump->TargetLabel));
        } else if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(last)) {
            for (const ir::IrJumpTableCase& entry : *table->Cases) {
                appendOnce(resolve(entry.TargetLabel));
            }
        }

        if (!EndsWithoutFallThrough(last) && i + 1 < blocks.size()) {
            appendOnce(static_cast<int>(i + 1));
        }
    }

    EdgeMap successorMap;
    successorMap.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::vector<std::string> labels;
        labels.reserve(successors[i].size());
        for (int target : successors[i]) {
            labels.push_back((blockMap.begin() + target)->first);
        }
        successorMap.emplace(blocks[i].Label, std::move(labels));
    }

    return std::make_shared<const IrCfg>(PrivateTag{}, std::move(blockMap), function.EntryLabel,
                                         std::move(successorMap), std::move(successors));
}

IrCfg::IrCfg(PrivateTag, BlockMap blocks, std::string entryLabel, EdgeMap successors,
             std::vector<std::vector<int>> successorIndices)
    : blocks_(std::move(blocks)),
      entryLabel_(std::move(entryLabel)),
      successors_(std::move(successors)),
      successorIndices_(std::move(successorIndices)) {
    // Predecessor lists follow the predecessors' block order, one entry per edge.
    const std::size_t count = successorIndices_.size();
    predecessorIndices_.resize(count);
    for (std::size_t b = 0; b < count; ++b) {
        for (int s : successorIndices_[b]) {
            predecessorIndices_[static_cast<std::size_t>(s)].push_back(static_cast<int>(b));
        }
    }
    predecessors_.reserve(count);
    for (std::size_t s = 0; s < count; ++s) {
        std::vector<std::string> labels;
        labels.reserve(predecessorIndices_[s].size());
        for (int b : predecessorIndices_[s]) {
            labels.push_back(LabelAt(b));
        }
        predecessors_.emplace(LabelAt(static_cast<int>(s)), std::move(labels));
    }
}

const std::vector<std::string>& IrCfg::SuccessorsOf(std::string_view label) const {
    auto it = successors_.find(label);
    return it == successors_.end() ? EmptyLabelList() : it->second;
}

const std::vector<std::string>& IrCfg::Predecessors(std::string_view label) const {
    auto it = predecessors_.find(label);
    return it == predecessors_.end() ? EmptyLabelList() : it->second;
}

int IrCfg::IndexOf(std::string_view label) const {
    auto it = blocks_.find(label);
    return it == blocks_.end() ? -1 : static_cast<int>(it - blocks_.begin());
}

}  // namespace kavrel::core::analysis::ssa
