#include "core/analysis/native/NativeSourceParsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::core::analysis::native {
namespace {

TEST(NativeSourceParsingTest, CommentsVanishAndLiteralsBecomeSpaces) {
    struct Case {
        std::string Text;
        std::string Expected;
    };
    const Case cases[] = {
        {"a // note\nb", "a \nb"},
        {"a /* one\ntwo */ b", "a  b"},
        {"x = \"ab\";", "x =     ;"},
        {"c = 'x';", "c =    ;"},
        {"s = \"a\\\"b\"; t", "s =       ; t"},
        // A comment marker inside a literal is inert, and the text after the literal is kept.
        {"s = \"// not a comment\"; REGISTER", "s = " + std::string(18, ' ') + "; REGISTER"},
        {"s = \"/* nor this\"; x", "s = " + std::string(13, ' ') + "; x"},
        // A quote inside a comment does not start a literal.
        {"// it's\nx", "\nx"},
        {"/* \" */ y", " y"},
        // A line feed does not end a literal; unterminated constructs run to the end.
        {"\"a\nb\" c", "      c"},
        {"a /* open", "a "},
        {"a \"open", "a      "},
        {"a // end", "a "},
        {"a / b * c", "a / b * c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::StripCommentsAndLiterals(c.Text), c.Expected) << c.Text;
    }
}

TEST(NativeSourceParsingTest, SplitArgumentsSplitsAtTopLevelCommasOnly) {
    struct Case {
        std::string Text;
        std::vector<std::string_view> Expected;
    };
    const Case cases[] = {
        {"", {""}},
        {"int a", {"int a"}},
        {"int a, float b", {"int a", " float b"}},
        {"std::map<int, float> m, void (*cb)(int, float), int v[2]", {"std::map<int, float> m", " void (*cb)(int, float)", " int v[2]"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        // Braces do not nest; closers never take the depth below zero.
        {"T{1, 2}", {"T{1", " 2}"}},
        {") a, b", {") a", " b"}},
        {"a > b, c", {"a > b", " c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::SplitArguments(c.Text), c.Expected) << c.Text;
    }
}

TEST(NativeSourceParsingTest, ValueParametersSkipBlankPartsAndALoneVoid) {
    struct Case {
        std::string Text;
        std::vector<std::string_view> Expected;
    };
    const Case cases[] = {
        {"", {}},
        {"void", {}},
        {" VOID ", {}},
        {"void* p", {"void* p"}},
        {" int a ,\tfloat b, ", {"int a", "float b"}},
        {"std::pair<int, float> p, double d", {"std::pair<int, float> p", "double d"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::ValueParameters(c.Text), c.Expected) << c.Text;
    }
    EXPECT_EQ(NativeSourceParsing::FindTopLevelComma("f(a, b), c"), 7u);
    EXPECT_EQ(NativeSourceParsing::FindTopLevelComma("f(a, b)"), std::string_view::npos);
}

TEST(NativeSourceParsingTest, FloatingPointValueArgumentsAreFloatsAndDoublesByValue) {
    struct Case {
        const char* Text;
        bool Expected;
    };
    const Case cases[] = {
        {"float x", true},
        {"const double scale", true},
        {"double", true},
        {"volatile float\tv", true},
        {"float* p", false},
        {"const double& r", false},
        {"float&& r", false},
        {"floatValue", false},
        {"uint32_t floatBits", false},
        {"doubles d", false},
        {"int x", false},
        {"Float x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::IsFloatingPointValueArgument(c.Text), c.Expected) << c.Text;
    }
}

}  // namespace
}  // namespace kavrel::core::analysis::native
