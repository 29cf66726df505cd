#pragma once

// The one parallel loop of kavrel, on oneTBB. A loop runs in its own task arena, so it never uses
// more than maxDegree threads (the calling thread included) whatever else the process runs.
//
// maxDegree <= 1, or at most one item, runs every item on the calling thread, in order, and an
// exception simply propagates (the later items do not run). Otherwise items run concurrently in no
// particular order; after the first failure no further items are started (those already running
// finish), and then a single failure is rethrown as itself while several become one AggregateError
// "One or more errors occurred. (m1) (m2) ..." with the failures in item order.
//
// TBB's worker threads are joined as the process's static objects are destroyed (before the exit
// handlers registered ahead of the first loop), not left to end while TBB is unloaded.
//
// ThreadSanitizer builds run the loops on threads of our own instead (ParallelForOnOwnThreads):
// Debian's libtbb is not built with TSan, which would see neither how TBB hands work to its threads
// nor how it recycles their memory, and so could not tell real races from TBB's own.

#include <cstddef>
#include <functional>

namespace kavrel::core {

// Processors this process may run on (its affinity mask), never 0.
int ProcessorCount() noexcept;

// The threads a loop asked for maxDegree really runs on, the calling thread included: 1 for a
// degree of 1 or less, else maxDegree capped at the parallelism TBB allows the process (by default
// its processor count).
int ParallelDegree(int maxDegree) noexcept;

// Runs body(i) for every i in [0, count).
void ParallelFor(std::size_t count, int maxDegree, const std::function<void(std::size_t)>& body);

// Runs body(i) for every i in the half-open range [begin, end) (nothing when end <= begin).
void ParallelFor(std::size_t begin, std::size_t end, int maxDegree, const std::function<void(std::size_t)>& body);

// The same loop, with the same contract, on a process-wide pool of our own threads (made on demand,
// with the thread stack size requested of TBB); every hand-off goes through a mutex. ParallelFor
// uses it in ThreadSanitizer builds; it is built everywhere so its tests run in every build.
void ParallelForOnOwnThreads(std::size_t begin, std::size_t end, int maxDegree,
                             const std::function<void(std::size_t)>& body);

// Runs body(i) for every i in [0, count) on up to ParallelDegree(maxDegree) worker threads that
// take the indices in ascending order, and inOrder(i) on the calling thread strictly in ascending
// order, each after its body(i) has finished. body(i) returns the size of what it leaves for
// inOrder(i) (the bytes of a text, say); a worker takes a further index only while the sizes left
// by finished bodies that have not yet passed inOrder add up to less than maxPendingSize (at least
// 1). So what waits is bounded by maxPendingSize plus what the workers' bodies leave, however
// uneven the work is, while a slow body holds the others back only once that much has piled up
// behind it.
//
// maxDegree <= 1 runs body(i), inOrder(i) for each i in order on the calling thread. Otherwise,
// after the first failure (of a body or of inOrder) no further index is taken, the workers finish
// what they run and are joined, and then the failures are rethrown as ParallelFor does.
void ParallelForOrdered(std::size_t count, int maxDegree, std::size_t maxPendingSize,
                        const std::function<std::size_t(std::size_t)>& body,
                        const std::function<void(std::size_t)>& inOrder);

}  // namespace kavrel::core
