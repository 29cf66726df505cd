#pragma once

// Takes one guest function from its entry address to a translation result: walk, basic blocks and
// lifting into linear IR with synthetic blocks (LinearIrBuilder), leaf inlining, SSA conversion
// with its use-def check, representation and return classification, and C++ emission.
//
//   Translate       the whole pipeline
//   Discover        the pipeline without classification and emission (the discovery wave)
//   LowerCanonical  classification and emission of an SSA function the canonical store holds
//
// One instance serves every worker thread of a run. Its only shared mutable state is the
// leaf-candidate memo: per memo context (everything that decides what probing a callee yields)
// a map from callee entry to the probed candidate, or its rejection, with the boundary probe log
// of that probe. An entry is reused while its probe log stays valid against the options' current
// known-entry set, so a callee called from many functions is walked once per context. A function
// translated itself whose walk is exactly the one its probe would take fills its entry from that
// walk, so a leaf translated before its callers is not walked and lifted a second time; and the
// other way round, a function probed before its own translation takes the probe's blocks and
// linear IR when its own walk comes out the same. Those builds wait for a whole discovery batch
// (the callees of one call depth are the next depth), so only a bounded number of their
// instructions is kept at a time; a probe beyond the bound keeps nothing and its function lifts
// again.
//
// The driver sits above the emitter and calls it itself. The lifter, the leaf inliner and the
// emitter are still reachable as Stages so that tests can observe or fail a step.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/disassembly/BasicBlock.h"
#include "core/disassembly/BoundaryProbeLog.h"
#include "core/disassembly/PpcInstruction.h"
#include "core/image/ProgramImage.h"
#include "core/ir/IrFunction.h"
#include "core/translation/CxxEmissionResult.h"
#include "core/translation/FunctionDiscoveryResult.h"
#include "core/translation/FunctionTranslationResult.h"
#include "core/translation/LeafFunctionInliner.h"
#include "core/translation/LeafInlineCandidate.h"
#include "core/translation/LeafInliningPolicy.h"
#include "core/translation/LeafInliningResult.h"
#include "core/translation/LinearIrBuilder.h"
#include "core/translation/SyntheticBlockBuilder.h"
#include "core/translation/TranslationMetrics.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::driver {

// Callee entry -> its candidate, or none.
using LeafCandidateResolver = std::function<std::optional<translation::LeafInlineCandidate>(std::uint32_t)>;

// The steps of the translation that live in other components. The defaults are the product's
// own; tests replace them to observe or fail a step.
struct FunctionTranslatorStages {
    // Lifts a walked function.
    translation::LinearIrBuilder::LiftFunction Lift = translation::LinearIrBuilder::LiftWithPpcLifter;
    // Decides whether a probed callee (its linear IR and walked instructions) can be inlined;
    // none when it cannot. Absent: no callee qualifies.
    std::function<std::optional<translation::LeafInlineCandidate>(std::uint32_t, const ir::IrFunction&,
                                                                  std::span<const disassembly::PpcInstruction>,
                                                                  const translation::LeafInliningPolicy&)>
        CreateCandidate = CreateLeafCandidate;
    // Splices qualifying leaf callees into the caller. Absent: the function is left as it is.
    std::function<translation::LeafInliningResult(const ir::IrFunction&, const translation::LeafInliningPolicy&,
                                                  const LeafCandidateResolver&)>
        InlineLeaves = translation::LeafFunctionInliner::Inline;
    // Emits the C++ of one SSA function (the ABI provider, entry, SSA, classification,
    // representations and the options' emission facts). A test double only: absent, the driver
    // uses the C++ emitter (CxxLinearCodeGenerator) with its own ABI provider.
    std::function<translation::CxxEmissionResult(
        const analysis::abi::IGuestFunctionAbiProvider&, std::uint32_t, const analysis::ssa::SsaResult&,
        const analysis::representation::FunctionAbiClassification&,
        const analysis::representation::RepresentationEnvironment&, const translation::TranslationOptions&)>
        Emit;

    // LeafFunctionInliner::TryCreateCandidate without its reject reason.
    static std::optional<translation::LeafInlineCandidate> CreateLeafCandidate(
        std::uint32_t callee, const ir::IrFunction& function, std::span<const disassembly::PpcInstruction> instructions,
        const translation::LeafInliningPolicy& policy);
};

class FunctionTranslator {
public:
    // Everything that decides what probing a callee yields. The two sets compare by identity.
    struct LeafInlineMemoContext {
        std::shared_ptr<const translation::TranslationOptions::AddressSet> KnownFunctionEntryPoints{};
        std::shared_ptr<const translation::TranslationOptions::AddressSet> BlockedTargets{};
        std::int32_t MaxCalleeGuestInstructions = 0;
        std::int32_t MaxCalleeBlocks = 0;
        bool AllowAcyclicMultiBlockCallees = false;
        std::int32_t MaxCalleeAcyclicBlocks = 0;
        std::int32_t MaxInstructions = 0;
        std::int32_t MaxBytes = 0;
        bool AllowUnsupportedInstructions = false;

        bool operator==(const LeafInlineMemoContext&) const = default;
    };

    // What a probe built, kept for the callee's own translation: the blocks of its walk (it
    // completed without leaving its window, so it may be the callee's whole walk; the blocks hold
    // every walked instruction once, in address order), its linear IR (under the probe's name) and
    // the count of undefined records the lifting gave. It holds its share of the memo's bound on
    // kept builds until it is destroyed.
    struct ProbedBuild {
        translation::BasicBlockList Blocks = translation::EmptyBasicBlockList();
        ir::IrFunction Linear{};
        std::int32_t UndefinedInstructionCount = 0;
        std::atomic<std::int64_t>* KeptInstructions = nullptr;
        std::int64_t WalkedInstructions = 0;

        ProbedBuild() = default;
        ProbedBuild(const ProbedBuild&) = delete;
        ProbedBuild& operator=(const ProbedBuild&) = delete;
        ~ProbedBuild();
    };

    // At most this many walked instructions of probed builds wait in the memo at once (a build is
    // some 800 bytes per instruction).
    static constexpr std::int64_t MaxKeptProbeInstructions = 2048;

    // A probed callee: its candidate (none when it cannot be inlined) and the probe's log; and
    // until the callee's own translation takes it, what the probe built.
    struct LeafInlineMemoEntry {
        std::optional<translation::LeafInlineCandidate> Candidate{};
        disassembly::BoundaryProbeLog Probes{};
        std::shared_ptr<const ProbedBuild> Build{};
    };

    using CandidateResolver = LeafCandidateResolver;
    using Stages = FunctionTranslatorStages;

    // `image` is required (ArgumentNullError). `abiProvider` answers the emitter's questions about
    // callees; without one, an inferred provider over the same image (and no stored SSA) does.
    explicit FunctionTranslator(std::shared_ptr<const image::ProgramImage> image,
                                std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> abiProvider = nullptr,
                                Stages stages = {});
    ~FunctionTranslator();
    FunctionTranslator(const FunctionTranslator&) = delete;
    FunctionTranslator& operator=(const FunctionTranslator&) = delete;

    // Null options mean TranslationOptions::Default(). Errors of every step propagate; there is
    // no partial result.
    translation::FunctionTranslationResult Translate(std::uint32_t entryPoint,
                                                     const translation::TranslationOptions* options = nullptr) const;
    // Translate with a copy of the options that turns emission off and discovery-only on.
    translation::FunctionDiscoveryResult Discover(std::uint32_t entryPoint,
                                                  const translation::TranslationOptions* options = nullptr) const;
    // Classifies and emits an SSA function that was translated before (not validated again).
    translation::FunctionTranslationResult LowerCanonical(std::uint32_t entryPoint, const ir::IrFunction& ssaFunction,
                                                          const translation::TranslationOptions& options) const;

    // ---- The steps, public for the components built on them and for tests ----

    // LinearIrBuilder::Build with this translator's image and lifter.
    std::optional<ir::IrFunction> BuildLinearIr(std::uint32_t entryPoint,
                                                const translation::TranslationOptions& options,
                                                translation::TranslationMetrics* metrics,
                                                std::vector<disassembly::PpcInstruction>& instructions,
                                                std::vector<disassembly::BasicBlock>& blocks,
                                                disassembly::BoundaryProbeLog* probeLog, bool probing,
                                                bool* walkLeftWindow = nullptr) const;

    // The linear function with qualifying leaf callees inlined; records the two inlining counts.
    ir::IrFunction ApplyLeafInlining(std::uint32_t entryPoint, const ir::IrFunction& linear,
                                     const translation::TranslationOptions& options,
                                     translation::TranslationMetrics& metrics) const;

    // The candidate for `callee` as the inliner of `callerEntry`'s translation would get it:
    // memoised, or probed with a reduced walk budget. A probe that fails with an invalid-operation
    // (the walk's budget error included), argument, index-out-of-range, not-supported or overflow
    // error gives no candidate; any other error propagates.
    std::optional<translation::LeafInlineCandidate> ResolveLeafCandidate(
        std::uint32_t callerEntry, std::uint32_t callee, const translation::TranslationOptions& options) const;

    static translation::LeafInliningPolicy PolicyFor(const translation::TranslationOptions& options);
    static LeafInlineMemoContext MemoContextFor(const translation::TranslationOptions& options,
                                                const translation::LeafInliningPolicy& policy);
    // The options a callee is probed with: no preferred name, no inlining, and a walk budget of
    // min(MaxInstructions, n) instructions and min(MaxBytes, 4n) bytes, n = the callee limit + 1.
    static translation::TranslationOptions ProbeOptionsFor(const translation::TranslationOptions& options,
                                                           const translation::LeafInliningPolicy& policy);

    // The memo contexts created so far.
    std::size_t MemoContextCount() const;
    // Forgets every memoised probe and what the probes kept, once no translation that inlines leaves
    // is to come (a later one probes again). Not while a translation runs.
    void ReleaseLeafInlineMemo() const;

    static bool TryBuildSyntheticBlock(std::string_view label,
                                       const translation::SyntheticBlockBuilder::LabelSet& existingLabels,
                                       std::optional<ir::IrBasicBlock>& block) {
        return translation::SyntheticBlockBuilder::TryBuildSyntheticBlock(label, existingLabels, block);
    }
    static std::string LabelFor(std::uint32_t address) { return translation::SyntheticBlockBuilder::LabelFor(address); }

private:
    class Memo;
    class MemoEntries;

    using Clock = std::chrono::steady_clock;

    translation::FunctionTranslationResult FinishTranslation(std::uint32_t entryPoint, std::string name,
                                                             translation::PpcInstructionList instructions,
                                                             translation::BasicBlockList blocks, ir::IrFunction linear,
                                                             std::shared_ptr<const analysis::ssa::SsaResult> ssa,
                                                             const translation::TranslationOptions& options,
                                                             std::shared_ptr<translation::TranslationMetrics> metrics,
                                                             Clock::time_point started) const;
    translation::CxxEmissionResult EmitCxx(std::uint32_t entryPoint, const analysis::ssa::SsaResult& ssa,
                                           const analysis::representation::FunctionAbiClassification& classification,
                                           const analysis::representation::RepresentationEnvironment& representations,
                                           const translation::TranslationOptions& options) const;
    const analysis::abi::IGuestFunctionAbiProvider& AbiProvider() const;
    // The linear IR of `entryPoint` from what a probe of it built, when one is memoised, still valid
    // and the function's own walk is the probe's (the walk's errors propagate); none otherwise.
    // The memo lets go of the probe's build either way.
    std::optional<ir::IrFunction> TakeProbedBuild(std::uint32_t entryPoint, const translation::TranslationOptions& options,
                                                  translation::TranslationMetrics& metrics,
                                                  translation::PpcInstructionList& instructions,
                                                  translation::BasicBlockList& blocks) const;
    // Notes that the function built its own linear IR, and memoises its walk as its probe (the
    // candidate decided now) when the probe would take exactly that walk and nothing valid is
    // memoised for it yet.
    void OfferWalkAsProbe(std::uint32_t entryPoint, const ir::IrFunction& linear,
                          std::span<const disassembly::PpcInstruction> instructions,
                          disassembly::BoundaryProbeLog probes, const translation::TranslationOptions& options) const;
    // The rest of a probe whose walk the candidate decision rejects whatever it lifts to and whose
    // build is not kept: the steps of the linear IR build that can fail or log, without building the IR.
    void ProbeWithoutLinearIr(std::uint32_t callee, const translation::TranslationOptions& probeOptions,
                              const std::vector<disassembly::PpcInstruction>& instructions,
                              disassembly::BoundaryProbeLog& probes) const;
    std::optional<translation::LeafInlineCandidate> ResolveCandidate(
        MemoEntries& entries, std::uint32_t callerEntry, std::uint32_t callee,
        const translation::TranslationOptions& options, const translation::TranslationOptions& probeOptions,
        const translation::LeafInliningPolicy& policy) const;

    std::shared_ptr<const image::ProgramImage> image_;
    std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> abiProvider_;
    Stages stages_;
    std::unique_ptr<Memo> memo_;
};

}  // namespace kavrel::core::driver
