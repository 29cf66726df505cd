#pragma once

// What one prewarm of the inferred ABI provider did: how many distinct addresses it was given,
// the wall time of its parallel phase (from the start of timing) and of its sequential phase, and
// how many addresses the sequential phase still had to compute.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrel::core::analysis::abi {

struct GuestAbiPrewarmReport {
    std::int32_t AddressCount = 0;
    double PhaseASeconds = 0;
    double PhaseBSeconds = 0;
    std::int32_t PhaseBComputedCount = 0;

    // Member-wise; two not-a-number durations count as equal.
    bool operator==(const GuestAbiPrewarmReport& other) const noexcept;

    // "GuestAbiPrewarmReport { AddressCount = 3, PhaseASeconds = 0.25, PhaseBSeconds = 1E-05,
    // PhaseBComputedCount = 1 }": numbers in the shortest text that reads back to the same value.
    std::string ToString() const;
};

std::size_t HashValue(const GuestAbiPrewarmReport& value) noexcept;

}  // namespace kavrel::core::analysis::abi

template <>
struct std::hash<kavrel::core::analysis::abi::GuestAbiPrewarmReport> {
    std::size_t operator()(const kavrel::core::analysis::abi::GuestAbiPrewarmReport& v) const noexcept {
        return kavrel::core::analysis::abi::HashValue(v);
    }
};
