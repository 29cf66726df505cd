#include "core/driver/FunctionTranslator.h"

#include <algorithm>
#include <utility>

#include <tbb/concurrent_hash_map.h>
#include <tbb/concurrent_unordered_set.h>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/analysis/representation/FunctionAbiClassifier.h"
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/representation/RepresentationClassifier.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/codegen/CxxLinearCodeGenerator.h"
#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/KnownEntryView.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/disassembly/ReturnCheckProof.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrValue.h"
#include "core/lifting/PpcLifter.h"

namespace kavrel::core::driver {

namespace {

using disassembly::BasicBlock;
using disassembly::PpcInstruction;

// Writes the time since construction into `target` when it goes out of scope, also on a throw.
class ScopedTimer {
public:
    explicit ScopedTimer(translation::TranslationMetrics::Duration& target)
        : target_(target), started_(std::chrono::steady_clock::now()) {}
    ~ScopedTimer() { target_ = std::chrono::steady_clock::now() - started_; }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    translation::TranslationMetrics::Duration& target_;
    std::chrono::steady_clock::time_point started_;
};

std::int32_t InstructionCount(const ir::IrFunction& function) {
    std::size_t count = 0;
    for (const auto& block : *function.Blocks) {
        count += block.Instructions->size();
    }
    return static_cast<std::int32_t>(count);
}

// Runs one step of a probe. False when it failed with an error that only says "this callee is no
// simple leaf" (an invalid-operation error, the walk's budget error included, or an argument,
// index-out-of-range, not-supported or overflow error); any other error propagates.
template <typename Step>
bool RunProbeStep(Step&& step) {
    try {
        step();
        return true;
    } catch (const InvalidOperationError&) {
    } catch (const ArgumentError&) {
    } catch (const IndexOutOfRangeError&) {
    } catch (const NotSupportedError&) {
    } catch (const OverflowError&) {
    }
    return false;
}

bool IsBctr(const PpcInstruction& instruction) noexcept {
    return EqualsOrdinalIgnoreCase(instruction.Mnemonic, "bctr");
}

bool HoldsBctr(std::span<const PpcInstruction> instructions) noexcept {
    return std::any_of(instructions.begin(), instructions.end(), IsBctr);
}

// bl, blrl and bctrl: the product's lifter gives each an assignment of the link register (or, for
// blrl, a read of it first), which the candidate decision refuses wherever it stands.
bool HoldsCall(std::span<const PpcInstruction> instructions) noexcept {
    return std::any_of(instructions.begin(), instructions.end(), [](const PpcInstruction& instruction) {
        return EqualsOrdinalIgnoreCase(instruction.Mnemonic, "bl") ||
               EqualsOrdinalIgnoreCase(instruction.Mnemonic, "blrl") ||
               EqualsOrdinalIgnoreCase(instruction.Mnemonic, "bctrl");
    });
}

// Whether a completed walk is exactly the walk a probe with `probeOptions` takes from the same
// entry. The probe's walk differs only in its smaller budget and window, and in the window it gives
// the jump-table recogniser, so the two take the same steps (and test the same addresses against
// the known entries) when the walk stayed below the probe's instruction budget, inside its window,
// and holds no `bctr`.
bool WalkIsItsOwnProbe(std::uint32_t entry, std::span<const PpcInstruction> instructions,
                       const translation::TranslationOptions& probeOptions) {
    if (std::cmp_greater_equal(instructions.size(), probeOptions.MaxInstructions)) {
        return false;
    }
    return std::none_of(instructions.begin(), instructions.end(), [&](const PpcInstruction& instruction) {
        return std::cmp_greater_equal(instruction.Address - entry, probeOptions.MaxBytes) || IsBctr(instruction);
    });
}

// Whether `walk` is exactly the instructions of `blocks`, which hold a walk's instructions once
// each, in address order.
bool IsWalkOf(std::span<const PpcInstruction> walk, const std::vector<BasicBlock>& blocks) noexcept {
    std::size_t next = 0;
    for (const BasicBlock& block : blocks) {
        for (const PpcInstruction& instruction : block.Instructions) {
            if (next == walk.size() || !(walk[next] == instruction)) {
                return false;
            }
            ++next;
        }
    }
    return next == walk.size();
}

using CandidateFunction = std::optional<translation::LeafInlineCandidate> (*)(
    std::uint32_t, const ir::IrFunction&, std::span<const PpcInstruction>, const translation::LeafInliningPolicy&);

// Whether the candidate stage is the product's own decision (not a stand-in whose answers a
// shortcut could not know).
bool IsProductCandidateStage(const decltype(FunctionTranslatorStages::CreateCandidate)& stage) noexcept {
    const CandidateFunction* target = stage.target<CandidateFunction>();
    return target != nullptr && *target == &FunctionTranslatorStages::CreateLeafCandidate;
}

}  // namespace

// The callee map of one memo context. Entries are immutable; a store replaces whatever another
// thread stored for the same callee (both probed the same thing, so either answer is right).
class FunctionTranslator::MemoEntries {
public:
    std::shared_ptr<const LeafInlineMemoEntry> Find(std::uint32_t callee) const {
        Map::const_accessor found;
        return map_.find(found, callee) ? found->second : nullptr;
    }

    void Store(std::uint32_t callee, std::shared_ptr<const LeafInlineMemoEntry> entry) {
        Map::accessor slot;
        map_.insert(slot, callee);
        slot->second = std::move(entry);
    }

    // Functions that built their own linear IR: a later probe of one keeps no build for it (its
    // translation would take it only if the function were translated again).
    void MarkTranslated(std::uint32_t entry) { translated_.insert(entry); }
    bool WasTranslated(std::uint32_t entry) const { return translated_.count(entry) != 0; }

private:
    using Map = tbb::concurrent_hash_map<std::uint32_t, std::shared_ptr<const LeafInlineMemoEntry>>;
    Map map_;
    tbb::concurrent_unordered_set<std::uint32_t> translated_;
};

// Memo context -> its callee map, fetched or created atomically.
class FunctionTranslator::Memo {
public:
    std::shared_ptr<MemoEntries> EntriesFor(const LeafInlineMemoContext& context) {
        {
            Contexts::const_accessor found;
            if (contexts_.find(found, context)) {
                return found->second;
            }
        }
        Contexts::accessor slot;
        if (contexts_.insert(slot, context)) {
            slot->second = std::make_shared<MemoEntries>();
        }
        return slot->second;
    }

    std::size_t ContextCount() const { return contexts_.size(); }
    void Clear() { contexts_.clear(); }

    // Takes `instructions` of the bound on kept builds; false (taking nothing) when they do not fit.
    bool TryKeep(std::int64_t instructions) {
        std::int64_t kept = keptInstructions_.load(std::memory_order_relaxed);
        do {
            if (kept + instructions > MaxKeptProbeInstructions) {
                return false;
            }
        } while (!keptInstructions_.compare_exchange_weak(kept, kept + instructions, std::memory_order_relaxed));
        return true;
    }
    std::atomic<std::int64_t>* KeptInstructions() noexcept { return &keptInstructions_; }

private:
    // Declared before the entries, whose builds give their share back when they are destroyed.
    std::atomic<std::int64_t> keptInstructions_{0};
    // Nested, not file-local: the type of a member of a class the header declares.
    struct ContextHashCompare {
        static std::size_t hash(const FunctionTranslator::LeafInlineMemoContext& context) noexcept {
            std::size_t seed = std::hash<const void*>{}(context.KnownFunctionEntryPoints.get());
            const auto mix = [&seed](std::size_t value) { ir::HashCombine(seed, value); };
            mix(std::hash<const void*>{}(context.BlockedTargets.get()));
            mix(static_cast<std::size_t>(context.MaxCalleeGuestInstructions));
            mix(static_cast<std::size_t>(context.MaxCalleeBlocks));
            mix(context.AllowAcyclicMultiBlockCallees ? 1u : 0u);
            mix(static_cast<std::size_t>(context.MaxCalleeAcyclicBlocks));
            mix(static_cast<std::size_t>(context.MaxInstructions));
            mix(static_cast<std::size_t>(context.MaxBytes));
            mix(context.AllowUnsupportedInstructions ? 1u : 0u);
            return seed;
        }
        static bool equal(const FunctionTranslator::LeafInlineMemoContext& a,
                          const FunctionTranslator::LeafInlineMemoContext& b) noexcept {
            return a == b;
        }
    };
    // The context holds its sets, so a set cannot be freed and another allocated at its address
    // while entries keyed by the old one remain.
    using Contexts = tbb::concurrent_hash_map<LeafInlineMemoContext, std::shared_ptr<MemoEntries>, ContextHashCompare>;
    Contexts contexts_;
};

FunctionTranslator::ProbedBuild::~ProbedBuild() {
    if (KeptInstructions != nullptr) {
        KeptInstructions->fetch_sub(WalkedInstructions, std::memory_order_relaxed);
    }
}

std::optional<translation::LeafInlineCandidate> FunctionTranslatorStages::CreateLeafCandidate(
    std::uint32_t callee, const ir::IrFunction& function, std::span<const PpcInstruction> instructions,
    const translation::LeafInliningPolicy& policy) {
    translation::LeafInlineRejectReason reason = translation::LeafInlineRejectReason::None;
    return translation::LeafFunctionInliner::TryCreateCandidate(callee, function, instructions, policy, reason);
}

FunctionTranslator::FunctionTranslator(std::shared_ptr<const image::ProgramImage> image,
                                       std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> abiProvider,
                                       Stages stages)
    : image_(std::move(image)),
      abiProvider_(std::move(abiProvider)),
      stages_(std::move(stages)),
      memo_(std::make_unique<Memo>()) {
    if (!image_) {
        throw ArgumentNullError("Value cannot be null. (Parameter 'image')");
    }
    if (!abiProvider_) {
        // Callees are then described by analysing their code in this image.
        abiProvider_ = std::make_shared<const analysis::abi::InferredGuestFunctionAbiProvider>(*image_);
    }
    if (!stages_.Lift) {
        stages_.Lift = translation::LinearIrBuilder::LiftWithPpcLifter;
    }
}

FunctionTranslator::~FunctionTranslator() = default;

translation::FunctionTranslationResult FunctionTranslator::Translate(
    std::uint32_t entryPoint, const translation::TranslationOptions* options) const {
    const translation::TranslationOptions& opts =
        options != nullptr ? *options : translation::TranslationOptions::Default();
    auto metrics = std::make_shared<translation::TranslationMetrics>();
    const auto started = Clock::now();

    translation::PpcInstructionList instructionList;
    translation::BasicBlockList blockList;
    // With inlining on, the function may have been probed as a callee already, and otherwise its
    // walk logs its boundary tests, so that it can stand in for that probe.
    const bool sharesProbes = opts.EnableLeafInlining && stages_.InlineLeaves && stages_.CreateCandidate;
    std::optional<ir::IrFunction> linear;
    if (sharesProbes) {
        linear = TakeProbedBuild(entryPoint, opts, *metrics, instructionList, blockList);
    }
    if (!linear) {
        std::vector<PpcInstruction> instructions;
        std::vector<BasicBlock> blocks;
        disassembly::BoundaryProbeLog probes;
        linear = BuildLinearIr(entryPoint, opts, metrics.get(), instructions, blocks, sharesProbes ? &probes : nullptr,
                               false);
        if (!linear) {
            // Outside probing the walk throws on its budget instead of returning nothing.
            throw InvalidOperationError("The walk of 0x" + FormatHex8(entryPoint) + " returned no instructions.");
        }
        if (sharesProbes) {
            OfferWalkAsProbe(entryPoint, *linear, instructions, std::move(probes), opts);
        }
        instructionList = std::make_shared<const std::vector<PpcInstruction>>(std::move(instructions));
        blockList = std::make_shared<const std::vector<BasicBlock>>(std::move(blocks));
    }

    ir::IrFunction inlined = ApplyLeafInlining(entryPoint, *linear, opts, *metrics);
    metrics->IrInstructionCount = InstructionCount(inlined);
    metrics->IrBlockCount = static_cast<std::int32_t>(inlined.Blocks->size());

    std::shared_ptr<const analysis::ssa::SsaResult> ssa;
    {
        ScopedTimer timer(metrics->SsaTime);
        auto converted =
            std::make_shared<const analysis::ssa::SsaResult>(analysis::ssa::SsaTransformer().Convert(inlined));
        converted->ValidateUseDef();
        ssa = std::move(converted);
    }

    std::string name = inlined.Name;
    return FinishTranslation(entryPoint, std::move(name), std::move(instructionList), std::move(blockList),
                             std::move(inlined), std::move(ssa), opts, std::move(metrics), started);
}

translation::FunctionDiscoveryResult FunctionTranslator::Discover(
    std::uint32_t entryPoint, const translation::TranslationOptions* options) const {
    translation::TranslationOptions discovery =
        options != nullptr ? *options : translation::TranslationOptions::Default();
    discovery.GenerateCxx = false;
    discovery.DiscoveryOnly = true;
    return translation::FunctionDiscoveryResult::From(Translate(entryPoint, &discovery));
}

translation::FunctionTranslationResult FunctionTranslator::LowerCanonical(
    std::uint32_t entryPoint, const ir::IrFunction& ssaFunction, const translation::TranslationOptions& options) const {
    auto metrics = std::make_shared<translation::TranslationMetrics>();
    metrics->IrInstructionCount = InstructionCount(ssaFunction);
    metrics->IrBlockCount = static_cast<std::int32_t>(ssaFunction.Blocks->size());
    const auto started = Clock::now();

    auto ssa = std::make_shared<const analysis::ssa::SsaResult>(ssaFunction, analysis::ssa::IrCfg::Build(ssaFunction));

    std::shared_ptr<const analysis::representation::RepresentationEnvironment> representations;
    analysis::representation::FunctionAbiClassification classification;
    {
        ScopedTimer timer(metrics->RepresentationTime);
        auto environment = std::make_shared<const analysis::representation::RepresentationEnvironment>(
            analysis::representation::RepresentationClassifier().Classify(ssaFunction));
        classification = analysis::representation::FunctionAbiClassification{
            ssaFunction.Name,
            analysis::representation::FunctionAbiClassifier::InferReturnRepresentation(ssaFunction, *environment)};
        representations = std::move(environment);
    }

    std::optional<translation::CxxEmissionResult> emission;
    if (options.GenerateCxx) {
        ScopedTimer timer(metrics->EmissionTime);
        emission = EmitCxx(entryPoint, *ssa, classification, *representations, options);
    }
    metrics->TotalTime = Clock::now() - started;

    std::string code = emission ? emission->Code : std::string();
    return translation::FunctionTranslationResult{entryPoint,
                                                  ssaFunction.Name,
                                                  translation::EmptyPpcInstructionList(),
                                                  translation::EmptyBasicBlockList(),
                                                  ssaFunction,
                                                  std::move(ssa),
                                                  std::move(representations),
                                                  std::move(classification),
                                                  std::move(code),
                                                  std::move(metrics),
                                                  std::move(emission)};
}

std::optional<ir::IrFunction> FunctionTranslator::BuildLinearIr(
    std::uint32_t entryPoint, const translation::TranslationOptions& options, translation::TranslationMetrics* metrics,
    std::vector<PpcInstruction>& instructions, std::vector<BasicBlock>& blocks, disassembly::BoundaryProbeLog* probeLog,
    bool probing, bool* walkLeftWindow) const {
    return translation::LinearIrBuilder::Build(*image_, entryPoint, options, metrics, instructions, blocks, probeLog,
                                               probing, stages_.Lift, walkLeftWindow);
}

translation::LeafInliningPolicy FunctionTranslator::PolicyFor(const translation::TranslationOptions& options) {
    return translation::LeafInliningPolicy{std::max(1, options.LeafInliningMaxCalleeInstructions),
                                           std::max(0, options.LeafInliningMaxCallerGrowthPercent),
                                           48,
                                           options.LeafInliningBlockedTargets,
                                           4,
                                           options.LeafInliningAllowMultiBlockCallees,
                                           8};
}

FunctionTranslator::LeafInlineMemoContext FunctionTranslator::MemoContextFor(
    const translation::TranslationOptions& options, const translation::LeafInliningPolicy& policy) {
    return LeafInlineMemoContext{options.KnownFunctionEntryPoints,
                                 policy.BlockedTargets,
                                 policy.MaxCalleeGuestInstructions,
                                 policy.MaxCalleeBlocks,
                                 policy.AllowAcyclicMultiBlockCallees,
                                 policy.MaxCalleeAcyclicBlocks,
                                 options.MaxInstructions,
                                 options.MaxBytes,
                                 options.AllowUnsupportedInstructions};
}

translation::TranslationOptions FunctionTranslator::ProbeOptionsFor(const translation::TranslationOptions& options,
                                                                    const translation::LeafInliningPolicy& policy) {
    // In 64 bits: a callee limit of INT32_MAX must not wrap the budget.
    const std::int64_t n = static_cast<std::int64_t>(policy.MaxCalleeGuestInstructions) + 1;
    translation::TranslationOptions probe = options;
    probe.PreferredName.reset();
    probe.MaxInstructions = static_cast<std::int32_t>(std::min<std::int64_t>(options.MaxInstructions, n));
    probe.MaxBytes = static_cast<std::int32_t>(std::min<std::int64_t>(options.MaxBytes, 4 * n));
    probe.EnableLeafInlining = false;
    return probe;
}

ir::IrFunction FunctionTranslator::ApplyLeafInlining(std::uint32_t entryPoint, const ir::IrFunction& linear,
                                                     const translation::TranslationOptions& options,
                                                     translation::TranslationMetrics& metrics) const {
    if (!options.EnableLeafInlining || !stages_.InlineLeaves) {
        return linear;
    }
    const translation::LeafInliningPolicy policy = PolicyFor(options);
    const std::shared_ptr<MemoEntries> entries = memo_->EntriesFor(MemoContextFor(options, policy));
    const translation::TranslationOptions probeOptions = ProbeOptionsFor(options, policy);
    const CandidateResolver resolver = [&](std::uint32_t callee) {
        return ResolveCandidate(*entries, entryPoint, callee, options, probeOptions, policy);
    };
    translation::LeafInliningResult result = stages_.InlineLeaves(linear, policy, resolver);
    metrics.InlinedCallSites = result.InlinedCallSites;
    metrics.InlinedGuestInstructions = result.InlinedGuestInstructions;
    return std::move(result.Function);
}

std::optional<translation::LeafInlineCandidate> FunctionTranslator::ResolveLeafCandidate(
    std::uint32_t callerEntry, std::uint32_t callee, const translation::TranslationOptions& options) const {
    const translation::LeafInliningPolicy policy = PolicyFor(options);
    const std::shared_ptr<MemoEntries> entries = memo_->EntriesFor(MemoContextFor(options, policy));
    return ResolveCandidate(*entries, callerEntry, callee, options, ProbeOptionsFor(options, policy), policy);
}

std::optional<translation::LeafInlineCandidate> FunctionTranslator::ResolveCandidate(
    MemoEntries& entries, std::uint32_t callerEntry, std::uint32_t callee,
    const translation::TranslationOptions& options, const translation::TranslationOptions& probeOptions,
    const translation::LeafInliningPolicy& policy) const {
    // A function never inlines itself (and nothing is memoised for it).
    if (callee == callerEntry) {
        return std::nullopt;
    }
    const auto memoised = entries.Find(callee);
    if (memoised &&
        memoised->Probes.IsStillValid(disassembly::KnownEntryView(options.KnownFunctionEntryPoints.get()))) {
        return memoised->Candidate;
    }

    disassembly::BoundaryProbeLog probes;
    std::optional<translation::LeafInlineCandidate> candidate;
    std::shared_ptr<ProbedBuild> build;
    // Only failures that say "this callee is no simple leaf" reject it; anything else (a lifter
    // that cannot read an operand, say) is a real error of the caller's translation.
    if (!RunProbeStep([&] {
            // The walk as LinearIrBuilder::Build takes it in probing mode: over budget, no function.
            bool leftWindow = true;
            auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(
                *image_, callee, probeOptions.MaxInstructions, probeOptions.MaxBytes,
                disassembly::KnownEntryView(probeOptions.KnownFunctionEntryPoints.get()), &probes, false, &leftWindow);
            if (!walked) {
                return;
            }
            std::vector<PpcInstruction> calleeInstructions = std::move(*walked);
            // Walks the product's decision rejects whatever they lift to. Its rules meet first throw
            // nothing outside the rejecting categories, so no decision is needed for these:
            //  - one that left its window: a path past the window's end leaves the linear IR as a
            //    branch, jump or jump table to an address outside the walk, as a tail call, or by
            //    falling off its last block without a return; the decision takes no body with any
            //    of these, nor one holding the blocks made for such targets (each calls, sets the
            //    link register, jumps through CTR or holds no guest instruction);
            //  - one longer than the callee limit: every walked instruction leaves one trace, and
            //    the decision takes no body with more traces than the limit;
            //  - with the product's lifter, one holding a bctr, which lifts to a jump table or an
            //    indirect jump, control flow the decision never takes, or a call (bl, blrl, bctrl),
            //    whose link register the decision never takes.
            const bool rejected =
                IsProductCandidateStage(stages_.CreateCandidate) &&
                (leftWindow || std::cmp_greater(calleeInstructions.size(), policy.MaxCalleeGuestInstructions) ||
                 (translation::LinearIrBuilder::IsPpcLifter(stages_.Lift) &&
                  (HoldsBctr(calleeInstructions) || HoldsCall(calleeInstructions))));
            // What the probe builds is kept for the callee's own translation, so only a walk that
            // can be that translation's (one that stayed inside its window), only while the
            // callee has not built its own, and only while the kept builds stay within their bound.
            const auto walkedCount = static_cast<std::int64_t>(calleeInstructions.size());
            const bool keep = !leftWindow && options.EnableLeafInlining && !entries.WasTranslated(callee) &&
                              memo_->TryKeep(walkedCount);
            if (keep) {
                build = std::make_shared<ProbedBuild>();
                build->KeptInstructions = memo_->KeptInstructions();
                build->WalkedInstructions = walkedCount;
            }
            if (rejected && !keep) {
                // Nothing to decide and nothing to keep: only what can fail or be logged remains.
                ProbeWithoutLinearIr(callee, probeOptions, calleeInstructions, probes);
                return;
            }
            // What is built may be the callee's own translation: its returns are marked as that one's.
            disassembly::ReturnCheckProof::Mark(calleeInstructions, callee, *image_);
            std::vector<BasicBlock> calleeBlocks;
            translation::TranslationMetrics metrics;
            const ir::IrFunction function = translation::LinearIrBuilder::BuildWalked(
                callee, probeOptions, &metrics, calleeInstructions, calleeBlocks, &probes, stages_.Lift);
            if (!rejected && stages_.CreateCandidate) {
                candidate = stages_.CreateCandidate(callee, function, calleeInstructions, policy);
            }
            if (keep) {
                build->Blocks = std::make_shared<const std::vector<BasicBlock>>(std::move(calleeBlocks));
                build->Linear = function;
                build->UndefinedInstructionCount = metrics.UndefinedInstructionCount;
            }
        })) {
        candidate.reset();
        build.reset();
    }
    entries.Store(callee, std::make_shared<const LeafInlineMemoEntry>(
                              LeafInlineMemoEntry{candidate, std::move(probes), std::move(build)}));
    return candidate;
}

std::optional<ir::IrFunction> FunctionTranslator::TakeProbedBuild(std::uint32_t entryPoint,
                                                                  const translation::TranslationOptions& options,
                                                                  translation::TranslationMetrics& metrics,
                                                                  translation::PpcInstructionList& instructions,
                                                                  translation::BasicBlockList& blocks) const {
    const std::shared_ptr<MemoEntries> entries = memo_->EntriesFor(MemoContextFor(options, PolicyFor(options)));
    const auto memoised = entries->Find(entryPoint);
    if (!memoised || !memoised->Build) {
        return std::nullopt;
    }
    // Wanted once: the memo keeps the answer and the log, not the build.
    entries->Store(entryPoint,
                   std::make_shared<const LeafInlineMemoEntry>(LeafInlineMemoEntry{memoised->Candidate, memoised->Probes}));
    const disassembly::KnownEntryView known(options.KnownFunctionEntryPoints.get());
    if (!memoised->Probes.IsStillValid(known)) {
        return std::nullopt;
    }

    // The function's own walk decides: when it is the probe's, so are the blocks, the lifting and
    // the linear IR built from them (the boundary tests after the walk are in the valid log).
    const auto started = Clock::now();
    auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(
        *image_, entryPoint, options.MaxInstructions, options.MaxBytes, known, nullptr, true);
    if (walked) {
        disassembly::ReturnCheckProof::Mark(*walked, entryPoint, *image_);
    }
    if (!walked || !IsWalkOf(*walked, *memoised->Build->Blocks)) {
        return std::nullopt;
    }
    metrics.DisassemblyTime = Clock::now() - started;
    metrics.PpcInstructionCount = static_cast<std::int32_t>(walked->size());
    metrics.BasicBlockCount = static_cast<std::int32_t>(memoised->Build->Blocks->size());
    metrics.UndefinedInstructionCount = memoised->Build->UndefinedInstructionCount;
    instructions = std::make_shared<const std::vector<PpcInstruction>>(std::move(*walked));
    blocks = memoised->Build->Blocks;
    const ir::IrFunction& probed = memoised->Build->Linear;
    return ir::IrFunction{options.PreferredName ? *options.PreferredName
                                                : ir::GuestTargetParser::FunctionTargetName(entryPoint),
                          probed.EntryLabel, probed.Blocks};
}

void FunctionTranslator::ProbeWithoutLinearIr(std::uint32_t callee, const translation::TranslationOptions& probeOptions,
                                              const std::vector<PpcInstruction>& instructions,
                                              disassembly::BoundaryProbeLog& probes) const {
    // LinearIrBuilder::BuildWalked's steps that can throw or log, in its order: the blocks, the
    // lifting, then per block the check that each instruction was lifted and the logging of a
    // fall-through out of the walk into an address that is no known entry.
    const translation::TranslationOptions::AddressSet* known = probeOptions.KnownFunctionEntryPoints.get();
    const std::uint32_t leaders[] = {callee};
    const std::vector<BasicBlock> blocks = disassembly::BasicBlockBuilder::Build(instructions, leaders);
    std::vector<std::uint32_t> lifted;
    const bool ppcLifter = translation::LinearIrBuilder::IsPpcLifter(stages_.Lift);
    const bool ascending =
        std::adjacent_find(instructions.begin(), instructions.end(), [](const PpcInstruction& a, const PpcInstruction& b) {
            return a.Address >= b.Address;
        }) == instructions.end();
    if (ppcLifter && ascending) {
        // Every instruction is lifted for its errors alone, so each one's records go as soon as
        // they are made (LiftRecords would hold them all). A walk's list is strictly ascending:
        // the lifter's view of it needs no tables and has no duplicate address to report.
        const lifting::FunctionInstructions function(instructions);
        for (const PpcInstruction& instruction : instructions) {
            lifting::PpcLifter::LiftRecordsOf(instruction, function, probeOptions.AllowUnsupportedInstructions, callee,
                                              known);
        }
    } else if (ppcLifter) {
        lifting::PpcLifter().LiftRecords(instructions, probeOptions.AllowUnsupportedInstructions, callee, known);
    } else {
        for (const auto& list : stages_.Lift(instructions, probeOptions.AllowUnsupportedInstructions, callee, known)) {
            lifted.push_back(list.Origin.Address);
        }
        std::sort(lifted.begin(), lifted.end());
    }
    for (const BasicBlock& block : blocks) {
        if (!ppcLifter) {
            for (const PpcInstruction& instruction : block.Instructions) {
                if (!std::binary_search(lifted.begin(), lifted.end(), instruction.Address)) {
                    throw InvalidOperationError("Failed to lift instruction at 0x" + FormatHex8(instruction.Address));
                }
            }
        }
        const PpcInstruction& last = block.Instructions.back();
        if (last.IsReturn || last.IsConditional || last.IsUnconditionalBranch()) {
            continue;
        }
        const std::uint32_t next = last.EndAddress();
        const auto after = std::lower_bound(
            instructions.begin(), instructions.end(), next,
            [](const PpcInstruction& instruction, std::uint32_t address) { return instruction.Address < address; });
        const bool walked = after != instructions.end() && after->Address == next;
        if (!walked && !(known != nullptr && known->contains(next))) {
            probes.RecordAbsent(next);
        }
    }
}

void FunctionTranslator::OfferWalkAsProbe(std::uint32_t entryPoint, const ir::IrFunction& linear,
                                          std::span<const PpcInstruction> instructions,
                                          disassembly::BoundaryProbeLog probes,
                                          const translation::TranslationOptions& options) const {
    const translation::LeafInliningPolicy policy = PolicyFor(options);
    const translation::TranslationOptions probeOptions = ProbeOptionsFor(options, policy);
    const std::shared_ptr<MemoEntries> entries = memo_->EntriesFor(MemoContextFor(options, policy));
    entries->MarkTranslated(entryPoint);
    if (!WalkIsItsOwnProbe(entryPoint, instructions, probeOptions)) {
        return;
    }
    if (const auto memoised = entries->Find(entryPoint);
        memoised &&
        memoised->Probes.IsStillValid(disassembly::KnownEntryView(options.KnownFunctionEntryPoints.get()))) {
        return;
    }

    // The walk, blocks and lifting were the probe's own, so the linear IR is what the probe builds,
    // but for the name: a probe has no preferred name.
    const ir::IrFunction asProbed{ir::GuestTargetParser::FunctionTargetName(entryPoint), linear.EntryLabel,
                                  linear.Blocks};
    std::optional<translation::LeafInlineCandidate> candidate;
    try {
        if (!RunProbeStep([&] { candidate = stages_.CreateCandidate(entryPoint, asProbed, instructions, policy); })) {
            candidate.reset();
        }
    } catch (...) {
        // Not this function's error: the probe of a caller meets it again and fails with it.
        return;
    }
    entries->Store(entryPoint,
                   std::make_shared<const LeafInlineMemoEntry>(LeafInlineMemoEntry{candidate, std::move(probes)}));
}

std::size_t FunctionTranslator::MemoContextCount() const {
    return memo_->ContextCount();
}

void FunctionTranslator::ReleaseLeafInlineMemo() const {
    memo_->Clear();
}

translation::FunctionTranslationResult FunctionTranslator::FinishTranslation(
    std::uint32_t entryPoint, std::string name, translation::PpcInstructionList instructions,
    translation::BasicBlockList blocks, ir::IrFunction linear, std::shared_ptr<const analysis::ssa::SsaResult> ssa,
    const translation::TranslationOptions& options, std::shared_ptr<translation::TranslationMetrics> metrics,
    Clock::time_point started) const {
    std::shared_ptr<const analysis::representation::RepresentationEnvironment> representations;
    analysis::representation::FunctionAbiClassification classification{
        name, analysis::representation::ValueRepresentation::Void()};
    std::optional<translation::CxxEmissionResult> emission;
    if (options.DiscoveryOnly) {
        // One shared, never-changed placeholder: a fresh default environment per function
        // discovered cost more than a small function's SSA check.
        static const auto placeholder = std::make_shared<const analysis::representation::RepresentationEnvironment>();
        representations = placeholder;
    } else {
        {
            ScopedTimer timer(metrics->RepresentationTime);
            auto environment = std::make_shared<const analysis::representation::RepresentationEnvironment>(
                analysis::representation::RepresentationClassifier().Classify(ssa->Function));
            classification.ReturnRepresentation =
                analysis::representation::FunctionAbiClassifier::InferReturnRepresentation(ssa->Function, *environment);
            representations = std::move(environment);
        }
        if (options.GenerateCxx) {
            ScopedTimer timer(metrics->EmissionTime);
            emission = EmitCxx(entryPoint, *ssa, classification, *representations, options);
        }
    }
    metrics->TotalTime = Clock::now() - started;

    std::string code = emission ? emission->Code : std::string();
    return translation::FunctionTranslationResult{
        entryPoint,        std::move(name),    std::move(instructions),    std::move(blocks),
        std::move(linear), std::move(ssa),     std::move(representations), std::move(classification),
        std::move(code),   std::move(metrics), std::move(emission)};
}

translation::CxxEmissionResult FunctionTranslator::EmitCxx(
    std::uint32_t entryPoint, const analysis::ssa::SsaResult& ssa,
    const analysis::representation::FunctionAbiClassification& classification,
    const analysis::representation::RepresentationEnvironment& representations,
    const translation::TranslationOptions& options) const {
    if (stages_.Emit) {
        return stages_.Emit(AbiProvider(), entryPoint, ssa, classification, representations, options);
    }
    // One generator per function; write-gather store bursts are always allowed here.
    return codegen::CxxLinearCodeGenerator(abiProvider_).EmitWithFacts(
        entryPoint, ssa, classification, representations, codegen::EmissionOptions::From(options, true));
}

const analysis::abi::IGuestFunctionAbiProvider& FunctionTranslator::AbiProvider() const {
    if (abiProvider_) {
        return *abiProvider_;
    }
    return *analysis::abi::EmptyGuestFunctionAbiProvider::Instance();
}

}  // namespace kavrel::core::driver
