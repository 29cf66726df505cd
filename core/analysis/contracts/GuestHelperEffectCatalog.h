#pragma once

// The hidden guest-state effects of runtime helper calls.
//
// The lifter turns many instructions into calls of named runtime helpers. A call's register
// arguments and destination are explicit, but some helpers also touch state the call does not
// name: a string load writes a run of registers, a CR helper writes the field a constant argument
// picks, an SPR helper reads or writes XER, LR or CTR, the system call may do anything. The catalog
// states that hidden part for one call. Helper names compare ignoring letter case.
//
// A helper the catalog does not know gets the complete effect (a full synchronisation fence), so a
// helper added to the runtime but not here is safe, only slow. The tables are built once, on first
// use, and are read without locks from any thread afterwards.

#include "core/analysis/contracts/GuestHelperEffect.h"
#include "core/ir/IrInstruction.h"

#include <string_view>

namespace kavrel::core::analysis::contracts {

class GuestHelperEffectCatalog {
public:
    GuestHelperEffectCatalog() = delete;

    // The named effects the constant table hands out.
    static constexpr GuestHelperEffect NoEffect{};
    static constexpr GuestHelperEffect XerReadWrite{.ReadsXer = true, .WritesXer = true};
    static constexpr GuestHelperEffect XerRead{.ReadsXer = true};
    static constexpr GuestHelperEffect StringLoadIndexed{.GprWriteMask = 0xFFFFFFFFu, .ReadsXer = true};
    static constexpr GuestHelperEffect StringStoreIndexed{.GprReadMask = 0xFFFFFFFFu, .ReadsXer = true};
    static constexpr GuestHelperEffect StoreConditional{.CrReadMask = 0xFF, .CrWriteMask = 0x01, .ReadsXer = true};
    static constexpr GuestHelperEffect Complete = GuestHelperEffect::CreateComplete(GuestCallBoundaryFlags::None);
    static constexpr GuestHelperEffect SystemCall = GuestHelperEffect::CreateComplete(
        GuestCallBoundaryFlags::SchedulerYield | GuestCallBoundaryFlags::GuestThreadSwitch |
        GuestCallBoundaryFlags::GuestReentry);

    // The hidden effect of a call of the helper named by `call.Target`. Every target is taken as a
    // helper name: callers decide beforehand whether the call goes to a guest address. Arguments
    // count only where they are constants; a rule whose argument is missing or not constant falls
    // back to the widest effect of that rule. Never fails.
    static GuestHelperEffect Analyze(const ir::IrCall& call) noexcept;

    // True when the catalog knows the helper by name (either table; the known-GQR quantised
    // prefixes are not names). For tests and diagnostics.
    static bool IsKnownHelper(std::string_view target) noexcept;
};

}  // namespace kavrel::core::analysis::contracts
