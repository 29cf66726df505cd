#pragma once

// Guest ABI contracts by guest entry address, enumerated in ascending address order. The
// interprocedural analysis hands its results out in this form, and the liveness analyses and the
// driver read callee contracts from it.

#include "core/analysis/contracts/GuestAbiContract.h"

#include <cstdint>
#include <map>
#include <memory>

namespace kavrel::core::analysis::contracts {

using GuestAbiContractMap = std::map<uint32_t, GuestAbiContract>;

// A shared, read-only contract map; holders compare it by identity.
using SharedGuestAbiContractMap = std::shared_ptr<const GuestAbiContractMap>;

}  // namespace kavrel::core::analysis::contracts
