#pragma once

// Keeping the GQR reads of quantised paired-single accesses cheap in emitted code.
//
// Hoisting: a quantised access whose GQR is not known reads it from the context at run time. In a
// function with such accesses (off the stack) the GQR is read once at entry into "zul_gqr" + n and
// read again only after something that may change it: an assignment to the GQR, a guest call whose
// callee may write it (by the callee write masks), a helper that may write it, an indirect call.
//
// Entry guards: the guarded specialised accesses assume a GQR value the whole-program analysis
// could not prove. Each (GQR, value) assumption is tested once at function entry into
// "gqr_entry_" + n + "_" + value, and the accesses pick the specialised or the generic form on it.
//
// Pure functions of the IR (and of the context's hoisted set); safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/representation/StackAddressFacts.h"
#include "core/codegen/EmissionContext.h"
#include "core/codegen/GqrEntryGuard.h"
#include "core/ir/IrFunction.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::codegen {

// A quantised access that reads its GQR at run time (the generic form, or the fallback of a
// guarded specialised one).
struct GqrPsqSite {
    bool IsStore = false;
    std::uint32_t W = 0;
    std::uint32_t Index = 0;
    // Argument 0 of the call.
    const ir::IrValue* Address = nullptr;
};

class GqrEmission {
public:
    GqrEmission() = delete;

    // "PPC_PsqL" or "PPC_PsqLKnownGuarded_..." (GQR in argument 2), "PPC_PsqSt" or
    // "PPC_PsqStKnownGuarded_..." (argument 3), any case; W (the argument before) a constant 0 or 1
    // and the GQR a constant 0-7. None otherwise.
    static std::optional<GqrPsqSite> TryGetGenericGqrPsqSite(const ir::IrCall& call);

    // The GQRs of the function's generic sites whose address is not on the stack (stack accesses
    // never read the hoisted local); empty when not enabled.
    static GqrIndexSet CollectHoistableGqrIndices(const ir::IrFunction& function,
                                                  const analysis::representation::StackAddressFacts& stackFacts,
                                                  bool enabled);

    // The GQR is in the context's (non-empty) hoisted set.
    static bool IsGqrHoisted(const EmissionContext& context, std::uint32_t index) noexcept;
    // "zul_gqr" + index.
    static std::string HoistedGqrName(std::uint32_t index);

    // One "[[maybe_unused]] uint32_t zul_gqrN = ctx->gqr[N];" line per hoisted GQR, ascending, then
    // a blank line; nothing for an empty set.
    static void EmitHoistedGqrPrologue(std::string& body, GqrIndexSet hoisted);

    // After `instruction`, the reloads of the hoisted GQRs it may have changed, ascending.
    static void EmitHoistedGqrReloads(std::string& body, std::string_view indent, const ir::IrInstruction& instruction,
                                      GqrIndexSet hoisted,
                                      const translation::TranslationOptions::GqrWriteMaskMap* calleeWriteMasks);

    // "PPC_WriteSpr" may write a GQR unless its SPR is a constant outside 912-919; any other helper
    // when its guest effect carries a boundary flag (it may run or switch guest code).
    static bool HelperCallCanWriteGqrs(const ir::IrCall& call);

    // The guards of the function's guarded accesses (resolved records and specialised calls),
    // without duplicates, by index then value.
    static std::vector<GqrEntryGuard> CollectGqrEntryGuards(const ir::IrFunction& function);

    // The guard of a "PPC_PsqLKnownGuarded_<hex>" (GQR in argument 2) or
    // "PPC_PsqStKnownGuarded_<hex>" (argument 3) call whose GQR argument is a constant 0-7.
    static std::optional<GqrEntryGuard> TryGetGuardedGqr(const ir::IrCall& call);

    // "gqr_entry_" + index + "_" + value as eight upper-case hex digits.
    static std::string GqrEntryGuardName(std::uint32_t index, std::uint32_t value);

    // "    const bool <guard> = ctx->gqr[<index>u] == 0x<value>u;" per guard, in order.
    static void AppendGqrEntryGuardDeclarations(std::string& body, const std::vector<GqrEntryGuard>& guards);
};

}  // namespace kavrel::core::codegen
