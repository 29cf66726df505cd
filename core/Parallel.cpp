#include "core/Parallel.h"

#include "core/Errors.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KAVREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVREL_THREAD_SANITIZER 1
#endif
#endif

namespace kavrel::core {

namespace {

using Body = std::function<void(std::size_t)>;

// Failures in index order: one is rethrown as itself, several as one AggregateError.
[[noreturn]] void RethrowFailures(std::vector<std::pair<std::size_t, std::exception_ptr>> errors) {
    if (errors.size() == 1) std::rethrow_exception(errors.front().second);
    std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::exception_ptr> inner;
    inner.reserve(errors.size());
    for (auto& [index, error] : errors) inner.push_back(std::move(error));
    throw AggregateError(std::move(inner));
}

struct LoopState {
    std::mutex errorsMutex;
    std::vector<std::pair<std::size_t, std::exception_ptr>> errors;
    std::atomic<bool> failed{false};

    void RunItem(const Body& body, std::size_t i) {
        try {
            body(i);
        } catch (...) {
            std::lock_guard lock(errorsMutex);
            errors.emplace_back(i, std::current_exception());
            failed.store(true, std::memory_order_relaxed);
        }
    }

    // After the loop.
    void ThrowFailures() {
        if (!errors.empty()) RethrowFailures(std::move(errors));
    }
};

#if !defined(KAVREL_THREAD_SANITIZER)
// Left to itself, TBB ends its worker threads only while the process unloads it, waking each one
// and detaching it as it leaves. glibc's pthread_detach reads the thread after marking it
// detached; a worker already gone by then may have had its stack unmapped (ours exceed glibc's
// stack cache), and the process crashed, rarely, on its way out after all its work. So the first
// loop takes a handle on the pool, and the workers are joined while the static objects are
// destroyed, before TBB is unloaded. TBB declines (and ends them as before) while another thread
// still uses it. A child made by fork has none of the workers, which it would wait for forever.
class WorkerPoolJoin {
public:
    WorkerPoolJoin() : handle_(tbb::attach{}), process_(::getpid()) {}
    WorkerPoolJoin(const WorkerPoolJoin&) = delete;
    WorkerPoolJoin& operator=(const WorkerPoolJoin&) = delete;
    ~WorkerPoolJoin() {
        if (::getpid() == process_) (void)tbb::finalize(handle_, std::nothrow);
    }

private:
    tbb::task_scheduler_handle handle_;
    pid_t process_;
};

// TBB copies the range body into each split task; it only carries two pointers.
class RangeBody {
public:
    RangeBody(LoopState& state, const Body& body) noexcept : state_(&state), body_(&body) {}

    void operator()(const tbb::blocked_range<std::size_t>& range) const {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (state_->failed.load(std::memory_order_relaxed)) break;
            state_->RunItem(*body_, i);
        }
    }

private:
    LoopState* state_;
    const Body* body_;
};
#endif

// ---- The loop on threads of our own -------------------------------------------------------------

// One loop in progress. The caller owns it (on its stack) and leaves only once no worker is in it.
struct Job {
    LoopState* State;
    const Body* Items;
    std::atomic<std::size_t> Next;
    std::size_t End;
    int OpenSlots = 0;  // workers that may still join (pool mutex)
    int Active = 0;     // workers inside (pool mutex)

    // Takes items until none are left or one has failed; never counts past End, so a range
    // ending at SIZE_MAX cannot wrap around.
    void RunItems() {
        std::size_t i = Next.load(std::memory_order_relaxed);
        for (;;) {
            if (State->failed.load(std::memory_order_relaxed)) return;
            do {
                if (i >= End) return;
            } while (!Next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
            State->RunItem(*Items, i);
            i = Next.load(std::memory_order_relaxed);
        }
    }
};

// Workers are made on demand up to the largest degree asked for, live for the whole process and
// wait on one condition variable. Every hand-off (publishing a job, joining it, leaving it) goes
// through the pool's mutex, so tools that watch the standard primitives see all of it. The caller
// of a loop always takes items itself, so a loop finishes even when every worker is busy (nested or
// concurrent loops).
class OwnThreadPool {
public:
    static OwnThreadPool& Instance() {
        // Never destroyed: idle workers still wait on it while the process exits.
        static OwnThreadPool* const pool = new OwnThreadPool();
        return *pool;
    }

    void Run(Job& job, int workers) {
        {
            const std::lock_guard lock(mutex_);
            Grow(static_cast<std::size_t>(workers));
            if (workers > 0 && threads_ > 0) {
                job.OpenSlots = workers;
                pending_.push_back(&job);
            }
        }
        work_.notify_all();
        job.RunItems();
        std::unique_lock lock(mutex_);
        if (job.OpenSlots > 0) {
            pending_.erase(std::find(pending_.begin(), pending_.end(), &job));
            job.OpenSlots = 0;
        }
        finished_.wait(lock, [&] { return job.Active == 0; });
    }

private:
    // Under the mutex. A thread that cannot be made leaves the work to the threads there are.
    void Grow(std::size_t workers) {
        while (threads_ < workers) {
            // Workers get the stack size requested of TBB (deep analyses ask for a large one).
            const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
            pthread_attr_t attributes;
            if (pthread_attr_init(&attributes) != 0) return;
            if (stack > 0) pthread_attr_setstacksize(&attributes, stack);
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            const int created = pthread_create(
                &thread, &attributes,
                [](void* pool) -> void* {
                    static_cast<OwnThreadPool*>(pool)->Work();
                    return nullptr;
                },
                this);
            pthread_attr_destroy(&attributes);
            if (created != 0) return;
            ++threads_;
        }
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !pending_.empty(); });
            Job& job = *pending_.front();
            if (--job.OpenSlots == 0) pending_.pop_front();
            ++job.Active;
            lock.unlock();
            job.RunItems();
            lock.lock();
            if (--job.Active == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;      // a job has open slots
    std::condition_variable finished_;  // a job's last worker left
    std::deque<Job*> pending_;          // jobs with open slots, oldest first
    std::size_t threads_ = 0;
};

}  // namespace

int ParallelDegree(int maxDegree) noexcept {
    // More threads than TBB allows the process (the processors it may run on) cannot run faster,
    // and an arena asked for more only earns a console warning from TBB.
    if (maxDegree <= 1) return 1;
    const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(maxDegree), std::max<std::size_t>(allowed, 1)));
}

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

void ParallelFor(std::size_t count, int maxDegree, const Body& body) { ParallelFor(0, count, maxDegree, body); }

void ParallelFor(std::size_t begin, std::size_t end, int maxDegree, const Body& body) {
#if defined(KAVREL_THREAD_SANITIZER)
    // Debian's libtbb is not built with ThreadSanitizer, so TSan cannot see how TBB hands a loop to
    // its workers or recycles their task memory; on our own threads it sees every hand-off.
    ParallelForOnOwnThreads(begin, end, maxDegree, body);
#else
    if (end <= begin) return;
    if (maxDegree <= 1 || end - begin == 1) {
        for (std::size_t i = begin; i < end; ++i) body(i);
        return;
    }
    static WorkerPoolJoin pool;
    LoopState state;
    tbb::task_arena arena(ParallelDegree(maxDegree));
    arena.execute([&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1), RangeBody(state, body)); });
    state.ThrowFailures();
#endif
}

void ParallelForOnOwnThreads(std::size_t begin, std::size_t end, int maxDegree, const Body& body) {
    if (end <= begin) return;
    if (maxDegree <= 1 || end - begin == 1) {
        for (std::size_t i = begin; i < end; ++i) body(i);
        return;
    }
    LoopState state;
    const std::size_t degree = std::min<std::size_t>(static_cast<std::size_t>(ParallelDegree(maxDegree)), end - begin);
    Job job{&state, &body, {begin}, end};
    OwnThreadPool::Instance().Run(job, static_cast<int>(degree) - 1);
    state.ThrowFailures();
}

void ParallelForOrdered(std::size_t count, int maxDegree, std::size_t maxPendingSize,
                        const std::function<std::size_t(std::size_t)>& body,
                        const std::function<void(std::size_t)>& inOrder) {
    if (count == 0) return;
    if (maxDegree <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
            inOrder(i);
        }
        return;
    }

    const std::size_t budget = std::max<std::size_t>(maxPendingSize, 1);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;      // the next index a worker takes
    std::size_t consumed = 0;  // the next index inOrder runs for
    std::size_t pending = 0;   // sizes left by finished bodies not yet through inOrder
    std::vector<std::size_t> sizes(count, 0);
    std::vector<char> done(count, 0);
    bool failed = false;
    std::vector<std::pair<std::size_t, std::exception_ptr>> errors;

    const auto fail = [&](std::size_t index, std::exception_ptr error) {
        std::lock_guard lock(mutex);
        errors.emplace_back(index, std::move(error));
        failed = true;
        changed.notify_all();
    };

    // Workers block only on the pending size, never on each other: every taken index below `next`
    // is run by a live worker, so the index inOrder waits for always finishes and frees its size.
    const auto worker = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return failed || next >= count || pending < budget; });
                if (failed || next >= count) return;
                index = next++;
            }
            std::size_t size = 0;
            try {
                size = body(index);
            } catch (...) {
                fail(index, std::current_exception());
                return;
            }
            std::lock_guard lock(mutex);
            sizes[index] = size;
            pending += size;
            done[index] = 1;
            // Only the consumer waits for this index; workers wait for sizes to drop.
            if (index == consumed) changed.notify_all();
        }
    };

    const std::size_t workerCount = std::min<std::size_t>(static_cast<std::size_t>(ParallelDegree(maxDegree)), count);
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
            changed.wait(lock, [&] { return failed || done[consumed] != 0; });
            if (failed) break;
        }
        try {
            inOrder(consumed);
        } catch (...) {
            fail(consumed, std::current_exception());
            break;
        }
        std::lock_guard lock(mutex);
        const bool wasFull = pending >= budget;
        pending -= sizes[consumed];
        ++consumed;
        if (wasFull && pending < budget) changed.notify_all();
    }
    joinAll();
    if (!errors.empty()) RethrowFailures(std::move(errors));
}

}  // namespace kavrel::core
