#pragma once

// Which values of a function are the stack pointer r1 plus a known constant, so that the emitter
// can tell when two accesses reach the same stack slot. Offsets are relative to r1 whatever its
// version: r1_0 on entry and r1_1 after the frame allocation both count as offset 0, so addresses
// based on either resolve to the same slots.
//
// The facts come from one forward pass in block order over copies of such values and additions or
// subtractions of 32-bit constants; phis and values that read a later definition (through a loop)
// are never resolved. Arithmetic that would leave the signed 32-bit range makes the value "not a
// stack address" rather than an error: guest code may legitimately compute such values from r1.

#include <cstdint>
#include <string_view>

#include "core/OrderedContainers.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::representation {

class StackAddressFacts {
public:
    static StackAddressFacts Build(const ir::IrFunction& function);

    // False with offset 0 for a blank name; true with 0 when the name's register base is r1 (any
    // letter case); otherwise the recorded offset of the full name, if any.
    bool TryResolveRegister(std::string_view name, std::int32_t& offset) const;
    // The base's offset plus the displacement; false with 0 when the base is unknown or the sum
    // leaves the signed 32-bit range.
    bool TryResolve(const ir::IrAddress& address, std::int32_t& offset) const;
    // A register operand's offset; false with 0 for constants and unknown names.
    bool TryResolve(const ir::IrValue& value, std::int32_t& offset) const;

    // The name before the first "_" when everything after it is a non-empty run of decimal digits
    // ("r1_12" -> "r1"); otherwise the whole name ("addr_x_loc", "r1_", "r1_2_3").
    static std::string_view GetRegisterBaseName(std::string_view name) noexcept;

private:
    StackAddressFacts() = default;

    IgnoreCaseOrderedMap<std::int32_t> offsets_;
};

}  // namespace kavrel::core::analysis::representation
