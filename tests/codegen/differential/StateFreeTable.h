#pragma once

// What the generated state-free program exports to the differential: one entry per fixture leaf
// that got a state-free variant, with a host wrapper that calls that variant with the context's
// registers and stores its results back into the context.

#include <cstddef>
#include <cstdint>

struct CpuContext;

namespace kavrel::testing::codegen {

struct StateFreeLeafEntry {
    std::uint32_t Address;
    const char* Name;
    void (*CallStateFree)(CpuContext* ctx);
};

extern const StateFreeLeafEntry kStateFreeLeaves[];
extern const std::size_t kStateFreeLeafCount;

}  // namespace kavrel::testing::codegen
