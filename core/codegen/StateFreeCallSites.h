#pragma once

// Call sites of state-free callees: a call to a guest address whose callee has a state-free form
// becomes a guarded call. When the state-free form of the callee, and of everything it calls
// state-free, is present and allowed at run time, the callee is called natively with register
// values as arguments and its results are stored back; otherwise the ordinary InvokeDirectCpu call
// through the context runs.
//
// Two forms: the context form moves values through the CPU context; the resident form reads the
// arguments from the register residency's locals and stores the results into them, so only r1
// and xer are written back before the test, and only the fallback branch synchronises everything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/codegen/EmissionContext.h"
#include "core/codegen/RegisterResidency.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::codegen {

// The state-free form chosen for one call site.
struct StateFreeCallChoice {
    std::string Symbol{};
    analysis::contracts::GuestAbiContract Contract{};
};

class StateFreeCallSites {
public:
    StateFreeCallSites() = delete;

    // The call-site variant keyed on (block, target, call ordinal) when there is one, else the
    // target's own state-free symbol and contract; none unless both exist and the contract is
    // call safe.
    static std::optional<StateFreeCallChoice> Choose(const EmissionContext& context, std::string_view blockLabel,
                                                     std::uint32_t target, int callOrdinal);

    // "ZulStateFreeAbiEnabled(0x...u) && " + the availability of the target and of every
    // state-free function reachable from it through state-free direct calls; "false" when one of
    // them has no state-free contract or does not fit the native register budget.
    static std::string AvailabilityCondition(std::uint32_t target,
                                             const translation::TranslationOptions::ContractMap& contracts,
                                             const translation::TranslationOptions::SymbolMap& symbols);

    // "state_free_result_" + X8 + "_" + the statement's offset in the unit in hex.
    static std::string ResultVariableName(std::uint32_t target, std::size_t unitOffset);

    // The result of one output read from the result variable: the variable itself for one output,
    // [0] / [1] for two, the member (".raw" for an FPR) for three or more.
    static std::string ResultValue(const analysis::contracts::GuestAbiContract& contract, std::string_view variable,
                                   std::size_t outputIndex);

    // One "ctx->... = static_cast<...>(value);" line per output, in canonical order.
    static void AppendResultStores(std::string& text, std::string_view indent,
                                   const analysis::contracts::GuestAbiContract& contract, std::string_view variable);

    // The residency's locals of the inputs in canonical order: GPRs, FPRs (the whole register),
    // cr, xer and ctr are resident; lr is the known return address or the context's, fpscr, GQRs
    // and HIDs come from the context. Each resident read is recorded by the residency.
    static std::string ResidentCallArguments(RegisterResidency& residency,
                                             const analysis::contracts::GuestAbiContract& contract,
                                             std::optional<std::uint32_t> knownReturnAddress);

    // The result stores of the resident form: GPRs, FPRs, cr, xer and ctr into their locals
    // (recorded as writes, so they become dirty), lr, fpscr, GQRs and HIDs into the context.
    static void AppendResidentResultStores(std::string& text, std::string_view indent, RegisterResidency& residency,
                                           const analysis::contracts::GuestAbiContract& contract,
                                           std::string_view variable);

    // The whole guarded call in the resident form. r1 and xer are written back before the test;
    // the two branches are alternatives of the residency, so after the statement a register is
    // dirty when either branch left it dirty. The fallback branch writes everything back before
    // the context call and reloads everything after it. InvalidOperationError without an active
    // residency.
    static void EmitResidentCall(EmissionContext& context, std::string& body, std::string_view indent,
                                 std::uint32_t target, const StateFreeCallChoice& choice,
                                 std::optional<std::uint32_t> knownReturnAddress);

    // The whole guarded call in the context form: the native branch, then "} else {" and the
    // ordinary call (recorded as an emitted direct call target). `floatArgumentText` is the
    // normalisation of paired float arguments, written before the test.
    static void EmitContextCall(EmissionContext& context, std::string& body, std::string_view indent,
                                std::uint32_t target, const StateFreeCallChoice& choice,
                                std::optional<std::uint32_t> knownReturnAddress, std::string_view floatArgumentText);
};

}  // namespace kavrel::core::codegen
