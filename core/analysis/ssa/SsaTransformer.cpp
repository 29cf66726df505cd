// SSA conversion, construction half: the graph, dominators and frontiers, and phi placement.
//
// Phis go to the iterated dominance frontier of every block that defines a name (no liveness
// pruning). Names are variables ignoring letter case and ignoring any version suffix they already
// carry; the lifter's block-local address temporaries are skipped, since they never live across a
// block boundary. Each block's new phis come first, the one created last at the top.

#include "core/analysis/ssa/SsaTransformer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/ssa/FixedRegisterNames.h"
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

// Phi placement's per-function tables, kept by each thread from one function to the next so that
// placing phis allocates little; every placement clears them first.
struct PlacementWorkspace {
    FlatNameTable<true> Variables;
    std::vector<std::pair<int, int>> Definitions;
    std::vector<int> TableVariable;
    std::vector<std::string_view> Names;
    std::vector<std::size_t> SiteStart;
    std::vector<int> Sites;
    std::vector<std::size_t> SiteEnd;
    std::vector<std::size_t> HasPhi;
    std::vector<std::size_t> IsSite;
    std::vector<int> Queue;
};

PlacementWorkspace& ThreadPlacementWorkspace() {
    thread_local PlacementWorkspace workspace;
    return workspace;
}

}  // namespace

bool SsaTransformer::IsBlockLocalTemp(std::string_view name) noexcept {
    // The first letter rules out nearly every name without a call.
    if (name.size() < 8 || (name[0] | 0x20) != 'a') return false;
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
    FlatNameTable<true>& variables = ThreadPlacementWorkspace().Variables;
    variables.Clear();
    const PhiVariables newPhis = PlacePhis(function, *cfg, frontiers, variables);

    std::vector<std::vector<int>> children(immediateDominators.size());
    for (std::size_t i = 0; i < immediateDominators.size(); ++i) {
        if (immediateDominators[i] >= 0) {
            children[static_cast<std::size_t>(immediateDominators[i])].push_back(static_cast<int>(i));
        }
    }
    ir::IrFunction renamed = RenameToSsa(function, *cfg, children, &newPhis);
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
    FlatNameTable<true> variables;
    const PhiVariables newPhis = PlacePhis(function, cfg, indices, variables);

    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;
    std::vector<ir::IrBasicBlock> result;
    result.reserve(blocks.size());
    for (std::size_t position = 0; position < blocks.size(); ++position) {
        const ir::IrBasicBlock& block = blocks[position];
        const std::vector<std::string_view>& phis = newPhis[static_cast<std::size_t>(cfg.IndexOf(block.Label, position))];
        if (phis.empty()) {
            result.push_back(ir::IrBasicBlock{block.Label, block.Instructions});
            continue;
        }
        std::vector<ir::IrInstruction> instructions;
        instructions.reserve(phis.size() + block.Instructions->size());
        for (auto it = phis.rbegin(); it != phis.rend(); ++it) {
            instructions.emplace_back(ir::IrPhi{std::string(*it), ir::EmptyIrPhiSources()});
        }
        instructions.insert(instructions.end(), block.Instructions->begin(), block.Instructions->end());
        result.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(instructions))});
    }
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(result))};
}

SsaTransformer::PhiVariables SsaTransformer::PlacePhis(const ir::IrFunction& function, const IrCfg& cfg,
                                                       const std::vector<std::vector<int>>& frontiers,
                                                       FlatNameTable<true>& variables) {
    const std::vector<ir::IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t n = blocks.size();

    // Definition sites of every variable (by number: variables in order of first definition),
    // sites in order: (variable, block) pairs in definition order, then grouped by variable. The
    // common registers are numbered without the table (`tableVariable` maps the table's numbers).
    PlacementWorkspace& work = ThreadPlacementWorkspace();
    std::vector<std::pair<int, int>>& definitions = work.Definitions;
    definitions.clear();
    int fixedVariable[kFixedRegisterNames];
    std::fill(std::begin(fixedVariable), std::end(fixedVariable), -1);
    std::vector<int>& tableVariable = work.TableVariable;
    tableVariable.clear();
    std::vector<std::string_view>& names = work.Names;
    names.clear();
    auto number = [&names](int& slot, std::string_view variable) {
        if (slot < 0) {
            slot = static_cast<int>(names.size());
            names.push_back(variable);
        }
        return slot;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const int block = cfg.IndexOf(blocks[i].Label, i);
        for (const ir::IrInstruction& instruction : *blocks[i].Instructions) {
            const std::string* defined = DefinedName(instruction);
            if (defined == nullptr) continue;
            std::string_view variable = *defined;
            int fixed = FixedRegisterNumber(variable);
            if (fixed < 0) {
                variable = ir::RegisterNameUtils::StripNumericSuffixSpan(variable);
                fixed = FixedRegisterNumber(variable);
            }
            if (fixed >= 0) {
                definitions.emplace_back(number(fixedVariable[fixed], variable), block);
                continue;
            }
            if (IsBlockLocalTemp(variable)) continue;
            const std::size_t id = static_cast<std::size_t>(variables.Intern(variable));
            if (id == tableVariable.size()) tableVariable.push_back(-1);
            definitions.emplace_back(number(tableVariable[id], variable), block);
        }
    }
    const std::size_t variableCount = names.size();
    std::vector<std::size_t>& siteStart = work.SiteStart;
    siteStart.assign(variableCount + 1, 0);
    for (const auto& [variable, block] : definitions) ++siteStart[static_cast<std::size_t>(variable) + 1];
    for (std::size_t v = 0; v < variableCount; ++v) siteStart[v + 1] += siteStart[v];
    std::vector<int>& sites = work.Sites;
    sites.assign(definitions.size(), 0);
    std::vector<std::size_t>& siteEnd = work.SiteEnd;
    siteEnd.assign(siteStart.begin(), siteStart.end() - 1);
    for (const auto& [variable, block] : definitions) {
        // A block is listed once for each run of definitions in it.
        std::size_t& end = siteEnd[static_cast<std::size_t>(variable)];
        if (end == siteStart[static_cast<std::size_t>(variable)] || sites[end - 1] != block) sites[end++] = block;
    }

    PhiVariables newPhis(n);
    // Per-variable stamps: the block already got a phi / is a definition site of the variable.
    std::vector<std::size_t>& hasPhi = work.HasPhi;
    hasPhi.assign(n, 0);
    std::vector<std::size_t>& isSite = work.IsSite;
    isSite.assign(n, 0);
    std::size_t stamp = 0;
    std::vector<int>& queue = work.Queue;
    for (std::size_t number = 0; number < variableCount; ++number) {
        const auto first = sites.begin() + static_cast<std::ptrdiff_t>(siteStart[number]);
        const auto last = sites.begin() + static_cast<std::ptrdiff_t>(siteEnd[number]);
        const std::string_view variable = names[number];
        ++stamp;
        for (auto it = first; it != last; ++it) isSite[static_cast<std::size_t>(*it)] = stamp;
        // A first-in first-out work list: blocks are taken in the order they were added.
        queue.assign(first, last);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const int x = queue[head];
            for (int y : frontiers[static_cast<std::size_t>(x)]) {
                const std::size_t yi = static_cast<std::size_t>(y);
                if (hasPhi[yi] == stamp) continue;
                hasPhi[yi] = stamp;
                newPhis[yi].push_back(variable);
                if (isSite[yi] != stamp) queue.push_back(y);
            }
        }
    }
    return newPhis;
}

}  // namespace kavrel::core::analysis::ssa
