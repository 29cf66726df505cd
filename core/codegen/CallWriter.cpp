/*
 * Writes the C statements for call, indirect call and indirect jump instructions. For an IrCall,
 * Emit picks a path by target: a parseable guest address (an inline save/restore thunk, a guarded
 * state-free call, or InvokeDirectCpu), another guest function's symbol, a handed SP/LR helper, or
 * a runtime helper. Around guest calls the register residency is flushed before and reloaded
 * after. Paired float arguments that the callee's ABI reads as scalars are converted by
 * EmitNormalizeGuestCallFloatArguments, whose text addresses ctx and so must follow the flush.
 * After each call, PairedState records which FPRs now hold paired values.
 */
#include "core/codegen/CallWriter.h"

#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/analysis/abi/PpcFloatCallSemantics.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/FunctionBodyWriter.h"
#include "core/codegen/InlineHelperWriter.h"
#include "core/codegen/PairedValues.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"
#include "core/codegen/SaveRestoreThunkWriter.h"
#include "core/codegen/StateFreeCallSites.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/RegisterNameUtils.h"
#include "core/lifting/ReturnCheckRecords.h"

namespace kavrel::core::codegen {

namespace {

using analysis::abi::PpcFloatCallSemantics;

// Yields null when there is no provider, when the lookup fails, or when it succeeds with a null
// ABI.
std::shared_ptr<const analysis::abi::GuestFunctionAbi> CalleeAbi(std::string_view target,
                                                                 const EmissionContext& context) {
    std::shared_ptr<const analysis::abi::GuestFunctionAbi> abi;
    if (context.AbiProvider != nullptr && context.AbiProvider->TryGetGuestFunctionAbi(target, abi) && abi) {
        return abi;
    }
    return nullptr;
}

// Every function returns f1 in scalar form (the function body writer converts a paired one before
// it returns), so the caller needs no conversion whatever the callee computed f1 as.
void MarkCalleeReturn(PairedState& paired) { paired.Set("f1", false); }

// Only a float-register destination is recorded: paired exactly when the target is a paired
// producer. Callers run this after MarkCalleeReturn, so a float destination's own state takes
// precedence.
void MarkDestination(const ir::IrCall& call, PairedState& paired) {
    if (!IsNullOrWhiteSpace(call.Destination) && RegisterAccess::IsFloatRegister(call.Destination)) {
        paired.Set(call.Destination, PpcFloatCallSemantics::IsPairedProducerTarget(call.Target));
    }
}

void EmitHelperCall(EmissionContext& context, const ir::IrCall& call, std::string_view indent, std::string& body,
                    PairedState& paired) {
    // When the inline writer emits the call, nothing below runs.
    if (context.Options.InlineRuntimeHelpers &&
        InlineHelperWriter::TryEmitInlinePpc(context, call, body, indent, paired)) {
        return;
    }
    // These two flags choose each argument's form: paired for float operands of a paired consumer,
    // scalar for any operand of a scalar consumer, plain otherwise.
    const bool pairedConsumer = PpcFloatCallSemantics::IsPairedConsumerTarget(call.Target);
    const bool scalarConsumer = PpcFloatCallSemantics::IsSinglePrecisionConsumerTarget(call.Target) ||
                                PpcFloatCallSemantics::IsScalarFloatConsumerTarget(call.Target);
    std::string text = TranslationUnitLayout::FormatSymbol(call.Target);
    text.push_back('(');
    bool first = true;
    for (const ir::IrValue& argument : *call.Arguments) {
        if (!first) {
            text.append(", ");
        }
        first = false;
        // Only float operands change form; a paired consumer's address and immediates (the
        // quantised store's w and i, say) are plain integers.
        if (pairedConsumer && RegisterAccess::IsFloatValue(argument, *context.Representations)) {
            text.append(PairedValues::ToPairedFloatExpression(argument, paired, false, context));
        } else if (scalarConsumer) {
            text.append(PairedValues::ToScalarFloatExpression(argument, paired, context));
        } else {
            text.append(RegisterAccess::ToExpression(argument, context));
        }
    }
    text.push_back(')');
    // Guest state the helper touches beyond its operands goes through the context.
    ResidencyBoundarySync sync;
    // Without a residency the sync stays empty, so neither the flush here nor the reload below is
    // written.
    if (context.Residency != nullptr) {
        sync = ResidencyBoundarySync::FromHelperEffect(analysis::contracts::GuestHelperEffectCatalog::Analyze(call));
        if (!sync.IsEmpty()) {
            RegisterResidency::AppendFlush(context, body, indent, sync);
        }
    }
    if (IsNullOrWhiteSpace(call.Destination)) {
        AppendLine(body, indent, text, ";");
    } else if (PpcFloatCallSemantics::IsPairedProducerTarget(call.Target)) {
        AppendLine(body, indent, PairedValues::PairedAssignment(call.Destination, text, context));
    } else {
        AppendLine(body, indent, RegisterAccess::ToDestination(call.Destination, context), " = ", text, ";");
    }
    if (!sync.IsEmpty()) {
        // The result is assigned to its local by the call statement; a reload would overwrite it.
        RegisterResidency::AppendReload(context, body, indent,
                                        ResidencyBoundarySync::ExcludeDestinationFromReload(sync, call.Destination));
    }
}

// What a function was handed (lifting::ReturnCheckRecords): for the function written, what its
// entry took (FunctionBodyWriter); for a leaf inlined at a call, which is handed what the call
// hands, the value passed.
void EmitHandedValue(EmissionContext& context, const ir::IrCall& call, std::string_view indent, std::string& body) {
    const ir::IrValueList& arguments = call.Arguments;
    // Writes nothing unless there is a destination and exactly two arguments: the function's
    // address and the value handed to it.
    if (IsNullOrWhiteSpace(call.Destination) || !arguments || arguments->size() != 2) return;
    const ir::IrValue& function = (*arguments)[0];
    // Example: with TakesHanded set and EntryPoint 0x80004000, a first argument constant of
    // 0x80004000 means the written function itself. The SP helper then reads EntryStackLocal and
    // any other helper reads EntryLinkLocal, instead of the second argument.
    const bool own = context.TakesHanded && function.IsConst() && function.Constant &&
                     static_cast<std::uint32_t>(*function.Constant) == context.EntryPoint;
    const std::string value =
        own ? std::string(call.Target == lifting::ReturnCheckRecords::HandedSpHelper ? FunctionBodyWriter::EntryStackLocal
                                                                                      : FunctionBodyWriter::EntryLinkLocal)
            : RegisterAccess::ToExpression((*arguments)[1], context);
    AppendLine(body, indent, RegisterAccess::ToDestination(call.Destination, context), " = ", value, ";");
}

}  // namespace

bool CallWriter::IsGuestCallTarget(std::string_view target) noexcept {
    return ir::GuestTargetParser::IsGuestCallTarget(target);
}

void CallWriter::EmitNormalizeGuestCallFloatArguments(std::string_view target, const ir::IrValueList& arguments,
                                                      std::string& text, std::string_view indent,
                                                      PairedState& paired, const EmissionContext& context) {
    if (!arguments) {
        return;
    }
    // The ABI is looked up lazily, at most once per call, and only if some argument is a paired
    // ABI float-argument register.
    std::shared_ptr<const analysis::abi::GuestFunctionAbi> abi;
    bool asked = false;
    for (const ir::IrValue& argument : *arguments) {
        if (!argument.IsRegister() || !argument.RegisterName || argument.RegisterName->empty()) {
            continue;
        }
        const std::string_view base = RegisterAccess::GetRegisterBaseName(*argument.RegisterName);
        if (!paired.IsPaired(base) || !RegisterAccess::IsAbiFloatArgumentRegister(base)) {
            continue;
        }
        if (!asked) {
            abi = CalleeAbi(target, context);
            asked = true;
        }
        // The lookup uses the base with any numeric suffix stripped. With no known ABI, no
        // argument is converted.
        if (!abi || !abi->ScalarFloatArgumentRegisters().contains(ir::RegisterNameUtils::StripNumericSuffix(base))) {
            continue;
        }
        // Example: for base "f3" this writes `ctx->fpr[3].d =
        // PPC_PsToScalarInline(ctx->fpr[3].d);` and then marks f3 scalar.
        const std::string n = std::to_string(RegisterAccess::ClassifyName(base).Index);
        AppendLine(text, indent, "ctx->fpr[", n, "].d = PPC_PsToScalarInline(ctx->fpr[", n, "].d);");
        paired.Set(base, false);
    }
}

void CallWriter::Emit(EmissionContext& context, const InstructionSite& site, const ir::IrCall& call,
                      std::string_view indent, std::string& body, PairedState& paired) {
    std::uint32_t address = 0;
    if (ir::GuestTargetParser::TryParseAddress(call.Target, address)) {
        // An inlined thunk returns early, skipping the flush and reload and the final
        // MarkDestination.
        if (SaveRestoreThunkWriter::TryEmitInlineGuestThunk(context, address, body, indent,
                                                            site.ProvenStackFrameBase)) {
            // Restored FPRs hold the doubles just loaded.
            InlineGuestThunkSpec spec;
            if (SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec) &&
                spec.Kind == InlineGuestThunkKind::RestoreFpr) {
                // Example: a restore run with FirstRegister 14 marks f14 through f31 (18
                // registers) scalar.
                for (std::int32_t i = spec.FirstRegister; i <= 31; ++i) {
                    paired.Set(RegisterAccess::FprRegisterName(i), false);
                }
            }
            return;
        }
        std::string normalization;
        // The conversions are collected in a separate string so they can be placed after whatever
        // flush each path writes.
        EmitNormalizeGuestCallFloatArguments(call.Target, call.Arguments, normalization, indent, paired, context);
        // A value here means the site gets a guarded state-free call.
        if (const auto choice = StateFreeCallSites::Choose(context, site.BlockLabel, address, site.CallOrdinal)) {
            // The resident form moves values through the residency's locals. Conversions of paired
            // arguments address the context, so those sites keep the context form.
            if (context.Residency != nullptr && normalization.empty()) {
                StateFreeCallSites::EmitResidentCall(context, body, indent, address, *choice, site.KnownLinkRegister);
                MarkCalleeReturn(paired);
                MarkDestination(call, paired);
                return;
            }
            // The context form: with a register residency everything is written back before the
            // test and refreshed after the statement.
            RegisterResidency::AppendFlush(context, body, indent);
            body.append(normalization);
            StateFreeCallSites::EmitContextCall(context, body, indent, address, *choice, site.KnownLinkRegister, {});
            MarkCalleeReturn(paired);
            RegisterResidency::AppendReload(context, body, indent);
            MarkDestination(call, paired);
            return;
        }
        // The conversions address the context, so everything is written back before them.
        ResidencyBoundarySync sync = normalization.empty()
                                         ? RegisterResidency::ResolveDirectCallBoundarySync(context, address)
                                         : ResidencyBoundarySync::Full;
        RegisterResidency::AppendFlush(context, body, indent, sync);
        body.append(normalization);
        // Records the address among the emitted direct call targets.
        context.RecordEmittedDirectCallTarget(address);
        std::string line(indent);
        // Example: address 0x80003100 gives `InvokeDirectCpu<0x80003100u>(ctx);`.
        line.append("InvokeDirectCpu<0x");
        AppendHex8(line, address);
        line.append("u>(ctx);");
        AppendLine(body, line);
        MarkCalleeReturn(paired);
        RegisterResidency::AppendReload(context, body, indent, sync);
    } else if (IsGuestCallTarget(call.Target)) {
        // A symbol target gets a full flush, and the conversions are written straight into the
        // body after it.
        RegisterResidency::AppendFlush(context, body, indent);
        EmitNormalizeGuestCallFloatArguments(call.Target, call.Arguments, body, indent, paired, context);
        AppendLine(body, indent, TranslationUnitLayout::FormatSymbol(call.Target), "(ctx);");
        MarkCalleeReturn(paired);
        RegisterResidency::AppendReload(context, body, indent);
    } else if (call.Target == lifting::ReturnCheckRecords::HandedSpHelper ||
               call.Target == lifting::ReturnCheckRecords::HandedLrHelper) {
        EmitHandedValue(context, call, indent, body);
    } else {
        EmitHelperCall(context, call, indent, body, paired);
    }
    // Every non-returning path ends here, after any MarkCalleeReturn, so the destination's state
    // overrides f1's.
    MarkDestination(call, paired);
}

void CallWriter::Emit(EmissionContext& context, const InstructionSite& /*site*/, const ir::IrIndirectCall& call,
                      std::string_view indent, std::string& body, PairedState& paired) {
    // The target expression is built from the residency's current view before the flush text is
    // appended; only the call line follows the flush.
    const std::string target = RegisterAccess::ToExpression(call.Target, context);
    RegisterResidency::AppendFlush(context, body, indent);
    AppendLine(body, indent, "InvokeIndirectCpu(", target, ", ctx);");
    RegisterResidency::AppendReload(context, body, indent);
    // An indirect call has no destination, so only f1 is marked, after the full reload.
    MarkCalleeReturn(paired);
}

void CallWriter::Emit(EmissionContext& context, const InstructionSite& /*site*/, const ir::IrIndirectJump& jump,
                      std::string_view indent, std::string& body, PairedState& /*paired*/) {
    const std::string target = RegisterAccess::ToExpression(jump.Target, context);
    // An exit flush is written because the function returns right after the jump.
    RegisterResidency::AppendExitFlush(context, body, indent);
    if (context.TakesHanded) {
        // The target as it was at the jump, for the check after it (lifting::ReturnCheckRecords).
        AppendLine(body, indent, "{");
        // The target is evaluated once into a local, so PPC_HandedBack receives the value as it
        // was at the jump, even if the jump changes the registers it was read from.
        AppendLine(body, indent, "    const uint32_t zul_jump = ", target, ";");
        AppendLine(body, indent, "    InvokeIndirectJump(zul_jump, ctx);");
        AppendLine(body, indent, "    PPC_HandedBack(zul_jump);");
        AppendLine(body, indent, "}");
    } else {
        AppendLine(body, indent, "InvokeIndirectJump(", target, ", ctx);");
    }
    // Control never continues past an indirect jump within this function.
    AppendLine(body, indent, "return;");
}

}  // namespace kavrel::core::codegen
