/*
 * Solves, per block, which FPRs hold a paired-single value, as a mask with bit n for fn.
 * TransferPairedMask steps a mask over one instruction. ComputePairedFlowStates runs that step
 * over every block through the dataflow solver, meeting predecessor exits with AND.
 * EmitNormalizePairedStateOnEdge then compares a source exit mask with the target entry mask
 * stored in the context's PairedFlow. ClearPairedGuestScalarFloatArguments is the call step that
 * asks the ABI provider which paired arguments a guest callee reads as scalars.
 */
#include "core/codegen/PairedFlowStates.h"

#include "core/Text.h"
#include "core/analysis/abi/PpcFloatCallSemantics.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/CfgFlowGraph.h"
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

// A negative index, which comes from a name that is no FPR, leaves the mask unchanged, so callers
// can pass FprOf results without checking them.
std::uint32_t SetBit(std::uint32_t mask, int n, bool set) noexcept {
    if (n < 0) return mask;
    return set ? (mask | (1u << n)) : (mask & ~(1u << n));
}

bool IsPaired(std::uint32_t mask, int n) noexcept { return n >= 0 && (mask & (1u << n)) != 0; }

}  // namespace

std::uint32_t PairedFlowStates::ClearPairedGuestScalarFloatArguments(
    std::string_view target, const ir::IrValueList& arguments, std::uint32_t mask,
    const analysis::abi::IGuestFunctionAbiProvider* abi) {
    // Without an argument list or an ABI provider, the mask is returned unchanged.
    if (!arguments || abi == nullptr) return mask;
    std::shared_ptr<const analysis::abi::GuestFunctionAbi> callee;
    bool asked = false;
    for (const ir::IrValue& argument : *arguments) {
        const int n = FprOf(argument);
        // Only paired argument registers f1..f13 are candidates. The ABI is queried lazily, at
        // most once, and only when such a candidate appears.
        if (!IsPaired(mask, n) || n < 1 || n > 13) continue;
        if (!asked) {
            asked = true;
            if (!abi->TryGetGuestFunctionAbi(target, callee)) callee = nullptr;
        }
        // If the callee is unknown the mask comes back untouched, because the query runs before
        // any bit has been cleared.
        if (!callee) return mask;
        const std::string_view base = RegisterAccess::GetRegisterBaseName(*argument.RegisterName);
        // The argument's base name, with its numeric suffix stripped, is matched against the
        // callee's scalar float argument registers.
        if (callee->ScalarFloatArgumentRegisters().contains(ir::RegisterNameUtils::StripNumericSuffix(base))) {
            mask = SetBit(mask, n, false);
        }
    }
    return mask;
}

std::uint32_t PairedFlowStates::TransferPairedMask(const ir::IrInstruction& instruction, std::uint32_t mask,
                                                   const analysis::ssa::IrCfg& cfg,
                                                   std::span<const std::uint32_t> out,
                                                   const analysis::abi::IGuestFunctionAbiProvider* abi) {
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
        const int d = FprOf(phi->Destination);
        if (d < 0) return mask;
        // The destination stays paired only if every source is paired at the exit of its block, as
        // currently held in `out`. A label that names no block makes the destination scalar.
        bool all = true;
        for (const auto& [label, name] : *phi->Sources) {
            const int source = cfg.IndexOf(label);
            all = all && source >= 0 && static_cast<std::size_t>(source) < out.size() &&
                  IsPaired(out[static_cast<std::size_t>(source)], FprOf(name));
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
            // For an ordinary guest call, the arguments the callee reads as scalars become scalar,
            // and f1 becomes scalar too, before the destination is set below.
            mask = ClearPairedGuestScalarFloatArguments(call->Target, call->Arguments, mask, abi);
            mask = SetBit(mask, 1, false);
        }
        // The destination is paired only when the target is a paired producer. For a non-guest
        // call, this is the only change made.
        return SetBit(mask, d, PpcFloatCallSemantics::IsPairedProducerTarget(call->Target));
    }
    if (const auto* call = ir::IrGetIf<ir::IrIndirectCall>(instruction)) {
        // An indirect call has no callee ABI to consult, so f1 and the destination both become
        // scalar.
        mask = SetBit(mask, 1, false);
        return IsNullOrWhiteSpace(call->Destination) ? mask : SetBit(mask, FprOf(call->Destination), false);
    }
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        // A copy takes the form of its source register. A constant source gives -1 and therefore a
        // scalar destination.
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
        // Only the quantised paired-single load yields a paired value. Other loads and binaries
        // write scalars, and instruction kinds not handled here leave the mask unchanged.
        return SetBit(mask, FprOf(psq->Destination), true);
    }
    return mask;
}

PairedFlowStates::Maps PairedFlowStates::ComputePairedFlowStates(const ir::IrFunction& function,
                                                                 const analysis::ssa::IrCfg& cfg,
                                                                 const analysis::abi::IGuestFunctionAbiProvider* abi) {
    // A must-problem from all paired: the entry, and a block nothing reaches, starts all scalar.
    const int entry = cfg.IndexOf(function.EntryLabel);
    // When the entry label names no block, the root list is empty and the solver has no boundary
    // node.
    const int roots[] = {entry};
    // These tables are reused by the thread across calls. The transfer reads `values.Output` while
    // solving, which is how a phi sees its predecessors' current exits.
    thread_local analysis::dataflow::SolverBuffers buffers;
    thread_local analysis::dataflow::FlowValues<std::uint32_t> values;
    const auto transfer = [&](int node, std::uint32_t in) {
        std::uint32_t out = in;
        for (const ir::IrInstruction& instruction : *cfg.BlockAt(node).Instructions) {
            out = TransferPairedMask(instruction, out, cfg, values.Output, abi);
        }
        return out;
    };
    // Values start at 0xFFFFFFFF and roots at 0, and the meet is AND. So an FPR is paired on entry
    // only if it is paired at the exit of every predecessor.
    analysis::dataflow::SolveValues(analysis::ssa::CfgFlowGraph{cfg, entry}, analysis::dataflow::Direction::Forward,
                                    std::span<const int>(roots, entry >= 0 ? 1 : 0), 0xFFFFFFFFu, 0u,
                                    [](std::uint32_t a, std::uint32_t b) { return a & b; }, transfer, values, buffers);
    return Maps{values.Input, values.Output};
}

void PairedFlowStates::EmitNormalizePairedStateOnEdge(EmissionContext& context, std::string& text,
                                                      std::string_view indent, std::uint32_t sourceMask,
                                                      std::string_view target) {
    RegisterResidency* residency = context.Residency;
    // BeginEdge and EndEdge bracket every call, even when no conversion is written, so the
    // residency attributes this edge's writes to the edge.
    if (residency != nullptr) residency->BeginEdge(target);
    const int block = context.Cfg->IndexOf(target);
    const std::uint32_t targetMask = context.PairedFlow.InOf(block);
    // These are the bits whose form differs between the two ends. For example, source 0b0110
    // against target 0b0100 gives 0b0010, so only f1 may need a conversion.
    const std::uint32_t differing = sourceMask ^ targetMask;
    // A target outside the graph or the liveness table gets no conversions. An FPR not live into
    // the target is skipped, since its form no longer matters there.
    if (differing != 0 && block >= 0 && static_cast<std::size_t>(block) < context.Liveness.BlockCount()) {
        for (int n = 0; n < 32; ++n) {
            if ((differing & (1u << n)) == 0 || !context.Liveness.IsFprLiveIn(block, n)) continue;
            const std::string x = residency != nullptr ? std::string(residency->FprScalar(n, true))
                                                       : std::string(RegisterAccess::CtxFprScalarName(n));
            const bool toPaired = (targetMask & (1u << n)) != 0;
            // A bit set in the target converts the register to paired, otherwise to scalar, in
            // place on the same storage name.
            AppendLine(text, indent, x, toPaired ? " = PPC_PsFromScalarInline(" : " = PPC_PsToScalarInline(", x, ");");
        }
    }
    if (residency != nullptr) residency->EndEdge();
}

}  // namespace kavrel::core::codegen
