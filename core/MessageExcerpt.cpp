/*
 * Produces a bounded, printable excerpt of UTF-8 text. It counts one character for each ASCII
 * byte, each decoded sequence or each rejected byte, and escapes anything that could disturb a
 * one-line message.
 */
#include "core/MessageExcerpt.h"

namespace kavrel::core {

std::string MessageExcerpt(std::string_view text, std::size_t maxCharacters) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    const auto hexEscape = [](std::string& out, const char* prefix, unsigned value, int digits) {
        out += prefix;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += Digits[(value >> shift) & 0xF];
    };
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::string out;
    std::size_t characters = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // This check runs before a character is taken, so "..." is added only when input remains.
        // With maxCharacters 0, any non-empty text yields just "...".
        if (characters == maxCharacters) {
            out += "...";
            break;
        }
        ++characters;
        const unsigned lead = byteAt(i);
        if (lead < 0x80) {
            switch (lead) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case 0: out += "\\0"; break;
                default:
                    if (lead < 0x20 || lead == 0x7F) {
                        hexEscape(out, "\\x", lead, 2);
                    } else {
                        out += static_cast<char>(lead);
                    }
            }
            ++i;
            continue;
        }
        // A well-formed sequence: the right number of continuation bytes, shortest form, no
        // surrogate, at most U+10FFFF.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        // A byte from 0x80 to 0xBF gets length 0 and is rejected below. The mask keeps the lead
        // byte's payload bits, for example 0x1F for a two-byte lead.
        char32_t codePoint = length == 4 ? lead & 0x07 : length == 3 ? lead & 0x0F : lead & 0x1F;
        bool wellFormed = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            const unsigned next = byteAt(i + k);
            wellFormed = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        const char32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
        // Overlong forms fail the smallest check. C0 80 decodes to 0, which is below 0x80, so only
        // C0 is consumed, as \xC0, and 80 is escaped on the next pass.
        wellFormed = wellFormed && codePoint >= smallest && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
        if (!wellFormed) {
            hexEscape(out, "\\x", lead, 2);
            ++i;
        } else if (codePoint <= 0x9F) {
            hexEscape(out, "\\u", static_cast<unsigned>(codePoint), 4);
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kavrel::core
