/*
 * Builds the metadata entry for one translated function file from its translation result. The
 * entry holds the file's path relative to the output root, the size and SHA-256 of its C++ text,
 * the block label addresses above its entry, and build data copied from the emission result. The
 * three-argument overload hashes CxxCode and forwards to the four-argument one.
 */
#include "core/output/BaseTranslationFunctionMetadata.h"

#include "core/Checked.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"
#include "core/output/BundleDigest.h"
#include "core/output/OutputPaths.h"

#include <algorithm>

namespace kavrel::core::output {

BaseTranslationFunctionMetadata BaseTranslationFunctionMetadata::FromTranslation(
    const std::filesystem::path& outputRoot, const std::filesystem::path& filePath,
    const translation::FunctionTranslationResult& result) {
    return FromTranslation(outputRoot, filePath, result, BundleDigest::Sha256(result.CxxCode));
}

BaseTranslationFunctionMetadata BaseTranslationFunctionMetadata::FromTranslation(
    const std::filesystem::path& outputRoot, const std::filesystem::path& filePath,
    const translation::FunctionTranslationResult& result, const std::array<std::uint8_t, 32>& textDigest) {
    const std::string root = OutputPaths::AbsoluteRoot(outputRoot);
    const std::string file = OutputPaths::Absolute(filePath);
    if (!OutputPaths::IsBelow(file, root)) {
        throw InvalidOperationError("Generated function path '" + file + "' is outside output root '" + root + "'.");
    }
    // The +1 skips the separator after the root: with root "/out" and file "/out/f/a.cpp", this
    // gives "f/a.cpp".
    std::string relativePath = file.substr(root.size() + 1);
    std::replace(relativePath.begin(), relativePath.end(), '\\', '/');

    std::vector<std::uint32_t> labels;
    std::int64_t instructionCount = 0;
    if (result.Ssa && result.Ssa->Function.Blocks) {
        for (const auto& block : *result.Ssa->Function.Blocks) {
            const auto address = ir::GuestTargetParser::TryParseLocalLabelAddress(block.Label);
            // Labels that parse to no address, the entry's own block and blocks below it are all
            // left out.
            if (address && *address > result.EntryPoint) {
                labels.push_back(*address);
            }
            if (block.Instructions) {
                // Summed in 64 bits, so the total cannot wrap before CheckedNarrow fits it to
                // int32.
                instructionCount += static_cast<std::int64_t>(block.Instructions->size());
            }
        }
    }
    std::sort(labels.begin(), labels.end());
    // Example: 0x8010, 0x8004, 0x8010 become 0x8004, 0x8010.
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());

    if (!result.Emission) {
        throw InvalidDataError("Translated function 0x" + FormatHex8(result.EntryPoint) +
                               " has no build registration metadata.");
    }
    const translation::CxxEmissionResult& emission = *result.Emission;

    BaseTranslationFunctionBuildMetadata build;
    build.Symbol = emission.Registration.Symbol;
    build.PreservesNonvolatileFprs = emission.Registration.PreservesNonvolatileFprs;
    build.NonvolatileFprWriteMask = emission.Registration.NonvolatileFprWriteMask;
    if (emission.EmittedDirectCallTargets) {
        build.DirectCallDependencies = *emission.EmittedDirectCallTargets;
    }
    // A blank or whitespace-only marker leaves GuestAbiComment absent.
    if (!IsNullOrWhiteSpace(emission.GuestAbiMarker)) {
        build.GuestAbiComment = emission.GuestAbiMarker;
    }
    build.EstimatedIrInstructions = CheckedNarrow<std::int32_t>(instructionCount);

    BaseTranslationFunctionMetadata metadata;
    metadata.RelativePath = std::move(relativePath);
    metadata.Size = static_cast<std::int64_t>(result.CxxCode.size());
    metadata.Sha256 = ToLowerHex(textDigest);
    metadata.EntryPoint = result.EntryPoint;
    metadata.LocalLabelAddresses = std::move(labels);
    metadata.Build = std::move(build);
    // Always false here, whatever the input.
    metadata.InteriorToOtherTranslation = false;
    return metadata;
}

}  // namespace kavrel::core::output
