#pragma once

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace kavrel::core::image::testing {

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

}  // namespace kavrel::core::image::testing
