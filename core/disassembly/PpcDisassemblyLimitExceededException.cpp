/*
 * Builds the message and the stored fields of the exception a function walk throws when it runs
 * out of budget. The two constructors keep the same numeric fields but write different messages:
 * one reports the exhausted budget and ends with the caller's advice, and the other reports where
 * the walk went astray and also keeps that stray location. Both formatters are static, so a caller
 * can produce the same text without throwing.
 */
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"

#include "core/Text.h"

namespace kavrel::core::disassembly {

// Budget form: stray_ stays empty, so Stray() lets a catcher tell plain exhaustion apart from a
// walk that went astray. The message is formatted first because the base class takes it as its
// only argument.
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

// Stray form: maxInstructions and maxBytes are still stored for callers, but the message leaves
// them out, since a larger budget would only walk further through what is not code.
PpcDisassemblyLimitExceededException::PpcDisassemblyLimitExceededException(uint32_t entryPoint,
                                                                           int32_t maxInstructions,
                                                                           int32_t maxBytes,
                                                                           int32_t reachableInstructionCount,
                                                                           uint32_t nextReachableAddress,
                                                                           PpcWalkStray stray)
    : InvalidOperationError(FormatStrayMessage(entryPoint, reachableInstructionCount, stray)),
      entryPoint_(entryPoint),
      maxInstructions_(maxInstructions),
      maxBytes_(maxBytes),
      reachableInstructionCount_(reachableInstructionCount),
      nextReachableAddress_(nextReachableAddress),
      stray_(stray) {}

std::string PpcDisassemblyLimitExceededException::FormatStrayMessage(uint32_t entryPoint,
                                                                     int32_t reachableInstructionCount,
                                                                     const PpcWalkStray& stray) {
    // Only a NoInstruction stray prints its word, because an address outside the text sections has
    // no instruction word worth quoting.
    const std::string what = stray.Kind == PpcWalkStray::StrayKind::LeftTextSections
                                 ? "outside the text sections"
                                 : "whose word 0x" + FormatHex8(stray.Word) + " decodes to no instruction";
    const std::string entry = "0x" + FormatHex8(entryPoint);
    const std::string count = std::to_string(reachableInstructionCount);
    // If the entry itself is the stray address, there is no second address to name, so the "or its
    // code runs on into" alternative is dropped.
    if (stray.Address == entryPoint) {
        return "Function walk from " + entry + ", " + what + ", did not end within " + count +
               " reachable instructions; " + entry + " is not the start of a function.";
    }
    const std::string address = "0x" + FormatHex8(stray.Address);
    // Example: entry 0x80003100, count 12 and a LeftTextSections stray at 0x80003140 give
    // "Function walk from 0x80003100 reached 0x80003140, outside the text sections, and did not
    // end within 12 reachable instructions; ...".
    return "Function walk from " + entry + " reached " + address + ", " + what + ", and did not end within " +
           count + " reachable instructions; " + entry + " is not the start of a function, or its code runs on into " +
           address + ".";
}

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
