#include "core/Parallel.h"

#include "core/Errors.h"

#include <sched.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KAVREL_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVREL_TSAN_ANNOTATIONS 1
#endif
#endif

#if defined(KAVREL_TSAN_ANNOTATIONS)
// Provided by the ThreadSanitizer runtime.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kavrel::core {

namespace {

// libtbb is not built with ThreadSanitizer, so TSan cannot see the happens-before edges TBB really
// provides (handing the loop to workers, waiting for them to finish) and
// would report every item's use of the caller's data as a race. These annotations restate those
// edges; they compile to nothing in other builds.
#if defined(KAVREL_TSAN_ANNOTATIONS)
inline void TsanAcquire(void* address) noexcept { __tsan_acquire(address); }
inline void TsanRelease(void* address) noexcept { __tsan_release(address); }
#else
inline void TsanAcquire(void*) noexcept {}
inline void TsanRelease(void*) noexcept {}
#endif

struct LoopState {
    char start = 0;  // caller, before the loop -> every range a thread runs
    char done = 0;   // every range a thread ran -> caller, after the loop
    std::mutex errorsMutex;
    std::vector<std::pair<std::size_t, std::exception_ptr>> errors;
    std::atomic<bool> failed{false};
};

// TBB copies the range body into each split task and recycles task memory between threads. The
// two pointers are therefore read and written with relaxed atomics: as plain fields TSan would
// report the reuse of a finished task's memory, whose ordering TBB provides out of its sight.
class RangeBody {
public:
    RangeBody(LoopState& state, const std::function<void(std::size_t)>& body) noexcept { Set(&state, &body); }
    RangeBody(const RangeBody& other) noexcept { Set(other.State(), other.Body()); }
    RangeBody& operator=(const RangeBody&) = delete;

    void operator()(const tbb::blocked_range<std::size_t>& range) const {
        LoopState& state = *State();
        const std::function<void(std::size_t)>& body = *Body();
        TsanAcquire(&state.start);
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (state.failed.load(std::memory_order_relaxed)) break;
            try {
                body(i);
            } catch (...) {
                std::lock_guard lock(state.errorsMutex);
                state.errors.emplace_back(i, std::current_exception());
                state.failed.store(true, std::memory_order_relaxed);
            }
        }
        TsanRelease(&state.done);
    }

private:
    void Set(LoopState* state, const std::function<void(std::size_t)>* body) noexcept {
        __atomic_store_n(&state_, state, __ATOMIC_RELAXED);
        __atomic_store_n(&body_, body, __ATOMIC_RELAXED);
    }
    LoopState* State() const noexcept { return __atomic_load_n(&state_, __ATOMIC_RELAXED); }
    const std::function<void(std::size_t)>* Body() const noexcept { return __atomic_load_n(&body_, __ATOMIC_RELAXED); }

    LoopState* state_;
    const std::function<void(std::size_t)>* body_;
};

}  // namespace

int ProcessorCount() noexcept {
    // The affinity mask is what the process may really use (containers, taskset); machines with
    // more CPUs than the default cpu_set_t holds need a larger dynamically sized set.
    for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            if (count > 0) return count;
            break;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) break;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

void ParallelFor(std::size_t count, int maxDegree, const std::function<void(std::size_t)>& body) {
    ParallelFor(0, count, maxDegree, body);
}

void ParallelFor(std::size_t begin, std::size_t end, int maxDegree, const std::function<void(std::size_t)>& body) {
    if (end <= begin) return;
    if (maxDegree <= 1 || end - begin == 1) {
        for (std::size_t i = begin; i < end; ++i) body(i);
        return;
    }

    LoopState state;
    auto& errors = state.errors;

    // More slots than TBB has threads only earns a console warning from TBB; it cannot run faster.
    const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const int degree = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(maxDegree), std::max<std::size_t>(allowed, 1)));
    tbb::task_arena arena(degree);
    TsanRelease(&state.start);
    arena.execute([&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1), RangeBody(state, body)); });
    TsanAcquire(&state.done);

    if (errors.empty()) return;
    if (errors.size() == 1) std::rethrow_exception(errors.front().second);
    std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::exception_ptr> inner;
    inner.reserve(errors.size());
    for (auto& [index, error] : errors) inner.push_back(std::move(error));
    throw AggregateError(std::move(inner));
}

namespace {

// Failures in index order: one is rethrown as itself, several as one AggregateError.
[[noreturn]] void RethrowFailures(std::vector<std::pair<std::size_t, std::exception_ptr>> errors) {
    if (errors.size() == 1) std::rethrow_exception(errors.front().second);
    std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::exception_ptr> inner;
    inner.reserve(errors.size());
    for (auto& [index, error] : errors) inner.push_back(std::move(error));
    throw AggregateError(std::move(inner));
}

}  // namespace

void ParallelForOrdered(std::size_t count, int maxDegree, std::size_t maxPending,
                        const std::function<void(std::size_t)>& body, const std::function<void(std::size_t)>& inOrder) {
    if (count == 0) return;
    if (maxDegree <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
            inOrder(i);
        }
        return;
    }

    const std::size_t window = std::max<std::size_t>(maxPending, 1);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;      // the next index a worker takes
    std::size_t consumed = 0;  // the next index inOrder runs for
    std::vector<char> done(window, 0);
    bool failed = false;
    std::vector<std::pair<std::size_t, std::exception_ptr>> errors;

    const auto fail = [&](std::size_t index, std::exception_ptr error) {
        std::lock_guard lock(mutex);
        errors.emplace_back(index, std::move(error));
        failed = true;
        changed.notify_all();
    };

    // Workers block only on the window, never on each other: every taken index below `next` is
    // run by a live worker, so the index inOrder waits for always finishes.
    const auto worker = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return failed || next >= count || next < consumed + window; });
                if (failed || next >= count) return;
                index = next++;
            }
            try {
                body(index);
            } catch (...) {
                fail(index, std::current_exception());
                return;
            }
            std::lock_guard lock(mutex);
            done[index % window] = 1;
            changed.notify_all();
        }
    };

    const std::size_t workerCount = std::min<std::size_t>(static_cast<std::size_t>(maxDegree), count);
    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    const auto joinAll = [&] {
        for (std::thread& thread : workers) thread.join();
    };
    try {
        for (std::size_t w = 0; w < workerCount; ++w) workers.emplace_back(worker);
    } catch (const std::system_error& error) {
        {
            std::lock_guard lock(mutex);
            failed = true;
            changed.notify_all();
        }
        joinAll();
        throw InvalidOperationError(std::string("Could not start a worker thread: ") + error.what());
    }

    while (consumed < count) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return failed || done[consumed % window] != 0; });
            if (failed) break;
        }
        try {
            inOrder(consumed);
        } catch (...) {
            fail(consumed, std::current_exception());
            break;
        }
        std::lock_guard lock(mutex);
        done[consumed % window] = 0;
        ++consumed;
        changed.notify_all();
    }
    joinAll();
    if (!errors.empty()) RethrowFailures(std::move(errors));
}

}  // namespace kavrel::core
