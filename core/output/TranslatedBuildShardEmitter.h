#pragma once

// The build graph of a finished translation ("emit-build-shards"): the translated functions are cut
// into a fixed number of aggregate C++ sources (function shards, each with a header of direct-call
// traits), all functions are registered by a few registration sources, the addresses reachable
// through indirect calls go into one immutable dispatch table, and "shards.cmake" lists it all.
// The shard boundaries are recorded in "base_common_shard_map.json" so that later runs keep the
// same grouping; every generated file is named after a fingerprint of what decides its content, so
// an unchanged shard keeps its name and bytes and only changed shards recompile.
//
// Inputs are checked before any file of the graph is written: each function file must still have
// the size and SHA-256 the metadata records (a translation that failed midway leaves stale
// metadata), also when a source bundle supplies the text; each entry's build facts must be those
// of its text (the registration line, the direct calls, the guest-ABI marker) and agree with
// themselves (names in the default form with the entry's address, digests in lower case, masks of
// f14-f31 only); and every symbol that ends up in C++ must be a plain identifier.
//
// The graph goes in place whole or not at all: every file Emit writes is part of one OutputCommit,
// so that a failure or a signal before the whole graph is written puts back every file it replaced
// and removes every one it added (the folders it made go with them); only then are the stale
// sources of earlier graphs pruned.
//
// Emit is the whole command; the other members are its steps, public for tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/output/BaseTranslationOutputMetadata.h"
#include "core/output/OutputPreflight.h"
#include "core/output/TranslationSourceBundle.h"

namespace kavrel::core::output {

class OutputCommit;

struct TranslatedBuildShardOptions {
    // "base_translation_output.json" of the translation.
    std::filesystem::path BaseMetadataPath{};
    // The directory the metadata's relative paths are relative to.
    std::filesystem::path BaseFunctionsDirectory{};
    // Root of the build graph.
    std::filesystem::path OutputDirectory{};
    // The runtime's native sources, indexed when no index is given.
    std::filesystem::path NativeSourceDirectory{};
    std::int32_t BaseShardCount = 72;
    std::int32_t RegistrationShardCount = 16;
    // An index already loaded; null to build one from NativeSourceDirectory.
    std::shared_ptr<const analysis::native::RuntimeNativeIndex> NativeIndex{};
    // The metadata already read from BaseMetadataPath; null to read it.
    std::shared_ptr<const BaseTranslationOutputMetadata> Metadata{};
    // The SHA-256 of the bytes Metadata was read from, which "shards.cmake" records; empty to hash
    // the file.
    std::string MetadataSha256{};
    // The file NativeIndex was read from, when it holds that index and records its content digest:
    // the graph is then emitted only when that index is the one the translation was made with, and
    // "shards.cmake" stops every build after the file changed. None for an index scanned from the
    // sources (no such file, or a stale one): the graph then follows the sources as they are, and
    // may replace functions the translation did not (run-guest's park loops).
    std::optional<std::filesystem::path> NativeIndexFile{};

    bool operator==(const TranslatedBuildShardOptions&) const = default;
};

struct TranslatedShardBalance {
    std::int32_t ShardCount = 0;
    std::int64_t MinCompileCostWeight = 0;
    std::int64_t MaxCompileCostWeight = 0;
    std::int64_t TotalCompileCostWeight = 0;

    double MeanCompileCostWeight() const noexcept {
        return ShardCount == 0 ? 0.0 : static_cast<double>(TotalCompileCostWeight) / ShardCount;
    }
    double SpreadRatio() const noexcept {
        return MinCompileCostWeight <= 0 ? 0.0
                                         : static_cast<double>(MaxCompileCostWeight) / MinCompileCostWeight;
    }

    bool operator==(const TranslatedShardBalance&) const = default;
};

struct TranslatedBuildShardResult {
    std::int32_t BaseFunctionCount = 0;
    std::int32_t ActiveBaseFunctionCount = 0;
    std::int32_t BaseShardCount = 0;
    std::filesystem::path CMakeManifestPath{};
    std::optional<std::filesystem::path> BaseCommonShardMapPath{};
    bool BaseCommonBoundariesReused = false;
    std::optional<TranslatedShardBalance> BaseCommonBalance{};

    bool operator==(const TranslatedBuildShardResult&) const = default;
};

class TranslatedBuildShardEmitter {
public:
    TranslatedBuildShardEmitter() = delete;

    static constexpr std::string_view BaseCommonPartition = "base_common";
    static constexpr std::string_view BaseProfile = "base";
    static constexpr std::string_view BaseCommonTraitLabel = "profile-neutral shared base";
    static constexpr std::string_view ShardMapFileName = "base_common_shard_map.json";
    static constexpr std::string_view CMakeFileName = "shards.cmake";
    // How every "shards.cmake" begins (its first line) and every boundary table (up to its format
    // member).
    static FileFormat CMakeFormat();
    static FileFormat ShardMapFormat();

    // Builds a runtime native index from the native source directory (when the options carry none).
    using NativeIndexBuilder =
        std::function<analysis::native::RuntimeNativeIndex(const std::filesystem::path& nativeSourceDirectory)>;

    struct FunctionRecord {
        std::uint32_t EntryPoint = 0;
        std::string Symbol{};
        std::string RegistrationName{};
        std::filesystem::path SourcePath{};
        std::string Sha256{};
        std::int64_t Size = 0;
        std::vector<std::uint32_t> DirectCallDependencies{};
        // The text when it is already in memory; read from SourcePath (and checked again) otherwise.
        std::optional<std::string> Source{};
        // Where the text came from, as messages quote it: SourcePath, or the source bundle and its
        // entry ("<bundle>' entry '<path>"); SourcePath when empty.
        std::string SourceName{};
        std::int64_t CompileCostWeight = 1;
        std::uint32_t NonvolatileFprWriteMask = 0;
        bool PreservesNonvolatileFprs = false;
        bool ExcludedFromBase = false;

        bool operator==(const FunctionRecord&) const = default;
    };

    struct RawTranslatedOverride {
        std::string Symbol{};
        bool PreservesNonvolatileFprs = false;
        std::uint32_t NonvolatileFprWriteMask = 0;

        bool operator==(const RawTranslatedOverride&) const = default;
    };

    struct NativeOverrideSets {
        std::set<std::uint32_t> Winners{};
        std::set<std::uint32_t> TranslationExclusions{};
        std::map<std::uint32_t, RawTranslatedOverride> RawTranslatedOverrides{};

        bool operator==(const NativeOverrideSets&) const = default;
    };

    // What a caller may assume about a guest address.
    struct Trait {
        bool Available = false;
        bool PreservesNonvolatileFprs = false;
        std::uint32_t NonvolatileFprWriteMask = 0;
        bool MustRemainDynamicallyDispatchable = false;
        std::optional<std::string> WinnerSymbol{};
        std::string WinnerKind{};

        bool operator==(const Trait&) const = default;
    };
    // Ordered by address: every consumer walks it ascending.
    using TraitMap = std::map<std::uint32_t, Trait>;

    struct ShardBoundaryTable {
        std::vector<std::uint32_t> StartAddresses{};

        bool operator==(const ShardBoundaryTable&) const = default;
    };

    struct ShardBoundaryResolution {
        ShardBoundaryTable Table{};
        std::filesystem::path Path{};
        bool Reused = false;

        bool operator==(const ShardBoundaryResolution&) const = default;
    };

    struct ShardInfo {
        std::filesystem::path Path{};
        std::string Fingerprint{};
        std::int64_t CompileCostWeight = 0;
        std::vector<FunctionRecord> Functions{};

        bool operator==(const ShardInfo&) const = default;
    };

    // The whole command. Without an index in the options, one is built from the native sources
    // (by `buildIndex` when given, else by the runtime native index builder). It returns with the
    // graph final and a signal held (Interruption::Hold): the caller releases it once it has said
    // what the run did, so that a signal then still lets the summary out.
    static TranslatedBuildShardResult Emit(const TranslatedBuildShardOptions& options,
                                           const NativeIndexBuilder& buildIndex = {});

    // What Emit writes or removes below its output directory (the CMake fragment, the boundary
    // table, the generated names in its own folders), for the command's checks of its paths.
    static std::vector<OutputPreflight::Claim> OutputClaims();

    // ---- Inputs and records ----

    static void ValidateOptions(const TranslatedBuildShardOptions& options);
    // That `index`, read from `indexFile`, is the one the translation was made with (the content
    // digest the metadata records); an InvalidDataError naming both and what to run otherwise,
    // also for metadata that records none.
    static void RequireTranslationIndex(const BaseTranslationOutputMetadata& metadata,
                                        const std::filesystem::path& metadataPath,
                                        const analysis::native::RuntimeNativeIndex& index,
                                        const std::filesystem::path& indexFile);
    // The source bundle the metadata names (relative to the metadata's folder), or none.
    static std::optional<std::filesystem::path> BundlePathOf(const BaseTranslationOutputMetadata& metadata,
                                                             const std::filesystem::path& metadataPath);
    static NativeOverrideSets ReadNativeOverrides(const analysis::native::RuntimeNativeIndex& index);
    // The metadata's functions in ascending entry order. `metadataPath` is only used in messages.
    static std::vector<FunctionRecord> ReadBaseFunctions(const BaseTranslationOutputMetadata& metadata,
                                                         const std::filesystem::path& metadataPath,
                                                         const std::filesystem::path& functionsDirectory,
                                                         const TranslationSourceBundle* bundle,
                                                         const std::filesystem::path& bundlePath);
    // The weight and dependencies; `dependencies`/`estimatedIrInstructions` absent: taken from the
    // source text (ArgumentNullError when there is none).
    static FunctionRecord CreateRecord(std::uint32_t entryPoint, std::string symbol, std::filesystem::path sourcePath,
                                       std::string sha256, std::int64_t size, bool preservesNonvolatileFprs,
                                       std::uint32_t nonvolatileFprWriteMask, std::optional<std::string> source,
                                       const std::vector<std::uint32_t>* dependencies,
                                       std::optional<std::int32_t> estimatedIrInstructions);
    static TraitMap BuildTraits(const std::vector<FunctionRecord>& active, const NativeOverrideSets& overrides);
    // InvalidDataError "Invalid C++ symbol '<symbol>' for <what>." unless [A-Za-z_][A-Za-z0-9_]*
    // and, with `refuseReserved`, not a keyword or host symbol (HostReservedSymbols).
    static void RequireIdentifier(std::string_view symbol, std::string_view what, bool refuseReserved);
    static bool IsIdentifier(std::string_view symbol) noexcept;

    // ---- Partitioning and the boundary table ----

    static std::vector<std::vector<std::size_t>> PartitionWeightedIndices(const std::vector<std::int64_t>& weights,
                                                                          std::int32_t binCount);
    static std::vector<std::vector<FunctionRecord>> PartitionWeightedSequential(std::vector<FunctionRecord> records,
                                                                                std::int32_t binCount);
    static std::vector<std::vector<FunctionRecord>> PartitionFrozenBoundaries(std::vector<FunctionRecord> records,
                                                                              const ShardBoundaryTable& table);
    // The recorded table when it is intact, has the wanted count and leaves no shard without a
    // function; otherwise a fresh weighted partition, recorded. None without functions.
    static std::optional<ShardBoundaryResolution> ResolveBaseCommonBoundaries(
        const std::filesystem::path& outputDirectory, const std::vector<FunctionRecord>& records,
        std::int32_t wantedCount, OutputCommit* commit = nullptr);
    static std::optional<ShardBoundaryTable> ReadShardBoundaryTable(const std::filesystem::path& path,
                                                                    std::int32_t expectedCount);
    static void WriteShardBoundaryTable(const std::filesystem::path& path, std::string_view partition,
                                        const ShardBoundaryTable& table, OutputCommit* commit = nullptr);
    static std::string ShardBoundaryTableText(std::string_view partition, const ShardBoundaryTable& table);

    // ---- Function shards ----

    static std::vector<ShardInfo> WriteFunctionShards(const std::filesystem::path& outputDirectory,
                                                      std::string_view partition,
                                                      const std::vector<FunctionRecord>& records,
                                                      std::int32_t wantedCount, const TraitMap& traits,
                                                      std::string_view traitLabel,
                                                      const std::optional<ShardBoundaryTable>& table,
                                                      OutputCommit* commit = nullptr);
    static std::string BuildTraitsHeader(const TraitMap& shardTraits, std::string_view traitLabel);
    // Each direct call of a translation the graph knows becomes a plain C++ call
    // (ZUL_STATIC_TRANSLATED_CALL); any other stays as it is.
    static std::string LowerStableDirectCalls(std::string_view source, const TraitMap& traits);
    // The direct-call targets named in generated text, distinct and ascending.
    static std::vector<std::uint32_t> ScanDirectCalls(std::string_view source);

    // ---- Registration, dispatch, CMake, pruning ----

    static std::vector<std::filesystem::path> WriteRegistrationShards(const std::filesystem::path& outputDirectory,
                                                                      std::string_view profile,
                                                                      const std::vector<FunctionRecord>& records,
                                                                      const TraitMap& traits, std::int32_t wantedCount,
                                                                      OutputCommit* commit = nullptr);
    static std::vector<std::vector<FunctionRecord>> PartitionStableHash(const std::vector<FunctionRecord>& records,
                                                                        std::int32_t binCount);
    // The state-free functions that excluded records define, as stand-ins that abort: their
    // callers name them in a branch that an unoptimised build keeps although it is never taken.
    // The source's path, or nothing when no excluded record has a state-free form.
    static std::optional<std::filesystem::path> WriteExcludedStateFreeStubs(
        const std::filesystem::path& outputDirectory, std::string_view profile,
        const std::vector<FunctionRecord>& records, OutputCommit* commit = nullptr);
    static std::filesystem::path WriteIndirectDispatchTable(const std::filesystem::path& outputDirectory,
                                                            std::string_view profile, const TraitMap& traits,
                                                            OutputCommit* commit = nullptr);
    // What a graph was emitted from, which "shards.cmake" records for every build that includes it.
    struct EmittedFrom {
        std::filesystem::path MetadataPath{};
        std::string MetadataSha256{};
        std::filesystem::path FunctionsDirectory{};
        // The function files the shards hold copies of that exist, relative to FunctionsDirectory
        // with '/' separators, each with its SHA-256; ascending.
        std::vector<std::pair<std::string, std::string>> FunctionFiles{};
        // The other names ending in ".cpp" directly in FunctionsDirectory (stale or foreign files,
        // and function files a CMake list cannot hold: ';', '[' or ']' in the name); ascending.
        std::vector<std::string> OtherFiles{};
        // The content digest of the native index the translation was made with (the metadata's;
        // empty when it records none), and the index file that must still hold it (none when the
        // graph was emitted from a scan of the sources).
        std::string NativeIndexDigest{};
        std::optional<std::filesystem::path> NativeIndexFile{};
        // The runtime's sources that index file was written from (with NativeIndexFile): the build
        // compares them with the index's source digest, as kavrel computes it.
        std::optional<std::filesystem::path> NativeSourceDirectory{};

        bool operator==(const EmittedFrom&) const = default;
    };
    // The metadata and the function files of `records` as they are now (each checked against the
    // metadata when the records were made), and the listing of the functions directory.
    static EmittedFrom DescribeEmittedFrom(const std::filesystem::path& metadataPath, std::string metadataSha256,
                                           const std::filesystem::path& functionsDirectory,
                                           const std::vector<FunctionRecord>& records);
    // The fragment names every path relative to its own folder, so that a copy of the project
    // folder builds the copy's files. It also names what the graph was emitted from, makes it a
    // configure dependency of every build that includes the fragment, and stops that configure in
    // one line when the metadata changed or is gone, a function file changed, was added or is
    // gone, or the native index file no longer holds the index the translation was made with: the
    // shards hold their own copies of the function texts, and would otherwise go on building the
    // earlier translation. Anything but a regular file in place of one of them stops it as well,
    // unopened (a FIFO would block the configure).
    static void WriteCMakeManifest(const std::filesystem::path& manifestPath,
                                   const std::filesystem::path& outputDirectory, std::int32_t activeFunctionCount,
                                   const std::vector<ShardInfo>& shards,
                                   const std::vector<std::filesystem::path>& registrationSources,
                                   const EmittedFrom& emittedFrom, OutputCommit* commit = nullptr);
    // Deletes what earlier runs generated and this one did not: only inside the folders the
    // emitter owns, and only regular files whose names have the generated forms and that are none
    // of the run's inputs (CleanupRules). Returns the deleted paths.
    static std::vector<std::filesystem::path> PruneStaleShardSources(
        const std::filesystem::path& outputDirectory, const std::vector<ShardInfo>& shards,
        const std::vector<std::filesystem::path>& registrationSources);
    static std::optional<TranslatedShardBalance> MeasureBalance(const std::vector<ShardInfo>& shards);
    // The temporaries a killed run left in the output directory and the emitter's folders (only
    // those of the names it generates).
    static void RemoveAbandonedTemporaries(const std::filesystem::path& outputDirectory);

    // create_directories with its failure as an IoError naming the directory.
    static void EnsureDirectory(const std::filesystem::path& directory);

    static std::string CMakePath(const std::filesystem::path& path);
    // `path` as the text of a quoted CMake argument that names it from `folder`:
    // `folderReference` + "/" + the path relative to the folder, or, where there is no relative
    // path (another root), the absolute path. `resolved`: relative between the folder and the
    // path's parent with their symbolic links resolved (the reference must then name the folder so
    // too), as the file system reads a ".." that follows a link.
    static std::string CMakePathFrom(const std::filesystem::path& path, const std::filesystem::path& folder,
                                     std::string_view folderReference, bool resolved);
    static std::string Escape(std::string_view text);
};

}  // namespace kavrel::core::output
