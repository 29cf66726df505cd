// The constant expressions of register indexes against g++: each expression the evaluation folds
// has the value, the signedness and the size that g++ gives it on this (LP64) host.

#include "core/analysis/native/NativeConstantExpression.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kavrel::core::analysis::native {
namespace {

namespace fs = std::filesystem;

// The value as g++'s program prints it: signedness, size in bytes, and the value in decimal.
std::string Described(const NativeConstantExpression::Value& value) {
    std::ostringstream text;
    text << (value.Signed ? 1 : 0) << ' ' << value.Width / 8 << ' ';
    if (value.Signed) {
        const std::uint64_t sign = std::uint64_t{1} << (value.Width - 1);
        const std::uint64_t bits = (value.Bits & sign) != 0 && value.Width < 64 ? value.Bits | ~((sign << 1) - 1) : value.Bits;
        text << static_cast<std::int64_t>(bits);
    } else {
        text << value.Bits;
    }
    return text.str();
}

TEST(NativeConstantExpressionOracleTest, FoldedValuesAndTypesAreTheCompilers) {
    if (!testing::FindOnPath("g++")) GTEST_SKIP() << "g++ is not installed";
    const std::vector<std::string> expressions = {
        // Literal forms and the types the language gives them.
        "31", "0x1F", "0X1f", "037", "0b11111", "0B1'1111", "1'000'000", "31u", "31U", "31l", "31L", "31ul", "31LU",
        "31ll", "31LL", "31ull", "31LLU", "31z", "31uz", "31ZU", "0", "00", "0u", "2147483647", "2147483648",
        "0x7FFFFFFF", "0x80000000", "0xFFFFFFFF", "4294967296", "0x100000000", "9223372036854775807",
        "0x8000000000000000", "0xFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFu", "0x7FFFFFFFl",
        // Arithmetic in the usual conversions, with unsigned wrap-around.
        "30 + 1", "(1 << 5) - 1", "64 / 2 - 1", "-1 + 32", "33 % 32", "-7 / 2", "-7 % 2", "7 % -2", "0u - 1",
        "0u - 1 + 32", "1u - 2", "-1 < 0u", "-1l < 0u", "-1 < 0ul", "0xFFFFFFFFu + 32", "~0u >> 27",
        "-1 >> 1", "-16 >> 2", "1 << 31", "~5", "~5u", "!0", "!5", "+3", "-(-31)",
        "0xFF & 30", "8 | 7", "12 ^ 5", "1 && 2", "0 || 3", "1 ? 31 : 3", "0 ? 31u : -1", "1 ? 3 : 4l",
        "2 + 3 * 4", "(2 + 3) * 4", "10 - 3 - 2", "1 << 2 + 1", "3 == 3", "3 != 3", "2 <= 3", "3 >= 4", "5 > 4u",
        "4294967295u * 4294967295u", "0xFFFFFFFFFFFFFFFFu * 2", "1ll << 40", "1ul << 63", "-1ll >> 63",
        "0u + 0l", "0u + 0ll", "0ul + 0ll", "0ul + 0l", "0u * 0ul",
    };
    const testing::TempDirectory temp("kavrel-constant-oracle");
    std::string program = "#include <cstdio>\n#include <type_traits>\n"
                          "template <typename T> void Print(T v) {\n"
                          "    if constexpr (std::is_signed_v<T>) std::printf(\"1 %zu %lld\\n\", sizeof(T), (long long)v);\n"
                          "    else std::printf(\"0 %zu %llu\\n\", sizeof(T), (unsigned long long)v);\n"
                          "}\nint main() {\n";
    // Unary + promotes a bool result (of a comparison) to int, as an index uses it.
    for (const std::string& expression : expressions) program += "    Print(+(" + expression + "));\n";
    program += "}\n";
    const fs::path source = temp.Path() / "values.cpp";
    const fs::path binary = temp.Path() / "values";
    testing::WriteTextFile(source, program);
    // C++23 for the z suffix; warnings off (the expressions are meant to be what they are).
    const auto compiled = testing::RunProcess({"g++", "-std=c++2b", "-w", "-o", binary.string(), source.string()});
    ASSERT_EQ(compiled.ExitCode, 0) << compiled.StdErr;
    const auto run = testing::RunProcess({binary.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.StdErr;
    std::istringstream lines(run.StdOut);
    for (const std::string& expression : expressions) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected)) << expression;
        const auto value = NativeConstantExpression::Evaluate(expression);
        ASSERT_TRUE(value.has_value()) << expression;
        EXPECT_EQ(Described(*value), expected) << expression;
    }
}

}  // namespace
}  // namespace kavrel::core::analysis::native
