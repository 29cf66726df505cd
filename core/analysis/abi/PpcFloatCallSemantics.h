#pragma once

// How runtime helpers treat floating-point registers. A guest FPR holds either one double or a
// pair of singles, and the helpers differ in which form they produce and expect. The emitter uses
// these answers to convert operands and results between paired and scalar form, and the guest ABI
// inference uses the same answers to decide which FPR arguments and results of a guest function
// are scalar or paired, so both always agree.
//
// Every name comparison is ordinal and ignores letter case ("PPC_PsAdd" is "PPC_PSADD").
// Pure functions, safe on any thread.

#include <string_view>

namespace kavrel::core::analysis::abi {

class PpcFloatCallSemantics {
public:
    PpcFloatCallSemantics() = delete;

    // The helper's result is a paired-single value: every "PPC_Ps..." helper (six characters or
    // more) except "PPC_PsToScalar", plus "PPC_PsqL", "PPC_LoadPairedSingle" and "PPC_Fres".
    static bool IsPairedProducerTarget(std::string_view target) noexcept;

    // The helper takes paired-single operands: "PPC_Fres", every "PPC_Ps..." helper,
    // "PPC_LoadPairedSingle" and "PPC_PsqSt"; never "PPC_PsqL", "PPC_StorePairedSingle" or
    // "PPC_PsFromScalar".
    static bool IsPairedConsumerTarget(std::string_view target) noexcept;

    // The single-precision arithmetic helpers (fadds, fsubs, fmuls, fdivs and the fused forms).
    static bool IsSinglePrecisionConsumerTarget(std::string_view target) noexcept;

    // The helpers that take scalar float operands (a superset of the single-precision ones).
    static bool IsScalarFloatConsumerTarget(std::string_view target) noexcept;
};

}  // namespace kavrel::core::analysis::abi
