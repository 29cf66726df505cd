/*
 * Implements the register-name rules declared alongside. Each rule first removes the SSA version
 * suffix through RegisterNameUtils and then checks the bare spelling. The strict rules read the
 * digits by hand, so only ASCII digits count. The lenient float rule and the special names lean on
 * the Text helpers instead. IsGuestRegisterName layers the others: the strict GPR/FPR and CR-field
 * checks first, then a fixed list of special names.
 */
#include "core/ir/GuestRegisterNames.h"

#include <cstdint>

#include "core/Text.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::ir {

// Worked cases: "f7_3" strips to "f7", value 7, returns 7; "f07" also reads 7 but takes the padded
// branch and returns 32 + 7 = 39; "f00" gives 32; "f32" reaches 32 and fails; "F1" fails on the
// lower-case check.
int GuestRegisterNames::FloatRegisterCode(std::string_view name) noexcept {
    const std::string_view stripped = RegisterNameUtils::StripNumericSuffixSpan(name);
    if (stripped.size() < 2 || stripped.size() > 3 || stripped[0] != 'f') return -1;
    int value = 0;
    for (char c : stripped.substr(1)) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    // At most two digits are read, so value is at most 99; this check narrows it to the 32
    // registers.
    if (value >= 32) return -1;
    // "f01" is another name than "f1": keep the padded spellings apart.
    if (stripped.size() == 3 && stripped[1] == '0') return 32 + (stripped[2] - '0');
    return value;
}

bool GuestRegisterNames::IsFloatRegisterLenient(std::string_view name) noexcept {
    const std::string_view stripped = RegisterNameUtils::StripNumericSuffixSpan(name);
    // Upper-case F is accepted here. The rest goes to TryParseInt32, so whatever that accepts
    // passes, as long as the number is then within 0..31.
    if (stripped.size() < 2 || (stripped[0] != 'f' && stripped[0] != 'F')) {
        return false;
    }
    std::int32_t number = 0;
    return TryParseInt32(stripped.substr(1), number) && number >= 0 && number <= 31;
}

bool GuestRegisterNames::IsGprOrFprStrict(std::string_view name) noexcept {
    const std::string_view stripped = RegisterNameUtils::StripNumericSuffixSpan(name);
    if (stripped.size() < 2 || stripped.size() > 3) return false;
    if (stripped[0] != 'r' && stripped[0] != 'f') return false;
    int value = 0;
    for (char c : stripped.substr(1)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Unlike FloatRegisterCode, the padded spellings "r07" and "f07" pass here and are not told
    // apart from "r7" and "f7".
    return value <= 31;
}

bool GuestRegisterNames::IsCrField(std::string_view name) noexcept {
    const std::string_view stripped = RegisterNameUtils::StripNumericSuffixSpan(name);
    // Exactly three characters, so the bare "cr" fails here and is left to the special-name loop
    // in IsGuestRegisterName.
    return stripped.size() == 3 && (stripped[0] == 'c' || stripped[0] == 'C') &&
           (stripped[1] == 'r' || stripped[1] == 'R') && stripped[2] >= '0' && stripped[2] <= '7';
}

bool GuestRegisterNames::IsGuestRegisterName(std::string_view name) noexcept {
    // Blank or empty names are rejected before any stripping.
    if (IsNullOrWhiteSpace(name)) return false;
    if (IsGprOrFprStrict(name) || IsCrField(name)) return true;
    const std::string_view stripped = RegisterNameUtils::StripNumericSuffixSpan(name);
    // Compared against the stripped text with case ignored, so a versioned "LR_2" matches lr.
    for (std::string_view special : {"cr", "lr", "ctr", "xer", "fpscr"}) {
        if (EqualsOrdinalIgnoreCase(stripped, special)) return true;
    }
    return false;
}

}  // namespace kavrel::core::ir
