#pragma once

// Counts and phase durations of one translation. The driver creates one per call, fills it while
// it works and hands it to the result, which holds it by identity; it is only read afterwards.

#include <chrono>
#include <cstdint>

namespace kavrel::core::translation {

class TranslationMetrics {
public:
    using Duration = std::chrono::steady_clock::duration;

    // Decoded guest instructions of the walk.
    std::int32_t PpcInstructionCount = 0;
    std::int32_t BasicBlockCount = 0;
    // Instructions and blocks of the IR after leaf inlining (of the given SSA when lowering).
    std::int32_t IrInstructionCount = 0;
    std::int32_t IrBlockCount = 0;
    // IrUndefined records among all lifted IR.
    std::int32_t UndefinedInstructionCount = 0;
    std::int32_t InlinedCallSites = 0;
    std::int32_t InlinedGuestInstructions = 0;

    Duration TotalTime{};
    Duration DisassemblyTime{};
    Duration BasicBlockTime{};
    // Lifting, including the count of IrUndefined records.
    Duration LiftTime{};
    // SSA conversion and its validation.
    Duration SsaTime{};
    Duration RepresentationTime{};
    Duration EmissionTime{};
};

}  // namespace kavrel::core::translation
