#include "core/codegen/DeadPureLocalTempElision.h"

#include <algorithm>
#include <string>
#include <vector>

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
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t b = count; b-- > 0;) {
            IgnoreCaseOrderedSet out;
            for (const int successor : cfg->SuccessorIndices(static_cast<int>(b))) {
                for (const auto& name : liveIn[static_cast<std::size_t>(successor)]) out.insert(name);
            }
            IgnoreCaseOrderedSet in = out;
            const auto& instructions = *cfg->BlockAt(static_cast<int>(b)).Instructions;
            for (auto it = instructions.rbegin(); it != instructions.rend(); ++it) UpdateLivePureLocalTemps(*it, in);
            if (!SameSet(out, liveOut[b])) {
                liveOut[b] = std::move(out);
                changed = true;
            }
            if (!SameSet(in, liveIn[b])) {
                liveIn[b] = std::move(in);
                changed = true;
            }
        }
    }

    bool dropped = false;
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(function.Blocks->size());
    for (const auto& block : *function.Blocks) {
        const int b = cfg->IndexOf(block.Label);
        IgnoreCaseOrderedSet live = b >= 0 ? liveOut[static_cast<std::size_t>(b)] : IgnoreCaseOrderedSet{};
        const auto& instructions = *block.Instructions;
        std::vector<ir::IrInstruction> kept;
        kept.reserve(instructions.size());
        for (auto it = instructions.rbegin(); it != instructions.rend(); ++it) {
            const std::string* destination = nullptr;
            if (const auto* assign = ir::IrGetIf<ir::IrAssign>(*it)) destination = &assign->Destination;
            if (const auto* binary = ir::IrGetIf<ir::IrBinary>(*it)) destination = &binary->Destination;
            if (destination != nullptr && PreEmissionIrFacts::IsPureLocal(*destination) && !live.contains(*destination)) {
                continue;
            }
            kept.push_back(*it);
            UpdateLivePureLocalTemps(*it, live);
        }
        if (kept.size() == instructions.size()) {
            blocks.push_back(block);
            continue;
        }
        dropped = true;
        std::reverse(kept.begin(), kept.end());
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(kept))});
    }
    if (!dropped) return function;
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::codegen
