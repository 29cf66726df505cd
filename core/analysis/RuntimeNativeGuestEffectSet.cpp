/*
 * Hands out the shared empty ContractMap and AddressSet, each a function-local static behind a
 * shared_ptr that does not own it.
 */
#include "core/analysis/RuntimeNativeGuestEffectSet.h"

namespace kavrel::core::analysis {

const std::shared_ptr<const RuntimeNativeGuestEffectSet::ContractMap>&
RuntimeNativeGuestEffectSet::EmptyContracts() noexcept {
    static const ContractMap empty;
    // The aliasing constructor with an empty owner points at the static without ever deleting it
    // and without allocating a control block.
    static const std::shared_ptr<const ContractMap> shared(std::shared_ptr<const ContractMap>(), &empty);
    return shared;
}

const std::shared_ptr<const RuntimeNativeGuestEffectSet::AddressSet>&
RuntimeNativeGuestEffectSet::EmptyAddresses() noexcept {
    static const AddressSet empty;
    static const std::shared_ptr<const AddressSet> shared(std::shared_ptr<const AddressSet>(), &empty);
    return shared;
}

}  // namespace kavrel::core::analysis
