#pragma once

// The quality counters of a translation run. "emit-build-shards" refuses a run whose counters are
// not zero.

#include <cstdint>
#include <string_view>

namespace kavrel::core::output {

struct TranslationQualityMetadata {
    // Guest instructions preserved as run-time traps, summed over all emitted functions.
    std::int32_t UnsupportedInstructionCount = 0;
    std::int32_t InvalidSsaFunctionCount = 0;

    // InvalidDataError "Translation quality counts cannot be negative in '<context>'." when a
    // counter is negative.
    void Validate(std::string_view context) const;

    bool operator==(const TranslationQualityMetadata&) const = default;
};

}  // namespace kavrel::core::output
