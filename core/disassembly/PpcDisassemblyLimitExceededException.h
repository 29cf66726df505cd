#pragma once

#include "core/Errors.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::core::disassembly {

// A function walk ran out of its instruction budget. An invalid-operation error, so callers that
// probe speculative entries can treat it like any other recoverable failure of that category.
class PpcDisassemblyLimitExceededException : public InvalidOperationError {
public:
    // What the message tells the reader to do, when the caller knows no better way to raise the
    // budget than its own arguments.
    static constexpr std::string_view DefaultAdvice = "Increase the disassembly budget";

    // `advice` ends the message, followed by " before trusting the generated control flow.".
    PpcDisassemblyLimitExceededException(uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                                         int32_t reachableInstructionCount, uint32_t nextReachableAddress,
                                         std::string_view advice = DefaultAdvice);

    uint32_t EntryPoint() const { return entryPoint_; }
    int32_t MaxInstructions() const { return maxInstructions_; }
    int32_t MaxBytes() const { return maxBytes_; }
    // Distinct instructions reached when the budget ran out.
    int32_t ReachableInstructionCount() const { return reachableInstructionCount_; }
    // The address the walk was about to examine.
    uint32_t NextReachableAddress() const { return nextReachableAddress_; }

    static std::string FormatMessage(uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                                     int32_t reachableInstructionCount, uint32_t nextReachableAddress,
                                     std::string_view advice = DefaultAdvice);

private:
    uint32_t entryPoint_;
    int32_t maxInstructions_;
    int32_t maxBytes_;
    int32_t reachableInstructionCount_;
    uint32_t nextReachableAddress_;
};

}  // namespace kavrel::core::disassembly
