#include "core/codegen/RegisterLiveness.h"

#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/codegen/CallWriter.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/SaveRestoreThunkWriter.h"
#include "core/ir/GuestTargetParser.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::core::codegen {

namespace {

using ContractMap = RegisterLivenessAnalysis::ContractMap;

constexpr GuestCallEffectPair FullPair{0xFFFFFFFFu, 0xFFFFFFFFu};

template <class Sink>
void ValueUses(const ir::IrValue& value, Sink& sink) {
    if (value.IsRegister() && value.RegisterName && !IsNullOrWhiteSpace(*value.RegisterName)) {
        sink(RegisterAccess::GetRegisterBaseName(*value.RegisterName));
    }
}

template <class Sink>
void ValueListUses(const ir::IrValueList& values, Sink& sink) {
    if (values) {
        for (const ir::IrValue& value : *values) ValueUses(value, sink);
    }
}

template <class Sink>
void MaskNames(std::uint32_t mask, bool fpr, Sink& sink) {
    for (int n = 0; n < 32; ++n) {
        if ((mask & (1u << n)) != 0) {
            sink(fpr ? RegisterAccess::FprRegisterName(n) : RegisterAccess::GprRegisterName(n));
        }
    }
}

template <class Sink>
void NameOf(std::string_view name, Sink& sink) {
    sink(RegisterAccess::GetRegisterBaseName(name));
}

template <class Sink>
void BlankOrName(std::string_view name, Sink& sink) {
    if (!IsNullOrWhiteSpace(name)) NameOf(name, sink);
}

bool TryThunk(const ir::IrCall& call, InlineGuestThunkSpec& spec) {
    std::uint32_t address = 0;
    return ir::GuestTargetParser::TryParseAddress(call.Target, address) &&
           SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec);
}

template <class Sink>
void ThunkNames(const ir::IrCall& call, bool uses, Sink&& sink) {
    InlineGuestThunkSpec spec;
    if (!TryThunk(call, spec)) return;
    const bool save = spec.Kind == InlineGuestThunkKind::SaveGpr || spec.Kind == InlineGuestThunkKind::SaveFpr;
    const bool fpr = spec.Kind == InlineGuestThunkKind::SaveFpr || spec.Kind == InlineGuestThunkKind::RestoreFpr;
    if (uses) {
        // Every run addresses its slots from r11, whichever way it moves registers.
        sink(RegisterAccess::GprRegisterName(11));
    }
    if (save != uses) return;
    for (std::int32_t i = spec.FirstRegister; i <= 31; ++i) {
        sink(fpr ? RegisterAccess::FprRegisterName(i) : RegisterAccess::GprRegisterName(i));
    }
}

GuestCallEffectPair CallEffects(const ir::IrCall& call, const ContractMap* contracts, bool fpr) {
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) return FullPair;
    InlineGuestThunkSpec spec;
    if (SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec)) return {};
    if (contracts != nullptr) {
        if (const auto found = contracts->find(address);
            found != contracts->end() && !found->second.HasFullSynchronizationFence()) {
            const auto& contract = found->second;
            // Only a definite write kills: where the callee may leave a register alone the caller's
            // value passes through.
            return fpr ? GuestCallEffectPair{contract.FprReadBeforeWriteMask, contract.FprDefiniteWriteMask}
                       : GuestCallEffectPair{contract.GprReadBeforeWriteMask, contract.GprDefiniteWriteMask};
        }
    }
    return FullPair;
}

template <class Sink>
void CallUses(const ir::IrCall& call, const ContractMap* contracts, Sink& sink) {
    ThunkNames(call, true, sink);
    ValueListUses(call.Arguments, sink);
    if (CallWriter::IsGuestCallTarget(call.Target)) {
        MaskNames(CallEffects(call, contracts, false).Uses, false, sink);
        MaskNames(CallEffects(call, contracts, true).Uses, true, sink);
        return;
    }
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) {
        MaskNames(analysis::contracts::GuestHelperEffectCatalog::Analyze(call).GprReadMask, false, sink);
    }
}

template <class Sink>
void CallDefs(const ir::IrCall& call, const ContractMap* contracts, Sink& sink) {
    BlankOrName(call.Destination, sink);
    ThunkNames(call, false, sink);
    if (CallWriter::IsGuestCallTarget(call.Target)) {
        MaskNames(CallEffects(call, contracts, false).Defs, false, sink);
        MaskNames(CallEffects(call, contracts, true).Defs, true, sink);
        return;
    }
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) {
        MaskNames(analysis::contracts::GuestHelperEffectCatalog::Analyze(call).GprWriteMask, false, sink);
    }
}

template <class Sink>
void ForEachUse(const ir::IrInstruction& instruction, const ReturnFlushRegisters& flush, const ContractMap* contracts,
                Sink&& sink) {
    ir::IrVisit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ir::IrAssign>) {
                ValueUses(r.Value, sink);
            } else if constexpr (std::is_same_v<T, ir::IrBinary>) {
                ValueUses(r.Left, sink);
                ValueUses(r.Right, sink);
            } else if constexpr (std::is_same_v<T, ir::IrLoad>) {
                NameOf(r.Address.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrStore>) {
                NameOf(r.Address.Base, sink);
                ValueUses(r.Source, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolveGuestMemoryRange>) {
                ValueUses(r.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoad>) {
                NameOf(r.OriginalAddress.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedStore>) {
                NameOf(r.OriginalAddress.Base, sink);
                ValueUses(r.Source, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedPsqLoad>) {
                ValueUses(r.OriginalAddress, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedPsqStore>) {
                ValueUses(r.OriginalAddress, sink);
                ValueUses(r.Source, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoadPair>) {
                NameOf(r.FirstOriginalAddress.Base, sink);
                NameOf(r.SecondOriginalAddress.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedStorePair>) {
                NameOf(r.FirstOriginalAddress.Base, sink);
                NameOf(r.SecondOriginalAddress.Base, sink);
                ValueUses(r.FirstSource, sink);
                ValueUses(r.SecondSource, sink);
            } else if constexpr (std::is_same_v<T, ir::IrCall>) {
                CallUses(r, contracts, sink);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectCall>) {
                ValueUses(r.Target, sink);
                ValueListUses(r.Arguments, sink);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectJump>) {
                ValueUses(r.Target, sink);
            } else if constexpr (std::is_same_v<T, ir::IrPhi>) {
                for (const auto& [label, name] : *r.Sources) NameOf(name, sink);
            } else if constexpr (std::is_same_v<T, ir::IrReturn>) {
                if (r.Value) ValueUses(*r.Value, sink);
                for (const std::int32_t n : flush.WrittenGprs) sink(RegisterAccess::GprRegisterName(n));
                for (const std::int32_t n : flush.WrittenFprs) sink(RegisterAccess::FprRegisterName(n));
            } else if constexpr (std::is_same_v<T, ir::IrBranch>) {
                if (RegisterAccess::ClassifyRegisterBase(RegisterAccess::RegisterBaseSpan(r.ConditionRegister)).Kind !=
                    RegisterKind::None) {
                    NameOf(r.ConditionRegister, sink);
                }
            } else if constexpr (std::is_same_v<T, ir::IrJumpTable>) {
                BlankOrName(r.Selector, sink);
            } else if constexpr (std::is_same_v<T, ir::IrSetCrField>) {
                ValueUses(r.Left, sink);
                ValueUses(r.Right, sink);
            }
        },
        instruction);
}

template <class Sink>
void ForEachDef(const ir::IrInstruction& instruction, const ContractMap* contracts, Sink&& sink) {
    ir::IrVisit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ir::IrAssign> || std::is_same_v<T, ir::IrBinary> ||
                          std::is_same_v<T, ir::IrLoad> || std::is_same_v<T, ir::IrResolveGuestMemoryRange> ||
                          std::is_same_v<T, ir::IrResolvedLoad> || std::is_same_v<T, ir::IrResolvedPsqLoad> ||
                          std::is_same_v<T, ir::IrPhi>) {
                NameOf(r.Destination, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoadPair>) {
                NameOf(r.FirstDestination, sink);
                NameOf(r.SecondDestination, sink);
            } else if constexpr (std::is_same_v<T, ir::IrCall>) {
                CallDefs(r, contracts, sink);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectCall>) {
                BlankOrName(r.Destination, sink);
            }
        },
        instruction);
}

// The names live at one point of a block walk. A walk erases at almost every instruction, and an
// erase from the insertion-ordered set shifts every later name, so here an erased name is only
// marked dead; the survivors are copied out once per block, in the order the set would hold them.
class LiveNameList {
public:
    void Clear() {
        names_.clear();
        alive_.clear();
        index_.clear();
    }

    bool Erase(std::string_view name) {
        const auto found = index_.find(name);
        if (found == index_.end()) return false;
        alive_[found->second] = false;
        index_.erase(found);
        return true;
    }

    void Insert(std::string_view name) {
        if (index_.find(name) != index_.end()) return;
        index_.emplace(std::string(name), names_.size());
        names_.emplace_back(name);
        alive_.push_back(true);
    }

    void CopyTo(LiveRegisterSet& set) const {
        set.clear();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (alive_[i]) set.insert(names_[i]);
        }
    }

private:
    std::vector<std::string> names_;
    std::vector<bool> alive_;
    std::unordered_map<std::string, std::size_t, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual> index_;
};

// The set operations of the transfer on either representation.
struct LiveSetAccess {
    LiveRegisterSet& Live;
    bool Erase(std::string_view name) { return Live.erase(std::string(name)) != 0; }
    void Insert(std::string_view name) { Live.insert(std::string(name)); }
};

template <class Live>
void Transfer(const ir::IrInstruction& instruction, Live& live, const ReturnFlushRegisters& flush,
              const ContractMap* contracts) {
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
        // A dead phi keeps none of its sources alive.
        if (!live.Erase(RegisterAccess::GetRegisterBaseName(phi->Destination))) return;
        for (const auto& [label, name] : *phi->Sources) live.Insert(RegisterAccess::GetRegisterBaseName(name));
        return;
    }
    ForEachDef(instruction, contracts, [&](std::string_view name) { live.Erase(name); });
    ForEachUse(instruction, flush, contracts, [&](std::string_view name) { live.Insert(name); });
}

bool SameElements(const LiveRegisterSet& a, const LiveRegisterSet& b) {
    if (a.size() != b.size()) return false;
    for (const std::string& name : a) {
        if (!b.contains(name)) return false;
    }
    return true;
}

}  // namespace

const LiveRegisterSet* RegisterLiveness::TryGetIn(std::string_view label) const {
    const auto found = In.find(label);
    return found == In.end() ? nullptr : &found->second;
}

RegisterLiveness RegisterLivenessAnalysis::ComputeRegisterLiveness(const ir::IrFunction& function,
                                                                   const analysis::ssa::IrCfg& cfg,
                                                                   const ReturnFlushRegisters& flush,
                                                                   const ContractMap* contracts) {
    RegisterLiveness result;
    const auto& blocks = *function.Blocks;
    for (const ir::IrBasicBlock& block : blocks) {
        result.In.try_emplace(block.Label);
    }
    LiveNameList live;
    LiveRegisterSet working;
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
            live.Clear();
            for (const std::string& successor : cfg.SuccessorsOf(block->Label)) {
                if (const LiveRegisterSet* in = result.TryGetIn(successor)) {
                    for (const std::string& name : *in) live.Insert(name);
                }
            }
            const auto& instructions = *block->Instructions;
            for (auto instruction = instructions.rbegin(); instruction != instructions.rend(); ++instruction) {
                Transfer(*instruction, live, flush, contracts);
            }
            live.CopyTo(working);
            auto& in = result.In.find(block->Label).value();
            if (!SameElements(working, in)) {
                in = working;
                changed = true;
            }
        }
    }
    return result;
}

void RegisterLivenessAnalysis::ApplyLivenessTransfer(const ir::IrInstruction& instruction, LiveRegisterSet& live,
                                                     const ReturnFlushRegisters& flush, const ContractMap* contracts) {
    LiveSetAccess access{live};
    Transfer(instruction, access, flush, contracts);
}

std::vector<std::string> RegisterLivenessAnalysis::InstructionRegisterUsesForLiveness(
    const ir::IrInstruction& instruction, const ReturnFlushRegisters& flush, const ContractMap* contracts) {
    std::vector<std::string> names;
    ForEachUse(instruction, flush, contracts, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

std::vector<std::string> RegisterLivenessAnalysis::InstructionRegisterDefsForLiveness(
    const ir::IrInstruction& instruction, const ContractMap* contracts) {
    std::vector<std::string> names;
    ForEachDef(instruction, contracts, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

GuestCallEffectPair RegisterLivenessAnalysis::GuestCallGprEffects(const ir::IrCall& call, const ContractMap* contracts) {
    return CallEffects(call, contracts, false);
}

GuestCallEffectPair RegisterLivenessAnalysis::GuestCallFprEffects(const ir::IrCall& call, const ContractMap* contracts) {
    return CallEffects(call, contracts, true);
}

std::vector<std::string> RegisterLivenessAnalysis::InlineGuestThunkRegisterUses(const ir::IrCall& call) {
    std::vector<std::string> names;
    ThunkNames(call, true, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

std::vector<std::string> RegisterLivenessAnalysis::InlineGuestThunkRegisterDefs(const ir::IrCall& call) {
    std::vector<std::string> names;
    ThunkNames(call, false, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

}  // namespace kavrel::core::codegen
