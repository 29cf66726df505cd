/*
 * Computes 32-bit masks over the non-volatile FPRs f14..f31, with bit n for fn. An instruction's
 * mask comes from the destination it defines, plus the registers reloaded by an inlined call of
 * the FPR restore thunk. A function's mask ORs these over every instruction.
 * LeafStackPreservedFprMask works separately: for leaves that pass the register-cache check, it
 * finds the registers whose entry value is copied to a local and copied back before the single
 * return.
 */
#include "core/codegen/NonvolatileFprMasks.h"

#include <array>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/codegen/LeafRegisterCacheEligibility.h"
#include "core/codegen/LeafStackFprElision.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/codegen/RegisterAccess.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::codegen {

namespace {

// Kind of the FPR restore run in the installed save/restore thunk set.
constexpr std::int32_t RestoreFprThunk = 3;

// Sets bits start..31 for a restore entry beginning at `first`, clamped below at 14 so volatile
// FPRs never appear. For example, first 20 gives 0xFFF00000, first -1 gives 0xFFFFC000, and a
// first above 31 gives 0 instead of a shift by 32 or more.
std::uint32_t BitsFrom(int first) noexcept {
    const int start = first < 14 ? 14 : first;
    if (start > 31) return 0;
    return 0xFFFFFFFFu << start;
}

}  // namespace

std::uint32_t NonvolatileFprMasks::NonvolatileFprMask(std::string_view name) noexcept {
    if (IsNullOrWhiteSpace(name)) {
        return 0;
    }
    const RegisterClass c = RegisterAccess::ClassifyName(name);
    // GPRs, volatile FPRs and plain locals give 0. For example, f3 gives 0 and f14 gives 0x4000.
    if (c.Kind != RegisterKind::Fpr || c.Index < 14 || c.Index > 31) {
        return 0;
    }
    return 1u << c.Index;
}

std::uint32_t NonvolatileFprMasks::InlineRestoreNonvolatileFprMask(const ir::IrCall& call) noexcept {
    std::uint32_t address = 0;
    std::int32_t kind = 0;
    std::int32_t first = -1;
    // A call counts only when its target parses as a guest address that the ABI analyzer knows as
    // an inline thunk of the FPR restore kind.
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address) ||
        !analysis::contracts::GuestAbiContractAnalyzer::TryGetInlineThunk(address, kind, first) || kind != RestoreFprThunk) {
        return 0;
    }
    return BitsFrom(first);
}

std::uint32_t NonvolatileFprMasks::InstructionNonvolatileFprWriteMask(const ir::IrInstruction& instruction) noexcept {
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) return NonvolatileFprMask(assign->Destination);
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) return NonvolatileFprMask(binary->Destination);
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) return NonvolatileFprMask(load->Destination);
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) return NonvolatileFprMask(phi->Destination);
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        // A call can change FPRs in two ways: through the registers its restore run reloads and
        // through its own destination.
        return InlineRestoreNonvolatileFprMask(*call) | NonvolatileFprMask(call->Destination);
    }
    if (const auto* call = ir::IrGetIf<ir::IrIndirectCall>(instruction)) return NonvolatileFprMask(call->Destination);
    return 0;
}

std::uint32_t NonvolatileFprMasks::FunctionNonvolatileFprWriteMask(const ir::IrFunction& function) noexcept {
    std::uint32_t mask = 0;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            mask |= InstructionNonvolatileFprWriteMask(instruction);
        }
    }
    return mask;
}

std::uint32_t NonvolatileFprMasks::LeafStackPreservedFprMask(const ir::IrFunction& function) {
    if (!LeafRegisterCacheEligibility::FunctionEligibleForLeafRegisterCache(function)) {
        return 0;
    }
    // Per register: where its entry value was captured and where it was put back.
    std::array<int, 32> saveAt;
    std::array<int, 32> restoreAt;
    saveAt.fill(-1);
    restoreAt.fill(-1);
    std::vector<int> returns;
    // One counter runs over all instructions in block-list order, so positions compare across
    // blocks. A later match overwrites an earlier one, leaving the last save and the last restore
    // of each register.
    int order = 0;
    for (const auto& block : *function.Blocks) {
        const bool entry = EqualsOrdinalIgnoreCase(block.Label, function.EntryLabel);
        for (const auto& instruction : *block.Instructions) {
            if (ir::IrIs<ir::IrReturn>(instruction)) {
                returns.push_back(order);
            } else if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
                int fpr = -1;
                const std::string* value =
                    assign->Value.IsRegister() && assign->Value.RegisterName ? &*assign->Value.RegisterName : nullptr;
                // A save is recognised only in the entry block, as a copy of the FPR into its
                // leaf-stack local. A restore, checked next, is the reverse copy in any block.
                if (entry && value != nullptr && PreEmissionIrFacts::TryParseNonvolatileFpr(*value, fpr) &&
                    EqualsOrdinalIgnoreCase(assign->Destination, LeafStackFprElision::LeafStackSavedFprName(fpr))) {
                    saveAt[static_cast<std::size_t>(fpr)] = order;
                }
                if (value != nullptr && PreEmissionIrFacts::TryParseNonvolatileFpr(assign->Destination, fpr) &&
                    EqualsOrdinalIgnoreCase(*value, LeafStackFprElision::LeafStackSavedFprName(fpr))) {
                    restoreAt[static_cast<std::size_t>(fpr)] = order;
                }
            }
            ++order;
        }
    }
    // With no return or several returns there is no single exit to compare against, so no register
    // is reported.
    if (returns.size() != 1) {
        return 0;
    }
    std::uint32_t mask = 0;
    for (std::size_t fpr = 14; fpr < 32; ++fpr) {
        // For example, a save at 2, a restore at 10 and the return at 12 set the bit, but a
        // restore at 13 would not.
        if (saveAt[fpr] >= 0 && restoreAt[fpr] >= 0 && saveAt[fpr] < restoreAt[fpr] && restoreAt[fpr] < returns.front()) {
            mask |= 1u << fpr;
        }
    }
    return mask;
}

}  // namespace kavrel::core::codegen
