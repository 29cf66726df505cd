#pragma once

// Quantisation-register constants within one SSA function, and the specialisation of quantised
// paired-single accesses whose register value is known.
//
// A psq_l/psq_st reads its element type and scale from gqr0..gqr7. When the value of that register
// is known at the access, the emitter can call a helper specialised for it instead of decoding the
// register at run time. Analyze runs a forward constant dataflow over the function, seeded with the
// entry values the whole-program analysis proved (or assumed) and knowing which GQRs each callee may
// write; Specialize rewrites the accesses the flow knows.
//
// State: value name (ordinal ignore-case) -> 32-bit constant; a name that is absent is unknown.
// Every assignment to any SSA version of gqrN is kept under the register's own key "gqrN", so the
// register is tracked by its value whatever the version names; other names (versions, temporaries)
// are kept as written. A guest call forgets every non-register fact and every GQR the callee may
// write; a helper call forgets its result and the GQRs it may write (HelperCallGqrWriteMask), and
// a helper that may change any state through the context (the system call, a helper the effect
// catalog does not know) forgets everything, as an indirect call does.
//
// Guarded specialisation: an access is specialised for a value V of gqrN only when the flow seeded
// with nothing but "gqrN holds V at entry" also gives V there. The emitter checks exactly that
// entry value at run time, so a value that rests on another GQR's assumed entry value, or on gqrN's
// entry value changed on the way, is never taken on the guard's word.
//
// Stateless and safe on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/OrderedContainers.h"
#include "core/ir/IrFunction.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::translation {

// Known constants at one program point, in the order they became known.
using GqrConstantState = IgnoreCaseOrderedMap<std::uint32_t>;

// The state at every block entry, by block label (ignoring case), in block order.
struct GqrConstantFlow {
    using BlockStates = IgnoreCaseOrderedMap<GqrConstantState>;

    std::shared_ptr<const BlockStates> In = std::make_shared<const BlockStates>();

    bool operator==(const GqrConstantFlow&) const = default;
};

class GqrConstantPropagation {
public:
    GqrConstantPropagation() = delete;

    // "gqr0".."gqr7" -> value (absent: nothing known at entry).
    using EntryConstants = TranslationOptions::GqrConstantMap;
    // Callee entry -> bit n set when the callee may write gqrN (absent: every callee may write all).
    using CalleeWriteMasks = TranslationOptions::GqrWriteMaskMap;

    // The entry state of every block. A flow that does not settle within max(256, 4 x blocks + 16)
    // passes gives every block an empty state; the analysis never fails on IR content.
    static GqrConstantFlow Analyze(const ir::IrFunction& ssa, const EntryConstants* entryConstants,
                                   const CalleeWriteMasks* calleeWriteMasks);

    // The function with every quantised access whose GQR the flow knows rewritten to its known form
    // (when guarded, only where the value holds on its own GQR's entry value alone, see above):
    // IrResolvedPsqLoad/IrResolvedPsqStore get KnownGqr (and GuardKnownGqr = guarded); unless
    // leaveHelperCallsAlone, calls of "PPC_PsqL" (GQR index in argument 2) and "PPC_PsqSt" (argument
    // 3) are renamed to SpecializedPsqTarget. Same name, entry label and block labels; the very same
    // function when nothing is rewritten.
    static ir::IrFunction Specialize(const ir::IrFunction& ssa, const EntryConstants* entryConstants,
                                     const CalleeWriteMasks* calleeWriteMasks, bool guarded,
                                     bool leaveHelperCallsAlone);

    // The GQRs a helper call may write: "PPC_WriteSpr" the one its constant SPR number names (none
    // outside 912-919, all when the number is not a constant); a helper that may change any state
    // through the context all; any other helper none.
    static std::uint8_t HelperCallGqrWriteMask(const ir::IrCall& call);
    // A helper that may read or change any guest state through the context (the system call, a
    // helper the effect catalog does not know): every register name may hold something else
    // afterwards.
    static bool HelperCallIsFence(const ir::IrCall& call);

    // The register's own key of a GQR name or of one of its SSA versions: "GQR2", "gqr2_17" ->
    // "gqr2". None for anything else ("gqr", "gqr8", "gqr2x").
    static std::optional<std::string> GqrKey(std::string_view name);
    // The same as the register number 0-7, or -1.
    static int GqrIndex(std::string_view name) noexcept;

    // The helper name of a quantised access with a known GQR value: the target as written, then
    // "Known" (or "KnownGuarded"), "_" and the value as eight upper-case hex digits.
    static std::string SpecializedPsqTarget(std::string_view target, std::uint32_t gqrValue, bool guarded);
};

}  // namespace kavrel::core::translation
