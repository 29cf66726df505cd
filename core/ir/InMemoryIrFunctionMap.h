#pragma once

// A function map held in memory: the functions of a whole program by entry address, in the order
// they were given. The whole-program analyses read it in their default (buffered) mode; the
// bounded mode reads the canonical store through the same interface instead.

#include "core/ir/ICanonicalIrProvider.h"
#include "core/ir/IrFunction.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavrel::core::ir {

class InMemoryIrFunctionMap final : public IIrFunctionMap {
public:
    InMemoryIrFunctionMap() = default;
    // Keys keep the given order; a repeated address is a DuplicateKeyError.
    explicit InMemoryIrFunctionMap(std::vector<std::pair<std::uint32_t, ir::IrFunction>> functions);
    // Keys in ascending order.
    explicit InMemoryIrFunctionMap(const std::map<std::uint32_t, ir::IrFunction>& functions);

    std::size_t Count() const override { return keys_.size(); }
    std::span<const std::uint32_t> Keys() const override { return keys_; }
    bool ContainsKey(std::uint32_t address) const override { return functions_.contains(address); }
    // The function (sharing its blocks); KeyNotFoundError for an address outside the map.
    ir::IrFunction At(std::uint32_t address) const override;

private:
    std::vector<std::uint32_t> keys_;
    std::unordered_map<std::uint32_t, ir::IrFunction> functions_;
};

}  // namespace kavrel::core::ir
