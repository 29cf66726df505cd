#pragma once

// One generated function file of a translation run, as the output metadata describes it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/output/BaseTranslationFunctionBuildMetadata.h"
#include "core/translation/FunctionTranslationResult.h"

namespace kavrel::core::output {

struct BaseTranslationFunctionMetadata {
    // Relative to the output root, "/" separators, ending in ".cpp".
    std::string RelativePath{};
    // Length and SHA-256 (64 lower-case hex digits) of the file's UTF-8 content.
    std::int64_t Size = 0;
    std::string Sha256{};
    std::uint32_t EntryPoint = 0;
    // Block label addresses above the entry point, ascending, distinct.
    std::vector<std::uint32_t> LocalLabelAddresses{};
    // Always present when kavrel writes the file; a file from elsewhere may lack it.
    std::optional<BaseTranslationFunctionBuildMetadata> Build{};
    // The entry lies strictly inside another translated function's instruction ranges.
    bool InteriorToOtherTranslation = false;

    // The entry of a finished translation whose C++ goes to `filePath` below `outputRoot`, with
    // InteriorToOtherTranslation false (the driver copies it with the flag set where it applies).
    // The file must lie below the root (compared exactly, letter case included): otherwise an
    // InvalidOperationError "Generated function path '<file>' is outside output root '<root>'.".
    // A translation without an emission result is an InvalidDataError "Translated function
    // 0x<X8> has no build registration metadata.". Pure; safe on any thread.
    static BaseTranslationFunctionMetadata FromTranslation(const std::filesystem::path& outputRoot,
                                                           const std::filesystem::path& filePath,
                                                           const translation::FunctionTranslationResult& result);
    // The same with the SHA-256 of result.CxxCode already computed by the caller (the emission
    // wave hashes each text once, for this entry and for the source bundle).
    static BaseTranslationFunctionMetadata FromTranslation(const std::filesystem::path& outputRoot,
                                                           const std::filesystem::path& filePath,
                                                           const translation::FunctionTranslationResult& result,
                                                           const std::array<std::uint8_t, 32>& textDigest);

    bool operator==(const BaseTranslationFunctionMetadata&) const = default;
};

}  // namespace kavrel::core::output
