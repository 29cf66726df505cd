/*
 * Implements the snapshot map's construction checks and lookups; TryGetValue does the work, and At
 * turns its false for an address outside the snapshot into KeyNotFoundError.
 */
#include "core/translation/CanonicalIrDictionary.h"

#include <string>

#include "core/Errors.h"
#include "core/Text.h"

namespace kavrel::core::translation {

CanonicalIrDictionary::CanonicalIrDictionary(std::shared_ptr<const ir::ICanonicalIrProvider> provider,
                                             std::span<const std::uint32_t> addresses)
    : provider_(std::move(provider)), keys_(addresses.begin(), addresses.end()) {
    if (!provider_) {
        throw ArgumentNullError("Value cannot be null. (Parameter 'provider')");
    }
    keySet_.reserve(keys_.size());
    keySet_.insert(keys_.begin(), keys_.end());
    // The set drops repeats, so a set smaller than the key list means some address was given
    // twice; e.g. {0x10, 0x20, 0x10} gives a set of 2 against 3 keys.
    if (keySet_.size() < keys_.size()) {
        throw ArgumentError("Canonical IR addresses must be unique. (Parameter 'addresses')");
    }
}

bool CanonicalIrDictionary::TryGetValue(std::uint32_t address, std::optional<ir::IrFunction>& function) const {
    // Reset first so a false return never leaves an earlier function in the out-parameter.
    function.reset();
    if (!keySet_.contains(address)) {
        return false;
    }
    if (provider_->TryGet(address, function)) {
        return true;
    }
    // The key set promised this address, so a provider miss here is an error rather than an
    // ordinary miss.
    throw InvalidOperationError("Missing canonical SSA for snapshot address 0x" + FormatHex8(address) + ".");
}

ir::IrFunction CanonicalIrDictionary::At(std::uint32_t address) const {
    std::optional<ir::IrFunction> function;
    if (!TryGetValue(address, function)) {
        throw KeyNotFoundError("Address 0x" + FormatHex8(address) + " is outside the canonical SSA snapshot.");
    }
    return std::move(*function);
}

}  // namespace kavrel::core::translation
