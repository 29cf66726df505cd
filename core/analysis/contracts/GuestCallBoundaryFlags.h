#pragma once

// What kind of boundary a call crosses. Contracts and helper effects carry these flags, and they
// flow from callee to caller by bitwise OR. Every producer that sets SchedulerYield,
// GuestThreadSwitch or GuestReentry sets FullSynchronizationFence too: each of them may observe
// or change any guest state through the CPU context.

#include <cstdint>
#include <string>

namespace kavrel::core::analysis::contracts {

enum class GuestCallBoundaryFlags : uint32_t {
    None = 0,
    // Any guest state may be read or changed through the CPU context: nothing may stay cached
    // outside the context across the call.
    FullSynchronizationFence = 1,
    // May yield to the scheduler, suspend, sleep, wait or block the current guest thread.
    SchedulerYield = 2,
    // May switch to, select, schedule or run another guest thread.
    GuestThreadSwitch = 4,
    // May call back into translated guest code.
    GuestReentry = 8,
};

constexpr GuestCallBoundaryFlags operator|(GuestCallBoundaryFlags a, GuestCallBoundaryFlags b) noexcept {
    return static_cast<GuestCallBoundaryFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr GuestCallBoundaryFlags operator&(GuestCallBoundaryFlags a, GuestCallBoundaryFlags b) noexcept {
    return static_cast<GuestCallBoundaryFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

constexpr GuestCallBoundaryFlags operator~(GuestCallBoundaryFlags a) noexcept {
    return static_cast<GuestCallBoundaryFlags>(~static_cast<uint32_t>(a));
}

constexpr GuestCallBoundaryFlags& operator|=(GuestCallBoundaryFlags& a, GuestCallBoundaryFlags b) noexcept {
    a = a | b;
    return a;
}

constexpr GuestCallBoundaryFlags& operator&=(GuestCallBoundaryFlags& a, GuestCallBoundaryFlags b) noexcept {
    a = a & b;
    return a;
}

// True when every bit of `flag` is set in `flags` (and `flag` is not None).
constexpr bool HasFlag(GuestCallBoundaryFlags flags, GuestCallBoundaryFlags flag) noexcept {
    return static_cast<uint32_t>(flag) != 0 && (flags & flag) == flag;
}

// Flag names joined by ", " ("None" for 0); a value with a bit that has no name is written as
// its decimal number, as a flags enum's text form is.
std::string ToString(GuestCallBoundaryFlags flags);

}  // namespace kavrel::core::analysis::contracts
