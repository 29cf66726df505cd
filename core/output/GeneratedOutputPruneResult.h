#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::core::output {

// What one pruning pass did: the files it deleted and one warning per refused or failed deletion,
// in the order met.
struct GeneratedOutputPruneResult {
    std::int32_t RemovedFiles = 0;
    std::vector<std::string> Warnings{};

    // No files removed, no warnings.
    static const GeneratedOutputPruneResult& Empty() noexcept {
        static const GeneratedOutputPruneResult empty{};
        return empty;
    }

    bool operator==(const GeneratedOutputPruneResult&) const = default;
};

}  // namespace kavrel::core::output
