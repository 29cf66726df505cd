#include "core/program/ProgramTranslator.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/FreedHeap.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"
#include "core/image/TextSections.h"
#include "core/ir/InMemoryIrFunctionMap.h"
#include "core/output/BaseTranslationFunctionMetadata.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/BundleDigest.h"
#include "core/output/CreatedFolders.h"
#include "core/output/FileOutput.h"
#include "core/output/GeneratedOutputPruner.h"
#include "core/output/GeneratedSourceRecognizer.h"
#include "core/output/Interruption.h"
#include "core/output/OutputLock.h"
#include "core/output/OutputPaths.h"
#include "core/output/RuntimeConfigGenerator.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TemporaryFiles.h"
#include "core/output/TranslationQualityMetadata.h"
#include "core/output/TranslationSourceBundle.h"
#include "core/output/TranslationSourceBundleWriter.h"
#include "core/program/FunctionBoundaries.h"
#include "core/program/UnresolvedJumps.h"
#include "core/translation/CanonicalIrDictionary.h"
#include "core/translation/GqrFunctionSummary.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

namespace kavrel::core::program {

namespace {

namespace fs = std::filesystem;
using translation::FunctionDiscoveryResult;
using translation::GqrInterproceduralAnalysis;
using translation::GqrInterproceduralResult;
using translation::TranslationMetrics;
using translation::TranslationOptions;

// "func_" + the address as eight upper-case hex digits, unless a preferred or fallback name is
// given; a name that does not contain the address gets it appended.
std::string ResolveFunctionName(std::uint32_t address, const std::optional<std::string>& preferred,
                                const std::optional<std::string>& fallback) {
    const std::string hex = FormatHex8(address);
    std::string name;
    if (preferred && !IsNullOrWhiteSpace(*preferred)) {
        name = *preferred;
    } else if (fallback && !IsNullOrWhiteSpace(*fallback)) {
        name = *fallback;
    } else {
        name = "func_" + hex;
    }
    if (ContainsOrdinalIgnoreCase(name, hex)) return name;
    return name + "_" + hex;
}

}  // namespace

// One updating line per phase on a terminal ("\r" and erase-to-end), nothing otherwise. Workers
// report through Update; a line is drawn at most ten times a second, and Finish erases it so the
// plain lines that follow stay clean.
class ProgramTranslator::ProgressLine {
public:
    ProgressLine(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}

    void Update(std::string_view what, std::int64_t done, std::int64_t total) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100) && done != total) return;
        lastDraw_ = now;
        drawn_ = true;
        out_ << "\r\x1b[K[kavrel] " << what << ": " << FormatN0(done);
        if (total > 0) out_ << " / " << FormatN0(total);
        out_.flush();
    }

    void Finish() {
        if (!enabled_) return;
        std::lock_guard lock(mutex_);
        if (drawn_) {
            out_ << "\r\x1b[K";
            out_.flush();
        }
        drawn_ = false;
    }

private:
    std::ostream& out_;
    bool enabled_;
    std::mutex mutex_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

ProgramTranslator::ProgramTranslator(const IProgramServices& services, ProgramTranslationSettings settings,
                                     std::ostream& out, std::ostream& err)
    : services_(services),
      settings_(std::move(settings)),
      parallelism_(std::max(settings_.Threads, 1)),
      out_(out),
      err_(err),
      progress_(std::make_unique<ProgressLine>(out, settings_.ShowProgress)) {}

ProgramTranslator::~ProgramTranslator() = default;

void ProgramTranslator::CheckBeforeRun(const IProgramServices& services, const ProgramTranslationSettings& settings) {
    const image::DolFile& dol = services.GuestDol();
    if (const auto problem = image::TextSections::FunctionStartProblem(dol, settings.DolPath, settings.StartAddress)) {
        throw ArgumentOutOfRangeError("Start address 0x" + FormatHex8(settings.StartAddress) + " " + *problem);
    }
}

std::optional<output::BaseTranslationOutputMetadata> ProgramTranslator::ReadPreviousMetadata(const fs::path& path,
                                                                                             std::ostream& err) {
    try {
        return output::BaseTranslationOutputMetadataFile::Read(path);
    } catch (const std::exception& error) {
        err << "[kavrel] Warning: existing output metadata could not be read; stale pruning will keep every file: "
            << ConsoleText::OneLine(error.what()) << '\n';
        return std::nullopt;
    }
}

ProgramTranslationResult ProgramTranslator::Run() {
    const output::OutputLocks locks(LockedFolders());
    try {
        RemoveAbandonedTemporaries();
        SeedKnownEntries();
        Discover();
        if (!gqrSummaries_.empty()) {
            LogPhase("discovery");
            RepairBoundaries();
            // The last translations that inline leaves are behind: the memo's probes go.
            services_.Translator()->ReleaseLeafInlineMemo();
            ReportLeafInlining();
            RunGqrPhase();
            PlanStateFree();
            PrewarmAbi();
            RefineStateFree();
            RunEmissionWave();
        }
        return WriteOutputs();
    } catch (...) {
        progress_->Finish();
        // Every output of the run back as it was: replaced files restored, new ones (the bundle
        // under its content name and the header's lock file included) removed, the header's lock
        // held until then. Outputs already final stay, and a signal held meanwhile now ends the
        // process.
        commit_.reset();
        headerTurn_.reset();
        output::Interruption::Release();
        throw;
    }
}

std::vector<fs::path> ProgramTranslator::LockedFolders() const {
    // The folders where the run removes files it did not write itself (what a killed run left, stale
    // function files, the bundle's older content-named copies), so that two runs cannot remove each
    // other's files: the function folder and the folders of the metadata and the bundle. The run
    // writes into each, so each is made now, to be locked.
    std::vector<fs::path> folders{settings_.OutputDirectory};
    for (const auto& file : {settings_.MetadataPath, settings_.BundlePath}) {
        if (file) folders.push_back(fs::path(output::OutputPaths::Absolute(*file)).parent_path());
    }
    for (const fs::path& folder : folders) output::CreatedFolders::Create(folder);
    return folders;
}


namespace {

// A source bundle or translation metadata by its first bytes (nothing but a regular file is read:
// reading a FIFO of that name would block the run).
bool HoldsBundleOrMetadata(const fs::path& file) {
    static const output::FileFormat bundle = output::TranslationSourceBundle::WrittenFormat();
    static const output::FileFormat metadata = output::BaseTranslationOutputMetadataFile::WrittenFormat();
    return bundle.Holds(file) || metadata.Holds(file);
}

}  // namespace

void ProgramTranslator::RemoveAbandonedTemporaries() const {
    // In every folder the run writes into: the temporaries of its own targets (function files by
    // their generated names), and, whatever the options of the run that left them, those of a
    // source bundle or metadata, known by what they or their targets beside them begin with. A
    // temporary name of another file is left alone.
    std::vector<std::pair<fs::path, std::string>> folders;  // folder, this run's own target there
    folders.emplace_back(output::OutputPaths::Absolute(settings_.OutputDirectory), std::string());
    for (const auto& target : {settings_.MetadataPath, settings_.BundlePath}) {
        if (!target) continue;
        const fs::path path(output::OutputPaths::Absolute(*target));
        folders.emplace_back(path.parent_path(), path.filename().string());
    }
    const fs::path outputDirectory = folders.front().first;
    for (const auto& entry : folders) {
        const fs::path& folder = entry.first;
        const std::string& own = entry.second;
        output::TemporaryFiles::RemoveAbandoned(folder, [&](std::string_view target, const fs::path& temporary) {
            if (target == own) return true;
            if (folder == outputDirectory && output::GeneratedSourceRecognizer::GeneratedNameAddress(target)) {
                return true;
            }
            return HoldsBundleOrMetadata(temporary) || HoldsBundleOrMetadata(folder / std::string(target));
        });
    }
}

double ProgramTranslator::SecondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - settings_.StartClock).count();
}

void ProgramTranslator::LogPhase(std::string_view name) {
    const double t = SecondsSinceStart();
    out_ << "[kavrel] phase '" << name << "': " << FormatF1(t - lastPhaseSeconds_) << "s (t=" << FormatF1(t) << "s)"
         << '\n';
    lastPhaseSeconds_ = t;
}

// ---- Known entries --------------------------------------------------------------------------

void ProgramTranslator::SeedKnownEntries() {
    const image::FunctionMap* functionMap = settings_.FunctionMap;
    for (const std::uint32_t entry : settings_.EntryPoints) knownEntries_->insert(entry);
    knownEntries_->insert(settings_.StartAddress);
    if (functionMap) {
        for (const std::uint32_t address : functionMap->Addresses()) knownEntries_->insert(address);
    }
    out_ << "[kavrel] Loaded " << FormatN0(static_cast<std::int64_t>(knownEntries_->size()))
         << " known base function start(s) for tail-call boundary detection." << '\n';
    if (functionMap) {
        out_ << "[kavrel] Function map: " << FormatN0(static_cast<std::int64_t>(functionMap->Addresses().size()))
             << " entry point(s), " << FormatN0(static_cast<std::int64_t>(functionMap->NamesByAddress().size()))
             << " named (" << ConsoleText::OneLine(functionMap->Path()) << ")." << '\n';
    }

    const auto& effects = *services_.NativeGuestEffects();
    out_ << "[kavrel] Native guest-effect contracts: " << FormatN0(static_cast<std::int64_t>(effects.Contracts->size()))
         << " total, " << FormatN0(static_cast<std::int64_t>(effects.PreciseContracts->size())) << " precise, "
         << FormatN0(static_cast<std::int64_t>(effects.ConservativeContracts->size())) << " full-context." << '\n';
    // A registration where no function can start replaces nothing; the porter hears of it before
    // the run's work.
    for (const std::string& warning : output::RuntimeNativeIndexBuilder::RegistrationsThatCannotWork(
             *services_.NativeIndex(), services_.GuestDol(), settings_.DolPath)) {
        err_ << "[kavrel] Warning: " << ConsoleText::OneLine(warning) << '\n';
    }
    blockedTargets_ = services_.LeafInliningBlockedTargets();
    out_ << "[kavrel] Leaf inlining: " << FormatN0(static_cast<std::int64_t>(blockedTargets_->size()))
         << " address(es) are not inlinable (native or excluded from translation)." << '\n';

    queue_.push_back({settings_.StartAddress, 0, {}});
    scheduled_.insert(settings_.StartAddress);
    if (functionMap) speculativeSeeds_.assign(functionMap->Addresses().begin(), functionMap->Addresses().end());
    // Tracked for the pruning, and without metadata to name the generated files this run leaves
    // behind (nothing else records that they are no longer the program's).
    if (settings_.PruneStale || !settings_.MetadataPath) emittedPaths_.emplace();
}

// ---- Discovery ------------------------------------------------------------------------------

void ProgramTranslator::Discover() {
    ProcessQueue(false);
    reachedByCalls_ = translated_;
    const std::int64_t reached = translatedCount_;
    ProcessSpeculativeSeeds();

    if (!settings_.FunctionMap) return;
    out_ << "[kavrel] Function starts: " << FormatN0(reached) << " reached by the call-graph walk, "
         << FormatN0(translatedCount_ - reached) << " added speculatively from the map." << '\n';
    if (failedSeeds_.empty()) return;
    std::stable_sort(failedSeeds_.begin(), failedSeeds_.end(),
                     [](const FailedSeed& a, const FailedSeed& b) { return a.Address < b.Address; });
    for (std::size_t i = 0; i < failedSeeds_.size() && i < 20; ++i) {
        const FailedSeed& seed = failedSeeds_[i];
        out_ << "[kavrel]   skipped map entry 0x" << FormatHex8(seed.Address) << ": "
             << ConsoleText::OneLine(seed.Message) << DescribeOrigin(seed.Address, seed.Origin) << '\n';
    }
    out_ << "[kavrel] Skipped " << FormatN0(static_cast<std::int64_t>(failedSeeds_.size()))
         << " map entry/entries that did not translate; these are seeded only by the map and are never reached by a "
            "call."
         << '\n';
}

std::string ProgramTranslator::DescribeOrigin(std::uint32_t address, const WorkOrigin& origin) const {
    if (const auto line = settings_.FunctionMap ? settings_.FunctionMap->TryGetLine(address) : std::nullopt) {
        return " (function map line " + std::to_string(*line) + ")";
    }
    if (!origin.Kind) return "";
    const std::string from = "func_" + FormatHex8(origin.From);
    switch (*origin.Kind) {
        case DiscoveryHeuristics::TargetKind::Call: return " (not in the map: called by " + from + ")";
        case DiscoveryHeuristics::TargetKind::Branch: return " (not in the map: branched to from " + from + ")";
        case DiscoveryHeuristics::TargetKind::Pointer: return " (not in the map: a function pointer in " + from + ")";
    }
    return "";
}

void ProgramTranslator::LogDepth(std::int32_t depth) {
    if (loggedDepths_.insert(depth).second) out_ << "Translating functions on depth " << depth << "..." << '\n';
}

void ProgramTranslator::ProcessQueue(bool speculative) {
    while (!queue_.empty()) {
        std::set<std::uint32_t> batchSeen;
        std::vector<WorkItem> batch;
        const std::size_t count = queue_.size();
        for (std::size_t k = 0; k < count; ++k) {
            const QueuedAddress queued = queue_.front();
            queue_.pop_front();
            const std::uint32_t address = queued.Address;
            if (translated_.contains(address) || !batchSeen.insert(address).second) continue;
            knownEntries_->insert(address);
            batch.push_back({ResolveFunctionName(address, std::nullopt, "func_" + FormatHex8(address)), address,
                             queued.Depth, queued.Origin});
        }
        if (batch.empty()) continue;
        std::set<std::int32_t> depths;
        for (const WorkItem& item : batch) depths.insert(item.Depth);
        for (const std::int32_t depth : depths) LogDepth(depth);
        TranslateBatch(batch, speculative);
    }
}

void ProgramTranslator::ProcessSpeculativeSeeds() {
    while (!speculativeSeeds_.empty()) {
        std::vector<WorkItem> batch;
        const std::size_t count = speculativeSeeds_.size();
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t address = speculativeSeeds_.front();
            speculativeSeeds_.pop_front();
            if (translated_.contains(address) || !scheduled_.insert(address).second) continue;
            batch.push_back(
                {ResolveFunctionName(address, std::nullopt, "func_" + FormatHex8(address)), address, 0, {}});
        }
        if (batch.empty()) continue;
        TranslateBatch(batch, true);
        ProcessQueue(true);
    }
}

TranslationOptions ProgramTranslator::FunctionOptions(std::string name, std::int32_t maxInstructions,
                                                      std::int32_t maxBytes) const {
    TranslationOptions options;
    options.PreferredName = std::move(name);
    options.MaxInstructions = maxInstructions;
    options.MaxBytes = maxBytes;
    options.KnownFunctionEntryPoints = knownEntries_;
    options.GenerateCxx = true;
    options.DiscoveryOnly = false;
    options.EnableLeafInlining = true;
    options.LeafInliningMaxCalleeInstructions = 56;
    options.LeafInliningMaxCallerGrowthPercent = 50;
    options.LeafInliningAllowMultiBlockCallees = true;
    options.AllowUnsupportedInstructions = settings_.AllowUnsupportedInstructions;
    return options;
}

TranslationOptions ProgramTranslator::FrontEndOptions(std::string name, std::int32_t maxInstructions,
                                                      std::int32_t maxBytes) const {
    TranslationOptions options = FunctionOptions(std::move(name), maxInstructions, maxBytes);
    // The project's front-end policy.
    options.LeafInliningBlockedTargets = blockedTargets_;
    return options;
}

FunctionDiscoveryResult ProgramTranslator::TranslateWork(const WorkItem& item) const {
    const TranslationOptions options =
        FrontEndOptions(item.Name, settings_.MaxFunctionInstructions, settings_.MaxFunctionBytes);
    return DiscoverFunction(item.Address, options);
}

FunctionDiscoveryResult ProgramTranslator::DiscoverFunction(std::uint32_t address,
                                                            const TranslationOptions& options) const {
    try {
        return services_.Translator()->Discover(address, &options);
    } catch (const disassembly::PpcDisassemblyLimitExceededException& error) {
        // Only the function's own walk runs on these budgets (probes use smaller ones), so only
        // its overrun is one the user can raise; a walk that went astray says where instead.
        if (settings_.BudgetAdvice.empty() || error.Stray() || error.MaxInstructions() != options.MaxInstructions ||
            error.MaxBytes() != options.MaxBytes) {
            throw;
        }
        throw disassembly::PpcDisassemblyLimitExceededException(error.EntryPoint(), error.MaxInstructions(),
                                                                 error.MaxBytes(), error.ReachableInstructionCount(),
                                                                 error.NextReachableAddress(), settings_.BudgetAdvice);
    }
}

void ProgramTranslator::TranslateBatch(const std::vector<WorkItem>& batch, bool speculative) {
    const std::size_t n = batch.size();
    struct Slot {
        std::shared_ptr<const TranslationMetrics> Metrics;
        std::uint32_t Entry = 0;
        std::vector<std::uint32_t> Siblings;
        std::vector<std::uint32_t> Targets;
        std::vector<DiscoveryHeuristics::TargetKind> TargetKinds;
        std::shared_ptr<const translation::GqrFunctionSummary> Summary;
        std::uint32_t End = 0;
        std::vector<std::uint32_t> Ranges;
        std::vector<std::uint32_t> UnresolvedJumps;
    };
    std::vector<Slot> slots(n);

    // The translator (and with it the guest image) is built here, on this thread, so its console
    // line has one place whatever the thread count.
    const auto& translator = services_.Translator();
    if (!heuristics_) {
        heuristics_ =
            std::make_unique<DiscoveryHeuristics>([this] { return &services_.GuestDol(); }, services_.GuestImage());
    }
    (void)translator;

    std::atomic<std::int64_t> done{0};
    const auto decode = [&](std::size_t i, bool trackSiblings) {
        const WorkItem& item = batch[i];
        std::optional<FunctionDiscoveryResult> result;
        if (!speculative) {
            result = TranslateWork(item);
        } else {
            try {
                result = TranslateWork(item);
            } catch (...) {
                const std::string message = ExceptionMessage(std::current_exception());
                std::lock_guard lock(failedSeedsMutex_);
                failedSeeds_.push_back({item.Address, message, item.Origin});
            }
        }
        Slot& slot = slots[i];
        if (!result) {
            slot.Metrics = nullptr;
            services_.Store()->Remove(item.Address);
        } else {
            slot.Metrics = result->Metrics;
            slot.Entry = result->EntryPoint;
            if (trackSiblings) slot.Siblings = DiscoveryHeuristics::DiscoverSwallowedSiblingEntries(*result);
            slot.Targets = heuristics_->DiscoverDiscoveryTranslationTargets(*result, &slot.TargetKinds);
            slot.Summary = translation::GqrFunctionSummary::Create(result->Ssa->Function);
            services_.Store()->Put(item.Address, result->Ssa->Function);
            slot.End = FunctionBoundaries::GetFunctionInstructionEnd(*result);
            slot.Ranges = FunctionBoundaries::CoalesceInstructionRanges(*result);
            slot.UnresolvedJumps = UnresolvedJumps::Find(*result->Instructions);
        }
        progress_->Update("functions discovered", translatedCount_ + (++done), 0);
    };
    ParallelFor(n, parallelism_, [&](std::size_t i) { decode(i, true); });

    std::vector<std::uint32_t> newEntries;
    for (const Slot& slot : slots) {
        if (!slot.Metrics) continue;
        for (const auto* list : {&slot.Targets, &slot.Siblings}) {
            for (const std::uint32_t address : *list) {
                if (knownEntries_->insert(address).second) newEntries.push_back(address);
            }
        }
    }
    if (!newEntries.empty()) {
        std::sort(newEntries.begin(), newEntries.end());
        std::vector<std::size_t> redo;
        for (std::size_t i = 0; i < n; ++i) {
            if (slots[i].Metrics &&
                FunctionBoundaries::CoversInteriorInstruction(slots[i].Ranges, slots[i].Entry, newEntries)) {
                redo.push_back(i);
            }
        }
        ParallelFor(redo.size(), parallelism_, [&](std::size_t k) { decode(redo[k], false); });
    }
    progress_->Finish();

    for (std::size_t i = 0; i < n; ++i) {
        Slot& slot = slots[i];
        if (!slot.Metrics) continue;
        const WorkItem& item = batch[i];
        discoveryMetrics_.push_back(slot.Metrics);
        ++translatedCount_;
        translated_.insert(item.Address);
        functionEnds_[item.Address] = slot.End;
        functionRanges_[item.Address] = std::move(slot.Ranges);
        if (!slot.UnresolvedJumps.empty()) unresolvedJumps_[item.Address] = std::move(slot.UnresolvedJumps);
        for (std::size_t k = 0; k < slot.Targets.size(); ++k) {
            const std::uint32_t target = slot.Targets[k];
            knownEntries_->insert(target);
            if (scheduled_.insert(target).second) {
                queue_.push_back({target, item.Depth + 1, {slot.TargetKinds[k], item.Address}});
            }
        }
        const fs::path path = settings_.OutputDirectory / (item.Name + ".cpp");
        if (!reservedPaths_.insert(output::OutputPaths::Absolute(path)).second) {
            throw InvalidOperationError("Kavrel output path collision for '" + path.string() +
                                        "' while retaining function 0x" + FormatHex8(item.Address) + ".");
        }
        gqrSummaries_[item.Address] = slot.Summary;
        outputs_[item.Address] = FunctionOutputPlan{item.Name, settings_.MaxFunctionInstructions,
                                                    settings_.MaxFunctionBytes, settings_.AllowUnsupportedInstructions};
    }
}

void ProgramTranslator::TrackEmittedPath(const fs::path& path) {
    if (!emittedPaths_) return;
    std::string absolute = output::OutputPaths::Absolute(path);
    std::lock_guard lock(emittedPathsMutex_);
    emittedPaths_->insert(std::move(absolute));
}

// ---- Boundary repair ------------------------------------------------------------------------

void ProgramTranslator::RepairBoundaries() {
    std::vector<std::uint32_t> sortedKnown(knownEntries_->begin(), knownEntries_->end());
    std::sort(sortedKnown.begin(), sortedKnown.end());
    std::vector<std::uint32_t> repair;
    for (const auto& [address, end] : functionEnds_) {
        if (FunctionBoundaries::ContainsInteriorBoundary(address, end, sortedKnown)) repair.push_back(address);
    }
    if (!repair.empty()) {
        out_ << "[kavrel] Reanalyzing " << FormatN0(static_cast<std::int64_t>(repair.size()))
             << " function(s) affected by later-discovered boundaries..." << '\n';
        struct Slot {
            std::shared_ptr<const translation::GqrFunctionSummary> Summary;
            std::uint32_t End = 0;
            std::vector<std::uint32_t> Ranges;
            std::vector<std::uint32_t> UnresolvedJumps;
        };
        std::vector<Slot> slots(repair.size());
        ParallelFor(repair.size(), parallelism_, [&](std::size_t i) {
            const std::uint32_t address = repair[i];
            const FunctionOutputPlan& plan = outputs_.at(address);
            TranslationOptions options = FrontEndOptions(plan.Name, plan.MaxInstructions, plan.MaxBytes);
            options.AllowUnsupportedInstructions = plan.AllowUnsupportedInstructions;
            const FunctionDiscoveryResult result = DiscoverFunction(address, options);
            slots[i].Summary = translation::GqrFunctionSummary::Create(result.Ssa->Function);
            slots[i].End = FunctionBoundaries::GetFunctionInstructionEnd(result);
            slots[i].Ranges = FunctionBoundaries::CoalesceInstructionRanges(result);
            slots[i].UnresolvedJumps = UnresolvedJumps::Find(*result.Instructions);
            services_.Store()->Put(address, result.Ssa->Function);
        });
        for (std::size_t i = 0; i < repair.size(); ++i) {
            const std::uint32_t address = repair[i];
            gqrSummaries_[address] = slots[i].Summary;
            functionEnds_[address] = slots[i].End;
            functionRanges_[address] = std::move(slots[i].Ranges);
            if (slots[i].UnresolvedJumps.empty()) {
                unresolvedJumps_.erase(address);
            } else {
                unresolvedJumps_[address] = std::move(slots[i].UnresolvedJumps);
            }
        }
    }
    LogPhase("boundary repair");
    // Only retained functions count as the owners or the interior entries.
    std::map<std::uint32_t, std::vector<std::uint32_t>> retainedRanges;
    for (auto& [address, ranges] : functionRanges_) {
        if (outputs_.contains(address)) retainedRanges.emplace(address, std::move(ranges));
    }
    interiorEntries_ = FunctionBoundaries::ComputeInteriorEntryPoints(retainedRanges);
    ReportRegistrationsInsideFunctions(retainedRanges);
    // Discovery's bookkeeping has no reader after this; the later phases reuse its memory.
    functionEnds_ = {};
    functionRanges_ = {};
    reservedPaths_ = {};
    translated_ = {};
    scheduled_ = {};
}

void ProgramTranslator::ReportRegistrationsInsideFunctions(
    const std::map<std::uint32_t, std::vector<std::uint32_t>>& rangesByEntry) const {
    for (const auto& registration : services_.NativeIndex()->Registrations) {
        const std::uint32_t address = registration.Address;
        if (knownEntries_->contains(address) || rangesByEntry.contains(address)) continue;
        // Where no function can start at all was said before the discovery.
        if (image::TextSections::WrittenAddressProblem(services_.GuestDol(), settings_.DolPath, address)) continue;
        for (const auto& [entry, ranges] : rangesByEntry) {
            bool inside = false;
            for (std::size_t i = 0; i + 1 < ranges.size() && !inside; i += 2) {
                inside = address >= ranges[i] && address < ranges[i + 1];
            }
            if (!inside) continue;
            const std::string name = ConsoleText::OneLine(outputs_.at(entry).Name);
            const std::string generated = "func_" + FormatHex8(entry);
            err_ << "[kavrel] Warning: "
                 << ConsoleText::OneLine(output::RuntimeNativeIndexBuilder::DescribeRegistration(registration))
                 << " is inside " << (name == generated ? name : name + " (" + generated + ")")
                 << ", not the start of a function: " << name
                 << " runs that code itself, and no call reaches the address. It replaces nothing." << '\n';
            break;
        }
    }
}

void ProgramTranslator::ReportLeafInlining() {
    std::int64_t sites = 0;
    std::int64_t functionsWithSites = 0;
    std::int64_t duplicated = 0;
    for (const auto& metrics : discoveryMetrics_) {
        sites += metrics->InlinedCallSites;
        if (metrics->InlinedCallSites > 0) ++functionsWithSites;
        duplicated += metrics->InlinedGuestInstructions;
    }
    out_ << "[kavrel] Leaf inlining: " << FormatN0(sites) << " direct call site(s) spliced across "
         << FormatN0(functionsWithSites) << " function(s), " << FormatN0(duplicated)
         << " guest instruction(s) duplicated." << '\n';
}

// ---- GQR ------------------------------------------------------------------------------------

void ProgramTranslator::RunGqrPhase() {
    out_ << "[kavrel] Computing interprocedural GQR constants and callee write summaries..." << '\n';
    std::vector<std::uint32_t> candidates;
    if (const image::FunctionMap* functionMap = settings_.FunctionMap) {
        for (const std::uint32_t address : functionMap->Addresses()) {
            if (!reachedByCalls_.contains(address)) candidates.push_back(address);
        }
    }
    reachedByCalls_ = {};
    const std::vector<std::uint32_t> explicitRoots{settings_.StartAddress};
    const std::set<std::uint32_t> roots =
        GqrInterproceduralAnalysis::SelectUnknownEntryRoots(gqrSummaries_, explicitRoots, candidates);
    // What runs at a native function's address is the native function, whatever the guest's code
    // there writes: it may write every GQR, whatever the native index says its body writes.
    translation::GqrNativeWriteMasks natives;
    for (const auto& [address, contract] : *services_.NativeGuestEffects()->Contracts) {
        natives.emplace(address, contract.GqrPossibleWriteMask);
    }
    for (const std::uint32_t address : *services_.RegisteredNativeAddresses()) natives.emplace(address, 0xFF);
    gqrProven_ = GqrInterproceduralAnalysis::Analyze(gqrSummaries_, roots, natives);

    std::set<std::uint32_t> directlyCalled;
    for (const auto& [address, summary] : gqrSummaries_) {
        for (const std::uint32_t callee : summary->Callees()) {
            if (gqrSummaries_.contains(callee)) directlyCalled.insert(callee);
        }
    }
    std::set<std::uint32_t> directRoots{settings_.StartAddress};
    for (const auto& [address, summary] : gqrSummaries_) {
        if (!directlyCalled.contains(address)) directRoots.insert(address);
    }
    gqrGuarded_ = GqrInterproceduralAnalysis::Analyze(gqrSummaries_, directRoots, natives);

    std::int64_t constants = 0;
    std::int64_t functionsWithConstants = 0;
    for (const auto& [address, entry] : *gqrProven_.EntryConstants) {
        constants += static_cast<std::int64_t>(entry->size());
        if (!entry->empty()) ++functionsWithConstants;
    }
    out_ << "[kavrel] Proven GQR entry constants: " << FormatN0(constants) << " across "
         << FormatN0(functionsWithConstants) << " function(s); reachable functions: "
         << FormatN0(static_cast<std::int64_t>(gqrProven_.ReachableFunctions->size())) << "." << '\n';
    std::int64_t guarded = 0;
    for (const auto& [address, entry] : *gqrGuarded_.EntryConstants) {
        const auto proven = gqrProven_.EntryConstants->find(address);
        const std::size_t provenCount = proven == gqrProven_.EntryConstants->end() ? 0 : proven->second->size();
        if (entry->size() > provenCount) ++guarded;
    }
    out_ << "[kavrel] Runtime-guarded direct-call GQR contexts: " << FormatN0(guarded) << " function(s)." << '\n';
    LogPhase("GQR interprocedural x2");
}

// ---- Contracts, liveness and state-free planning ---------------------------------------------

void ProgramTranslator::PlanStateFree() {
    for (const auto& [address, summary] : gqrSummaries_) functionAddresses_.push_back(address);
    // Only the GQR phase reads the summaries, which hold a tenth as much as the decoded functions.
    gqrSummaries_.clear();
    out_ << "[kavrel] Canonical IR mode: " << (settings_.BoundedIr ? "bounded" : "buffered") << "." << '\n';

    const auto& store = services_.Store();
    std::shared_ptr<const ir::IIrFunctionMap> functions;
    if (settings_.BoundedIr) {
        functions = std::make_shared<const translation::CanonicalIrDictionary>(store, functionAddresses_);
    } else {
        // Held for the state analyses, which read no trace or comment.
        constexpr auto detail = translation::CanonicalIrBinaryCodec::Detail::WithoutAnnotations;
        std::vector<std::optional<ir::IrFunction>> decoded(functionAddresses_.size());
        ParallelFor(functionAddresses_.size(), parallelism_, [&](std::size_t i) {
            if (!store->TryGet(functionAddresses_[i], decoded[i], detail) || !decoded[i]) {
                throw InvalidOperationError("Missing canonical SSA while building ABI contract for 0x" +
                                            FormatHex8(functionAddresses_[i]) + ".");
            }
        });
        std::vector<std::pair<std::uint32_t, ir::IrFunction>> entries;
        entries.reserve(decoded.size());
        for (std::size_t i = 0; i < decoded.size(); ++i)
            entries.emplace_back(functionAddresses_[i], std::move(*decoded[i]));
        functions = std::make_shared<const ir::InMemoryIrFunctionMap>(std::move(entries));
    }
    stateFree_.emplace(functions, functionAddresses_, parallelism_);
    stateFree_->BuildLocalContracts();
    LogPhase("canonical decode + local contracts");
    const auto [components, recursive] = stateFree_->BuildContracts(*services_.NativeGuestEffects()->Contracts);
    out_ << "[kavrel] SSA guest-state call graph: " << FormatN0(static_cast<std::int64_t>(components))
         << " component(s), " << FormatN0(static_cast<std::int64_t>(recursive)) << " recursive." << '\n';
    LogPhase("interprocedural guest ABI");
    stateFree_->BuildLiveness();
    LogPhase("guest state liveness");
    // No address a native function answers to, one registered beside its translation (the _AS forms)
    // included: its callers call the native function, so they stay outside every state-free region,
    // as do their callers, and hand it the whole context.
    std::set<std::uint32_t> native(services_.RegisteredNativeAddresses()->begin(),
                                   services_.RegisteredNativeAddresses()->end());
    for (const auto& [address, contract] : *services_.NativeGuestEffects()->Contracts) native.insert(address);
    stateFree_->Select(native, [this](std::uint32_t address) { return outputs_.at(address).Name; });
    if (!settings_.BoundedIr) stateFree_->KeepOnlyCandidateFunctions(store);
    out_ << "[kavrel] Automatic state-free region ABI: "
         << FormatN0(static_cast<std::int64_t>(stateFree_->Candidates().size()))
         << " directly called function(s) across "
         << FormatN0(static_cast<std::int64_t>(stateFree_->EligibleComponentCount())) << " closed component(s)."
         << '\n';
    LogPhase("state-free selection + leaf residency");
}

void ProgramTranslator::PrewarmAbi() {
    // The buffered mode still holds the candidates' functions decoded; the bounded mode would only
    // decode them again through its map.
    const ir::IIrFunctionMap* decoded = settings_.BoundedIr ? nullptr : stateFree_->Functions().get();
    const auto report = services_.InferredAbiProvider()->Prewarm(functionAddresses_, parallelism_, decoded);
    if (report.AddressCount > 1024) {
        out_ << "[kavrel] ABI prewarm: " << FormatN0(report.AddressCount) << " address(es); phase A "
             << FormatF1(report.PhaseASeconds) << "s, phase B " << FormatF1(report.PhaseBSeconds) << "s over "
             << FormatN0(report.PhaseBComputedCount) << " deferred address(es)." << '\n';
    }
    LogPhase("ABI prewarm");
}

void ProgramTranslator::RefineStateFree() {
    const auto& translator = services_.Translator();
    const auto& store = services_.Store();
    stateFree_->Refine([&](std::uint32_t address, const std::shared_ptr<const StateFreePlan::ContractMap>& contracts) {
        std::optional<ir::IrFunction> function;
        if (!settings_.BoundedIr && stateFree_->Functions()->ContainsKey(address)) {
            function = stateFree_->Functions()->At(address);
        } else if (!store->TryGet(address, function) || !function) {
            throw InvalidOperationError("Missing canonical SSA for state-free ABI prepass at 0x" + FormatHex8(address) +
                                        ".");
        }
        const auto result = translator->LowerCanonical(address, *function, BuildEmissionOptions(address, contracts));
        return result.Emission ? result.Emission->StateFree : std::nullopt;
    });
    const std::size_t variants = stateFree_->DeriveVariants();
    stateFree_->ReleaseFunctions();
    if (!stateFree_->Candidates().empty()) {
        out_ << "[kavrel] Derived " << FormatN0(static_cast<std::int64_t>(stateFree_->Candidates().size()))
             << " state-free interfaces and " << FormatN0(static_cast<std::int64_t>(variants))
             << " compact call-site specialization(s) from liveness." << '\n';
    }
    LogPhase("state-free refinement");
}

// ---- Emission -------------------------------------------------------------------------------

TranslationOptions ProgramTranslator::BuildEmissionOptions(
    std::uint32_t address, const std::shared_ptr<const StateFreePlan::ContractMap>& stateFreeContracts) const {
    const FunctionOutputPlan& plan = outputs_.at(address);
    // The guarded constants (assumed at direct calls, checked at run time) where they say more than
    // the proven ones.
    static const auto empty = std::make_shared<const TranslationOptions::GqrConstantMap>();
    const auto lookup = [&](const GqrInterproceduralResult& result) {
        const auto found = result.EntryConstants->find(address);
        return found == result.EntryConstants->end() || !found->second ? empty : found->second;
    };
    const auto proven = lookup(gqrProven_);
    const auto guarded = lookup(gqrGuarded_);
    const bool requiresGuard = guarded->size() > proven->size();
    const auto& gqr = requiresGuard ? guarded : proven;

    TranslationOptions options = FunctionOptions(plan.Name, plan.MaxInstructions, plan.MaxBytes);
    options.GuestAbiContracts = stateFree_->SharedContracts();
    options.EmitStateFreeLeafVariant = stateFree_->Candidates().contains(address);
    options.StateFreeAbiContracts = stateFreeContracts;
    options.StateFreeCallSymbols = stateFree_->Symbols();
    options.StateFreeCallSiteVariants = stateFree_->CallSiteVariants(address);
    options.StateFreeEntryVariants = stateFree_->EntryVariants(address);
    options.GqrEntryConstants = gqr;
    options.GqrCalleeWriteMasks = gqrProven_.WriteMasks;
    options.GqrConstantsRequireRuntimeGuard = requiresGuard && !gqr->empty();
    // The project's code-generation policy.
    options.EnableLeafAbiSpillElision = true;
    return options;
}

void ProgramTranslator::RunEmissionWave() {
    // The wave's workers are threads of their own: what the discovery and analysis workers freed
    // would otherwise stay resident beneath it.
    ReleaseFreedHeapPages();
    const std::optional<fs::path>& bundlePath = settings_.BundlePath;
    const std::size_t n = functionAddresses_.size();
    const bool wantMetadata = settings_.MetadataPath.has_value();
    std::vector<output::BaseTranslationFunctionMetadata> metadataEntries(wantMetadata ? n : 0);
    std::vector<std::int64_t> unsupportedCounts(n, 0);
    // Every output from here on can be undone until WriteOutputs has put them all in place: new
    // files appear at once, changed ones wait beside their targets.
    commit_ = std::make_unique<output::OutputCommit>();
    std::unique_ptr<output::TranslationSourceBundleWriter> writer;
    if (bundlePath) writer = output::TranslationSourceBundle::CreateWriter(*bundlePath, static_cast<std::int64_t>(n));

    // Texts wait for the bundle writer in their function's slot. Workers go on past a slow function
    // until this many bytes of texts wait behind it: a bound on count instead stalled every worker
    // on each slow function, and the texts are small beside the IR a worker holds.
    constexpr std::size_t PendingTextBytes = std::size_t{16} << 20;
    std::vector<std::string> pending(writer ? n : 0);
    // Each text is hashed once, by its worker, for both its metadata entry and the bundle.
    std::vector<std::array<std::uint8_t, 32>> pendingDigests(writer ? n : 0);
    const auto& translator = services_.Translator();
    const auto& store = services_.Store();
    std::atomic<std::int64_t> emitted{0};

    const auto emit = [&](std::size_t i) {
        const std::uint32_t address = functionAddresses_[i];
        const FunctionOutputPlan& plan = outputs_.at(address);
        const fs::path path = settings_.OutputDirectory / (plan.Name + ".cpp");
        const TranslationOptions options = BuildEmissionOptions(address, stateFree_->StateFreeContracts());
        std::optional<ir::IrFunction> function;
        if (!store->TryGet(address, function) || !function) {
            throw InvalidOperationError("Missing canonical SSA for final lowering at 0x" + FormatHex8(address) + ".");
        }
        std::int64_t undefined = 0;
        for (const auto& block : *function->Blocks) {
            for (const auto& instruction : *block.Instructions) {
                if (std::holds_alternative<ir::IrUndefined>(instruction)) ++undefined;
            }
        }
        unsupportedCounts[i] = undefined;
        translation::FunctionTranslationResult result = translator->LowerCanonical(address, *function, options);
        std::array<std::uint8_t, 32> digest{};
        if (wantMetadata || writer) digest = output::BundleDigest::Sha256(result.CxxCode);
        if (wantMetadata) {
            auto entry = output::BaseTranslationFunctionMetadata::FromTranslation(settings_.OutputDirectory, path,
                                                                                 result, digest);
            if (interiorEntries_.contains(address)) entry.InteriorToOtherTranslation = true;
            metadataEntries[i] = std::move(entry);
        }
        if (settings_.WriteFunctionFiles) {
            if (output::FileOutput::WriteTextIfChanged(path, result.CxxCode, commit_.get(),
                                                       output::FileOutput::Placement::Staged)) {
                ++filesUpdated_;
            } else {
                ++filesUnchanged_;
            }
            TrackEmittedPath(path);
        }
        progress_->Update("functions emitted", ++emitted, static_cast<std::int64_t>(n));
        if (!writer) return std::size_t{0};
        pending[i] = std::move(result.CxxCode);
        pendingDigests[i] = digest;
        return pending[i].size();
    };
    const auto write = [&](std::size_t i) {
        if (!writer) return;
        const std::uint32_t address = functionAddresses_[i];
        output::TranslationSourceBundleEntry entry;
        entry.EntryPoint = address;
        entry.VirtualPath = outputs_.at(address).Name + ".cpp";
        entry.Source = std::move(pending[i]);
        pending[i] = std::string();
        writer->Write(entry, pendingDigests[i]);
    };

    try {
        ParallelForOrdered(n, parallelism_, PendingTextBytes, emit, write);
        if (writer && wantMetadata) {
            contentBundle_ = writer->CompleteUnderContentName(commit_.get());
        } else if (writer) {
            writer->Complete(commit_.get());
        }
    } catch (...) {
        progress_->Finish();
        if (writer) writer->Dispose();
        throw;
    }
    progress_->Finish();
    LogPhase("emission wave + bundle write");

    if (wantMetadata) {
        std::optional<std::string> relativeBundle;
        if (contentBundle_) {
            const fs::path bundle = output::OutputPaths::Absolute(*contentBundle_);
            const fs::path metadataDirectory =
                fs::path(output::OutputPaths::Absolute(*settings_.MetadataPath)).parent_path();
            std::string text = bundle.lexically_relative(metadataDirectory).generic_string();
            std::replace(text.begin(), text.end(), '\\', '/');
            relativeBundle = std::move(text);
        }
        std::int64_t unsupported = 0;
        for (const std::int64_t count : unsupportedCounts) unsupported += count;
        output::TranslationQualityMetadata quality;
        quality.UnsupportedInstructionCount = static_cast<std::int32_t>(std::min<std::int64_t>(unsupported, INT32_MAX));
        quality.InvalidSsaFunctionCount = 0;
        metadata_ = output::BaseTranslationOutputMetadata::Create(
            std::move(metadataEntries), quality, std::nullopt, std::move(relativeBundle),
            output::RuntimeNativeIndexFile::ComputeContentDigest(*services_.NativeIndex()));
    }
    if (writer) writer->Dispose();
}

// ---- Outputs --------------------------------------------------------------------------------

ProgramTranslationResult ProgramTranslator::WriteOutputs() {
    ProgramTranslationResult result;
    result.TranslatedCount = translatedCount_;
    out_ << "Recursively translated " << translatedCount_ << " functions." << '\n';
    for (const auto& metrics : discoveryMetrics_)
        result.UnsupportedInstructionCount += metrics->UndefinedInstructionCount;
    if (result.UnsupportedInstructionCount > 0) {
        out_ << "[kavrel] DEVELOPER OUTPUT: preserved " << FormatN0(result.UnsupportedInstructionCount)
             << " unsupported instruction(s) as runtime traps; release metadata will reject this translation." << '\n';
    }
    // The outputs go in place in this order, each an undoable rename: a new runtime configuration
    // header (a changed one is staged, under the header's lock until the commit ends), the metadata
    // (naming the bundle's content name, already in place), the changed function files and header
    // in the order of their paths, then the plain bundle path. A failure or a signal on the way puts
    // them all back; only a kill can stop between two of these renames, and the next run completes
    // what it left.
    if (const auto& header = settings_.RuntimeConfig) {
        if (!commit_) commit_ = std::make_unique<output::OutputCommit>();
        headerTurn_ = output::RuntimeConfigGenerator::StageConfigHeader(header->SdaBase, header->Sda2Base,
                                                                        header->Path, header->Label, *commit_, &err_);
    }
    bool metadataWritten = false;
    if (metadata_) {
        metadataWritten = output::BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(*settings_.MetadataPath,
                                                                                          *metadata_, commit_.get());
    }
    if (commit_) commit_->PutStagedInPlace();
    if (contentBundle_) output::TranslationSourceBundle::Publish(*contentBundle_, *settings_.BundlePath, commit_.get());
    // From here the new outputs are final: a signal waits until the work on them below is done, so
    // that the pruning is never cut short (what it leaves the new metadata no longer lists), and the
    // process then ends saying the new outputs are kept.
    output::Interruption::Hold();
    if (commit_) {
        commit_->Keep();
        commit_.reset();
    }
    headerTurn_.reset();
    output::Interruption::FaultPoint();
    if (contentBundle_) {
        output::TranslationSourceBundle::RemoveOtherContentNames(*contentBundle_, *settings_.BundlePath);
    }
    if (metadata_) {
        result.MetadataWritten = metadataWritten;
        out_ << (metadataWritten ? "[kavrel] Updated base translation metadata: "
                                 : "[kavrel] Base translation metadata unchanged: ")
             << ConsoleText::OneLine(settings_.MetadataPath->string()) << '\n';
    }
    // Only after the commit: a failure before it leaves the previous metadata naming every file.
    if (settings_.PruneStale && emittedPaths_) {
        const auto pruned =
            output::GeneratedOutputPruner::Prune(settings_.OutputDirectory, *emittedPaths_,
                                                 settings_.PreviousMetadata ? &*settings_.PreviousMetadata : nullptr);
        for (const std::string& warning : pruned.Warnings) {
            err_ << "[kavrel] Warning: " << ConsoleText::OneLine(warning) << '\n';
        }
        result.PrunedFileCount = pruned.RemovedFiles;
        out_ << "[kavrel] Pruned " << pruned.RemovedFiles << " stale generated file(s)." << '\n';
    } else if (!settings_.MetadataPath && emittedPaths_) {
        WarnAboutUnwrittenFiles();
    }
    result.FilesUpdated = filesUpdated_.load();
    result.FilesUnchanged = filesUnchanged_.load();
    out_ << "[kavrel] File writes: " << result.FilesUpdated << " updated, " << result.FilesUnchanged << " unchanged."
         << '\n';
    ReportUnresolvedJumps();
    // What the run did is all said; a held signal ends the process here.
    output::Interruption::Release();
    return result;
}

// Without metadata and without pruning, function files of earlier runs (a function since removed
// from the map) stay in the folder silently, and a build graph emitted from the metadata that lists
// them keeps compiling them: say so once.
void ProgramTranslator::WarnAboutUnwrittenFiles() const {
    const auto unwritten = output::GeneratedOutputPruner::FindUnwritten(settings_.OutputDirectory, *emittedPaths_);
    if (unwritten.Count == 0) return;
    err_ << "[kavrel] Warning: left " << unwritten.Count
         << " file(s) that look generated but that this run did not write, first "
         << ConsoleText::OneLine(unwritten.First)
         << ": a build graph emitted from metadata that lists them still compiles them; to delete them, run again "
            "with --output-metadata naming that metadata and --prune-stale (only files it lists are pruned; "
            "delete others by hand)"
         << '\n';
}

void ProgramTranslator::ReportUnresolvedJumps() const {
    // Every retained function is emitted, and only retained ones have jumps recorded.
    const auto warning = UnresolvedJumps::Warning(unresolvedJumps_, [this](std::uint32_t function) {
        return outputs_.at(function).Name;
    });
    if (warning) err_ << "[kavrel] Warning: " << *warning << '\n';
}

}  // namespace kavrel::core::program
