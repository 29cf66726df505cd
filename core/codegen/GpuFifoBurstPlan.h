#pragma once

// Stores to the write-gather pipe (the 256-byte window at 0xCC008000) that emission writes as FIFO
// writes, and the runs of them it collects into one burst: four or more known pipe stores in one
// block with only register arithmetic between them. The plan is built once per function before
// the body is written and read while each instruction is written.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

struct GpuFifoStoreInfo {
    // A single-precision float store.
    bool IsFloat = false;
    // 1, 2 or 4.
    std::int32_t ByteLength = 0;

    bool operator==(const GpuFifoStoreInfo&) const = default;
};

struct GpuFifoBurstRun {
    // "zul_fifo_burst_" + the run's number in the function, from 0 in plan order.
    std::string BufferName{};
    // The sum of the byte lengths of the run's stores.
    std::int32_t TotalBytes = 0;

    bool operator==(const GpuFifoBurstRun&) const = default;
};

struct GpuFifoBurstSlot {
    GpuFifoBurstRun Run{};
    // The store's first byte in the buffer.
    std::int32_t ByteOffset = 0;
    GpuFifoStoreInfo Store{};

    bool operator==(const GpuFifoBurstSlot&) const = default;
};

class GpuFifoBurstPlan {
public:
    using Key = std::pair<std::string, std::size_t>;  // block label, index in the block

    std::map<Key, GpuFifoBurstSlot> Slots{};
    // The run whose last store is at the key.
    std::map<Key, GpuFifoBurstRun> Completions{};
    std::vector<GpuFifoBurstRun> Runs{};

    const GpuFifoBurstSlot* Slot(const std::string& block, std::size_t index) const;
    const GpuFifoBurstRun* Completion(const std::string& block, std::size_t index) const;

    static const std::shared_ptr<const GpuFifoBurstPlan>& Empty();
};

}  // namespace kavrel::core::codegen
