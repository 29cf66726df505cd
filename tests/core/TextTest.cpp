/*
 * Checks the core text helpers: hex and decimal integer parsing with its three outcomes, trimming
 * by Unicode white space, ASCII-only case-insensitive comparison with matching hashing and
 * ordering, formatting of integers, hex, addresses and times, fixed-point formatting of doubles,
 * and MessageExcerpt. The parsing tests are tables, and each row states the expected outcome for
 * every target type. OutcomeOf turns a thrown exception into an Outcome, so the throwing parsers
 * and their Try variants are checked against the same row. The Try variants are also checked for
 * the value they leave in their output.
 */
#include "core/Text.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kavrel::core {
namespace {

// Outcome of a parse: the value, or which error category was thrown.
enum class Outcome { Ok, Format, Overflow };

// Runs parse and maps the exception it throws to an Outcome. Any other exception escapes OutcomeOf
// and fails the test.
template <typename F>
Outcome OutcomeOf(F&& parse) {
    try {
        parse();
        return Outcome::Ok;
    } catch (const OverflowError&) {
        return Outcome::Overflow;
    } catch (const FormatError&) {
        return Outcome::Format;
    }
}

// Value32 and Value64 are what the Try variants must write: the parsed value on success and 0 on
// failure.
struct HexCase {
    std::string Text;
    Outcome Expected32;
    uint32_t Value32;
    Outcome Expected64;
    uint64_t Value64;
};

TEST(Text, HexNumberStyle) {
    // Rows traced: "100000000" has nine significant hex digits, one more than a UInt32 holds, so
    // only the 64-bit parse succeeds; leading zeros do not count toward that limit. Blanks are the
    // ASCII white space characters and are accepted at either end, never inside. No sign or prefix
    // is accepted. When a string both overflows and has a bad character, the format error wins.
    const std::vector<HexCase> cases = {
        {"1F", Outcome::Ok, 0x1F, Outcome::Ok, 0x1F},
        {" 1F ", Outcome::Ok, 0x1F, Outcome::Ok, 0x1F},
        {"\t\n\v\f\r1f\r\n", Outcome::Ok, 0x1F, Outcome::Ok, 0x1F},
        {"80003100", Outcome::Ok, 0x80003100, Outcome::Ok, 0x80003100},
        {"ffffffff", Outcome::Ok, 0xFFFFFFFF, Outcome::Ok, 0xFFFFFFFF},
        {"0000000000000000FFFFFFFF", Outcome::Ok, 0xFFFFFFFF, Outcome::Ok, 0xFFFFFFFF},  // leading zeros
        {"0", Outcome::Ok, 0, Outcome::Ok, 0},
        {"100000000", Outcome::Overflow, 0, Outcome::Ok, 0x100000000},  // 9 significant digits
        {"FFFFFFFFFFFFFFFF", Outcome::Overflow, 0, Outcome::Ok, 0xFFFFFFFFFFFFFFFF},
        {"10000000000000000", Outcome::Overflow, 0, Outcome::Overflow, 0},
        {"0x1F", Outcome::Format, 0, Outcome::Format, 0},
        {"-1", Outcome::Format, 0, Outcome::Format, 0},
        {"+1", Outcome::Format, 0, Outcome::Format, 0},
        {"", Outcome::Format, 0, Outcome::Format, 0},
        {"   ", Outcome::Format, 0, Outcome::Format, 0},
        {"1 F", Outcome::Format, 0, Outcome::Format, 0},
        {"1G", Outcome::Format, 0, Outcome::Format, 0},
        {"1Fh", Outcome::Format, 0, Outcome::Format, 0},
        {"\xC2\xA0" "1F", Outcome::Format, 0, Outcome::Format, 0},  // NBSP is not a number blank
        {"123456789Z", Outcome::Format, 0, Outcome::Format, 0},     // format wins over overflow
        {std::string("1F\0\0", 4), Outcome::Ok, 0x1F, Outcome::Ok, 0x1F},  // trailing NULs, as .NET
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.Text + "\"");
        EXPECT_EQ(OutcomeOf([&] { return ParseHexUInt32(c.Text); }), c.Expected32);
        EXPECT_EQ(OutcomeOf([&] { return ParseHexUInt64(c.Text); }), c.Expected64);
        // Starting the outputs at 12345 proves that a failed Try writes 0 rather than leaving the
        // variable alone.
        uint32_t v32 = 12345;
        EXPECT_EQ(TryParseHexUInt32(c.Text, v32), c.Expected32 == Outcome::Ok);
        EXPECT_EQ(v32, c.Value32);
        uint64_t v64 = 12345;
        EXPECT_EQ(TryParseHexUInt64(c.Text, v64), c.Expected64 == Outcome::Ok);
        EXPECT_EQ(v64, c.Value64);
    }
}

struct IntegerCase {
    std::string Text;
    Outcome Int32;
    Outcome UInt32;
    Outcome Int64;
    Outcome UInt64;
    int64_t Value;  // when Int64 parses
};

TEST(Text, IntegerStyle) {
    constexpr auto Ok = Outcome::Ok;
    constexpr auto Fmt = Outcome::Format;
    constexpr auto Ovf = Outcome::Overflow;
    // Rows traced: a sign is accepted for every type, but a negative value for an unsigned type is
    // Overflow, not Format, while "-0" is fine. Each boundary row sits one step past a type's
    // range; for example, 2147483648 fits UInt32 and Int64 but not Int32. A stray character
    // anywhere, as in the last row, gives a format error even when the digits alone would
    // overflow.
    const std::vector<IntegerCase> cases = {
        {"5", Ok, Ok, Ok, Ok, 5},
        {"31", Ok, Ok, Ok, Ok, 31},
        {"07", Ok, Ok, Ok, Ok, 7},
        {"5x", Fmt, Fmt, Fmt, Fmt, 0},
        {"x5", Fmt, Fmt, Fmt, Fmt, 0},
        {"+5", Ok, Ok, Ok, Ok, 5},
        {" -5 ", Ok, Ovf, Ok, Ovf, -5},
        {"-0", Ok, Ok, Ok, Ok, 0},
        {"007", Ok, Ok, Ok, Ok, 7},
        {"\t42\n", Ok, Ok, Ok, Ok, 42},
        {"2147483647", Ok, Ok, Ok, Ok, 2147483647},
        {"-2147483648", Ok, Ovf, Ok, Ovf, -2147483648LL},
        {"2147483648", Ovf, Ok, Ok, Ok, 2147483648LL},
        {"-2147483649", Ovf, Ovf, Ok, Ovf, -2147483649LL},
        {"4294967296", Ovf, Ovf, Ok, Ok, 4294967296LL},
        {"9223372036854775807", Ovf, Ovf, Ok, Ok, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", Ovf, Ovf, Ok, Ovf, std::numeric_limits<int64_t>::min()},
        {"18446744073709551615", Ovf, Ovf, Ovf, Ok, 0},
        {"99999999999999999999999", Ovf, Ovf, Ovf, Ovf, 0},
        {"", Fmt, Fmt, Fmt, Fmt, 0},
        {" ", Fmt, Fmt, Fmt, Fmt, 0},
        {"-", Fmt, Fmt, Fmt, Fmt, 0},
        {"+-5", Fmt, Fmt, Fmt, Fmt, 0},
        {"- 5", Fmt, Fmt, Fmt, Fmt, 0},
        {"5-", Fmt, Fmt, Fmt, Fmt, 0},
        {"1F", Fmt, Fmt, Fmt, Fmt, 0},
        {"0x10", Fmt, Fmt, Fmt, Fmt, 0},
        {"1,000", Fmt, Fmt, Fmt, Fmt, 0},
        {"1.0", Fmt, Fmt, Fmt, Fmt, 0},
        {"99999999999999999999x", Fmt, Fmt, Fmt, Fmt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.Text + "\"");
        EXPECT_EQ(OutcomeOf([&] { return ParseInt32(c.Text); }), c.Int32);
        EXPECT_EQ(OutcomeOf([&] { return ParseUInt32(c.Text); }), c.UInt32);
        EXPECT_EQ(OutcomeOf([&] { return ParseInt64(c.Text); }), c.Int64);
        EXPECT_EQ(OutcomeOf([&] { return ParseUInt64(c.Text); }), c.UInt64);
        int64_t value = 99;
        EXPECT_EQ(TryParseInt64(c.Text, value), c.Int64 == Ok);
        // TryParseInt64 writes 0 on failure, overwriting the 99.
        EXPECT_EQ(value, c.Int64 == Ok ? c.Value : 0);
        int32_t value32 = 99;
        EXPECT_EQ(TryParseInt32(c.Text, value32), c.Int32 == Ok);
        // The Int32 output is compared only on success, so its value after a failure is not
        // checked.
        if (c.Int32 == Ok) {
            EXPECT_EQ(value32, c.Value);
        }
        // For the unsigned Try variants only the return value is checked.
        uint32_t valueU32 = 99;
        EXPECT_EQ(TryParseUInt32(c.Text, valueU32), c.UInt32 == Ok);
        uint64_t valueU64 = 99;
        EXPECT_EQ(TryParseUInt64(c.Text, valueU64), c.UInt64 == Ok);
    }
}

TEST(Text, ParseErrorMessages) {
    // Catches the common Error base, so every error category yields its message. A parse that does
    // not throw gives "(no error)".
    const auto message = [](auto parse) {
        try {
            parse();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(message([] { ParseHexUInt32("0x10"); }), "The input string '0x10' was not in a correct format.");
    // The article follows the type name: "a UInt32" but "an Int32".
    EXPECT_EQ(message([] { ParseHexUInt32("123456789"); }), "Value was either too large or too small for a UInt32.");
    EXPECT_EQ(message([] { ParseInt32("3000000000"); }), "Value was either too large or too small for an Int32.");
    EXPECT_EQ(message([] { ParseInt64("-99999999999999999999"); }),
              "Value was either too large or too small for an Int64.");
    // "-1" for an unsigned type is reported as out of range, not as a bad format.
    EXPECT_EQ(message([] { ParseUInt64("-1"); }), "Value was either too large or too small for a UInt64.");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    // Every piece is white space by the rules the trim functions use, so any mix of them trims
    // away.
    const std::string allWhite =
        " \t\n\v\f\r"
        "\xC2\x85"           // U+0085
        "\xC2\xA0"           // U+00A0
        "\xE1\x9A\x80"       // U+1680
        "\xE2\x80\x80"       // U+2000
        "\xE2\x80\x8A"       // U+200A
        "\xE2\x80\xA8"       // U+2028
        "\xE2\x80\xA9"       // U+2029
        "\xE2\x80\xAF"       // U+202F
        "\xE2\x81\x9F"       // U+205F
        "\xE3\x80\x80";      // U+3000
    struct Case {
        std::string Text;
        std::string Trimmed;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {allWhite + "x" + allWhite, "x"},
        {allWhite, ""},
        {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9"},  // é survives, NBSPs go
        // Not white space: U+200B zero width space, U+FEFF BOM, U+180E, U+00A1.
        {"\xE2\x80\x8B" "a" "\xEF\xBB\xBF", "\xE2\x80\x8B" "a" "\xEF\xBB\xBF"},
        {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},
        {"a\xC2\xA1", "a\xC2\xA1"},
        // A lone continuation byte or a truncated sequence is kept, never half-trimmed.
        {"\xA0" "a" "\xE2\x80", "\xA0" "a" "\xE2\x80"},
    };
    // IsNullOrWhiteSpace is true exactly where trimming leaves nothing, which ties it to the same
    // white space set.
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.Text + "\"");
        EXPECT_EQ(Trim(c.Text), c.Trimmed);
        EXPECT_EQ(TrimView(c.Text), c.Trimmed);
        EXPECT_EQ(IsNullOrWhiteSpace(c.Text), c.Trimmed.empty());
    }
    // TrimStart and TrimEnd each leave the other side untouched.
    EXPECT_EQ(TrimStart("  a  "), "a  ");
    EXPECT_EQ(TrimEnd("  a  "), "  a");
    // IsWhiteSpace takes a code point, not bytes.
    EXPECT_TRUE(IsWhiteSpace(U'\u3000'));
    EXPECT_FALSE(IsWhiteSpace(U'\u200B'));
}

TEST(Text, OrdinalIgnoreCase) {
    // Upper-casing puts '_' (0x5F) after the letters, unlike lower-casing, which would put it before.
    EXPECT_GT(CompareOrdinalIgnoreCase("A_", "AB"), 0);
    EXPECT_GT(CompareOrdinalIgnoreCase("a_", "ab"), 0);
    EXPECT_LT(CompareOrdinalIgnoreCase("AB", "a_"), 0);
    EXPECT_EQ(CompareOrdinalIgnoreCase("Hello", "hELLO"), 0);
    // A proper prefix sorts first, whatever the case.
    EXPECT_LT(CompareOrdinalIgnoreCase("abc", "ABCD"), 0);
    EXPECT_GT(CompareOrdinalIgnoreCase("b", "A"), 0);
    EXPECT_LT(CompareOrdinalIgnoreCase("Z", "\xC3\xA9"), 0);  // non-ASCII bytes compare unsigned

    std::vector<std::string> names = {"ab", "A_", "aa", "AC", "a"};
    // The ignore-case order ranks "A_" last because '_' comes after every upper-cased letter. The
    // plain byte order below puts 'A' (0x41) before 'a' (0x61), and puts "AC" before "A_" because
    // 'C' is 0x43.
    std::sort(names.begin(), names.end(), OrdinalIgnoreCaseLess{});
    EXPECT_EQ(names, (std::vector<std::string>{"a", "aa", "ab", "AC", "A_"}));
    std::sort(names.begin(), names.end(), OrdinalLess{});
    EXPECT_EQ(names, (std::vector<std::string>{"AC", "A_", "a", "aa", "ab"}));

    EXPECT_TRUE(EqualsOrdinalIgnoreCase("_Zn_Foo", "_zN_fOO"));
    // Only letters fold. '@' and '`', like '[' and '{', differ by 0x20 as a case pair would, but
    // they stay distinct.
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("@", "`"));  // 0x40/0x60 differ by the case bit, not letters
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("[", "{"));
    EXPECT_TRUE(StartsWithOrdinalIgnoreCase("GetCRBit(ctx", "getcr"));
    // A prefix longer than the subject never matches; the same holds for the suffix check below.
    EXPECT_FALSE(StartsWithOrdinalIgnoreCase("Get", "GetCR"));
    EXPECT_TRUE(EndsWithOrdinalIgnoreCase("file.CPP", ".cpp"));
    EXPECT_FALSE(EndsWithOrdinalIgnoreCase("cpp", ".cpp"));
    EXPECT_EQ(IndexOfOrdinalIgnoreCase("xxAbC", "abc"), 2u);
    // A needle longer than the haystack gives npos.
    EXPECT_EQ(IndexOfOrdinalIgnoreCase("xx", "abc"), std::string_view::npos);

    // The hash must agree with EqualsOrdinalIgnoreCase, so that strings that are equal ignoring
    // case land in the same bucket of a hashed container. It also depends on order, as "ab" and
    // "ba" show.
    EXPECT_EQ(OrdinalIgnoreCaseHash{}("MixedCase_1"), OrdinalIgnoreCaseHash{}("mIXEDcASE_1"));
    EXPECT_NE(OrdinalIgnoreCaseHash{}("ab"), OrdinalIgnoreCaseHash{}("ba"));
    // Every letter hashes with its other case; the neighbours of the letter ranges do not.
    EXPECT_EQ(OrdinalIgnoreCaseHash{}("abcdefghijklmnopqrstuvwxyz"), OrdinalIgnoreCaseHash{}("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    EXPECT_NE(OrdinalIgnoreCaseHash{}("@"), OrdinalIgnoreCaseHash{}("`"));
    EXPECT_NE(OrdinalIgnoreCaseHash{}("["), OrdinalIgnoreCaseHash{}("{"));
    // Only ASCII letters change; the bytes of the multi-byte character pass through.
    EXPECT_EQ(ToUpperInvariant("abc_\xC3\xA9z"), "ABC_\xC3\xA9Z");
    EXPECT_EQ(ToLowerInvariant("ABC_Z"), "abc_z");
}

TEST(Text, IntegerFormats) {
    struct Case {
        int64_t Value;
        std::string N0;
    };
    // The min row matters because its magnitude exceeds the int64 maximum, so its digits cannot
    // come from negating the value.
    const std::vector<Case> cases = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {1234567, "1,234,567"},
        {-999999, "-999,999"},
        {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatN0(c.Value), c.N0) << c.Value;

    // FormatHex8 pads to eight upper-case digits. FormatHex uses as many digits as needed, with
    // "0" for zero. FormatAddress adds a 0x prefix.
    EXPECT_EQ(FormatHex8(0), "00000000");
    EXPECT_EQ(FormatHex8(0x80003100), "80003100");
    EXPECT_EQ(FormatHex8(0xabcdef), "00ABCDEF");
    EXPECT_EQ(FormatHex(0), "0");
    EXPECT_EQ(FormatHex(0x1f), "1F");
    EXPECT_EQ(FormatHex(0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(FormatAddress(0x800031A0), "0x800031A0");
    // Each field takes two digits, and a negative hour is rejected with ArgumentOutOfRangeError.
    EXPECT_EQ(FormatTimeOfDay(0, 0, 0), "00:00:00");
    EXPECT_EQ(FormatTimeOfDay(9, 5, 59), "09:05:59");
    EXPECT_EQ(FormatTimeOfDay(23, 59, 7), "23:59:07");
    EXPECT_THROW(FormatTimeOfDay(-1, 0, 0), ArgumentOutOfRangeError);

    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Each byte becomes two lower-case digits, keeping a leading zero; an empty span gives an
    // empty string.
    EXPECT_EQ(ToLowerHex(bytes), "000fa0ff");
    EXPECT_EQ(ToLowerHex({}), "");
}

TEST(Text, FixedFormatsRoundTheExactBinaryValue) {
    struct Case {
        double Value;
        std::string F1;
        std::string F2;
    };
    // Rounding works on the exact binary value. A tie happens only when the value is exactly
    // halfway, and it goes to the even digit: 0.25 becomes 0.2, 0.375 becomes 0.38 and 0.125
    // becomes 0.12. Rounding may carry into a new integer digit, as 9.995 becomes 10.0, and a
    // negative value that rounds to zero keeps its sign, "-0.0".
    const std::vector<Case> cases = {
        {0.0, "0.0", "0.00"},
        {0.25, "0.2", "0.25"},    // exact tie rounds to even
        {0.35, "0.3", "0.35"},    // 0.35 is 0.34999... in binary
        {0.125, "0.1", "0.12"},   // exact tie
        {0.375, "0.4", "0.38"},   // exact tie, to even
        {0.045, "0.0", "0.04"},   // 0.04499999... in binary
        {1.005, "1.0", "1.00"},   // 1.00499999...
        {2.675, "2.7", "2.67"},   // 2.67499999...
        {0.95, "0.9", "0.95"},    // 0.94999999...
        {0.96, "1.0", "0.96"},
        {9.995, "10.0", "9.99"},  // 9.99499999...
        {99.999, "100.0", "100.00"},
        {12345.678, "12345.7", "12345.68"},
        {-1.25, "-1.2", "-1.25"},
        {-0.04, "-0.0", "-0.04"},
        {1e21, "1000000000000000000000.0", "1000000000000000000000.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(FormatF1(c.Value), c.F1);
        EXPECT_EQ(FormatF2(c.Value), c.F2);
    }
    // NaN and the infinities print as words, not digits.
    EXPECT_EQ(FormatF1(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(FormatF2(-std::numeric_limits<double>::infinity()), "-Infinity");
    // With zero decimals ties still go to even: 2.5 gives 2 and 3.5 gives 4.
    EXPECT_EQ(FormatFixed(2.5, 0), "2");
    EXPECT_EQ(FormatFixed(3.5, 0), "4");
}

TEST(TextTest, MessageExcerptCutsByCharacterAndEscapesControls) {
    // Max counts characters, not bytes. "..." is added only when the text is cut, so Max 0 with
    // any text gives just "...". C0 controls, DEL and C1 controls are escaped. A byte that does
    // not begin a valid UTF-8 character is written as \xHH, one escape per byte.
    const struct {
        std::string Text;
        std::size_t Max;
        std::string Expected;
    } cases[] = {
        {"", 0, ""},
        {"a", 0, "..."},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc..."},
        {"\U0001F600\u00E9x", 2, "\U0001F600\u00E9..."},                      // four- and two-byte characters count once
        {std::string("\0\t\n\r\x1F\x7F", 6), 10, "\\0\\t\\n\\r\\x1F\\x7F"},  // C0 and DEL
        {"\u0080\u009F\u00A0", 10, "\\u0080\\u009F\u00A0"},                   // C1 escaped, NBSP kept
        {"\xC0\x80", 10, "\\xC0\\x80"},                                   // overlong form
        {"\xED\xA0\x80", 10, "\\xED\\xA0\\x80"},                            // encoded surrogate
        {"\xF4\x90\x80\x80", 10, "\\xF4\\x90\\x80\\x80"},                     // beyond U+10FFFF
        {"a\xE2\x82", 10, "a\\xE2\\x82"},                                  // cut-off sequence at the end
        {"\\", 10, "\\"},                                                  // a backslash stays as it is
    };
    for (const auto& c : cases) {
        // The row's text is streamed into the failure message so that the failing row shows.
        EXPECT_EQ(MessageExcerpt(c.Text, c.Max), c.Expected) << c.Text;
    }
}

}  // namespace
}  // namespace kavrel::core
