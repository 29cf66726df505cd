#pragma once

// The provider that knows nothing: the fallback when a translation is given no provider.

#include "core/analysis/abi/IGuestFunctionAbiProvider.h"

namespace kavrel::core::analysis::abi {

class EmptyGuestFunctionAbiProvider final : public IGuestFunctionAbiProvider {
public:
    // The one preallocated instance.
    static const std::shared_ptr<const EmptyGuestFunctionAbiProvider>& Instance();

    // Always GuestFunctionAbi::Empty() and false.
    bool TryGetGuestFunctionAbi(std::string_view target,
                                std::shared_ptr<const GuestFunctionAbi>& abi) const override;
};

}  // namespace kavrel::core::analysis::abi
