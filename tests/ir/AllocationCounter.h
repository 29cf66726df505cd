#pragma once

// Counts global operator new calls made while a ScopedAllocationCount is alive (all threads).

namespace kavrel::testing {

class ScopedAllocationCount {
public:
    ScopedAllocationCount();
    ~ScopedAllocationCount();
    ScopedAllocationCount(const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator=(const ScopedAllocationCount&) = delete;

    long Count() const;
};

}  // namespace kavrel::testing
