#pragma once

// The state of one emission of one guest function, built by the driver (CxxLinearCodeGenerator)
// and read by every writer below it: the function after the pre-emission passes, its graph and
// side analyses, the option maps, and the recorders the body passes fill.
//
// The per-pass slots (the body buffer, the innermost pass's recording flag and, as they arrive,
// the active register residency, the current write-gather slot and the hoisted GQRs) live here
// too instead of in thread-local storage: the context is handed down explicitly, so a helper
// always sees the slots of the pass that called it, and a pass restores them when it ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestStateFreeCallSiteKey.h"
#include "core/analysis/contracts/GuestStateFreeCallVariant.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/representation/StackAddressFacts.h"
#include "core/codegen/FlagElisionPlan.h"
#include "core/codegen/GpuFifoBurstPlan.h"
#include "core/codegen/GqrEntryGuard.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/codegen/RegisterLiveness.h"
#include "core/ir/IrFunction.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::codegen {

class RegisterResidency;

// The translation options the emitter reads, plus the switch for write-gather store bursts.
// Absent maps and lists are replaced by empty ones when the context is built.
struct EmissionOptions {
    std::shared_ptr<const translation::TranslationOptions::ContractMap> GuestAbiContracts{};
    bool EmitStateFreeLeafVariant = false;
    std::shared_ptr<const translation::TranslationOptions::ContractMap> StateFreeAbiContracts{};
    std::shared_ptr<const translation::TranslationOptions::SymbolMap> StateFreeCallSymbols{};
    std::shared_ptr<const translation::TranslationOptions::CallSiteVariantMap> StateFreeCallSiteVariants{};
    std::shared_ptr<const translation::TranslationOptions::CallVariantList> StateFreeEntryVariants{};
    std::shared_ptr<const translation::TranslationOptions::GqrConstantMap> GqrEntryConstants{};
    std::shared_ptr<const translation::TranslationOptions::GqrWriteMaskMap> GqrCalleeWriteMasks{};
    bool GqrConstantsRequireRuntimeGuard = false;
    bool EnableLeafAbiSpillElision = false;
    bool AllowGpuFifoBursts = true;
    // Runtime helpers with an exact inline form are written inline (off: every helper is called).
    bool InlineRuntimeHelpers = true;
    // Dead flag computations are dropped and compares fused with their branches (off: every flag
    // instruction is written as it stands).
    bool ElideFlags = true;
    // Guest registers live in C++ locals within a body (off: every access goes to the context,
    // which the differential of the two forms relies on).
    bool EnableRegisterResidency = true;

    static EmissionOptions From(const translation::TranslationOptions& options, bool allowGpuFifoBursts = true);
};

// IR value name (ignoring case) -> a value known to be constant: the pre-emission constant facts
// (PreEmissionIrFacts::BuildKnownUIntConstants), the one map every writer reads.
using KnownConstantMap = KnownUIntConstants;

// Which FPRs hold a paired-single value at the point being written: bit n for fn.
struct PairedState {
    std::uint32_t Mask = 0;

    // Whether the FPR named (SSA suffix ignored) is marked paired; false for other names.
    bool IsPaired(std::string_view name) const;
    // Marks the FPR named; other names are not tracked.
    void Set(std::string_view name, bool paired);
};

// Block label -> paired mask (bit n: fn) at the block's entry (In) and exit (Out); a label
// without an entry reads as 0.
// The paired FPRs (bit n: f<n>) on entry to and exit from each block, by the emitted graph's block
// index.
struct PairedFlowStateMaps {
    std::vector<std::uint32_t> In{};
    std::vector<std::uint32_t> Out{};

    // 0 for an index that names no block.
    std::uint32_t InOf(int block) const noexcept {
        return block >= 0 && static_cast<std::size_t>(block) < In.size() ? In[static_cast<std::size_t>(block)] : 0;
    }
};

struct EmissionContext {
    // ---- Inputs ----
    std::uint32_t EntryPoint = 0;
    const analysis::abi::IGuestFunctionAbiProvider* AbiProvider = nullptr;
    const analysis::representation::FunctionAbiClassification* Classification = nullptr;
    const analysis::representation::RepresentationEnvironment* Representations = nullptr;
    EmissionOptions Options{};

    // ---- The function as emitted and what the side analyses say about it ----
    ir::IrFunction Function{};
    std::shared_ptr<const analysis::ssa::IrCfg> Cfg{};
    analysis::contracts::GuestAbiContract Contract{};
    std::optional<analysis::representation::StackAddressFacts> StackFacts{};
    KnownConstantMap KnownConstants{};
    // The write-gather bursts of the function (never null once the context is built).
    std::shared_ptr<const GpuFifoBurstPlan> FifoPlan = GpuFifoBurstPlan::Empty();
    // The flag instructions not written and the branches fused with their compares (never null).
    std::shared_ptr<const FlagElisionPlan> FlagPlan = FlagElisionPlan::Empty();
    SuppressedInstructionMasks SuppressedMasks{};
    // The C identifier the function is defined under.
    std::string Symbol{};
    // Names of non-register locals, sorted ordinally.
    std::vector<std::string> Locals{};
    // One record per guest range pointer the body declares, sorted ordinally by name.
    std::vector<ir::IrResolveGuestMemoryRange> RangeDeclarations{};
    // IR block label -> C label.
    IgnoreCaseOrderedMap<std::string> LabelMap{};
    // IR block label -> IR label of the block written after it (empty for the last block).
    IgnoreCaseOrderedMap<std::string> NextBlockMap{};
    // Registers live on entry to each block, without return write-backs and with every guest
    // call using and defining every register (what the paired-form edge normalisation needs).
    RegisterLiveness Liveness{};
    // Which FPRs hold paired values on entry to and exit from each block.
    PairedFlowStateMaps PairedFlow{};
    // Length of the translation unit before the body; with the body buffer's length it makes
    // per-site names unique within the unit.
    std::size_t BodyTextOffset = 0;
    // A leaf with GQR entry constants: the range lowering groups its accesses differently.
    bool GqrGuardedSpecialisation = false;
    // The (GQR, value) assumptions of the guarded quantised accesses, by index then value.
    std::vector<GqrEntryGuard> GqrEntryGuards{};
    // The GQRs read once into "zul_gqr" + n at entry and reloaded after what may change them.
    GqrIndexSet HoistedGqrs{};
    // The function takes what it is handed at its entry (lifting::ReturnCheckRecords): its entry
    // writes it into FunctionBodyWriter's entry locals, and its jumps through CTR are followed by
    // PPC_HandedBack. Set by the body writer before the first block.
    bool TakesHanded = false;

    // ---- Recorders shared by every body pass of the call ----
    std::set<std::uint32_t> EmittedDirectCallTargets{};
    std::set<std::uint32_t> EmittedLocalLabelAddresses{};

    // ---- Slots of the body pass being written ----
    // The burst slot of the instruction being written, if it is a store of a burst.
    const GpuFifoBurstSlot* CurrentFifoSlot = nullptr;
    // The register residency of the pass: register accesses go to its locals; none means the
    // context.
    RegisterResidency* Residency = nullptr;

    // Read helpers for the option maps (never absent once the context is built).
    const translation::TranslationOptions::ContractMap& GuestAbiContracts() const { return *Options.GuestAbiContracts; }

    // Adds a guest address a call line was written for.
    void RecordEmittedDirectCallTarget(std::uint32_t address) { EmittedDirectCallTargets.insert(address); }
    // Adds the address of a "loc_" + hex label; any other label is ignored.
    void RecordEmittedLocalLabel(std::string_view label);
};

}  // namespace kavrel::core::codegen
