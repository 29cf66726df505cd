// The per-function driver over assembled snippets: the result records of its three entry points,
// the wiring of the leaf-inlining and emission stages, and the leaf-candidate memo with its probe
// resolver (budget, self calls, memo contexts, probe-log invalidation, the error categories that
// only reject a candidate, a function's own walk standing in for its probe and a probe's build
// for the function's own walk).

#include "core/driver/FunctionTranslator.h"

#include "core/Errors.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrText.h"
#include "disassembly/WalkTestImage.h"
#include "translation/TranslationTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kavrel::core::driver {
namespace {

using namespace kavrel::core::translation;

using disassembly::testing::CodeBase;
using disassembly::testing::MakeCodeImage;
using disassembly::testing::ThrowsWithMessage;

constexpr uint32_t Caller = CodeBase;
constexpr uint32_t Leaf = CodeBase + 0x100;
constexpr uint32_t Jumper = CodeBase + 0x200;
constexpr uint32_t Far = CodeBase + 0x400;

// A caller of a leaf and of itself, the leaf, and a callee whose walk tests a far address
// against the known entries.
constexpr std::string_view Program = R"(
        mflr r0
        stw r0, 4(r1)
        bl leaf
        bl start
        lwz r0, 4(r1)
        mtlr r0
        blr
    .org 0x100
    leaf:
        li r3, 7
        blr
    .org 0x200
    jumper:
        li r3, 1
        b far
    .org 0x400
    far:
        blr
)";

// Each call assembles Program into a new image and wraps it in a shared pointer to a const image,
// because FunctionTranslator takes the image as a shared pointer and rejects a null one.
std::shared_ptr<const image::ProgramImage> ProgramImage() {
    return std::make_shared<const image::ProgramImage>(MakeCodeImage(Program));
}

// Tests pass this empty provider explicitly, because a null provider makes the translator build an
// InferredGuestFunctionAbiProvider over the image instead (see
// WithoutAProviderTheEmitterAsksTheInferredOne).
std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> NoAbi() {
    return analysis::abi::EmptyGuestFunctionAbiProvider::Instance();
}

LeafInlineCandidate FakeCandidate(uint32_t entry) {
    return LeafInlineCandidate(entry, ir::MakeIrInstructionList({ir::IrComment{"body"}}), 1, std::nullopt);
}

// Direct call targets of a linear function, in order.
std::vector<uint32_t> CallTargets(const ir::IrFunction& function) {
    // Blocks are visited in order and each block's instructions in order, so duplicates and
    // repeated calls to one target all appear, in program order.
    std::vector<uint32_t> targets;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            uint32_t address = 0;
            // Only IrCall instructions whose target parses as a numeric guest address are kept; a
            // call whose target does not parse is skipped, not reported.
            if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
                call != nullptr && ir::GuestTargetParser::TryParseAddress(call->Target, address)) {
                targets.push_back(address);
            }
        }
    }
    return targets;
}

// SetUp runs the KAVREL_REQUIRE_PPC_TOOLS check before every test of this fixture, since each one
// builds its image from assembly text with MakeCodeImage.
class FunctionTranslatorTest : public ::testing::Test {
protected:
    void SetUp() override { KAVREL_REQUIRE_PPC_TOOLS(); }
};

TEST_F(FunctionTranslatorTest, RequiresAnImage) {
    // Only the image is required here; the provider may be null, as a later test shows.
    EXPECT_THROW(FunctionTranslator(nullptr, NoAbi()), ArgumentNullError);
}

TEST_F(FunctionTranslatorTest, DiscoverBuildsWalkLinearIrAndSsaAndNeverEmits) {
    // The Emit stage only counts its calls, so any emission at all during Discover would show up
    // as a non-zero count.
    std::atomic<int> emissions = 0;
    FunctionTranslatorStages stages;
    stages.Emit = [&](auto&&...) -> CxxEmissionResult {
        ++emissions;
        return {};
    };
    const FunctionTranslator translator(ProgramImage(), NoAbi(), stages);
    TranslationOptions options;
    options.PreferredName = "Caller";
    // A copy taken before the call, so that the comparison after it proves Discover does not write
    // back into the caller's options while deriving its probe options and policy from them.
    const TranslationOptions before = options;

    const FunctionDiscoveryResult result = translator.Discover(Caller, &options);
    EXPECT_EQ(emissions, 0);
    EXPECT_EQ(options, before);
    EXPECT_EQ(result.EntryPoint, Caller);
    EXPECT_EQ(result.Name, "Caller");
    // Seven instructions: the caller's body from mflr to blr in Program, with nothing of the leaf
    // counted here because inlining works on the IR, not on the walk.
    EXPECT_EQ(result.Instructions->size(), 7u);
    // The entry label is "0x" followed by the entry address in eight hex digits.
    EXPECT_EQ(result.LinearIr.EntryLabel, "0x80001000");
    ASSERT_TRUE(result.Ssa);
    EXPECT_EQ(result.Ssa->Function.Name, "Caller");
    ASSERT_TRUE(result.Ssa->Cfg);
    const TranslationMetrics& m = *result.Metrics;
    EXPECT_EQ(m.PpcInstructionCount, 7);
    EXPECT_EQ(m.BasicBlockCount, static_cast<int32_t>(result.Blocks->size()));
    EXPECT_EQ(m.IrBlockCount, static_cast<int32_t>(result.LinearIr.Blocks->size()));
    // The IR instruction count is checked against a recount over the linear IR's blocks, so it
    // counts the IR after inlining, not the guest instructions.
    int32_t irInstructions = 0;
    for (const auto& block : *result.LinearIr.Blocks) {
        irInstructions += static_cast<int32_t>(block.Instructions->size());
    }
    EXPECT_EQ(m.IrInstructionCount, irInstructions);
    // The leaf is spliced in (two guest instructions); the call of the caller itself stays.
    EXPECT_EQ(m.InlinedCallSites, 1);
    EXPECT_EQ(m.InlinedGuestInstructions, 2);
    // After inlining, the only direct call left is the recursive bl start, which targets Caller
    // itself.
    EXPECT_EQ(CallTargets(result.LinearIr), std::vector<uint32_t>{Caller});
    // Discover stops after SSA, so the emission and representation timers stay at zero while the
    // total still covers the SSA stage.
    EXPECT_EQ(m.EmissionTime.count(), 0);
    EXPECT_EQ(m.RepresentationTime.count(), 0);
    EXPECT_GE(m.TotalTime, m.SsaTime);
}

TEST_F(FunctionTranslatorTest, DiscoveryOnlyResultHasPlaceholders) {
    const FunctionTranslator translator(ProgramImage(), NoAbi());
    TranslationOptions options;
    options.DiscoveryOnly = true;
    // With DiscoveryOnly set, Translate fills the later result fields with placeholders: no code,
    // no emission, a representation environment with as many entries as a default one, and a
    // classification named after the entry.
    const FunctionTranslationResult result = translator.Translate(Leaf, &options);
    EXPECT_EQ(result.CxxCode, "");
    EXPECT_FALSE(result.Emission.has_value());
    ASSERT_TRUE(result.Representations);
    EXPECT_EQ(result.Representations->Entries().size(),
              analysis::representation::RepresentationEnvironment().Entries().size());
    EXPECT_EQ(result.AbiClassification.Name, "func_80001100");
    // The placeholder classification returns Void, even though this leaf leaves 7 in r3; the next
    // test gets a 4-byte return for the same leaf once classification runs.
    EXPECT_EQ(result.AbiClassification.ReturnRepresentation, analysis::representation::ValueRepresentation::Void());
}

TEST_F(FunctionTranslatorTest, WithoutEmissionClassificationStillRuns) {
    const FunctionTranslator translator(ProgramImage(), NoAbi());
    TranslationOptions options;
    options.GenerateCxx = false;
    // GenerateCxx false skips only emission; representation analysis and ABI classification still
    // run on the SSA.
    const FunctionTranslationResult result = translator.Translate(Leaf, &options);
    EXPECT_EQ(result.CxxCode, "");
    EXPECT_FALSE(result.Emission.has_value());
    // li r3, 7; blr leaves an integer in r3.
    EXPECT_EQ(result.AbiClassification.ReturnRepresentation.Size, 4);
    ASSERT_TRUE(result.Representations);
    EXPECT_EQ(result.Metrics->EmissionTime.count(), 0);
}

TEST_F(FunctionTranslatorTest, TranslateWithoutOptionsEmitsWithTheDefaults) {
    const TranslationOptions* seenOptions = nullptr;
    const analysis::abi::IGuestFunctionAbiProvider* seenProvider = nullptr;
    FunctionTranslatorStages stages;
    // This Emit stage records which options and provider object it receives, and builds its code
    // from the SSA name, the classification name and the entry, so that each input shows up in the
    // returned text.
    stages.Emit = [&](const analysis::abi::IGuestFunctionAbiProvider& provider, uint32_t entry,
                      const analysis::ssa::SsaResult& ssa,
                      const analysis::representation::FunctionAbiClassification& classification,
                      const analysis::representation::RepresentationEnvironment&, const TranslationOptions& options) {
        seenOptions = &options;
        seenProvider = &provider;
        CxxEmissionResult emission;
        emission.Code = "// " + ssa.Function.Name + " " + classification.Name + " " + std::to_string(entry);
        return emission;
    };
    const auto provider = NoAbi();
    const FunctionTranslator translator(ProgramImage(), provider, stages);
    // No options pointer is passed, so the translator falls back to the shared default options
    // object.
    const FunctionTranslationResult result = translator.Translate(Leaf);
    // This compares addresses, so the emitter must receive the one TranslationOptions::Default()
    // instance itself and not a copy of it.
    EXPECT_EQ(seenOptions, &TranslationOptions::Default());
    EXPECT_EQ(seenProvider, provider.get());
    ASSERT_TRUE(result.Emission.has_value());
    // The entry appears in decimal through std::to_string, and both names are func_ followed by
    // eight hex digits, because no PreferredName was given.
    EXPECT_EQ(result.CxxCode, "// func_80001100 func_80001100 " + std::to_string(Leaf));
    EXPECT_EQ(result.CxxCode, result.Emission->Code);
}

TEST_F(FunctionTranslatorTest, WithoutAProviderTheEmitterAsksTheInferredOne) {
    const analysis::abi::IGuestFunctionAbiProvider* seenProvider = nullptr;
    FunctionTranslatorStages stages;
    stages.Emit = [&](const analysis::abi::IGuestFunctionAbiProvider& provider, auto&&...) {
        seenProvider = &provider;
        return CxxEmissionResult{};
    };
    // A null provider: the translator must give the emitter an inferred provider that it builds
    // over the image.
    const FunctionTranslator translator(ProgramImage(), nullptr, stages);
    translator.Translate(Caller);
    ASSERT_NE(seenProvider, nullptr);
    EXPECT_NE(dynamic_cast<const analysis::abi::InferredGuestFunctionAbiProvider*>(seenProvider), nullptr);
    // It answers for the functions of this image.
    std::shared_ptr<const analysis::abi::GuestFunctionAbi> abi;
    // The inferred provider is looked up by the callee's address text, here Leaf as "0x80001100".
    EXPECT_TRUE(seenProvider->TryGetGuestFunctionAbi("0x80001100", abi));
}

TEST_F(FunctionTranslatorTest, WithoutAnEmitterStageTheCxxEmitterWritesTheUnit) {
    const FunctionTranslator translator(ProgramImage(), NoAbi());
    // No options: the shared defaults, which emit.
    const FunctionTranslationResult translated = translator.Translate(Leaf);
    ASSERT_TRUE(translated.Emission.has_value());
    EXPECT_EQ(translated.CxxCode, translated.Emission->Code);
    // The default emitter writes CRLF line endings and an extern "C" function taking a CpuContext
    // pointer; the registration comment carries the base address, the symbol and a preserves flag.
    EXPECT_NE(translated.CxxCode.find("extern \"C\" void func_80001100(CpuContext* ZUL_RESTRICT ctx)\r\n"),
              std::string::npos);
    EXPECT_NE(translated.CxxCode.find("// RECOMP_REGISTRATION base 0x80001100 func_80001100 preserves=true"),
              std::string::npos);
    EXPECT_EQ(translated.Emission->Registration.Symbol, "func_80001100");

    // Lowering the same SSA again gives the same unit.
    const FunctionTranslationResult lowered =
        translator.LowerCanonical(Leaf, translated.Ssa->Function, TranslationOptions::Default());
    ASSERT_TRUE(lowered.Emission.has_value());
    EXPECT_EQ(lowered.CxxCode, translated.CxxCode);
    EXPECT_EQ(lowered.Emission->GuestAbiContract, translated.Emission->GuestAbiContract);
}

TEST_F(FunctionTranslatorTest, LowerCanonicalTakesTheSsaAsGiven) {
    const FunctionTranslator translator(ProgramImage(), NoAbi());
    const FunctionDiscoveryResult discovered = translator.Discover(Caller);
    TranslationOptions options;
    options.GenerateCxx = false;
    // GenerateCxx is off, so this checks only what LowerCanonical rebuilds from the given SSA,
    // without emission.
    const FunctionTranslationResult lowered = translator.LowerCanonical(Caller, discovered.Ssa->Function, options);
    // There is no walk in this path: the instruction and block lists stay empty, and every count
    // taken from the guest code is zero.
    EXPECT_TRUE(lowered.Instructions->empty());
    EXPECT_TRUE(lowered.Blocks->empty());
    // The SSA function given is used as the linear IR and as the SSA function unchanged, while the
    // control-flow graph is built anew, so it is a different object from the one discovery made.
    EXPECT_EQ(lowered.LinearIr, discovered.Ssa->Function);
    EXPECT_EQ(lowered.Ssa->Function, discovered.Ssa->Function);
    EXPECT_NE(lowered.Ssa->Cfg, discovered.Ssa->Cfg);
    // No PreferredName is set, so the name falls back to func_ plus the hex entry, not to the name
    // stored in the SSA.
    EXPECT_EQ(lowered.Name, "func_80001000");
    EXPECT_EQ(lowered.Metrics->PpcInstructionCount, 0);
    EXPECT_EQ(lowered.Metrics->BasicBlockCount, 0);
    EXPECT_EQ(lowered.Metrics->UndefinedInstructionCount, 0);
    EXPECT_EQ(lowered.Metrics->IrBlockCount, static_cast<int32_t>(discovered.Ssa->Function.Blocks->size()));
    EXPECT_FALSE(lowered.Emission.has_value());
}

TEST_F(FunctionTranslatorTest, InliningStageGetsThePolicyAndAResolverThatNeverInlinesTheCaller) {
    std::vector<uint32_t> resolvedCandidates;
    LeafInliningPolicy seenPolicy;
    int probes = 0;
    FunctionTranslatorStages stages;
    // This CreateCandidate stage accepts every callee it is asked about; probes counts how many
    // times the resolver gets as far as this stage.
    stages.CreateCandidate = [&](uint32_t callee, const ir::IrFunction&, std::span<const disassembly::PpcInstruction>,
                                 const LeafInliningPolicy&) -> std::optional<LeafInlineCandidate> {
        ++probes;
        return FakeCandidate(callee);
    };
    // This InlineLeaves stage asks the resolver about each direct call target and returns fixed
    // counts 1 and 2, which the metrics must then report unchanged.
    stages.InlineLeaves = [&](const ir::IrFunction& function, const LeafInliningPolicy& policy,
                              const LeafCandidateResolver& resolve) {
        seenPolicy = policy;
        for (uint32_t target : CallTargets(function)) {
            if (resolve(target)) resolvedCandidates.push_back(target);
        }
        return LeafInliningResult{function, 1, 2};
    };
    const FunctionTranslator translator(ProgramImage(), NoAbi(), stages);
    TranslationOptions options;
    // Out-of-range values: a callee limit of 0, a negative growth percentage and no multi-block
    // callees, so the expected policy below fixes how PolicyFor turns these options into a policy.
    options.LeafInliningMaxCalleeInstructions = 0;
    options.LeafInliningMaxCallerGrowthPercent = -5;
    options.LeafInliningAllowMultiBlockCallees = false;
    const FunctionDiscoveryResult result = translator.Discover(Caller, &options);

    // The targets are Leaf and Caller; only Leaf resolves, and it takes a single probe, so asking
    // about the caller itself neither succeeds nor reaches the candidate stage.
    EXPECT_EQ(resolvedCandidates, std::vector<uint32_t>{Leaf});
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(seenPolicy, (LeafInliningPolicy{1, 0, 48, nullptr, 4, false, 8}));
    EXPECT_EQ(result.Metrics->InlinedCallSites, 1);
    EXPECT_EQ(result.Metrics->InlinedGuestInstructions, 2);

    // With inlining disabled the InlineLeaves stage is not called at all, so no target is resolved
    // and no call site is counted.
    options.EnableLeafInlining = false;
    resolvedCandidates.clear();
    const FunctionDiscoveryResult plain = translator.Discover(Caller, &options);
    EXPECT_TRUE(resolvedCandidates.empty());
    EXPECT_EQ(plain.Metrics->InlinedCallSites, 0);
}

TEST(FunctionTranslatorPolicyTest, ProbeBudgetIsTheCalleeLimitPlusOne) {
    // Each case gives the callee limit, the walk limits of the options and the probe limits
    // expected. For a callee limit of 56, the probe gets 57 instructions and 57 × 4 = 228 bytes,
    // capped by MaxInstructions and MaxBytes.
    struct Case {
        int32_t CalleeLimit;
        int32_t MaxInstructions;
        int32_t MaxBytes;
        int32_t ExpectedInstructions;
        int32_t ExpectedBytes;
    };
    const Case cases[] = {
        {56, 8192, 65536, 57, 228},
        {0, 8192, 65536, 2, 8},
        {-7, 8192, 65536, 2, 8},
        {56, 10, 16, 10, 16},
        // Computed in 64 bits: no wrap-around near the top of the range.
        {std::numeric_limits<int32_t>::max(), 8192, 65536, 8192, 65536},
        {std::numeric_limits<int32_t>::max() / 4, std::numeric_limits<int32_t>::max(),
         std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() / 4 + 1,
         std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.CalleeLimit);
        TranslationOptions options;
        options.PreferredName = "Caller";
        options.LeafInliningMaxCalleeInstructions = c.CalleeLimit;
        options.MaxInstructions = c.MaxInstructions;
        options.MaxBytes = c.MaxBytes;
        const TranslationOptions probe =
            FunctionTranslator::ProbeOptionsFor(options, FunctionTranslator::PolicyFor(options));
        EXPECT_EQ(probe.MaxInstructions, c.ExpectedInstructions);
        EXPECT_EQ(probe.MaxBytes, c.ExpectedBytes);
        // Probe options drop the preferred name and switch off inlining, so a probe neither
        // inherits the caller's name nor inlines leaves of its own.
        EXPECT_FALSE(probe.PreferredName.has_value());
        EXPECT_FALSE(probe.EnableLeafInlining);
    }
}

// Counts the probes of one translator and lets a test decide what they yield.
struct ProbeCounter {
    // The counters are atomic so that the stages can be called from several threads; Lifts counts
    // lifts of both the walked functions and the probes.
    std::atomic<int> Lifts = 0;
    std::atomic<int> Candidates = 0;
    // When set, this is called inside every lift before the real lifter runs, so a test can make a
    // probe fail with any exception it chooses.
    std::function<void()> FailLift;

    FunctionTranslatorStages Stages() {
        FunctionTranslatorStages stages;
        stages.Lift = [this](std::span<const disassembly::PpcInstruction> instructions, bool allowUnsupported,
                             uint32_t entry, const TranslationOptions::AddressSet* known) {
            ++Lifts;
            if (FailLift) FailLift();
            return LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
        };
        // Every probe that gets past lifting reaches this stage and is accepted, so Candidates
        // shows whether a resolution got that far.
        stages.CreateCandidate = [this](uint32_t callee, const ir::IrFunction&,
                                        std::span<const disassembly::PpcInstruction>,
                                        const LeafInliningPolicy&) -> std::optional<LeafInlineCandidate> {
            ++Candidates;
            return FakeCandidate(callee);
        };
        return stages;
    }
};

TEST_F(FunctionTranslatorTest, ResolverMemoisesPerContextAndCallee) {
    ProbeCounter counter;
    const FunctionTranslator translator(ProgramImage(), NoAbi(), counter.Stages());
    TranslationOptions options;
    // Both Caller and Leaf are known entries; the options object, through its set pointer and
    // limits, defines the memo context of the probes.
    options.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{Caller, Leaf});

    // A function never inlines itself, and nothing is probed for it.
    EXPECT_FALSE(translator.ResolveLeafCandidate(Caller, Caller, options));
    EXPECT_EQ(counter.Lifts, 0);

    // The first resolution of Leaf lifts it once; asking again from Jumper lifts nothing more,
    // because within one context the memo is keyed by callee, whatever the caller.
    const auto first = translator.ResolveLeafCandidate(Caller, Leaf, options);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->EntryPoint, Leaf);
    EXPECT_TRUE(translator.ResolveLeafCandidate(Jumper, Leaf, options));
    EXPECT_EQ(counter.Lifts, 1);
    EXPECT_EQ(translator.MemoContextCount(), 1u);

    // Options that differ only in MaxBytes probe in a context of their own.
    TranslationOptions narrower = options;
    // Only MaxBytes changes, yet this makes a second memo context, and Leaf is probed again in it.
    narrower.MaxBytes = 0x8000;
    EXPECT_TRUE(translator.ResolveLeafCandidate(Caller, Leaf, narrower));
    EXPECT_EQ(counter.Lifts, 2);
    EXPECT_EQ(translator.MemoContextCount(), 2u);
    // An equal-content but distinct known-entry set is another context too.
    TranslationOptions otherSet = options;
    // A new set with the same two addresses still makes a third context, because the set object is
    // compared by identity rather than by its contents.
    otherSet.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{Caller, Leaf});
    EXPECT_TRUE(translator.ResolveLeafCandidate(Caller, Leaf, otherSet));
    EXPECT_EQ(translator.MemoContextCount(), 3u);
    EXPECT_EQ(counter.Lifts, 3);

    // Released, the memo holds nothing; a later question probes again and gets the same answer.
    translator.ReleaseLeafInlineMemo();
    EXPECT_EQ(translator.MemoContextCount(), 0u);
    const auto again = translator.ResolveLeafCandidate(Caller, Leaf, options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->EntryPoint, Leaf);
    EXPECT_EQ(counter.Lifts, 4);
}

TEST_F(FunctionTranslatorTest, AnAbsentAddressThatBecomesKnownInvalidatesTheMemo) {
    ProbeCounter counter;
    const FunctionTranslator translator(ProgramImage(), NoAbi(), counter.Stages());
    // The long-lived set the whole-program driver grows between its parallel phases.
    auto known = std::make_shared<TranslationOptions::AddressSet>(TranslationOptions::AddressSet{Caller, Jumper});
    TranslationOptions options;
    options.KnownFunctionEntryPoints = known;

    // The probe of Jumper lifts once; the second resolution comes from the memo.
    EXPECT_TRUE(translator.ResolveLeafCandidate(Caller, Jumper, options));
    EXPECT_TRUE(translator.ResolveLeafCandidate(Caller, Jumper, options));
    EXPECT_EQ(counter.Lifts, 1);

    // Unrelated growth leaves the probe valid.
    known->insert(Leaf);
    EXPECT_TRUE(translator.ResolveLeafCandidate(Caller, Jumper, options));
    EXPECT_EQ(counter.Lifts, 1);

    // The walk of the callee found `far` not to be a known entry; now it is one.
    known->insert(Far);
    EXPECT_TRUE(translator.ResolveLeafCandidate(Caller, Jumper, options));
    EXPECT_EQ(counter.Lifts, 2);
    EXPECT_EQ(translator.MemoContextCount(), 1u);
}

TEST_F(FunctionTranslatorTest, ProbeOverBudgetIsAMemoisedRejection) {
    ProbeCounter counter;
    const FunctionTranslator translator(ProgramImage(), NoAbi(), counter.Stages());
    TranslationOptions options;
    // The probe's instruction budget is capped by MaxInstructions, so the seven-instruction caller
    // cannot fit in a probe of this walk.
    options.MaxInstructions = 2;  // the caller has 7 instructions
    // Resolving Caller as a callee of Leaf is not a self call, yet nothing is lifted and the
    // candidate stage is never reached: the walk over its budget decides the rejection before any
    // lift.
    EXPECT_FALSE(translator.ResolveLeafCandidate(Leaf, Caller, options));
    EXPECT_FALSE(translator.ResolveLeafCandidate(Leaf, Caller, options));
    EXPECT_EQ(counter.Lifts, 0);
    EXPECT_EQ(counter.Candidates, 0);
}

struct ProbeFailureCase {
    // Name labels the instance and its printout, Throw runs inside the probe's lift, and Rejects
    // says whether the error must turn into a memoised rejection or propagate.
    const char* Name;
    std::function<void()> Throw;
    bool Rejects;
};

// gtest calls this when it prints a parameter, so a failure names the case rather than dumping its
// bytes.
void PrintTo(const ProbeFailureCase& c, std::ostream* os) { *os << c.Name; }

class ProbeFailureTest : public ::testing::TestWithParam<ProbeFailureCase> {
protected:
    void SetUp() override { KAVREL_REQUIRE_PPC_TOOLS(); }
};

TEST_P(ProbeFailureTest, OnlyRecoverableCategoriesRejectTheCandidate) {
    const ProbeFailureCase& c = GetParam();
    ProbeCounter counter;
    counter.FailLift = c.Throw;
    const FunctionTranslator translator(ProgramImage(), NoAbi(), counter.Stages());
    const TranslationOptions options;
    // A recoverable category makes the answer false twice from a single lift, so the rejection is
    // stored in the memo like a candidate would be.
    if (c.Rejects) {
        EXPECT_FALSE(translator.ResolveLeafCandidate(Caller, Leaf, options));
        // The rejection is memoised like any other answer.
        EXPECT_FALSE(translator.ResolveLeafCandidate(Caller, Leaf, options));
        EXPECT_EQ(counter.Lifts, 1);
    } else {
        // Any other error leaves the resolver and stores nothing, so the second call lifts and
        // throws again, giving two lifts.
        EXPECT_ANY_THROW(translator.ResolveLeafCandidate(Caller, Leaf, options));
        // Nothing was memoised: the next resolution probes again.
        EXPECT_ANY_THROW(translator.ResolveLeafCandidate(Caller, Leaf, options));
        EXPECT_EQ(counter.Lifts, 2);
    }
    // The lift throws before the candidate stage in every case, so this stage is never reached.
    EXPECT_EQ(counter.Candidates, 0);
}

template <typename E, typename... Args>
std::function<void()> Thrower(Args... args) {
    // The arguments are captured by value and a new exception is built on each call, so a case can
    // throw any number of times.
    return [=] { throw E(args...); };
}

// The cases split into the categories that only reject a candidate (invalid operation, walk limit,
// the argument errors, duplicate key, index, not supported, overflow) and those that must escape
// (not implemented, format, key not found, invalid data, I/O and a plain std::logic_error).
INSTANTIATE_TEST_SUITE_P(
    Categories, ProbeFailureTest,
    ::testing::Values(
        ProbeFailureCase{"InvalidOperation", Thrower<InvalidOperationError>("bad state"), true},
        ProbeFailureCase{"WalkLimit",
                         Thrower<disassembly::PpcDisassemblyLimitExceededException>(Leaf, 2, 8, 2, Leaf + 8), true},
        ProbeFailureCase{"Argument", Thrower<ArgumentError>("bad argument"), true},
        ProbeFailureCase{"ArgumentOutOfRange", Thrower<ArgumentOutOfRangeError>(), true},
        ProbeFailureCase{"ArgumentNull", Thrower<ArgumentNullError>(), true},
        ProbeFailureCase{"DuplicateKey", Thrower<DuplicateKeyError>("0x80001100"), true},
        ProbeFailureCase{"IndexOutOfRange", Thrower<IndexOutOfRangeError>(), true},
        ProbeFailureCase{"NotSupported", Thrower<NotSupportedError>(), true},
        ProbeFailureCase{"Overflow", Thrower<OverflowError>(), true},
        ProbeFailureCase{"NotImplemented", Thrower<NotImplementedError>(), false},
        ProbeFailureCase{"Format", Thrower<FormatError>("Invalid register: q9"), false},
        ProbeFailureCase{"KeyNotFound", Thrower<KeyNotFoundError>("missing"), false},
        ProbeFailureCase{"InvalidData", Thrower<InvalidDataError>("corrupt"), false},
        ProbeFailureCase{"Io", Thrower<IoError>("disk"), false},
        ProbeFailureCase{"StdLogicError", Thrower<std::logic_error>("internal"), false}),
    [](const ::testing::TestParamInfo<ProbeFailureCase>& info) { return std::string(info.param.Name); });

TEST_F(FunctionTranslatorTest, AProbeErrorOutsideTheRecoverableCategoriesEndsTheTranslation) {
    ProbeCounter counter;
    FunctionTranslatorStages stages = counter.Stages();
    const auto lift = stages.Lift;
    // The caller lifts; the probe of its callee fails.
    stages.Lift = [lift](std::span<const disassembly::PpcInstruction> instructions, bool allowUnsupported,
                         uint32_t entry, const TranslationOptions::AddressSet* known) {
        if (entry == Leaf) throw FormatError("Invalid register: q9");
        return lift(instructions, allowUnsupported, entry, known);
    };
    // This stage resolves every direct call target and ignores the answers, so the only way
    // Discover can fail is an error thrown by a probe.
    stages.InlineLeaves = [](const ir::IrFunction& function, const LeafInliningPolicy&,
                             const LeafCandidateResolver& resolve) {
        for (uint32_t target : CallTargets(function)) resolve(target);
        return LeafInliningResult{function, 0, 0};
    };
    const FunctionTranslator translator(ProgramImage(), NoAbi(), stages);
    // A FormatError from a probe is not caught as a rejection; Discover of the caller ends with
    // it, keeping its message.
    EXPECT_TRUE(ThrowsWithMessage<FormatError>([&] { translator.Discover(Caller); }, "Invalid register: q9"));
}

// ---- A function's own walk standing in for its probe ------------------------------------------

// A caller of six callees: two leaves, a function that calls, one whose branch leaves the probe's
// window (228 bytes), one with a jump table and one over the probe's instruction budget. And a
// function whose walk tests an address against the known entries (its branch target), and one
// whose jump table's cases lie beyond the probe's window.
constexpr uint32_t OwnLeaf = CodeBase + 0x100;
// Each address is CodeBase plus the .org offset of its label in OwnWalkProgram, with the start
// label at CodeBase acting as the caller.
constexpr uint32_t OwnTwoBlocks = CodeBase + 0x200;
constexpr uint32_t OwnCalls = CodeBase + 0x300;
constexpr uint32_t OwnSpread = CodeBase + 0x400;
constexpr uint32_t OwnTable = CodeBase + 0x600;
constexpr uint32_t OwnBig = CodeBase + 0x700;
constexpr uint32_t OwnJumps = CodeBase + 0x800;
// jumps holds li at +0 and b at +4, so its branch target .Lnext is the third word, +8; once this
// address is a known entry, that branch leaves the function.
constexpr uint32_t OwnJumpTarget = CodeBase + 0x808;
constexpr uint32_t OwnFarTable = CodeBase + 0x900;
constexpr uint32_t OwnFills = CodeBase + 0xb00;
constexpr uint32_t OwnUnlifted = CodeBase + 0xc00;
constexpr uint32_t OwnOverlong = CodeBase + 0xd00;
constexpr uint32_t OwnCtrCall = CodeBase + 0xf00;
constexpr uint32_t OwnLrCall = CodeBase + 0xf40;
constexpr uint32_t OwnReadsPc = CodeBase + 0xf80;

constexpr std::string_view OwnWalkProgram = R"(
        mflr r0
        stw r0, 4(r1)
        bl leaf
        bl twoblocks
        bl calls
        bl spread
        bl table
        bl big
        lwz r0, 4(r1)
        mtlr r0
        blr
    .org 0x100
    leaf:
        li r3, 7
        blr
    .org 0x200
    twoblocks:
        cmpwi r3, 0
        beq .Ltwo
        li r3, 1
        blr
    .Ltwo:
        li r3, 2
        blr
    .org 0x300
    calls:
        mflr r0
        stw r0, 4(r1)
        bl leaf
        lwz r0, 4(r1)
        mtlr r0
        blr
    .org 0x400
    spread:
        cmpwi r3, 0
        beq .Lfar
        li r3, 1
        blr
    .org 0x500
    .Lfar:
        li r3, 2
        blr
    .org 0x600
    table:
        cmplwi r3, 1
        bgt- .Ld
        lis r4, (CODE + (.Ltable - start))@ha
        addi r4, r4, (CODE + (.Ltable - start))@l
        rlwinm r0, r3, 2, 0, 29
        lwzx r0, r4, r0
        mtctr r0
        bctr
    .La: li r3, 1
        blr
    .Lb: li r3, 2
        blr
    .Ld: li r3, -1
        blr
    .Ltable: .long CODE + (.Lb - start), CODE + (.La - start)
    .org 0x700
    big:
        .rept 60
        addi r3, r3, 1
        .endr
        blr
    .org 0x800
    jumps:
        li r3, 1
        b .Lnext
    .Lnext:
        blr
    .org 0x900
    fartable:
        cmplwi r3, 1
        bgt- .Lfd
        lis r4, (CODE + (.Lftable - start))@ha
        addi r4, r4, (CODE + (.Lftable - start))@l
        rlwinm r0, r3, 2, 0, 29
        lwzx r0, r4, r0
        mtctr r0
        bctr
    .Lfd: li r3, -1
        blr
    .Lftable: .long CODE + (.Lfb - start), CODE + (.Lfa - start)
    .org 0xa00
    .Lfa: li r3, 1
        blr
    .Lfb: li r3, 2
        blr
    .org 0xb00
    fills:
        .rept 56
        addi r3, r3, 1
        .endr
        blr
    .org 0xc00
    unlifted:
        addi r3, r3, 1
        .long 0xFC222810  # an undefined floating-point form the lifter refuses
        .rept 60
        addi r3, r3, 1
        .endr
        blr
    .org 0xd00
    overlong:
        .rept 57
        addi r3, r3, 1
        .endr
        b .Lout
    .org 0xe00
    .Lout:
        blr
    .org 0xf00
    ctrcall:
        mtctr r3
        bctrl
        blr
    .org 0xf40
    lrcall:
        mtlr r3
        blrl
        blr
    .org 0xf80
    readspc:
        bl .Lhere
    .Lhere:
        mflr r3
        blr
)";

// Each call assembles OwnWalkProgram into a new image; most tests share one image between several
// translators.
std::shared_ptr<const image::ProgramImage> OwnWalkImage() {
    return std::make_shared<const image::ProgramImage>(MakeCodeImage(OwnWalkProgram));
}

// Candidates compare by their contents (== compares the shared lists by identity).
void ExpectSameCandidate(const std::optional<LeafInlineCandidate>& actual,
                         const std::optional<LeafInlineCandidate>& expected) {
    // The shared instruction lists compare by identity, so equal candidates from two translators
    // would differ under ==; bodies and blocks are compared by structure instead.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!actual) return;
    EXPECT_EQ(actual->EntryPoint, expected->EntryPoint);
    EXPECT_EQ(actual->GuestInstructionCount, expected->GuestInstructionCount);
    EXPECT_EQ(actual->SplicedInstructionCount, expected->SplicedInstructionCount);
    EXPECT_TRUE(ir::IrStructurallyEqual(actual->Body, expected->Body));
    // Blocks is optional and holds a shared list, hence the double dereference when comparing it
    // block by block.
    ASSERT_EQ(actual->Blocks.has_value(), expected->Blocks.has_value());
    if (actual->Blocks) {
        ASSERT_EQ((*actual->Blocks)->size(), (*expected->Blocks)->size());
        for (std::size_t b = 0; b < (*actual->Blocks)->size(); ++b) {
            EXPECT_TRUE(ir::IrStructurallyEqual((**actual->Blocks)[b], (**expected->Blocks)[b])) << "block " << b;
        }
    }
}

// Counts lifts; candidates are decided by the product's own rule.
struct LiftCounter {
    std::atomic<int> Lifts = 0;

    FunctionTranslatorStages Stages() {
        FunctionTranslatorStages stages;
        stages.Lift = [this](std::span<const disassembly::PpcInstruction> instructions, bool allowUnsupported,
                             uint32_t entry, const TranslationOptions::AddressSet* known) {
            ++Lifts;
            return LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
        };
        return stages;
    }
};

TEST_F(FunctionTranslatorTest, AFunctionTranslatedFirstIsNotProbedAgainWhenItsWalkIsTheProbes) {
    struct Case {
        const char* Name;
        uint32_t Callee;
        // Shared means the caller's resolution lifts nothing because the callee's own discovery
        // already stands in for its probe; Candidate says whether the callee is accepted as a
        // leaf.
        bool Shared;      // the caller's resolution lifts nothing
        bool Candidate;
    };
    const Case cases[] = {
        {"leaf", OwnLeaf, true, true},
        {"two-block leaf", OwnTwoBlocks, true, true},
        {"a function that calls", OwnCalls, true, false},
        {"a branch beyond the probe's window", OwnSpread, false, false},
        {"a jump table", OwnTable, false, false},
        {"over the probe's budget", OwnBig, false, false},
    };
    const auto image = OwnWalkImage();
    TranslationOptions options;
    options.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{CodeBase, OwnLeaf, OwnTwoBlocks, OwnCalls, OwnSpread, OwnTable, OwnBig});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LiftCounter counter;
        const FunctionTranslator translator(image, NoAbi(), counter.Stages());
        // Discovery lifts the callee and then probes each function it calls, so the count taken
        // next includes those probes.
        translator.Discover(c.Callee, &options);  // lifts the callee and probes what it calls
        const int discovered = counter.Lifts;
        const auto resolved = translator.ResolveLeafCandidate(CodeBase, c.Callee, options);
        // For spread, table and big, the callee's own walk does not stand in for the probe, so
        // resolving them lifts once more.
        EXPECT_EQ(counter.Lifts, discovered + (c.Shared ? 0 : 1));
        EXPECT_EQ(resolved.has_value(), c.Candidate);
        // Exactly what a probe of a translator that never saw the callee yields.
        const FunctionTranslator fresh(image, NoAbi());
        // A translator that never discovered the callee must give the same candidate, or the same
        // absence, compared by content.
        ExpectSameCandidate(resolved, fresh.ResolveLeafCandidate(CodeBase, c.Callee, options));
        // Memoised either way.
        translator.ResolveLeafCandidate(OwnLeaf, c.Callee, options);
        EXPECT_EQ(counter.Lifts, discovered + (c.Shared ? 0 : 1));
    }

    // The caller's own discovery inlines the same leaves either way.
    LiftCounter counter;
    const FunctionTranslator callersFirst(image, NoAbi(), counter.Stages());
    // Both translators share one counter, but only the inlined results are checked here: two call
    // sites, one each for leaf and twoblocks, in either order.
    const FunctionTranslator calleesFirst(image, NoAbi(), counter.Stages());
    for (const Case& c : cases) calleesFirst.Discover(c.Callee, &options);
    const FunctionDiscoveryResult a = callersFirst.Discover(CodeBase, &options);
    const FunctionDiscoveryResult b = calleesFirst.Discover(CodeBase, &options);
    EXPECT_EQ(a.Metrics->InlinedCallSites, 2);
    EXPECT_EQ(b.Metrics->InlinedCallSites, 2);
    // The SSA of the caller must match structurally whether its callees were discovered first or
    // not.
    EXPECT_TRUE(ir::IrStructurallyEqual(a.Ssa->Function, b.Ssa->Function));
}

TEST_F(FunctionTranslatorTest, TheSharedWalkKeepsItsProbeLogAndAProbesName) {
    std::vector<std::string> names;
    FunctionTranslatorStages stages;
    std::atomic<int> lifts = 0;
    stages.Lift = [&lifts](std::span<const disassembly::PpcInstruction> instructions, bool allowUnsupported,
                           uint32_t entry, const TranslationOptions::AddressSet* known) {
        ++lifts;
        return LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
    };
    // For OwnJumps this stage records the name of the function it is given, showing which build
    // the candidate rule sees during discovery.
    stages.CreateCandidate = [&names](uint32_t callee, const ir::IrFunction& function,
                                      std::span<const disassembly::PpcInstruction>,
                                      const LeafInliningPolicy&) -> std::optional<LeafInlineCandidate> {
        if (callee == OwnJumps) names.push_back(function.Name);
        return FakeCandidate(callee);
    };
    const FunctionTranslator translator(OwnWalkImage(), NoAbi(), stages);
    auto known = std::make_shared<TranslationOptions::AddressSet>(TranslationOptions::AddressSet{CodeBase, OwnJumps});
    TranslationOptions options;
    options.KnownFunctionEntryPoints = known;
    // PreferredName is set, but the candidate rule must still see the probe's name, since a probe
    // drops the preferred name.
    options.PreferredName = "jumps_itself";

    // One lift serves both the function's own discovery and its candidate, so the resolution below
    // lifts nothing.
    translator.Discover(OwnJumps, &options);
    ASSERT_EQ(lifts, 1);
    // The candidate rule saw the function as a probe builds it: under its address name.
    EXPECT_EQ(names, std::vector<std::string>{ir::GuestTargetParser::FunctionTargetName(OwnJumps)});
    EXPECT_TRUE(translator.ResolveLeafCandidate(CodeBase, OwnJumps, options));
    EXPECT_EQ(lifts, 1);

    // Unrelated growth leaves the walk valid.
    known->insert(OwnLeaf);
    EXPECT_TRUE(translator.ResolveLeafCandidate(CodeBase, OwnJumps, options));
    EXPECT_EQ(lifts, 1);
    // The walk found its branch target not to be a known entry; now that it is one (the branch
    // becomes a tail call), the function is probed again.
    known->insert(OwnJumpTarget);
    EXPECT_TRUE(translator.ResolveLeafCandidate(CodeBase, OwnJumps, options));
    // The walk's probe log is kept: adding the branch target invalidates it, and the new probe
    // lifts again and reaches the candidate stage a second time.
    EXPECT_EQ(lifts, 2);
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(FunctionTranslatorTest, ACandidateErrorOfTheSharedWalkIsLeftToTheCallersProbe) {
    struct Case {
        const char* Name;
        std::function<void()> Throw;
        // The candidate stage throws for every callee, and Leaf calls nothing, so the only lift
        // during Discover is the function's own walk.
        bool Rejects;  // memoised as a rejection; otherwise the caller's probe fails with it
    };
    const Case cases[] = {
        {"invalid operation", [] { throw InvalidOperationError("bad state"); }, true},
        {"overflow", [] { throw OverflowError(); }, true},
        {"format", [] { throw FormatError("Invalid register: q9"); }, false},
        {"std::logic_error", [] { throw std::logic_error("internal"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<int> lifts = 0;
        FunctionTranslatorStages stages;
        stages.Lift = [&lifts](std::span<const disassembly::PpcInstruction> instructions, bool allowUnsupported,
                               uint32_t entry, const TranslationOptions::AddressSet* known) {
            ++lifts;
            return LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
        };
        stages.CreateCandidate = [&c](uint32_t, const ir::IrFunction&, std::span<const disassembly::PpcInstruction>,
                                      const LeafInliningPolicy&) -> std::optional<LeafInlineCandidate> {
            c.Throw();
            return std::nullopt;
        };
        const FunctionTranslator translator(ProgramImage(), NoAbi(), stages);
        const TranslationOptions options;
        // The function's own translation does not fail on its candidate's error.
        const FunctionDiscoveryResult result = translator.Discover(Leaf, &options);
        EXPECT_EQ(result.EntryPoint, Leaf);
        if (c.Rejects) {
            // A recoverable error from the shared walk becomes the memoised rejection, so the
            // caller's resolution lifts nothing more.
            EXPECT_FALSE(translator.ResolveLeafCandidate(Caller, Leaf, options));
            EXPECT_EQ(lifts, 1);
        } else {
            // Any other error is not stored, so the caller's probe runs itself, lifting a second
            // time, and ends with the error.
            EXPECT_ANY_THROW(translator.ResolveLeafCandidate(Caller, Leaf, options));
            EXPECT_EQ(lifts, 2);
        }
    }
}

// Everything a discovery returns that the digests of the large program cover, as text.
std::string DiscoveryText(const FunctionDiscoveryResult& result) {
    // Unlike Describe in the fixture test, this text includes the guest instructions, the basic
    // blocks and the linear IR as well as the SSA, so a build taken from a probe must match in all
    // of them.
    const TranslationMetrics& m = *result.Metrics;
    std::string text = result.Name + " ppc=" + std::to_string(m.PpcInstructionCount) +
                       " bb=" + std::to_string(m.BasicBlockCount) + " ir=" + std::to_string(m.IrInstructionCount) +
                       "/" + std::to_string(m.IrBlockCount) + " undef=" + std::to_string(m.UndefinedInstructionCount) +
                       " inl=" + std::to_string(m.InlinedCallSites) + "\n";
    for (const auto& instruction : *result.Instructions) text += instruction.ToString() + "\n";
    for (const auto& block : *result.Blocks) text += block.ToString() + "\n";
    return text + ir::ToListing(result.LinearIr) + ir::ToListing(result.Ssa->Function);
}

TEST_F(FunctionTranslatorTest, AFunctionProbedFirstTakesTheProbesBuildWhenItsOwnWalkIsTheSame) {
    struct Case {
        const char* Name;
        uint32_t Callee;
        // Shared means the function's own discovery lifts nothing because it takes the build its
        // probe left.
        bool Shared;  // the function's own discovery lifts nothing
    };
    const Case cases[] = {
        {"leaf", OwnLeaf, true},
        {"two-block leaf", OwnTwoBlocks, true},
        {"a function that calls", OwnCalls, true},
        {"a jump table inside the window", OwnTable, true},
        {"a branch beyond the probe's window", OwnSpread, false},
        {"over the probe's budget", OwnBig, false},
        // The probe's window hides the cases, so its walk ends at the bctr without leaving the
        // window: only the function's own walk tells the two apart.
        {"a jump table with cases beyond the probe's window", OwnFarTable, false},
    };
    const auto image = OwnWalkImage();
    TranslationOptions options;
    options.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{CodeBase, OwnLeaf, OwnTwoBlocks, OwnCalls, OwnSpread, OwnTable, OwnBig});
    // The probe builds under the address name; the discovery that takes its build must still come
    // out under this preferred name.
    options.PreferredName = "own_name";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LiftCounter counter;
        const FunctionTranslator translator(image, NoAbi(), counter.Stages());
        // The probe runs first and may keep its build; probed counts the lifts so far.
        translator.ResolveLeafCandidate(CodeBase, c.Callee, options);
        const int probed = counter.Lifts;
        const FunctionDiscoveryResult result = translator.Discover(c.Callee, &options);
        const int discovered = counter.Lifts;
        EXPECT_EQ(result.Name, "own_name");
        // Exactly what a translator that never probed the function discovers.
        const FunctionTranslator fresh(image, NoAbi());
        // Taking the probe's build must give the same discovery text as a translator that never
        // probed the function.
        EXPECT_EQ(DiscoveryText(result), DiscoveryText(fresh.Discover(c.Callee, &options)));
        // Lifts of the function itself (what it calls is probed once more by either path).
        LiftCounter alone;
        FunctionTranslator(image, NoAbi(), alone.Stages()).Discover(c.Callee, &options);
        // The translator in `alone` lifts the function and probes its callees; with a shared
        // build, one lift fewer. For calls, that alone lifts twice (itself and leaf), while this
        // path lifts once, probing leaf.
        EXPECT_EQ(discovered - probed, alone.Lifts - (c.Shared ? 1 : 0));
        // The build is taken once: a second discovery lifts the function again.
        translator.Discover(c.Callee, &options);
        EXPECT_EQ(counter.Lifts, discovered + 1);
    }
}

TEST_F(FunctionTranslatorTest, AProbesBuildIsNotTakenAfterAnAddressItTestedBecameKnown) {
    LiftCounter counter;
    const FunctionTranslator translator(OwnWalkImage(), NoAbi(), counter.Stages());
    auto known = std::make_shared<TranslationOptions::AddressSet>(TranslationOptions::AddressSet{CodeBase, OwnJumps});
    TranslationOptions options;
    options.KnownFunctionEntryPoints = known;
    // The probe follows b .Lnext into the function, and logs OwnJumpTarget as not a known entry.
    translator.ResolveLeafCandidate(CodeBase, OwnJumps, options);
    EXPECT_EQ(counter.Lifts, 1);

    // The branch the probe followed into the function is now a tail call to another function.
    known->insert(OwnJumpTarget);
    const FunctionDiscoveryResult result = translator.Discover(OwnJumps, &options);
    // Lifted itself, and probed the target of its tail call.
    EXPECT_EQ(counter.Lifts, 3);
    // The function now ends at its b, so its walk holds only li and b.
    EXPECT_EQ(result.Metrics->PpcInstructionCount, 2);
    const FunctionTranslator fresh(OwnWalkImage(), NoAbi());
    EXPECT_EQ(DiscoveryText(result), DiscoveryText(fresh.Discover(OwnJumps, &options)));
}

// Probed builds wait for their functions' own translations only up to the memo's bound: eight-
// instruction leaves probed one after another keep their builds until the bound is full, the rest
// keep nothing, and a build taken (or replaced) gives its share back for the next probe.
TEST_F(FunctionTranslatorTest, ProbedBuildsAreKeptOnlyWithinTheMemosBound) {
    constexpr uint32_t LeafSize = 8;
    // Kept is how many 8-instruction builds fit in MaxKeptProbeInstructions; two more leaves than
    // that are probed, so the last two find the bound full.
    constexpr uint32_t Kept = FunctionTranslator::MaxKeptProbeInstructions / LeafSize;
    constexpr uint32_t Leaves = Kept + 2;
    std::string program = "    .org 0x100\n";
    for (uint32_t i = 0; i < Leaves; ++i) {
        // Each leaf is li, six addi and blr, 8 instructions or 32 bytes, so leaf i starts 32 × i
        // bytes after CodeBase + 0x100.
        program += "    li r3, " + std::to_string(i) + "\n    addi r3, r3, 1\n    addi r3, r3, 2\n"
                   "    addi r3, r3, 3\n    addi r3, r3, 4\n    addi r3, r3, 5\n    addi r3, r3, 6\n    blr\n";
    }
    const auto image = std::make_shared<const image::ProgramImage>(MakeCodeImage(program));
    const auto leaf = [](uint32_t i) { return CodeBase + 0x100 + 4 * LeafSize * i; };
    TranslationOptions options;
    LiftCounter counter;
    const FunctionTranslator translator(image, NoAbi(), counter.Stages());
    for (uint32_t i = 0; i < Leaves; ++i) {
        translator.ResolveLeafCandidate(CodeBase, leaf(i), options);
    }
    ASSERT_EQ(counter.Lifts, static_cast<int>(Leaves));
    const auto liftsOfDiscovering = [&](uint32_t address) {
        const int before = counter.Lifts;
        translator.Discover(address, &options);
        return counter.Lifts - before;
    };
    // Leaves 0 to Kept−1 kept their builds, so discovering them lifts nothing; leaves Kept and
    // Kept+1 kept none and lift once each.
    EXPECT_EQ(liftsOfDiscovering(leaf(0)), 0);
    EXPECT_EQ(liftsOfDiscovering(leaf(Kept - 1)), 0);
    EXPECT_EQ(liftsOfDiscovering(leaf(Kept)), 1);
    EXPECT_EQ(liftsOfDiscovering(leaf(Kept + 1)), 1);

    // Two builds were taken: of three more probes (in another memo context) two keep theirs.
    TranslationOptions later;
    // A new empty set object starts another memo context, so these leaves are probed again.
    later.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>();
    // Two builds were taken above, so Kept−2 builds are still held. Kept and Kept+1 then fill the
    // bound again and leaf 2, the third probe, keeps nothing: that makes Leaves + 2 + 3 lifts.
    for (const uint32_t i : {Kept, Kept + 1, 2u}) translator.ResolveLeafCandidate(CodeBase, leaf(i), later);
    ASSERT_EQ(counter.Lifts, static_cast<int>(Leaves) + 5);
    const auto laterLifts = [&](uint32_t address) {
        const int before = counter.Lifts;
        translator.Discover(address, &later);
        return counter.Lifts - before;
    };
    // Leaves Kept and Kept+1 take their builds from the later context, while leaf 2 has none kept
    // and lifts.
    EXPECT_EQ(laterLifts(leaf(Kept)), 0);
    EXPECT_EQ(laterLifts(leaf(Kept + 1)), 0);
    EXPECT_EQ(laterLifts(leaf(2)), 1);
}

// A probe whose walk holds more instructions than the callee limit, left its window, or holds a
// call, is settled without building its linear IR. Everything it answers must be what the full probe
// answers: the full probe runs whenever the candidate stage is not the product's own, so a
// stand-in that forwards to the product's rule is the oracle. Narrow byte budgets put the
// window's end inside small callees: a leaf that falls off its window, a branch whose target or
// fall-through lies past it, a jump table cut by it.
TEST_F(FunctionTranslatorTest, AProbeOverTheCalleeLimitAnswersLikeTheFullProbe) {
    struct Case {
        const char* Name;
        uint32_t Callee;
    };
    const Case cases[] = {
        {"leaf", OwnLeaf},
        {"two-block leaf", OwnTwoBlocks},
        {"a function that calls", OwnCalls},
        {"a branch beyond the probe's window", OwnSpread},
        {"a jump table", OwnTable},
        {"runs on past the probe's window", OwnBig},
        {"fills the probe's window exactly", OwnFills},
        {"an instruction the lifter refuses, over the limit", OwnUnlifted},
        {"over the limit, then a branch beyond the window", OwnOverlong},
        {"a jump table with cases beyond the probe's window", OwnFarTable},
        {"a call through ctr", OwnCtrCall},
        {"a call through lr", OwnLrCall},
        {"a read of its own address (bl to the next instruction)", OwnReadsPc},
    };
    const auto image = OwnWalkImage();
    // Replacing the candidate stage, even with one that forwards to the product's own rule, makes
    // every probe run in full, so this stage is the oracle for the shortcut.
    const auto forwarding = [](uint32_t callee, const ir::IrFunction& function,
                               std::span<const disassembly::PpcInstruction> instructions,
                               const LeafInliningPolicy& policy) {
        return FunctionTranslatorStages::CreateLeafCandidate(callee, function, instructions, policy);
    };
    // The candidate, or the message of the error the probe ends with.
    const auto resolve = [](const FunctionTranslator& translator, uint32_t callee,
                            const TranslationOptions& options) -> std::variant<std::optional<LeafInlineCandidate>,
                                                                               std::string> {
        try {
            return translator.ResolveLeafCandidate(CodeBase, callee, options);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    // The default budget and byte budgets of 4 to 36 put the end of the probe window at different
    // places inside the small callees.
    for (const int32_t maxBytes : {TranslationOptions().MaxBytes, 4, 8, 12, 16, 24, 36}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + ", byte budget " + std::to_string(maxBytes));
            // The product's stages (and its lifter) against the full probe.
            TranslationOptions options;
            options.MaxBytes = maxBytes;
            // Only the caller's entry is known, so every branch and call target of the callee is
            // tested as unknown.
            options.KnownFunctionEntryPoints =
                std::make_shared<const TranslationOptions::AddressSet>(TranslationOptions::AddressSet{CodeBase});
            FunctionTranslatorStages full;
            full.CreateCandidate = forwarding;
            // A translator with the default stages takes the shortcut; the one with the forwarding
            // stage runs the full probe.
            const auto shortcut = resolve(FunctionTranslator(image, NoAbi()), c.Callee, options);
            const auto expected = resolve(FunctionTranslator(image, NoAbi(), full), c.Callee, options);
            ASSERT_EQ(shortcut.index(), expected.index());
            if (expected.index() == 0) {
                ExpectSameCandidate(std::get<0>(shortcut), std::get<0>(expected));
            } else {
                EXPECT_EQ(std::get<1>(shortcut), std::get<1>(expected));
            }
            // The same once the callee has been translated itself, when the probe keeps no build
            // (and a jump table alone settles it).
            const auto translatedFirst = [&](const FunctionTranslator& translator) {
                try {
                    translator.Discover(c.Callee, &options);
                } catch (const std::exception&) {
                }
                return resolve(translator, c.Callee, options);
            };
            const auto afterShortcut = translatedFirst(FunctionTranslator(image, NoAbi()));
            const auto afterExpected = translatedFirst(FunctionTranslator(image, NoAbi(), full));
            ASSERT_EQ(afterShortcut.index(), afterExpected.index());
            if (afterExpected.index() == 0) {
                ExpectSameCandidate(std::get<0>(afterShortcut), std::get<0>(afterExpected));
            } else {
                EXPECT_EQ(std::get<1>(afterShortcut), std::get<1>(afterExpected));
            }

            // The probe logs the same addresses: each one that becomes a known entry probes again in
            // both, and an unrelated one in neither.
            LiftCounter productLifts;
            LiftCounter fullLifts;
            FunctionTranslatorStages fullStages = fullLifts.Stages();
            fullStages.CreateCandidate = forwarding;
            const FunctionTranslator product(image, NoAbi(), productLifts.Stages());
            const FunctionTranslator oracle(image, NoAbi(), fullStages);
            auto known = std::make_shared<TranslationOptions::AddressSet>(TranslationOptions::AddressSet{CodeBase});
            TranslationOptions growing;
            growing.MaxBytes = maxBytes;
            growing.KnownFunctionEntryPoints = known;
            // Each address is tested in both translators before it becomes known, in this order,
            // and the lift counts must stay equal. 0xe4 is 228, the default end of the window;
            // callee + maxBytes is the first byte past the narrow window.
            for (const uint32_t address : {c.Callee + 0x400u, c.Callee + 0xe4u, c.Callee + 0x100u, c.Callee + 0x40u,
                                           c.Callee + static_cast<uint32_t>(maxBytes)}) {
                resolve(product, c.Callee, growing);
                resolve(oracle, c.Callee, growing);
                EXPECT_EQ(productLifts.Lifts, fullLifts.Lifts) << "before 0x" << std::hex << address << " became known";
                known->insert(address);
            }
            // A final resolution after the last address is added must also lift as often in both
            // translators.
            resolve(product, c.Callee, growing);
            resolve(oracle, c.Callee, growing);
            EXPECT_EQ(productLifts.Lifts, fullLifts.Lifts);
        }
    }
}

}  // namespace
}  // namespace kavrel::core::driver
