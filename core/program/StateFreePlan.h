#pragma once

// Whole-program contracts, guest-state liveness and the state-free plan of "translate-recursive":
// between discovery and emission, what every retained function reads and writes, what is live
// around its calls, which functions get a state-free interface (closed call-graph components
// only), their contracts refined by lowering callees before callers, and compact call-site
// variants of those interfaces derived from what each call site needs.
//
// The phases run in order on the calling thread; the contract and liveness phases spread their
// per-function work over `parallelism` workers, each writing its own slot, so the plan does not
// depend on the thread count.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestAbiContractMap.h"
#include "core/analysis/contracts/GuestStateFreeCallSiteKey.h"
#include "core/analysis/contracts/GuestStateFreeCallVariant.h"
#include "core/analysis/contracts/GuestStateMask.h"
#include "core/analysis/liveness/GuestStateLivenessResult.h"
#include "core/ir/ICanonicalIrProvider.h"
#include "core/translation/GuestStateFreeEmissionFacts.h"
#include "core/translation/TranslationOptions.h"

namespace kavrel::core::program {

class StateFreePlan {
public:
    using ContractMap = core::analysis::contracts::GuestAbiContractMap;
    using CallSiteVariantMap = core::translation::TranslationOptions::CallSiteVariantMap;
    using VariantList = core::translation::TranslationOptions::CallVariantList;
    // Emits one function with the given state-free contracts and returns its state-free facts.
    using Lowering = std::function<std::optional<core::translation::GuestStateFreeEmissionFacts>(
        std::uint32_t address, const std::shared_ptr<const ContractMap>& stateFreeContracts)>;

    // `functions` holds every retained function; `addresses` lists them ascending.
    StateFreePlan(std::shared_ptr<const core::ir::IIrFunctionMap> functions, std::vector<std::uint32_t> addresses,
                  int parallelism);

    // The contract of every function on its own.
    void BuildLocalContracts();
    // The interprocedural contracts (the native contracts take part as outside callees and finally
    // replace the analysed contract at their address). Returns the number of call-graph components
    // and of recursive ones.
    std::pair<std::size_t, std::size_t> BuildContracts(const ContractMap& nativeContracts);
    // Live state of every function, its exit keeping everything it may write; the live outputs of
    // every callee over all its call sites.
    void BuildLiveness();
    // Eligible closed components and the candidates among them (functions some retained function
    // calls directly). `nameOf` gives a function's output name for its state-free symbol.
    void Select(const std::set<std::uint32_t>& excluded, const std::function<std::string(std::uint32_t)>& nameOf);
    // Variant derivation, the functions' last reader after selection, reads only the candidates':
    // with functions held in memory (the buffered mode) this frees every other one before the
    // phases that follow. The held functions lack their annotations (the state analyses read none),
    // which the candidates' lowering needs, so the candidates are decoded whole from `store`. A map
    // that decodes on each read holds nothing to free, so it is left be.
    void KeepOnlyCandidateFunctions(const std::shared_ptr<const core::ir::ICanonicalIrProvider>& store);
    // Planned contracts, then refined component by component, callees first.
    void Refine(const Lowering& lower);
    // Up to four compact variants per candidate, one per frequent output mask. Returns their number.
    std::size_t DeriveVariants();
    // Once the variants are derived, emission reads only the contracts, candidates, symbols and
    // variants: this frees the functions (in the buffered mode the candidates' decoded functions)
    // and the per-function contracts and liveness.
    void ReleaseFunctions();

    // The contract a state-free interface of `address` gets before refinement: its interprocedural
    // contract with outputs narrowed to what callers use and the GPR inputs those outputs need.
    core::analysis::contracts::GuestAbiContract PlannedContract(std::uint32_t address) const;

    // The functions the plan holds: every retained one, only the candidates' once the others are
    // dropped, none (null) once released.
    const std::shared_ptr<const core::ir::IIrFunctionMap>& Functions() const noexcept { return functions_; }
    const ContractMap& Contracts() const noexcept { return *contracts_; }
    const std::shared_ptr<const ContractMap>& SharedContracts() const noexcept { return contracts_; }
    const std::set<std::uint32_t>& Candidates() const noexcept { return candidates_; }
    std::size_t EligibleComponentCount() const noexcept { return eligible_.size(); }
    const std::shared_ptr<const core::translation::TranslationOptions::SymbolMap>& Symbols() const noexcept {
        return symbols_;
    }
    // Empty before refinement.
    const std::shared_ptr<const ContractMap>& StateFreeContracts() const noexcept { return stateFreeContracts_; }
    // Null when the function has none.
    std::shared_ptr<const VariantList> EntryVariants(std::uint32_t address) const;
    std::shared_ptr<const CallSiteVariantMap> CallSiteVariants(std::uint32_t caller) const;

    // The eligible components in refinement order: a component after every other eligible component
    // its members call directly (per their local contracts), ties to the lowest number. Fails when
    // those calls form a cycle between components, which a call-graph condensation never has.
    static std::vector<std::size_t> RefinementOrder(const std::vector<std::vector<std::uint32_t>>& components,
                                                    const std::set<std::size_t>& eligible,
                                                    const ContractMap& localContracts);

    // "Gpr:Fpr:Cr:Xer:Ctr:Lr:Fpscr:Gqr:Hid", the order of output masks of equal frequency.
    static std::string StateMaskSortKey(const core::analysis::contracts::GuestStateMask& mask);

private:
    std::shared_ptr<const core::ir::IIrFunctionMap> functions_;
    std::vector<std::uint32_t> addresses_;
    int parallelism_ = 1;
    ContractMap localContracts_;
    std::shared_ptr<const ContractMap> contracts_ = std::make_shared<const ContractMap>();
    std::vector<std::vector<std::uint32_t>> components_;
    std::map<std::uint32_t, std::size_t> componentIndex_;
    // Of each function's liveness, the variants need only its direct call sites.
    std::map<std::uint32_t, std::shared_ptr<const core::analysis::liveness::GuestStateLivenessResult::CallSiteList>>
        callSites_;
    std::map<std::uint32_t, core::analysis::contracts::GuestStateMask> calleeLiveOutputs_;
    std::set<std::uint32_t> directlyCalled_;
    std::set<std::size_t> eligible_;
    std::set<std::uint32_t> candidates_;
    std::shared_ptr<const core::translation::TranslationOptions::SymbolMap> symbols_ =
        std::make_shared<const core::translation::TranslationOptions::SymbolMap>();
    std::shared_ptr<const ContractMap> stateFreeContracts_ = std::make_shared<const ContractMap>();
    std::map<std::uint32_t, std::shared_ptr<const VariantList>> entryVariants_;
    std::map<std::uint32_t, std::shared_ptr<CallSiteVariantMap>> callSiteVariants_;
};

}  // namespace kavrel::core::program
