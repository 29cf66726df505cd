#pragma once

// What flag liveness knows about the functions the analysed function calls: their contracts by
// guest address. Always present; an empty map means no callee is known.

#include "core/analysis/contracts/GuestAbiContractMap.h"

#include <memory>

namespace kavrel::core::analysis::liveness {

struct GuestFlagLivenessContext {
    contracts::SharedGuestAbiContractMap CalleeContracts = EmptyContracts();

    // Compares the map by identity.
    bool operator==(const GuestFlagLivenessContext&) const = default;

    // The one shared empty map (an immortal object).
    static const contracts::SharedGuestAbiContractMap& EmptyContracts() noexcept {
        static const auto* const empty =
            new contracts::SharedGuestAbiContractMap(std::make_shared<const contracts::GuestAbiContractMap>());
        return *empty;
    }
};

}  // namespace kavrel::core::analysis::liveness
