#include "core/codegen/PairedFlowStates.h"

#include "core/Text.h"
#include "core/analysis/abi/PpcFloatCallSemantics.h"
#include "core/codegen/CallWriter.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"
#include "core/codegen/SaveRestoreThunkWriter.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::codegen {

namespace {

using analysis::abi::PpcFloatCallSemantics;

// The FPR number of a register name (version ignored), or -1.
int FprOf(std::string_view name) noexcept {
    const RegisterClass c = RegisterAccess::ClassifyName(name);
    return c.Kind == RegisterKind::Fpr ? c.Index : -1;
}

int FprOf(const ir::IrValue& value) noexcept {
    return value.IsRegister() && value.RegisterName ? FprOf(*value.RegisterName) : -1;
}

std::uint32_t SetBit(std::uint32_t mask, int n, bool set) noexcept {
    if (n < 0) return mask;
    return set ? (mask | (1u << n)) : (mask & ~(1u << n));
}

bool IsPaired(std::uint32_t mask, int n) noexcept { return n >= 0 && (mask & (1u << n)) != 0; }

}  // namespace

std::uint32_t PairedFlowStateMaps::InOf(std::string_view label) const {
    const auto found = In.find(label);
    return found == In.end() ? 0 : found->second;
}

std::uint32_t PairedFlowStateMaps::OutOf(std::string_view label) const {
    const auto found = Out.find(label);
    return found == Out.end() ? 0 : found->second;
}

std::uint32_t PairedFlowStates::ClearPairedGuestScalarFloatArguments(
    std::string_view target, const ir::IrValueList& arguments, std::uint32_t mask,
    const analysis::abi::IGuestFunctionAbiProvider* abi) {
    if (!arguments || abi == nullptr) return mask;
    std::shared_ptr<const analysis::abi::GuestFunctionAbi> callee;
    bool asked = false;
    for (const ir::IrValue& argument : *arguments) {
        const int n = FprOf(argument);
        if (!IsPaired(mask, n) || n < 1 || n > 13) continue;
        if (!asked) {
            asked = true;
            if (!abi->TryGetGuestFunctionAbi(target, callee)) callee = nullptr;
        }
        if (!callee) return mask;
        const std::string_view base = RegisterAccess::GetRegisterBaseName(*argument.RegisterName);
        if (callee->ScalarFloatArgumentRegisters().contains(ir::RegisterNameUtils::StripNumericSuffix(base))) {
            mask = SetBit(mask, n, false);
        }
    }
    return mask;
}

std::uint32_t PairedFlowStates::TransferPairedMask(const ir::IrInstruction& instruction, std::uint32_t mask,
                                                   const IgnoreCaseOrderedMap<std::uint32_t>& out,
                                                   const analysis::abi::IGuestFunctionAbiProvider* abi) {
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
        const int d = FprOf(phi->Destination);
        if (d < 0) return mask;
        bool all = true;
        for (const auto& [label, name] : *phi->Sources) {
            const auto found = out.find(label);
            all = all && found != out.end() && IsPaired(found->second, FprOf(name));
        }
        return SetBit(mask, d, all);
    }
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        const int d = IsNullOrWhiteSpace(call->Destination) ? -1 : FprOf(call->Destination);
        if (CallWriter::IsGuestCallTarget(call->Target)) {
            // An inlined FPR restore run loads doubles: the registers it restores are scalar.
            std::uint32_t address = 0;
            InlineGuestThunkSpec spec;
            if (ir::GuestTargetParser::TryParseAddress(call->Target, address) &&
                SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec)) {
                if (spec.Kind == InlineGuestThunkKind::RestoreFpr) {
                    for (std::int32_t i = spec.FirstRegister; i <= 31; ++i) mask = SetBit(mask, i, false);
                }
                return mask;
            }
            mask = ClearPairedGuestScalarFloatArguments(call->Target, call->Arguments, mask, abi);
            mask = SetBit(mask, 1, false);
        }
        return SetBit(mask, d, PpcFloatCallSemantics::IsPairedProducerTarget(call->Target));
    }
    if (const auto* call = ir::IrGetIf<ir::IrIndirectCall>(instruction)) {
        mask = SetBit(mask, 1, false);
        return IsNullOrWhiteSpace(call->Destination) ? mask : SetBit(mask, FprOf(call->Destination), false);
    }
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        return SetBit(mask, FprOf(assign->Destination), IsPaired(mask, FprOf(assign->Value)));
    }
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
        return SetBit(mask, FprOf(binary->Destination), false);
    }
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        return SetBit(mask, FprOf(load->Destination), false);
    }
    if (const auto* load = ir::IrGetIf<ir::IrResolvedLoad>(instruction)) {
        return SetBit(mask, FprOf(load->Destination), false);
    }
    if (const auto* pair = ir::IrGetIf<ir::IrResolvedLoadPair>(instruction)) {
        return SetBit(SetBit(mask, FprOf(pair->FirstDestination), false), FprOf(pair->SecondDestination), false);
    }
    if (const auto* psq = ir::IrGetIf<ir::IrResolvedPsqLoad>(instruction)) {
        return SetBit(mask, FprOf(psq->Destination), true);
    }
    return mask;
}

PairedFlowStates::Maps PairedFlowStates::ComputePairedFlowStates(const ir::IrFunction& function,
                                                                 const analysis::ssa::IrCfg& cfg,
                                                                 const analysis::abi::IGuestFunctionAbiProvider* abi) {
    Maps maps;
    const auto& blocks = *function.Blocks;
    for (const ir::IrBasicBlock& block : blocks) {
        const bool entry = EqualsOrdinalIgnoreCase(block.Label, function.EntryLabel);
        maps.In.try_emplace(block.Label, entry ? 0u : 0xFFFFFFFFu);
        maps.Out.try_emplace(block.Label, entry ? 0u : 0xFFFFFFFFu);
    }
    bool changed = true;
    while (changed) {
        changed = false;
        for (const ir::IrBasicBlock& block : blocks) {
            std::uint32_t in = 0xFFFFFFFFu;
            bool any = false;
            if (!EqualsOrdinalIgnoreCase(block.Label, function.EntryLabel)) {
                for (const std::string& predecessor : cfg.Predecessors(block.Label)) {
                    const auto found = maps.Out.find(predecessor);
                    if (found == maps.Out.end()) continue;
                    in &= found->second;
                    any = true;
                }
            }
            if (!any) in = 0;
            std::uint32_t out = in;
            for (const ir::IrInstruction& instruction : *block.Instructions) {
                out = TransferPairedMask(instruction, out, maps.Out, abi);
            }
            auto storedIn = maps.In.find(block.Label);
            auto storedOut = maps.Out.find(block.Label);
            if (storedIn->second != in || storedOut->second != out) {
                storedIn.value() = in;
                storedOut.value() = out;
                changed = true;
            }
        }
    }
    return maps;
}

void PairedFlowStates::EmitNormalizePairedStateOnEdge(EmissionContext& context, std::string& text,
                                                      std::string_view indent, std::uint32_t sourceMask,
                                                      std::string_view target) {
    RegisterResidency* residency = context.Residency;
    if (residency != nullptr) residency->BeginEdge(target);
    const std::uint32_t targetMask = context.PairedFlow.InOf(target);
    const std::uint32_t differing = sourceMask ^ targetMask;
    const LiveRegisterSet* live = context.Liveness.TryGetIn(target);
    if (differing != 0 && live != nullptr) {
        for (int n = 0; n < 32; ++n) {
            if ((differing & (1u << n)) == 0 || !live->contains(RegisterAccess::FprRegisterName(n))) continue;
            const std::string x = residency != nullptr ? std::string(residency->FprScalar(n, true))
                                                       : std::string(RegisterAccess::CtxFprScalarName(n));
            const bool toPaired = (targetMask & (1u << n)) != 0;
            AppendLine(text, indent, x, toPaired ? " = PPC_PsFromScalarInline(" : " = PPC_PsToScalarInline(", x, ");");
        }
    }
    if (residency != nullptr) residency->EndEdge();
}

}  // namespace kavrel::core::codegen
