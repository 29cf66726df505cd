#pragma once

// The summary of one guest function as its callers see it: which guest state it reads before
// writing, may write, certainly writes and returns in, which boundaries its calls cross, and
// which guest functions it calls directly.
//
// An immutable record: build it with designated initializers (members left out keep 0 / false /
// the shared empty target list) and make a modified contract as a copy with members replaced.
// A copy shares the target list of its original.

#include "core/analysis/contracts/GuestCallBoundaryFlags.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::core::analysis::contracts {

// Direct call targets compare by identity: two contracts are equal only when they hold the same
// list object. Every contract without targets holds the one shared empty list, so such contracts
// compare by their other members alone. Code that needs content equality compares the lists
// itself.
using DirectCallTargetList = std::shared_ptr<const std::vector<uint32_t>>;

struct GuestAbiContract {
    uint32_t GprReadBeforeWriteMask = 0;
    uint32_t GprPossibleWriteMask = 0;
    // Possible writes restricted to r3 and r4 (0x18).
    uint32_t GprReturnMask = 0;
    uint32_t FprReadBeforeWriteMask = 0;
    uint32_t FprPossibleWriteMask = 0;
    // Possible writes restricted to f1 (0x2).
    uint32_t FprReturnMask = 0;
    uint8_t CrReadBeforeWriteMask = 0;
    uint8_t CrPossibleWriteMask = 0;
    bool ReadsXerBeforeWrite = false;
    bool MayWriteXer = false;
    bool ReadsCtrBeforeWrite = false;
    bool MayWriteCtr = false;
    bool ReadsLrBeforeWrite = false;
    bool MayWriteLr = false;
    // OR of the boundaries crossed by the function and everything it calls.
    GuestCallBoundaryFlags BoundaryFlags = GuestCallBoundaryFlags::None;
    // Addresses of the functions called directly (save/restore thunks excluded), ascending,
    // without duplicates.
    DirectCallTargetList DirectCallTargets = EmptyDirectCallTargets();
    bool ReadsFpscrBeforeWrite = false;
    bool MayWriteFpscr = false;
    uint8_t GqrReadBeforeWriteMask = 0;
    uint8_t GqrPossibleWriteMask = 0;
    uint8_t HidReadBeforeWriteMask = 0;
    uint8_t HidPossibleWriteMask = 0;
    // Written on every path from the entry to every exit.
    uint32_t GprDefiniteWriteMask = 0;
    uint32_t FprDefiniteWriteMask = 0;
    uint8_t CrDefiniteWriteMask = 0;
    bool DefinitelyWritesXer = false;
    bool DefinitelyWritesCtr = false;
    bool DefinitelyWritesLr = false;
    bool DefinitelyWritesFpscr = false;
    uint8_t GqrDefiniteWriteMask = 0;
    uint8_t HidDefiniteWriteMask = 0;

    // Compares the target list by identity (shared_ptr equality compares the pointers).
    bool operator==(const GuestAbiContract&) const = default;

    bool HasFullSynchronizationFence() const noexcept {
        return HasFlag(BoundaryFlags, GuestCallBoundaryFlags::FullSynchronizationFence);
    }

    // The one shared empty target list (an immortal object; never released).
    static const DirectCallTargetList& EmptyDirectCallTargets() noexcept;

    // A shared list of the given targets, sorted ascending without duplicates; the shared empty
    // list when there are none.
    static DirectCallTargetList ShareDirectCallTargets(std::vector<uint32_t> targets);

    // Record text listing every stored member and HasFullSynchronizationFence (diagnostics only).
    std::string ToString() const;
};

}  // namespace kavrel::core::analysis::contracts

template <>
struct std::hash<kavrel::core::analysis::contracts::GuestAbiContract> {
    // Combines every stored member; the target list by its identity (0 when absent).
    std::size_t operator()(const kavrel::core::analysis::contracts::GuestAbiContract& contract) const noexcept;
};
