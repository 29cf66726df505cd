/*
 * Tests the error hierarchy. Each concrete error must reach the handler for its category, default
 * messages must match fixed text, AggregateError must join its inner messages in the order given,
 * and a wrapping error must keep its inner exception.
 */
#include "core/Errors.h"

#include <gtest/gtest.h>

namespace kavrel::core {
namespace {

TEST(Errors, CategoriesAreDistinguishableByCatch) {
    // The handlers go from specific categories to the Error base, so each throw lands in the first
    // category it derives from. KeyNotFoundError reaches only the final Error handler, and "none"
    // means nothing was thrown.
    auto category = [](auto thrower) -> std::string {
        try {
            thrower();
        } catch (const OverflowError&) {
            return "overflow";
        } catch (const FormatError&) {
            return "format";
        } catch (const ArgumentError&) {
            return "argument";
        } catch (const IoError&) {
            return "io";
        } catch (const Error&) {
            return "other";
        }
        return "none";
    };
    EXPECT_EQ(category([] { throw OverflowError(); }), "overflow");
    EXPECT_EQ(category([] { throw FormatError("x"); }), "format");
    EXPECT_EQ(category([] { throw ArgumentOutOfRangeError(); }), "argument");
    // DuplicateKeyError is caught as an ArgumentError, just like ArgumentOutOfRangeError.
    EXPECT_EQ(category([] { throw DuplicateKeyError("k"); }), "argument");
    EXPECT_EQ(category([] { throw EndOfStreamError(); }), "io");
    EXPECT_EQ(category([] { throw FileNotFoundError("f"); }), "io");
    EXPECT_EQ(category([] { throw KeyNotFoundError("k"); }), "other");
}

TEST(Errors, DefaultMessages) {
    EXPECT_STREQ(OverflowError().what(), "Arithmetic operation resulted in an overflow.");
    EXPECT_STREQ(ArgumentOutOfRangeError().what(), "Specified argument was out of the range of valid values.");
    // The key text is appended after the fixed message, exactly as it was passed.
    EXPECT_STREQ(DuplicateKeyError("0x80003100").what(),
                 "An item with the same key has already been added. Key: 0x80003100");
}

TEST(Errors, AggregateJoinsInnerMessagesInOrder) {
    // The aggregate's message is fixed text followed by each inner message in parentheses, in list
    // order; the inner errors themselves are kept as exception_ptrs.
    AggregateError error({std::make_exception_ptr(FormatError("m1")), std::make_exception_ptr(OverflowError("m2"))});
    EXPECT_STREQ(error.what(), "One or more errors occurred. (m1) (m2)");
    ASSERT_EQ(error.InnerErrors().size(), 2u);
}

TEST(Errors, InnerErrorIsKept) {
    auto inner = std::make_exception_ptr(EndOfStreamError());
    InvalidDataError outer("bad file", inner);
    // ExceptionMessage takes the exception_ptr returned by Inner() and yields the inner error's
    // default message.
    EXPECT_EQ(ExceptionMessage(outer.Inner()), "Unable to read beyond the end of the stream.");
}

}  // namespace
}  // namespace kavrel::core
