#pragma once

#include "core/Errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::core::disassembly {

// Where a walk that ran out of budget had gone astray: a raised budget would only walk further
// through what is not code.
struct PpcWalkStray {
    enum class StrayKind { LeftTextSections, NoInstruction };
    StrayKind Kind = StrayKind::LeftTextSections;
    // The first such address the walk reached, and the word there.
    uint32_t Address = 0;
    uint32_t Word = 0;

    bool operator==(const PpcWalkStray&) const = default;
};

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
    // A walk that went astray on its way says where, not how to raise the budget:
    //   "Function walk from 0x<entry> reached 0x<address>, outside the text sections, and did not end
    //   within <count> reachable instructions; 0x<entry> is not the start of a function, or its code
    //   runs on into 0x<address>."
    //   "Function walk from 0x<entry> reached 0x<address>, whose word 0x<word> decodes to no
    //   instruction, and did not end ..." (the same ending)
    // and, when the stray address is the entry itself, "Function walk from 0x<entry>, outside the
    // text sections, did not end within <count> reachable instructions; 0x<entry> is not the start
    // of a function." (or ", whose word 0x<word> decodes to no instruction,").
    PpcDisassemblyLimitExceededException(uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                                         int32_t reachableInstructionCount, uint32_t nextReachableAddress,
                                         PpcWalkStray stray);

    uint32_t EntryPoint() const { return entryPoint_; }
    int32_t MaxInstructions() const { return maxInstructions_; }
    int32_t MaxBytes() const { return maxBytes_; }
    // Distinct instructions reached when the budget ran out.
    int32_t ReachableInstructionCount() const { return reachableInstructionCount_; }
    // The address the walk was about to examine.
    uint32_t NextReachableAddress() const { return nextReachableAddress_; }
    // Set when the walk went astray (then the message is about that, not the budget).
    const std::optional<PpcWalkStray>& Stray() const { return stray_; }

    static std::string FormatMessage(uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                                     int32_t reachableInstructionCount, uint32_t nextReachableAddress,
                                     std::string_view advice = DefaultAdvice);
    static std::string FormatStrayMessage(uint32_t entryPoint, int32_t reachableInstructionCount,
                                          const PpcWalkStray& stray);

private:
    uint32_t entryPoint_;
    int32_t maxInstructions_;
    int32_t maxBytes_;
    int32_t reachableInstructionCount_;
    uint32_t nextReachableAddress_;
    std::optional<PpcWalkStray> stray_;
};

}  // namespace kavrel::core::disassembly
