// Stack address facts: a single forward pass that records, for every destination computed from
// r1 by copies and constant additions or subtractions, its offset from r1. The map only grows; in
// SSA form every name is defined once, so an entry is never contradicted.

#include "core/analysis/representation/StackAddressFacts.h"

#include <limits>

#include "core/Text.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::representation {

namespace {

using namespace kavrel::core::ir;

// True when the UTF-8 text is one or more decimal digits.
bool IsDigitRun(std::string_view text) noexcept { return !text.empty() && RegisterNameUtils::AllDecimalDigits(text); }

// Only a constant operand whose value fits the signed 32-bit range counts. A value of 2147483648,
// or a register, gives false with result 0.
bool TryGetIntConstant(const IrValue& value, std::int32_t& result) noexcept {
    result = 0;
    if (!value.IsConst() || !value.Constant.has_value() ||
        *value.Constant < std::numeric_limits<std::int32_t>::min() ||
        *value.Constant > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    result = static_cast<std::int32_t>(*value.Constant);
    return true;
}

// The sum or difference, when it stays within the signed 32-bit range.
bool TryFitInt32(std::int64_t exact, std::int32_t& result) noexcept {
    if (exact < std::numeric_limits<std::int32_t>::min() || exact > std::numeric_limits<std::int32_t>::max()) {
        result = 0;
        return false;
    }
    result = static_cast<std::int32_t>(exact);
    return true;
}

// Only the exact op strings "add" and "sub" apply, with the constant on the right. For base offset
// -16, sub 8 gives -24 and add 8 gives -8; any other op gives false.
bool TryApplyOffset(std::string_view op, std::int32_t baseOffset, std::int32_t constant, std::int32_t& result) noexcept {
    if (op == "add") {
        return TryFitInt32(std::int64_t{baseOffset} + constant, result);
    }
    if (op == "sub") {
        return TryFitInt32(std::int64_t{baseOffset} - constant, result);
    }
    result = 0;
    return false;
}

}  // namespace

std::string_view StackAddressFacts::GetRegisterBaseName(std::string_view name) noexcept {
    const std::size_t underscore = name.find('_');
    if (underscore != std::string_view::npos && IsDigitRun(name.substr(underscore + 1))) {
        return name.substr(0, underscore);
    }
    return name;
}

// Instructions are read once in block order, so an operand defined later in that order has no
// entry yet and its user stays unresolved. Offsets are stored under the full destination name, so
// only r1 shares one offset across its versions.
StackAddressFacts StackAddressFacts::Build(const IrFunction& function) {
    StackAddressFacts facts;
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            // A copy of r1 records 0, since TryResolveRegister reports r1 as offset 0. A copy of a
            // recorded name inherits its offset.
            if (const auto* assign = IrGetIf<IrAssign>(instruction)) {
                std::int32_t offset = 0;
                if (assign->Value.IsRegister() && assign->Value.RegisterName.has_value() &&
                    facts.TryResolveRegister(*assign->Value.RegisterName, offset)) {
                    facts.offsets_.insert_or_assign(assign->Destination, offset);
                }
            } else if (const auto* binary = IrGetIf<IrBinary>(instruction)) {
                std::int32_t left = 0;
                std::int32_t constant = 0;
                std::int32_t result = 0;
                // The left operand must resolve and the right must be a constant. For example,
                // r31_0 = sub r1_1, 16 records -16, then r4_0 = add r31_0, 4 records -12.
                if (binary->Left.IsRegister() && binary->Left.RegisterName.has_value() &&
                    facts.TryResolveRegister(*binary->Left.RegisterName, left) &&
                    TryGetIntConstant(binary->Right, constant) &&
                    TryApplyOffset(binary->Op, left, constant, result)) {
                    facts.offsets_.insert_or_assign(binary->Destination, result);
                }
            }
        }
    }
    return facts;
}

bool StackAddressFacts::TryResolveRegister(std::string_view name, std::int32_t& offset) const {
    offset = 0;
    if (IsNullOrWhiteSpace(name)) {
        return false;
    }
    // The r1 test comes before the map, so every r1 version resolves to 0 even if an entry was
    // recorded under its name.
    if (EqualsOrdinalIgnoreCase(GetRegisterBaseName(name), "r1")) {
        return true;
    }
    const auto it = offsets_.find(name);
    if (it == offsets_.end()) {
        return false;
    }
    offset = it->second;
    return true;
}

bool StackAddressFacts::TryResolve(const IrAddress& address, std::int32_t& offset) const {
    std::int32_t base = 0;
    if (!TryResolveRegister(address.Base, base)) {
        offset = 0;
        return false;
    }
    // The sum is taken in 64 bits, so a base of -16 with displacement 4 yields -12. A sum past
    // 2147483647 is rejected instead of wrapping.
    return TryFitInt32(std::int64_t{base} + address.Offset, offset);
}

bool StackAddressFacts::TryResolve(const IrValue& value, std::int32_t& offset) const {
    offset = 0;
    return value.IsRegister() && value.RegisterName.has_value() && TryResolveRegister(*value.RegisterName, offset);
}

}  // namespace kavrel::core::analysis::representation
