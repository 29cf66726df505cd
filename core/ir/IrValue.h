#pragma once

// IR operands: a named value or a 64-bit constant (IrValue) and a guest memory operand
// (IrAddress). Both are plain values with member-wise equality.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ir/IrRecordMembers.h"

namespace kavrel::core::ir {

// The kind of an IrValue. Kind texts other than "register" and "const" can only arrive through
// a decoded payload; they are carried through unchanged as Other with their raw text.
enum class IrValueKind : std::uint8_t { Register, Const, Other };

namespace detail {
// The kind texts of the two kinds the factories make. Inline variables have one address in the
// whole program, and being constant-initialised they are valid before any dynamic initialiser.
inline constexpr std::string_view RegisterKindText = "register";
inline constexpr std::string_view ConstKindText = "const";
}  // namespace detail

// One IR operand. `Kind()` is "register" (a guest register, SSA version or temporary named by
// `RegisterName`) or "const" (`Constant`); the factories keep the other member absent.
// The kind text is held as a pointer to an interned, immortal string, so comparing two values
// compares the kind texts exactly and the record stays small.
struct IrValue {
    std::optional<std::string> RegisterName{};
    std::optional<std::int64_t> Constant{};

    // Imm(0): records default-construct their operands before they are filled in.
    IrValue() noexcept : Constant(0), kindText_(&detail::ConstKindText) {}

    static IrValue Register(std::string name) {
        IrValue value(&detail::RegisterKindText);
        value.RegisterName.emplace(std::move(name));
        return value;
    }
    static IrValue Imm(std::int64_t constant) noexcept { return IrValue(constant); }
    // A value with exactly these three parts; "register" and "const" map to those kinds, any other
    // text (case-sensitive) is kept as an Other kind.
    static IrValue Make(std::string_view kind, std::optional<std::string> registerName,
                        std::optional<std::int64_t> constant);

    IrValueKind Kind() const noexcept {
        if (kindText_ == &detail::RegisterKindText) {
            return IrValueKind::Register;
        }
        return kindText_ == &detail::ConstKindText ? IrValueKind::Const : IrValueKind::Other;
    }
    // "register", "const" or the raw text of an Other kind.
    std::string_view KindText() const noexcept { return *kindText_; }

    bool IsRegister() const noexcept { return Kind() == IrValueKind::Register; }
    bool IsConst() const noexcept { return Kind() == IrValueKind::Const; }

    bool operator==(const IrValue&) const = default;

private:
    explicit IrValue(const std::string_view* kindText) noexcept : kindText_(kindText) {}
    explicit IrValue(std::int64_t constant) noexcept : Constant(constant), kindText_(&detail::ConstKindText) {}

    const std::string_view* kindText_;
};

// A guest memory operand: the value of `Base` plus the signed byte displacement `Offset`.
struct IrAddress {
    std::string Base{};
    std::int32_t Offset = 0;

    static constexpr std::string_view TypeName = "IrAddress";
    KAVREL_IR_MEMBERS(Base, Offset);
    bool operator==(const IrAddress&) const = default;
};

std::size_t HashValue(const IrValue& value) noexcept;
std::size_t HashValue(const IrAddress& address) noexcept;

// Boost-style mixing; hashes are never stored, so only the spread matters.
inline void HashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

}  // namespace kavrel::core::ir

template <>
struct std::hash<kavrel::core::ir::IrValue> {
    std::size_t operator()(const kavrel::core::ir::IrValue& v) const noexcept { return kavrel::core::ir::HashValue(v); }
};
template <>
struct std::hash<kavrel::core::ir::IrAddress> {
    std::size_t operator()(const kavrel::core::ir::IrAddress& a) const noexcept {
        return kavrel::core::ir::HashValue(a);
    }
};
