#include "core/analysis/native/RuntimeNativeIndex.h"

#include "core/Errors.h"
#include "core/Text.h"

namespace kavrel::core::analysis::native {

RuntimeNativeGuestEffectSet RuntimeNativeIndex::ToGuestEffectSet() const {
    auto contracts = std::make_shared<RuntimeNativeGuestEffectSet::ContractMap>();
    auto precise = std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
    auto conservative = std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
    for (const RuntimeNativeEffectEntry& effect : Effects) {
        if (!contracts->emplace(effect.Address, effect.Contract).second) {
            throw DuplicateKeyError(FormatAddress(effect.Address));
        }
        (effect.IsPrecise ? precise : conservative)->insert(effect.Address);
    }
    return {std::move(contracts), std::move(precise), std::move(conservative)};
}

}  // namespace kavrel::core::analysis::native
