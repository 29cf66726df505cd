#pragma once

// What a whole-program translation did, as its summary lines report it.

#include <cstdint>
#include <optional>

namespace kavrel::core::program {

struct ProgramTranslationResult {
    // Functions committed by discovery.
    std::int64_t TranslatedCount = 0;
    // Unsupported instructions kept as run-time traps, as discovery counted them.
    std::int64_t UnsupportedInstructionCount = 0;
    // Removed stale files; absent without stale pruning.
    std::optional<std::int64_t> PrunedFileCount;
    // True when the metadata file was written, false when its bytes were already there; absent
    // without a metadata path.
    std::optional<bool> MetadataWritten;
    std::int64_t FilesUpdated = 0;
    std::int64_t FilesUnchanged = 0;

    bool operator==(const ProgramTranslationResult&) const = default;
};

}  // namespace kavrel::core::program
