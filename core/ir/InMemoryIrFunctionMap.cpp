/*
 * Builds the in-memory function map from an ordered pair list or from a sorted std::map. Both
 * constructors fill a hash map for lookups and a key vector that keeps the input order for Keys().
 */
#include "core/ir/InMemoryIrFunctionMap.h"

#include "core/Errors.h"
#include "core/Text.h"

namespace kavrel::core::ir {

InMemoryIrFunctionMap::InMemoryIrFunctionMap(std::vector<std::pair<std::uint32_t, ir::IrFunction>> functions) {
    keys_.reserve(functions.size());
    functions_.reserve(functions.size());
    for (auto& [address, function] : functions) {
        // try_emplace keeps the first function on a repeated address; the throw then abandons the
        // whole construction, naming the address in hex.
        if (!functions_.try_emplace(address, std::move(function)).second) {
            throw DuplicateKeyError("0x" + FormatHex8(address));
        }
        keys_.push_back(address);
    }
}

InMemoryIrFunctionMap::InMemoryIrFunctionMap(const std::map<std::uint32_t, ir::IrFunction>& functions) {
    keys_.reserve(functions.size());
    functions_.reserve(functions.size());
    for (const auto& [address, function] : functions) {
        // A std::map already holds unique keys, so no duplicate check is needed, and the keys come
        // out ascending.
        functions_.emplace(address, function);
        keys_.push_back(address);
    }
}

ir::IrFunction InMemoryIrFunctionMap::At(std::uint32_t address) const {
    const auto found = functions_.find(address);
    if (found == functions_.end()) {
        throw KeyNotFoundError("Address 0x" + FormatHex8(address) + " is not in the function map.");
    }
    // Returned by value; the copy shares its block list with the stored function.
    return found->second;
}

}  // namespace kavrel::core::ir
