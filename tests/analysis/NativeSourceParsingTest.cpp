#include "core/analysis/native/NativeSourceParsing.h"

#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
        {"c = 'x';", "c = 120;"},
        {"s = \"a\\\"b\"; t", "s =       ; t"},
        // A comment marker inside a literal is inert, and the text after the literal is kept.
        {"s = \"// not a comment\"; REGISTER", "s = " + std::string(18, ' ') + "; REGISTER"},
        {"s = \"/* nor this\"; x", "s = " + std::string(13, ' ') + "; x"},
        // A quote inside a comment does not start a literal.
        {"// it's\nx", "\nx"},
        {"/* \" */ y", " y"},
        // A line feed ends a literal (a lone quote, as in prose a group #if 0 skips holds, blanks
        // its line only); unterminated comments run to the end.
        {"\"a\nb\" c", "  \nb   "},
        {"#if 0\nit's \"so\nREGISTER\n#endif\nREGISTER", "#if 0\nit      \nREGISTER\n#endif\nREGISTER"},
        {"a /* open", "a "},
        {"a \"open", "a      "},
        {"a // end", "a "},
        {"a / b * c", "a / b * c"},
        // Digit separators are dropped, so the number reads as one; prefixed character literals
        // are still blanked, plain ones are their values.
        {"0x8000'1234, 1'000'000.5'0", "0x80001234, 1000000.50"},
        {"u8'a' x L'b' y", "u8    x L    y"},
        {"0x8000'1234 'c' d", "0x80001234 99  d"},
        // Raw strings end at their own terminator, backslashes and quotes inside included.
        {"R\"(a\\)\" x", "R       x"},
        {"R\"x(q\" y)\" z)x\" w", "R" + std::string(14, ' ') + " w"},
        {"u8R\"(\")\"; REGISTER", "u8R" + std::string(5, ' ') + "; REGISTER"},
        {"LR\"--(a)--\" b", "LR" + std::string(9, ' ') + " b"},
        // Not a raw string prefix: an ordinary literal after an identifier ending in R.
        {"FOOR\"a\\\"b\" c", "FOOR" + std::string(6, ' ') + " c"},
        {"R\"abc", "R    "},  // no parenthesis: an ordinary (unterminated) literal
        {"R\"(open", "R      "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::StripCommentsAndLiterals(c.Text), c.Expected) << c.Text;
    }
}

TEST(NativeSourceParsingTest, StrippedBytesKnowWhereTheyCameFrom) {
    std::vector<std::size_t> origins;
    const std::string text = "a/*x\n*/b 'c' 0x1'2\n// z\nd";
    const std::string stripped = NativeSourceParsing::StripCommentsAndLiterals(text, origins);
    EXPECT_EQ(stripped, "ab 99  0x12\n\nd");
    ASSERT_EQ(origins.size(), stripped.size());
    EXPECT_EQ(origins[1], text.find('b'));
    EXPECT_EQ(origins[10], text.rfind('2'));
    EXPECT_EQ(origins.back(), text.size() - 1);
}

// The scans read a file as the compiler's first phases leave it: spliced lines joined before
// comments and literals are found, digraphs as the punctuators they spell, a plain character
// literal as its value where every platform agrees on it (else as "0/0", which folds to nothing).
TEST(NativeSourceParsingTest, TheTextIsReadInTheCompilersPhases) {
    struct Case {
        std::string Text;
        std::string Expected;
    };
    const Case cases[] = {
        {"x *\\\n= 3;", "x *= 3;"},
        {"x *\\\r\n= 3;", "x *= 3;"},
        // A line comment ending in a backslash goes on onto the next line, a spliced "/" "/" is one.
        {"a; // note \\\nb;\nc;", "a; \nc;"},
        {"a /\\\n/ b\nc", "a \nc"},
        {"#define R(n) \\\n  ctx->gpr[n]", "#define R(n)   ctx->gpr[n]"},
        // A backslash not before a line break stays.
        {"a \\ b", "a \\ b"},
        {"%:define X <:3:> <% %> %:%:", "#define X [3] { } ##"},
        // "<::" is "<" "::" unless a ":" or ">" follows; "::>" is "::" ">".
        {"std::vector<::T> a<:::b:>", "std::vector<::T> a[::b]"},
        {"a::>b x %= 2", "a::>b x %= 2"},
        {"'a' '\\x1c' '\\n' '\\0' '\\177' '\\\\'", "97  28     10   0    127    92  "},
        {"'\\x80' '\\xFF' 'ab' '\\u00e9' L'a' u8'b' x", "0/0    0/0    0/0  0/0      L    u8    x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::StripCommentsAndLiterals(c.Text), c.Expected) << c.Text;
    }
    // Positions after a splice still name their bytes, and an #include spelled with a digraph is one.
    std::vector<std::size_t> origins;
    const std::string text = "a \\\nb";
    EXPECT_EQ(NativeSourceParsing::StripCommentsAndLiterals(text, origins), "a b");
    EXPECT_EQ(origins, (std::vector<std::size_t>{0, 1, 4}));
    const NativeSourceFile file = NativeSourceParsing::ParseSource("/r/a.cpp", "a.cpp", "%:include \"../regs.h\"\n");
    EXPECT_EQ(file.Includes, (std::vector<NativeInclude>{{"../regs.h", NativeInclude::Form::Quoted}}));
}

TEST(NativeSourceParsingTest, SourcePathsAreTheCppAndHeaderFilesOfTheTree) {
    testing::TempDirectory dir;
    const auto root = dir.Path() / "src";
    std::filesystem::create_directories(root / "sub" / "deep.cpp");  // a directory, not a file
    for (const char* name : {"a.cpp", "b.H", "sub/c.Hpp", "sub/d.txt", "e.cc", "sub/index.h"}) {
        testing::WriteTextFile(root / name, "x");
    }
    std::filesystem::create_symlink(dir.Path() / "missing.cpp", root / "dangling.cpp");
    // A link to a folder is not followed (nor by the porter's build), whatever its name.
    std::filesystem::create_symlink(root / "sub", root / "linked");
    std::vector<std::string> names;
    using Skipped = NativeSourceParsing::SkippedEntry;
    std::vector<Skipped> skipped;
    for (const auto& path : NativeSourceParsing::EnumerateSourcePaths(root, root / "sub" / "index.h", &skipped)) {
        names.push_back(path.lexically_relative(root).generic_string());
    }
    std::sort(names.begin(), names.end());
    // A link whose target is gone is no source: skipped and named.
    EXPECT_EQ(names, (std::vector<std::string>{"a.cpp", "b.H", "sub/c.Hpp"}));
    std::sort(skipped.begin(), skipped.end(), [](const Skipped& a, const Skipped& b) { return a.Path < b.Path; });
    EXPECT_EQ(skipped, (std::vector<Skipped>{{root / "dangling.cpp", Skipped::Reason::NotRegularFile},
                                             {root / "linked", Skipped::Reason::LinkedFolder}}));
    EXPECT_TRUE(NativeSourceParsing::EnumerateSourcePaths(dir.Path() / "absent").empty());
    std::filesystem::remove(root / "dangling.cpp");
    std::filesystem::remove(root / "linked");
    const auto files = NativeSourceParsing::ReadDirectory(root);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].RelativePath, "a.cpp");
    EXPECT_EQ(files[1].RelativePath, "b.H");
    EXPECT_EQ(files[2].RelativePath, "sub/c.Hpp");
    EXPECT_EQ(files[3].RelativePath, "sub/index.h");
    EXPECT_EQ(files[0].FullPath, (root / "a.cpp").string());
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
        {"std::vector<float> v", false},
        {"std::complex<double> c", false},
        {"float values[4]", false},
        {"float (*f)(float)", false},
        {"const volatile float v", true},
        {"float x = 1.0f", true},
        {"[[maybe_unused]] double d", true},
        {"long double d", true},
        {"const long double", true},
        {"long double* p", false},
        {"long d", false},
        {"long long double d", false},
        {"float x y", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSourceParsing::IsFloatingPointValueArgument(c.Text), c.Expected) << c.Text;
    }
}

}  // namespace
}  // namespace kavrel::core::analysis::native
