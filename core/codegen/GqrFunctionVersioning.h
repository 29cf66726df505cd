#pragma once

// Versioning of a function over its GQR entry guards: when a function makes at least three guarded
// quantised accesses and never assigns a guarded GQR itself, its finished text is rewritten so that
// the body becomes a non-inlined static template over one Boolean ("gqr_entry_profile"), and the
// function's own definition becomes a dispatcher that tests every assumption once and calls the
// instantiation in which all guards are compile-time true, or the generic one.
//
// The rewrite works on the emitted text, line by line. It finds the end of the body by counting
// braces, and it replaces guard names, only in code: string and character literals and comments
// (a function name in a marker or a message can hold a brace or a guard-like word) are left as they
// are and do not count.
//
// Pure functions; safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/codegen/GqrEntryGuard.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class GqrFunctionVersioning {
public:
    GqrFunctionVersioning() = delete;

    // "gqr_entry_profile": the template parameter that stands for every guard.
    static constexpr std::string_view ProfileParameter = "gqr_entry_profile";

    // True when there are guards, no GQR is guarded with two values, the function assigns none of
    // the guarded GQRs, and at least three accesses are guarded.
    static bool CanVersionGuardedGqrFunction(const ir::IrFunction& function, const std::vector<GqrEntryGuard>& guards);

    // The text with the definition of `symbol` split into the template "<symbol>_gqr_impl" and the
    // dispatcher; every line ends in "\r\n". Lines before the definition head and after the body
    // (alias, markers, variants) are kept. A text without that definition head, or whose body does
    // not close, is returned unchanged.
    static std::string ApplyGuardedGqrFunctionVersioning(std::string_view text, std::string_view symbol,
                                                         const std::vector<GqrEntryGuard>& guards);
};

}  // namespace kavrel::core::codegen
