#pragma once

// Checks of the errors the code under test throws: the exact category and message.

#include <gtest/gtest.h>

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

}  // namespace kavrel::testing
