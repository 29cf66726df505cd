#include "core/disassembly/PpcDisassemblyLimitExceededException.h"

#include "core/Text.h"

namespace kavrel::core::disassembly {

PpcDisassemblyLimitExceededException::PpcDisassemblyLimitExceededException(uint32_t entryPoint,
                                                                           int32_t maxInstructions,
                                                                           int32_t maxBytes,
                                                                           int32_t reachableInstructionCount,
                                                                           uint32_t nextReachableAddress,
                                                                           std::string_view advice)
    : InvalidOperationError(FormatMessage(entryPoint, maxInstructions, maxBytes, reachableInstructionCount,
                                          nextReachableAddress, advice)),
      entryPoint_(entryPoint),
      maxInstructions_(maxInstructions),
      maxBytes_(maxBytes),
      reachableInstructionCount_(reachableInstructionCount),
      nextReachableAddress_(nextReachableAddress) {}

std::string PpcDisassemblyLimitExceededException::FormatMessage(uint32_t entryPoint, int32_t maxInstructions,
                                                                int32_t maxBytes, int32_t reachableInstructionCount,
                                                                uint32_t nextReachableAddress, std::string_view advice) {
    // A negative byte budget prints as its 32-bit pattern, as hex formatting of a signed value does.
    return "Disassembly budget exhausted for 0x" + FormatHex8(entryPoint) + " after " +
           std::to_string(reachableInstructionCount) + " reachable instructions; next reachable address was 0x" +
           FormatHex8(nextReachableAddress) + " (maxInstructions=" + std::to_string(maxInstructions) +
           ", maxBytes=0x" + FormatHex(static_cast<uint32_t>(maxBytes)) + "). " + std::string(advice) +
           " before trusting the generated control flow.";
}

}  // namespace kavrel::core::disassembly
