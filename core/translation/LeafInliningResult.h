#pragma once

// The caller after leaf inlining, with how many call sites and guest instructions were spliced.
// Without a splice the function is the caller's own object and both counts are 0.

#include <cstdint>

#include "core/ir/IrFunction.h"

namespace kavrel::core::translation {

struct LeafInliningResult {
    ir::IrFunction Function{};
    std::int32_t InlinedCallSites = 0;
    std::int32_t InlinedGuestInstructions = 0;

    bool operator==(const LeafInliningResult&) const = default;
};

}  // namespace kavrel::core::translation
