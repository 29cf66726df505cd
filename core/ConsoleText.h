#pragma once

// Keeping outside text on one console line. Messages quote manifest values, paths and option text
// that a user (or a fuzzer) controls; a newline or an escape sequence inside them must not split
// the one-line error, forge a second line or drive the terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::core {

class ConsoleText {
public:
    ConsoleText() = delete;

    // Longest quoted value kept in a message, in bytes; longer values are cut.
    static constexpr std::size_t MaxQuotedBytes = 160;

    // The text with every control character (U+0000-U+001F, U+007F) written as an escape: "\n",
    // "\r" and "\t" by name, the others as "\xNN". Other bytes, UTF-8 included, are kept.
    static std::string OneLine(std::string_view text);

    // OneLine, then cut to at most MaxQuotedBytes (never inside a UTF-8 sequence) with "..."
    // appended when anything was cut.
    static std::string Quote(std::string_view text);
};

}  // namespace kavrel::core
