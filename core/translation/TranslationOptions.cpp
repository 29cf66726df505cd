#include "core/translation/TranslationOptions.h"

namespace kavrel::core::translation {

namespace {

const char* Bool(bool value) { return value ? "True" : "False"; }

std::string Reference(const void* pointer, const char* kind) { return pointer != nullptr ? kind : ""; }

}  // namespace

bool TranslationOptions::operator==(const TranslationOptions& other) const noexcept {
    return PreferredName == other.PreferredName && MaxInstructions == other.MaxInstructions &&
           MaxBytes == other.MaxBytes && AllowUnsupportedInstructions == other.AllowUnsupportedInstructions &&
           KnownFunctionEntryPoints.get() == other.KnownFunctionEntryPoints.get() &&
           GuestAbiContracts.get() == other.GuestAbiContracts.get() &&
           EmitStateFreeLeafVariant == other.EmitStateFreeLeafVariant &&
           StateFreeAbiContracts.get() == other.StateFreeAbiContracts.get() &&
           StateFreeCallSymbols.get() == other.StateFreeCallSymbols.get() &&
           StateFreeCallSiteVariants.get() == other.StateFreeCallSiteVariants.get() &&
           StateFreeEntryVariants.get() == other.StateFreeEntryVariants.get() &&
           GqrEntryConstants.get() == other.GqrEntryConstants.get() &&
           GqrCalleeWriteMasks.get() == other.GqrCalleeWriteMasks.get() &&
           GqrConstantsRequireRuntimeGuard == other.GqrConstantsRequireRuntimeGuard &&
           EnableLeafAbiSpillElision == other.EnableLeafAbiSpillElision && GenerateCxx == other.GenerateCxx &&
           DiscoveryOnly == other.DiscoveryOnly && EnableLeafInlining == other.EnableLeafInlining &&
           LeafInliningBlockedTargets.get() == other.LeafInliningBlockedTargets.get() &&
           LeafInliningMaxCalleeInstructions == other.LeafInliningMaxCalleeInstructions &&
           LeafInliningMaxCallerGrowthPercent == other.LeafInliningMaxCallerGrowthPercent &&
           LeafInliningAllowMultiBlockCallees == other.LeafInliningAllowMultiBlockCallees;
}

const TranslationOptions& TranslationOptions::Default() {
    static const TranslationOptions instance{};
    return instance;
}

std::string TranslationOptions::ToString() const {
    std::string text = "TranslationOptions { PreferredName = ";
    text += PreferredName.value_or("");
    text += ", MaxInstructions = " + std::to_string(MaxInstructions);
    text += ", MaxBytes = " + std::to_string(MaxBytes);
    text += std::string(", AllowUnsupportedInstructions = ") + Bool(AllowUnsupportedInstructions);
    text += ", KnownFunctionEntryPoints = " + Reference(static_cast<const void*>(KnownFunctionEntryPoints.get()), "AddressSet");
    text += ", GuestAbiContracts = " + Reference(static_cast<const void*>(GuestAbiContracts.get()), "ContractMap");
    text += std::string(", EmitStateFreeLeafVariant = ") + Bool(EmitStateFreeLeafVariant);
    text += ", StateFreeAbiContracts = " + Reference(static_cast<const void*>(StateFreeAbiContracts.get()), "ContractMap");
    text += ", StateFreeCallSymbols = " + Reference(static_cast<const void*>(StateFreeCallSymbols.get()), "SymbolMap");
    text += ", StateFreeCallSiteVariants = " + Reference(static_cast<const void*>(StateFreeCallSiteVariants.get()), "CallSiteVariantMap");
    text += ", StateFreeEntryVariants = " + Reference(static_cast<const void*>(StateFreeEntryVariants.get()), "CallVariantList");
    text += ", GqrEntryConstants = " + Reference(static_cast<const void*>(GqrEntryConstants.get()), "GqrConstantMap");
    text += ", GqrCalleeWriteMasks = " + Reference(static_cast<const void*>(GqrCalleeWriteMasks.get()), "GqrWriteMaskMap");
    text += std::string(", GqrConstantsRequireRuntimeGuard = ") + Bool(GqrConstantsRequireRuntimeGuard);
    text += std::string(", EnableLeafAbiSpillElision = ") + Bool(EnableLeafAbiSpillElision);
    text += std::string(", GenerateCxx = ") + Bool(GenerateCxx);
    text += std::string(", DiscoveryOnly = ") + Bool(DiscoveryOnly);
    text += std::string(", EnableLeafInlining = ") + Bool(EnableLeafInlining);
    text += ", LeafInliningBlockedTargets = " + Reference(static_cast<const void*>(LeafInliningBlockedTargets.get()), "AddressSet");
    text += ", LeafInliningMaxCalleeInstructions = " + std::to_string(LeafInliningMaxCalleeInstructions);
    text += ", LeafInliningMaxCallerGrowthPercent = " + std::to_string(LeafInliningMaxCallerGrowthPercent);
    text += std::string(", LeafInliningAllowMultiBlockCallees = ") + Bool(LeafInliningAllowMultiBlockCallees);
    text += " }";
    return text;
}

}  // namespace kavrel::core::translation
