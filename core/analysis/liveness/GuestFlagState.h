#pragma once

// The condition-register fields and the XER carry that flag liveness tracks: bit n of CrFields is
// field crN. Also the unit of one instruction's flag reads and kills.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavrel::core::analysis::liveness {

struct GuestFlagState {
    uint8_t CrFields = 0;
    bool Carry = false;

    bool operator==(const GuestFlagState&) const = default;

    constexpr GuestFlagState Union(const GuestFlagState& other) const noexcept {
        return {static_cast<uint8_t>(CrFields | other.CrFields), Carry || other.Carry};
    }

    // Every field and the carry: what the emitter assumes live after a function returns.
    static constexpr GuestFlagState All() noexcept { return {0xFF, true}; }

    // Record text: "GuestFlagState { CrFields = 3, Carry = True }" (diagnostics only).
    std::string ToString() const;
};

}  // namespace kavrel::core::analysis::liveness

template <>
struct std::hash<kavrel::core::analysis::liveness::GuestFlagState> {
    std::size_t operator()(const kavrel::core::analysis::liveness::GuestFlagState& state) const noexcept {
        return (static_cast<std::size_t>(state.CrFields) << 1) | (state.Carry ? 1u : 0u);
    }
};
