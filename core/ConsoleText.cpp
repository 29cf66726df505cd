/*
 * Escapes control bytes so outside text stays on one console line, and Quote caps that escaped
 * form at a byte limit.
 */
#include "core/ConsoleText.h"

namespace kavrel::core {

std::string ConsoleText::OneLine(std::string_view text) {
    static constexpr char HexDigits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass through unchanged, so UTF-8 text survives. ESC (0x1B) becomes
        // \x1B, high nibble first.
        if (byte >= 0x20 && byte != 0x7F) {
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else {
            result += "\\x";
            result += HexDigits[byte >> 4];
            result += HexDigits[byte & 0xF];
        }
    }
    return result;
}

std::string ConsoleText::Quote(std::string_view text) {
    std::string line = OneLine(text);
    if (line.size() <= MaxQuotedBytes) return line;
    std::size_t cut = MaxQuotedBytes;
    // Step back over continuation bytes so a multi-byte character is never split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
    return line;
}

}  // namespace kavrel::core
