#include "core/codegen/CxxLinearCodeGenerator.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/OrderedContainers.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/representation/StackAddressFacts.h"
#include "core/codegen/DeadPureLocalTempElision.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/FctiwStackLowWordElision.h"
#include "core/codegen/FifoBurstWriter.h"
#include "core/codegen/FlagElision.h"
#include "core/codegen/FunctionBodyWriter.h"
#include "core/codegen/GeneratedMarkers.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/GqrFunctionVersioning.h"
#include "core/codegen/GuestMemoryRangeLowering.h"
#include "core/codegen/HostReservedSymbols.h"
#include "core/codegen/LeafRegisterCache.h"
#include "core/codegen/LeafRegisterCacheEligibility.h"
#include "core/codegen/LeafStackFprElision.h"
#include "core/codegen/NonvolatileFprMasks.h"
#include "core/codegen/PairedFlowStates.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/codegen/StateFreeLeafVariant.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/translation/GqrConstantPropagation.h"

namespace kavrel::core::codegen {

namespace {

template <class T>
std::shared_ptr<const T> OrEmpty(std::shared_ptr<const T> value) {
    return value ? std::move(value) : std::make_shared<const T>();
}

// A phi writes nothing: all versions of a guest register share one context place, so the value
// is already there. A local (a temporary of the lifter) has no such place, so a phi of one that
// something reads would leave the reader with a never-assigned variable; refuse that function
// instead of emitting wrong code.
void RequireNoLivePhiOfLocal(const ir::IrFunction& function, std::string_view functionName) {
    IgnoreCaseOrderedSet phiLocals;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction);
                phi != nullptr && !RegisterAccess::IsCpuRegisterNoLocalNeeded(phi->Destination)) {
                phiLocals.insert(phi->Destination);
            }
        }
    }
    if (phiLocals.empty()) {
        return;
    }
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (ir::IrIs<ir::IrPhi>(instruction)) {
                continue;
            }
            ir::IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view name) {
                if (phiLocals.contains(name)) {
                    throw InvalidOperationError("Block '" + block.Label + "' in '" + std::string(functionName) +
                                                "' reads '" + std::string(name) +
                                                "', the result of a phi of a local, which has no C++ place.");
                }
            });
        }
    }
}

// The contract of the function's own state-free variant: inputs are the registers live on entry,
// outputs the cache's written registers, narrowed to what the plan promises callers.
analysis::contracts::GuestAbiContract StateFreeVariantContract(
    const EmissionContext& context, const LeafRegisterCache& cache, const LeafRegisterCacheInitializers& initializers,
    const std::optional<analysis::contracts::GuestAbiContract>& planned) {
    analysis::contracts::GuestAbiContract variant = context.Contract;
    variant.GprReadBeforeWriteMask = StateFreeAbi::RegisterMask(initializers.Gprs);
    variant.GprPossibleWriteMask = StateFreeAbi::RegisterMask(cache.WrittenGprs);
    variant.FprReadBeforeWriteMask = StateFreeAbi::RegisterMask(initializers.Fprs) & context.Contract.FprReadBeforeWriteMask;
    variant.FprPossibleWriteMask = context.Contract.FprPossibleWriteMask;
    // A call without a destination may hand the link register on.
    bool blankDestinationCall = false;
    for (const auto& block : *context.Function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction); call != nullptr && IsNullOrWhiteSpace(call->Destination)) {
                blankDestinationCall = true;
            }
        }
    }
    variant.ReadsLrBeforeWrite = context.Contract.ReadsLrBeforeWrite || blankDestinationCall;
    if (planned) {
        variant.GprPossibleWriteMask &= planned->GprPossibleWriteMask;
        variant.FprPossibleWriteMask &= planned->FprPossibleWriteMask;
        variant.CrPossibleWriteMask &= planned->CrPossibleWriteMask;
        variant.GqrPossibleWriteMask &= planned->GqrPossibleWriteMask;
        variant.HidPossibleWriteMask &= planned->HidPossibleWriteMask;
        variant.MayWriteXer = variant.MayWriteXer && planned->MayWriteXer;
        variant.MayWriteCtr = variant.MayWriteCtr && planned->MayWriteCtr;
        variant.MayWriteLr = variant.MayWriteLr && planned->MayWriteLr;
        variant.MayWriteFpscr = variant.MayWriteFpscr && planned->MayWriteFpscr;
    }
    return variant;
}

translation::AddressList ToList(const std::set<std::uint32_t>& addresses) {
    return std::make_shared<const std::vector<std::uint32_t>>(addresses.begin(), addresses.end());
}

}  // namespace

CxxLinearCodeGenerator::CxxLinearCodeGenerator(
    std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> abiProvider)
    : abiProvider_(std::move(abiProvider)) {}

translation::CxxEmissionResult CxxLinearCodeGenerator::EmitWithFacts(
    std::uint32_t entryPoint, const analysis::ssa::SsaResult& ssa,
    const analysis::representation::FunctionAbiClassification& classification,
    const analysis::representation::RepresentationEnvironment& representations, const EmissionOptions& options) const {
    EmissionContext context;
    context.EntryPoint = entryPoint;
    context.AbiProvider =
        abiProvider_ ? abiProvider_.get() : analysis::abi::EmptyGuestFunctionAbiProvider::Instance().get();
    context.Classification = &classification;
    // The passes below learn the representations of the locals they introduce.
    analysis::representation::RepresentationEnvironment workingRepresentations = representations;
    context.Representations = &workingRepresentations;

    // 1. Absent option maps read as empty ones.
    context.Options = options;
    context.Options.GuestAbiContracts = OrEmpty(options.GuestAbiContracts);
    context.Options.StateFreeAbiContracts = OrEmpty(options.StateFreeAbiContracts);
    context.Options.StateFreeCallSymbols = OrEmpty(options.StateFreeCallSymbols);
    context.Options.StateFreeCallSiteVariants = OrEmpty(options.StateFreeCallSiteVariants);
    context.Options.StateFreeEntryVariants = OrEmpty(options.StateFreeEntryVariants);

    // 2-5. Pre-emission IR passes, each on the previous one's result.
    ir::IrFunction working = ssa.Function;
    // 2. Leaf stack FPR save/restore elision (only with the leaf-ABI spill elision on).
    if (context.Options.EnableLeafAbiSpillElision) {
        working = LeafStackFprElision::ElideLeafStackFprSaveRestore(working, workingRepresentations);
    }
    // 3. Paired-single stack restores overwritten by the scalar restore.
    working = LeafStackFprElision::ElideOverwrittenPsqStackLoads(working);
    // 4. fctiw stack low-word loads.
    working = FctiwStackLowWordElision::ElideFctiwStackLowWordLoads(working, workingRepresentations);
    // 5. Dead pure local temporaries.
    working = DeadPureLocalTempElision::ElideDeadPureLocalTemps(working);
    // 6. The guarded decision the range lowering reads: a leaf (which may keep its registers in
    //    locals) with GQR entry constants.
    context.GqrGuardedSpecialisation = LeafRegisterCacheEligibility::FunctionEligibleForLeafRegisterCache(working) &&
                                       context.Options.GqrEntryConstants &&
                                       !context.Options.GqrEntryConstants->empty();
    // 7. Quantised accesses whose GQR value is known take their specialised forms.
    working = translation::GqrConstantPropagation::Specialize(
        working, context.Options.GqrEntryConstants.get(), context.Options.GqrCalleeWriteMasks.get(),
        context.Options.GqrConstantsRequireRuntimeGuard, false);
    context.Function = std::move(working);
    // 8. Guest memory range lowering: with the guarded decision of step 6 ranges need two accesses
    //    and take quantised ones, otherwise eight and no quantised accesses.
    //    An unchanged function keeps the known constants the lowering built (step 19 reads them).
    std::optional<KnownConstantMap> unchangedKnown;
    context.Function = GuestMemoryRangeLowering::Lower(context.Function, context.GqrGuardedSpecialisation ? 2 : 8,
                                                       true, !context.GqrGuardedSpecialisation, &unchangedKnown);

    // A phi of a local must not be read (phis write nothing).
    RequireNoLivePhiOfLocal(context.Function, classification.Name);

    // 9. The function's own contract, against the callees' contracts of the options.
    context.Contract =
        analysis::contracts::GuestAbiContractAnalyzer::Analyze(context.Function, context.GuestAbiContracts());
    // 10. The graph of the function as emitted.
    context.Cfg = analysis::ssa::IrCfg::Build(context.Function);
    // 11. Flag elision plan and suppressed-instruction masks.
    if (context.Options.ElideFlags) {
        context.FlagPlan = FlagElision::PlanFlagElision(context.Function, *context.Cfg, workingRepresentations,
                                                        context.Options.GuestAbiContracts);
        context.SuppressedMasks = FlagElision::BuildSuppressedInstructionMasks(context.Function, *context.FlagPlan);
    }
    // 12. The symbol; a name the host's C library, start-up code or language owns is replaced by
    //     the function's address name.
    context.Symbol = HostReservedSymbols::EmittedFunctionSymbol(
        TranslationUnitLayout::SanitizeIdentifier(classification.Name), entryPoint);
    // 13. Non-volatile FPR facts.
    const std::uint32_t nonvolatileFprWriteMask =
        NonvolatileFprMasks::FunctionNonvolatileFprWriteMask(context.Function) &
        ~NonvolatileFprMasks::LeafStackPreservedFprMask(context.Function);
    const bool preservesNonvolatileFprs = nonvolatileFprWriteMask == 0;
    // 14. Stack address facts.
    context.StackFacts.emplace(analysis::representation::StackAddressFacts::Build(context.Function));
    // 15. Leaf register cache (state-free leaf variants).
    LeafRegisterCache leafCache;
    LeafRegisterCacheInitializers leafInitializers;
    if (context.Options.EmitStateFreeLeafVariant) {
        leafCache = LeafRegisterCacheWriter::CollectLeafRegisterCacheRegisters(context.Function,
                                                                              &context.GuestAbiContracts());
        if (!leafCache.IsEmpty()) {
            leafInitializers = LeafRegisterCacheWriter::BuildLeafRegisterCacheInitializers(
                context.Function, *context.Cfg, leafCache, &context.GuestAbiContracts());
        }
    }

    // 16. The head of the translation unit.
    std::string unit;
    unit.reserve(4096);
    TranslationUnitLayout::AppendHead(unit, context);

    // 17. Side analyses: non-register locals, range declarations, GQR entry guards, the label map
    //     and the paired-single flow states.
    context.Locals = TranslationUnitLayout::CollectNonRegisterLocals(context.Function);
    context.RangeDeclarations = GuestMemoryRangeLowering::CollectRangeDeclarations(context.Function);
    context.GqrEntryGuards = GqrEmission::CollectGqrEntryGuards(context.Function);
    context.LabelMap = TranslationUnitLayout::BuildLabelMap(context.Function);
    context.PairedFlow = PairedFlowStates::ComputePairedFlowStates(context.Function, *context.Cfg, context.AbiProvider);
    // 18. Register liveness.
    context.Liveness =
        RegisterLivenessAnalysis::ComputeRegisterLiveness(context.Function, *context.Cfg, {}, nullptr);
    // 19. Next-block map, known constants, the write-gather burst plan and the hoisted GQRs (none
    //     in a state-free leaf variant).
    context.NextBlockMap = TranslationUnitLayout::BuildNextBlockLabelMap(context.Function);
    context.KnownConstants = unchangedKnown ? std::move(*unchangedKnown)
                                            : PreEmissionIrFacts::BuildKnownUIntConstants(context.Function);
    context.FifoPlan =
        FifoBurstWriter::BuildGpuFifoBurstPlan(context.Function, context.KnownConstants, options.AllowGpuFifoBursts);
    context.HoistedGqrs = GqrEmission::CollectHoistableGqrIndices(context.Function, *context.StackFacts,
                                                                  !context.Options.EmitStateFreeLeafVariant);

    // 20. Where the body starts in the unit.
    const std::string definitionHead = TranslationUnitLayout::FunctionDefinitionSignature(context.Symbol);
    context.BodyTextOffset = unit.size() + definitionHead.size() + LineEnd.size();

    // 21. Recording pass: learns what the register residency must localise, and marks where its
    //     text differs from the real pass's with it. An empty snapshot means no residency; the
    //     residency's locals must not shadow the body's other locals or GQR entry guards (range
    //     pointers join the list with their pass).
    std::optional<RegisterResidency> residency;
    std::optional<std::string> residentBody;
    if (context.Options.EnableRegisterResidency) {
        RegisterResidency recorder = RegisterResidency::CreateRecorder(context.Function.EntryLabel, true);
        const std::string marked = FunctionBodyWriter::EmitFunctionBody(context, &recorder);
        RegisterResidency snapshot = recorder.Snapshot();
        if (!snapshot.IsEmpty()) {
            std::vector<std::string> localNames = context.Locals;
            for (const GqrEntryGuard& guard : context.GqrEntryGuards) {
                localNames.push_back(GqrEmission::GqrEntryGuardName(guard.Index, guard.Value));
            }
            RegisterResidency::RequireResidencyNamesAreFree(snapshot, entryPoint, localNames);
            residency.emplace(std::move(snapshot));
            residentBody = residency->FillMarkedText(marked);
        }
    }
    // The body with the residency: the recording's text filled in, or a pass of its own.
    const auto takeResidentBody = [&] {
        return residentBody ? std::move(*residentBody) : FunctionBodyWriter::EmitFunctionBody(context, &*residency);
    };
    // 22. Real pass (without residency when a state-free leaf variant is cut from it).
    AppendLine(unit, definitionHead);
    AppendLine(unit, residency && !context.Options.EmitStateFreeLeafVariant
                         ? takeResidentBody()
                         : FunctionBodyWriter::EmitFunctionBody(context));

    // 23. Alias definition and marker lines.
    const std::string marker = GeneratedMarkers::GuestAbi(context.Contract);
    TranslationUnitLayout::AppendTail(
        unit, context, marker,
        GeneratedMarkers::BaseRegistration(entryPoint, context.Symbol, preservesNonvolatileFprs,
                                           nonvolatileFprWriteMask));

    // 24. Registration facts.
    translation::CxxBuildRegistrationFacts registration{context.Symbol, preservesNonvolatileFprs,
                                                        nonvolatileFprWriteMask};
    // 25-27. State-free leaf variant and its fallback body; leaf register cache rewrite.
    std::optional<translation::GuestStateFreeEmissionFacts> stateFree;
    auto entryVariantFacts = std::make_shared<std::vector<translation::GuestStateFreeEmissionFacts>>();
    if (context.Options.EmitStateFreeLeafVariant) {
        // 25. The ordinary definition finally gets a body without the cache: the body with the
        //     residency when there is one.
        std::optional<std::string> fallbackBody =
            residency ? std::optional<std::string>(takeResidentBody())
                      : StateFreeLeafVariant::ExtractFunctionBody(unit, context.Symbol);
        // 26. The cache rewrite the variant is cut from.
        if (!leafCache.IsEmpty()) {
            unit = LeafRegisterCacheWriter::ApplyLeafRegisterCache(unit, context.Symbol, leafCache, leafInitializers);
        }
        // 27. The variant, then the entry variants, then the fallback body.
        const auto& symbols = *context.Options.StateFreeCallSymbols;
        const auto stateFreeSymbol = symbols.find(entryPoint);
        if (stateFreeSymbol == symbols.end()) {
            throw InvalidOperationError("Missing state-free symbol for 0x" + FormatHex8(entryPoint) + ".");
        }
        const auto planned = context.Options.StateFreeAbiContracts->find(entryPoint);
        const std::optional<analysis::contracts::GuestAbiContract> callerContract =
            planned == context.Options.StateFreeAbiContracts->end()
                ? std::nullopt
                : std::optional<analysis::contracts::GuestAbiContract>(planned->second);
        const analysis::contracts::GuestAbiContract variantContract =
            StateFreeVariantContract(context, leafCache, leafInitializers, callerContract);
        StateFreeLeafVariant::RequireNoImplicitRegisterHelpers(context.Function, entryPoint);
        translation::GuestStateFreeEmissionFacts facts;
        unit = StateFreeLeafVariant::AppendStateFreeLeafVariant(unit, context.Symbol, stateFreeSymbol->second,
                                                                entryPoint, variantContract, false, callerContract,
                                                                facts);
        stateFree = std::move(facts);
        for (const auto& variant : *context.Options.StateFreeEntryVariants) {
            translation::GuestStateFreeEmissionFacts entryFacts;
            unit = StateFreeLeafVariant::AppendStateFreeLeafVariant(unit, context.Symbol, variant.Symbol, entryPoint,
                                                                    variant.Contract, true, variant.Contract,
                                                                    entryFacts);
            entryVariantFacts->push_back(std::move(entryFacts));
        }
        if (!fallbackBody) {
            throw InvalidOperationError("Missing ordinary state-free fallback body for 0x" + FormatHex8(entryPoint) +
                                        ".");
        }
        unit = StateFreeLeafVariant::ReplaceFunctionBody(unit, context.Symbol, *fallbackBody);
    }
    // 28. Guarded GQR function versioning: the last rewrite of the text.
    if (GqrFunctionVersioning::CanVersionGuardedGqrFunction(context.Function, context.GqrEntryGuards)) {
        unit = GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(unit, context.Symbol, context.GqrEntryGuards);
    }

    // 29. The result.
    return translation::CxxEmissionResult{std::move(unit),
                                          context.Contract,
                                          marker,
                                          std::move(registration),
                                          ToList(context.EmittedDirectCallTargets),
                                          ToList(context.EmittedLocalLabelAddresses),
                                          std::move(stateFree),
                                          std::move(entryVariantFacts)};
}

}  // namespace kavrel::core::codegen
