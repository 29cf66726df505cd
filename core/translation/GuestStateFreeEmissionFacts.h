#pragma once

// One emitted state-free variant of a guest function: its symbol and the contract it was cut for.

#include <cstdint>
#include <string>

#include "core/analysis/contracts/GuestAbiContract.h"

namespace kavrel::core::translation {

struct GuestStateFreeEmissionFacts {
    std::uint32_t EntryPoint = 0;
    std::string Symbol{};
    // Its inputs are the variant's parameters, its outputs the variant's results.
    analysis::contracts::GuestAbiContract Contract{};
    // Contract.GprReadBeforeWriteMask.
    std::uint32_t GprInputMask = 0;

    bool operator==(const GuestStateFreeEmissionFacts&) const = default;
};

}  // namespace kavrel::core::translation
