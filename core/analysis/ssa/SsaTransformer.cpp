// SSA conversion, construction half: the graph, dominators and frontiers, and phi placement.
//
// Phis go to the iterated dominance frontier of every block that defines a name (no liveness
// pruning). Names are variables ignoring letter case and ignoring any version suffix they already
// carry; the lifter's block-local address temporaries are skipped, since they never live across a
// block boundary. Each block's new phis come first, the one created last at the top.

#include "core/analysis/ssa/SsaTransformer.h"

#include <deque>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::ssa {

namespace {

// The name an instruction defines for phi placement, or null.
const std::string* DefinedName(const ir::IrInstruction& instruction) {
    switch (ir::KindOf(instruction)) {
        case ir::IrInstructionKind::Assign:
            return &ir::IrGetIf<ir::IrAssign>(instruction)->Destination;
        case ir::IrInstructionKind::Binary:
            return &ir::IrGetIf<ir::IrBinary>(instruction)->Destination;
        case ir::IrInstructionKind::Load:
            return &ir::IrGetIf<ir::IrLoad>(instruction)->Destination;
        case ir::IrInstructionKind::Phi:
            return &ir::IrGetIf<ir::IrPhi>(instruction)->Destination;
        case ir::IrInstructionKind::Call: {
            const std::string& destination = ir::IrGetIf<ir::IrCall>(instruction)->Destination;
            return IsNullOrWhiteSpace(destination) ? nullptr : &destination;
        }
        case ir::IrInstructionKind::IndirectCall: {
            const std::string& destination = ir::IrGetIf<ir::IrIndirectCall>(instruction)->Destination;
            return IsNullOrWhiteSpace(destination) ? nullptr : &destination;
        }
        default:
            return nullptr;
    }
}

}  // namespace

bool SsaTransformer::IsBlockLocalTemp(std::string_view name) noexcept {
    return StartsWithOrdinalIgnoreCase(name, "addr_") && EndsWithOrdinalIgnoreCase(name, "_loc");
}

SsaResult SsaTransformer::Convert(const ir::IrFunction& function) const {
    if (function.Blocks->empty()) {
        throw ArgumentError("Function must contain at least one basic block. (Parameter 'function')");
    }
    std::shared_ptr<const IrCfg> cfg = IrCfg::Build(function);
    const DominatorBits dominators = ComputeDominators(*cfg);
    const std::vector<int> immediateDominators = ComputeImmediateDominatorIndices(dominators);
    const std::vector<std::vector<int>> frontiers =
        ComputeDominanceFrontierIndices(*cfg, dominators, immediateDominators);
    const ir::IrFunction withPhis = InsertPhiNodes(function, *cfg, frontiers);

    std::vector<std::vector<int>> children(immediateDominators.size());
    for (std::size_t i = 0; i < immediateDominators.size(); ++i) {
        if (immediateDominators[i] >= 0) {
            children[static_cast<std::size_t>(immediateDominators[i])].push_back(static_cast<int>(i));
        }
    }
    ir::IrFunction renamed = RenameToSsa(withPhis, *cfg, children);
    return SsaResult(std::move(renamed), std::move(cfg));
}

ir::IrFunction SsaTransformer::InsertPhiNodes(const ir::IrFunction& function, const IrCfg& cfg,
                                              const DominanceFrontierMap& frontiers) {
    std::vector<std::vector<int>> indices(cfg.BlockCount());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        auto it = frontiers.find(cfg.LabelAt(static_cast<int>(i)));
        if (it == frontiers.end()) continue;
        for (const std::string& member : it->second) {
            const int index = cfg.IndexOf(member);
            if (index >= 0) indices[i].push_back(index);
        }
    }
    return InsertPhiNodes(function, cfg, indices);
}

ir::IrFunction SsaTransformer::InsertPhiNodes(const ir::IrFunction& function, const IrCfg& cfg,
                                              const std::vector<std::vector<int>>& frontiers) {
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t n = blocks.size();

    // Definition sites of every variable, variables in order of first definition, sites in order.
    IgnoreCaseOrderedMap<std::vector<int>> sites;
    for (std::size_t i = 0; i < n; ++i) {
        const int block = cfg.IndexOf(blocks[i].Label);
        for (const ir::IrInstruction& instruction : *blocks[i].Instructions) {
            const std::string* defined = DefinedName(instruction);
            if (defined == nullptr) continue;
            const std::string_view variable = ir::RegisterNameUtils::StripNumericSuffixSpan(*defined);
            if (IsBlockLocalTemp(variable)) continue;
            auto it = sites.find(variable);
            if (it == sites.end()) {
                sites.emplace(std::string(variable), std::vector<int>{block});
            } else if (it->second.back() != block) {
                it.value().push_back(block);
            }
        }
    }

    std::vector<std::vector<const std::string*>> newPhis(n);
    // Per-variable stamps: the block already got a phi / is a definition site of the variable.
    std::vector<std::size_t> hasPhi(n, 0);
    std::vector<std::size_t> isSite(n, 0);
    std::size_t stamp = 0;
    std::deque<int> queue;
    for (const auto& [variable, definitionBlocks] : sites) {
        ++stamp;
        for (int block : definitionBlocks) isSite[static_cast<std::size_t>(block)] = stamp;
        queue.assign(definitionBlocks.begin(), definitionBlocks.end());
        while (!queue.empty()) {
            const int x = queue.front();
            queue.pop_front();
            for (int y : frontiers[static_cast<std::size_t>(x)]) {
                const std::size_t yi = static_cast<std::size_t>(y);
                if (hasPhi[yi] == stamp) continue;
                hasPhi[yi] = stamp;
                newPhis[yi].push_back(&variable);
                if (isSite[yi] != stamp) queue.push_back(y);
            }
        }
    }

    std::vector<ir::IrBasicBlock> result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = static_cast<std::size_t>(cfg.IndexOf(blocks[i].Label));
        const std::vector<const std::string*>& phis = newPhis[index];
        if (phis.empty()) {
            result.push_back(ir::IrBasicBlock{blocks[i].Label, blocks[i].Instructions});
            continue;
        }
        std::vector<ir::IrInstruction> instructions;
        instructions.reserve(phis.size() + blocks[i].Instructions->size());
        for (auto it = phis.rbegin(); it != phis.rend(); ++it) {
            instructions.emplace_back(ir::IrPhi{**it, ir::EmptyIrPhiSources()});
        }
        instructions.insert(instructions.end(), blocks[i].Instructions->begin(), blocks[i].Instructions->end());
        result.push_back(ir::IrBasicBlock{blocks[i].Label, ir::MakeIrInstructionList(std::move(instructions))});
    }
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(result))};
}

}  // namespace kavrel::core::analysis::ssa
