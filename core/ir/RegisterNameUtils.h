#pragma once

// Register names without their SSA version ("r3_12" -> "r3") and the hardware register a name
// derives from ("r3_ca_7" -> "r3"). Every stage reads a trailing "_" plus decimal digits (or a lone
// trailing "_") as an SSA version, so producers never end other names that way.
// The ...Span forms return a slice of their argument and never allocate.

#include <string>
#include <string_view>

namespace kavrel::core::ir {

class RegisterNameUtils {
public:
    RegisterNameUtils() = delete;

    // Drops the last "_" and what follows when everything after it is decimal digits (Unicode
    // decimal digits included; nothing at all counts too) and the "_" is not the first character.
    static std::string_view StripNumericSuffixSpan(std::string_view name) noexcept;
    static std::string StripNumericSuffix(std::string_view name) { return std::string(StripNumericSuffixSpan(name)); }

    // The version-stripped name cut at its first "_" (unless that is the first character):
    // "r3_ca_7" -> "r3", "lr_4" -> "lr", "_tmp_2" -> "_tmp".
    static std::string_view HardwareBaseSpan(std::string_view name) noexcept;
    static std::string HardwareBase(std::string_view name) { return std::string(HardwareBaseSpan(name)); }

    // True when the UTF-8 text is nothing but decimal digits (vacuously true when empty): ASCII and
    // the other Unicode decimal digits of the Basic Multilingual Plane, the digits name suffixes are
    // read with. Malformed or overlong sequences are not digits.
    static bool AllDecimalDigits(std::string_view text) noexcept;
};

}  // namespace kavrel::core::ir
