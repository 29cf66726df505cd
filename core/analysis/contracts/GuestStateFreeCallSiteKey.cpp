/*
 * Gives a call-site key its diagnostic text and a hash built from all three fields, so keys that
 * compare equal hash alike.
 */
#include "core/analysis/contracts/GuestStateFreeCallSiteKey.h"

#include "core/ir/IrValue.h"

#include <string_view>

namespace kavrel::core::analysis::contracts {

std::string GuestStateFreeCallSiteKey::ToString() const {
    return "GuestStateFreeCallSiteKey { BlockLabel = " + BlockLabel + ", Target = " + std::to_string(Target) +
           ", CallOrdinal = " + std::to_string(CallOrdinal) + " }";
}

}  // namespace kavrel::core::analysis::contracts

std::size_t std::hash<kavrel::core::analysis::contracts::GuestStateFreeCallSiteKey>::operator()(
    const kavrel::core::analysis::contracts::GuestStateFreeCallSiteKey& key) const noexcept {
    std::size_t seed = std::hash<std::string_view>{}(key.BlockLabel);
    kavrel::core::ir::HashCombine(seed, key.Target);
    // The rank goes through uint32_t first, so a negative value is zero-extended rather than
    // sign-extended into size_t.
    kavrel::core::ir::HashCombine(seed, static_cast<std::size_t>(static_cast<uint32_t>(key.CallOrdinal)));
    return seed;
}
