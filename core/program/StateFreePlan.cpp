/*
 * Decides which guest functions get a state-free interface, one that takes and returns registers
 * directly instead of through the context, and what each such interface reads and writes. The
 * calls run in order: BuildLocalContracts, then BuildContracts with the native contracts, then
 * BuildLiveness, then Select. After that come KeepOnlyCandidateFunctions, Refine, DeriveVariants
 * and ReleaseFunctions. Each step reads fields the earlier ones filled: local contracts, strongly
 * connected components, callee live outputs, candidates and their symbols. Refine lowers each
 * candidate to tighten its planned contract, callees before callers. DeriveVariants then adds up
 * to four per-callee variants keyed by the outputs callers actually use; EntryVariants and
 * CallSiteVariants expose them to the emitter.
 */
#include "core/program/StateFreePlan.h"

#include <algorithm>

#include "core/Errors.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestAbiInterproceduralAnalyzer.h"
#include "core/analysis/liveness/GuestStateLivenessAnalyzer.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/codegen/StateFreeLeafVariant.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/ir/InMemoryIrFunctionMap.h"
#include "core/lifting/ReturnCheckRecords.h"
#include "core/translation/CanonicalIrDictionary.h"

namespace kavrel::core::program {

namespace {

using core::FormatHex8;
using core::analysis::contracts::GuestAbiContract;
using core::analysis::contracts::GuestStateMask;
using core::analysis::liveness::GuestStateLivenessAnalyzer;
using core::codegen::StateFreeAbi;

// Refine throws for a component that still changes on this pass.
constexpr int MaxRefinementPasses = 64;
// Only the most frequent distinct caller output masks of a callee are tried as variants; the rest
// get none.
constexpr std::size_t MaxVariantsPerCallee = 4;
// A callee with more IR instructions than this, summed over all its blocks, gets no variants at
// all.
constexpr std::int64_t MaxVariantCalleeInstructions = 96;

// A state-free signature is allowed at most four inputs and two outputs, as StateFreeAbi counts
// them from the contract.
bool Fits(const GuestAbiContract& contract) {
    return StateFreeAbi::InputCount(contract) <= 4 && StateFreeAbi::OutputCount(contract) <= 2;
}

// Two uppercase hex digits with no prefix, for example 0x3C gives "3C".
std::string Hex2(std::uint8_t value) {
    constexpr char Digits[] = "0123456789ABCDEF";
    return std::string{Digits[value >> 4], Digits[value & 0xF]};
}

}  // namespace

// A parallelism of zero or below is raised to 1, so the parallel loops always have a worker.
StateFreePlan::StateFreePlan(std::shared_ptr<const core::ir::IIrFunctionMap> functions,
                             std::vector<std::uint32_t> addresses, int parallelism)
    : functions_(std::move(functions)), addresses_(std::move(addresses)), parallelism_(std::max(parallelism, 1)) {}

// Builds a string key from every listed mask field, joined by colons: GPR and FPR in eight hex
// digits, CR, GQR and HID in two, the four flags as 0 or 1. DeriveVariants uses it to group call
// sites by their output mask, and its ordering breaks ties between equally frequent masks.
std::string StateFreePlan::StateMaskSortKey(const GuestStateMask& mask) {
    const auto flag = [](bool value) { return value ? "1" : "0"; };
    return FormatHex8(mask.Gpr) + ":" + FormatHex8(mask.Fpr) + ":" + Hex2(mask.Cr) + ":" + flag(mask.Xer) + ":" +
           flag(mask.Ctr) + ":" + flag(mask.Lr) + ":" + flag(mask.Fpscr) + ":" + Hex2(mask.Gqr) + ":" + Hex2(mask.Hid);
}

void StateFreePlan::BuildLocalContracts() {
    const std::size_t n = addresses_.size();
    std::vector<GuestAbiContract> local(n);
    // Each worker writes only its own slot of the vector; the shared map is filled afterwards on
    // this thread, in address order.
    core::ParallelFor(n, parallelism_, [&](std::size_t i) {
        local[i] = core::analysis::contracts::GuestAbiContractAnalyzer::Analyze(functions_->At(addresses_[i]));
    });
    for (std::size_t i = 0; i < n; ++i) localContracts_[addresses_[i]] = local[i];
}

// Must follow BuildLocalContracts, whose results seed the interprocedural analysis. Returns the
// number of strongly connected components and the number of recursive ones.
std::pair<std::size_t, std::size_t> StateFreePlan::BuildContracts(const ContractMap& nativeContracts) {
    // The plan's map already holds the functions when they are held at all (the buffered mode);
    // asking the analysis to hold them too made the bounded mode decode and keep every function.
    const auto result = core::analysis::contracts::GuestAbiInterproceduralAnalyzer::Analyze(
        *functions_, &nativeContracts, false, parallelism_, &localContracts_);
    auto contracts = std::make_shared<ContractMap>(*result.Contracts);
    components_ = *result.StronglyConnectedComponents;
    std::size_t recursive = 0;
    for (const auto& component : components_) {
        // A component of several members is recursive through mutual calls.
        if (component.size() > 1) {
            ++recursive;
            continue;
        }
        const auto found = contracts->find(component.front());
        // A single member counts as recursive only when it calls itself directly. binary_search
        // assumes DirectCallTargets is sorted ascending.
        if (found != contracts->end() &&
            std::binary_search(found->second.DirectCallTargets->begin(), found->second.DirectCallTargets->end(),
                               component.front())) {
            ++recursive;
        }
    }
    // Native contracts override whatever the analysis derived for the same address, and are added
    // where it derived none.
    for (const auto& [address, contract] : nativeContracts) (*contracts)[address] = contract;
    contracts_ = std::move(contracts);
    return {components_.size(), recursive};
}

// Requires contracts_ from BuildContracts. Each site's Outputs is what is live after that call, so
// calleeLiveOutputs_ ends as the union over every caller of what each callee must deliver.
void StateFreePlan::BuildLiveness() {
    const std::size_t n = addresses_.size();
    std::vector<std::shared_ptr<const core::analysis::liveness::GuestStateLivenessResult::CallSiteList>> results(n);
    core::ParallelFor(n, parallelism_, [&](std::size_t i) {
        const std::uint32_t address = addresses_[i];
        const auto own = contracts_->find(address);
        // The function's own exit is assumed to need everything it may write; an address without a
        // contract assumes nothing live at exit.
        const GuestStateMask exit =
            own == contracts_->end() ? GuestStateMask{} : GuestStateMask::FromContractWrites(own->second);
        results[i] = GuestStateLivenessAnalyzer::AnalyzeCallSites(functions_->At(address), *contracts_, exit);
    });
    // Merging runs serially after the parallel loop, so the per-target unions never race.
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& site : *results[i]) {
            GuestStateMask& live = calleeLiveOutputs_[site.Target];
            live = live.Union(site.Outputs);
        }
        callSites_[addresses_[i]] = std::move(results[i]);
    }
}

// Trims a function's contract to what its callers use. For example, a callee that may write r3 and
// r4 while every caller reads only r3 afterwards is planned as writing r3 alone. A function with
// no recorded call site has an empty live mask, so it is planned as writing nothing. Throws if
// contracts_ has no entry for the address.
GuestAbiContract StateFreePlan::PlannedContract(std::uint32_t address) const {
    const GuestAbiContract& c = contracts_->at(address);
    const auto found = calleeLiveOutputs_.find(address);
    const GuestStateMask live = found == calleeLiveOutputs_.end() ? GuestStateMask{} : found->second;
    GuestAbiContract planned = c;
    // GPR inputs are recomputed for the trimmed outputs; the other read-before-write fields stay
    // as analysed.
    planned.GprReadBeforeWriteMask = GuestStateLivenessAnalyzer::RequiredStateFreeGprInputs(c, live.Gpr);
    planned.GprPossibleWriteMask = c.GprPossibleWriteMask & live.Gpr;
    planned.FprPossibleWriteMask = c.FprPossibleWriteMask & live.Fpr;
    planned.CrPossibleWriteMask = static_cast<std::uint8_t>(c.CrPossibleWriteMask & live.Cr);
    planned.GqrPossibleWriteMask = static_cast<std::uint8_t>(c.GqrPossibleWriteMask & live.Gqr);
    planned.HidPossibleWriteMask = static_cast<std::uint8_t>(c.HidPossibleWriteMask & live.Hid);
    planned.MayWriteXer = c.MayWriteXer && live.Xer;
    planned.MayWriteCtr = c.MayWriteCtr && live.Ctr;
    planned.MayWriteLr = c.MayWriteLr && live.Lr;
    planned.MayWriteFpscr = c.MayWriteFpscr && live.Fpscr;
    return planned;
}

namespace {

// Whether a return of `function` is checked by a marker, or it takes what it is handed
// (lifting::ReturnCheckRecords): the emitter writes either against the context's r1 and LR at the
// function's start.
bool HasReturnCheckMarker(const core::ir::IrFunction& function) {
    // Out-parameters required by the parsers; only whether a marker parses matters here.
    std::uint32_t entry = 0;
    core::disassembly::ReturnCheck checks = core::disassembly::ReturnCheck::None;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            const auto* comment = core::ir::IrGetIf<core::ir::IrComment>(instruction);
            if (comment != nullptr && (core::lifting::ReturnCheckRecords::TryParseMarker(comment->Text, entry, checks) ||
                                       core::lifting::ReturnCheckRecords::TryParseTakeMarker(comment->Text, entry))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Must follow BuildContracts and BuildLiveness, since PlannedContract needs both contracts_ and
// calleeLiveOutputs_.
void StateFreePlan::Select(const std::set<std::uint32_t>& excluded,
                           const std::function<std::string(std::uint32_t)>& nameOf) {
    // Only direct calls to functions with a local contract count, so calls into native or unknown
    // code mark nothing as directly called.
    for (const auto& [address, contract] : localContracts_) {
        for (const std::uint32_t target : *contract.DirectCallTargets) {
            if (localContracts_.contains(target)) directlyCalled_.insert(target);
        }
    }
    for (std::size_t c = 0; c < components_.size(); ++c) {
        for (const std::uint32_t member : components_[c]) componentIndex_[member] = c;
    }
    // A function that nothing calls directly may be eligible whatever its signature size. Only the
    // directly called ones must fit the state-free limits.
    const auto eligible = [&](std::uint32_t f) {
        if (excluded.contains(f)) return false;
        const auto local = localContracts_.find(f);
        if (local == localContracts_.end() || local->second.HasFullSynchronizationFence()) return false;
        const core::ir::IrFunction function = functions_->At(f);
        if (!GuestStateLivenessAnalyzer::CanDeconstructWithoutContext(function)) return false;
        // The state-free form keeps registers in locals that the runtime's helpers cannot see.
        if (core::codegen::StateFreeLeafVariant::UsesImplicitRegisterHelpers(function)) return false;
        // Nor may it lose the context a marked return check or the entry's take reads r1 and LR from.
        if (HasReturnCheckMarker(function)) return false;
        return !directlyCalled_.contains(f) || Fits(PlannedContract(f));
    };
    // A component is all or nothing: one ineligible member drops the whole component.
    for (std::size_t c = 0; c < components_.size(); ++c) {
        bool all = true;
        for (const std::uint32_t member : components_[c]) all = all && eligible(member);
        if (all) eligible_.insert(c);
    }
    // Closure: a component stays only while everything it calls directly does.
    for (bool removed = true; removed;) {
        removed = false;
        // Iterates a copy so that components can be erased from eligible_ mid-loop. Passes repeat
        // until one removes nothing, since a removal can break a caller already checked.
        const std::set<std::size_t> snapshot = eligible_;
        for (const std::size_t c : snapshot) {
            bool closed = true;
            for (const std::uint32_t member : components_[c]) {
                const auto local = localContracts_.find(member);
                if (local == localContracts_.end()) continue;
                for (const std::uint32_t target : *local->second.DirectCallTargets) {
                    const auto index = componentIndex_.find(target);
                    // A target outside every component, such as native or undiscovered code, also
                    // disqualifies the caller.
                    if (index == componentIndex_.end() || !eligible_.contains(index->second)) closed = false;
                }
            }
            if (!closed) {
                eligible_.erase(c);
                removed = true;
            }
        }
    }
    auto symbols = std::make_shared<core::translation::TranslationOptions::SymbolMap>();
    for (const std::size_t c : eligible_) {
        for (const std::uint32_t member : components_[c]) {
            // Members of a kept component that nothing calls directly get no state-free symbol.
            // They only let their component qualify.
            if (!directlyCalled_.contains(member)) continue;
            candidates_.insert(member);
            (*symbols)[member] = core::codegen::TranslationUnitLayout::SanitizeIdentifier(nameOf(member)) + "_statefree";
        }
    }
    symbols_ = std::move(symbols);
}

// Replaces the function map with one holding only the candidates. From here on, functions_->At is
// valid only for candidate addresses, which is all that Refine's lowering and DeriveVariants ask
// for.
void StateFreePlan::KeepOnlyCandidateFunctions(const std::shared_ptr<const core::ir::ICanonicalIrProvider>& store) {
    const std::vector<std::uint32_t> candidates(candidates_.begin(), candidates_.end());
    const core::translation::CanonicalIrDictionary whole(store, candidates);
    std::vector<std::pair<std::uint32_t, core::ir::IrFunction>> kept;
    kept.reserve(candidates.size());
    for (const std::uint32_t candidate : candidates) kept.emplace_back(candidate, whole.At(candidate));
    functions_ = std::make_shared<const core::ir::InMemoryIrFunctionMap>(std::move(kept));
}

// Kahn's topological sort of the eligible components over their direct-call edges. Self edges and
// calls to ineligible components are ignored. For example, a component calling components 0 and 5
// starts with a pending count of 2 and becomes ready once both are emitted.
std::vector<std::size_t> StateFreePlan::RefinementOrder(const std::vector<std::vector<std::uint32_t>>& components,
                                                        const std::set<std::size_t>& eligible,
                                                        const ContractMap& localContracts) {
    std::map<std::uint32_t, std::size_t> componentIndex;
    for (std::size_t c = 0; c < components.size(); ++c) {
        for (const std::uint32_t member : components[c]) componentIndex[member] = c;
    }
    // Callees first: a component waits for the eligible components it calls.
    std::map<std::size_t, std::set<std::size_t>> dependents;
    std::map<std::size_t, std::size_t> pending;
    for (const std::size_t c : eligible) {
        std::set<std::size_t> deps;
        for (const std::uint32_t member : components[c]) {
            const auto local = localContracts.find(member);
            if (local == localContracts.end()) continue;
            for (const std::uint32_t target : *local->second.DirectCallTargets) {
                const auto index = componentIndex.find(target);
                if (index != componentIndex.end() && index->second != c && eligible.contains(index->second)) {
                    deps.insert(index->second);
                }
            }
        }
        pending[c] = deps.size();
        for (const std::size_t d : deps) dependents[d].insert(c);
    }
    // An ordered set, so the lowest ready index always goes first and the order is deterministic.
    std::set<std::size_t> ready;
    for (const auto& [c, count] : pending) {
        if (count == 0) ready.insert(c);
    }
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        const std::size_t c = *ready.begin();
        ready.erase(ready.begin());
        order.push_back(c);
        for (const std::size_t d : dependents[c]) {
            if (--pending[d] == 0) ready.insert(d);
        }
    }
    // The condensation of strongly connected components is acyclic, so a shortfall here means the
    // components and call targets disagree.
    if (order.size() != eligible.size()) {
        throw core::InvalidOperationError("State-free component graph was not acyclic after SCC condensation.");
    }
    return order;
}

// Must follow Select and KeepOnlyCandidateFunctions. stateFreeContracts_ shares the working map,
// so it always reflects the latest refinement.
void StateFreePlan::Refine(const Lowering& lower) {
    // One working map, lent to each lowering with the refined function's entry taken out and put
    // back afterwards: a copy of the whole plan per lowering cost more than the lowering's lookups.
    // The lowering reads the map only while it runs.
    auto working = std::make_shared<ContractMap>();
    for (const std::uint32_t candidate : candidates_) (*working)[candidate] = PlannedContract(candidate);
    stateFreeContracts_ = working;

    for (const std::size_t c : RefinementOrder(components_, eligible_, localContracts_)) {
        std::vector<std::uint32_t> members;
        for (const std::uint32_t member : components_[c]) {
            if (candidates_.contains(member)) members.push_back(member);
        }
        // Members are lowered in ascending address order on each pass, so every outcome is
        // repeatable.
        std::sort(members.begin(), members.end());
        // Mutually recursive members can change each other's inputs, so a component repeats passes
        // until one changes nothing.
        for (int pass = 1;; ++pass) {
            bool changed = false;
            for (const std::uint32_t f : members) {
                // The function's own entry is left out while it is being refined: its variant is
                // what defines that entry, so checking it against the plan would refuse every
                // change the refinement exists to make.
                auto own = working->extract(f);
                const auto facts = lower(f, working);
                working->insert(std::move(own));
                // The lowering must report facts for exactly the function it was asked for.
                if (!facts || facts->EntryPoint != f) {
                    throw core::InvalidOperationError("Missing state-free ABI metadata for 0x" + FormatHex8(f) + ".");
                }
                const GuestAbiContract planned = PlannedContract(f);
                // Reads come from the lowered facts. Write masks can only shrink: GPR, FPR and HID
                // writes are intersected with the plan. Every other field keeps its planned value.
                GuestAbiContract refined = planned;
                refined.GprReadBeforeWriteMask = facts->GprInputMask;
                refined.FprReadBeforeWriteMask = facts->Contract.FprReadBeforeWriteMask;
                refined.CrReadBeforeWriteMask = facts->Contract.CrReadBeforeWriteMask;
                refined.GqrReadBeforeWriteMask = facts->Contract.GqrReadBeforeWriteMask;
                refined.HidReadBeforeWriteMask = facts->Contract.HidReadBeforeWriteMask;
                refined.ReadsXerBeforeWrite = facts->Contract.ReadsXerBeforeWrite;
                refined.ReadsCtrBeforeWrite = facts->Contract.ReadsCtrBeforeWrite;
                refined.ReadsLrBeforeWrite = facts->Contract.ReadsLrBeforeWrite;
                refined.GprPossibleWriteMask = facts->Contract.GprPossibleWriteMask & planned.GprPossibleWriteMask;
                refined.FprPossibleWriteMask = facts->Contract.FprPossibleWriteMask & planned.FprPossibleWriteMask;
                refined.HidPossibleWriteMask =
                    static_cast<std::uint8_t>(facts->Contract.HidPossibleWriteMask & planned.HidPossibleWriteMask);
                GuestAbiContract& current = working->at(f);
                if (!(refined == current)) {
                    current = refined;
                    changed = true;
                }
            }
            if (!changed) break;
            // Pass 64 may still finish unchanged; a change on that pass throws.
            if (pass + 1 > MaxRefinementPasses) {
                throw core::InvalidOperationError("State-free ABI signatures did not converge for component " +
                                                  std::to_string(c) + ".");
            }
        }
    }
}

// Requires Refine to have run and the call sites not yet released. Returns the number of variants
// created over all callees.
std::size_t StateFreePlan::DeriveVariants() {
    // Candidates are analysed against their refined state-free contracts, and every other function
    // against its interprocedural one.
    ContractMap effective = *contracts_;
    for (const auto& [address, contract] : *stateFreeContracts_) effective[address] = contract;
    struct Site {
        const core::analysis::contracts::GuestCallSiteStateContract* Contract;
        std::uint32_t Caller;
    };
    std::map<std::uint32_t, std::vector<Site>> byTarget;
    for (const auto& [caller, sites] : callSites_) {
        for (const auto& site : *sites) {
            // Only candidates get variants. The stored pointers refer into callSites_ lists, which
            // stay alive until ReleaseFunctions.
            if (candidates_.contains(site.Target)) byTarget[site.Target].push_back({&site, caller});
        }
    }
    std::size_t created = 0;
    for (const auto& [target, sites] : byTarget) {
        // Output masks by frequency, then by their sort key.
        std::map<std::string, std::pair<GuestStateMask, std::size_t>> masks;
        for (const Site& site : sites) {
            auto& entry = masks[StateMaskSortKey(site.Contract->Outputs)];
            entry.first = site.Contract->Outputs;
            ++entry.second;
        }
        std::vector<std::pair<std::string, std::pair<GuestStateMask, std::size_t>>> ordered(masks.begin(), masks.end());
        // A stable sort by descending count keeps equally frequent masks in sort-key order.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
        if (ordered.size() > MaxVariantsPerCallee) ordered.resize(MaxVariantsPerCallee);

        const core::ir::IrFunction function = functions_->At(target);
        // Counted once per callee, since neither value depends on the mask being tried.
        bool blankDestinationCall = false;
        std::int64_t instructions = 0;
        for (const auto& block : *function.Blocks) {
            instructions += static_cast<std::int64_t>(block.Instructions->size());
            for (const auto& instruction : *block.Instructions) {
                const auto* call = core::ir::IrGetIf<core::ir::IrCall>(instruction);
                if (call != nullptr && core::IsNullOrWhiteSpace(call->Destination)) blankDestinationCall = true;
            }
        }
        const GuestAbiContract& base = contracts_->at(target);
        std::map<std::string, core::analysis::contracts::GuestStateFreeCallVariant> variants;
        int k = 0;
        for (const auto& [key, entry] : ordered) {
            const GuestStateMask& n = entry.first;
            // Liveness of the callee with only this mask needed at exit; the entry block's live-in
            // becomes the variant's inputs.
            const auto liveness = GuestStateLivenessAnalyzer::Analyze(function, effective, n);
            const auto entryLive = liveness.BlockLiveIn->find(function.EntryLabel);
            const GuestStateMask liveIn = entryLive == liveness.BlockLiveIn->end() ? GuestStateMask{} : entryLive->second;
            GuestAbiContract r = base;
            r.GprReadBeforeWriteMask = liveIn.Gpr;
            r.FprReadBeforeWriteMask = liveIn.Fpr;
            r.CrReadBeforeWriteMask = liveIn.Cr;
            r.ReadsXerBeforeWrite = liveIn.Xer;
            r.ReadsCtrBeforeWrite = liveIn.Ctr;
            // A call with a blank destination anywhere in the callee forces the variant to read
            // LR.
            r.ReadsLrBeforeWrite = liveIn.Lr || blankDestinationCall;
            r.ReadsFpscrBeforeWrite = liveIn.Fpscr;
            // GQR reads keep the refined entry's reads, widened by what this mask's liveness
            // needs.
            r.GqrReadBeforeWriteMask = static_cast<std::uint8_t>(stateFreeContracts_->at(target).GqrReadBeforeWriteMask | liveIn.Gqr);
            r.HidReadBeforeWriteMask = liveIn.Hid;
            r.GprPossibleWriteMask &= n.Gpr;
            r.FprPossibleWriteMask &= n.Fpr;
            r.CrPossibleWriteMask = static_cast<std::uint8_t>(r.CrPossibleWriteMask & n.Cr);
            r.GqrPossibleWriteMask = static_cast<std::uint8_t>(r.GqrPossibleWriteMask & n.Gqr);
            r.HidPossibleWriteMask = static_cast<std::uint8_t>(r.HidPossibleWriteMask & n.Hid);
            r.MayWriteXer = r.MayWriteXer && n.Xer;
            r.MayWriteCtr = r.MayWriteCtr && n.Ctr;
            r.MayWriteLr = r.MayWriteLr && n.Lr;
            r.MayWriteFpscr = r.MayWriteFpscr && n.Fpscr;
            // A variant is kept only if it fits the limits, the callee is small enough, and it
            // differs from the plain refined entry.
            if (Fits(r) && instructions <= MaxVariantCalleeInstructions &&
                !(r == stateFreeContracts_->at(target))) {
                // k counts accepted variants only, in frequency order. For example, with masks A,
                // B, C where B is rejected, A becomes _v0 and C becomes _v1.
                variants[key] = {target, symbols_->at(target) + "_v" + std::to_string(k), r};
                ++k;
            }
        }
        if (variants.empty()) continue;
        created += variants.size();
        auto list = std::make_shared<VariantList>();
        for (const auto& [key, variant] : variants) list->push_back(variant);
        // Ordinal order of the symbols, not frequency order, fixes the list the emitter sees.
        std::sort(list->begin(), list->end(),
                  [](const auto& a, const auto& b) { return core::CompareOrdinal(a.Symbol, b.Symbol) < 0; });
        entryVariants_[target] = list;
        // Call sites whose mask was dropped or rejected get no entry. A site is keyed by its block
        // label, target and call ordinal within the caller.
        for (const Site& site : sites) {
            const auto variant = variants.find(StateMaskSortKey(site.Contract->Outputs));
            if (variant == variants.end()) continue;
            auto& map = callSiteVariants_[site.Caller];
            if (!map) map = std::make_shared<CallSiteVariantMap>();
            (*map)[{site.Contract->BlockLabel, target, site.Contract->CallOrdinal}] = variant->second;
        }
    }
    return created;
}

// Frees the function IR and per-function intermediates once variants exist. contracts_, the
// candidates, symbols and variant maps stay available, but PlannedContract, Select and
// DeriveVariants no longer have their inputs.
void StateFreePlan::ReleaseFunctions() {
    functions_.reset();
    localContracts_ = ContractMap();
    callSites_ = {};
    calleeLiveOutputs_ = {};
}

// Both lookups return null for an address without variants, rather than an empty list or map.
std::shared_ptr<const StateFreePlan::VariantList> StateFreePlan::EntryVariants(std::uint32_t address) const {
    const auto found = entryVariants_.find(address);
    return found == entryVariants_.end() ? nullptr : found->second;
}

std::shared_ptr<const StateFreePlan::CallSiteVariantMap> StateFreePlan::CallSiteVariants(std::uint32_t caller) const {
    const auto found = callSiteVariants_.find(caller);
    return found == callSiteVariants_.end() ? nullptr : found->second;
}

}  // namespace kavrel::core::program
