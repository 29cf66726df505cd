#pragma once

// Number and text conventions shared by every part of kavrel. The formats users see (addresses,
// counts, timings, map files, manifests) follow the .NET base-library rules, so these helpers
// reproduce those rules exactly rather than whatever the C library happens to do:
//  - "HexNumber" parsing: surrounding blanks (U+0009-U+000D, U+0020) only, no sign, no "0x",
//    leading zeros allowed; too many significant bits is an OverflowError, anything else a
//    FormatError.
//  - "Integer" parsing: surrounding blanks, an optional leading '+' or '-', decimal digits.
//  - Trim / IsNullOrWhiteSpace use the Unicode White_Space set on UTF-8 text.
//  - Ordinal ignore-case compares upper-cased characters, so '_' (0x5F) sorts after letters.
//  - "X8", "X", "N0", "F1", "F2", "HH:mm:ss" formatting.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::core {

// ---- Parsing -------------------------------------------------------------------------------
// Parse* throw FormatError for text that is not a number and OverflowError for a number that does
// not fit; TryParse* return false for either and leave the result at 0.

uint32_t ParseHexUInt32(std::string_view text);
uint64_t ParseHexUInt64(std::string_view text);
bool TryParseHexUInt32(std::string_view text, uint32_t& result) noexcept;
bool TryParseHexUInt64(std::string_view text, uint64_t& result) noexcept;

int32_t ParseInt32(std::string_view text);
int64_t ParseInt64(std::string_view text);
uint32_t ParseUInt32(std::string_view text);
uint64_t ParseUInt64(std::string_view text);
bool TryParseInt32(std::string_view text, int32_t& result) noexcept;
bool TryParseInt64(std::string_view text, int64_t& result) noexcept;
bool TryParseUInt32(std::string_view text, uint32_t& result) noexcept;
bool TryParseUInt64(std::string_view text, uint64_t& result) noexcept;

// ---- White space ---------------------------------------------------------------------------

// True for a code point in the Unicode White_Space set.
bool IsWhiteSpace(char32_t codePoint) noexcept;

// The text without leading and trailing Unicode white space (UTF-8). TrimView returns a view into
// the argument (no copy); Trim returns an owned string so that it is safe on temporaries.
std::string_view TrimView(std::string_view text) noexcept;
std::string_view TrimStartView(std::string_view text) noexcept;
std::string_view TrimEndView(std::string_view text) noexcept;
std::string Trim(std::string_view text);
std::string TrimStart(std::string_view text);
std::string TrimEnd(std::string_view text);

// True when the text is empty or consists only of Unicode white space.
bool IsNullOrWhiteSpace(std::string_view text) noexcept;
bool IsNullOrEmpty(std::string_view text) noexcept;

// ---- Case ----------------------------------------------------------------------------------
// Case mapping is ASCII-only: the texts compared this way are identifiers, symbol names, option
// values and paths, and non-ASCII bytes of UTF-8 are compared as they are.

constexpr char ToUpperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char ToLowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToUpperInvariant(std::string_view text);
std::string ToLowerInvariant(std::string_view text);

// <0, 0, >0 like strcmp, comparing upper-cased bytes (unsigned), shorter prefix first.
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept;
bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithOrdinalIgnoreCase(std::string_view text, std::string_view suffix) noexcept;
// Position of the first ignore-case occurrence of needle, or npos.
std::size_t IndexOfOrdinalIgnoreCase(std::string_view text, std::string_view needle) noexcept;
bool ContainsOrdinalIgnoreCase(std::string_view text, std::string_view needle) noexcept;

// <0, 0, >0 comparing bytes as unsigned (ordinal).
int CompareOrdinal(std::string_view a, std::string_view b) noexcept;

// Hash of the upper-cased form, so keys equal ignoring case hash alike.
std::size_t HashOrdinalIgnoreCase(std::string_view text) noexcept;

struct OrdinalIgnoreCaseHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return HashOrdinalIgnoreCase(text); }
};

struct OrdinalIgnoreCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return EqualsOrdinalIgnoreCase(a, b); }
};

struct OrdinalIgnoreCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return CompareOrdinalIgnoreCase(a, b) < 0;
    }
};

struct OrdinalLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return CompareOrdinal(a, b) < 0; }
};

// ---- Formatting ----------------------------------------------------------------------------

// "X8": eight upper-case hex digits, zero padded.
std::string FormatHex8(uint32_t value);
// "X": upper-case hex digits without padding ("0" for zero).
std::string FormatHex(uint64_t value);
// "0x" + "X8", the way addresses are written.
std::string FormatAddress(uint32_t value);
// "N0": decimal with ',' thousands groups, '-' for negatives.
std::string FormatN0(int64_t value);
// "F1" / "F2": fixed decimals, correctly rounded from the exact binary value (ties to even on
// the exact value, as printf does: 0.25 -> "0.2", 0.125 -> "0.12"). A negative value keeps its
// sign even when it rounds to zero ("-0.0"); NaN and infinities print "NaN", "Infinity",
// "-Infinity".
std::string FormatF1(double value);
std::string FormatF2(double value);
std::string FormatFixed(double value, int decimals);
// "HH:mm:ss" (two digits each).
std::string FormatTimeOfDay(int hours, int minutes, int seconds);
// Lower-case hex of bytes, two digits per byte (digests).
std::string ToLowerHex(std::span<const uint8_t> bytes);

}  // namespace kavrel::core
