/*
 * Turns raw file bytes into well-formed UTF-8 and cuts that text into lines. DecodeToUtf8 chooses
 * a decoder from the byte-order mark and drops the mark. Each decoder either copies validated
 * UTF-8 bytes or encodes code points through AppendUtf8. SplitLines returns views into the decoded
 * string, so that string must outlive the lines.
 */
#include "core/image/TextLineReader.h"

namespace kavrel::core::image {

namespace {

constexpr char32_t Replacement = 0xFFFD;

// Callers pass only scalar values up to 0x10FFFF or Replacement, so these four lengths cover every
// input. Example: U+00E9 gives 0xC3 then 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Copies well-formed UTF-8 and replaces each maximal ill-formed subpart with U+FFFD.
std::string SanitizeUtf8(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;  // range of the second byte; later bytes are always 80-BF
        // Leads C0, C1 and F5-FF and stray continuation bytes 80-BF reach the else branch, and
        // each becomes one U+FFFD. For E0, ED, F0 and F4 the second-byte range is narrowed, which
        // excludes overlong forms, surrogates and values above 0x10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            need = 2;
        } else if (lead == 0xED) {
            need = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            need = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3;
            high = 0x8F;
        } else {
            AppendUtf8(out, Replacement);
            ++i;
            continue;
        }
        // k counts the bytes examined, lead included. The loop stops at the first byte out of
        // range or at the end of input, so a truncated sequence also ends short.
        std::size_t k = 1;
        for (; k <= need && i + k < n; ++k) {
            const uint8_t b = bytes[i + k];
            const uint8_t lo = k == 1 ? low : 0x80;
            const uint8_t hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                break;
            }
        }
        // The lead and the valid continuations before the break form one maximal ill-formed
        // subpart and yield a single U+FFFD. The offending byte is examined again as a new lead.
        // Example: E2 82 41 gives U+FFFD, then 'A'.
        if (k == need + 1) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
            i += need + 1;
        } else {
            AppendUtf8(out, Replacement);
            i += k;
        }
    }
    return out;
}

// A high surrogate followed by a low one combines into one code point, and any other surrogate
// unit becomes U+FFFD. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string DecodeUtf16(std::span<const uint8_t> bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t u) -> char32_t {
        const uint8_t a = bytes[2 * u];
        const uint8_t b = bytes[2 * u + 1];
        return bigEndian ? static_cast<char32_t>((a << 8) | b) : static_cast<char32_t>((b << 8) | a);
    };
    for (std::size_t u = 0; u < units; ++u) {
        const char32_t unit = unitAt(u);
        if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
            const char32_t next = unitAt(u + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++u;
                continue;
            }
        }
        AppendUtf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? Replacement : unit);
    }
    // A lone trailing byte cannot form a unit and adds one more U+FFFD.
    if (bytes.size() % 2 != 0) {
        AppendUtf8(out, Replacement);
    }
    return out;
}

std::string DecodeUtf32(std::span<const uint8_t> bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size() / 2);
    const std::size_t units = bytes.size() / 4;
    for (std::size_t u = 0; u < units; ++u) {
        const uint8_t* p = bytes.data() + 4 * u;
        const char32_t cp = bigEndian ? (char32_t(p[0]) << 24) | (char32_t(p[1]) << 16) | (char32_t(p[2]) << 8) | p[3]
                                      : (char32_t(p[3]) << 24) | (char32_t(p[2]) << 16) | (char32_t(p[1]) << 8) | p[0];
        // Values above 0x10FFFF or in the surrogate range are not scalar values, so each becomes
        // U+FFFD; 1 to 3 leftover bytes add one more.
        const bool valid = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        AppendUtf8(out, valid ? cp : Replacement);
    }
    if (bytes.size() % 4 != 0) {
        AppendUtf8(out, Replacement);
    }
    return out;
}

bool StartsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
    if (bytes.size() < prefix.size()) {
        return false;
    }
    std::size_t i = 0;
    for (uint8_t b : prefix) {
        if (bytes[i++] != b) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string TextLineReader::DecodeToUtf8(std::span<const uint8_t> bytes) {
    // UTF-32 LE must be tried before UTF-16 LE: its mark begins with the UTF-16 LE mark.
    if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) {
        return DecodeUtf32(bytes.subspan(4), false);
    }
    if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) {
        return DecodeUtf32(bytes.subspan(4), true);
    }
    if (StartsWith(bytes, {0xFF, 0xFE})) {
        return DecodeUtf16(bytes.subspan(2), false);
    }
    if (StartsWith(bytes, {0xFE, 0xFF})) {
        return DecodeUtf16(bytes.subspan(2), true);
    }
    // Without a mark the bytes are still read as UTF-8; the UTF-8 mark is dropped when present,
    // never required.
    if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) {
        return SanitizeUtf8(bytes.subspan(3));
    }
    return SanitizeUtf8(bytes);
}

std::vector<std::string_view> TextLineReader::SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(text.substr(start, i - start));
            // A CR directly followed by LF is one terminator. For example, "a\r\n\nb" yields "a",
            // "", "b".
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

}  // namespace kavrel::core::image
