#pragma once

// What the base registration line of an emitted function states: its C++ symbol and the
// non-volatile FPRs it may change.

#include <cstdint>
#include <string>

namespace kavrel::core::translation {

struct CxxBuildRegistrationFacts {
    std::string Symbol{};
    // True exactly when NonvolatileFprWriteMask is 0.
    bool PreservesNonvolatileFprs = true;
    // Bit n for each of f14..f31 that the function writes (leaf-stack saves and restores excluded).
    std::uint32_t NonvolatileFprWriteMask = 0;

    bool operator==(const CxxBuildRegistrationFacts&) const = default;
};

}  // namespace kavrel::core::translation
