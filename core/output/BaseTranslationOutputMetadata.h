#pragma once

// The translation output metadata: everything one "translate-recursive" run generated (one entry
// per function file), its quality counters and where its source bundle lies. "emit-build-shards"
// builds the shard graph from it; the pruner reads the previous run's to know what it may delete.
// Read and written by BaseTranslationOutputMetadataFile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output/BaseTranslationFunctionMetadata.h"
#include "core/output/TranslationQualityMetadata.h"

namespace kavrel::core::output {

struct BaseTranslationOutputMetadata {
    static constexpr std::string_view FormatName = "zul-base-translation-output";
    static constexpr std::int32_t CurrentFormatVersion = 2;

    std::string Format{};
    std::int32_t FormatVersion = 0;
    // No reader looks at it; the driver supplies none.
    std::optional<std::string> TranslationIdentityHash{};
    // Absent only in a file that lacks it (such a file is refused on reading).
    std::optional<TranslationQualityMetadata> Quality{};
    // Sorted by relative path (ordinal) when made by Create.
    std::vector<BaseTranslationFunctionMetadata> Functions{};
    // Relative to the metadata file's directory, "/" separators; absent when no bundle was written.
    std::optional<std::string> SourceBundlePath{};
    // The content digest of the runtime native index the translation was made with (64 lower-case
    // hex digits): the build compares it with the index on disk. Absent in a file an earlier
    // kavrel wrote.
    std::optional<std::string> NativeIndexDigest{};

    // The document with format and version filled in and the entries sorted by relative path
    // (ordinal, stable). InvalidOperationError "Base translation output metadata cannot be empty."
    // for no entries, InvalidDataError for negative counters, InvalidOperationError "Base
    // translation output metadata contains duplicate path '<path>'." for two paths that differ at
    // most in letter case.
    static BaseTranslationOutputMetadata Create(std::vector<BaseTranslationFunctionMetadata> functions,
                                                const TranslationQualityMetadata& quality,
                                                std::optional<std::string> identityHash,
                                                std::optional<std::string> sourceBundlePath,
                                                std::optional<std::string> nativeIndexDigest = std::nullopt);

    // Returns when both counters are 0; otherwise an InvalidDataError "Release translation quality
    // failure in '<path>': N unsupported instruction(s), M invalid SSA function(s).".
    void RequireReleaseEligible(std::string_view path) const;

    bool operator==(const BaseTranslationOutputMetadata&) const = default;
};

}  // namespace kavrel::core::output
