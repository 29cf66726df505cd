#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::core {

// At most `maxCharacters` characters (code points) of UTF-8 text, safe to quote in a one-line
// message: control characters are escaped ("\t", "\n", "\r", "\0", else "\x1B" and "\u0085"),
// a byte that is not well-formed UTF-8 shows as "\xFF", and "..." follows when text was cut off.
// Input such as a corrupt line can be megabytes long or binary; the message stays short and
// printable either way.
std::string MessageExcerpt(std::string_view text, std::size_t maxCharacters);

}  // namespace kavrel::core
