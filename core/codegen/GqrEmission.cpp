/*
 * Recognises quantised paired-single accesses in the IR by helper name and constant arguments, and
 * turns them into the declarations and reloads written around a function body. For hoisting,
 * CollectHoistableGqrIndices picks the GQRs of generic sites off the stack, EmitHoistedGqrPrologue
 * declares their locals at entry, and EmitHoistedGqrReloads, run after an instruction, refreshes
 * those that instruction may change. For guards, CollectGqrEntryGuards gathers (GQR, value) pairs
 * from resolved records and specialised call names, and AppendGqrEntryGuardDeclarations tests each
 * pair once. IsGqrHoisted reads the set stored in the emission context, so the collected set has
 * to be placed there before emission asks.
 */
#include "core/codegen/GqrEmission.h"

#include <algorithm>

#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/ir/GuestTargetParser.h"
#include "core/translation/GqrConstantPropagation.h"

namespace kavrel::core::codegen {

namespace {

// Each prefix is followed by the assumed GQR value in hex; TryGetGuardedGqr parses that suffix.
constexpr std::string_view GuardedLoadPrefix = "PPC_PsqLKnownGuarded_";
constexpr std::string_view GuardedStorePrefix = "PPC_PsqStKnownGuarded_";
// One bit per GQR 0-7, used when an instruction could change any of them.
constexpr std::uint8_t AllGqrs = 0xFF;

// A constant argument below `limit`, compared as unsigned (a negative constant never is).
std::optional<std::uint32_t> SmallConstant(const ir::IrCall& call, std::size_t index, std::uint64_t limit) {
    // A missing argument yields none instead of an out-of-range read.
    if (call.Arguments->size() <= index) return std::nullopt;
    const ir::IrValue& value = (*call.Arguments)[index];
    if (!value.IsConst() || !value.Constant) return std::nullopt;
    const auto number = static_cast<std::uint64_t>(*value.Constant);
    if (number >= limit) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// The GQRs `instruction` may change (before intersecting with the hoisted set).
std::uint8_t ChangedGqrs(const ir::IrInstruction& instruction,
                         const translation::TranslationOptions::GqrWriteMaskMap* calleeWriteMasks) {
    // A write to GQR n sets bit n (GQR 5 gives 0x20); GqrIndex is negative for a destination that
    // is no GQR, which gives no bit.
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        const int index = translation::GqrConstantPropagation::GqrIndex(assign->Destination);
        return index < 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(1u << index);
    }
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
        const int index = translation::GqrConstantPropagation::GqrIndex(phi->Destination);
        return index < 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(1u << index);
    }
    // The target is unknown, so every GQR may change.
    if (ir::IrIs<ir::IrIndirectCall>(instruction)) return AllGqrs;
    const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
    if (call == nullptr) return 0;
    std::uint32_t address = 0;
    // A target that parses as an address is a guest call; with no mask map, or no entry for that
    // callee, every GQR counts as written.
    if (ir::GuestTargetParser::TryParseAddress(call->Target, address) || TryParseUInt32(call->Target, address)) {
        if (calleeWriteMasks == nullptr) return AllGqrs;
        const auto mask = calleeWriteMasks->find(address);
        return mask == calleeWriteMasks->end() ? AllGqrs : mask->second;
    }
    // Any other call is a helper; plain instructions reach the earlier return 0.
    return GqrEmission::HelperCallCanWriteGqrs(*call) ? AllGqrs : std::uint8_t{0};
}

}  // namespace

std::optional<GqrPsqSite> GqrEmission::TryGetGenericGqrPsqSite(const ir::IrCall& call) {
    GqrPsqSite site;
    if (EqualsOrdinalIgnoreCase(call.Target, "PPC_PsqL") || StartsWithOrdinalIgnoreCase(call.Target, GuardedLoadPrefix)) {
        site.IsStore = false;
    } else if (EqualsOrdinalIgnoreCase(call.Target, "PPC_PsqSt") ||
               StartsWithOrdinalIgnoreCase(call.Target, GuardedStorePrefix)) {
        site.IsStore = true;
    } else {
        return std::nullopt;
    }
    // W sits in the argument just before the GQR: arguments 1 and 2 for a load, 2 and 3 for a
    // store.
    const std::size_t gqrArgument = site.IsStore ? 3 : 2;
    const auto w = SmallConstant(call, gqrArgument - 1, 2);
    const auto index = SmallConstant(call, gqrArgument, 8);
    if (!w || !index) return std::nullopt;
    site.W = *w;
    site.Index = *index;
    // Argument 0 exists because SmallConstant has already found argument 2 or 3; the pointer
    // refers into the call's own argument vector.
    site.Address = &(*call.Arguments)[0];
    return site;
}

GqrIndexSet GqrEmission::CollectHoistableGqrIndices(const ir::IrFunction& function,
                                                    const analysis::representation::StackAddressFacts& stackFacts,
                                                    bool enabled) {
    GqrIndexSet hoisted;
    // A disabled run yields an empty set, so the prologue and all reloads write nothing.
    if (!enabled) return hoisted;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
            if (call == nullptr) continue;
            const auto site = TryGetGenericGqrPsqSite(*call);
            if (!site) continue;
            std::int32_t offset = 0;
            // A site is left out only when its address is a register the stack facts resolve;
            // constant addresses and unresolved registers count as off the stack. The resolved
            // offset itself is not used.
            const bool stack = site->Address->IsRegister() && site->Address->RegisterName &&
                               stackFacts.TryResolveRegister(*site->Address->RegisterName, offset);
            if (!stack) hoisted.Add(site->Index);
        }
    }
    return hoisted;
}

bool GqrEmission::IsGqrHoisted(const EmissionContext& context, std::uint32_t index) noexcept {
    return context.HoistedGqrs.Contains(index);
}

std::string GqrEmission::HoistedGqrName(std::uint32_t index) { return "zul_gqr" + std::to_string(index); }

void GqrEmission::EmitHoistedGqrPrologue(std::string& body, GqrIndexSet hoisted) {
    if (hoisted.Empty()) return;
    // Ascending order keeps the emitted text the same from run to run.
    for (std::uint32_t index = 0; index < 8; ++index) {
        if (!hoisted.Contains(index)) continue;
        const std::string n = std::to_string(index);
        AppendLine(body, "    [[maybe_unused]] uint32_t ", HoistedGqrName(index), " = ctx->gqr[", n, "];");
    }
    AppendLine(body);
}

void GqrEmission::EmitHoistedGqrReloads(std::string& body, std::string_view indent,
                                        const ir::IrInstruction& instruction, GqrIndexSet hoisted,
                                        const translation::TranslationOptions::GqrWriteMaskMap* calleeWriteMasks) {
    if (hoisted.Empty()) return;
    // Only GQRs that are both hoisted and possibly changed are reloaded. With hoisted {1,2}
    // (0x06), an assignment to GQR2 (0x04) reloads only zul_gqr2, while an indirect call (0xFF)
    // reloads both.
    const std::uint8_t reload = ChangedGqrs(instruction, calleeWriteMasks) & hoisted.Bits;
    for (std::uint32_t index = 0; index < 8; ++index) {
        if (((reload >> index) & 1u) == 0) continue;
        AppendLine(body, indent, HoistedGqrName(index), " = ctx->gqr[", std::to_string(index), "];");
    }
}

bool GqrEmission::HelperCallCanWriteGqrs(const ir::IrCall& call) {
    // One rule with the constant propagation, so a reload happens wherever a constant is forgotten.
    return translation::GqrConstantPropagation::HelperCallGqrWriteMask(call) != 0;
}

std::vector<GqrEntryGuard> GqrEmission::CollectGqrEntryGuards(const ir::IrFunction& function) {
    std::vector<GqrEntryGuard> guards;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* load = ir::IrGetIf<ir::IrResolvedPsqLoad>(instruction)) {
                if (load->GuardKnownGqr && load->KnownGqr) guards.push_back({load->I, *load->KnownGqr});
            } else if (const auto* store = ir::IrGetIf<ir::IrResolvedPsqStore>(instruction)) {
                if (store->GuardKnownGqr && store->KnownGqr) guards.push_back({store->I, *store->KnownGqr});
            } else if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
                if (const auto guard = TryGetGuardedGqr(*call)) guards.push_back(*guard);
            }
        }
    }
    // Sorting puts equal guards side by side, so unique can drop repeats; several accesses
    // assuming the same value for the same GQR then share one declaration.
    std::sort(guards.begin(), guards.end());
    guards.erase(std::unique(guards.begin(), guards.end()), guards.end());
    return guards;
}

std::optional<GqrEntryGuard> GqrEmission::TryGetGuardedGqr(const ir::IrCall& call) {
    std::string_view prefix;
    std::size_t gqrArgument = 0;
    if (StartsWithOrdinalIgnoreCase(call.Target, GuardedLoadPrefix)) {
        prefix = GuardedLoadPrefix;
        gqrArgument = 2;
    } else if (StartsWithOrdinalIgnoreCase(call.Target, GuardedStorePrefix)) {
        prefix = GuardedStorePrefix;
        gqrArgument = 3;
    } else {
        return std::nullopt;
    }
    const auto index = SmallConstant(call, gqrArgument, 8);
    std::uint32_t value = 0;
    // The whole remainder of the name after the prefix must parse as a 32-bit hex value, or the
    // call has no guard.
    if (!index || !TryParseHexUInt32(std::string_view(call.Target).substr(prefix.size()), value)) return std::nullopt;
    return GqrEntryGuard{*index, value};
}

std::string GqrEmission::GqrEntryGuardName(std::uint32_t index, std::uint32_t value) {
    // Index and value together make the name unique per guard, so sorted, de-duplicated guards
    // never declare the same local twice.
    return "gqr_entry_" + std::to_string(index) + "_" + FormatHex8(value);
}

void GqrEmission::AppendGqrEntryGuardDeclarations(std::string& body, const std::vector<GqrEntryGuard>& guards) {
    for (const GqrEntryGuard& guard : guards) {
        // Each guard is a const bool computed once from ctx->gqr where the declarations are
        // written. Later writes to the GQR do not update it.
        AppendLine(body, "    const bool ", GqrEntryGuardName(guard.Index, guard.Value), " = ctx->gqr[",
                   std::to_string(guard.Index), "u] == ", HexLiteral(guard.Value), ";");
    }
}

}  // namespace kavrel::core::codegen
