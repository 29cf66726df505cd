/*
 * Decides whether a function is a leaf by scanning every instruction of every block and stopping
 * at the first one that could hand the context to other code. Indirect calls, indirect jumps and
 * jump tables fail at once. A call whose target parses as a guest address passes only when that
 * address is an inline thunk. Any other guest call target fails, and any remaining helper call
 * fails only when its name is on the whole-context list.
 */
#include "core/codegen/LeafRegisterCacheEligibility.h"

#include <array>
#include <string_view>

#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::codegen {

namespace {

constexpr std::array<std::string_view, 13> WholeContextHelpers = {
    "PPC_Fcmp", "PPC_PsCmpo0", "PPC_PsCmpo1", "PPC_PsCmpu0", "PPC_PsCmpu1", "PPC_Stwcx", "PPC_Mcrxr",
    "PPC_Mcrfs", "PPC_Lswi",  "PPC_Lswx",    "PPC_Stswi",   "PPC_Stswx",   "OSSystemCall"};

bool KeepsLeaf(const ir::IrInstruction& instruction) {
    if (ir::IrIs<ir::IrIndirectCall>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction) ||
        ir::IrIs<ir::IrJumpTable>(instruction)) {
        return false;
    }
    const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
    if (call == nullptr) return true;
    std::uint32_t address = 0;
    // The kind and first-register outputs are thrown away; only whether the parsed address is an
    // inline thunk decides.
    if (ir::GuestTargetParser::TryParseAddress(call->Target, address)) {
        std::int32_t kind = 0;
        std::int32_t first = -1;
        return analysis::contracts::GuestAbiContractAnalyzer::TryGetInlineThunk(address, kind, first);
    }
    if (ir::GuestTargetParser::IsGuestCallTarget(call->Target)) return false;
    // Reached only for targets that are neither parsed addresses nor guest call targets; these are
    // runtime helpers, which keep the leaf unless they are listed.
    return !LeafRegisterCacheEligibility::IsWholeContextHelper(call->Target);
}

}  // namespace

bool LeafRegisterCacheEligibility::IsWholeContextHelper(std::string_view target) noexcept {
    for (const std::string_view helper : WholeContextHelpers) {
        // The target is compared with each listed name ignoring case, so "ppc_fcmp" matches as
        // well.
        if (EqualsOrdinalIgnoreCase(target, helper)) return true;
    }
    return false;
}

bool LeafRegisterCacheEligibility::FunctionEligibleForLeafRegisterCache(const ir::IrFunction& function) {
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (!KeepsLeaf(instruction)) return false;
        }
    }
    return true;
}

}  // namespace kavrel::core::codegen
