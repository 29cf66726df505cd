#pragma once

// An ABI provider over a fixed table, for tests of analyses that ask about their callees: it
// answers the listed targets (exact text) and records every question in order.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/abi/GuestFunctionAbi.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"

namespace kavrel::testing {

class FakeAbiProvider final : public core::analysis::abi::IGuestFunctionAbiProvider {
public:
    using Abi = std::shared_ptr<const core::analysis::abi::GuestFunctionAbi>;

    static Abi Make(std::vector<std::string> argumentRegisters, std::vector<std::string> scalarFloatArguments = {},
                    bool returnsFloat = false, bool returnsPaired = false) {
        return std::make_shared<const core::analysis::abi::GuestFunctionAbi>(
            scalarFloatArguments, returnsPaired, returnsFloat, argumentRegisters, false, true);
    }

    void Set(std::string target, Abi abi) { table_[std::move(target)] = std::move(abi); }

    bool TryGetGuestFunctionAbi(std::string_view target, Abi& abi) const override {
        questions_.emplace_back(target);
        const auto found = table_.find(std::string(target));
        if (found == table_.end()) {
            abi = core::analysis::abi::GuestFunctionAbi::Empty();
            return false;
        }
        abi = found->second;
        return true;
    }

    const std::vector<std::string>& Questions() const { return questions_; }

private:
    std::map<std::string, Abi> table_;
    mutable std::vector<std::string> questions_;
};

}  // namespace kavrel::testing
