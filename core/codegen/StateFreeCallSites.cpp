/*
 * Turns a call to a guest address into text that calls the callee's state-free form when it is
 * available at run time, with the ordinary InvokeDirectCpu call as the fallback. Choose picks the
 * symbol and contract for one call site, and AvailabilityCondition builds the run-time test over
 * the callee and every state-free function it reaches. EmitContextCall and EmitResidentCall then
 * write the guarded statement. The context form moves arguments and results through ctx, while the
 * resident form goes through RegisterResidency and records the two branches as alternatives.
 * Result variables are named from the callee's address and the statement's offset in the unit, so
 * each call site gets its own name.
 */
#include "core/codegen/StateFreeCallSites.h"

#include <set>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/StateFreeAbi.h"

namespace kavrel::core::codegen {

namespace {

using analysis::contracts::GuestAbiContract;

// Fills `visited` with the start address and every address reachable through the contracts'
// DirectCallTargets, following only targets that have a state-free symbol. An address without a
// contract is still recorded, but its calls are not followed. The set also ends cycles, since a
// repeated address is skipped. DirectCallTargets is dereferenced without a check, so every
// contract in the map must carry it.
void Visit(std::uint32_t address, const translation::TranslationOptions::ContractMap& contracts,
           const translation::TranslationOptions::SymbolMap& symbols, std::set<std::uint32_t>& visited) {
    // An explicit stack: chains of state-free callees can be long.
    std::vector<std::uint32_t> pending{address};
    while (!pending.empty()) {
        const std::uint32_t current = pending.back();
        pending.pop_back();
        if (!visited.insert(current).second) continue;
        const auto contract = contracts.find(current);
        if (contract == contracts.end()) continue;
        const auto& targets = *contract->second.DirectCallTargets;
        // Pushing in reverse makes the first-listed target come off the stack first. Because
        // `visited` is an ordered set, this changes only the walk order, not the resulting set.
        for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
            if (symbols.contains(*it)) pending.push_back(*it);
        }
    }
}

}  // namespace

std::optional<StateFreeCallChoice> StateFreeCallSites::Choose(const EmissionContext& context,
                                                              std::string_view blockLabel, std::uint32_t target,
                                                              int callOrdinal) {
    // Writers tested on their own may leave the maps absent: no state-free callees then.
    if (!context.Options.StateFreeCallSymbols || !context.Options.StateFreeAbiContracts) return std::nullopt;
    if (const auto& variants = context.Options.StateFreeCallSiteVariants) {
        const analysis::contracts::GuestStateFreeCallSiteKey key{std::string(blockLabel), target, callOrdinal};
        if (const auto variant = variants->find(key); variant != variants->end()) {
            // A matching variant that is not call safe yields no choice at all. It does not fall
            // back to the target's own symbol.
            if (!StateFreeAbi::IsCallSafe(variant->second.Contract)) return std::nullopt;
            return StateFreeCallChoice{variant->second.Symbol, variant->second.Contract};
        }
    }
    const auto& symbols = *context.Options.StateFreeCallSymbols;
    const auto& contracts = *context.Options.StateFreeAbiContracts;
    const auto symbol = symbols.find(target);
    const auto contract = contracts.find(target);
    // Both maps must hold the target. A symbol without a contract, or a contract without a symbol,
    // gives no state-free call.
    if (symbol == symbols.end() || contract == contracts.end() || !StateFreeAbi::IsCallSafe(contract->second)) {
        return std::nullopt;
    }
    return StateFreeCallChoice{symbol->second, contract->second};
}

// Example: target A's contract calls B, which has a symbol, and C, which has none. `visited` is
// {A, B}, and C is never checked. If both A and B fit the budget, the text is the enable test for
// A followed by three availability tests for A and three for B.
std::string StateFreeCallSites::AvailabilityCondition(std::uint32_t target,
                                                      const translation::TranslationOptions::ContractMap& contracts,
                                                      const translation::TranslationOptions::SymbolMap& symbols) {
    std::set<std::uint32_t> visited;
    Visit(target, contracts, symbols, visited);
    for (const std::uint32_t address : visited) {
        const auto contract = contracts.find(address);
        // This includes the target itself, so a target without a contract, or with too many inputs
        // or outputs, makes the whole condition the constant "false".
        if (contract == contracts.end() || !StateFreeAbi::FitsNativeRegisterBudget(contract->second)) return "false";
    }
    // Only the target appears in the enable test. The availability tests cover every visited
    // address in ascending order, so the same call graph always yields the same text.
    std::string text = "ZulStateFreeAbiEnabled(" + HexLiteral(target) + ") && ";
    bool first = true;
    for (const std::uint32_t address : visited) {
        if (!first) text.append(" && ");
        first = false;
        const std::string literal = HexLiteral(address);
        text.append("KnownTranslatedCpuCall<").append(literal).append(">::kAvailable && ");
        text.append("!KnownTranslatedCpuCall<").append(literal).append(">::kMustRemainDynamicallyDispatchable && ");
        text.append("IsBaseTranslatedCpuTargetActive<").append(literal).append(">()");
    }
    return text;
}

namespace {

std::string ResultNamePrefix(std::uint32_t target) { return "state_free_result_" + FormatHex8(target) + "_"; }

// The result variable of a call written at the end of `body`; a marking recorder gives it the
// offset the real pass's text will have there.
std::string ResultName(EmissionContext& context, std::string& body, std::uint32_t target) {
    if (context.Residency != nullptr) {
        return context.Residency->OffsetName(body, ResultNamePrefix(target), context.BodyTextOffset);
    }
    // Example: target 0x80001234, BodyTextOffset 0x100 and a body of 0x20 characters give
    // "state_free_result_80001234_120". That is the offset at which the declaring statement will
    // start, and no two statements start at the same offset.
    return StateFreeCallSites::ResultVariableName(target, context.BodyTextOffset + body.size());
}

}  // namespace

std::string StateFreeCallSites::ResultVariableName(std::uint32_t target, std::size_t unitOffset) {
    // The offset is written in hex after the prefix.
    return ResultNamePrefix(target) + FormatHex(unitOffset);
}

std::string StateFreeCallSites::ResultValue(const GuestAbiContract& contract, std::string_view variable,
                                            std::size_t outputIndex) {
    const auto outputs = StateFreeAbi::Outputs(contract);
    std::string value(variable);
    // With two outputs, any index other than 0 reads [1]. With no output or one output, and with
    // an out-of-range index among three or more, the bare variable is returned.
    if (outputs.size() == 2) {
        value.append(outputIndex == 0 ? "[0]" : "[1]");
    } else if (outputs.size() > 2 && outputIndex < outputs.size()) {
        value.append(".").append(outputs[outputIndex].Name());
        if (outputs[outputIndex].Kind == StateFreeSlotKind::Fpr) value.append(".raw");
    }
    return value;
}

void StateFreeCallSites::AppendResultStores(std::string& text, std::string_view indent,
                                            const GuestAbiContract& contract, std::string_view variable) {
    const auto outputs = StateFreeAbi::Outputs(contract);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string value = ResultValue(contract, variable, i);
        // A single or paired result is a uint64_t, so an FPR takes its 64 raw bits while every
        // other register narrows to 32 bits. In a structure, the FPR value already ends in ".raw".
        if (outputs[i].Kind == StateFreeSlotKind::Fpr) {
            AppendLine(text, indent, outputs[i].ContextPlace(), ".raw = static_cast<uint64_t>(", value, ");");
        } else {
            AppendLine(text, indent, outputs[i].ContextPlace(), " = static_cast<uint32_t>(", value, ");");
        }
    }
}

std::string StateFreeCallSites::ResidentCallArguments(RegisterResidency& residency, const GuestAbiContract& contract,
                                                      std::optional<std::uint32_t> knownReturnAddress) {
    std::string text;
    for (const StateFreeSlot& slot : StateFreeAbi::Inputs(contract)) {
        if (!text.empty()) text.append(", ");
        switch (slot.Kind) {
            case StateFreeSlotKind::Gpr: text.append(residency.Gpr(slot.Index, false)); break;
            case StateFreeSlotKind::Fpr: text.append(residency.FprStorage(slot.Index, false)); break;
            case StateFreeSlotKind::Cr: text.append(residency.Cr(false)); break;
            case StateFreeSlotKind::Xer: text.append(residency.Xer(false)); break;
            case StateFreeSlotKind::Ctr: text.append(residency.Ctr(false)); break;
            case StateFreeSlotKind::Lr:
                // With a known return address, the lr parameter is that constant, and no context
                // read is emitted for it.
                text.append(knownReturnAddress ? HexLiteral(*knownReturnAddress) : slot.ContextPlace());
                break;
            // fpscr, GQRs and HIDs have no resident local, so they are read straight from ctx.
            default: text.append(slot.ContextPlace()); break;
        }
    }
    return text;
}

void StateFreeCallSites::AppendResidentResultStores(std::string& text, std::string_view indent,
                                                    RegisterResidency& residency, const GuestAbiContract& contract,
                                                    std::string_view variable) {
    const auto outputs = StateFreeAbi::Outputs(contract);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string value = ResultValue(contract, variable, i);
        const StateFreeSlot& slot = outputs[i];
        switch (slot.Kind) {
            case StateFreeSlotKind::Gpr:
                // The `true` argument records a write, so the residency treats the local as
                // changed after the call.
                AppendLine(text, indent, residency.Gpr(slot.Index, true), " = static_cast<uint32_t>(", value, ");");
                break;
            case StateFreeSlotKind::Fpr:
                AppendLine(text, indent, residency.FprStorage(slot.Index, true), ".raw = static_cast<uint64_t>(", value,
                           ");");
                break;
            case StateFreeSlotKind::Cr:
                AppendLine(text, indent, residency.Cr(true), " = static_cast<uint32_t>(", value, ");");
                break;
            case StateFreeSlotKind::Xer:
                AppendLine(text, indent, residency.Xer(true), " = static_cast<uint32_t>(", value, ");");
                break;
            case StateFreeSlotKind::Ctr:
                AppendLine(text, indent, residency.Ctr(true), " = static_cast<uint32_t>(", value, ");");
                break;
            // lr, fpscr, GQRs and HIDs have no resident local and are stored straight into the
            // context.
            default:
                AppendLine(text, indent, slot.ContextPlace(), " = static_cast<uint32_t>(", value, ");");
                break;
        }
    }
}

void StateFreeCallSites::EmitResidentCall(EmissionContext& context, std::string& body, std::string_view indent,
                                          std::uint32_t target, const StateFreeCallChoice& choice,
                                          std::optional<std::uint32_t> knownReturnAddress) {
    // Every resident read and write below goes through the residency, so the resident form cannot
    // be emitted without one.
    if (context.Residency == nullptr) {
        throw InvalidOperationError("Resident state-free marshalling requested for 0x" + FormatHex8(target) +
                                    " without an active residency.");
    }
    RegisterResidency& residency = *context.Residency;
    // This is emitted before BeginAlternatives, so the write-back of r1 and xer is text that both
    // branches follow, not part of either alternative.
    RegisterResidency::AppendFlush(context, body, indent, ResidencyBoundarySync::StackPointerXerSync);
    residency.BeginAlternatives();
    AppendLine(body, indent, "if (",
               AvailabilityCondition(target, *context.Options.StateFreeAbiContracts,
                                     *context.Options.StateFreeCallSymbols),
               ") {");
    const std::string inner = std::string(indent) + "    ";
    // The arguments are built after BeginAlternatives, so their reads are recorded in the native
    // alternative. The result name is taken next, before its statement is appended, so the name
    // carries the offset where that statement begins.
    const std::string arguments = ResidentCallArguments(residency, choice.Contract, knownReturnAddress);
    if (StateFreeAbi::HasOutputs(choice.Contract)) {
        const std::string name = ResultName(context, body, target);
        AppendLine(body, inner, "const auto ", name, " = ", choice.Symbol, "(", arguments, ");");
        AppendResidentResultStores(body, inner, residency, choice.Contract, name);
    } else {
        AppendLine(body, inner, choice.Symbol, "(", arguments, ");");
    }
    AppendLine(body, indent, "} else {");
    // From here, the full flush, the context call and the reload are recorded in the second
    // alternative, the fallback branch.
    residency.NextAlternative();
    RegisterResidency::AppendFlush(context, body, inner);
    // Only the fallback branch records the target as a direct call, because the native branch
    // calls the state-free symbol instead.
    context.RecordEmittedDirectCallTarget(target);
    AppendLine(body, inner, "InvokeDirectCpu<", HexLiteral(target), ">(ctx);");
    RegisterResidency::AppendReload(context, body, inner);
    residency.EndAlternatives();
    AppendLine(body, indent, "}");
}

void StateFreeCallSites::EmitContextCall(EmissionContext& context, std::string& body, std::string_view indent,
                                         std::uint32_t target, const StateFreeCallChoice& choice,
                                         std::optional<std::uint32_t> knownReturnAddress,
                                         std::string_view floatArgumentText) {
    // The text is appended as it is, with no indent, before the test, so it runs whichever branch
    // is taken.
    body.append(floatArgumentText);
    AppendLine(body, indent, "if (",
               AvailabilityCondition(target, *context.Options.StateFreeAbiContracts,
                                     *context.Options.StateFreeCallSymbols),
               ") {");
    const std::string inner = std::string(indent) + "    ";
    // Both option maps are dereferenced here without a check. A choice returned by Choose implies
    // they are set.
    const std::string arguments = StateFreeAbi::CallArguments(choice.Contract, knownReturnAddress);
    if (StateFreeAbi::HasOutputs(choice.Contract)) {
        const std::string name = ResultName(context, body, target);
        AppendLine(body, inner, "const auto ", name, " = ", choice.Symbol, "(", arguments, ");");
        AppendResultStores(body, inner, choice.Contract, name);
    } else {
        AppendLine(body, inner, choice.Symbol, "(", arguments, ");");
    }
    AppendLine(body, indent, "} else {");
    context.RecordEmittedDirectCallTarget(target);
    AppendLine(body, inner, "InvokeDirectCpu<", HexLiteral(target), ">(ctx);");
    AppendLine(body, indent, "}");
}

}  // namespace kavrel::core::codegen
