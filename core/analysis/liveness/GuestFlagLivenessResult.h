#pragma once

// Flags live on entry to and on exit from every block of one function, by block label compared
// ignoring letter case, in block order.

#include "core/OrderedContainers.h"
#include "core/analysis/liveness/GuestFlagState.h"

#include <memory>

namespace kavrel::core::analysis::liveness {

struct GuestFlagLivenessResult {
    using FlagMap = IgnoreCaseOrderedMap<GuestFlagState>;

    std::shared_ptr<const FlagMap> LiveIn = std::make_shared<const FlagMap>();
    std::shared_ptr<const FlagMap> LiveOut = std::make_shared<const FlagMap>();

    // Compares the maps by identity.
    bool operator==(const GuestFlagLivenessResult&) const = default;
};

}  // namespace kavrel::core::analysis::liveness
