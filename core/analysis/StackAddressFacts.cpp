// Stack address facts: a single forward pass that records, for every destination computed from
// r1 by copies and constant additions or subtractions, its offset from r1. The map only grows; in
// SSA form every name is defined once, so an entry is never contradicted.

#include "core/analysis/StackAddressFacts.h"

#include <limits>

#include "core/Text.h"

namespace kavrel::core::analysis {

namespace {

using namespace kavrel::core::ir;

// First code points of the ten-digit runs of Unicode decimal digits (category Nd) in the Basic
// Multilingual Plane, so that register names read digits the way the version suffix rule does.
constexpr char32_t DecimalDigitRuns[] = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
    0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
    0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10,
};

bool IsDecimalDigit(char32_t c) noexcept {
    for (char32_t start : DecimalDigitRuns) {
        if (c >= start && c < start + 10) {
            return true;
        }
    }
    return false;
}

// True when the UTF-8 text is one or more decimal digits.
bool IsDigitRun(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < '0' || lead > '9') {
                return false;
            }
            ++i;
            continue;
        }
        // A BMP digit takes two or three bytes; anything else (or a malformed sequence) is not one.
        std::size_t length = 0;
        char32_t c = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (c < (length == 2 ? 0x80u : 0x800u) || !IsDecimalDigit(c)) {
            return false;
        }
        i += length;
    }
    return true;
}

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

StackAddressFacts StackAddressFacts::Build(const IrFunction& function) {
    StackAddressFacts facts;
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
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
    return TryFitInt32(std::int64_t{base} + address.Offset, offset);
}

bool StackAddressFacts::TryResolve(const IrValue& value, std::int32_t& offset) const {
    offset = 0;
    return value.IsRegister() && value.RegisterName.has_value() && TryResolveRegister(*value.RegisterName, offset);
}

}  // namespace kavrel::core::analysis
