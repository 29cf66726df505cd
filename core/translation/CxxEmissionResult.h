#pragma once

// What the C++ emission of one guest function produces: the translation unit's text and the
// facts later stages need without re-reading it. Held here, below the emitter, because the
// translation results carry it; only the emitter builds one.
//
// The address arrays and the entry-variant list are shared and compared by identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/translation/CxxBuildRegistrationFacts.h"
#include "core/translation/GuestStateFreeEmissionFacts.h"

namespace kavrel::core::translation {

using AddressList = std::shared_ptr<const std::vector<std::uint32_t>>;
using StateFreeEmissionFactsList = std::shared_ptr<const std::vector<GuestStateFreeEmissionFacts>>;

struct CxxEmissionResult {
    // The complete translation unit.
    std::string Code{};
    // The contract of the lowered function, with the options' contracts as callee contracts.
    analysis::contracts::GuestAbiContract GuestAbiContract{};
    std::string GuestAbiMarker{};
    CxxBuildRegistrationFacts Registration{};
    // Ascending, without duplicates; never absent (an empty list when there are none).
    AddressList EmittedDirectCallTargets{};
    AddressList EmittedLocalLabelAddresses{};
    // Present only when the options asked for the state-free leaf variant.
    std::optional<GuestStateFreeEmissionFacts> StateFree{};
    // One per entry variant of the options, in their order.
    StateFreeEmissionFactsList StateFreeEntryVariants{};

    bool operator==(const CxxEmissionResult&) const = default;
};

}  // namespace kavrel::core::translation
