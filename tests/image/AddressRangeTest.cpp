/*
 * Checks AddressRange's default value, Length, ToString text and equality, and that a range whose
 * End lies below its Start throws OverflowError from both Length and ToString instead of wrapping.
 */
#include "core/Errors.h"
#include "core/image/AddressRange.h"

#include "support/ErrorAssertions.h"

#include <gtest/gtest.h>

namespace kavrel::core::image {
namespace {

TEST(AddressRangeTest, LengthTextAndEquality) {
    EXPECT_EQ(AddressRange{}, (AddressRange{0, 0}));
    EXPECT_EQ(AddressRange{}.ToString(), "AddressRange { Start = 0, End = 0, Length = 0 }");
    // Length is End minus Start, so this range is 0x80001000 - 0x80000000 = 0x1000 long.
    const AddressRange range{0x80000000, 0x80001000};
    EXPECT_EQ(range.Length(), 0x1000u);
    // ToString prints decimal values: 0x80000000 is 2147483648, and the length 0x1000 is 4096.
    EXPECT_EQ(range.ToString(), "AddressRange { Start = 2147483648, End = 2147487744, Length = 4096 }");
    EXPECT_NE(range, (AddressRange{0x80000000, 0x80001001}));
    EXPECT_EQ((AddressRange{0, 0xFFFFFFFF}).Length(), 0xFFFFFFFFu);
}

TEST(AddressRangeTest, ReversedRangeHasNoLengthEvenWhenPrinted) {
    // 0x0F - 0x10 would wrap to 0xFFFFFFFF in 32 bits; both calls must throw instead.
    const AddressRange reversed{0x10, 0x0F};
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<OverflowError>([&] { (void)reversed.Length(); },
                                                          "Arithmetic operation resulted in an overflow."));
    EXPECT_THROW((void)reversed.ToString(), OverflowError);
}

}  // namespace
}  // namespace kavrel::core::image
