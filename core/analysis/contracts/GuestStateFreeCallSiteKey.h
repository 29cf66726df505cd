#pragma once

// A direct call site named by its block, its target and its rank among the block's calls to that
// target, so that it can be found again after instructions around it have moved.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavrel::core::analysis::contracts {

struct GuestStateFreeCallSiteKey {
    std::string BlockLabel{};
    uint32_t Target = 0;
    int32_t CallOrdinal = 0;

    bool operator==(const GuestStateFreeCallSiteKey&) const = default;

    // Record text (diagnostics only).
    std::string ToString() const;
};

}  // namespace kavrel::core::analysis::contracts

template <>
struct std::hash<kavrel::core::analysis::contracts::GuestStateFreeCallSiteKey> {
    std::size_t operator()(const kavrel::core::analysis::contracts::GuestStateFreeCallSiteKey& key) const noexcept;
};
