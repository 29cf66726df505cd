#include "core/analysis/native/NativeConstantExpression.h"

#include <gtest/gtest.h>

namespace kavrel::core::analysis::native {
namespace {

// What a compiler would not take as an integer constant gives no value: the caller cannot tell
// which register such an index means. (Values and types of what folds are checked against g++.)
TEST(NativeConstantExpressionTest, WhatIsNoIntegerConstantHasNoValue) {
    const char* texts[] = {
        "", " ", "x", "kR31", "sizeof(int)", "(int)3", "1.0", "1e3", "0x1p3", ".5", "0x", "0b", "0b2", "08", "1_x",
        "1lL", "1uu", "1lul", "1'", "0x'1", "1''0", "1 / 0", "1 % 0u", "0x7FFFFFFF + 1", "-2147483647 - 2",
        "2147483647 * 2", "-(-9223372036854775807 - 1)", "9223372036854775808", "18446744073709551616", "1 << 32",
        "1 << -1", "1u >> 32u", "1ll << 64", "(1", "1)", "1 +", "+", "1 2", "1 <=> 2", "a ? 1 : 2", "1 ? 2",
        "1 = 2", "1 += 2", "++1", "--1", "1 , 2",
    };
    for (const char* text : texts) {
        EXPECT_FALSE(NativeConstantExpression::Evaluate(text).has_value()) << text;
    }
}

TEST(NativeConstantExpressionTest, RangesAreMathematical) {
    const auto value = [](const char* text) { return *NativeConstantExpression::Evaluate(text); };
    EXPECT_TRUE(value("31").Within(0, 31));
    EXPECT_FALSE(value("32").Within(0, 31));
    EXPECT_FALSE(value("-1").Within(0, 31));
    // An unsigned wrap-around is a large value, not a negative one.
    EXPECT_FALSE(value("0u - 1").Within(0, 31));
    EXPECT_TRUE(value("0u - 1 + 32").Within(0, 31));
    EXPECT_FALSE(value("0xFFFFFFFFFFFFFFFF").Within(0, 31));
}

}  // namespace
}  // namespace kavrel::core::analysis::native
