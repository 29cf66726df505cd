#pragma once

// The two narrow views through which analyses read SSA that the translation layer keeps in its
// canonical store. They live here, below the store, so that analyses never depend on translation:
//  - ICanonicalIrProvider: look one function up by entry address (the inferred ABI provider asks
//    it for callees that were already translated);
//  - IIrFunctionMap: a fixed, ordered set of functions keyed by entry address (the interprocedural
//    contract analysis walks it), either held in memory or decoded afresh on every lookup.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/ir/IrFunction.h"

namespace kavrel::core::ir {

// The read side of the canonical SSA store.
class ICanonicalIrProvider {
public:
    virtual ~ICanonicalIrProvider() = default;

    // When a function is stored under the address, sets `function` to a fresh copy of it and
    // answers true; otherwise resets `function` and answers false. Decoding errors propagate.
    virtual bool TryGet(std::uint32_t address, std::optional<ir::IrFunction>& function) const = 0;
};

// A read-only map from guest entry address to function over a fixed key set.
class IIrFunctionMap {
public:
    virtual ~IIrFunctionMap() = default;

    virtual std::size_t Count() const = 0;
    // The keys in the map's own order (not necessarily sorted).
    virtual std::span<const std::uint32_t> Keys() const = 0;
    virtual bool ContainsKey(std::uint32_t address) const = 0;
    // The function of a key; an address outside the key set raises KeyNotFoundError.
    virtual ir::IrFunction At(std::uint32_t address) const = 0;
};

}  // namespace kavrel::core::ir
