#include "cli/EmitBuildShardsCommand.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "core/ChecksumUtilities.h"
#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/Interruption.h"
#include "core/output/OutputPreflight.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TranslatedBuildShardEmitter.h"

namespace kavrel::cli {

namespace {

namespace fs = std::filesystem;
using core::output::TranslatedBuildShardEmitter;

fs::path OptionPath(const CommandContext& context, std::string_view option, const fs::path& fallback) {
    if (const auto value = context.Options().Value(option)) return TranslationProjectConfig::FullPath(*value);
    return TranslationProjectConfig::FullPath(fallback);
}

// The failures the command reports itself: input/output (missing files and directories included),
// invalid data and bad arguments.
bool IsReported(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::AggregateError& aggregate) {
        return !aggregate.InnerErrors().empty() &&
               std::all_of(aggregate.InnerErrors().begin(), aggregate.InnerErrors().end(), IsReported);
    } catch (const core::IoError&) {
        return true;
    } catch (const core::InvalidDataError&) {
        return true;
    } catch (const core::ArgumentError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A parallel loop that failed once reports that failure, not a wrapper around it.
std::exception_ptr Unwrapped(std::exception_ptr error) {
    for (;;) {
        try {
            std::rethrow_exception(error);
        } catch (const core::AggregateError& aggregate) {
            if (aggregate.InnerErrors().size() != 1) return error;
            error = aggregate.InnerErrors().front();
        } catch (...) {
            return error;
        }
    }
}

// Lets a signal that came while the graph was being made final end the process, once what the run
// did is said (or its error is on its way out).
struct ReleaseAtEnd {
    ReleaseAtEnd() = default;
    ReleaseAtEnd(const ReleaseAtEnd&) = delete;
    ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;
    ~ReleaseAtEnd() { core::output::Interruption::Release(); }
};

int Emit(const CommandContext& context) {
    const TranslationProjectConfig& project = *context.Project();
    const fs::path& root = project.WorkspaceRoot;
    const fs::path metadata = OptionPath(context, "--base-metadata", root / "generated" / "base_translation_output.json");
    const fs::path functions = OptionPath(context, "--base-functions-dir", root / "generated" / "functions");
    const fs::path output = OptionPath(context, "--out", root / "generated" / "build_shards");
    const fs::path nativeSources = OptionPath(context, "--native-source-dir", root / "runtime" / "src");
    const auto indexOption = context.Options().Value("--native-index");
    const fs::path nativeIndex = indexOption && !core::IsNullOrWhiteSpace(*indexOption)
                                     ? TranslationProjectConfig::FullPath(*indexOption)
                                     : nativeSources.parent_path() / "native-index.json";

    std::error_code error;
    if (!fs::exists(nativeSources, error) && !fs::exists(nativeIndex, error)) {
        throw core::DirectoryNotFoundError(nativeSources.string() +
                                           ": neither this native source folder nor the native index '" +
                                           nativeIndex.string() +
                                           "' exists; usually steps 1-2 of the README's quick start were not run yet "
                                           "(mkdir -p runtime/src, then kavrel emit-native-index --project "
                                           "recomp.yml); else pass --native-source-dir with the runtime's "
                                           "sources, or --native-index with a file emit-native-index wrote.");
    }
    core::output::TranslatedBuildShardOptions options;
    options.BaseMetadataPath = metadata;
    options.BaseFunctionsDirectory = functions;
    options.OutputDirectory = output;
    options.NativeSourceDirectory = nativeSources;
    options.BaseShardCount = 72;
    options.RegistrationShardCount = 16;
    options.NativeIndex = std::make_shared<const core::analysis::native::RuntimeNativeIndex>(
        context.Builders().ResolveNativeIndex(nativeSources, nativeIndex, context.Err()));
    const std::string indexDigest = core::output::RuntimeNativeIndexFile::ComputeContentDigest(*options.NativeIndex);
    // An index file that holds the index the graph is made from: the graph is for that file's
    // index, which must be the translation's, and its builds stop when the file changes.
    if (core::output::RuntimeNativeIndexFile::TryReadContentDigest(nativeIndex) == indexDigest) {
        options.NativeIndexFile = nativeIndex;
    }

    // A build graph that would replace one of its inputs, or cannot be written, fails before
    // anything is written (a missing input first, as the emitter reports it).
    TranslatedBuildShardEmitter::ValidateOptions(options);
    // Read once: the graph is built from these bytes, and "shards.cmake" records their digest.
    const std::string metadataText = core::RegularFile::ReadAllText(metadata);
    options.Metadata = std::make_shared<const core::output::BaseTranslationOutputMetadata>(
        core::output::BaseTranslationOutputMetadataFile::Parse(metadataText, metadata.string()));
    options.MetadataSha256 = core::ChecksumUtilities::Sha256Hex(metadataText);
    // An index file that no longer describes the sources (edited after emit-native-index): the
    // graph is made from a scan of them and names no index file, so no build compares the index
    // again; the translation must then have been made from that same scan (translate-recursive
    // after the edit), else its calls assume the effects of bodies that are gone.
    if (!options.NativeIndexFile && fs::is_regular_file(nativeIndex, error) &&
        options.Metadata->NativeIndexDigest != indexDigest) {
        throw core::InvalidDataError(
            "The runtime's sources '" + nativeSources.string() + "' changed after the native index '" +
            nativeIndex.string() + "' was written from them, and the translation metadata '" + metadata.string() +
            "' was made with another index; run kavrel emit-native-index, then kavrel translate-recursive with "
            "--output-metadata '" + metadata.string() + "', then kavrel emit-build-shards.");
    }
    core::output::OutputPreflight paths;
    project.AddInputs(paths, false);
    paths.InputFile(metadata, "--base-metadata");
    if (const auto bundle = TranslatedBuildShardEmitter::BundlePathOf(*options.Metadata, metadata)) {
        paths.InputFile(*bundle, "the source bundle of --base-metadata");
    }
    paths.InputFolder(functions, "--base-functions-dir");
    paths.InputFolder(nativeSources, "--native-source-dir");
    paths.InputFile(nativeIndex, "--native-index");
    paths.OutputFolder(output, "--out", TranslatedBuildShardEmitter::OutputClaims());
    paths.Check();
    const core::output::TranslatedBuildShardResult result = TranslatedBuildShardEmitter::Emit(options);
    // The graph is final and a signal waits (the emitter holds it) until the summary is printed.
    const ReleaseAtEnd release;

    std::ostream& out = context.Out();
    out << "[kavrel] emitted stable translated build graph\n";
    out << "  base functions: " << core::FormatN0(result.BaseFunctionCount) << '\n';
    out << "  active base functions: " << core::FormatN0(result.ActiveBaseFunctionCount) << '\n';
    out << "  base shards: " << core::FormatN0(result.BaseShardCount) << '\n';
    if (result.BaseCommonShardMapPath) {
        out << (result.BaseCommonBoundariesReused ? "  base_common boundaries: reused frozen table "
                                                  : "  base_common boundaries: packed and recorded ")
            << result.BaseCommonShardMapPath->string() << '\n';
    }
    if (const auto& balance = result.BaseCommonBalance) {
        out << "  base_common weight spread: " << core::FormatN0(balance->ShardCount) << " shards, min "
            << core::FormatN0(balance->MinCompileCostWeight) << ", mean "
            << core::FormatN0(std::llround(balance->MeanCompileCostWeight())) << ", max "
            << core::FormatN0(balance->MaxCompileCostWeight) << " (max/min " << core::FormatF2(balance->SpreadRatio())
            << "x)\n";
    }
    out << "  CMake graph: " << result.CMakeManifestPath.string() << '\n';
    return 0;
}

}  // namespace

int RunEmitBuildShards(const CommandContext& context) {
    if (!context.Project()) throw MissingInputError("emit-build-shards requires --project <path>.");
    try {
        return Emit(context);
    } catch (...) {
        const std::exception_ptr error = Unwrapped(std::current_exception());
        if (!IsReported(error)) std::rethrow_exception(error);
        context.Err() << "[kavrel] Error: emit-build-shards failed: "
                      << core::ConsoleText::OneLine(core::ExceptionMessage(error)) << '\n';
        return 1;
    }
}

}  // namespace kavrel::cli
