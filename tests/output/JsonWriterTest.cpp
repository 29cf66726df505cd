#include "core/output/JsonWriter.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::core::output {
namespace {

// Starts from an empty string, so the result is only the escaped text that AppendEscaped appended.
std::string Escaped(std::string_view text) {
    std::string out;
    JsonWriter::AppendEscaped(out, text);
    return out;
}

TEST(JsonWriter, EscapesControlHtmlAndNonAsciiCharactersWithUpperCaseHex) {
    struct Case {
        std::string Input;
        std::string Expected;
    };
    // The NUL case needs an explicit length of 4, or the string would end at the NUL.
    // "\xF0\x9F\x98\x80" is U+1F600, which becomes the surrogate pair D83D DE00. Overlong
    // "\xC0\x80" and the surrogate encoding "\xED\xA0\x80" give one U+FFFD per byte.
    const Case cases[] = {
        {"plain text / = : ; ~ _ ,", "plain text / = : ; ~ _ ,"},
        {"\"", "\\u0022"},
        {"\\", "\\\\"},
        {"<>&'+`", "\\u003C\\u003E\\u0026\\u0027\\u002B\\u0060"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001F\\u007F"},
        {"\xC3\xA9", "\\u00E9"},
        {"\xE2\x82\xAC", "\\u20AC"},
        {"\xEF\xBF\xBF", "\\uFFFF"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
        // Not UTF-8: every bad byte becomes one replacement character.
        {"a\xFF" "b", "a\\uFFFDb"},
        {"\xC0\x80", "\\uFFFD\\uFFFD"},
        {"\xE2\x82", "\\uFFFD\\uFFFD"},
        {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
        {"\xF4\x90\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},
    };
    for (const auto& c : cases) {
        // Streaming Expected makes a failure show which case failed.
        EXPECT_EQ(Escaped(c.Input), c.Expected) << c.Expected;
    }
}

TEST(JsonWriter, CompactFormHasNoWhiteSpaceBetweenTokens) {
    JsonWriter writer;
    writer.StartObject();
    writer.PropertyName("a");
    writer.Number(std::int32_t{-7});
    writer.PropertyName("b");
    writer.StartArray();
    writer.Number(std::uint32_t{4294967295u});
    writer.Bool(false);
    writer.Null();
    writer.EndArray();
    writer.PropertyName("c");
    writer.NullableString(std::nullopt);
    writer.PropertyName("d<");
    writer.String("x");
    writer.PropertyName("e");
    writer.StartObject();
    writer.EndObject();
    writer.EndObject();
    // Property names are escaped too, as "d<" shows. The largest uint32 prints in full with no
    // sign.
    EXPECT_EQ(writer.Complete(), R"({"a":-7,"b":[4294967295,false,null],"c":null,"d\u003C":"x","e":{}})");
}

TEST(JsonWriter, IndentedFormUsesTwoBlanksAndTheGivenLineEnd) {
    // The options take the indent switch first and the line end second.
    for (const std::string newLine : {"\n", "\r\n"}) {
        JsonWriter writer(JsonWriterOptions{true, newLine});
        writer.StartObject();
        writer.PropertyName("a");
        writer.Number(std::int64_t{1});
        writer.PropertyName("b");
        writer.StartArray();
        writer.EndArray();
        writer.PropertyName("c");
        writer.StartObject();
        writer.EndObject();
        writer.PropertyName("d");
        writer.StartArray();
        writer.Bool(true);
        writer.Null();
        writer.StartObject();
        writer.PropertyName("e");
        writer.String("x");
        writer.EndObject();
        writer.EndArray();
        writer.EndObject();
        // Empty containers stay "[]" and "{}" on one line. A colon is followed by one blank, and
        // nothing follows the final brace.
        std::string expected =
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"e\": \"x\"\n"
            "    }\n"
            "  ]\n"
            "}";
        // The expectation is written with "\n", so for "\r\n" each '\n' is swapped to let one
        // literal serve both runs.
        if (newLine != "\n") {
            std::string converted;
            for (const char c : expected) {
                if (c == '\n') converted += newLine;
                else converted += c;
            }
            expected = converted;
        }
        EXPECT_EQ(writer.Complete(), expected);
    }
}

// Each block uses a fresh writer and makes one misuse, which must throw InvalidOperationError.
TEST(JsonWriter, MisuseIsRefusedInsteadOfWritingBrokenJson) {
    {
        JsonWriter writer;
        writer.StartObject();
        EXPECT_THROW(writer.String("value without a name"), InvalidOperationError);
    }
    {
        JsonWriter writer;
        writer.StartArray();
        EXPECT_THROW(writer.PropertyName("name in an array"), InvalidOperationError);
        EXPECT_THROW(writer.EndObject(), InvalidOperationError);
    }
    {
        JsonWriter writer;
        writer.StartObject();
        writer.PropertyName("a");
        // A property name still waiting for its value keeps the object from closing.
        EXPECT_THROW(writer.EndObject(), InvalidOperationError);
    }
    {
        JsonWriter writer;
        writer.StartArray();
        EXPECT_THROW(writer.Complete(), InvalidOperationError);
    }
    {
        JsonWriter writer;
        // One top-level null is already a whole document, so a second value is refused.
        writer.Null();
        EXPECT_THROW(writer.Null(), InvalidOperationError);
    }
    {
        JsonWriter writer;
        // Nothing has been written, so Complete has no document to return.
        EXPECT_THROW(writer.Complete(), InvalidOperationError);
    }
}

}  // namespace
}  // namespace kavrel::core::output
