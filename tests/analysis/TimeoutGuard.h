#pragma once

// Runs a test body in a child process and fails when it does not finish in time, so that a
// regression into an endless loop is a test failure instead of a stuck test run.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace kavrel::testing {

// The body reports a wrong result with _exit(3); an escaping exception exits with 2.
inline void ExpectFinishesWithin(std::chrono::seconds limit, const std::function<void()>& body) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            body();
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "did not finish within " << limit.count() << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the body threw, 3: a result differed";
}

}  // namespace kavrel::testing
