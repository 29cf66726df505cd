/*
 * Tests Lazy under contention. Sixteen threads released together must see the factory run once and
 * must share one stored value. A throwing factory must give the same exception object to every
 * caller, including later ones, without running again. A factory that reads its own Lazy must
 * throw InvalidOperationError.
 */
#include "core/Lazy.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::core {
namespace {

constexpr int Threads = 16;

// Starts Threads threads that all call body at the same moment.
template <typename Body>
void RunTogether(Body body) {
    // The barrier holds every thread until all sixteen have arrived, so they race on the first
    // Value call instead of arriving one by one.
    std::barrier start(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(Lazy, FactoryRunsOnceUnder16Threads) {
    std::atomic<int> calls{0};
    Lazy<std::string> value([&] {
        ++calls;
        // The sleep keeps the factory running while the other threads call Value, so they must
        // wait rather than start their own run.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("built");
    });
    EXPECT_FALSE(value.IsValueCreated());
    std::vector<const std::string*> seen(Threads);
    RunTogether([&](int t) { seen[static_cast<std::size_t>(t)] = &value.Value(); });
    EXPECT_EQ(calls.load(), 1);
    // Equal addresses show that every caller got a reference to one stored string, not its own
    // copy.
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(*value, "built");
    EXPECT_TRUE(value.IsValueCreated());
}

TEST(Lazy, ThrowingFactoryRethrowsTheSameErrorToEveryone) {
    std::atomic<int> calls{0};
    Lazy<int> value([&]() -> int {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw InvalidDataError("Bad table.");
    });
    std::vector<const void*> errors(Threads);
    RunTogether([&](int t) {
        try {
            (void)value.Value();
        } catch (const InvalidDataError& e) {
            // Each thread records the address of the object it caught, so equal addresses mean one
            // shared exception object.
            errors[static_cast<std::size_t>(t)] = &e;  // the address identifies the exception object
        }
    });
    EXPECT_EQ(calls.load(), 1);
    for (const auto* e : errors) {
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(e, errors.front());
    }
    EXPECT_THROW((void)value.Value(), InvalidDataError);  // later callers too, still without a rerun
    EXPECT_EQ(calls.load(), 1);
    // A failed factory leaves no value created.
    EXPECT_FALSE(value.IsValueCreated());
}

TEST(Lazy, ReentrantFactoryIsAnError) {
    Lazy<int>* self = nullptr;
    // self is set after construction, and the lambda captures it by reference, so the factory
    // reaches its own Lazy. Value throws on the first call and on every later call.
    Lazy<int> value([&] { return self->Value() + 1; });
    self = &value;
    EXPECT_THROW((void)value.Value(), InvalidOperationError);
    EXPECT_THROW((void)value.Value(), InvalidOperationError);
}

}  // namespace
}  // namespace kavrel::core
