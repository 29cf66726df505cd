/*
 * Tests FunctionMap parsing and loading and the TextLineReader it reads through. An entry is a
 * hexadecimal address with an optional name; the tests fix the trimming, how duplicate addresses
 * and names resolve, the rejected forms with their exact messages, NumberedFamily's order and
 * numbers, file encodings and line ends, missing files, and a fixture map checked against its DOL.
 * ParseLines and LoadBytes wrap Parse and Load so each case is a list of lines or a string of
 * bytes, and Names and Addresses copy the two indexes so their order is compared too.
 */
#include "core/Errors.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/TextLineReader.h"

#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace kavrel::core::image {
namespace {

using kavrel::testing::ThrowsWithMessage;

// What every malformed entry's message goes on to say.
const std::string Hint = " The map takes addresses in hexadecimal without 0x, then a name: '80003100 _start'.";

// The default path only shows up in messages as maps/game.map:N and in Path().
FunctionMap ParseLines(std::vector<std::string> lines, std::string path = "maps/game.map") {
    return FunctionMap::Parse(lines, std::move(path));
}

// Copies in the map's own iteration order, which the duplicate test shows is the order in which
// addresses first got a name, not address order.
std::vector<std::pair<uint32_t, std::string>> Names(const FunctionMap& map) {
    return {map.NamesByAddress().begin(), map.NamesByAddress().end()};
}

// Also keeps iteration order: each name where it first appeared.
std::vector<std::pair<std::string, uint32_t>> Addresses(const FunctionMap& map) {
    return {map.AddressesByName().begin(), map.AddressesByName().end()};
}

// Each case is a one-line map; a case with no name must leave both name indexes empty while the
// address is still listed.
TEST(FunctionMapTest, ParsesEntryLines) {
    struct Case {
        const char* Line;
        uint32_t Address;
        const char* Name;  // nullptr: no name
    };
    const Case cases[] = {
        {"80003100 __start", 0x80003100, "__start"},
        {"   80003100\tmain loop  ", 0x80003100, "main loop"},  // inner blanks kept
        {"80003100", 0x80003100, nullptr},
        {"80003100 0x80003100", 0x80003100, nullptr},  // the address again, not a name
        {"80003100 0Xabc", 0x80003100, nullptr},
        {"80003100   \t  ", 0x80003100, nullptr},
        {"0000000080003100 f", 0x80003100, "f"},  // leading zeros do not count toward 32 bits
        {"ffffffff top", 0xFFFFFFFF, "top"},
        {"80003100 a\u00A0b\u3000", 0x80003100, "a\u00A0b"},  // Unicode white space trimmed
        {"\u200980003100 f", 0x80003100, "f"},
        {"80003100 #not a comment", 0x80003100, "#not a comment"},
        // A one-letter name alone, or a longer first word, is no line of nm.
        {"80003100 T", 0x80003100, "T"},
        {"80003100 Ta b", 0x80003100, "Ta b"},
        {"80003100 00000040 f", 0x80003100, "00000040 f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        const FunctionMap map = ParseLines({c.Line});
        EXPECT_EQ(map.Addresses(), std::vector<uint32_t>{c.Address});
        if (c.Name == nullptr) {
            EXPECT_TRUE(map.NamesByAddress().empty());
            EXPECT_TRUE(map.AddressesByName().empty());
        } else {
            EXPECT_EQ(map.TryGetName(c.Address), std::optional<std::string_view>(c.Name));
            EXPECT_EQ(map.TryGetAddress(c.Name), std::optional<uint32_t>(c.Address));
        }
    }
}

TEST(FunctionMapTest, DuplicatesKeepTheLastNameAndTheLowestAddress) {
    const FunctionMap map = ParseLines({
        "# thunks",
        "80000200 b_first",
        "80000100 shared",
        "80000300 shared",  // a higher address does not take the name over
        "80000200 b_last",  // the last name of an address wins, at its first position
        "80000050 shared",  // a lower one does; the others keep the name too
        "80000300",         // a duplicate without a name changes nothing
        "80000400 Shared",  // names are case-sensitive
    });
    EXPECT_EQ(map.Path(), "maps/game.map");
    EXPECT_EQ(map.Addresses(), (std::vector<uint32_t>{0x80000050, 0x80000100, 0x80000200, 0x80000300, 0x80000400}));
    // Each address keeps the line of its first entry, comment lines counted.
    EXPECT_EQ(map.EntryLines(), (std::vector<uint32_t>{6, 3, 2, 4, 8}));
    EXPECT_EQ(map.TryGetLine(0x80000300), std::optional<uint32_t>(4));
    // TryGetLine answers only for an exact entry address; 0x80000304 is none.
    EXPECT_EQ(map.TryGetLine(0x80000304), std::nullopt);
    // 0x80000200 ends up named b_last, and each of 0x80000100, 0x80000300 and 0x80000050 keeps
    // "shared".
    EXPECT_EQ(Names(map), (std::vector<std::pair<uint32_t, std::string>>{{0x80000200, "b_last"},
                                                                         {0x80000100, "shared"},
                                                                         {0x80000300, "shared"},
                                                                         {0x80000050, "shared"},
                                                                         {0x80000400, "Shared"}}));
    // A name maps to its lowest address, 0x80000050 for "shared"; b_first still maps to 0x80000200
    // although that address is now named b_last.
    EXPECT_EQ(Addresses(map), (std::vector<std::pair<std::string, uint32_t>>{
                                  {"b_first", 0x80000200}, {"shared", 0x80000050}, {"b_last", 0x80000200},
                                  {"Shared", 0x80000400}}));
}

TEST(FunctionMapTest, RejectsBadEntriesAndEmptyMaps) {
    struct Case {
        std::vector<std::string> Lines;
        std::string Message;
    };
    const Case cases[] = {
        {{"# header", "", "  ", "  0x80003100 f"},
         "Invalid function map entry at maps/game.map:4: '  0x80003100 f' does not start with a hexadecimal "
         "address." + Hint},
        {{"80003100 ok", "\t100000000 too_wide\t"},
         "Invalid function map entry at maps/game.map:2: '\\t100000000 too_wide\\t' does not start with a "
         "hexadecimal address." + Hint},
        {{"-1 f"},
         "Invalid function map entry at maps/game.map:1: '-1 f' does not start with a hexadecimal address." + Hint},
        {{"main 80003100"},
         "Invalid function map entry at maps/game.map:1: 'main 80003100' does not start with a hexadecimal "
         "address." + Hint},
        {{"8000\u00A03100 f"}, "Invalid function map entry at maps/game.map:1: '8000\u00A03100 f' does not start with a "
                               "hexadecimal address." + Hint},
        // nm's lines, with and without the size of -S: the type letter would start the name.
        {{"80003100 ok", "8000c300 T __divdi3"},
         "Invalid function map entry at maps/game.map:2: '8000c300 T __divdi3' is a line of nm (address, symbol "
         "type, name). The map takes the address, then the name: '8000c300 __divdi3'."},
        {{"8000c300 00000040 t\tstatic helper"},
         "Invalid function map entry at maps/game.map:1: '8000c300 00000040 t\\tstatic helper' is a line of nm "
         "(address, symbol type, name). The map takes the address, then the name: '8000c300 static helper'."},
        {{"# only", "  # comments", ""}, "Function map maps/game.map contains no entries."},
        {{}, "Function map maps/game.map contains no entries."},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(ThrowsWithMessage<InvalidDataError>([&] { ParseLines(c.Lines); }, c.Message));
    }
}

// A member is a name made of the prefix and a decimal number that fits int32, taken from each
// address's current name; "07" counts as 7.
TEST(FunctionMapTest, NumberedFamilyFollowsFirstNamedOrder) {
    const FunctionMap map = ParseLines({
        "80000010 _rest_gpr_31",
        "80000020 _rest_gpr_",        // prefix alone
        "80000030 _rest_gpr_x",       // a letter
        "80000040 _rest_gpr_-5",      // a sign
        "80000044 _rest_gpr_+5",
        "80000048 _rest_gpr_1 4",     // an inner blank
        "8000004C _rest_gpr_2147483648",  // beyond int32
        "80000050 _rest_gpr_14",
        "80000060 _rest_gpr_7",
        "80000070 _rest_gpr_07",      // same number: the later one wins, in the first one's place
        "80000080 _REST_GPR_15",      // ordinal: letter case matters
        "80000090 _rest_gpr_2147483647",
        "80000010 _rest_gpr_30",      // renamed: keeps its first-named place
    });
    // 0x80000010 was renamed to _rest_gpr_30 so 31 is gone; 7 moves to 0x80000070 in 0x80000060's
    // place; the prefix alone, letters, signs, blanks, 2147483648 and the upper-case prefix are
    // all left out.
    const OrderedMap<int32_t, uint32_t> family = map.NumberedFamily("_rest_gpr_");
    EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>(family.begin(), family.end())),
              (std::vector<std::pair<int32_t, uint32_t>>{
                  {30, 0x80000010}, {14, 0x80000050}, {7, 0x80000070}, {INT32_MAX, 0x80000090}}));
    // A prefix that matches nothing gives an empty map, not an error.
    EXPECT_TRUE(map.NumberedFamily("_save_fpr_").empty());
}

// Writes `bytes` as a map file and loads it.
FunctionMap LoadBytes(const kavrel::testing::TempDirectory& directory, const std::string& bytes) {
    // Every call overwrites the same game.map in the directory.
    const auto path = directory.Path() / "game.map";
    kavrel::testing::WriteBinaryFile(path, bytes.data(), bytes.size());
    return FunctionMap::Load(path);
}

// Writes the byte order mark, then each char16_t unit; a character above U+FFFF is already a
// surrogate pair in the literal, and u"a" little-endian becomes FF FE 61 00.
std::string Utf16(std::u16string_view text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char hi = static_cast<char>(unit >> 8);
        const char lo = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}

// Each code point takes four bytes; the little-endian mark FF FE 00 00 begins with the UTF-16
// little-endian mark, which the decoding test relies on.
std::string Utf32(std::u32string_view text, bool bigEndian) {
    std::string bytes = bigEndian ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4);
    for (char32_t cp : text) {
        const char b[4] = {static_cast<char>(cp >> 24), static_cast<char>(cp >> 16), static_cast<char>(cp >> 8),
                           static_cast<char>(cp)};
        bytes += bigEndian ? std::string{b[0], b[1], b[2], b[3]} : std::string{b[3], b[2], b[1], b[0]};
    }
    return bytes;
}

// Every encoding and line-end mix must decode to the same two names, including a missing final
// line end and the blank line made by CR CR.
TEST(FunctionMapTest, LoadsEveryEncodingAndLineEnding) {
    kavrel::testing::TempDirectory directory("kavrel-map");
    const std::vector<std::pair<uint32_t, std::string>> expected = {{0x80003100, "main"}, {0x80003200, "\u00E9t\u00E9"}};
    const std::pair<const char*, std::string> cases[] = {
        {"UTF-8 LF", "# c\n80003100 main\n80003200 \u00E9t\u00E9\n"},
        {"UTF-8 BOM CRLF", "\xEF\xBB\xBF# c\r\n80003100 main\r\n80003200 \u00E9t\u00E9"},
        {"UTF-8 CR", "# c\r80003100 main\r\r80003200 \u00E9t\u00E9\r"},
        {"UTF-16 LE CR", Utf16(u"# c\r80003100 main\r80003200 \u00E9t\u00E9\r", false)},
        {"UTF-16 BE CRLF", Utf16(u"# c\r\n80003100 main\r\n80003200 \u00E9t\u00E9", true)},
        {"UTF-32 LE", Utf32(U"# c\n80003100 main\n80003200 \u00E9t\u00E9\n", false)},
        {"UTF-32 BE", Utf32(U"# c\n80003100 main\n80003200 \u00E9t\u00E9\n", true)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const FunctionMap map = LoadBytes(directory, bytes);
        EXPECT_EQ(Names(map), expected);
        EXPECT_EQ(map.Path(), (directory.Path() / "game.map").string());
    }

    // Line numbers count CR-only line ends (and blank lines) in a UTF-16 file too.
    const auto path = (directory.Path() / "game.map").string();
    // Lines are "# c" (1), blank (2), main (3), then the bad line, 4.
    EXPECT_TRUE(ThrowsWithMessage<InvalidDataError>(
        [&] { LoadBytes(directory, Utf16(u"# c\r\r80003100 main\r0x80003200 bad\r", false)); },
        "Invalid function map entry at " + path + ":4: '0x80003200 bad' does not start with a hexadecimal address." +
            Hint));
    // A UTF-8 mark alone decodes to empty text with no lines, so no entries.
    EXPECT_TRUE(ThrowsWithMessage<InvalidDataError>([&] { LoadBytes(directory, "\xEF\xBB\xBF"); },
                                                    "Function map " + path + " contains no entries."));
}

// Load wraps the not-found error: the outer message is fixed and the inner one names the path, for
// both a missing file and a missing parent folder.
TEST(FunctionMapTest, MissingFileIsNotFound) {
    kavrel::testing::TempDirectory directory("kavrel-map");
    for (const auto& path : {directory.Path() / "absent.map", directory.Path() / "absent" / "game.map"}) {
        try {
            FunctionMap::Load(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const FileNotFoundError& error) {
            EXPECT_EQ(std::string(error.what()), "Configured function map was not found.");
            EXPECT_EQ(ExceptionMessage(error.Inner()), "Could not find file '" + path.string() + "'.");
        }
    }
    // A folder is there: the error says what it is instead.
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<IoError>(
        [&] { FunctionMap::Load(directory.Path()); },
        "Configured function map cannot be read: Cannot open file '" + directory.Path().string() +
            "': Is a directory."));
}

// A final line end adds no empty line, so "a\n" is one line, while "\n" alone is one empty line
// and "\n\n" at the end adds one.
TEST(TextLineReaderTest, SplitsAtLfCrAndCrLf) {
    const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\rb\r", {"a", "", "b"}},
        {"a\n\r\nb\n\n", {"a", "", "b", ""}},
        {"a\n\rb", {"a", "", "b"}},  // LF then CR is two line ends
    };
    for (const auto& [text, lines] : cases) {
        EXPECT_EQ(TextLineReader::SplitLines(text), lines) << ::testing::PrintToString(std::string(text));
    }
}

// A byte order mark picks the encoding and is dropped; ill-formed input becomes U+FFFD rather than
// an error.
TEST(TextLineReaderTest, DecodesByteOrderMarksAndReplacesIllFormedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xEF\xBB\xBFx", "x"},
        {"\xEF\xBB", "\uFFFD"},                                     // truncated sequence: one replacement
        {"a\x80z", "a\uFFFDz"},                                      // stray continuation byte
        {"\xC0\xAF", "\uFFFD\uFFFD"},                               // overlong lead bytes are never valid
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},                     // overlong three-byte form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                     // encoded surrogate
        {"\xF0\x9F\x98\x80\xF0\x9F\x98", "\U0001F600\uFFFD"},       // valid then truncated four-byte
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},           // beyond U+10FFFF
        {Utf16(u"a\U0001F600", false), "a\U0001F600"},
        {Utf16(u"\xD800z", true), "\uFFFDz"},                       // unpaired surrogate
        {Utf16(u"a", false) + "b", "a\uFFFD"},                      // odd trailing byte
        {Utf32(U"\U0001F600", true), "\U0001F600"},
        {Utf32(U"\x110000", false), "\uFFFD"},
        {"\xFF\xFE\0\0", ""},                                       // UTF-32 LE wins over UTF-16 LE
    };
    for (const auto& [bytes, text] : cases) {
        // DecodeToUtf8 takes bytes, so the test string is viewed as unsigned bytes.
        const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(TextLineReader::DecodeToUtf8(span), text) << ::testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace kavrel::core::image

namespace kavrel::core::image {
namespace {

// Skipped when either fixture file is missing; the fixture's _start must sit at the DOL's entry
// point.
TEST(FunctionMapTest, GuestFixtureMapNamesTheEntryAndTheThunkRuns) {
    const auto directory = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest";
    if (!std::filesystem::exists(directory / "guest.map") || !std::filesystem::exists(directory / "guest.dol")) {
        GTEST_SKIP() << "guest fixture not built";
    }
    const FunctionMap map = FunctionMap::Load(directory / "guest.map");
    const DolFile dol = DolFile::Load(directory / "guest.dol");
    EXPECT_EQ(map.TryGetAddress("_start"), std::optional<uint32_t>(dol.EntryPoint));
    EXPECT_TRUE(std::is_sorted(map.Addresses().begin(), map.Addresses().end()));

    // Each register save/restore run is one thunk per register 14..31, four bytes apart.
    for (const char* prefix : {"_save_gpr_", "_rest_gpr_", "_save_fpr_", "_rest_fpr_"}) {
        SCOPED_TRACE(prefix);
        // Each family has exactly 18 members, 14 to 31, four bytes apart from the one for 14, so
        // 31 lies 68 bytes after it.
        const auto family = map.NumberedFamily(prefix);
        ASSERT_EQ(family.size(), 18u);
        for (int32_t n = 14; n <= 31; ++n) {
            ASSERT_EQ(family.count(n), 1u) << n;
            EXPECT_EQ(family.at(n), family.at(14) + 4u * static_cast<uint32_t>(n - 14)) << n;
            // Unsigned subtraction makes an address below Range.Start wrap to a large value, so
            // this one comparison checks both ends of the range.
            EXPECT_LT(family.at(n) - dol.Range.Start, dol.Range.Length());
        }
    }
}

}  // namespace
}  // namespace kavrel::core::image
