/*
 * Computes the contracts of a whole set of functions together by iterating to a fixed point. Each
 * function gets a local contract, either computed here or taken from the caller. Its direct guest
 * callees are then indexed, and in rounds the functions whose callees changed are analysed again
 * against a shared map of known contracts. Workers fill per-entry slots, and the calling thread
 * applies the changes, updates the map and marks callers for the next round. A detector of
 * repeated reads-before-write switches the rounds to joining reads. At the end the contracts are
 * copied into the result map and the call-graph components are built from them.
 */
#include "core/analysis/contracts/GuestAbiInterproceduralAnalyzer.h"

#include "core/Errors.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestStateMask.h"
#include "core/ir/GuestTargetParser.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavrel::core::analysis::contracts {

using namespace kavrel::core::ir;

namespace {

// Replaces only the nine reads-before-write members of the contract with the mask's members,
// leaving every other member as given, and returns the changed copy.
GuestAbiContract WithReads(GuestAbiContract contract, const GuestStateMask& reads) {
    contract.GprReadBeforeWriteMask = reads.Gpr;
    contract.FprReadBeforeWriteMask = reads.Fpr;
    contract.CrReadBeforeWriteMask = reads.Cr;
    contract.ReadsXerBeforeWrite = reads.Xer;
    contract.ReadsCtrBeforeWrite = reads.Ctr;
    contract.ReadsLrBeforeWrite = reads.Lr;
    contract.ReadsFpscrBeforeWrite = reads.Fpscr;
    contract.GqrReadBeforeWriteMask = reads.Gqr;
    contract.HidReadBeforeWriteMask = reads.Hid;
    return contract;
}

// True when the two contracts differ in something other than their reads-before-write.
bool DiffersBeyondReads(const GuestAbiContract& a, const GuestAbiContract& b) {
    // Gives b the reads and the target-list handle of a, so the record comparison sees only the
    // remaining members; the handle copy hides the targets, so they are compared by content
    // separately.
    GuestAbiContract aligned = WithReads(b, GuestStateMask::FromContractReads(a));
    aligned.DirectCallTargets = a.DirectCallTargets;
    return !(aligned == a) || !GuestAbiInterproceduralAnalyzer::SameTargets(a.DirectCallTargets, b.DirectCallTargets);
}

// One hash-combine step in the usual add-constant-and-shift form; it is used only to bucket
// snapshots, never as proof of equality.
uint64_t Mix(uint64_t seed, uint64_t value) noexcept {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
}

// Seeded with the length, so vectors of different sizes start apart. Each mask contributes two
// words: Gpr shifted into the high 32 bits with Fpr below, then Cr, Gqr and Hid at 8-bit steps and
// the four flags at bits 24 to 27. Collisions only cost extra comparisons in Repeats.
uint64_t HashReads(const std::vector<GuestStateMask>& reads) noexcept {
    uint64_t seed = reads.size();
    for (const GuestStateMask& mask : reads) {
        seed = Mix(seed, (static_cast<uint64_t>(mask.Gpr) << 32) | mask.Fpr);
        seed = Mix(seed, static_cast<uint64_t>(mask.Cr) | (static_cast<uint64_t>(mask.Gqr) << 8) |
                             (static_cast<uint64_t>(mask.Hid) << 16) | (static_cast<uint64_t>(mask.Xer) << 24) |
                             (static_cast<uint64_t>(mask.Ctr) << 25) | (static_cast<uint64_t>(mask.Lr) << 26) |
                             (static_cast<uint64_t>(mask.Fpscr) << 27));
    }
    return seed;
}

// The reads-before-write of every function after each round since the other members last
// changed. Those members only grow and do not depend on reads, so while they stand still the
// next round is a function of these reads alone: seeing a vector twice means the rounds cycle.
class ReadCycleDetector {
public:
    // Called when members other than reads changed: earlier snapshots were taken under other
    // members and no longer determine the next round, so a match with them would prove nothing.
    void Reset() {
        byHash_.clear();
        snapshots_.clear();
    }

    // Records the state; true when it was seen before.
    bool Repeats(std::vector<GuestStateMask> reads) {
        // The hash only selects candidates; a repeat is reported only when a stored vector matches
        // in full.
        const uint64_t hash = HashReads(reads);
        std::vector<std::size_t>& candidates = byHash_[hash];
        for (const std::size_t index : candidates) {
            if (snapshots_[index] == reads) {
                return true;
            }
        }
        // The new snapshot's index is the vector's size before the push.
        candidates.push_back(snapshots_.size());
        snapshots_.push_back(std::move(reads));
        return false;
    }

private:
    // Hash to indices into snapshots_; several indices share a bucket when hashes collide.
    std::unordered_map<uint64_t, std::vector<std::size_t>> byHash_;
    std::vector<std::vector<GuestStateMask>> snapshots_;
};

// Index of an address in the ascending address array, or -1.
long IndexOf(const std::vector<uint32_t>& addresses, uint32_t address) noexcept {
    // Binary search, so `addresses` must be sorted ascending; a missing address gives -1.
    const auto found = std::lower_bound(addresses.begin(), addresses.end(), address);
    return found != addresses.end() && *found == address ? static_cast<long>(found - addresses.begin()) : -1L;
}

// Kosaraju's algorithm over parallel arrays: nodes[i] is an ascending address and contracts[i] its
// contract. Only targets that are themselves nodes become edges.
GuestAbiInterproceduralResult::ComponentList Components(const std::vector<uint32_t>& nodes,
                                                         const std::vector<const GuestAbiContract*>& contracts) {
    const std::size_t count = nodes.size();
    std::vector<std::vector<std::size_t>> edges(count);
    std::vector<std::vector<std::size_t>> predecessors(count);
    for (std::size_t i = 0; i < count; ++i) {
        const DirectCallTargetList& targets = contracts[i]->DirectCallTargets;
        // A null target list adds no edges.
        if (targets) {
            for (const uint32_t target : *targets) {
                const long index = IndexOf(nodes, target);
                if (index >= 0) {
                    edges[i].push_back(static_cast<std::size_t>(index));
                }
            }
        }
        // Duplicate targets collapse to one edge, so each predecessor list holds a caller at most
        // once.
        std::sort(edges[i].begin(), edges[i].end());
        edges[i].erase(std::unique(edges[i].begin(), edges[i].end()), edges[i].end());
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (const std::size_t target : edges[i]) {
            predecessors[target].push_back(i);
        }
    }

    // First pass: finishing order of a depth-first search over the edges.
    std::vector<char> visited(count, 0);
    std::vector<std::size_t> finished;
    finished.reserve(count);
    // Each entry is a node and the index of its next untried edge, replacing recursion so deep
    // call chains cannot exhaust the native stack.
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t start = 0; start < count; ++start) {
        if (visited[start] != 0) {
            continue;
        }
        visited[start] = 1;
        stack.emplace_back(start, 0);
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < edges[node].size()) {
                const std::size_t target = edges[node][next++];
                if (visited[target] == 0) {
                    visited[target] = 1;
                    stack.emplace_back(target, 0);
                }
            } else {
                // A node finishes only once every one of its edges has been tried.
                finished.push_back(node);
                stack.pop_back();
            }
        }
    }

    // Second pass: components over the reversed edges, in reverse finishing order.
    std::fill(visited.begin(), visited.end(), 0);
    GuestAbiInterproceduralResult::ComponentList components;
    std::vector<std::size_t> pending;
    // Each still-unvisited root, taken from the latest finisher backwards, collects exactly its
    // component by walking predecessors. Example: 0x100 calls 0x200, and 0x200 calls 0x100 and
    // 0x300. The finishing order is 0x300, 0x200, 0x100, so root 0x100 yields {0x100, 0x200}, and
    // 0x300 then forms {0x300}.
    for (std::size_t k = finished.size(); k-- > 0;) {
        const std::size_t root = finished[k];
        if (visited[root] != 0) {
            continue;
        }
        std::vector<uint32_t> component;
        visited[root] = 1;
        pending.push_back(root);
        while (!pending.empty()) {
            const std::size_t node = pending.back();
            pending.pop_back();
            component.push_back(nodes[node]);
            for (const std::size_t predecessor : predecessors[node]) {
                if (visited[predecessor] == 0) {
                    visited[predecessor] = 1;
                    pending.push_back(predecessor);
                }
            }
        }
        std::sort(component.begin(), component.end());
        components.push_back(std::move(component));
    }
    // Kosaraju yields components in finishing order, not address order; every component has at
    // least its root, so front() is its smallest address.
    std::sort(components.begin(), components.end(),
              [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) { return a.front() < b.front(); });
    return components;
}

}  // namespace

// A missing list counts as empty, so null and an empty list match. Otherwise the lists must have
// the same length and the same targets in the same order.
bool GuestAbiInterproceduralAnalyzer::SameTargets(const DirectCallTargetList& a, const DirectCallTargetList& b) noexcept {
    if (a == b) {
        return true;
    }
    const std::size_t countA = a ? a->size() : 0;
    const std::size_t countB = b ? b->size() : 0;
    if (countA != countB) {
        return false;
    }
    return countA == 0 || std::equal(a->begin(), a->end(), b->begin());
}

bool GuestAbiInterproceduralAnalyzer::Equivalent(const GuestAbiContract& a, const GuestAbiContract& b) noexcept {
    if (!SameTargets(a.DirectCallTargets, b.DirectCallTargets)) {
        return false;
    }
    // b's copy takes a's target handle so that == compares every other member, the targets having
    // been compared by content already.
    GuestAbiContract aligned = b;
    aligned.DirectCallTargets = a.DirectCallTargets;
    return aligned == a;
}

GuestAbiInterproceduralResult::ComponentList GuestAbiInterproceduralAnalyzer::BuildComponents(
    const GuestAbiContractMap& contracts) {
    std::vector<uint32_t> nodes;
    std::vector<const GuestAbiContract*> nodeContracts;
    nodes.reserve(contracts.size());
    nodeContracts.reserve(contracts.size());
    // The map iterates in ascending key order, which gives IndexOf the sorted node array it needs;
    // the pointers stay valid while `contracts` lives.
    for (const auto& [address, contract] : contracts) {
        nodes.push_back(address);
        nodeContracts.push_back(&contract);
    }
    return Components(nodes, nodeContracts);
}

GuestAbiInterproceduralResult GuestAbiInterproceduralAnalyzer::Analyze(const ir::IIrFunctionMap& functions,
                                                                       const GuestAbiContractMap* outsideContracts,
                                                                       bool keepFunctions, std::optional<int> maxDegree,
                                                                       const GuestAbiContractMap* localContracts) {
    const int degree = maxDegree.value_or(ProcessorCount());

    const std::span<const uint32_t> keys = functions.Keys();
    std::vector<uint32_t> addresses(keys.begin(), keys.end());
    std::sort(addresses.begin(), addresses.end());
    // After sorting, any duplicate key sits next to its twin.
    if (std::adjacent_find(addresses.begin(), addresses.end()) != addresses.end()) {
        throw ArgumentError("Function addresses must be unique. (Parameter 'functions')");
    }
    const std::size_t count = addresses.size();

    std::vector<GuestAbiContract> current(count);
    if (localContracts != nullptr) {
        // Matching the size and finding every address together rule out extra or missing entries.
        if (localContracts->size() != count) {
            throw ArgumentError("Local contracts must match the function addresses. (Parameter 'localContracts')");
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto found = localContracts->find(addresses[i]);
            if (found == localContracts->end()) {
                throw ArgumentError("Missing local contract for 0x" + FormatHex8(addresses[i]) +
                                    ". (Parameter 'localContracts')");
            }
            current[i] = found->second;
        }
    }

    // Filled in ascending address order, so held[i] belongs to addresses[i].
    std::vector<IrFunction> held;
    if (keepFunctions) {
        held.reserve(count);
        for (const uint32_t address : addresses) {
            held.push_back(functions.At(address));
        }
    }
    // Bounded mode decodes a function again for every use, so memory holds one per worker.
    const auto withFunction = [&](std::size_t index, const auto& body) {
        if (keepFunctions) {
            body(held[index]);
        } else {
            body(functions.At(addresses[index]));
        }
    };

    if (localContracts == nullptr) {
        // Local contracts get no known contracts; each worker writes only current[i].
        ParallelFor(count, degree, [&](std::size_t i) {
            withFunction(i, [&](const IrFunction& function) { current[i] = GuestAbiContractAnalyzer::Analyze(function); });
        });
    }

    std::vector<std::vector<std::size_t>> callees(count);
    // Only calls whose target parses as a guest address of an analysed function count. The lists
    // are sorted and deduplicated, and since callers are inverted in ascending i, each callers
    // list is ascending too.
    ParallelFor(count, degree, [&](std::size_t i) {
        withFunction(i, [&](const IrFunction& function) {
            std::vector<std::size_t>& list = callees[i];
            for (const IrBasicBlock& block : *function.Blocks) {
                for (const IrInstruction& instruction : *block.Instructions) {
                    const auto* call = IrGetIf<IrCall>(instruction);
                    uint32_t target = 0;
                    if (call != nullptr && GuestTargetParser::TryParseAddress(call->Target, target)) {
                        const long index = IndexOf(addresses, target);
                        if (index >= 0) {
                            list.push_back(static_cast<std::size_t>(index));
                        }
                    }
                }
            }
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        });
    });
    std::vector<std::vector<std::size_t>> callers(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (const std::size_t callee : callees[i]) {
            callers[callee].push_back(i);
        }
    }

    // Outside contracts go in first. Then every analysed function that no outside contract answers
    // for adds its current contract.
    std::unordered_map<uint32_t, GuestAbiContract> known;
    if (outsideContracts != nullptr) {
        known.reserve(outsideContracts->size() + count);
        known.insert(outsideContracts->begin(), outsideContracts->end());
    }
    // An outside contract at an analysed address answers for its calls (a native function registered
    // beside the translation it may call is what the address runs): the analysed contract is that
    // function's own, and its changes reach no caller.
    std::vector<char> answeredOutside(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (outsideContracts != nullptr && outsideContracts->contains(addresses[i])) {
            answeredOutside[i] = 1;
            continue;
        }
        known.insert_or_assign(addresses[i], current[i]);
    }

    // Every function starts dirty, so the first round re-analyses all of them against their
    // callees' local contracts.
    std::vector<char> dirty(count, 1);
    std::vector<char> nextDirty(count, 0);
    std::vector<std::size_t> worklist;
    // One slot per worklist entry; a slot stays empty when its function's contract did not change.
    std::vector<std::optional<GuestAbiContract>> slots;
    ReadCycleDetector cycles;
    bool joinReads = false;
    while (true) {
        worklist.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (dirty[i] != 0) {
                worklist.push_back(i);
            }
        }
        if (worklist.empty()) {
            break;
        }
        slots.assign(worklist.size(), std::nullopt);
        ParallelFor(worklist.size(), degree, [&](std::size_t k) {
            const std::size_t i = worklist[k];
            withFunction(i, [&](const IrFunction& function) {
                // `known` is only read here; it changes between rounds on the calling thread.
                GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(function, known);
                // Once a cycle is proven, reads are joined with the previous round's so they can
                // only grow, and the rounds must end.
                if (joinReads) {
                    contract = WithReads(std::move(contract), GuestStateMask::FromContractReads(contract).Union(
                                                                  GuestStateMask::FromContractReads(current[i])));
                }
                // Equivalent compares call targets by content, so a freshly built but equal list
                // does not count as a change.
                if (!Equivalent(contract, current[i])) {
                    slots[k] = std::move(contract);
                }
            });
        });

        bool changed = false;
        bool changedBeyondReads = false;
        std::fill(nextDirty.begin(), nextDirty.end(), 0);
        // The worklist is ascending, so changes apply in the same order whatever the thread count.
        for (std::size_t k = 0; k < worklist.size(); ++k) {
            if (!slots[k]) {
                continue;
            }
            const std::size_t i = worklist[k];
            changed = true;
            changedBeyondReads = changedBeyondReads || DiffersBeyondReads(current[i], *slots[k]);
            current[i] = std::move(*slots[k]);
            // Callers see the outside contract at this address, so its change is kept but not
            // propagated.
            if (answeredOutside[i] != 0) {
                continue;
            }
            known.insert_or_assign(addresses[i], current[i]);
            // Only callers of a changed function are analysed again next round.
            for (const std::size_t caller : callers[i]) {
                nextDirty[caller] = 1;
            }
        }
        // If changes occurred but marked no caller, the next round's worklist is empty and the
        // loop ends there.
        if (!changed) {
            break;
        }
        std::swap(dirty, nextDirty);

        // Snapshots are taken only before joining starts. A change beyond reads resets them first,
        // because only rounds with fixed other members are comparable.
        if (!joinReads) {
            if (changedBeyondReads) {
                cycles.Reset();
            }
            std::vector<GuestStateMask> reads;
            reads.reserve(count);
            for (const GuestAbiContract& contract : current) {
                reads.push_back(GuestStateMask::FromContractReads(contract));
            }
            joinReads = cycles.Repeats(std::move(reads));
        }
    }

    // Addresses are ascending, so each insert goes at the end via the hint. The components come
    // from the final contracts' direct call targets, not from the callee lists built above.
    auto contracts = std::make_shared<GuestAbiContractMap>();
    std::vector<const GuestAbiContract*> nodeContracts(count);
    for (std::size_t i = 0; i < count; ++i) {
        nodeContracts[i] = &contracts->emplace_hint(contracts->end(), addresses[i], current[i])->second;
    }
    auto components = std::make_shared<GuestAbiInterproceduralResult::ComponentList>(Components(addresses, nodeContracts));
    return GuestAbiInterproceduralResult{std::move(contracts), std::move(components)};
}

}  // namespace kavrel::core::analysis::contracts
