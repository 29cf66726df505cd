/*
 * Chains providers: the constructor drops null entries, and a lookup asks each remaining one in
 * order and takes the first answer.
 */
#include "core/analysis/abi/CompositeGuestFunctionAbiProvider.h"

#include <algorithm>

namespace kavrel::core::analysis::abi {

CompositeGuestFunctionAbiProvider::CompositeGuestFunctionAbiProvider(
    std::vector<std::shared_ptr<const IGuestFunctionAbiProvider>> providers)
    : providers_(std::move(providers)) {
    // Removing nulls once here lets the lookup call every provider without a check.
    std::erase(providers_, nullptr);
}

bool CompositeGuestFunctionAbiProvider::TryGetGuestFunctionAbi(std::string_view target,
                                                               std::shared_ptr<const GuestFunctionAbi>& abi) const {
    for (const auto& provider : providers_) {
        // A fresh pointer per provider keeps a declining provider's output out of abi.
        std::shared_ptr<const GuestFunctionAbi> found;
        if (provider->TryGetGuestFunctionAbi(target, found)) {
            abi = std::move(found);
            return true;
        }
    }
    // On a miss the caller still gets a usable ABI.
    abi = GuestFunctionAbi::Empty();
    return false;
}

}  // namespace kavrel::core::analysis::abi
