#pragma once

// The guest ABI contracts of the runtime's native functions by guest address, with the addresses
// whose effects the scan read whole (precise) or not (conservative). Every address of Contracts is
// in exactly one of the two sets. The set the native index gives the analyses holds the complete
// effect for every address either way: the split is information.

#include "core/analysis/contracts/GuestAbiContract.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace kavrel::core::analysis::native {

struct RuntimeNativeGuestEffectSet {
    using ContractMap = std::map<uint32_t, contracts::GuestAbiContract>;
    using AddressSet = std::set<uint32_t>;

    // Iterated in ascending address order.
    std::shared_ptr<const ContractMap> Contracts = EmptyContracts();
    std::shared_ptr<const AddressSet> PreciseContracts = EmptyAddresses();
    std::shared_ptr<const AddressSet> ConservativeContracts = EmptyAddresses();

    // Compares the three collections by identity.
    bool operator==(const RuntimeNativeGuestEffectSet&) const = default;

    // Shared immortal empty collections (a default set holds these).
    static const std::shared_ptr<const ContractMap>& EmptyContracts() noexcept;
    static const std::shared_ptr<const AddressSet>& EmptyAddresses() noexcept;
};

}  // namespace kavrel::core::analysis::native
