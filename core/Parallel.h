#pragma once

// The one parallel loop of kavrel, on oneTBB. A loop runs in its own task arena, so it never uses
// more than maxDegree threads (the calling thread included) whatever else the process runs.
//
// maxDegree <= 1, or at most one item, runs every item on the calling thread, in order, and an
// exception simply propagates (the later items do not run). Otherwise items run concurrently in no
// particular order; after the first failure no further items are started (those already running
// finish), and then a single failure is rethrown as itself while several become one AggregateError
// "One or more errors occurred. (m1) (m2) ..." with the failures in item order.

#include <cstddef>
#include <functional>

namespace kavrel::core {

// Processors this process may run on (its affinity mask), never 0.
int ProcessorCount() noexcept;

// Runs body(i) for every i in [0, count).
void ParallelFor(std::size_t count, int maxDegree, const std::function<void(std::size_t)>& body);

// Runs body(i) for every i in the half-open range [begin, end) (nothing when end <= begin).
void ParallelFor(std::size_t begin, std::size_t end, int maxDegree, const std::function<void(std::size_t)>& body);

}  // namespace kavrel::core
