#include "core/analysis/native/RuntimeNativeIndex.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"

namespace kavrel::core::analysis::native {

namespace {

// The contract with the complete effect's reads: every register a caller may hold (GPRs, FPRs, the
// CR fields, XER, CTR, LR), whatever the scan read in the body. The writes stay as scanned.
contracts::GuestAbiContract WithEveryRegisterRead(contracts::GuestAbiContract contract) {
    static const contracts::GuestAbiContract complete =
        RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(contracts::GuestCallBoundaryFlags::None);
    contract.GprReadBeforeWriteMask |= complete.GprReadBeforeWriteMask;
    contract.FprReadBeforeWriteMask |= complete.FprReadBeforeWriteMask;
    contract.CrReadBeforeWriteMask |= complete.CrReadBeforeWriteMask;
    contract.ReadsXerBeforeWrite = contract.ReadsXerBeforeWrite || complete.ReadsXerBeforeWrite;
    contract.ReadsCtrBeforeWrite = contract.ReadsCtrBeforeWrite || complete.ReadsCtrBeforeWrite;
    contract.ReadsLrBeforeWrite = contract.ReadsLrBeforeWrite || complete.ReadsLrBeforeWrite;
    return contract;
}

// A conservative entry's contract with the rest of the complete effect: every element of the
// guest state the context holds, the FPSCR, the GQRs and HID0-HID2 too, read and possibly written. The
// scan's complete contract lists the registers alone, and callers that went on assuming a GQR or
// the FPSCR across the call would use what the function may have changed.
contracts::GuestAbiContract WithEveryStateElement(contracts::GuestAbiContract contract) {
    contract.ReadsFpscrBeforeWrite = true;
    contract.MayWriteFpscr = true;
    contract.GqrReadBeforeWriteMask = 0xFF;
    contract.GqrPossibleWriteMask = 0xFF;
    contract.HidReadBeforeWriteMask = 0x07;
    contract.HidPossibleWriteMask = 0x07;
    return contract;
}

}  // namespace

RuntimeNativeGuestEffectSet RuntimeNativeIndex::ToGuestEffectSet() const {
    auto contracts = std::make_shared<RuntimeNativeGuestEffectSet::ContractMap>();
    auto precise = std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
    auto conservative = std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
    for (const RuntimeNativeEffectEntry& effect : Effects) {
        const contracts::GuestAbiContract contract = WithEveryRegisterRead(effect.Contract);
        if (!contracts->emplace(effect.Address, effect.IsPrecise ? contract : WithEveryStateElement(contract)).second) {
            throw DuplicateKeyError(FormatAddress(effect.Address));
        }
        (effect.IsPrecise ? precise : conservative)->insert(effect.Address);
    }
    return {std::move(contracts), std::move(precise), std::move(conservative)};
}

}  // namespace kavrel::core::analysis::native
