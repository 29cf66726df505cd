#pragma once

// The text conventions every writer of generated C++ shares: lines end in "\r\n" on every host
// (the runtime's build reads these files as they are), one indentation level is four spaces, and
// 32-bit addresses and masks are "0x" + eight upper-case hex digits + "u".

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::core::codegen {

inline constexpr std::string_view LineEnd = "\r\n";

// `level` x 4 spaces; levels 0 to 9 come from a table, so indenting allocates nothing.
std::string_view IndentPad(int level);

// Appends the pieces and a line end.
template <class... Pieces>
void AppendLine(std::string& text, const Pieces&... pieces) {
    (text.append(std::string_view(pieces)), ...);
    text.append(LineEnd);
}

// Eight upper-case hex digits, into `text`.
void AppendHex8(std::string& text, std::uint32_t value);
// "0x" + eight upper-case hex digits + "u".
std::string HexLiteral(std::uint32_t value);
// A signed 64-bit value in decimal, spelled so that every value is a valid C++ expression (the
// most negative value has no literal of its own).
std::string SignedDecimal(std::int64_t value);

}  // namespace kavrel::core::codegen
