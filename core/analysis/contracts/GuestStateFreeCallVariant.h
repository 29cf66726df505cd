#pragma once

// A compact state-free variant of a callee, chosen for a group of its call sites: the C++ name of
// the variant and the callee contract narrowed to the inputs and outputs the variant carries.

#include "core/analysis/contracts/GuestAbiContract.h"

#include <cstdint>
#include <string>

namespace kavrel::core::analysis::contracts {

struct GuestStateFreeCallVariant {
    uint32_t Target = 0;
    std::string Symbol{};
    GuestAbiContract Contract{};

    bool operator==(const GuestStateFreeCallVariant&) const = default;

    // Record text (diagnostics only).
    std::string ToString() const;
};

}  // namespace kavrel::core::analysis::contracts
