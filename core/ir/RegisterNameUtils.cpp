#include "core/ir/RegisterNameUtils.h"

#include <cstdint>

namespace kavrel::core::ir {
namespace {

// First code points of the ten-digit runs of Unicode decimal digits (category Nd) in the Basic
// Multilingual Plane; digits beyond it are two UTF-16 units and were never single digit characters.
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

}  // namespace

bool RegisterNameUtils::AllDecimalDigits(std::string_view text) noexcept {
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
        // Only two- and three-byte sequences can encode a BMP digit; anything else is not one.
        char32_t c = 0;
        std::size_t length = 0;
        if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            length = 3;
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
        const char32_t smallest = length == 2 ? 0x80 : 0x800;
        if (c < smallest || !IsDecimalDigit(c)) {  // overlong forms are not characters
            return false;
        }
        i += length;
    }
    return true;
}

std::string_view RegisterNameUtils::StripNumericSuffixSpan(std::string_view name) noexcept {
    // Nearly every suffix is ASCII digits: walk back over them; only a non-ASCII byte before them
    // needs the general rule below.
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == 0) {
        return name;
    }
    if (name[start - 1] == '_') {
        return start == 1 ? name : name.substr(0, start - 1);
    }
    if (static_cast<unsigned char>(name[start - 1]) < 0x80) {
        return name;  // the last "_" (if any) is followed by something that is no digit
    }
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string_view::npos || underscore == 0) {
        return name;
    }
    if (!AllDecimalDigits(name.substr(underscore + 1))) {
        return name;
    }
    return name.substr(0, underscore);
}

std::string_view RegisterNameUtils::HardwareBaseSpan(std::string_view name) noexcept {
    const std::string_view stripped = StripNumericSuffixSpan(name);
    // A plain loop: names are a few bytes, shorter than a library search's setup.
    std::size_t underscore = 0;
    while (underscore < stripped.size() && stripped[underscore] != '_') ++underscore;
    if (underscore == stripped.size() || underscore == 0) {
        return stripped;
    }
    return stripped.substr(0, underscore);
}

}  // namespace kavrel::core::ir
