#pragma once

// Guest state live on entry to and on exit from every block of one function (labels compared
// ordinally, in block order), and the contracts of its known direct call sites, sorted by block
// label (ordinal) and then by position in the block.

#include "core/OrderedContainers.h"
#include "core/analysis/contracts/GuestCallSiteStateContract.h"
#include "core/analysis/contracts/GuestStateMask.h"

#include <memory>
#include <vector>

namespace kavrel::core::analysis::liveness {

struct GuestStateLivenessResult {
    using StateMap = OrdinalOrderedMap<contracts::GuestStateMask>;
    using CallSiteList = std::vector<contracts::GuestCallSiteStateContract>;

    std::shared_ptr<const StateMap> BlockLiveIn = std::make_shared<const StateMap>();
    std::shared_ptr<const StateMap> BlockLiveOut = std::make_shared<const StateMap>();
    std::shared_ptr<const CallSiteList> DirectCalls = std::make_shared<const CallSiteList>();

    // Compares the collections by identity.
    bool operator==(const GuestStateLivenessResult&) const = default;
};

}  // namespace kavrel::core::analysis::liveness
