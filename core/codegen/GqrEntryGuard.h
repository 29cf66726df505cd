#pragma once

// The two small records of the emitter's GQR handling, kept apart so the emission context can hold
// them without pulling in the writers.

#include <compare>
#include <cstdint>

namespace kavrel::core::codegen {

// One assumption a guarded specialised quantised access makes: gqr[Index] holds Value. Ordered by
// index, then value (the order of the guard declarations and of the versioning dispatcher).
struct GqrEntryGuard {
    std::uint32_t Index = 0;
    std::uint32_t Value = 0;

    auto operator<=>(const GqrEntryGuard&) const = default;
};

// A set of GQR numbers 0-7: bit n for gqrN.
struct GqrIndexSet {
    std::uint8_t Bits = 0;

    bool Empty() const noexcept { return Bits == 0; }
    bool Contains(std::uint32_t index) const noexcept { return index < 8 && ((Bits >> index) & 1u) != 0; }
    void Add(std::uint32_t index) noexcept {
        if (index < 8) Bits = static_cast<std::uint8_t>(Bits | (1u << index));
    }

    bool operator==(const GqrIndexSet&) const = default;
};

}  // namespace kavrel::core::codegen
