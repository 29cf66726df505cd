#pragma once

// Answers the ABI of a guest call target as the IR writes it: "0x" + eight hex digits, "func_" +
// eight hex digits, or any other symbol text. Implementations never throw from the query and are
// safe to call from many threads at once.

#include "core/analysis/abi/GuestFunctionAbi.h"

#include <memory>
#include <string_view>

namespace kavrel::core::analysis::abi {

class IGuestFunctionAbiProvider {
public:
    virtual ~IGuestFunctionAbiProvider() = default;

    // True with the callee's ABI when the provider knows the target; otherwise false, and `abi`
    // should not be used.
    virtual bool TryGetGuestFunctionAbi(std::string_view target, std::shared_ptr<const GuestFunctionAbi>& abi) const = 0;
};

}  // namespace kavrel::core::analysis::abi
