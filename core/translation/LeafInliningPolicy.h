#pragma once

// The limits of leaf inlining for one translation, derived from the options by the driver.

#include <cstdint>
#include <memory>
#include <unordered_set>

namespace kavrel::core::translation {

struct LeafInliningPolicy {
    std::int32_t MaxCalleeGuestInstructions = 56;
    std::int32_t MaxCallerGrowthPercent = 50;
    std::int32_t MinCallerGrowthInstructions = 48;
    // Callees never inlined; the options' set itself (the same type as TranslationOptions::AddressSet),
    // compared by identity.
    std::shared_ptr<const std::unordered_set<std::uint32_t>> BlockedTargets{};
    std::int32_t MaxCalleeBlocks = 4;
    bool AllowAcyclicMultiBlockCallees = true;
    std::int32_t MaxCalleeAcyclicBlocks = 8;

    bool operator==(const LeafInliningPolicy&) const = default;
};

}  // namespace kavrel::core::translation
