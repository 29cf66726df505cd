#pragma once

// The one bundle of per-function switches, budgets and whole-program facts that every step of the
// translation pipeline reads. One shared default instance serves every call that passes no options;
// the whole-program driver makes changed copies (copy, set the changed fields, then only read).
//
// Sets, maps and lists are held by shared pointer and compared by identity: two options with
// equal-content but distinct sets are different options. That is what the leaf-candidate memo
// keys on, so a long-lived known-entry set keeps one memo context for the whole run. A copy shares
// the referenced objects with its original; nothing is cloned.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/contracts/GuestAbiContract.h"

namespace kavrel::core::analysis::contracts {
// Defined with the guest-state liveness analysis; the options only carry them to the emitter.
struct GuestStateFreeCallSiteKey;
struct GuestStateFreeCallVariant;
}  // namespace kavrel::core::analysis::contracts

namespace kavrel::core::translation {

struct TranslationOptions {
    // Looked up only, never iterated into output.
    using AddressSet = std::unordered_set<std::uint32_t>;
    using ContractMap = std::map<std::uint32_t, analysis::contracts::GuestAbiContract>;
    using SymbolMap = std::map<std::uint32_t, std::string>;
    using CallSiteVariantMap = std::unordered_map<analysis::contracts::GuestStateFreeCallSiteKey,
                                                  analysis::contracts::GuestStateFreeCallVariant>;
    using CallVariantList = std::vector<analysis::contracts::GuestStateFreeCallVariant>;
    // "gqr0".."gqr7" (names compare ignoring case) -> value.
    using GqrConstantMap = IgnoreCaseOrderedMap<std::uint32_t>;
    // Callee entry -> bit n set when gqrN may be written.
    using GqrWriteMaskMap = std::map<std::uint32_t, std::uint8_t>;

    // Absent: the function is named "func_" + the entry as eight upper-case hex digits.
    std::optional<std::string> PreferredName{};
    // Budgets of the disassembly walk: reachable instructions, and bytes from the entry.
    std::int32_t MaxInstructions = 8192;
    std::int32_t MaxBytes = 65536;
    // An instruction that cannot be lifted becomes IrUndefined instead of an error.
    bool AllowUnsupportedInstructions = false;
    // Entries of the functions known so far (walk, lifter, fall-through jumps, memo validation).
    std::shared_ptr<const AddressSet> KnownFunctionEntryPoints{};
    // Contracts of callees, for the emitter.
    std::shared_ptr<const ContractMap> GuestAbiContracts{};
    bool EmitStateFreeLeafVariant = false;
    std::shared_ptr<const ContractMap> StateFreeAbiContracts{};
    std::shared_ptr<const SymbolMap> StateFreeCallSymbols{};
    std::shared_ptr<const CallSiteVariantMap> StateFreeCallSiteVariants{};
    // Absent reads as an empty list.
    std::shared_ptr<const CallVariantList> StateFreeEntryVariants{};
    std::shared_ptr<const GqrConstantMap> GqrEntryConstants{};
    std::shared_ptr<const GqrWriteMaskMap> GqrCalleeWriteMasks{};
    // The entry constants are assumptions the emitted code checks at run time.
    bool GqrConstantsRequireRuntimeGuard = false;
    bool EnableLeafAbiSpillElision = false;
    // Guest registers live in C++ locals within a translated body (off: every access goes
    // through the CPU context).
    bool EnableRegisterResidency = true;
    // Whether the driver calls the C++ emitter at all.
    bool GenerateCxx = true;
    // Skips classification and emission; the result carries placeholders for them.
    bool DiscoveryOnly = false;
    bool EnableLeafInlining = true;
    // Callees that are never inlined.
    std::shared_ptr<const AddressSet> LeafInliningBlockedTargets{};
    std::int32_t LeafInliningMaxCalleeInstructions = 56;
    std::int32_t LeafInliningMaxCallerGrowthPercent = 50;
    bool LeafInliningAllowMultiBlockCallees = true;

    // Text, numbers and switches by value; every shared pointer by identity. (Written out so that
    // comparing never needs the definitions of the referenced collections.)
    bool operator==(const TranslationOptions& other) const noexcept;

    // The shared instance with every default, built once on first use.
    static const TranslationOptions& Default();

    // Record text: "TranslationOptions { PreferredName = ..., MaxInstructions = 8192, ... }" with
    // every field in order; referenced objects print as their kind (or nothing when absent).
    // Diagnostic only.
    std::string ToString() const;
};

}  // namespace kavrel::core::translation
