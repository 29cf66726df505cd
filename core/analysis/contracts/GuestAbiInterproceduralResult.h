#pragma once

// The contracts of a whole set of functions computed together, and the strongly connected
// components of their direct-call graph (each sorted ascending, the list ordered by each
// component's smallest address).

#include "core/analysis/contracts/GuestAbiContractMap.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kavrel::core::analysis::contracts {

struct GuestAbiInterproceduralResult {
    using ComponentList = std::vector<std::vector<uint32_t>>;

    // One entry per analysed function (outside contracts are not repeated here).
    SharedGuestAbiContractMap Contracts = std::make_shared<const GuestAbiContractMap>();
    std::shared_ptr<const ComponentList> StronglyConnectedComponents = std::make_shared<const ComponentList>();

    // Compares the collections by identity.
    bool operator==(const GuestAbiInterproceduralResult&) const = default;
};

}  // namespace kavrel::core::analysis::contracts
