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
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kavrel::core {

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

    std::mutex errorsMutex;
    std::vector<std::pair<std::size_t, std::exception_ptr>> errors;
    std::atomic<bool> failed{false};

    // More slots than TBB has threads only earns a console warning from TBB; it cannot run faster.
    const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const int degree = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(maxDegree), std::max<std::size_t>(allowed, 1)));
    tbb::task_arena arena(degree);
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                if (failed.load(std::memory_order_relaxed)) return;
                try {
                    body(i);
                } catch (...) {
                    std::lock_guard lock(errorsMutex);
                    errors.emplace_back(i, std::current_exception());
                    failed.store(true, std::memory_order_relaxed);
                }
            }
        });
    });

    if (errors.empty()) return;
    if (errors.size() == 1) std::rethrow_exception(errors.front().second);
    std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::exception_ptr> inner;
    inner.reserve(errors.size());
    for (auto& [index, error] : errors) inner.push_back(std::move(error));
    throw AggregateError(std::move(inner));
}

}  // namespace kavrel::core
