#pragma once

#include <string>
#include <string_view>

namespace kavrel::core::output {

// The line end of the generated files.
inline constexpr std::string_view Crlf = "\r\n";

// Text from the project (a display name, a path) placed after "//" in a generated file: a line
// break or other control character would end the comment and turn the rest into code, so each
// becomes a blank.
inline std::string OneLineComment(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return result;
}

}  // namespace kavrel::core::output
