/*
 * Parses integers, trims and tests white space, compares and hashes text ignoring case, and
 * formats numbers, with .NET's parsing rules. Every Parse and TryParse function goes through
 * ParseAs. ParseAs calls ParseMagnitude for blanks, sign and digits, then checks the target type's
 * range. Its three-way status becomes a bool for TryParse, or a FormatError or OverflowError
 * through ParseOrThrow. Trimming reads UTF-8 byte sequences in place: the view functions return
 * slices of their argument and the string functions copy them. The case functions map each byte on
 * its own through ToUpperAscii or ToLowerAscii.
 */
#include "core/Text.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kavrel::core {

namespace {

enum class ParseStatus { Ok, Format, Overflow };

// The blanks that NumberStyles.AllowLeadingWhite / AllowTrailingWhite accept.
constexpr bool IsNumberBlank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Maps each byte to its hex digit value and anything else to -1; indexing by unsigned char keeps
// bytes above 0x7F in range.
constexpr std::array<int8_t, 256> HexDigitTable = [] {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
    return table;
}();

constexpr int HexDigitValue(char c) noexcept { return HexDigitTable[static_cast<unsigned char>(c)]; }

// After the digits only blanks may follow, then (a .NET quirk) only NUL characters.
bool OnlyTrailingBlanks(std::string_view text, std::size_t i) noexcept {
    while (i < text.size() && IsNumberBlank(text[i])) ++i;
    while (i < text.size() && text[i] == '\0') ++i;
    // Blanks must all come before the NULs: "12 \0 " fails, since the space after the NUL stops
    // both loops short of the end.
    return i == text.size();
}

// Parses blanks, an optional sign (decimal only) and digits into a magnitude. A malformed text is
// a format error even when its digits would also overflow, as in .NET.
template <bool Hex>
ParseStatus ParseMagnitude(std::string_view text, bool& negative, uint64_t& magnitude) noexcept {
    negative = false;
    magnitude = 0;
    std::size_t i = 0;
    while (i < text.size() && IsNumberBlank(text[i])) ++i;
    // Hex text takes no sign, so "-1" in hex meets '-' in the digit loop with no digits read and
    // fails as a format error.
    if (!Hex && i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digitsStart = i;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        int digit;
        if constexpr (Hex) {
            digit = HexDigitValue(text[i]);
        } else {
            digit = (text[i] >= '0' && text[i] <= '9') ? text[i] - '0' : -1;
        }
        if (digit < 0) break;
        if constexpr (Hex) {
            // A nonzero top nibble would be shifted out by the next digit, so seventeen
            // significant hex digits overflow while leading zeros never do.
            overflow |= (magnitude >> 60) != 0;
            magnitude = (magnitude << 4) | static_cast<unsigned>(digit);
        } else {
            // Overflow is only recorded, not returned, so the loop still reaches the end and a bad
            // trailing character is reported as a format error first.
            overflow |= __builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude);
            overflow |= __builtin_add_overflow(magnitude, static_cast<uint64_t>(digit), &magnitude);
        }
    }
    // No digits at all, as in "", "  " or "+", is a format error.
    if (i == digitsStart) return ParseStatus::Format;
    if (i != text.size() && !OnlyTrailingBlanks(text, i)) return ParseStatus::Format;
    return overflow ? ParseStatus::Overflow : ParseStatus::Ok;
}

template <typename T>
ParseStatus ParseAs(std::string_view text, bool hex, T& result) noexcept {
    result = 0;
    bool negative = false;
    uint64_t magnitude = 0;
    const ParseStatus status =
        hex ? ParseMagnitude<true>(text, negative, magnitude) : ParseMagnitude<false>(text, negative, magnitude);
    if (status != ParseStatus::Ok) return status;
    if constexpr (std::is_signed_v<T>) {
        const uint64_t positiveLimit = static_cast<uint64_t>(std::numeric_limits<T>::max());
        if (negative) {
            // For int32 the limit is 2147483647. "-2147483648" gives magnitude 2147483648, one
            // above it and still allowed, and 0 - 2147483648 in 64 bits truncates to 0x80000000,
            // which is INT32_MIN.
            if (magnitude > positiveLimit + 1) return ParseStatus::Overflow;
            // Two's complement negation in unsigned arithmetic avoids signed overflow at the minimum.
            result = static_cast<T>(static_cast<std::make_unsigned_t<T>>(0u - magnitude));
        } else {
            if (magnitude > positiveLimit) return ParseStatus::Overflow;
            result = static_cast<T>(magnitude);
        }
    } else {
        // "-0" is zero; any other negative number does not fit an unsigned type.
        if (negative && magnitude != 0) return ParseStatus::Overflow;
        // The magnitude is 64-bit, so for uint32 "4294967296" is refused here instead of wrapping
        // to 0.
        if (magnitude > std::numeric_limits<T>::max()) return ParseStatus::Overflow;
        result = static_cast<T>(magnitude);
    }
    return ParseStatus::Ok;
}

template <typename T>
T ParseOrThrow(std::string_view text, bool hex, const char* typeDescription) {
    T result{};
    // The status maps onto exceptions: Format becomes a FormatError that shows the text, and
    // Overflow becomes an OverflowError that names the target type.
    switch (ParseAs(text, hex, result)) {
        case ParseStatus::Ok:
            return result;
        case ParseStatus::Format:
            throw FormatError("The input string '" + ConsoleText::Quote(text) + "' was not in a correct format.");
        case ParseStatus::Overflow:
            break;
    }
    throw OverflowError(std::string("Value was either too large or too small for ") + typeDescription + ".");
}

// Length in bytes of the UTF-8 white-space sequence starting at text[i], or 0.
std::size_t WhiteSpaceLengthAt(std::string_view text, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    // ASCII bytes count only as the six blanks IsNumberBlank accepts. Other lead bytes are checked
    // against the UTF-8 forms of the code points IsWhiteSpace lists, 0xC2 0x85 and 0xC2 0xA0 being
    // U+0085 and U+00A0.
    if (b0 < 0x80) return IsNumberBlank(static_cast<char>(b0)) ? 1 : 0;
    const std::size_t left = text.size() - i;
    if (b0 == 0xC2 && left >= 2) return (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0) ? 2 : 0;
    // Every remaining candidate is three bytes long, so with fewer bytes left none can match.
    if (left < 3) return 0;
    const unsigned char b1 = byte(i + 1);
    const unsigned char b2 = byte(i + 2);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;                    // U+1680
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;                    // U+3000
    if (b0 != 0xE2) return 0;
    if (b1 == 0x80) {
        if (b2 >= 0x80 && b2 <= 0x8A) return 3;                                    // U+2000-200A
        if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;                      // U+2028/2029/202F
        return 0;
    }
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;                                     // U+205F
}

// Length of the UTF-8 white-space sequence ending at text[end - 1], or 0.
std::size_t WhiteSpaceLengthBefore(std::string_view text, std::size_t end) noexcept {
    if (end == 0) return 0;
    const unsigned char last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) return IsNumberBlank(static_cast<char>(last)) ? 1 : 0;
    // Each length is tried on the text cut at end, so a match must finish exactly there. For
    // U+3000 (E3 80 80) ending the text, the two-byte try starts on a continuation byte and fails,
    // and the three-byte try matches.
    for (std::size_t length = 2; length <= 3 && length <= end; ++length) {
        if (WhiteSpaceLengthAt(text.substr(0, end), end - length) == length) return length;
    }
    return 0;
}

constexpr char UpperHexDigits[] = "0123456789ABCDEF";
constexpr char LowerHexDigits[] = "0123456789abcdef";

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------

uint32_t ParseHexUInt32(std::string_view text) { return ParseOrThrow<uint32_t>(text, true, "a UInt32"); }
uint64_t ParseHexUInt64(std::string_view text) { return ParseOrThrow<uint64_t>(text, true, "a UInt64"); }
bool TryParseHexUInt32(std::string_view text, uint32_t& result) noexcept {
    return ParseAs(text, true, result) == ParseStatus::Ok;
}
bool TryParseHexUInt64(std::string_view text, uint64_t& result) noexcept {
    return ParseAs(text, true, result) == ParseStatus::Ok;
}

int32_t ParseInt32(std::string_view text) { return ParseOrThrow<int32_t>(text, false, "an Int32"); }
int64_t ParseInt64(std::string_view text) { return ParseOrThrow<int64_t>(text, false, "an Int64"); }
uint32_t ParseUInt32(std::string_view text) { return ParseOrThrow<uint32_t>(text, false, "a UInt32"); }
uint64_t ParseUInt64(std::string_view text) { return ParseOrThrow<uint64_t>(text, false, "a UInt64"); }
bool TryParseInt32(std::string_view text, int32_t& result) noexcept {
    // Register numbers and small indices, nearly every call: one or two plain digits.
    if (!text.empty() && text.size() <= 2 && text[0] >= '0' && text[0] <= '9' &&
        (text.size() == 1 || (text[1] >= '0' && text[1] <= '9'))) {
        // One or two digits make at most 99, which fits any int32, so no range check is needed;
        // longer or signed text goes through ParseAs.
        result = text.size() == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
        return true;
    }
    return ParseAs(text, false, result) == ParseStatus::Ok;
}
bool TryParseInt64(std::string_view text, int64_t& result) noexcept {
    return ParseAs(text, false, result) == ParseStatus::Ok;
}
bool TryParseUInt32(std::string_view text, uint32_t& result) noexcept {
    return ParseAs(text, false, result) == ParseStatus::Ok;
}
bool TryParseUInt64(std::string_view text, uint64_t& result) noexcept {
    return ParseAs(text, false, result) == ParseStatus::Ok;
}

// ---- White space ---------------------------------------------------------------------------

bool IsWhiteSpace(char32_t c) noexcept {
    // The same code points WhiteSpaceLengthAt recognises as UTF-8, tested here on a decoded
    // character.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Advances over whole white-space sequences; a lone or truncated multibyte byte is not white space
// and stops the trim.
std::string_view TrimStartView(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = WhiteSpaceLengthAt(text, i);
        if (length == 0) break;
        i += length;
    }
    return text.substr(i);
}

// Steps back one whole sequence at a time, so no multibyte character is split.
std::string_view TrimEndView(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t length = WhiteSpaceLengthBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(0, end);
}

std::string_view TrimView(std::string_view text) noexcept { return TrimEndView(TrimStartView(text)); }
std::string Trim(std::string_view text) { return std::string(TrimView(text)); }
std::string TrimStart(std::string_view text) { return std::string(TrimStartView(text)); }
std::string TrimEnd(std::string_view text) { return std::string(TrimEndView(text)); }

bool IsNullOrWhiteSpace(std::string_view text) noexcept {
    // A printable ASCII first character (nearly every name) is no white space.
    if (!text.empty() && text[0] > ' ' && text[0] < 0x7F) return false;
    // Empty text trims to an empty view and so counts as white space.
    return TrimStartView(text).empty();
}
bool IsNullOrEmpty(std::string_view text) noexcept { return text.empty(); }

// ---- Case ----------------------------------------------------------------------------------

std::string ToUpperInvariant(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = ToUpperAscii(c);
    return result;
}

std::string ToLowerInvariant(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = ToLowerAscii(c);
    return result;
}

// Bytes compare as unsigned char after ToUpperAscii. When one text is a prefix of the other, the
// shorter sorts first: "ab" comes before "ABC".
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(ToUpperAscii(a[i]));
        const auto y = static_cast<unsigned char>(ToUpperAscii(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Equal bytes skip the case mapping; only bytes that differ are mapped and compared again.
        if (a[i] != b[i] && ToUpperAscii(a[i]) != ToUpperAscii(b[i])) return false;
    }
    return true;
}

bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsOrdinalIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithOrdinalIgnoreCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && EqualsOrdinalIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

std::size_t IndexOfOrdinalIgnoreCase(std::string_view text, std::string_view needle) noexcept {
    if (needle.size() > text.size()) return std::string_view::npos;
    // Every start position is tried in turn, so an empty needle matches at 0.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (EqualsOrdinalIgnoreCase(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

bool ContainsOrdinalIgnoreCase(std::string_view text, std::string_view needle) noexcept {
    return IndexOfOrdinalIgnoreCase(text, needle) != std::string_view::npos;
}

int CompareOrdinal(std::string_view a, std::string_view b) noexcept {
    // string_view::compare uses char_traits<char>, which compares as unsigned char.
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// ToUpperAscii of every byte, one load instead of a compare and a select in the hash's loop.
constexpr std::array<unsigned char, 256> UpperAsciiBytes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(ToUpperAscii(static_cast<char>(c)));
    }
    return table;
}();

}  // namespace

// This hash and EqualsOrdinalIgnoreCase both map bytes through ToUpperAscii, so texts that are
// equal ignoring case always hash alike.
std::size_t HashOrdinalIgnoreCase(std::string_view text) noexcept {
    // FNV-1a over the upper-cased bytes, then a 64-bit finaliser so that the low bits (which pick
    // the bucket in power-of-two tables) depend on every byte.
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : text) {
        h ^= UpperAsciiBytes[static_cast<unsigned char>(c)];
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

// ---- Formatting ----------------------------------------------------------------------------

std::string FormatHex8(uint32_t value) {
    // Always eight upper-case digits, padded with zeros: 0x1F gives "0000001F".
    std::string result(8, '0');
    for (int i = 7; i >= 0; --i) {
        result[static_cast<std::size_t>(i)] = UpperHexDigits[value & 0xFu];
        value >>= 4;
    }
    return result;
}

std::string FormatHex(uint64_t value) {
    char buffer[16];
    std::size_t n = 0;
    // The do-while writes one digit even for zero, so 0 gives "0". Sixteen slots hold the sixteen
    // nibbles of a uint64_t. Digits come out lowest first and are copied out reversed.
    do {
        buffer[n++] = UpperHexDigits[value & 0xFu];
        value >>= 4;
    } while (value != 0);
    std::string result;
    result.reserve(n);
    while (n > 0) result.push_back(buffer[--n]);
    return result;
}

std::string FormatAddress(uint32_t value) { return "0x" + FormatHex8(value); }

std::string FormatN0(int64_t value) {
    // Magnitude in unsigned arithmetic so that INT64_MIN does not overflow.
    uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char buffer[32];
    std::size_t n = 0;
    int digits = 0;
    do {
        // A comma goes in before each further group of three digits counted from the right, so
        // -1234567 gives "-1,234,567". At most twenty digits and six commas fill the 32-byte
        // buffer.
        if (digits > 0 && digits % 3 == 0) buffer[n++] = ',';
        buffer[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    std::string result;
    result.reserve(n + 1);
    if (value < 0) result.push_back('-');
    while (n > 0) result.push_back(buffer[--n]);
    return result;
}

std::string FormatFixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Decimals run from 0 to 99; NaN and the infinities are answered before this check, so they
    // never throw.
    if (decimals < 0 || decimals > 99) throw ArgumentOutOfRangeError();
    // to_chars is locale-independent and rounds the exact binary value (ties to even), unlike a
    // decimal round-trip through the shortest representation.
    std::array<char, 512> buffer{};
    // The largest double has 309 integer digits, so with a sign, a point and 99 decimals the
    // output stays under the 512-byte buffer.
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    if (error != std::errc{}) throw InvalidOperationError("Fixed-point formatting failed.");
    return std::string(buffer.data(), end);
}

std::string FormatF1(double value) { return FormatFixed(value, 1); }
std::string FormatF2(double value) { return FormatFixed(value, 2); }

std::string FormatTimeOfDay(int hours, int minutes, int seconds) {
    const auto two = [](std::string& out, int v) {
        // Each field takes 0 to 99 and is written as two digits, with no clock range check: (7, 5,
        // 0) gives "07:05:00".
        if (v < 0 || v > 99) throw ArgumentOutOfRangeError();
        out.push_back(static_cast<char>('0' + v / 10));
        out.push_back(static_cast<char>('0' + v % 10));
    };
    std::string result;
    result.reserve(8);
    two(result, hours);
    result.push_back(':');
    two(result, minutes);
    result.push_back(':');
    two(result, seconds);
    return result;
}

std::string ToLowerHex(std::span<const uint8_t> bytes) {
    std::string result(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first, two characters per byte: {0xAB, 0x01} gives "ab01".
        result[2 * i] = LowerHexDigits[bytes[i] >> 4];
        result[2 * i + 1] = LowerHexDigits[bytes[i] & 0xFu];
    }
    return result;
}

}  // namespace kavrel::core
