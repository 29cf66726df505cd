#pragma once

// What the build graph needs to register and call one generated function.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::core::output {

struct BaseTranslationFunctionBuildMetadata {
    std::string Symbol{};
    bool PreservesNonvolatileFprs = false;
    std::uint32_t NonvolatileFprWriteMask = 0;
    // The emitted direct call targets, in the order the emitter recorded them.
    std::vector<std::uint32_t> DirectCallDependencies{};
    // The guest-ABI marker text without its "// " prefix; absent when the marker was blank.
    std::optional<std::string> GuestAbiComment{};
    // IR instructions over all blocks of the function's SSA form (the shard partitioner's weight).
    std::int32_t EstimatedIrInstructions = 0;

    bool operator==(const BaseTranslationFunctionBuildMetadata&) const = default;
};

}  // namespace kavrel::core::output
