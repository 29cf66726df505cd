#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::image {

// Reads text files the way the tool's users expect from any text tool: UTF-8 unless a byte-order
// mark names UTF-16 or UTF-32 (either byte order), lines ending at LF, CR or CRLF.
class TextLineReader {
public:
    // The text as UTF-8, without its byte-order mark. Ill-formed sequences become U+FFFD (one per
    // maximal ill-formed subpart, one per unpaired surrogate or invalid code unit), so the result
    // is always well-formed UTF-8.
    static std::string DecodeToUtf8(std::span<const uint8_t> bytes);

    // The lines of the text without their terminators. A terminator at the very end does not
    // start another line, so "a\n" is one line and "" is none.
    static std::vector<std::string_view> SplitLines(std::string_view text);
};

}  // namespace kavrel::core::image
