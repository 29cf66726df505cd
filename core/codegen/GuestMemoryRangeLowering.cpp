#include "core/codegen/GuestMemoryRangeLowering.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/ir/IrRegisterDataFlow.h"

namespace kavrel::core::codegen {

namespace {

using Access = GuestMemoryRangeLowering::Access;
using Plan = GuestMemoryRangeLowering::Plan;

constexpr std::int64_t MaxRangeLength = 4096;
constexpr std::size_t MatrixMemberLimit = 4096;

bool FitsInt32(std::int64_t value) noexcept {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

template <class V>
using IgnoreCaseHashMap = std::unordered_map<std::string, V, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual>;

struct Root {
    std::string Base;
    std::int32_t Delta = 0;
};

// The alias state of one scan: which names hold a known root plus a constant, and how often each
// normalised register has been redefined in a way the scan cannot follow.
class AliasState {
public:
    explicit AliasState(bool normalise) : normalise_(normalise) {}

    Root Lookup(std::string_view name) const {
        if (const auto found = alias_.find(std::string(name)); found != alias_.end()) {
            return found->second;
        }
        if (!normalise_) {
            return Root{std::string(name), 0};
        }
        std::string candidate = GuestMemoryRangeLowering::NormalizeRegisterIdentity(name);
        if (GuestMemoryRangeLowering::IsArchitecturalRegister(name)) {
            if (!EqualsOrdinalIgnoreCase(candidate, name)) {
                if (const auto found = alias_.find(candidate); found != alias_.end()) {
                    return found->second;
                }
            }
            if (const auto epoch = epochs_.find(candidate); epoch != epochs_.end() && epoch->second > 0) {
                candidate += "#" + std::to_string(epoch->second);
            }
        }
        return Root{std::move(candidate), 0};
    }

    void Invalidate(std::string_view name) {
        if (normalise_ && GuestMemoryRangeLowering::IsArchitecturalRegister(name)) {
            std::string normalised = GuestMemoryRangeLowering::NormalizeRegisterIdentity(name);
            ++epochs_[normalised];
            alias_.erase(normalised);
            return;
        }
        alias_.erase(std::string(name));
        DropRootedAt(name);
    }

    void Map(std::string_view name, Root root) {
        if (!normalise_) {
            // Without normalisation a root is the name of the register that holds it, so a name
            // redefined in terms of itself no longer holds that root.
            DropRootedAt(name);
            if (SameRegister(root.Base, name)) {
                alias_.erase(std::string(name));
                return;
            }
        }
        alias_.insert_or_assign(std::string(name), std::move(root));
    }

    void Remove(std::string_view name) {
        alias_.erase(std::string(name));
        if (!normalise_) {
            DropRootedAt(name);
        }
    }

private:
    static bool SameRegister(std::string_view a, std::string_view b) {
        return EqualsOrdinalIgnoreCase(GuestMemoryRangeLowering::NormalizeRegisterIdentity(a),
                                       GuestMemoryRangeLowering::NormalizeRegisterIdentity(b));
    }

    // Without normalisation every version of a guest register shares one place in the generated
    // code, so once any version is redefined, a root naming an earlier version no longer reads
    // the value the aliases were computed from: forget those aliases.
    void DropRootedAt(std::string_view name) {
        if (normalise_ || alias_.empty()) {
            return;
        }
        for (auto it = alias_.begin(); it != alias_.end();) {
            if (SameRegister(it->second.Base, name)) {
                it = alias_.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool normalise_;
    IgnoreCaseHashMap<Root> alias_;
    IgnoreCaseHashMap<int> epochs_;
};

bool TryAffineAdd(const ir::IrBinary& binary, const AliasState& state, Root& result) {
    const ir::IrValue* reg = nullptr;
    const ir::IrValue* constant = nullptr;
    if (binary.Left.IsRegister() && binary.Left.RegisterName && binary.Right.IsConst() && binary.Right.Constant) {
        reg = &binary.Left;
        constant = &binary.Right;
    } else if (binary.Right.IsRegister() && binary.Right.RegisterName && binary.Left.IsConst() &&
               binary.Left.Constant) {
        reg = &binary.Right;
        constant = &binary.Left;
    } else {
        return false;
    }
    if (!FitsInt32(*constant->Constant)) {
        return false;
    }
    Root root = state.Lookup(*reg->RegisterName);
    const std::int64_t sum = *constant->Constant + static_cast<std::int64_t>(root.Delta);
    if (!FitsInt32(sum)) {
        return false;
    }
    result = Root{std::move(root.Base), static_cast<std::int32_t>(sum)};
    return true;
}

// The accesses of a scan by root base (ignoring case), so that the test for an overlapping access
// of the other direction looks only at accesses of the same base.
class OppositeAccessIndex {
public:
    explicit OppositeAccessIndex(const std::vector<const Access*>& accesses) {
        for (const Access* access : accesses) {
            byBase_[access->Address.Base].push_back(access);
        }
    }

    // Another access of the other direction whose bytes meet this one's.
    bool HasOverlappingOppositeAccess(const Access& access) const {
        const auto found = byBase_.find(access.Address.Base);
        if (found == byBase_.end()) {
            return false;
        }
        const std::int64_t start = access.Address.Offset;
        const std::int64_t end = start + access.SizeBytes;
        for (const Access* other : found->second) {
            if (other->IsStore == access.IsStore) {
                continue;
            }
            const std::int64_t otherStart = other->Address.Offset;
            const std::int64_t otherEnd = otherStart + other->SizeBytes;
            if (start < otherEnd && otherStart < end) {
                return true;
            }
        }
        return false;
    }

private:
    IgnoreCaseHashMap<std::vector<const Access*>> byBase_;
};

// Groups of accesses by (root base exact, direction), in order of their first member.
template <class Item, class KeyOf>
std::vector<std::vector<Item>> GroupByClass(const std::vector<Item>& items, KeyOf&& keyOf) {
    std::unordered_map<std::string, std::size_t> loads;
    std::unordered_map<std::string, std::size_t> stores;
    std::vector<std::vector<Item>> groups;
    for (const Item& item : items) {
        const Access& access = keyOf(item);
        auto& index = access.IsStore ? stores : loads;
        const auto [it, added] = index.try_emplace(access.Address.Base, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[it->second].push_back(item);
    }
    return groups;
}

std::string RangeName(int& counter) {
    return "guest_range_" + std::to_string(counter++);
}

ir::IrInstruction MakeResolve(const std::string& name, const std::string& base, std::int32_t minOffset,
                              const Plan& plan) {
    return ir::IrResolveGuestMemoryRange{name, ir::IrValue::Register(base), minOffset, plan.Length, plan.NeedsRead,
                                         plan.NeedsWrite};
}

// One segment of the block layer (no ownership boundary inside); false when nothing was lowered.
bool LowerSegment(const std::vector<ir::IrInstruction>& segment, std::vector<ir::IrInstruction>& output,
                  int& counter, int minimum, bool excludePairedSingles, const KnownConstantMap& known) {
    std::vector<Access> scanned = GuestMemoryRangeLowering::BuildAccesses(segment, true, known);
    if (excludePairedSingles) {
        std::erase_if(scanned, [](const Access& access) { return access.Psq.has_value(); });
    }
    if (scanned.size() < 2) {
        return false;
    }
    std::vector<const Access*> kept;
    kept.reserve(scanned.size());
    for (const Access& access : scanned) {
        kept.push_back(&access);
    }
    const auto groups = GroupByClass(kept, [](const Access* access) -> const Access& { return *access; });
    const OppositeAccessIndex opposite(kept);
    std::vector<std::optional<std::size_t>> planOf(segment.size());
    std::vector<Plan> plans;
    for (const auto& group : groups) {
        if (group.size() < 2 || group.size() < static_cast<std::size_t>(minimum)) {
            continue;
        }
        if (std::any_of(group.begin(), group.end(),
                        [&opposite](const Access* member) { return opposite.HasOverlappingOppositeAccess(*member); })) {
            continue;
        }
        std::int64_t low = std::numeric_limits<std::int64_t>::max();
        std::int64_t high = std::numeric_limits<std::int64_t>::min();
        for (const Access* member : group) {
            low = std::min<std::int64_t>(low, member->Address.Offset);
            high = std::max<std::int64_t>(high, static_cast<std::int64_t>(member->Address.Offset) + member->SizeBytes);
        }
        const std::int64_t length = high - low;
        if (length < 1 || length > MaxRangeLength) {
            continue;
        }
        // The range is resolved from the first member's own base register; when the range start
        // cannot be written against it in 32 bits, the group stays plain.
        if (!FitsInt32(low - group.front()->BaseDelta)) {
            continue;
        }
        Plan plan{RangeName(counter), static_cast<int>(low), static_cast<int>(length), false, false};
        for (const Access* member : group) {
            plan.NeedsRead = plan.NeedsRead || !member->IsStore;
            plan.NeedsWrite = plan.NeedsWrite || member->IsStore;
        }
        for (const Access* member : group) {
            planOf[static_cast<std::size_t>(member->Index)] = plans.size();
        }
        plans.push_back(std::move(plan));
    }
    if (plans.empty()) {
        return false;
    }
    std::vector<const Access*> accessAt(segment.size(), nullptr);
    for (const Access& access : scanned) {
        accessAt[static_cast<std::size_t>(access.Index)] = &access;
    }
    std::vector<bool> placed(plans.size(), false);
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (!planOf[i]) {
            output.push_back(segment[i]);
            continue;
        }
        const Plan& plan = plans[*planOf[i]];
        const Access& access = *accessAt[i];
        if (!placed[*planOf[i]]) {
            placed[*planOf[i]] = true;
            const std::string& base = access.OriginalBase ? *access.OriginalBase : access.Address.Base;
            output.push_back(MakeResolve(plan.Range, base, static_cast<std::int32_t>(plan.MinOffset - access.BaseDelta),
                                         plan));
        }
        output.push_back(GuestMemoryRangeLowering::ToResolved(segment[i], access, plan));
    }
    return true;
}

bool LowerBlockInto(const std::vector<ir::IrInstruction>& instructions, std::vector<ir::IrInstruction>& output,
                    int& counter, int minimum, bool excludePairedSingles, const KnownConstantMap& known) {
    output.reserve(instructions.size());
    std::vector<ir::IrInstruction> pending;
    bool changed = false;
    const auto flush = [&] {
        if (pending.empty()) {
            return;
        }
        const std::size_t mark = output.size();
        if (LowerSegment(pending, output, counter, minimum, excludePairedSingles, known)) {
            changed = true;
        } else {
            output.resize(mark);
            output.insert(output.end(), pending.begin(), pending.end());
        }
        pending.clear();
    };
    for (const ir::IrInstruction& instruction : instructions) {
        if (GuestMemoryRangeLowering::IsOwnershipBoundary(instruction)) {
            flush();
            output.push_back(instruction);
        } else {
            pending.push_back(instruction);
        }
    }
    flush();
    return changed;
}

// Names an instruction defines.
bool DefinesName(const ir::IrInstruction& instruction, std::string_view name) {
    bool found = false;
    ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&](std::string_view defined) {
        found = found || EqualsOrdinalIgnoreCase(defined, name);
    });
    return found;
}

// Whether the instructions between a pair's members may leave the first member's place: they must
// not read the first load's result, and they must not redefine what the first member reads (its
// address base, a stored value) or writes.
bool MayPass(const ir::IrInstruction& between, const ir::IrInstruction& first) {
    if (const auto* load = ir::IrGetIf<ir::IrResolvedLoad>(first)) {
        return !DefinesName(between, load->Destination) && !DefinesName(between, load->OriginalAddress.Base);
    }
    const auto& store = *ir::IrGetIf<ir::IrResolvedStore>(first);
    if (!store.Source.IsRegister() || !store.Source.RegisterName) {
        return !DefinesName(between, store.OriginalAddress.Base);
    }
    return !DefinesName(between, store.OriginalAddress.Base) && !DefinesName(between, *store.Source.RegisterName);
}

// ---- The function-wide layer ------------------------------------------------------------------

using Words = std::vector<std::uint64_t>;

bool TestBit(const Words& set, std::size_t bit) noexcept {
    return ((set[bit / 64] >> (bit % 64)) & 1u) != 0;
}

void SetBit(Words& set, std::size_t bit) noexcept {
    set[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Dominators, reachability (both directions) and cycle flags of the blocks, as bit sets.
class BlockGraph {
public:
    static BlockGraph Build(const ir::IrFunction& function) {
        BlockGraph graph;
        const auto cfg = analysis::ssa::IrCfg::Build(function);
        const std::size_t n = function.Blocks->size();
        graph.count_ = n;
        graph.words_ = (n + 63) / 64;
        // The graph numbers blocks by position, as this class does.
        std::vector<std::vector<int>> successors(n);
        std::vector<std::vector<int>> predecessors(n);
        for (std::size_t b = 0; b < n && b < cfg->BlockCount(); ++b) {
            for (const int target : cfg->SuccessorIndices(static_cast<int>(b))) {
                if (target >= 0 && static_cast<std::size_t>(target) < n) {
                    successors[b].push_back(target);
                    predecessors[static_cast<std::size_t>(target)].push_back(static_cast<int>(b));
                }
            }
        }
        graph.reach_.assign(n, Words(graph.words_, 0));
        graph.reachedBy_.assign(n, Words(graph.words_, 0));
        std::vector<int> stack;
        for (std::size_t b = 0; b < n; ++b) {
            Words& seen = graph.reach_[b];
            SetBit(seen, b);
            stack.assign(1, static_cast<int>(b));
            while (!stack.empty()) {
                const int current = stack.back();
                stack.pop_back();
                for (const int next : successors[static_cast<std::size_t>(current)]) {
                    if (!TestBit(seen, static_cast<std::size_t>(next))) {
                        SetBit(seen, static_cast<std::size_t>(next));
                        stack.push_back(next);
                    }
                }
            }
            for (std::size_t t = 0; t < n; ++t) {
                if (TestBit(seen, t)) {
                    SetBit(graph.reachedBy_[t], b);
                }
            }
        }
        graph.onCycle_.assign(n, false);
        for (std::size_t b = 0; b < n; ++b) {
            for (const int next : successors[b]) {
                if (TestBit(graph.reach_[static_cast<std::size_t>(next)], b)) {
                    graph.onCycle_[b] = true;
                    break;
                }
            }
        }
        const int entry = cfg->IndexOf(cfg->EntryLabel());
        Words all(graph.words_, 0);
        for (std::size_t b = 0; b < n; ++b) {
            SetBit(all, b);
        }
        graph.dominators_.assign(n, all);
        if (entry >= 0) {
            graph.dominators_[static_cast<std::size_t>(entry)].assign(graph.words_, 0);
            SetBit(graph.dominators_[static_cast<std::size_t>(entry)], static_cast<std::size_t>(entry));
        }
        bool changed = true;
        Words next(graph.words_, 0);
        while (changed) {
            changed = false;
            for (std::size_t b = 0; b < n; ++b) {
                if (static_cast<int>(b) == entry) {
                    continue;
                }
                if (predecessors[b].empty()) {
                    std::fill(next.begin(), next.end(), 0);
                } else {
                    next = graph.dominators_[static_cast<std::size_t>(predecessors[b].front())];
                    for (std::size_t p = 1; p < predecessors[b].size(); ++p) {
                        const Words& other = graph.dominators_[static_cast<std::size_t>(predecessors[b][p])];
                        for (std::size_t w = 0; w < graph.words_; ++w) {
                            next[w] &= other[w];
                        }
                    }
                }
                SetBit(next, b);
                if (next != graph.dominators_[b]) {
                    graph.dominators_[b] = next;
                    changed = true;
                }
            }
        }
        return graph;
    }

    bool Dominates(std::size_t a, std::size_t b) const noexcept { return TestBit(dominators_[b], a); }
    bool Reaches(std::size_t a, std::size_t b) const noexcept { return TestBit(reach_[a], b); }
    bool OnCycle(std::size_t b) const noexcept { return onCycle_[b]; }
    std::size_t Count() const noexcept { return count_; }
    std::size_t WordCount() const noexcept { return words_; }
    const Words& ReachableFrom(std::size_t b) const noexcept { return reach_[b]; }
    const Words& Reaching(std::size_t b) const noexcept { return reachedBy_[b]; }

private:
    std::size_t count_ = 0;
    std::size_t words_ = 0;
    std::vector<Words> dominators_;
    std::vector<Words> reach_;
    std::vector<Words> reachedBy_;
    std::vector<bool> onCycle_;
};

struct FunctionAccess {
    std::size_t BlockIndex = 0;
    GuestMemoryRangeLowering::Access Access;
};

struct Site {
    std::size_t BlockIndex = 0;
    int InstructionIndex = 0;
};

// The invalidators of one group, summarised per block: which blocks hold one and, per block, their
// instruction indices in order. Whether one lies on a path between two accesses then costs a few
// word operations instead of a walk over every call of the function.
//
// An invalidator s lies between x and y when s can follow x and y can follow s. In x's own block
// an s below x's index cannot follow x without passing x's range record again (the record
// stands right before x, and a block is left only at its end), so there only the invalidators
// after x count; the rest is as the graph says.
class InvalidatorIndex {
public:
    InvalidatorIndex(const BlockGraph& graph, const std::vector<Site>& sites)
        : graph_(graph), blocks_(graph.WordCount(), 0), indices_(graph.Count()) {
        for (const Site& site : sites) {
            SetBit(blocks_, site.BlockIndex);
            indices_[site.BlockIndex].push_back(site.InstructionIndex);
        }
        for (auto& list : indices_) {
            std::sort(list.begin(), list.end());
        }
    }

    bool OnPath(const FunctionAccess& x, const FunctionAccess& y) const {
        const std::size_t bx = x.BlockIndex;
        const std::size_t by = y.BlockIndex;
        const int xi = x.Access.Index;
        const int yi = y.Access.Index;
        // In x's block, after x: then before y in the same block, or anywhere y's block can be reached.
        if (TestBit(blocks_, bx)) {
            const auto& list = indices_[bx];
            const auto after = std::upper_bound(list.begin(), list.end(), xi);
            if (after != list.end() && (bx == by ? *after < yi : graph_.Reaches(bx, by))) {
                return true;
            }
        }
        // In y's block, reached from x's: before y, or anywhere in it when the block is on a cycle.
        if (bx != by && TestBit(blocks_, by) && graph_.Reaches(bx, by) &&
            (indices_[by].front() < yi || graph_.OnCycle(by))) {
            return true;
        }
        // In a third block on some path from x's block to y's.
        const Words& from = graph_.ReachableFrom(bx);
        const Words& to = graph_.Reaching(by);
        for (std::size_t w = 0; w < blocks_.size(); ++w) {
            std::uint64_t bits = from[w] & to[w] & blocks_[w];
            if (bits == 0) {
                continue;
            }
            if (bx / 64 == w) bits &= ~(std::uint64_t{1} << (bx % 64));
            if (by / 64 == w) bits &= ~(std::uint64_t{1} << (by % 64));
            if (bits != 0) {
                return true;
            }
        }
        return false;
    }

private:
    const BlockGraph& graph_;
    Words blocks_;
    std::vector<std::vector<int>> indices_;
};

struct PlacedResolve {
    int AfterInstructionIndex = -1;
    ir::IrInstruction Resolve;
};

}  // namespace

// ---- Predicates and the access model ----------------------------------------------------------

bool GuestMemoryRangeLowering::IsArchitecturalRegister(std::string_view name) {
    const std::size_t underscore = name.find('_');
    if (underscore != std::string_view::npos) {
        const std::string_view suffix = name.substr(underscore + 1);
        if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        name = name.substr(0, underscore);
    }
    if (name.size() < 2) {
        return false;
    }
    const char first = name[0];
    if (first != 'r' && first != 'R' && first != 'f' && first != 'F') {
        return false;
    }
    std::int32_t number = 0;
    return TryParseInt32(name.substr(1), number) && number >= 0 && number <= 31;
}

std::string GuestMemoryRangeLowering::NormalizeRegisterIdentity(std::string_view name) {
    const std::size_t underscore = name.find('_');
    if (underscore != std::string_view::npos && IsArchitecturalRegister(name)) {
        return std::string(name.substr(0, underscore));
    }
    return std::string(name);
}

std::optional<GuestMemoryRangeLowering::PsqAccess> GuestMemoryRangeLowering::TryParsePsq(const ir::IrCall& call) {
    constexpr std::string_view LoadKnown = "PPC_PsqLKnown_";
    constexpr std::string_view LoadGuarded = "PPC_PsqLKnownGuarded_";
    constexpr std::string_view StoreKnown = "PPC_PsqStKnown_";
    constexpr std::string_view StoreGuarded = "PPC_PsqStKnownGuarded_";
    const std::string_view target = call.Target;
    bool isStore = false;
    if (EqualsOrdinalIgnoreCase(target, "PPC_PsqL") || StartsWithOrdinalIgnoreCase(target, LoadKnown) ||
        StartsWithOrdinalIgnoreCase(target, LoadGuarded)) {
        isStore = false;
    } else if (EqualsOrdinalIgnoreCase(target, "PPC_PsqSt") || StartsWithOrdinalIgnoreCase(target, StoreKnown) ||
               StartsWithOrdinalIgnoreCase(target, StoreGuarded)) {
        isStore = true;
    } else {
        return std::nullopt;
    }
    const auto& arguments = *call.Arguments;
    if (arguments.size() < (isStore ? 4u : 3u)) {
        return std::nullopt;
    }
    if (!ir::IrRegisterDataFlow::TryRegister(arguments[0])) {
        return std::nullopt;
    }
    const ir::IrValue& w = arguments[isStore ? 2 : 1];
    const ir::IrValue& i = arguments[isStore ? 3 : 2];
    if (!w.IsConst() || !w.Constant || static_cast<std::uint64_t>(*w.Constant) > 1u) {
        return std::nullopt;
    }
    // The helper forms need the quantisation register as a number: a register that is not a
    // constant 0-7 cannot be resolved.
    if (!i.IsConst() || !i.Constant || static_cast<std::uint64_t>(*i.Constant) > 7u) {
        return std::nullopt;
    }
    PsqAccess access;
    access.IsStore = isStore;
    access.W = static_cast<std::uint32_t>(*w.Constant);
    access.I = static_cast<std::uint32_t>(*i.Constant);
    const std::string_view guarded = isStore ? StoreGuarded : LoadGuarded;
    const std::string_view known = isStore ? StoreKnown : LoadKnown;
    std::string_view rest;
    if (StartsWithOrdinalIgnoreCase(target, guarded)) {
        access.GuardKnownGqr = true;
        rest = target.substr(guarded.size());
    } else if (StartsWithOrdinalIgnoreCase(target, known)) {
        rest = target.substr(known.size());
    }
    if (!rest.empty()) {
        std::uint32_t value = 0;
        if (TryParseHexUInt32(TrimView(rest), value)) {
            access.KnownGqr = value;
        }
    }
    return access;
}

std::optional<Access> GuestMemoryRangeLowering::Access::TryCreate(const ir::IrInstruction& instruction, int index) {
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        return Access{index, load->Address, load->SizeBytes, false, std::nullopt, std::nullopt, 0};
    }
    if (const auto* store = ir::IrGetIf<ir::IrStore>(instruction)) {
        return Access{index, store->Address, store->SizeBytes, true, std::nullopt, std::nullopt, 0};
    }
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        auto psq = TryParsePsq(*call);
        // A load whose result goes nowhere has no resolved form.
        if (!psq || (!psq->IsStore && IsNullOrWhiteSpace(call->Destination))) {
            return std::nullopt;
        }
        const int size = psq->W == 1 ? 4 : 8;
        const bool isStore = psq->IsStore;
        return Access{index,  ir::IrAddress{*(*call->Arguments)[0].RegisterName, 0}, size, isStore, std::move(psq),
                      std::nullopt, 0};
    }
    return std::nullopt;
}

bool GuestMemoryRangeLowering::IsProvenHardwareRegisterAccess(const ir::IrInstruction& instruction,
                                                              const KnownConstantMap& knownConstants) {
    if (knownConstants.empty()) {
        return false;
    }
    const auto access = Access::TryCreate(instruction, 0);
    if (!access) {
        return false;
    }
    const auto found = knownConstants.find(access->Address.Base);
    if (found == knownConstants.end()) {
        return false;
    }
    const std::uint32_t address = found->second + static_cast<std::uint32_t>(access->Address.Offset);
    return address >= 0xCC000000u && address < 0xCE000000u;
}

bool GuestMemoryRangeLowering::IsMemoryEpochBoundary(const ir::IrInstruction& instruction) {
    if (ir::IrIs<ir::IrIndirectCall>(instruction)) {
        return true;
    }
    const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
    if (call == nullptr) {
        return false;
    }
    const auto effect = analysis::contracts::GuestHelperEffectCatalog::Analyze(*call);
    return effect.GprWriteMask != 0 || (static_cast<std::uint32_t>(effect.BoundaryFlags) & 0xFu) != 0;
}

bool GuestMemoryRangeLowering::IsOwnershipBoundary(const ir::IrInstruction& instruction) {
    return ir::IrIs<ir::IrIndirectCall>(instruction) || ir::IrIs<ir::IrBranch>(instruction) ||
           ir::IrIs<ir::IrJump>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction) ||
           ir::IrIs<ir::IrJumpTable>(instruction) || ir::IrIs<ir::IrReturn>(instruction) ||
           ir::IrIs<ir::IrUndefined>(instruction) ||
           (ir::IrIs<ir::IrCall>(instruction) && IsMemoryEpochBoundary(instruction));
}

bool GuestMemoryRangeLowering::IsMovableAddressCalculation(const ir::IrInstruction& instruction,
                                                           std::optional<std::string_view> blockedName) {
    const auto reads = [&blockedName](const ir::IrValue& value) {
        return blockedName && value.IsRegister() && value.RegisterName &&
               EqualsOrdinalIgnoreCase(*value.RegisterName, *blockedName);
    };
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        return !IsArchitecturalRegister(assign->Destination) && !reads(assign->Value);
    }
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
        return !IsArchitecturalRegister(binary->Destination) && !reads(binary->Left) && !reads(binary->Right);
    }
    return false;
}

std::vector<Access> GuestMemoryRangeLowering::BuildAccesses(const std::vector<ir::IrInstruction>& instructions,
                                                           bool normalise, const KnownConstantMap& knownConstants) {
    std::vector<Access> accesses;
    AliasState state(normalise);
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const ir::IrInstruction& instruction = instructions[i];
        if (!IsProvenHardwareRegisterAccess(instruction, knownConstants)) {
            if (auto access = Access::TryCreate(instruction, static_cast<int>(i))) {
                Root root = state.Lookup(access->Address.Base);
                const std::int64_t offset = static_cast<std::int64_t>(root.Delta) + access->Address.Offset;
                // An offset outside 32 bits signed has no range form: the access stays plain.
                if (FitsInt32(offset)) {
                    access->OriginalBase = access->Address.Base;
                    access->BaseDelta = root.Delta;
                    access->Address = ir::IrAddress{std::move(root.Base), static_cast<std::int32_t>(offset)};
                    accesses.push_back(std::move(*access));
                }
            }
        }
        if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction);
            assign != nullptr && ir::IrRegisterDataFlow::TryRegister(assign->Value)) {
            if (!IsArchitecturalRegister(assign->Destination)) {
                state.Map(assign->Destination, state.Lookup(*assign->Value.RegisterName));
            } else if (!normalise) {
                state.Remove(assign->Destination);
            } else {
                state.Map(NormalizeRegisterIdentity(assign->Destination), state.Lookup(*assign->Value.RegisterName));
            }
            continue;
        }
        if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction);
            binary != nullptr && EqualsOrdinalIgnoreCase(binary->Op, "add")) {
            Root result;
            const bool architectural = IsArchitecturalRegister(binary->Destination);
            if (TryAffineAdd(*binary, state, result) && (normalise || !architectural)) {
                state.Map(normalise && architectural ? NormalizeRegisterIdentity(binary->Destination)
                                                     : binary->Destination,
                          std::move(result));
            } else {
                state.Invalidate(binary->Destination);
            }
            continue;
        }
        ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&state](std::string_view name) { state.Invalidate(name); });
    }
    return accesses;
}

ir::IrInstruction GuestMemoryRangeLowering::ToResolved(const ir::IrInstruction& instruction, const Access& access,
                                                       const Plan& plan) {
    const std::int32_t rangeOffset = static_cast<std::int32_t>(static_cast<std::int64_t>(access.Address.Offset) -
                                                               plan.MinOffset);
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        return ir::IrResolvedLoad{load->Destination, plan.Range, load->Address, rangeOffset, load->SizeBytes};
    }
    if (const auto* store = ir::IrGetIf<ir::IrStore>(instruction)) {
        return ir::IrResolvedStore{plan.Range, store->Address, rangeOffset, store->Source, store->SizeBytes};
    }
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction); call != nullptr && access.Psq) {
        const auto& arguments = *call->Arguments;
        const PsqAccess& psq = *access.Psq;
        if (!psq.IsStore) {
            return ir::IrResolvedPsqLoad{call->Destination, plan.Range, arguments[0], rangeOffset, psq.W, psq.I,
                                         psq.KnownGqr, psq.GuardKnownGqr};
        }
        return ir::IrResolvedPsqStore{plan.Range, arguments[0], rangeOffset, arguments[1], psq.W, psq.I,
                                      psq.KnownGqr, psq.GuardKnownGqr};
    }
    return instruction;
}

// ---- Block layer and pairing ------------------------------------------------------------------

std::vector<ir::IrInstruction> GuestMemoryRangeLowering::LowerBlock(const std::vector<ir::IrInstruction>& instructions,
                                                                    int& rangeCounter, int minimumAccesses,
                                                                    bool excludePairedSingles,
                                                                    const KnownConstantMap& knownConstants) {
    std::vector<ir::IrInstruction> output;
    LowerBlockInto(instructions, output, rangeCounter, minimumAccesses, excludePairedSingles, knownConstants);
    return output;
}

std::vector<ir::IrInstruction> GuestMemoryRangeLowering::CombineAdjacentLoads(
    const std::vector<ir::IrInstruction>& instructions, bool tracesAllowed) {
    std::vector<ir::IrInstruction> output;
    output.reserve(instructions.size());
    const std::size_t n = instructions.size();
    std::size_t i = 0;
    while (i < n) {
        const ir::IrInstruction& first = instructions[i];
        const auto* firstLoad = ir::IrGetIf<ir::IrResolvedLoad>(first);
        const auto* firstStore = ir::IrGetIf<ir::IrResolvedStore>(first);
        std::size_t j = i + 1;
        if (firstLoad != nullptr || firstStore != nullptr) {
            const std::optional<std::string_view> blocked =
                firstLoad != nullptr ? std::optional<std::string_view>(firstLoad->Destination) : std::nullopt;
            while (j < n && ((tracesAllowed && ir::IrIs<ir::IrTracePpc>(instructions[j])) ||
                             (IsMovableAddressCalculation(instructions[j], blocked) && MayPass(instructions[j], first)))) {
                ++j;
            }
        }
        bool paired = false;
        if (j < n && firstLoad != nullptr) {
            if (const auto* second = ir::IrGetIf<ir::IrResolvedLoad>(instructions[j]);
                second != nullptr && second->Range == firstLoad->Range && second->SizeBytes == firstLoad->SizeBytes &&
                (firstLoad->SizeBytes == 2 || firstLoad->SizeBytes == 4) &&
                std::llabs(static_cast<long long>(firstLoad->RangeOffset) - second->RangeOffset) ==
                    firstLoad->SizeBytes) {
                output.insert(output.end(), instructions.begin() + static_cast<std::ptrdiff_t>(i + 1),
                              instructions.begin() + static_cast<std::ptrdiff_t>(j));
                output.push_back(ir::IrResolvedLoadPair{firstLoad->Destination, second->Destination, firstLoad->Range,
                                                        firstLoad->OriginalAddress, second->OriginalAddress,
                                                        std::min(firstLoad->RangeOffset, second->RangeOffset),
                                                        firstLoad->SizeBytes,
                                                        second->RangeOffset < firstLoad->RangeOffset});
                paired = true;
            }
        } else if (j < n && firstStore != nullptr) {
            if (const auto* second = ir::IrGetIf<ir::IrResolvedStore>(instructions[j]);
                second != nullptr && second->Range == firstStore->Range &&
                second->SizeBytes == firstStore->SizeBytes &&
                (firstStore->SizeBytes == 2 || firstStore->SizeBytes == 4) &&
                std::llabs(static_cast<long long>(firstStore->RangeOffset) - second->RangeOffset) ==
                    firstStore->SizeBytes) {
                output.insert(output.end(), instructions.begin() + static_cast<std::ptrdiff_t>(i + 1),
                              instructions.begin() + static_cast<std::ptrdiff_t>(j));
                output.push_back(ir::IrResolvedStorePair{firstStore->Range, firstStore->OriginalAddress,
                                                         second->OriginalAddress,
                                                         std::min(firstStore->RangeOffset, second->RangeOffset),
                                                         firstStore->Source, second->Source, firstStore->SizeBytes,
                                                         second->RangeOffset < firstStore->RangeOffset});
                paired = true;
            }
        }
        if (paired) {
            i = j + 1;
        } else {
            output.push_back(first);
            ++i;
        }
    }
    return output;
}

// ---- Function-wide layer ----------------------------------------------------------------------

ir::IrFunction GuestMemoryRangeLowering::LowerFunctionLiveInRanges(const ir::IrFunction& function, int& rangeCounter,
                                                                   int minimumAccesses, bool tracesAllowed,
                                                                   const KnownConstantMap& knownConstants) {
    const auto& blocks = *function.Blocks;
    const std::size_t blockCount = blocks.size();

    // 1. Definition sites by exact name and by register identity; the memory epoch boundaries.
    IgnoreCaseHashMap<std::vector<Site>> definitions;
    IgnoreCaseHashMap<std::vector<Site>> identityDefinitions;
    std::vector<Site> epochBoundaries;
    for (std::size_t b = 0; b < blockCount; ++b) {
        const auto& instructions = *blocks[b].Instructions;
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            const Site site{b, static_cast<int>(i)};
            ir::IrRegisterDataFlow::ForEachDefinition(instructions[i], [&](std::string_view name) {
                definitions[std::string(name)].push_back(site);
                auto& sites = identityDefinitions[NormalizeRegisterIdentity(name)];
                if (sites.empty() || sites.back().BlockIndex != b || sites.back().InstructionIndex != site.InstructionIndex) {
                    sites.push_back(site);
                }
            });
            if (IsMemoryEpochBoundary(instructions[i])) {
                epochBoundaries.push_back(site);
            }
        }
    }

    // 2. The accesses of every block (paired-single ones take no part here).
    std::vector<std::vector<Access>> blockAccesses(blockCount);
    std::vector<FunctionAccess> accesses;
    for (std::size_t b = 0; b < blockCount; ++b) {
        blockAccesses[b] = BuildAccesses(*blocks[b].Instructions, false, knownConstants);
        for (const Access& access : blockAccesses[b]) {
            if (!access.Psq) {
                accesses.push_back(FunctionAccess{b, access});
            }
        }
    }

    // 3. Groups by base and direction.
    std::vector<std::size_t> order(accesses.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto groups =
        GroupByClass(order, [&accesses](std::size_t i) -> const Access& { return accesses[i].Access; });
    const auto minimum = static_cast<std::size_t>(std::max(minimumAccesses, 0));
    if (std::none_of(groups.begin(), groups.end(),
                     [minimum](const std::vector<std::size_t>& group) { return group.size() >= minimum; })) {
        return function;
    }

    // 4. The graph.
    const BlockGraph graph = BlockGraph::Build(function);

    std::vector<const Access*> allAccesses;
    allAccesses.reserve(accesses.size());
    for (const FunctionAccess& access : accesses) {
        allAccesses.push_back(&access.Access);
    }
    const OppositeAccessIndex opposite(allAccesses);

    std::vector<std::vector<PlacedResolve>> placed(blockCount);
    std::vector<std::unordered_map<int, Plan>> planAt(blockCount);
    bool anyPlaced = false;

    // 5. Each group.
    for (const auto& group : groups) {
        if (group.size() < minimum || group.empty()) {
            continue;
        }
        const std::string& base = accesses[group.front()].Access.Address.Base;
        const bool isStore = accesses[group.front()].Access.IsStore;
        if (std::any_of(group.begin(), group.end(), [&](std::size_t m) {
                return opposite.HasOverlappingOppositeAccess(accesses[m].Access);
            })) {
            continue;
        }
        std::vector<Site> invalidators = epochBoundaries;
        if (const auto found = identityDefinitions.find(NormalizeRegisterIdentity(base));
            found != identityDefinitions.end()) {
            invalidators.insert(invalidators.end(), found->second.begin(), found->second.end());
        }
        if (const auto found = definitions.find(base); found != definitions.end()) {
            if (found->second.size() != 1) {
                continue;
            }
            const Site& definition = found->second.front();
            const bool allAfter = std::all_of(group.begin(), group.end(), [&](std::size_t m) {
                const FunctionAccess& member = accesses[m];
                return definition.BlockIndex == member.BlockIndex
                           ? definition.InstructionIndex < member.Access.Index
                           : graph.Dominates(definition.BlockIndex, member.BlockIndex);
            });
            if (!allAfter) {
                continue;
            }
        }
        const InvalidatorIndex invalidatorIndex(graph, invalidators);
        const std::size_t count = group.size();
        std::vector<std::int8_t> matrix;
        if (count <= MatrixMemberLimit) {
            matrix.assign(count * count, 0);
        }
        const auto compatible = [&](std::size_t px, std::size_t py) {
            if (!matrix.empty()) {
                std::int8_t& known = matrix[px * count + py];
                if (known != 0) {
                    return known > 0;
                }
            }
            const FunctionAccess& x = accesses[group[px]];
            const FunctionAccess& y = accesses[group[py]];
            const bool dominates = x.BlockIndex == y.BlockIndex ? y.Access.Index >= x.Access.Index
                                                                : graph.Dominates(x.BlockIndex, y.BlockIndex);
            const bool result = dominates && !invalidatorIndex.OnPath(x, y);
            if (!matrix.empty()) {
                matrix[px * count + py] = result ? 1 : -1;
            }
            return result;
        };

        // 6. Selection. An anchor's accepted set changes only when one of its accepted members is
        //    taken by another range, so each anchor keeps its set until then.
        std::vector<bool> alive(count, true);
        std::size_t aliveCount = count;
        std::vector<std::vector<std::size_t>> accepted(count);
        std::vector<bool> fresh(count, false);
        std::vector<std::vector<std::size_t>> acceptedBy(count);
        std::vector<std::tuple<std::int64_t, int, std::size_t>> candidates;
        const auto select = [&](std::size_t anchor) {
            const Access& a = accesses[group[anchor]].Access;
            candidates.clear();
            for (std::size_t y = 0; y < count; ++y) {
                if (alive[y] && compatible(anchor, y)) {
                    const Access& c = accesses[group[y]].Access;
                    // Nearest first; equal distances by instruction index, then in function order.
                    candidates.emplace_back(std::llabs(static_cast<long long>(c.Address.Offset) - a.Address.Offset),
                                            c.Index, y);
                }
            }
            std::sort(candidates.begin(), candidates.end());
            std::int64_t low = a.Address.Offset;
            std::int64_t high = static_cast<std::int64_t>(a.Address.Offset) + a.SizeBytes;
            std::vector<std::size_t>& result = accepted[anchor];
            result.clear();
            for (const auto& candidate : candidates) {
                const Access& c = accesses[group[std::get<2>(candidate)]].Access;
                const std::int64_t newLow = std::min<std::int64_t>(low, c.Address.Offset);
                const std::int64_t newHigh = std::max<std::int64_t>(high, static_cast<std::int64_t>(c.Address.Offset) +
                                                                              c.SizeBytes);
                if (newHigh - newLow <= MaxRangeLength) {
                    low = newLow;
                    high = newHigh;
                    result.push_back(std::get<2>(candidate));
                    acceptedBy[std::get<2>(candidate)].push_back(anchor);
                }
            }
            fresh[anchor] = true;
        };
        while (aliveCount >= minimum && aliveCount > 0) {
            std::optional<std::size_t> winner;
            std::size_t winnerSize = 0;
            for (std::size_t anchor = 0; anchor < count; ++anchor) {
                if (!alive[anchor]) {
                    continue;
                }
                if (!fresh[anchor]) {
                    select(anchor);
                }
                if (accepted[anchor].size() > winnerSize) {
                    winner = anchor;
                    winnerSize = accepted[anchor].size();
                }
            }
            if (!winner || winnerSize < minimum || winnerSize == 0) {
                break;
            }
            const FunctionAccess& anchor = accesses[group[*winner]];
            std::int64_t low = std::numeric_limits<std::int64_t>::max();
            std::int64_t high = std::numeric_limits<std::int64_t>::min();
            for (const std::size_t m : accepted[*winner]) {
                const Access& member = accesses[group[m]].Access;
                low = std::min<std::int64_t>(low, member.Address.Offset);
                high = std::max<std::int64_t>(high, static_cast<std::int64_t>(member.Address.Offset) + member.SizeBytes);
            }
            const Plan plan{RangeName(rangeCounter), static_cast<int>(low), static_cast<int>(high - low), !isStore,
                            isStore};
            placed[anchor.BlockIndex].push_back(
                PlacedResolve{anchor.Access.Index - 1, MakeResolve(plan.Range, base, plan.MinOffset, plan)});
            anyPlaced = true;
            const std::vector<std::size_t> taken = accepted[*winner];
            for (const std::size_t m : taken) {
                const FunctionAccess& member = accesses[group[m]];
                planAt[member.BlockIndex].insert_or_assign(member.Access.Index, plan);
                alive[m] = false;
                --aliveCount;
                for (const std::size_t holder : acceptedBy[m]) {
                    fresh[holder] = false;
                }
            }
        }
    }

    // 6. Nothing placed.
    if (!anyPlaced) {
        return function;
    }

    // 7. Rebuild the blocks that changed.
    std::vector<ir::IrBasicBlock> rebuilt;
    rebuilt.reserve(blockCount);
    for (std::size_t b = 0; b < blockCount; ++b) {
        const ir::IrBasicBlock& block = blocks[b];
        if (placed[b].empty() && planAt[b].empty()) {
            rebuilt.push_back(block);
            continue;
        }
        const auto& instructions = *block.Instructions;
        std::unordered_map<int, const Access*> accessAt;
        for (const Access& access : blockAccesses[b]) {
            accessAt.emplace(access.Index, &access);
        }
        int lastLeadingPhi = -1;
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            if (ir::IrIs<ir::IrPhi>(instructions[i])) {
                lastLeadingPhi = static_cast<int>(i);
            } else if (!ir::IrIs<ir::IrComment>(instructions[i]) && !ir::IrIs<ir::IrTracePpc>(instructions[i])) {
                break;
            }
        }
        std::unordered_map<int, std::vector<const ir::IrInstruction*>> resolvesAfter;
        for (const PlacedResolve& resolve : placed[b]) {
            const int after = resolve.AfterInstructionIndex;
            const bool keep = after >= 0 && (after > lastLeadingPhi ||
                                             !ir::IrIs<ir::IrPhi>(instructions[static_cast<std::size_t>(after)]));
            resolvesAfter[keep ? after : lastLeadingPhi].push_back(&resolve.Resolve);
        }
        std::vector<ir::IrInstruction> output;
        output.reserve(instructions.size() + placed[b].size());
        if (const auto first = resolvesAfter.find(-1); first != resolvesAfter.end()) {
            for (const ir::IrInstruction* resolve : first->second) output.push_back(*resolve);
        }
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            const int index = static_cast<int>(i);
            const auto plan = planAt[b].find(index);
            const auto access = accessAt.find(index);
            if (plan != planAt[b].end() && access != accessAt.end()) {
                output.push_back(ToResolved(instructions[i], *access->second, plan->second));
            } else {
                output.push_back(instructions[i]);
            }
            if (const auto after = resolvesAfter.find(index); after != resolvesAfter.end()) {
                for (const ir::IrInstruction* resolve : after->second) output.push_back(*resolve);
            }
        }
        rebuilt.push_back(ir::IrBasicBlock{block.Label,
                                           ir::MakeIrInstructionList(CombineAdjacentLoads(output, tracesAllowed))});
    }
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(rebuilt))};
}

std::vector<ir::IrResolveGuestMemoryRange> GuestMemoryRangeLowering::CollectRangeDeclarations(
    const ir::IrFunction& function) {
    std::vector<ir::IrResolveGuestMemoryRange> declarations;
    std::unordered_map<std::string, bool> seen;
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (const auto* range = ir::IrGetIf<ir::IrResolveGuestMemoryRange>(instruction);
                range != nullptr && seen.try_emplace(range->Destination, true).second) {
                declarations.push_back(*range);
            }
        }
    }
    std::sort(declarations.begin(), declarations.end(),
              [](const auto& a, const auto& b) { return a.Destination < b.Destination; });
    return declarations;
}

// ---- Entry point ------------------------------------------------------------------------------

ir::IrFunction GuestMemoryRangeLowering::Lower(const ir::IrFunction& function, int minimumAccesses, bool tracesAllowed,
                                               bool excludePairedSingles) {
    int counter = 0;
    const KnownConstantMap known = PreEmissionIrFacts::BuildKnownUIntConstants(function);
    const ir::IrFunction wide = LowerFunctionLiveInRanges(function, counter, minimumAccesses, tracesAllowed, known);
    bool changed = !(wide == function);
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(wide.Blocks->size());
    for (const ir::IrBasicBlock& block : *wide.Blocks) {
        std::vector<ir::IrInstruction> lowered;
        if (!LowerBlockInto(*block.Instructions, lowered, counter, minimumAccesses, excludePairedSingles, known)) {
            blocks.push_back(block);
            continue;
        }
        changed = true;
        blocks.push_back(
            ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(CombineAdjacentLoads(lowered, tracesAllowed))});
    }
    if (!changed) {
        return function;
    }
    return ir::IrFunction{wide.Name, wide.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::codegen
