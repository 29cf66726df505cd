#include "core/Parallel.h"

#include "core/Errors.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::core {
namespace {

using Body = std::function<void(std::size_t)>;

// Every behaviour is checked on both loops: ParallelFor (oneTBB, or our own threads under
// ThreadSanitizer) and ParallelForOnOwnThreads, which must keep the same contract.
struct Backend {
    const char* Name;
    void (*Run)(std::size_t, std::size_t, int, const Body&);
};

class Parallel : public ::testing::TestWithParam<Backend> {
protected:
    static void For(std::size_t count, int degree, const Body& body) { GetParam().Run(0, count, degree, body); }
    static void For(std::size_t begin, std::size_t end, int degree, const Body& body) { GetParam().Run(begin, end, degree, body); }
};

INSTANTIATE_TEST_SUITE_P(Loops, Parallel,
                         ::testing::Values(Backend{"ParallelFor",
                                                   [](std::size_t b, std::size_t e, int d, const Body& f) { ParallelFor(b, e, d, f); }},
                                           Backend{"OwnThreads", ParallelForOnOwnThreads}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ParallelProcessors, ProcessorCountIsPositive) { EXPECT_GE(ProcessorCount(), 1); }

TEST_P(Parallel, EveryItemRunsOnce) {
    for (int degree : {1, 2, 4, 16}) {
        std::vector<std::atomic<int>> hits(1000);
        For(hits.size(), degree, [&](std::size_t i) { ++hits[i]; });
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "degree " << degree << " item " << i;
    }
    std::vector<std::size_t> seen;
    std::mutex mutex;
    For(10, 20, 4, [&](std::size_t i) {
        std::lock_guard lock(mutex);
        seen.push_back(i);
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::size_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    For(5, 5, 4, [](std::size_t) { FAIL() << "empty range ran"; });
    For(7, 3, 4, [](std::size_t) { FAIL() << "reversed range ran"; });
}

TEST_P(Parallel, SequentialPathRunsInOrderOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    for (int degree : {-1, 0, 1}) {
        std::vector<std::size_t> order;
        bool otherThread = false;
        For(50, degree, [&](std::size_t i) {
            order.push_back(i);
            otherThread |= std::this_thread::get_id() != caller;
        });
        ASSERT_EQ(order.size(), 50u);
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
        EXPECT_FALSE(otherThread) << "degree " << degree;
    }
    bool otherThread = false;
    For(1, 8, [&](std::size_t) { otherThread = std::this_thread::get_id() != caller; });
    EXPECT_FALSE(otherThread);
    // A sequential failure stops the loop where it happened.
    std::vector<std::size_t> ran;
    EXPECT_THROW(For(10, 1, [&](std::size_t i) {
        ran.push_back(i);
        if (i == 3) throw FormatError("bad item 3");
    }),
                 FormatError);
    EXPECT_EQ(ran.size(), 4u);
}

TEST_P(Parallel, DegreeBoundsTheThreadCount) {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    For(64, 2, [&](std::size_t) {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
    });
    EXPECT_LE(peak.load(), 2);
}

TEST_P(Parallel, SingleFailureIsRethrownAsItself) {
    try {
        For(100, 4, [](std::size_t i) {
            if (i == 42) throw InvalidDataError("Item 42 is corrupt.");
        });
        FAIL() << "no error";
    } catch (const AggregateError&) {
        FAIL() << "wrapped";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "Item 42 is corrupt.");
    }
}

TEST_P(Parallel, SeveralFailuresBecomeOneAggregateInItemOrder) {
    // Every item blocks until all have started, so all of them fail before any can stop the loop.
    constexpr int Items = 2;  // enough for the CI machine's two cores
    std::atomic<int> started{0};
    try {
        For(Items, Items, [&](std::size_t i) {
            ++started;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (started.load() < Items && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (i % 2 == 1) throw FormatError("m" + std::to_string(i));
            throw OverflowError("m" + std::to_string(i));
        });
        FAIL() << "no error";
    } catch (const AggregateError& e) {
        if (started.load() < Items) GTEST_SKIP() << "fewer than " << Items << " worker threads available";
        EXPECT_STREQ(e.what(), "One or more errors occurred. (m0) (m1)");
        ASSERT_EQ(e.InnerErrors().size(), 2u);
        EXPECT_THROW(std::rethrow_exception(e.InnerErrors()[0]), OverflowError);
        EXPECT_THROW(std::rethrow_exception(e.InnerErrors()[1]), FormatError);
    } catch (const std::exception& e) {
        if (started.load() < Items) GTEST_SKIP() << "fewer than " << Items << " worker threads available";
        FAIL() << "not aggregated: " << e.what();
    }
}

TEST_P(Parallel, NoNewItemsStartAfterAFailure) {
    std::atomic<int> ran{0};
    EXPECT_THROW(For(100000, 4, [&](std::size_t i) {
        ++ran;
        if (i == 0) throw InvalidOperationError("stop");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }),
                 InvalidOperationError);
    EXPECT_LT(ran.load(), 100000);
}

// The threads of this process, the calling one included (0 when they cannot be listed).
int ProcessThreadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count;
}

// An exit handler: ends the process with 0 once no thread but this one is left (a joined thread
// may take a moment to leave the list), with 1 when workers are still there after a while.
void ExitWhenNoWorkerIsLeft() {
    for (int wait = 0; wait < 1000; ++wait) {
        if (ProcessThreadCount() == 1) ::_exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::_exit(1);
}

// TBB's worker threads are joined as the program's static objects are destroyed, before the exit
// handlers registered ahead of its first loop. Left to end while TBB was unloaded, each was
// detached as it left, and the process rarely crashed on its way out after all its work. A process
// of its own, so that its first loop is this one.
TEST(ParallelProcessExit, NoWorkerThreadOutlivesTheProgram) {
    if (kavrel::testing::ThreadSanitizerBuild) {
        GTEST_SKIP() << "ThreadSanitizer: the loops run on threads of our own, which stay until the process ends";
    }
    if (ParallelDegree(4) < 2) GTEST_SKIP() << "one processor: no loop starts a worker thread";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(ExitWhenNoWorkerIsLeft);
            ParallelFor(64, 4, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

// The ordered loop: inOrder sees every index once, ascending, after its body; the sizes left by
// finished bodies still waiting for inOrder never pass the budget by more than the degree's worth
// of bodies (the last one taken saw less than the budget; only bodies running then can add more).
TEST(ParallelForOrdered, InOrderRunsAscendingAndThePendingSizeHolds) {
    for (const int degree : {1, 2, 8}) {
        for (const std::size_t budget : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
            SCOPED_TRACE(::testing::Message() << "degree " << degree << ", budget " << budget);
            constexpr std::size_t Count = 300;
            constexpr std::size_t MaxSize = 3;
            std::vector<std::atomic<int>> bodyDone(Count);
            std::atomic<std::size_t> held{0};
            std::atomic<std::size_t> maxHeld{0};
            std::vector<std::size_t> order;
            ParallelForOrdered(
                Count, degree, budget,
                [&](std::size_t i) {
                    // Uneven work (the first index slowest), so later indices often finish first.
                    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i == 0 ? 20000 : 200));
                    bodyDone[i] = 1;
                    const std::size_t size = i % MaxSize + 1;
                    const std::size_t now = held += size;
                    for (std::size_t seen = maxHeld.load(); now > seen && !maxHeld.compare_exchange_weak(seen, now);) {
                    }
                    return size;
                },
                [&](std::size_t i) {
                    EXPECT_EQ(bodyDone[i].load(), 1);
                    held -= i % MaxSize + 1;
                    order.push_back(i);
                });
            ASSERT_EQ(order.size(), Count);
            for (std::size_t i = 0; i < Count; ++i) EXPECT_EQ(order[i], i);
            EXPECT_LE(maxHeld.load(), degree <= 1 ? MaxSize : budget - 1 + static_cast<std::size_t>(degree) * MaxSize);
        }
    }
}

// A slow body holds the others back only once the budget is used up: with room for everything,
// every other index finishes while the first is still running. That needs workers besides the one
// running the first index, which a process on one processor would not get (the degree is capped at
// the parallelism TBB allows it); the test allows four threads, which take turns on one processor
// as well as they run side by side on four. Not a trick for the TBB loops: on one processor, TBB
// workers started under a raised limit keep the process's exit waiting once the limit drops back.
TEST(ParallelForOrdered, ASlowBodyDoesNotStallTheOthersWithinTheBudget) {
    const tbb::global_control fourThreads(tbb::global_control::max_allowed_parallelism, 4);
    ASSERT_EQ(ParallelDegree(4), 4);
    constexpr std::size_t Count = 200;
    std::atomic<std::size_t> finished{0};
    bool othersFinishedFirst = false;
    ParallelForOrdered(
        Count, 4, Count,
        [&](std::size_t i) {
            if (i == 0) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (finished.load() < Count - 1 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                othersFinishedFirst = finished.load() == Count - 1;
            }
            ++finished;
            return std::size_t{1};
        },
        [](std::size_t) {});
    EXPECT_TRUE(othersFinishedFirst);
}

// A degree far beyond the machine costs no threads: the workers are capped at the processor
// count.
TEST(ParallelForOrdered, HugeDegreeIsCapped) {
    std::mutex mutex;
    std::set<std::thread::id> workers;
    std::size_t next = 0;
    ParallelForOrdered(
        200, std::numeric_limits<int>::max(), std::numeric_limits<std::size_t>::max(),
        [&](std::size_t) {
            {
                std::lock_guard lock(mutex);
                workers.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            return std::size_t{1};
        },
        [&](std::size_t i) { EXPECT_EQ(i, next++); });
    EXPECT_EQ(next, 200u);
    EXPECT_LE(workers.size(), static_cast<std::size_t>(ProcessorCount()));
}

TEST(ParallelForOrdered, AFailureStopsTheLoopAndIsRethrownAsItself) {
    for (const int degree : {1, 4}) {
        SCOPED_TRACE(degree);
        std::atomic<int> bodies{0};
        std::vector<std::size_t> consumed;
        EXPECT_THROW(ParallelForOrdered(
                         1000, degree, 4,
                         [&](std::size_t i) {
                             ++bodies;
                             if (i == 10) throw kavrel::core::IoError("disk full");
                             return std::size_t{1};
                         },
                         [&](std::size_t i) { consumed.push_back(i); }),
                     kavrel::core::IoError);
        // Nothing after the failed index reaches inOrder, and the loop stopped early.
        for (const std::size_t i : consumed) EXPECT_LT(i, 10u);
        EXPECT_LT(bodies.load(), 1000);
    }
    // A failing consumer stops the workers too.
    std::atomic<int> bodies{0};
    EXPECT_THROW(ParallelForOrdered(
                     1000, 4, 4,
                     [&](std::size_t) {
                         ++bodies;
                         return std::size_t{1};
                     },
                     [&](std::size_t i) {
                         if (i == 5) throw kavrel::core::InvalidOperationError("writer failed");
                     }),
                 kavrel::core::InvalidOperationError);
    // The five consumed, at most budget - 1 + degree finished behind them, and the degree running.
    EXPECT_LE(bodies.load(), 5 + (4 - 1 + 4) + 4);
}

// Loops inside loops, and loops started by several threads at once, share the same workers; every
// caller also takes items itself, so none of them can wait forever for a busy worker.
TEST_P(Parallel, NestedAndConcurrentLoopsFinish) {
    std::vector<std::atomic<int>> hits(8 * 100);
    For(8, 4, [&](std::size_t i) { For(100, 4, [&](std::size_t j) { ++hits[i * 100 + j]; }); });
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;

    std::vector<std::atomic<int>> shared(3 * 500);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < 3; ++c) {
        callers.emplace_back([&, c] { For(c * 500, (c + 1) * 500, 3, [&](std::size_t i) { ++shared[i]; }); });
    }
    for (auto& caller : callers) caller.join();
    for (std::size_t i = 0; i < shared.size(); ++i) ASSERT_EQ(shared[i].load(), 1) << "item " << i;
}

TEST_P(Parallel, RangeEndingAtTheLargestIndexDoesNotWrap) {
    constexpr std::size_t Last = std::numeric_limits<std::size_t>::max();
    std::mutex mutex;
    std::multiset<std::size_t> seen;
    For(Last - 5, Last, 4, [&](std::size_t i) {
        std::lock_guard lock(mutex);
        seen.insert(i);
    });
    EXPECT_EQ(seen, (std::multiset<std::size_t>{Last - 5, Last - 4, Last - 3, Last - 2, Last - 1}));
}

}  // namespace
}  // namespace kavrel::core
