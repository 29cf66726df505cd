// The access model and the block-local half of the guest memory range lowering (the function-wide
// half is GuestMemoryLiveInRanges.cpp), and the whole pass:
//
// 1. Known constants of the function (hardware register accesses stay plain).
// 2. The function-wide layer.
// 3. Per block, each run of instructions between ownership boundaries: its accesses against their
//    roots (SSA versions of a register share one root until it is redefined beyond a constant
//    offset), grouped by (root, direction); a group large enough, with no overlapping access of the
//    other direction and fitting the length limit, becomes one range placed before its first member.
// 4. Adjacent resolved halves of one range become pairs.

#include "core/codegen/GuestMemoryRangeLowering.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/codegen/GuestMemoryRangeGroups.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::codegen {

namespace {

using namespace guest_ranges;

// Every narrowing to std::int32_t in this file goes through this check first. For example,
// 0x7FFFFFFF passes and 0x80000000 fails, so that offset, delta or access stays plain instead of
// wrapping.
bool FitsInt32(std::int64_t value) noexcept {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// An access written as Base+Offset is recorded against its root as Root.Base with offset
// Delta+Offset. Delta is the constant the scan has added on the way from the root to the register
// that forms the address.
struct Root {
    std::string Base;
    std::int32_t Delta = 0;
};

// The alias state of one scan: which names hold a known root plus a constant, and how often each
// normalised register has been redefined in a way the scan cannot follow.
class AliasState {
public:
    // The flag picks one of two naming models. With normalisation, versions of an architectural
    // register fold into one normalised name plus an epoch suffix. Without it, each name stands
    // for itself and aliases rooted at a register are dropped when it is redefined.
    explicit AliasState(bool normalise) : normalise_(normalise) {}

    // Lookup order: an exact alias first, then the name itself with delta 0 when not normalising.
    // Otherwise it tries the normalised name. For example, "r3_2" has no alias of its own, so it
    // tries "r3". If "r3" has no alias but has been invalidated twice, the root is "r3#2".
    Root Lookup(std::string_view name) const {
        if (const auto found = alias_.find(name); found != alias_.end()) {
            return found->second;
        }
        if (!normalise_) {
            return Root{std::string(name), 0};
        }
        std::string candidate = GuestMemoryRangeLowering::NormalizeRegisterIdentity(name);
        if (GuestMemoryRangeLowering::IsArchitecturalRegister(name)) {
            // The normalised alias is tried only when it differs from the name, because the exact
            // name was already looked up above.
            if (!EqualsOrdinalIgnoreCase(candidate, name)) {
                if (const auto found = alias_.find(candidate); found != alias_.end()) {
                    return found->second;
                }
            }
            // The epoch suffix gives accesses before and after an untracked redefinition of one
            // register different roots, so they never fall into the same group. Non-architectural
            // names never get a suffix.
            if (const auto epoch = epochs_.find(candidate); epoch != epochs_.end() && epoch->second > 0) {
                candidate += "#" + std::to_string(epoch->second);
            }
        }
        return Root{std::move(candidate), 0};
    }

    // With normalisation, aliases already holding the old root keep that root string, and later
    // lookups of the register get the next epoch. Both sides stay valid without a sweep of the
    // map.
    void Invalidate(std::string_view name) {
        if (normalise_ && GuestMemoryRangeLowering::IsArchitecturalRegister(name)) {
            std::string normalised = GuestMemoryRangeLowering::NormalizeRegisterIdentity(name);
            ++epochs_[normalised];
            alias_.erase(normalised);
            return;
        }
        // The non-normalised path, or a name that is not architectural: forget the name's own
        // alias and, only when not normalising, every alias rooted at it.
        Erase(name);
        DropRootedAt(name);
    }

    // A later Map for the same name replaces the earlier root, because insert_or_assign
    // overwrites.
    void Map(std::string_view name, Root root) {
        if (!normalise_) {
            // Without normalisation a root is the name of the register that holds it, so a name
            // redefined in terms of itself no longer holds that root.
            DropRootedAt(name);
            if (SameRegister(root.Base, name)) {
                Erase(name);
                return;
            }
        }
        alias_.insert_or_assign(std::string(name), std::move(root));
    }

    // Used for copies into an architectural register without normalisation. The destination is
    // then untracked, as if it were a fresh root of its own.
    void Remove(std::string_view name) {
        Erase(name);
        if (!normalise_) {
            DropRootedAt(name);
        }
    }

private:
    // The find and erase honour the map's case-insensitive hash and equality, so "R3" erases an
    // entry stored as "r3".
    void Erase(std::string_view name) {
        if (const auto found = alias_.find(name); found != alias_.end()) alias_.erase(found);
    }

    // The two names are compared after normalising both and ignoring case, so "r3_1" and "R3_4"
    // count as the same register.
    static bool SameRegister(std::string_view a, std::string_view b) {
        return EqualsOrdinalIgnoreCase(GuestMemoryRangeLowering::NormalizeRegisterIdentity(a),
                                       GuestMemoryRangeLowering::NormalizeRegisterIdentity(b));
    }

    // Without normalisation every version of a guest register shares one place in the generated
    // code, so once any version is redefined, a root naming an earlier version no longer reads
    // the value the aliases were computed from: forget those aliases.
    void DropRootedAt(std::string_view name) {
        // A normalising state never needs the sweep, because epochs separate the roots. An empty
        // map skips the linear walk.
        if (normalise_ || alias_.empty()) {
            return;
        }
        // The loop visits every alias, so the cost grows with the number of live aliases on each
        // redefinition.
        for (auto it = alias_.begin(); it != alias_.end();) {
            if (SameRegister(it->second.Base, name)) {
                it = alias_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Fixed at construction; it decides which branch each method takes for the whole scan.
    bool normalise_;
    // Maps a name, exact or normalised, to the root plus constant it is known to hold.
    IgnoreCaseHashMap<Root> alias_;
    // Counts untracked redefinitions per normalised register. It is written only when normalising.
    IgnoreCaseHashMap<int> epochs_;
};

// Compares the hardware base of the name with "lr" and "ctr", ignoring case.
bool IsLinkOrCounter(std::string_view name) {
    const std::string_view base = ir::RegisterNameUtils::HardwareBaseSpan(name);
    return EqualsOrdinalIgnoreCase(base, "lr") || EqualsOrdinalIgnoreCase(base, "ctr");
}

// Follows only register+constant, in either operand order. For example, if r4 holds root "r1" with
// delta 16, then "add t, r4, 8" yields root "r1" with delta 24. A register+register or
// constant+constant add returns false, and the caller invalidates the destination.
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
    // Both the constant and the summed delta must fit in 32 bits. The sum itself is taken in 64
    // bits, so it cannot overflow here.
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

// One segment of the block layer (no ownership boundary inside); false when nothing was lowered.
bool LowerSegment(std::span<const ir::IrInstruction> segment, std::vector<ir::IrInstruction>& output,
                  int& counter, int minimum, bool excludePairedSingles, const KnownConstantMap& known) {
    // The block layer always normalises, so versions of one architectural register share a root
    // between redefinitions.
    std::vector<Access> scanned = GuestMemoryRangeLowering::BuildAccesses(segment, true, known);
    if (excludePairedSingles) {
        // Excluded quantised calls are dropped before grouping, so they never join or block a
        // group.
        std::erase_if(scanned, [](const Access& access) { return access.Psq.has_value(); });
    }
    // Two accesses are the least any block range needs, whatever the minimum.
    if (scanned.size() < 2) {
        return false;
    }
    // The group and index hold pointers into scanned, so scanned must not change size from here
    // on.
    std::vector<const Access*> kept;
    kept.reserve(scanned.size());
    for (const Access& access : scanned) {
        kept.push_back(&access);
    }
    // GroupByClass keys on the exact base string while OppositeAccessIndex ignores case. A group
    // is therefore all loads or all stores of one root spelled one way.
    const auto groups = GroupByClass(kept, [](const Access* access) -> const Access& { return *access; });
    const OppositeAccessIndex opposite(kept);
    // Indexed by position in the segment: Access::Index is the loop index BuildAccesses gave each
    // access within this span.
    std::vector<std::optional<std::size_t>> planOf(segment.size());
    std::vector<Plan> plans;
    for (const auto& group : groups) {
        if (group.size() < 2 || group.size() < static_cast<std::size_t>(minimum)) {
            continue;
        }
        // One overlap anywhere in the group keeps the whole group plain. For example, a 4-byte
        // load at 8 and a 2-byte store at 10 on the same base meet, since 8 < 12 and 10 < 12.
        if (std::any_of(group.begin(), group.end(),
                        [&opposite](const Access* member) { return opposite.HasOverlappingOppositeAccess(*member); })) {
            continue;
        }
        // The range spans from the lowest start to the highest end. For example, 4-byte loads at
        // offsets 0 and 12 give low 0, high 16 and length 16.
        std::int64_t low = std::numeric_limits<std::int64_t>::max();
        std::int64_t high = std::numeric_limits<std::int64_t>::min();
        for (const Access* member : group) {
            low = std::min<std::int64_t>(low, member->Address.Offset);
            high = std::max<std::int64_t>(high, static_cast<std::int64_t>(member->Address.Offset) + member->SizeBytes);
        }
        const std::int64_t length = high - low;
        // This bound also rejects zero-size groups, and it keeps the narrowing of low and length
        // to int below safe.
        if (length < 1 || length > MaxRangeLength) {
            continue;
        }
        // The range is resolved from the first member's own base register; when the range start
        // cannot be written against it in 32 bits, the group stays plain.
        if (!FitsInt32(low - group.front()->BaseDelta)) {
            continue;
        }
        // RangeName advances the shared counter, so names stay unique across segments, blocks and
        // the function-wide layer. A group has one direction, so the loop below sets exactly one
        // of the two flags.
        Plan plan{RangeName(counter), static_cast<int>(low), static_cast<int>(length), false, false};
        for (const Access* member : group) {
            plan.NeedsRead = plan.NeedsRead || !member->IsStore;
            plan.NeedsWrite = plan.NeedsWrite || member->IsStore;
        }
        // Marks each member's position with the index the plan is about to take in plans.
        for (const Access* member : group) {
            planOf[static_cast<std::size_t>(member->Index)] = plans.size();
        }
        plans.push_back(std::move(plan));
    }
    // Every group was rejected, and the caller keeps the segment as it was.
    if (plans.empty()) {
        return false;
    }
    // Every position with a plan has an access here, because planOf was filled only from access
    // indices.
    std::vector<const Access*> accessAt(segment.size(), nullptr);
    for (const Access& access : scanned) {
        accessAt[static_cast<std::size_t>(access.Index)] = &access;
    }
    // Positions are walked in order and each plan's resolve is emitted once, so it lands directly
    // before the group's first member and ahead of all the others.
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
            // The resolve reads the register the first member actually names, with the root offset
            // undone. For example, the member reads r5+4 where r5 = r1+24, giving root offset 28
            // and BaseDelta 24. If MinOffset is 28, the resolve is r5 at 4.
            const std::string& base = access.OriginalBase ? *access.OriginalBase : access.Address.Base;
            output.push_back(MakeResolve(plan.Range, base, static_cast<std::int32_t>(plan.MinOffset - access.BaseDelta),
                                         plan));
        }
        // The member itself is rewritten to its range-relative form. Positions without a plan were
        // copied unchanged above.
        output.push_back(GuestMemoryRangeLowering::ToResolved(segment[i], access, plan));
    }
    return true;
}

// An upper bound of the accesses of a list: its loads, stores and quantised access calls.
std::size_t CountPossibleAccesses(std::span<const ir::IrInstruction> instructions) {
    // This is only an upper bound: TryCreate still rejects quantised loads with no destination,
    // and BuildAccesses drops hardware register accesses and offsets beyond 32 bits.
    std::size_t count = 0;
    for (const ir::IrInstruction& instruction : instructions) {
        const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
        count += ir::IrIs<ir::IrLoad>(instruction) || ir::IrIs<ir::IrStore>(instruction) ||
                         (call != nullptr && GuestMemoryRangeLowering::TryParsePsq(*call))
                     ? 1
                     : 0;
    }
    return count;
}

// The accesses a range of the block layer needs (the function-wide layer takes a lone access when
// the minimum allows it).
std::size_t BlockRangeAccesses(int minimumAccesses) {
    // For example, minimum 0 or 1 gives 2, and minimum 3 gives 3.
    return static_cast<std::size_t>(std::max(minimumAccesses, 2));
}

// Lowers the segments between ownership boundaries; the output is written only when some segment
// lowers (false, and nothing written, otherwise), since most blocks keep every instruction.
bool LowerBlockInto(const std::vector<ir::IrInstruction>& instructions, std::vector<ir::IrInstruction>& output,
                    int& counter, int minimum, bool excludePairedSingles, const KnownConstantMap& known) {
    const std::span<const ir::IrInstruction> all(instructions);
    // Invariant: output holds instructions [0, copied) of the block, in lowered form where
    // lowered. Nothing at or after copied has been written yet.
    std::size_t copied = 0;  // instructions before this index are in the output
    std::size_t start = 0;
    bool changed = false;
    const auto lower = [&](std::size_t end) {
        // A cheap count first skips building accesses for segments that cannot reach the minimum.
        if (CountPossibleAccesses(all.subspan(start, end - start)) < BlockRangeAccesses(minimum)) return;
        std::vector<ir::IrInstruction> lowered;
        if (!LowerSegment(all.subspan(start, end - start), lowered, counter, minimum, excludePairedSingles, known)) {
            return;
        }
        if (!changed) {
            changed = true;
            // The reserve cannot underflow: the lowered segment holds every segment instruction
            // plus one resolve per range.
            output.reserve(instructions.size() + lowered.size() - (end - start));
        }
        // Copies the untouched stretch since the last lowered segment, including any boundary
        // instructions in it, before this segment's lowered form.
        output.insert(output.end(), all.begin() + static_cast<std::ptrdiff_t>(copied),
                      all.begin() + static_cast<std::ptrdiff_t>(start));
        std::move(lowered.begin(), lowered.end(), std::back_inserter(output));
        copied = end;
    };
    // A boundary ends the segment before it and belongs to no segment. Setting start past it
    // leaves it to the next copy.
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        if (GuestMemoryRangeLowering::IsOwnershipBoundary(instructions[i])) {
            lower(i);
            start = i + 1;
        }
    }
    // The tail after the last boundary, or the whole block when there is none.
    lower(instructions.size());
    // Only a changed block is completed; an unchanged one leaves output empty for the caller.
    if (changed) output.insert(output.end(), all.begin() + static_cast<std::ptrdiff_t>(copied), all.end());
    return changed;
}

// Names an instruction defines.
bool DefinesName(const ir::IrInstruction& instruction, std::string_view name) {
    // Visits every definition of the instruction and compares each with the name, ignoring case.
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
    // The in-between instructions end up before the pair, ahead of where the first member
    // executed, so they must not redefine what it reads or writes. MayPass is called only when
    // first is a resolved load or store, which the store dereference below relies on.
    if (const auto* load = ir::IrGetIf<ir::IrResolvedLoad>(first)) {
        return !DefinesName(between, load->Destination) && !DefinesName(between, load->OriginalAddress.Base);
    }
    const auto& store = *ir::IrGetIf<ir::IrResolvedStore>(first);
    // A constant source has no register to guard, so only the address base is checked.
    if (!store.Source.IsRegister() || !store.Source.RegisterName) {
        return !DefinesName(between, store.OriginalAddress.Base);
    }
    return !DefinesName(between, store.OriginalAddress.Base) && !DefinesName(between, *store.Source.RegisterName);
}

}  // namespace

// ---- Predicates and the access model ----------------------------------------------------------

bool GuestMemoryRangeLowering::IsArchitecturalRegister(std::string_view name) {
    // Only the first underscore counts, and everything after it must be digits. For example,
    // "r3_12" and "F31" pass, "r3_a" fails and "r32" fails the 0-31 range. A lone letter fails the
    // size check.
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

// For example, "r3_7" becomes "r3". "tmp_1" stays as written because it is not architectural, and
// "r3" has no underscore to strip.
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
    // The bare names and the prefixed families are accepted. A prefixed name may carry a hex
    // suffix, read below.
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
    // A store needs address, source, W and I. A load needs address, W and I, which gives the
    // argument indices used below.
    if (arguments.size() < (isStore ? 4u : 3u)) {
        return std::nullopt;
    }
    if (!ir::IrRegisterDataFlow::TryRegister(arguments[0])) {
        return std::nullopt;
    }
    const ir::IrValue& w = arguments[isStore ? 2 : 1];
    const ir::IrValue& i = arguments[isStore ? 3 : 2];
    // Casting to unsigned turns a negative constant into a huge value, so only 0 and 1 pass.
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
    // A bare helper name leaves rest empty, so KnownGqr stays unset. A suffix that fails to parse
    // as hex also leaves it unset, but the access is still returned.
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

// Index records the instruction's position for the caller. The last two fields start empty and
// zero and are filled by BuildAccesses once the root is known.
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
        // W picks the byte span: 1 gives 4 bytes, and anything else accepted gives 8.
        const int size = psq->W == 1 ? 4 : 8;
        const bool isStore = psq->IsStore;
        // The address is the first argument at offset 0. TryParsePsq already checked that it is a
        // register.
        return Access{index,  ir::IrAddress{*(*call->Arguments)[0].RegisterName, 0}, size, isStore, std::move(psq),
                      std::nullopt, 0};
    }
    return std::nullopt;
}

bool GuestMemoryRangeLowering::IsProvenHardwareRegisterAccess(const ir::IrInstruction& instruction,
                                                              const KnownConstantMap& knownConstants) {
    // With no known constants no base can be proven, so this skips building the access.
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
    // The sum is taken in 32-bit unsigned arithmetic, so a negative offset wraps. For example,
    // 0xCC000010 with offset -16 gives 0xCC000000, which is inside the window.
    const std::uint32_t address = found->second + static_cast<std::uint32_t>(access->Address.Offset);
    return address >= 0xCC000000u && address < 0xCE000000u;
}

bool GuestMemoryRangeLowering::IsMemoryEpochBoundary(const ir::IrInstruction& instruction) {
    // An indirect call is always a boundary. A direct call is a boundary when the catalog reports
    // a GPR write mask or any of the four lowest boundary flag bits.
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
    // Control transfers, undefined instructions and epoch-boundary calls end a segment. Other
    // direct calls and plain instructions do not.
    return ir::IrIs<ir::IrIndirectCall>(instruction) || ir::IrIs<ir::IrBranch>(instruction) ||
           ir::IrIs<ir::IrJump>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction) ||
           ir::IrIs<ir::IrJumpTable>(instruction) || ir::IrIs<ir::IrReturn>(instruction) ||
           ir::IrIs<ir::IrUndefined>(instruction) ||
           (ir::IrIs<ir::IrCall>(instruction) && IsMemoryEpochBoundary(instruction));
}

bool GuestMemoryRangeLowering::IsMovableAddressCalculation(const ir::IrInstruction& instruction,
                                                           std::optional<std::string_view> blockedName) {
    // Only a read of the blocked name disqualifies, compared ignoring case. With no blocked name,
    // nothing read blocks.
    const auto reads = [&blockedName](const ir::IrValue& value) {
        return blockedName && value.IsRegister() && value.RegisterName &&
               EqualsOrdinalIgnoreCase(*value.RegisterName, *blockedName);
    };
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        // An instruction is movable only when it is an assign or binary into a non-architectural
        // name; every other instruction stops the pairing scan.
        return !IsArchitecturalRegister(assign->Destination) && !reads(assign->Value);
    }
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
        return !IsArchitecturalRegister(binary->Destination) && !reads(binary->Left) && !reads(binary->Right);
    }
    return false;
}

std::vector<Access> GuestMemoryRangeLowering::BuildAccesses(std::span<const ir::IrInstruction> instructions,
                                                           bool normalise, const KnownConstantMap& knownConstants) {
    std::vector<Access> accesses;
    AliasState state(normalise);
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const ir::IrInstruction& instruction = instructions[i];
        // A proven hardware access is never recorded, but the instruction still falls through to
        // the definition handling below.
        if (!IsProvenHardwareRegisterAccess(instruction, knownConstants)) {
            if (auto access = Access::TryCreate(instruction, static_cast<int>(i))) {
                // The access is recorded against the state before this instruction's own
                // definitions are applied.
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
        // Only register-to-register copies are followed here. A constant assignment falls to the
        // generic invalidation at the end.
        if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction);
            assign != nullptr && ir::IrRegisterDataFlow::TryRegister(assign->Value)) {
            if (IsLinkOrCounter(*assign->Value.RegisterName)) {
                // LR and CTR never form an address: a copy of one (the link a function records at
                // its entry for its return checks) is no alias to follow.
                state.Invalidate(assign->Destination);
                continue;
            }
            // A temporary copy takes over the source's root plus delta unchanged.
            if (!IsArchitecturalRegister(assign->Destination)) {
                state.Map(assign->Destination, state.Lookup(*assign->Value.RegisterName));
            } else if (!normalise) {
                // Without normalisation an architectural copy is not tracked. Remove also forgets
                // the aliases rooted at it.
                state.Remove(assign->Destination);
            } else {
                // The alias is stored under the normalised name, so any later version of that
                // register finds it through Lookup's normalised branch.
                state.Map(NormalizeRegisterIdentity(assign->Destination), state.Lookup(*assign->Value.RegisterName));
            }
            continue;
        }
        if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction);
            binary != nullptr && EqualsOrdinalIgnoreCase(binary->Op, "add")) {
            Root result;
            const bool architectural = IsArchitecturalRegister(binary->Destination);
            // Without normalisation an architectural destination is invalidated even after a
            // successful affine add.
            if (TryAffineAdd(*binary, state, result) && (normalise || !architectural)) {
                state.Map(normalise && architectural ? NormalizeRegisterIdentity(binary->Destination)
                                                     : binary->Destination,
                          std::move(result));
            } else {
                state.Invalidate(binary->Destination);
            }
            continue;
        }
        // Every other definition, such as a load result or a call result, loses its alias or moves
        // to a new epoch.
        ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&state](std::string_view name) { state.Invalidate(name); });
    }
    return accesses;
}

ir::IrInstruction GuestMemoryRangeLowering::ToResolved(const ir::IrInstruction& instruction, const Access& access,
                                                       const Plan& plan) {
    // The offset is relative to the range start: root offset minus MinOffset. For example, a range
    // at 0 and an access at 12 give 12. The value lies within 0 to Length.
    const std::int32_t rangeOffset = static_cast<std::int32_t>(static_cast<std::int64_t>(access.Address.Offset) -
                                                               plan.MinOffset);
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) {
        // The resolved form keeps the address as written (load->Address) next to the range offset.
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
    // An instruction that is not an access passes through unchanged.
    return instruction;
}

// ---- Block layer and pairing ------------------------------------------------------------------

std::vector<ir::IrInstruction> GuestMemoryRangeLowering::LowerBlock(const std::vector<ir::IrInstruction>& instructions,
                                                                    int& rangeCounter, int minimumAccesses,
                                                                    bool excludePairedSingles,
                                                                    const KnownConstantMap& knownConstants) {
    std::vector<ir::IrInstruction> output;
    // When no segment lowered, the result is a copy of the input.
    if (!LowerBlockInto(instructions, output, rangeCounter, minimumAccesses, excludePairedSingles, knownConstants)) {
        output = instructions;
    }
    return output;
}

std::vector<ir::IrInstruction> GuestMemoryRangeLowering::CombineAdjacentLoads(
    const std::vector<ir::IrInstruction>& instructions, bool tracesAllowed) {
    std::vector<ir::IrInstruction> output;
    output.reserve(instructions.size());
    const std::size_t n = instructions.size();
    std::size_t i = 0;
    // A resolved load or store pairs with the next resolved access of the same kind, range and
    // size (2 or 4 bytes) whose range offset differs by exactly that size. The pair is written at
    // the second member's place.
    while (i < n) {
        const ir::IrInstruction& first = instructions[i];
        const auto* firstLoad = ir::IrGetIf<ir::IrResolvedLoad>(first);
        const auto* firstStore = ir::IrGetIf<ir::IrResolvedStore>(first);
        std::size_t j = i + 1;
        if (firstLoad != nullptr || firstStore != nullptr) {
            // For loads, an in-between calculation that reads the first load's result cannot be
            // hoisted above the pair. Stores have no result to block.
            const std::optional<std::string_view> blocked =
                firstLoad != nullptr ? std::optional<std::string_view>(firstLoad->Destination) : std::nullopt;
            // The scan stops at the first instruction that can neither be skipped as a trace nor
            // moved. Only the instruction right there is tried as the second member.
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
                // The skipped instructions go out before the pair, in their original order.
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
            // Both members and everything between them are consumed.
            i = j + 1;
        } else {
            // Without a pair only the first instruction is emitted. The skipped ones are visited
            // again on their own turns, so they keep their places.
            output.push_back(first);
            ++i;
        }
    }
    return output;
}

std::vector<ir::IrResolveGuestMemoryRange> GuestMemoryRangeLowering::CollectRangeDeclarations(
    const ir::IrFunction& function) {
    std::vector<ir::IrResolveGuestMemoryRange> declarations;
    std::unordered_map<std::string, bool> seen;
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            // The first resolve seen for each name wins, and later duplicates are ignored.
            if (const auto* range = ir::IrGetIf<ir::IrResolveGuestMemoryRange>(instruction);
                range != nullptr && seen.try_emplace(range->Destination, true).second) {
                declarations.push_back(*range);
            }
        }
    }
    // The names are sorted as plain strings, so "guest_range_10" sorts before "guest_range_2".
    std::sort(declarations.begin(), declarations.end(),
              [](const auto& a, const auto& b) { return a.Destination < b.Destination; });
    return declarations;
}

// ---- Entry point ------------------------------------------------------------------------------

ir::IrFunction GuestMemoryRangeLowering::Lower(const ir::IrFunction& function, int minimumAccesses, bool tracesAllowed,
                                               bool excludePairedSingles,
                                               std::optional<KnownConstantMap>* unchangedKnown) {
    // A function with too few accesses for any range keeps everything.
    std::size_t possible = 0;
    // The gate below uses at least 1 rather than 2, because the function-wide layer can take a
    // lone access.
    for (const ir::IrBasicBlock& block : *function.Blocks) possible += CountPossibleAccesses(*block.Instructions);
    if (possible < static_cast<std::size_t>(std::max(minimumAccesses, 1))) {
        // This early return leaves unchangedKnown untouched.
        return function;
    }
    // One counter runs through both layers, so range names never repeat within the function.
    int counter = 0;
    KnownConstantMap known = PreEmissionIrFacts::BuildKnownUIntConstants(function);
    const ir::IrFunction wide = LowerFunctionLiveInRanges(function, counter, minimumAccesses, tracesAllowed, known);
    // The function-wide layer alone can mark the function changed, even when no block lowers.
    bool changed = !(wide == function);
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(wide.Blocks->size());
    for (const ir::IrBasicBlock& block : *wide.Blocks) {
        std::vector<ir::IrInstruction> lowered;
        // Pairing runs only on blocks the block layer changed. Other blocks are kept exactly as
        // the wide layer left them.
        if (!LowerBlockInto(*block.Instructions, lowered, counter, minimumAccesses, excludePairedSingles, known)) {
            blocks.push_back(block);
            continue;
        }
        changed = true;
        blocks.push_back(
            ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(CombineAdjacentLoads(lowered, tracesAllowed))});
    }
    if (!changed) {
        // The constant map is handed back only on the unchanged path, alongside the original
        // function.
        if (unchangedKnown != nullptr) {
            unchangedKnown->emplace(std::move(known));
        }
        return function;
    }
    // The result is rebuilt from the wide layer's name and entry label with the lowered blocks.
    return ir::IrFunction{wide.Name, wide.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::codegen
