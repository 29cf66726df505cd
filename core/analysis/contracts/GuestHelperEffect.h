#pragma once

// The guest state a runtime helper call touches beyond what the call names: its explicit register
// arguments and its destination are visible in the IR and counted by the callers; an effect holds
// only the hidden part (a string load's run of registers, the CR field a helper picks by a constant
// argument, the XER/LR/CTR access of an SPR helper, the boundary of a system call).
//
// There are no FPSCR, GQR or HID members: hidden access to those is never reported.

#include "core/analysis/contracts/GuestCallBoundaryFlags.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavrel::core::analysis::contracts {

struct GuestHelperEffect {
    uint32_t GprReadMask = 0;
    uint32_t GprWriteMask = 0;
    uint32_t FprReadMask = 0;
    uint32_t FprWriteMask = 0;
    uint8_t CrReadMask = 0;
    uint8_t CrWriteMask = 0;
    bool ReadsXer = false;
    bool WritesXer = false;
    bool ReadsCtr = false;
    bool WritesCtr = false;
    bool ReadsLr = false;
    bool WritesLr = false;
    GuestCallBoundaryFlags BoundaryFlags = GuestCallBoundaryFlags::None;

    bool operator==(const GuestHelperEffect&) const = default;

    // Every register read and written, every flag set, and `flags` with FullSynchronizationFence
    // added: the effect of a call the catalog cannot bound.
    static constexpr GuestHelperEffect CreateComplete(GuestCallBoundaryFlags flags) noexcept {
        return {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, 0xFF, true, true, true, true, true, true,
                flags | GuestCallBoundaryFlags::FullSynchronizationFence};
    }

    // Record text: "GuestHelperEffect { GprReadMask = 0, ..., BoundaryFlags = None }" (diagnostics only).
    std::string ToString() const;
};

}  // namespace kavrel::core::analysis::contracts

template <>
struct std::hash<kavrel::core::analysis::contracts::GuestHelperEffect> {
    std::size_t operator()(const kavrel::core::analysis::contracts::GuestHelperEffect& effect) const noexcept;
};
