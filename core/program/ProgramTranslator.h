#pragma once

// The whole-program translation of "translate-recursive": from one guest entry address, discover
// the program's functions by following calls and branches (and, speculatively, every address of
// the function map), repair function boundaries that later-found entries cut, run the
// whole-program GQR, contract and liveness analyses, plan and refine state-free interfaces, and
// emit the C++ of every retained function on worker threads: its own file (written only when its
// bytes change), the single source bundle (written in ascending address order while the wave runs)
// and the translation metadata, all put in place together once every function is emitted (a
// failure or a signal on the way leaves them as they were); then prune stale files. Every output
// is the same at any thread count.
//
// The phases run one after the other on the calling thread, each spreading its per-function work
// over the settings' degree; the run state is touched only between parallel loops. Progress and
// summary lines go to the given console, warnings to the given error stream, each phase ending
// with its timing line.

#include "core/program/DiscoveryHeuristics.h"
#include "core/program/IProgramServices.h"
#include "core/program/ProgramTranslationResult.h"
#include "core/program/ProgramTranslationSettings.h"
#include "core/program/StateFreePlan.h"
#include "core/program/UnresolvedJumps.h"
#include "core/OrderedContainers.h"
#include "core/output/BaseTranslationOutputMetadata.h"
#include "core/output/OutputCommit.h"
#include "core/output/OutputLock.h"
#include "core/translation/FunctionDiscoveryResult.h"
#include "core/translation/GqrInterproceduralAnalysis.h"
#include "core/translation/TranslationMetrics.h"
#include "core/translation/TranslationOptions.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::core::program {

class ProgramTranslator {
public:
    ProgramTranslator(const IProgramServices& services, ProgramTranslationSettings settings, std::ostream& out,
                      std::ostream& err);
    ~ProgramTranslator();
    ProgramTranslator(const ProgramTranslator&) = delete;
    ProgramTranslator& operator=(const ProgramTranslator&) = delete;

    // Runs every phase once, holding the locks of its output folders: the function folder and the
    // folders of the metadata and the bundle (a second run that shares any of them fails at once).
    // A failure propagates as itself, after the progress line is cleared; the previous bundle and
    // metadata are then left as they were. With both a metadata path and a bundle, the bundle is
    // written under a name of its content and the metadata naming it is written after it, so the
    // two change together in the metadata's one rename; the bundle path then becomes that file,
    // and stale files are pruned only after that commit.
    ProgramTranslationResult Run();

    // The start address must be a 4-byte-aligned address in a text section of the DOL (anything else
    // would be zeros, data or the middle of an instruction decoded as code): an
    // ArgumentOutOfRangeError naming it and the text sections (see image::TextSections), before any
    // work. Run does not repeat it. (The command checks the manifest's entry points, the function
    // map's entries and its paths before this.)
    static void CheckBeforeRun(const IProgramServices& services, const ProgramTranslationSettings& settings);

    // The previous run's metadata, read for stale pruning; a file that cannot be read gives a
    // warning on `err` and none (pruning then falls back to the output tree).
    static std::optional<output::BaseTranslationOutputMetadata> ReadPreviousMetadata(const std::filesystem::path& path,
                                                                                     std::ostream& err);

private:
    class ProgressLine;

    // The name and budgets of one retained function; its file is the output directory's Name.cpp.
    struct FunctionOutputPlan {
        std::string Name;
        std::int32_t MaxInstructions = 0;
        std::int32_t MaxBytes = 0;
        bool AllowUnsupportedInstructions = false;
    };

    // Where a work item came from, for the line of a speculative one that fails: given (the start,
    // a map seed) or found in a committed function, and how.
    struct WorkOrigin {
        std::optional<DiscoveryHeuristics::TargetKind> Kind;
        std::uint32_t From = 0;
    };

    struct WorkItem {
        std::string Name;
        std::uint32_t Address = 0;
        std::int32_t Depth = 0;
        WorkOrigin Origin;
    };

    struct QueuedAddress {
        std::uint32_t Address = 0;
        std::int32_t Depth = 0;
        WorkOrigin Origin;
    };

    struct FailedSeed {
        std::uint32_t Address = 0;
        std::string Message;
        WorkOrigin Origin;
    };

    // ---- Phases, in order ----
    void SeedKnownEntries();
    void Discover();
    void RepairBoundaries();
    // Warns of each native registration at an address inside a translated function that is not
    // one's start: nothing calls it there, so it replaces nothing.
    void ReportRegistrationsInsideFunctions(const std::map<std::uint32_t, std::vector<std::uint32_t>>& rangesByEntry) const;
    void ReportLeafInlining();
    void RunGqrPhase();
    void PlanStateFree();
    void PrewarmAbi();
    void RefineStateFree();
    void RunEmissionWave();
    ProgramTranslationResult WriteOutputs();
    // Without metadata or pruning: the one warning counting the generated files the run left.
    void WarnAboutUnwrittenFiles() const;
    // The one warning naming the emitted indirect jumps whose targets the walk could not determine.
    void ReportUnresolvedJumps() const;
    // The temporaries a killed run of this translation left in its folders.
    void RemoveAbandonedTemporaries() const;
    // The folders the run locks, made where missing.
    std::vector<std::filesystem::path> LockedFolders() const;

    // ---- Discovery ----
    void ProcessQueue(bool speculative);
    void ProcessSpeculativeSeeds();
    void TranslateBatch(const std::vector<WorkItem>& batch, bool speculative);
    void LogDepth(std::int32_t depth);
    // " (function map line 12)" for an address of the map, else where it was found:
    // " (not in the map: called by func_80003400)".
    std::string DescribeOrigin(std::uint32_t address, const WorkOrigin& origin) const;
    translation::FunctionDiscoveryResult TranslateWork(const WorkItem& item) const;
    // The translator's discovery; a walk that exceeds the run's budgets says how to raise them.
    translation::FunctionDiscoveryResult DiscoverFunction(std::uint32_t address,
                                                          const translation::TranslationOptions& options) const;
    // What every walk and lowering of a function shares: its name and budgets, the known entries,
    // leaf inlining with its limits, and the project's flag for unsupported instructions.
    translation::TranslationOptions FunctionOptions(std::string name, std::int32_t maxInstructions,
                                                    std::int32_t maxBytes) const;
    translation::TranslationOptions FrontEndOptions(std::string name, std::int32_t maxInstructions,
                                                    std::int32_t maxBytes) const;
    void TrackEmittedPath(const std::filesystem::path& path);

    translation::TranslationOptions BuildEmissionOptions(
        std::uint32_t address, const std::shared_ptr<const StateFreePlan::ContractMap>& stateFreeContracts) const;
    void LogPhase(std::string_view name);
    double SecondsSinceStart() const;

    const IProgramServices& services_;
    const ProgramTranslationSettings settings_;
    const int parallelism_;
    std::ostream& out_;
    std::ostream& err_;
    std::unique_ptr<ProgressLine> progress_;
    std::unique_ptr<DiscoveryHeuristics> heuristics_;

    // Run state.
    std::optional<IgnoreCaseOrderedSet> emittedPaths_;
    std::mutex emittedPathsMutex_;
    std::deque<QueuedAddress> queue_;
    // Shared with every option set of the run: the walk reads it while only this thread grows it
    // between parallel loops.
    std::shared_ptr<translation::TranslationOptions::AddressSet> knownEntries_ =
        std::make_shared<translation::TranslationOptions::AddressSet>();
    std::deque<std::uint32_t> speculativeSeeds_;
    std::set<std::uint32_t> translated_;
    std::set<std::uint32_t> scheduled_;
    std::set<std::int32_t> loggedDepths_;
    std::vector<FailedSeed> failedSeeds_;
    std::mutex failedSeedsMutex_;
    std::vector<std::shared_ptr<const translation::TranslationMetrics>> discoveryMetrics_;
    std::map<std::uint32_t, std::uint32_t> functionEnds_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> functionRanges_;
    // The indirect jumps of each retained function that the walk left without targets.
    UnresolvedJumps::JumpMap unresolvedJumps_;
    IgnoreCaseOrderedSet reservedPaths_;
    translation::GqrSummaryMap gqrSummaries_;
    std::map<std::uint32_t, FunctionOutputPlan> outputs_;
    std::set<std::uint32_t> reachedByCalls_;
    std::int64_t translatedCount_ = 0;
    std::atomic<std::int64_t> filesUpdated_{0};
    std::atomic<std::int64_t> filesUnchanged_{0};
    std::shared_ptr<const translation::TranslationOptions::AddressSet> blockedTargets_;

    // Analysis state.
    std::vector<std::uint32_t> functionAddresses_;
    std::set<std::uint32_t> interiorEntries_;
    std::optional<StateFreePlan> stateFree_;
    translation::GqrInterproceduralResult gqrProven_;
    translation::GqrInterproceduralResult gqrGuarded_;
    double lastPhaseSeconds_ = 0;
    std::optional<output::BaseTranslationOutputMetadata> metadata_;
    // The runtime configuration header's lock, from its write until the commit is kept or put back
    // (declared before the commit, so that it outlives it).
    std::unique_ptr<output::FileWriteLock> headerTurn_;
    // The outputs of the emission wave until they are all in place (none before the wave).
    std::unique_ptr<output::OutputCommit> commit_;
    // The bundle under its content name, which the metadata names.
    std::optional<std::filesystem::path> contentBundle_;
};

}  // namespace kavrel::core::program
