#pragma once

// Interprocedural guest ABI contracts: a function's contract depends on those of the guest
// functions it calls. Every function first gets its local contract (callees unknown); then, in
// rounds, each function whose callees changed is analysed again against the contracts of the
// previous round, until nothing changes. Workers write only their own slots and every change is
// applied on the calling thread in ascending order, so the result does not depend on the number
// of threads.
//
// Possible writes, definite writes and boundary flags only grow from round to round, but
// reads-before-write do not: a callee's growing definite writes hide reads, and mutual recursion
// can then pass a read back and forth for ever. The rounds are a deterministic function of the
// current contracts, so a repeated set of contracts proves such a cycle; from then on reads are
// joined with the previous round's (they only grow), which ends the iteration with a result that
// still covers every read. Runs that converge never repeat a state and are not affected.
//
// Also returns the strongly connected components of the direct-call graph (Kosaraju's algorithm,
// iterative), which the driver uses to order work bottom-up.

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestAbiContractMap.h"
#include "core/analysis/contracts/GuestAbiInterproceduralResult.h"
#include "core/ir/ICanonicalIrProvider.h"

#include <cstdint>
#include <optional>
#include <span>

namespace kavrel::core::analysis::contracts {

class GuestAbiInterproceduralAnalyzer {
public:
    GuestAbiInterproceduralAnalyzer() = delete;

    // `functions`: the functions to analyse, read only through Keys, ContainsKey and At.
    // `outsideContracts`: contracts of callees that are not among the functions (null for none);
    // one at the address of an analysed function is what its callers see (the function's own
    // contract in the result is still the analysed one).
    // `keepFunctions`: fetch every function once and hold it (true), or fetch it on every use.
    // `maxDegree`: the parallel loops' bound (the processor count when absent).
    // `localContracts`: the local contract of every function, when the caller already has them;
    // it must hold exactly the function addresses (ArgumentError otherwise).
    static GuestAbiInterproceduralResult Analyze(const ir::IIrFunctionMap& functions,
                                                 const GuestAbiContractMap* outsideContracts = nullptr,
                                                 bool keepFunctions = true, std::optional<int> maxDegree = std::nullopt,
                                                 const GuestAbiContractMap* localContracts = nullptr);

    // The strongly connected components of the graph whose nodes are the map's addresses and whose
    // edges are each contract's direct call targets that are nodes.
    static GuestAbiInterproceduralResult::ComponentList BuildComponents(const GuestAbiContractMap& contracts);

    // Record equality except that the direct call targets compare by content.
    static bool Equivalent(const GuestAbiContract& a, const GuestAbiContract& b) noexcept;
    static bool SameTargets(const DirectCallTargetList& a, const DirectCallTargetList& b) noexcept;
};

}  // namespace kavrel::core::analysis::contracts
