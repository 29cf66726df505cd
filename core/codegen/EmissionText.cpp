/*
 * Implements the shared text helpers: indentation pads served from a table that is built once,
 * fixed-width upper-case hex spelling of 32-bit values, and a decimal spelling of signed 64-bit
 * values that always parses as C++.
 */
#include "core/codegen/EmissionText.h"

#include <array>
#include <limits>

namespace kavrel::core::codegen {

namespace {

const std::array<std::string, 10>& Pads() {
    static const std::array<std::string, 10> pads = [] {
        std::array<std::string, 10> result;
        for (std::size_t i = 0; i < result.size(); ++i) {
            // Entry i holds 4 * i spaces, so entry 3 is twelve spaces.
            result[i] = std::string(4 * i, ' ');
        }
        return result;
    }();
    return pads;
}

}  // namespace

std::string_view IndentPad(int level) {
    if (level >= 0 && level < 10) {
        return Pads()[static_cast<std::size_t>(level)];
    }
    // Deeper levels are rare; keep the pad alive for the caller on this thread.
    thread_local std::string deep;
    // A negative level yields an empty pad, and the returned view stays valid only until the next
    // deep call on the same thread.
    deep.assign(level > 0 ? 4 * static_cast<std::size_t>(level) : 0, ' ');
    return deep;
}

void AppendHex8(std::string& text, std::uint32_t value) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    char buffer[8];
    // Fills from the last digit backwards and keeps leading zeros, so 0x1A yields "0000001A".
    for (int i = 7; i >= 0; --i) {
        buffer[i] = Digits[value & 0xFu];
        value >>= 4;
    }
    text.append(buffer, 8);
}

std::string HexLiteral(std::uint32_t value) {
    std::string text = "0x";
    AppendHex8(text, value);
    text.push_back('u');
    return text;
}

std::string SignedDecimal(std::int64_t value) {
    if (value == std::numeric_limits<std::int64_t>::min()) {
        return "(-9223372036854775807 - 1)";
    }
    return std::to_string(value);
}

}  // namespace kavrel::core::codegen
