#include "core/analysis/native/RuntimeNativeIndex.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"

namespace kavrel::core::analysis::native {

namespace {

// The complete effect: every element of the guest state the context holds (GPRs, FPRs with both
// paired-single halves, the CR fields, XER, CTR, LR, the FPSCR, the GQRs and HID0-HID2), read and
// possibly written, with the entry's boundary flags. The scan's complete contract lists the
// registers alone, and callers that went on assuming a GQR or the FPSCR across the call would use
// what the function may have changed.
contracts::GuestAbiContract CompleteEffect(contracts::GuestCallBoundaryFlags flags) {
    contracts::GuestAbiContract contract = RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(flags);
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
        if (!contracts->emplace(effect.Address, CompleteEffect(effect.Contract.BoundaryFlags)).second) {
            throw DuplicateKeyError(FormatAddress(effect.Address));
        }
        (effect.IsPrecise ? precise : conservative)->insert(effect.Address);
    }
    return {std::move(contracts), std::move(precise), std::move(conservative)};
}

}  // namespace kavrel::core::analysis::native
