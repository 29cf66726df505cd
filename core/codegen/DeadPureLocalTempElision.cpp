#include "core/codegen/DeadPureLocalTempElision.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/CfgFlowGraph.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/PreEmissionIrFacts.h"

namespace kavrel::core::codegen {

namespace {

void Kill(std::string_view name, IgnoreCaseOrderedSet& live) {
    if (PreEmissionIrFacts::IsPureLocal(name)) live.erase(std::string(name));
}

void UseName(std::string_view name, IgnoreCaseOrderedSet& live) {
    if (PreEmissionIrFacts::IsPureLocal(name)) live.insert(std::string(name));
}

void UseAll(const ir::IrValueList& values, IgnoreCaseOrderedSet& live) {
    if (!values) return;
    for (const auto& value : *values) DeadPureLocalTempElision::AddIfPureLocal(value, live);
}

bool SameSet(const IgnoreCaseOrderedSet& a, const IgnoreCaseOrderedSet& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const std::string& name) { return b.contains(name); });
}

// The temporaries live into and out of each block, backward from nothing live at the exits.
struct LiveTempProblem {
    using Value = IgnoreCaseOrderedSet;
    const analysis::ssa::IrCfg& Cfg;
    std::vector<IgnoreCaseOrderedSet>& In;
    std::vector<IgnoreCaseOrderedSet>& Out;

    void Contribute(IgnoreCaseOrderedSet& acc, int source, bool first) {
        if (first) acc.clear();
        if (source == analysis::dataflow::Boundary) return;
        for (const auto& name : In[static_cast<std::size_t>(source)]) acc.insert(name);
    }

    bool Update(int node, IgnoreCaseOrderedSet& acc) {
        const std::size_t at = static_cast<std::size_t>(node);
        if (!SameSet(acc, Out[at])) Out[at] = acc;
        const auto& instructions = *Cfg.BlockAt(node).Instructions;
        for (auto it = instructions.rbegin(); it != instructions.rend(); ++it) {
            DeadPureLocalTempElision::UpdateLivePureLocalTemps(*it, acc);
        }
        if (SameSet(acc, In[at])) return false;
        In[at] = acc;
        return true;
    }
};

}  // namespace

void DeadPureLocalTempElision::AddIfPureLocal(const ir::IrValue& value, IgnoreCaseOrderedSet& live) {
    if (value.IsRegister() && value.RegisterName) UseName(*value.RegisterName, live);
}

void DeadPureLocalTempElision::UpdateLivePureLocalTemps(const ir::IrInstruction& instruction,
                                                        IgnoreCaseOrderedSet& live) {
    if (const auto* r = ir::IrGetIf<ir::IrAssign>(instruction)) {
        Kill(r->Destination, live);
        AddIfPureLocal(r->Value, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrBinary>(instruction)) {
        Kill(r->Destination, live);
        AddIfPureLocal(r->Left, live);
        AddIfPureLocal(r->Right, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrLoad>(instruction)) {
        Kill(r->Destination, live);
        UseName(r->Address.Base, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrStore>(instruction)) {
        UseName(r->Address.Base, live);
        AddIfPureLocal(r->Source, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrCall>(instruction)) {
        Kill(r->Destination, live);
        UseAll(r->Arguments, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrIndirectCall>(instruction)) {
        Kill(r->Destination, live);
        AddIfPureLocal(r->Target, live);
        UseAll(r->Arguments, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrSetCrField>(instruction)) {
        AddIfPureLocal(r->Left, live);
        AddIfPureLocal(r->Right, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrPhi>(instruction)) {
        Kill(r->Destination, live);
        for (const auto& [label, name] : *r->Sources) UseName(name, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrIndirectJump>(instruction)) {
        AddIfPureLocal(r->Target, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrJumpTable>(instruction)) {
        UseName(r->Selector, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrReturn>(instruction)) {
        if (r->Value) AddIfPureLocal(*r->Value, live);
    } else if (const auto* r = ir::IrGetIf<ir::IrBranch>(instruction)) {
        // A temporary named as a branch condition is read there; keeping its definition is the
        // safe reading (the condition of a "raw" branch is C++ text, not a name, and matches nothing).
        if (r->Condition != "raw") UseName(r->ConditionRegister, live);
    }
}

ir::IrFunction DeadPureLocalTempElision::ElideDeadPureLocalTemps(const ir::IrFunction& function) {
    const auto cfg = analysis::ssa::IrCfg::Build(function);
    const std::size_t count = cfg->BlockCount();
    std::vector<IgnoreCaseOrderedSet> liveIn(count);
    std::vector<IgnoreCaseOrderedSet> liveOut(count);
    LiveTempProblem problem{*cfg, liveIn, liveOut};
    IgnoreCaseOrderedSet scratch;
    thread_local analysis::dataflow::SolverBuffers buffers;
    const int entry = cfg->IndexOf(cfg->EntryLabel());
    const int roots[] = {entry};
    analysis::dataflow::SolveProblem(analysis::ssa::CfgFlowGraph{*cfg}, analysis::dataflow::Direction::Backward,
                                     std::span<const int>(roots, entry >= 0 ? 1 : 0), problem, scratch, buffers);

    bool dropped = false;
    std::vector<bool> dead;
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(function.Blocks->size());
    for (const auto& block : *function.Blocks) {
        const int b = cfg->IndexOf(block.Label);
        IgnoreCaseOrderedSet live = b >= 0 ? liveOut[static_cast<std::size_t>(b)] : IgnoreCaseOrderedSet{};
        const auto& instructions = *block.Instructions;
        // Which instructions go, walking back; the block is copied only when one does.
        dead.assign(instructions.size(), false);
        bool any = false;
        for (std::size_t i = instructions.size(); i-- > 0;) {
            const ir::IrInstruction& instruction = instructions[i];
            const std::string* destination = nullptr;
            if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) destination = &assign->Destination;
            if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) destination = &binary->Destination;
            if (destination != nullptr && PreEmissionIrFacts::IsPureLocal(*destination) && !live.contains(*destination)) {
                dead[i] = true;
                any = true;
                continue;
            }
            UpdateLivePureLocalTemps(instruction, live);
        }
        if (!any) {
            blocks.push_back(block);
            continue;
        }
        dropped = true;
        std::vector<ir::IrInstruction> kept;
        kept.reserve(instructions.size());
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            if (!dead[i]) kept.push_back(instructions[i]);
        }
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(kept))});
    }
    if (!dropped) return function;
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::codegen
