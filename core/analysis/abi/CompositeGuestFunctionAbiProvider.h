#pragma once

// Asks a list of providers in order; the first that knows the target answers.

#include "core/analysis/abi/IGuestFunctionAbiProvider.h"

#include <vector>

namespace kavrel::core::analysis::abi {

class CompositeGuestFunctionAbiProvider final : public IGuestFunctionAbiProvider {
public:
    // Keeps the non-null providers, in the order given.
    explicit CompositeGuestFunctionAbiProvider(std::vector<std::shared_ptr<const IGuestFunctionAbiProvider>> providers);

    // The answer of the first provider that returns true; GuestFunctionAbi::Empty() and false when
    // none does.
    bool TryGetGuestFunctionAbi(std::string_view target,
                                std::shared_ptr<const GuestFunctionAbi>& abi) const override;

    const std::vector<std::shared_ptr<const IGuestFunctionAbiProvider>>& Providers() const noexcept {
        return providers_;
    }

private:
    std::vector<std::shared_ptr<const IGuestFunctionAbiProvider>> providers_;
};

}  // namespace kavrel::core::analysis::abi
