/*
 * Assembles the output metadata document from the function entries and the quality counters.
 * Create refuses an empty list, invalid counters and paths that differ only in letter case.
 * RequireReleaseEligible lets a document through only when both counters are zero.
 */
#include "core/output/BaseTranslationOutputMetadata.h"

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Text.h"

#include <algorithm>

namespace kavrel::core::output {

BaseTranslationOutputMetadata BaseTranslationOutputMetadata::Create(
    std::vector<BaseTranslationFunctionMetadata> functions, const TranslationQualityMetadata& quality,
    std::optional<std::string> identityHash, std::optional<std::string> sourceBundlePath,
    std::optional<std::string> nativeIndexDigest) {
    // Ordinal, so "A.cpp" sorts before "a.cpp"; stable, so entries with equal paths keep their
    // order.
    std::stable_sort(functions.begin(), functions.end(),
                     [](const BaseTranslationFunctionMetadata& a, const BaseTranslationFunctionMetadata& b) {
                         return CompareOrdinal(a.RelativePath, b.RelativePath) < 0;
                     });
    if (functions.empty()) {
        throw InvalidOperationError("Base translation output metadata cannot be empty.");
    }
    // The counters are checked before the paths, so a document with both faults reports the
    // counters.
    quality.Validate("base translation output metadata");

    // Groups in order of their first member; the first group with two members is named.
    IgnoreCaseOrderedMap<int> groups;
    for (const auto& function : functions) {
        // "f/A.cpp" and "f/a.cpp" fall into one group with count 2, so Create throws.
        ++groups[function.RelativePath];
    }
    for (const auto& [path, count] : groups) {
        if (count > 1) {
            throw InvalidOperationError("Base translation output metadata contains duplicate path '" + path + "'.");
        }
    }

    BaseTranslationOutputMetadata metadata;
    // Format and version are always the current ones; the caller cannot set them.
    metadata.Format = std::string(FormatName);
    metadata.FormatVersion = CurrentFormatVersion;
    metadata.TranslationIdentityHash = std::move(identityHash);
    metadata.Quality = quality;
    metadata.Functions = std::move(functions);
    metadata.SourceBundlePath = std::move(sourceBundlePath);
    metadata.NativeIndexDigest = std::move(nativeIndexDigest);
    return metadata;
}

void BaseTranslationOutputMetadata::RequireReleaseEligible(std::string_view path) const {
    if (!Quality) {
        throw InvalidDataError("Base translation output metadata has no quality counters in '" + std::string(path) +
                               "'.");
    }
    const TranslationQualityMetadata& quality = *Quality;
    // Validated again, because the document may have been read from a file rather than made by
    // Create.
    quality.Validate(path);
    if (quality.UnsupportedInstructionCount == 0 && quality.InvalidSsaFunctionCount == 0) {
        return;
    }
    // Example: counters 0 and 2 give "0 unsupported instruction(s), 2 invalid SSA function(s).".
    throw InvalidDataError("Release translation quality failure in '" + std::string(path) +
                           "': " + std::to_string(quality.UnsupportedInstructionCount) +
                           " unsupported instruction(s), " + std::to_string(quality.InvalidSsaFunctionCount) +
                           " invalid SSA function(s).");
}

}  // namespace kavrel::core::output
