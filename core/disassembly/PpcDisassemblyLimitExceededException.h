#pragma once

#include "core/Errors.h"

#include <cstdint>
#include <string>

namespace kavrel::core::disassembly {

// A function walk ran out of its instruction budget. An invalid-operation error, so callers that
// probe speculative entries can treat it like any other recoverable failure of that category.
class PpcDisassemblyLimitExceededException : public InvalidOperationError {
public:
    PpcDisassemblyLimitExceededException(uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                                         int32_t reachableInstructionCount, uint32_t nextReachableAddress);

    uint32_t EntryPoint() const { return entryPoint_; }
    int32_t MaxInstructions() const { return maxInstructions_; }
    int32_t MaxBytes() const { return maxBytes_; }
    // Distinct instructions reached when the budget ran out.
    int32_t ReachableInstructionCount() const { return reachableInstructionCount_; }
    // The address the walk was about to examine.
    uint32_t NextReachableAddress() const { return nextReachableAddress_; }

    static std::string FormatMessage(uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                                     int32_t reachableInstructionCount, uint32_t nextReachableAddress);

private:
    uint32_t entryPoint_;
    int32_t maxInstructions_;
    int32_t maxBytes_;
    int32_t reachableInstructionCount_;
    uint32_t nextReachableAddress_;
};

}  // namespace kavrel::core::disassembly
