#pragma once

// One direct call to a guest function with a known contract, as guest-state liveness sees it:
// where it is (block, position, rank among the block's calls to the same target), which state the
// call needs, which of its outputs are still needed afterwards, and what is live after it.

#include "core/analysis/contracts/GuestStateMask.h"

#include <cstdint>
#include <string>

namespace kavrel::core::analysis::contracts {

struct GuestCallSiteStateContract {
    std::string BlockLabel{};
    int32_t InstructionIndex = 0;
    // Rank among the calls to the same target in the same block, in instruction order, from 0.
    int32_t CallOrdinal = 0;
    uint32_t Target = 0;
    GuestStateMask Inputs{};
    GuestStateMask Outputs{};
    GuestStateMask LiveAfter{};

    bool operator==(const GuestCallSiteStateContract&) const = default;

    // Record text (diagnostics only).
    std::string ToString() const;
};

}  // namespace kavrel::core::analysis::contracts
