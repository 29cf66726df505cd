/*
 * Gives the options their equality, their shared default and their diagnostic text. Equality
 * compares text, numbers and switches by value but every shared collection only by pointer, so the
 * referenced types never need a comparison of their own. The text walks the fields in declaration
 * order and names each collection by its kind instead of printing its contents.
 */
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::translation {

namespace {

// Capitalised words, so a switch prints as True or False rather than as 1 or 0.
const char* Bool(bool value) { return value ? "True" : "False"; }

// A referenced collection prints as its kind, or nothing when absent. Called through a closure so
// that no argument-dependent lookup asks for the definitions of the collections' element types.
const auto Reference = [](const void* pointer, const char* kind) {
    // Only the presence of the pointer shows: a set with no elements still prints its kind, and a
    // null pointer prints nothing after the equals sign.
    return std::string(pointer != nullptr ? kind : "");
};

}  // namespace

bool TranslationOptions::operator==(const TranslationOptions& other) const noexcept {
    // Each field of the struct appears once in this chain, and a field added to the struct is
    // ignored by equality until it is added here too. Two null pointers are equal. A null
    // StateFreeEntryVariants differs from a pointer to an empty list, although readers take both
    // as empty.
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
           EnableLeafAbiSpillElision == other.EnableLeafAbiSpillElision &&
           EnableRegisterResidency == other.EnableRegisterResidency && GenerateCxx == other.GenerateCxx &&
           DiscoveryOnly == other.DiscoveryOnly && EnableLeafInlining == other.EnableLeafInlining &&
           LeafInliningBlockedTargets.get() == other.LeafInliningBlockedTargets.get() &&
           LeafInliningMaxCalleeInstructions == other.LeafInliningMaxCalleeInstructions &&
           LeafInliningMaxCallerGrowthPercent == other.LeafInliningMaxCallerGrowthPercent &&
           LeafInliningAllowMultiBlockCallees == other.LeafInliningAllowMultiBlockCallees;
}

const TranslationOptions& TranslationOptions::Default() {
    // A function-local static, so the instance is built once on the first call, even when several
    // threads call at the same time, and lives until program exit.
    static const TranslationOptions instance{};
    return instance;
}

std::string TranslationOptions::ToString() const {
    std::string text = "TranslationOptions { PreferredName = ";
    // An absent name prints as nothing, the same as an empty name.
    text += PreferredName.value_or("");
    text += ", MaxInstructions = " + std::to_string(MaxInstructions);
    text += ", MaxBytes = " + std::to_string(MaxBytes);
    // Wrapped in std::string because two character pointers cannot be joined with +.
    text += std::string(", AllowUnsupportedInstructions = ") + Bool(AllowUnsupportedInstructions);
    // For example, with no entry set this appends "KnownFunctionEntryPoints = " and nothing more
    // before the next comma.
    text += ", KnownFunctionEntryPoints = " + Reference(KnownFunctionEntryPoints.get(), "AddressSet");
    text += ", GuestAbiContracts = " + Reference(GuestAbiContracts.get(), "ContractMap");
    text += std::string(", EmitStateFreeLeafVariant = ") + Bool(EmitStateFreeLeafVariant);
    text += ", StateFreeAbiContracts = " + Reference(StateFreeAbiContracts.get(), "ContractMap");
    text += ", StateFreeCallSymbols = " + Reference(StateFreeCallSymbols.get(), "SymbolMap");
    text += ", StateFreeCallSiteVariants = " +
            Reference(StateFreeCallSiteVariants.get(), "CallSiteVariantMap");
    text += ", StateFreeEntryVariants = " + Reference(StateFreeEntryVariants.get(), "CallVariantList");
    text += ", GqrEntryConstants = " + Reference(GqrEntryConstants.get(), "GqrConstantMap");
    text += ", GqrCalleeWriteMasks = " + Reference(GqrCalleeWriteMasks.get(), "GqrWriteMaskMap");
    text += std::string(", GqrConstantsRequireRuntimeGuard = ") + Bool(GqrConstantsRequireRuntimeGuard);
    text += std::string(", EnableLeafAbiSpillElision = ") + Bool(EnableLeafAbiSpillElision);
    text += std::string(", EnableRegisterResidency = ") + Bool(EnableRegisterResidency);
    text += std::string(", GenerateCxx = ") + Bool(GenerateCxx);
    text += std::string(", DiscoveryOnly = ") + Bool(DiscoveryOnly);
    text += std::string(", EnableLeafInlining = ") + Bool(EnableLeafInlining);
    text += ", LeafInliningBlockedTargets = " + Reference(LeafInliningBlockedTargets.get(), "AddressSet");
    text += ", LeafInliningMaxCalleeInstructions = " + std::to_string(LeafInliningMaxCalleeInstructions);
    text += ", LeafInliningMaxCallerGrowthPercent = " + std::to_string(LeafInliningMaxCallerGrowthPercent);
    text += std::string(", LeafInliningAllowMultiBlockCallees = ") + Bool(LeafInliningAllowMultiBlockCallees);
    text += " }";
    return text;
}

}  // namespace kavrel::core::translation
