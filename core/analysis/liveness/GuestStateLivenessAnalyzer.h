#pragma once

// Guest-state liveness of one function and the contracts of its direct call sites.
//
// A backward may-analysis over the blocks: which guest state elements are live on entry to and on
// exit from every block. A direct call to a guest function whose contract is known needs the
// callee's reads-before-write (and LR when it links), may change its possible writes and kills
// only its definite writes; each such call is described as a call-site contract, which the
// whole-program driver uses to narrow callee interfaces to what their callers need.
//
// Reads go by a name's hardware base ("r3_mrot_0" reads r3). Writes kill only a register itself,
// any SSA version of it: a temporary derived from r3 ("r3_mrot_0") does not end r3's life, since
// the register still holds whatever the call before it produced.

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestAbiContractMap.h"
#include "core/analysis/liveness/GuestStateLivenessResult.h"
#include "core/analysis/contracts/GuestStateMask.h"
#include "core/ir/IrFunction.h"

#include <cstdint>
#include <string_view>

namespace kavrel::core::analysis::liveness {

class GuestStateLivenessAnalyzer {
public:
    GuestStateLivenessAnalyzer() = delete;

    // Live state per block and the known direct call sites. `calleeContracts` must not change while
    // the analysis runs; `exitState` is what is live after the function returns. Throws
    // DuplicateKeyError when two blocks share a label.
    static GuestStateLivenessResult Analyze(const ir::IrFunction& function,
                                            const contracts::GuestAbiContractMap& calleeContracts,
                                            const contracts::GuestStateMask& exitState);
    // The known direct call sites alone, as Analyze gives them: the whole-program plan keeps only
    // these of every function, and the per-block maps would be most of what it holds.
    static std::shared_ptr<const GuestStateLivenessResult::CallSiteList> AnalyzeCallSites(
        const ir::IrFunction& function, const contracts::GuestAbiContractMap& calleeContracts,
        const contracts::GuestStateMask& exitState);

    // The GPRs a state-free call of the callee must pass in: what it reads before writing, plus every
    // live register it may leave untouched (possible but not definite writes), which must flow
    // through the call.
    static uint32_t RequiredStateFreeGprInputs(const contracts::GuestAbiContract& callee,
                                               uint32_t liveGprsAfterCall) noexcept;

    // True when the function can run without a CPU context: no indirect call or jump, jump table or
    // undefined instruction, and no use or definition of a supervisor register.
    static bool CanDeconstructWithoutContext(const ir::IrFunction& function);

    // The state one instruction reads and the state it certainly overwrites. Direct calls to known
    // callees are handled by the transfer itself; here every call is taken as unknown.
    static contracts::GuestStateMask Reads(const ir::IrInstruction& instruction);
    static contracts::GuestStateMask Writes(const ir::IrInstruction& instruction);

    // The state bits a read of `name` touches (by hardware base) and those a definition of `name`
    // overwrites (only when the name, without its SSA version, is a register itself).
    static contracts::GuestStateMask ReadMask(std::string_view name) noexcept;
    static contracts::GuestStateMask KillMask(std::string_view name) noexcept;
};

}  // namespace kavrel::core::analysis::liveness
