/*
 * Tests the checked arithmetic helpers. Add, subtract, multiply and narrowing must return the
 * exact result when it fits the result type, and must throw OverflowError when it does not, for
 * signed, unsigned, mixed-sign and widened operands.
 */
#include "core/Checked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kavrel::core {
namespace {

// Most cases sit exactly on a type's edge, such as 2147483646 + 1 reaching INT32_MAX, so a bound
// check that is off by one fails here.
TEST(Checked, ResultsThatFit) {
    EXPECT_EQ(CheckedAdd(2147483646, 1), 2147483647);
    EXPECT_EQ(CheckedAdd(5u, -1), 4u);  // mixed signs: checked on the mathematical result
    EXPECT_EQ(CheckedSubtract(0u, 0u), 0u);
    EXPECT_EQ(CheckedSubtract(-2147483647 - 1 + 1, 1), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(CheckedMultiply(uint32_t{0x10000}, uint32_t{0xFFFF}), 0xFFFF0000u);
    EXPECT_EQ(CheckedMultiply(-4, 5), -20);
    // The explicit int64_t argument sets the result type, so INT32_MAX + 1 gives 2147483648
    // instead of overflowing.
    EXPECT_EQ(CheckedAdd<int64_t>(std::numeric_limits<int32_t>::max(), 1), int64_t{2147483648});
    EXPECT_EQ(CheckedNarrow<uint8_t>(255), 255);
    EXPECT_EQ(CheckedNarrow<int32_t>(int64_t{-2147483648LL}), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(CheckedNarrow<uint32_t>(uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
    // The static_assert shows that CheckedAdd can be evaluated at compile time.
    static_assert(CheckedAdd(1, 2) == 3);
}

TEST(Checked, OverflowThrowsTheOverflowCategory) {
    EXPECT_THROW(CheckedAdd(std::numeric_limits<int32_t>::max(), 1), OverflowError);
    EXPECT_THROW(CheckedAdd(0xFFFFFFFFu, 1u), OverflowError);
    // 0u + -1 is mathematically -1, which is below the smallest unsigned value.
    EXPECT_THROW(CheckedAdd(0u, -1), OverflowError);
    EXPECT_THROW(CheckedSubtract(0u, 1u), OverflowError);
    EXPECT_THROW(CheckedSubtract(std::numeric_limits<int64_t>::min(), int64_t{1}), OverflowError);
    EXPECT_THROW(CheckedMultiply(0x10000u, 0x10000u), OverflowError);
    // INT32_MIN * -1 is 2147483648, one more than INT32_MAX.
    EXPECT_THROW(CheckedMultiply(std::numeric_limits<int32_t>::min(), -1), OverflowError);
    EXPECT_THROW(CheckedNarrow<uint8_t>(256), OverflowError);
    EXPECT_THROW(CheckedNarrow<uint32_t>(-1), OverflowError);
    // 0x80000000 is 2147483648, which does not fit in int32_t even though it fits in uint32_t.
    EXPECT_THROW(CheckedNarrow<int32_t>(uint32_t{0x80000000}), OverflowError);
    try {
        CheckedAdd(0xFFFFFFFFu, 1u);
    } catch (const OverflowError& e) {
        EXPECT_STREQ(e.what(), "Arithmetic operation resulted in an overflow.");
    }
}

}  // namespace
}  // namespace kavrel::core
