/*
 * The provider that knows no target: one shared instance whose lookup always fails and hands back
 * the shared empty ABI.
 */
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"

namespace kavrel::core::analysis::abi {

const std::shared_ptr<const EmptyGuestFunctionAbiProvider>& EmptyGuestFunctionAbiProvider::Instance() {
    // Created on first call; every caller gets this same object.
    static const std::shared_ptr<const EmptyGuestFunctionAbiProvider> instance =
        std::make_shared<const EmptyGuestFunctionAbiProvider>();
    return instance;
}

bool EmptyGuestFunctionAbiProvider::TryGetGuestFunctionAbi(std::string_view /*target*/,
                                                           std::shared_ptr<const GuestFunctionAbi>& abi) const {
    abi = GuestFunctionAbi::Empty();
    return false;
}

}  // namespace kavrel::core::analysis::abi
