#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacement operators live in their own file so that the compiler never inlines them into
// callers (which would trip its new/free mismatch warning).

namespace {
std::atomic<int> armed{0};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (armed.load(std::memory_order_relaxed) != 0) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kavrel::testing {

ScopedAllocationCount::ScopedAllocationCount() {
    allocations.store(0);
    armed.fetch_add(1);
}

ScopedAllocationCount::~ScopedAllocationCount() { armed.fetch_sub(1); }

long ScopedAllocationCount::Count() const { return allocations.load(); }

}  // namespace kavrel::testing
