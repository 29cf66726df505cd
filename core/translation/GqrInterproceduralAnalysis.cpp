/*
 * Computes, for a program's GQR function summaries, which GQRs each function may write (its direct
 * writes closed over its callees) and which GQR constants hold on entry to each reachable
 * function. It also chooses roots whose entry GQRs must be taken as unknown. Analyze first builds
 * the write masks, then the set reachable from the roots and the native functions, numbers those
 * functions, and records each one's call sites to other reachable functions. Rounds then alternate
 * two steps: a parallel evaluation of changed callers, which replays each caller's blocks to fill
 * its call-site states, and a sequential meet of those states per callee. Workers in one round
 * share only read-only lookups, and each writes only its own function's call sites.
 */
#include "core/translation/GqrInterproceduralAnalysis.h"

// Entry constants are a fixpoint over the call graph: a function's entry state is the meet of the
// GQR states at all its known call sites, and a call site's state comes from evaluating its caller
// from the caller's own entry state. Every entry state starts with nothing known and only gains
// knowledge, so the rounds settle; each round re-evaluates just the callers whose entry changed.
//
// Functions are numbered by their position among the reachable ones in ascending address order,
// and each keeps its call sites in block and instruction order, so nothing depends on hash order
// or on which worker evaluated what.

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/Errors.h"
#include "core/Parallel.h"

namespace kavrel::core::translation {

namespace {

// Known variables of one program point, sorted by variable number.
class CompactState {
public:
    // Binary search over the sorted entries; the returned pointer points into the vector, so any
    // later Set or Erase may invalidate it.
    const std::uint32_t* Find(std::int32_t variable) const noexcept {
        const auto it = LowerBound(variable);
        return it != entries_.end() && it->first == variable ? &it->second : nullptr;
    }

    // Overwrites an existing entry or inserts at the sorted position, so the entries stay ordered
    // by variable with no duplicates.
    void Set(std::int32_t variable, std::uint32_t value) {
        const auto it = LowerBound(variable);
        if (it != entries_.end() && it->first == variable) {
            // LowerBound yields a const iterator, so the write goes through the index instead.
            entries_[static_cast<std::size_t>(it - entries_.begin())].second = value;
        } else {
            entries_.insert(it, {variable, value});
        }
    }

    // Erasing a variable the state does not hold does nothing.
    void Erase(std::int32_t variable) {
        const auto it = LowerBound(variable);
        if (it != entries_.end() && it->first == variable) entries_.erase(it);
    }

    void Clear() noexcept { entries_.clear(); }

    const std::vector<std::pair<std::int32_t, std::uint32_t>>& Entries() const noexcept { return entries_; }
    // Callers that edit the vector directly must keep it sorted and free of duplicates; removing
    // entries with remove_if does, since it keeps the order of what stays.
    std::vector<std::pair<std::int32_t, std::uint32_t>>& MutableEntries() noexcept { return entries_; }

    // Compares the sorted vectors, so two states are equal exactly when they know the same
    // variables with the same values; the fixpoint below relies on this to detect change.
    bool operator==(const CompactState&) const = default;

private:
    std::vector<std::pair<std::int32_t, std::uint32_t>>::const_iterator LowerBound(std::int32_t variable) const {
        return std::lower_bound(entries_.begin(), entries_.end(), variable,
                                [](const auto& entry, std::int32_t v) { return entry.first < v; });
    }

    std::vector<std::pair<std::int32_t, std::uint32_t>> entries_;
};

// Keeps the entries of `state` that `other` holds with the same value.
void IntersectWith(CompactState& state, const CompactState& other) {
    auto& entries = state.MutableEntries();
    // remove_if keeps the survivors in order, so the result stays sorted; each test is a binary
    // search in other. Example: {2:5, 9:7} intersected with {2:5, 9:8} leaves {2:5}.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&other](const auto& entry) {
                                     const std::uint32_t* v = other.Find(entry.first);
                                     return v == nullptr || *v != entry.second;
                                 }),
                  entries.end());
}

// Up to eight GQR values: bit g of Mask says Values[g] is known, and the readers below ignore
// Values at clear bits.
struct RegisterValues {
    std::uint8_t Mask = 0;
    std::array<std::uint32_t, 8> Values{};
};

// The GQR of a variable: its own number for 0-7, else what the summary says (-1: none).
int GqrOf(const GqrFunctionSummary& summary, std::int32_t variable) noexcept {
    // Numbers 0-7 are the registers themselves; a negative number, or one past the end of the
    // summary's table, stands for no GQR.
    if (variable >= 0 && variable < 8) return variable;
    const auto& indices = summary.VariableGqrIndices();
    if (variable < 0 || static_cast<std::size_t>(variable) >= indices.size()) return -1;
    return indices[static_cast<std::size_t>(variable)];
}

// The value of each GQR in a state, for the registers outside `excluded`. Several variables may
// stand for one register (the register itself and phi'd versions); the register counts as known
// only when they all agree, so no enumeration order decides between two different values.
RegisterValues CollectRegisters(const GqrFunctionSummary& summary, const CompactState& state, std::uint8_t excluded) {
    RegisterValues result;
    // Bits of registers that two variables gave different values. They are cleared from the mask
    // only after the loop, so a third, agreeing variable cannot bring a conflicting register back.
    // Example: gqr2 = 5 and a phi version of gqr2 = 6 leaves gqr2 unknown.
    std::uint8_t conflict = 0;
    for (const auto& [variable, value] : state.Entries()) {
        const int g = GqrOf(summary, variable);
        if (g < 0 || ((excluded >> g) & 1u) != 0) continue;
        const auto bit = static_cast<std::uint8_t>(1u << g);
        const auto i = static_cast<std::size_t>(g);
        if ((result.Mask & bit) != 0 && result.Values[i] != value) conflict = static_cast<std::uint8_t>(conflict | bit);
        result.Mask = static_cast<std::uint8_t>(result.Mask | bit);
        result.Values[i] = value;
    }
    result.Mask = static_cast<std::uint8_t>(result.Mask & ~conflict);
    return result;
}

std::optional<std::uint32_t> TryCompactValue(const GqrSummaryValue& value, const CompactState& state) {
    // A constant operand is always known; a variable is known only when the state holds it; an
    // unknown operand never is.
    if (value.Kind == GqrSummaryValue::ConstantKind) return value.Constant;
    if (value.Kind == GqrSummaryValue::VariableKind) {
        if (const std::uint32_t* v = state.Find(value.Variable)) return *v;
    }
    return std::nullopt;
}

// Results wrap modulo 2^32, as the unsigned arithmetic does; None yields no value.
std::optional<std::uint32_t> TryCompactBinary(GqrBinaryOperation operation, std::uint32_t a, std::uint32_t b) {
    switch (operation) {
        case GqrBinaryOperation::Add: return a + b;
        case GqrBinaryOperation::Subtract: return a - b;
        case GqrBinaryOperation::Or: return a | b;
        case GqrBinaryOperation::And: return a & b;
        case GqrBinaryOperation::Xor: return a ^ b;
        // Only the low five bits of the shift amount count, so a shift by 33 acts as a shift by 1
        // and no shift reaches the undefined width of 32.
        case GqrBinaryOperation::ShiftLeft: return a << (b & 31u);
        case GqrBinaryOperation::RotateLeft: {
            const std::uint32_t n = b & 31u;
            // A rotate by 0 returns a unchanged, because a >> 32 would be undefined. Example: rotl
            // 0x80000001 by 1 gives 0x00000003.
            return n == 0 ? a : (a << n) | (a >> (32u - n));
        }
        case GqrBinaryOperation::ShiftRight: return a >> (b & 31u);
        case GqrBinaryOperation::None: break;
    }
    return std::nullopt;
}

// A fold that yields no value removes the destination, so an earlier value never survives a
// redefinition.
void SetOrKill(CompactState& state, std::int32_t variable, std::optional<std::uint32_t> value) {
    if (value) {
        state.Set(variable, *value);
    } else {
        state.Erase(variable);
    }
}

using MaskLookup = std::unordered_map<std::uint32_t, std::uint8_t>;      // looked up only
using PositionLookup = std::unordered_map<std::uint32_t, std::int32_t>;  // looked up only

// The GQRs a guest call may overwrite: all eight when the target is not an address or has no
// computed write mask, else the callee's mask.
std::uint8_t CallMask(const GqrSummaryInstruction& call, const MaskLookup& masks) {
    if (!call.CallTargetKnown) return 0xFF;
    const auto it = masks.find(call.CallTarget);
    return it == masks.end() ? std::uint8_t{0xFF} : it->second;
}

// Applies one summary instruction to state. exits holds the block exit states of the current
// fixpoint pass; when it is null, every phi makes its destination unknown.
void TransferCompact(const GqrFunctionSummary& summary, const GqrSummaryInstruction& instruction, CompactState& state,
                     const std::vector<CompactState>* exits, const MaskLookup& masks) {
    switch (instruction.Operation) {
        case GqrSummaryOperation::Assign:
            SetOrKill(state, instruction.Destination, TryCompactValue(instruction.Left, state));
            break;
        case GqrSummaryOperation::Binary: {
            const auto left = TryCompactValue(instruction.Left, state);
            const auto right = TryCompactValue(instruction.Right, state);
            SetOrKill(state, instruction.Destination,
                      left && right ? TryCompactBinary(instruction.BinaryOperation, *left, *right) : std::nullopt);
            break;
        }
        case GqrSummaryOperation::Phi: {
            std::optional<std::uint32_t> result;
            // A phi with no sources, or one evaluated without exits, is unknown.
            bool known = exits != nullptr && instruction.PhiSourceCount != 0;
            if (known) {
                for (const GqrPhiSource& source : summary.PhiSources(instruction)) {
                    // A source whose label is no block (-1), or whose index is out of range, makes
                    // the phi unknown.
                    if (source.Predecessor < 0 || static_cast<std::size_t>(source.Predecessor) >= exits->size()) {
                        known = false;
                        break;
                    }
                    // An unvisited predecessor has an empty exit state, so the phi stays unknown
                    // until every predecessor has run and all sources agree. Example: sources 4
                    // and 4 give 4; sources 4 and 5 give unknown.
                    const std::uint32_t* v = (*exits)[static_cast<std::size_t>(source.Predecessor)].Find(source.Variable);
                    if (v == nullptr || (result && *result != *v)) {
                        known = false;
                        break;
                    }
                    result = *v;
                }
            }
            SetOrKill(state, instruction.Destination, known ? result : std::nullopt);
            break;
        }
        case GqrSummaryOperation::Kill:
            state.Erase(instruction.Destination);
            break;
        case GqrSummaryOperation::GuestCall: {
            const std::uint8_t mask = CallMask(instruction, masks);
            // A target that may write every GQR leaves nothing known.
            if (mask == 0xFF) {
                state.Clear();
                break;
            }
            // Only GQRs the callee does not write survive, and they are stored back under their
            // register numbers 0-7; every other variable and every other version of a GQR is
            // dropped. Example: mask 0x01 with gqr0 = 1 and a variable for gqr3 = 7 leaves only
            // gqr3 = 7.
            const RegisterValues kept = CollectRegisters(summary, state, mask);
            state.Clear();
            for (std::int32_t g = 0; g < 8; ++g) {
                if (((kept.Mask >> g) & 1u) != 0) state.Set(g, kept.Values[static_cast<std::size_t>(g)]);
            }
            break;
        }
        case GqrSummaryOperation::IndirectCall:
        // Indirect calls and fences leave nothing known.
        case GqrSummaryOperation::Fence:
            state.Clear();
            break;
        case GqrSummaryOperation::ForgetGqrs: {
            // Drops every variable that stands for a GQR in the instruction's mask, whatever its
            // version; variables that stand for no GQR are kept.
            auto& entries = state.MutableEntries();
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const auto& entry) {
                                             const int g = GqrOf(summary, entry.first);
                                             return g >= 0 && ((instruction.GqrMask >> g) & 1u) != 0;
                                         }),
                          entries.end());
            break;
        }
    }
}

// One reachable function's working data.
struct CompactFunction {
    std::uint32_t Address = 0;
    const GqrFunctionSummary* Summary = nullptr;
    // Entered from code outside the summaries (an explicit root or a native function), so its
    // entry is forced to nothing known.
    bool Root = false;
    // The GQR constants known on entry; it starts with an empty mask and is replaced only when the
    // meet over its call sites changes.
    RegisterValues Entry{};
    std::vector<std::int32_t> CallSiteCallees;  // positions, in block and instruction order
    std::vector<RegisterValues> CallSites;      // the GQRs known at each of them
};

// Records one call site per guest call whose target is a known address among the reachable
// functions, in block and instruction order. EvaluateCompactCaller must apply exactly the same
// filter in the same order, or its site numbers would not match these entries.
void BuildCompactCallSites(CompactFunction& function, const PositionLookup& positions) {
    const GqrFunctionSummary& summary = *function.Summary;
    for (std::size_t b = 0; b < summary.BlockCount(); ++b) {
        for (const GqrSummaryInstruction& instruction : summary.Block(b).Instructions) {
            if (instruction.Operation != GqrSummaryOperation::GuestCall || !instruction.CallTargetKnown) continue;
            const auto it = positions.find(instruction.CallTarget);
            if (it != positions.end()) function.CallSiteCallees.push_back(it->second);
        }
    }
    // The site states hold nothing known until the first evaluation.
    function.CallSites.assign(function.CallSiteCallees.size(), RegisterValues{});
}

// Evaluates one function from its entry state and refreshes the GQR states of its call sites.
void EvaluateCompactCaller(CompactFunction& function, const PositionLookup& positions, const MaskLookup& masks) {
    const GqrFunctionSummary& summary = *function.Summary;
    const std::size_t count = summary.BlockCount();
    // entries and exits hold each block's state at its start and end; visited marks the blocks
    // evaluated at least once in this call.
    std::vector<CompactState> entries(count);
    std::vector<CompactState> exits(count);
    std::vector<bool> visited(count, false);
    CompactState seed;
    // The seed turns the entry constants into a state over variables 0-7.
    for (std::int32_t g = 0; g < 8; ++g) {
        if (((function.Entry.Mask >> g) & 1u) != 0) seed.Set(g, function.Entry.Values[static_cast<std::size_t>(g)]);
    }

    // Bounds the number of passes: 416 for 100 blocks, and 256 for any function with at most 60
    // blocks.
    const std::size_t passLimit = std::max<std::size_t>(256, 4 * count + 16);
    // A function with no blocks counts as settled at once and records no call sites.
    bool settled = count == 0;
    std::vector<const CompactState*> predecessors;
    for (std::size_t pass = 0; pass < passLimit && !settled; ++pass) {
        bool changed = false;
        for (std::size_t b = 0; b < count; ++b) {
            predecessors.clear();
            const GqrSummaryBlock block = summary.Block(b);
            // Only predecessors already evaluated contribute, so a loop's back edge is ignored
            // until its source block has run once.
            for (const std::int32_t p : block.Predecessors) {
                if (p >= 0 && static_cast<std::size_t>(p) < count && visited[static_cast<std::size_t>(p)]) {
                    predecessors.push_back(&exits[static_cast<std::size_t>(p)]);
                }
            }
            CompactState candidate;
            // The entry block starts from the seed met with any evaluated predecessors, such as
            // loop back edges, so a value is kept only when the loop preserves it.
            if (b == static_cast<std::size_t>(summary.EntryBlock())) {
                candidate = seed;
                for (const CompactState* p : predecessors) IntersectWith(candidate, *p);
            } else if (predecessors.empty()) {
                continue;
            } else {
                candidate = *predecessors.front();
                for (std::size_t i = 1; i < predecessors.size(); ++i) IntersectWith(candidate, *predecessors[i]);
            }
            // A change in an entry, an exit or a first visit forces another pass; the fixpoint
            // ends only after a pass in which none of the three happened for any block.
            if (!(candidate == entries[b])) {
                entries[b] = candidate;
                changed = true;
            }
            CompactState state = std::move(candidate);
            for (const GqrSummaryInstruction& instruction : block.Instructions) {
                TransferCompact(summary, instruction, state, &exits, masks);
            }
            if (!(state == exits[b])) {
                exits[b] = std::move(state);
                changed = true;
            }
            if (!visited[b]) {
                visited[b] = true;
                changed = true;
            }
        }
        settled = !changed;
    }
    // When the pass limit runs out, every entry state is dropped, so the call sites below are
    // computed as if nothing were known in any block.
    if (!settled) {
        for (CompactState& entry : entries) entry.Clear();
    }

    // Replays each block from its entry state and takes the GQR state just before each counted
    // call. site advances under the same condition BuildCompactCallSites used to count the sites.
    std::size_t site = 0;
    for (std::size_t b = 0; b < count; ++b) {
        CompactState state = entries[b];
        for (const GqrSummaryInstruction& instruction : summary.Block(b).Instructions) {
            if (instruction.Operation == GqrSummaryOperation::GuestCall && instruction.CallTargetKnown &&
                positions.find(instruction.CallTarget) != positions.end()) {
                // excluded is 0, so all eight GQRs are considered; the call itself is applied
                // afterwards, so its effect reaches only later sites.
                function.CallSites[site++] = CollectRegisters(summary, state, 0);
            }
            TransferCompact(summary, instruction, state, nullptr, masks);
        }
    }
}

// Runs body(i) for i < count, on workers only when there are enough items to pay for them.
void ForEachFunction(std::size_t count, int maxDegree, const std::function<void(std::size_t)>& body) {
    // Below eight items the loop runs on the calling thread, in index order.
    if (count >= 8) {
        ParallelFor(count, maxDegree, body);
    } else {
        for (std::size_t i = 0; i < count; ++i) body(i);
    }
}

// Depth-first walk that adds start and everything reachable from it through summarised callees to
// reachable. Addresses already in the set are not revisited, so one set can be extended from
// several starts.
void ExtendReachable(const GqrSummaryMap& summaries, std::uint32_t start, std::set<std::uint32_t>& reachable) {
    std::vector<std::uint32_t> stack{start};
    while (!stack.empty()) {
        const std::uint32_t address = stack.back();
        stack.pop_back();
        // A callee can be pushed twice before it is visited; the insert check drops the later
        // copy.
        if (!reachable.insert(address).second) continue;
        const auto it = summaries.find(address);
        if (it == summaries.end()) continue;
        for (const std::uint32_t callee : it->second->Callees()) {
            if (summaries.count(callee) != 0 && reachable.count(callee) == 0) stack.push_back(callee);
        }
    }
}

// Only roots that have a summary are walked, and only summarised callees are pushed, so every
// address in the result has a summary.
std::set<std::uint32_t> ComputeReachable(const GqrSummaryMap& summaries, const std::set<std::uint32_t>& roots) {
    std::set<std::uint32_t> reachable;
    for (const std::uint32_t root : roots) {
        if (summaries.count(root) != 0) ExtendReachable(summaries, root, reachable);
    }
    return reachable;
}

// Every address some summary calls, whether or not it has a summary itself.
std::set<std::uint32_t> CalledSet(const GqrSummaryMap& summaries) {
    std::set<std::uint32_t> called;
    for (const auto& [address, summary] : summaries) called.insert(summary->Callees().begin(), summary->Callees().end());
    return called;
}

}  // namespace

// Each function's mask is its own writes ORed with the masks of all its callees, computed as a
// worklist fixpoint over the call graph, cycles included.
std::map<std::uint32_t, std::uint8_t> GqrInterproceduralAnalysis::ComputeWriteMasks(const GqrSummaryMap& summaries,
                                                                                   const GqrNativeWriteMasks& natives) {
    const std::size_t count = summaries.size();
    std::vector<std::uint32_t> addresses;
    std::vector<const GqrFunctionSummary*> functions;
    addresses.reserve(count);
    functions.reserve(count);
    PositionLookup positions;
    for (const auto& [address, summary] : summaries) {
        positions.emplace(address, static_cast<std::int32_t>(addresses.size()));
        addresses.push_back(address);
        functions.push_back(summary.get());
    }

    std::vector<std::uint8_t> own(count);
    std::vector<std::uint8_t> masks(count);
    std::vector<std::vector<std::int32_t>> callees(count);
    std::vector<std::vector<std::int32_t>> callers(count);
    for (std::size_t i = 0; i < count; ++i) {
        const GqrFunctionSummary& summary = *functions[i];
        // An unknown call may write any GQR; the native write mask is added on top.
        std::uint8_t mask = summary.HasUnknownCall() ? std::uint8_t{0xFF} : summary.DirectWriteMask();
        if (const auto native = natives.find(addresses[i]); native != natives.end()) {
            mask = static_cast<std::uint8_t>(mask | native->second);
        }
        for (const std::uint32_t callee : summary.Callees()) {
            const auto it = positions.find(callee);
            // Calling an address that has no summary makes the function count as writing every
            // GQR.
            if (it == positions.end()) {
                mask = 0xFF;
            } else {
                callees[i].push_back(it->second);
                callers[static_cast<std::size_t>(it->second)].push_back(static_cast<std::int32_t>(i));
            }
        }
        own[i] = mask;
        masks[i] = mask;
    }

    // Every function is queued once at the start. Masks only gain bits, so each can change at most
    // eight times and the loop ends. Example: A with own mask 0x01 calling B with 0x04 becomes
    // 0x05, and A's callers are queued again.
    std::deque<std::int32_t> queue;
    std::vector<bool> queued(count, true);
    for (std::size_t i = 0; i < count; ++i) queue.push_back(static_cast<std::int32_t>(i));
    while (!queue.empty()) {
        const auto i = static_cast<std::size_t>(queue.front());
        queue.pop_front();
        queued[i] = false;
        std::uint8_t mask = own[i];
        for (const std::int32_t callee : callees[i]) mask = static_cast<std::uint8_t>(mask | masks[static_cast<std::size_t>(callee)]);
        // An unchanged mask does not requeue the callers.
        if (mask == masks[i]) continue;
        masks[i] = mask;
        for (const std::int32_t caller : callers[i]) {
            // queued keeps each function in the queue at most once.
            if (!queued[static_cast<std::size_t>(caller)]) {
                queued[static_cast<std::size_t>(caller)] = true;
                queue.push_back(caller);
            }
        }
    }

    std::map<std::uint32_t, std::uint8_t> result;
    for (std::size_t i = 0; i < count; ++i) result.emplace_hint(result.end(), addresses[i], masks[i]);
    return result;
}

// Picks roots whose entry GQRs must be taken as unknown: the explicit roots with a summary, every
// summarised candidate that no summary calls, and then, in ascending order, each summarised
// candidate still unreachable from the roots so far. Extending reachability after each added root
// stops candidates reached from it from becoming roots too. Example: candidates X < Y that only
// call each other are both called, so X becomes a root and Y is reached through it.
std::set<std::uint32_t> GqrInterproceduralAnalysis::SelectUnknownEntryRoots(const GqrSummaryMap& summaries,
                                                                           std::span<const std::uint32_t> explicitRoots,
                                                                           std::span<const std::uint32_t> candidates) {
    const std::set<std::uint32_t> called = CalledSet(summaries);
    std::set<std::uint32_t> summarisedCandidates;
    for (const std::uint32_t candidate : candidates) {
        if (summaries.count(candidate) != 0) summarisedCandidates.insert(candidate);
    }
    std::set<std::uint32_t> roots;
    for (const std::uint32_t root : explicitRoots) {
        if (summaries.count(root) != 0) roots.insert(root);
    }
    for (const std::uint32_t candidate : summarisedCandidates) {
        if (called.count(candidate) == 0) roots.insert(candidate);
    }
    std::set<std::uint32_t> reachable = ComputeReachable(summaries, roots);
    for (const std::uint32_t candidate : summarisedCandidates) {
        if (reachable.count(candidate) != 0) continue;
        roots.insert(candidate);
        ExtendReachable(summaries, candidate, reachable);
    }
    return roots;
}

GqrInterproceduralResult GqrInterproceduralAnalysis::Analyze(const GqrSummaryMap& summaries,
                                                             const std::set<std::uint32_t>& roots) {
    // Runs with default options and no native write masks.
    return Analyze(summaries, roots, GqrInterproceduralOptions{});
}

GqrInterproceduralResult GqrInterproceduralAnalysis::Analyze(const GqrSummaryMap& summaries,
                                                             const std::set<std::uint32_t>& roots,
                                                             const GqrInterproceduralOptions& options) {
    // Runs with no native write masks.
    return Analyze(summaries, roots, GqrNativeWriteMasks{}, options);
}

GqrInterproceduralResult GqrInterproceduralAnalysis::Analyze(const GqrSummaryMap& summaries,
                                                             const std::set<std::uint32_t>& roots,
                                                             const GqrNativeWriteMasks& natives,
                                                             const GqrInterproceduralOptions& options) {
    // A degree below 1 means one worker per processor; a round limit below 1 means max(256, 2n +
    // 16) for n summaries, e.g. 2016 for 1000.
    const int maxDegree = options.MaxDegree < 1 ? ProcessorCount() : options.MaxDegree;
    const std::size_t roundLimit = options.RoundLimit < 1 ? std::max<std::size_t>(256, 2 * summaries.size() + 16)
                                                          : static_cast<std::size_t>(options.RoundLimit);

    auto writeMasks = std::make_shared<TranslationOptions::GqrWriteMaskMap>(ComputeWriteMasks(summaries, natives));
    // A hash copy of the write masks, used for the per-call lookups in TransferCompact.
    const MaskLookup masks(writeMasks->begin(), writeMasks->end());
    std::set<std::uint32_t> summarisedRoots;
    for (const std::uint32_t root : roots) {
        if (summaries.count(root) != 0) summarisedRoots.insert(root);
    }
    // Native functions' addresses are entered from code no summary describes.
    std::set<std::uint32_t> entryRoots = summarisedRoots;
    for (const auto& [address, mask] : natives) {
        // Only natives that have a summary can be walked from.
        if (summaries.count(address) != 0) entryRoots.insert(address);
    }
    auto reachable = std::make_shared<std::set<std::uint32_t>>(ComputeReachable(summaries, entryRoots));

    std::vector<CompactFunction> functions;
    functions.reserve(reachable->size());
    PositionLookup positions;
    // Positions follow the set's ascending address order.
    for (const std::uint32_t address : *reachable) {
        positions.emplace(address, static_cast<std::int32_t>(functions.size()));
        CompactFunction function;
        function.Address = address;
        function.Summary = summaries.at(address).get();
        function.Root = entryRoots.count(address) != 0;
        functions.push_back(std::move(function));
    }
    // Each worker writes only its own function and only reads the shared positions.
    ForEachFunction(functions.size(), maxDegree,
                    [&](std::size_t i) { BuildCompactCallSites(functions[i], positions); });

    // Every call site of each callee: (caller position, call-site number), in caller order.
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> sitesByCallee(functions.size());
    std::vector<std::int32_t> worklist;
    for (std::size_t caller = 0; caller < functions.size(); ++caller) {
        const auto& callees = functions[caller].CallSiteCallees;
        for (std::size_t site = 0; site < callees.size(); ++site) {
            sitesByCallee[static_cast<std::size_t>(callees[site])].emplace_back(static_cast<std::int32_t>(caller),
                                                                               static_cast<std::int32_t>(site));
        }
        // Every function with at least one call site is evaluated in the first round.
        if (!callees.empty()) worklist.push_back(static_cast<std::int32_t>(caller));
    }

    std::size_t round = 0;
    std::size_t stillChanging = 0;
    std::vector<std::int32_t> collected;
    std::vector<bool> isCollected(functions.size(), false);
    // Each round evaluates the worklist, then recomputes the entry of every callee those callers
    // call; callees whose entry changed and that have call sites of their own form the next
    // worklist.
    while (!worklist.empty()) {
        // Passing roundLimit raises InvalidOperationError, reporting how many entries changed in
        // the last completed round.
        if (++round > roundLimit) {
            throw InvalidOperationError("Interprocedural compact GQR entry propagation did not converge. Round limit: " +
                                        std::to_string(roundLimit) +
                                        "; functions still changing: " + std::to_string(stillChanging) + ".");
        }
        // Each worker writes only the CallSites of its own function and reads only that function's
        // Entry, so the parallel evaluation needs no locks.
        ForEachFunction(worklist.size(), maxDegree, [&](std::size_t i) {
            EvaluateCompactCaller(functions[static_cast<std::size_t>(worklist[i])], positions, masks);
        });

        collected.clear();
        // Each callee is collected once per round, in the order first met; isCollected is reset as
        // each callee is processed.
        for (const std::int32_t caller : worklist) {
            for (const std::int32_t callee : functions[static_cast<std::size_t>(caller)].CallSiteCallees) {
                if (!isCollected[static_cast<std::size_t>(callee)]) {
                    isCollected[static_cast<std::size_t>(callee)] = true;
                    collected.push_back(callee);
                }
            }
        }

        std::vector<std::int32_t> next;
        stillChanging = 0;
        for (const std::int32_t calleePosition : collected) {
            const auto callee = static_cast<std::size_t>(calleePosition);
            isCollected[callee] = false;
            RegisterValues meet;
            bool first = true;
            // The meet runs over every site of the callee, including those of callers not
            // evaluated this round, whose stored states are still current. A GQR survives only
            // when it has one known value at every site. Example: gqr1 = 3 at one site and 4 at
            // another leaves gqr1 unknown.
            for (const auto& [caller, site] : sitesByCallee[callee]) {
                const RegisterValues& values =
                    functions[static_cast<std::size_t>(caller)].CallSites[static_cast<std::size_t>(site)];
                if (first) {
                    meet = values;
                    first = false;
                } else {
                    std::uint8_t mask = static_cast<std::uint8_t>(meet.Mask & values.Mask);
                    for (std::size_t g = 0; g < 8; ++g) {
                        if (((mask >> g) & 1u) != 0 && meet.Values[g] != values.Values[g]) {
                            mask = static_cast<std::uint8_t>(mask & ~(1u << g));
                        }
                    }
                    meet.Mask = mask;
                }
                // Once nothing is known, further sites cannot add anything.
                if (meet.Mask == 0) break;
            }
            CompactFunction& function = functions[callee];
            // A root is also entered from code the summaries do not describe, so nothing is known
            // on its entry.
            if (function.Root) meet.Mask = 0;
            // Unknown values are zeroed, so a stored entry holds nothing but its known constants.
            for (std::size_t g = 0; g < 8; ++g) {
                if (((meet.Mask >> g) & 1u) == 0) meet.Values[g] = 0;
            }
            // Entries differ when their masks differ or when any known value differs.
            bool differs = meet.Mask != function.Entry.Mask;
            for (std::size_t g = 0; g < 8 && !differs; ++g) {
                differs = ((meet.Mask >> g) & 1u) != 0 && meet.Values[g] != function.Entry.Values[g];
            }
            if (!differs) continue;
            function.Entry = meet;
            ++stillChanging;
            // A changed callee without call sites has nothing to propagate, so it is not
            // re-evaluated.
            if (!function.CallSiteCallees.empty()) next.push_back(calleePosition);
        }
        // A round in which no entry changed ends the propagation.
        if (stillChanging == 0) break;
        worklist = std::move(next);
    }

    auto entryConstants = std::make_shared<GqrInterproceduralResult::EntryConstantMap>();
    // One shared empty map serves every function with no known entry constant, including
    // summarised functions that are not reachable.
    const auto empty = std::make_shared<const TranslationOptions::GqrConstantMap>();
    for (const auto& [address, summary] : summaries) {
        const auto position = positions.find(address);
        if (position == positions.end() || functions[static_cast<std::size_t>(position->second)].Entry.Mask == 0) {
            entryConstants->emplace_hint(entryConstants->end(), address, empty);
            continue;
        }
        const RegisterValues& entry = functions[static_cast<std::size_t>(position->second)].Entry;
        auto constants = std::make_shared<TranslationOptions::GqrConstantMap>();
        for (std::size_t g = 0; g < 8; ++g) {
            // The keys are the register names gqr0 to gqr7.
            if (((entry.Mask >> g) & 1u) != 0) constants->insert_or_assign("gqr" + std::to_string(g), entry.Values[g]);
        }
        entryConstants->emplace_hint(entryConstants->end(), address, std::move(constants));
    }

    // Collects the functions that no summary calls and that are not explicit roots; a native
    // function is included unless some summary calls it.
    const std::set<std::uint32_t> called = CalledSet(summaries);
    auto indirectOnly = std::make_shared<std::vector<std::uint32_t>>();
    for (const auto& [address, summary] : summaries) {
        if (called.count(address) == 0 && summarisedRoots.count(address) == 0) indirectOnly->push_back(address);
    }

    // The result shares the write masks and the reachable set built above.
    return GqrInterproceduralResult{std::move(entryConstants), std::move(writeMasks), std::move(reachable),
                                    std::move(indirectOnly)};
}

}  // namespace kavrel::core::translation
