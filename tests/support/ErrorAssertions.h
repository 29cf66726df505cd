#pragma once

// Checks of the errors the code under test throws: the exact category and message.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>

namespace kavrel::testing {

// Runs `action` and checks that it throws exactly the error category E with the given message.
template <typename E, typename F>
::testing::AssertionResult ThrowsWithMessage(F&& action, const std::string& message) {
    try {
        action();
    } catch (const E& error) {
        if (error.what() == message) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "message was \"" << error.what() << "\", expected \"" << message
                                             << "\"";
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "wrong error category, message \"" << error.what() << "\"";
    }
    return ::testing::AssertionFailure() << "nothing was thrown";
}

// The message of the error of category E that `action` throws; "<none>" when nothing is thrown and
// "<other: message>" for an error of another category.
template <class E, class Action>
std::string ThrownMessage(Action&& action) {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("<other: ") + error.what() + ">";
    }
    return "<none>";
}

// True when `text` is one line: `expected` and its line end or, with `startOnly` (for a reason the
// platform words), a line that begins with `expected`.
inline ::testing::AssertionResult IsOneLine(const std::string& text, const std::string& expected, bool startOnly) {
    const bool match = startOnly ? text.starts_with(expected) && std::count(text.begin(), text.end(), '\n') == 1 &&
                                       text.ends_with('\n')
                                 : text == expected + "\n";
    if (match) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got \"" << text << "\", expected one line "
                                         << (startOnly ? "beginning with " : "") << "\"" << expected << "\"";
}

}  // namespace kavrel::testing
