/*
 * Supplies the shared empty collections that every default-constructed RuntimeNativeGuestEffectSet
 * points to, so two default sets compare equal under its identity comparison.
 */
#include "core/analysis/native/RuntimeNativeGuestEffectSet.h"

#include "core/ImmortalShared.h"

namespace kavrel::core::analysis::native {

const std::shared_ptr<const RuntimeNativeGuestEffectSet::ContractMap>&
RuntimeNativeGuestEffectSet::EmptyContracts() noexcept {
    // Built once on the first call; the function-local static makes this initialisation
    // thread-safe.
    static const std::shared_ptr<const ContractMap> shared = ImmortalShared(new ContractMap());
    return shared;
}

const std::shared_ptr<const RuntimeNativeGuestEffectSet::AddressSet>&
RuntimeNativeGuestEffectSet::EmptyAddresses() noexcept {
    static const std::shared_ptr<const AddressSet> shared = ImmortalShared(new AddressSet());
    return shared;
}

}  // namespace kavrel::core::analysis::native
