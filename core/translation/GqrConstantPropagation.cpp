/*
 * Specialises quantised paired-single loads and stores whose GQR value is provably constant.
 * Analyze runs the known-constant dataflow over the function's CFG and returns each block's entry
 * state keyed by label. Specialize first scans for any candidate access, then replays each block
 * from its entry state through the same Transfer to find accesses with a known GQR number and
 * value, and rewrites only those instructions. In guarded mode an access is kept only if a flow
 * seeded with its own GQR's entry value alone reproduces it.
 */
#include "core/translation/GqrConstantPropagation.h"

// A forward "known constant" dataflow: a name is either absent (unknown) or holds one value, and
// the meet at a join keeps what every visited predecessor agrees on. Blocks are visited in layout
// order until a pass changes nothing; a pass limit guards against IR that never settles, and then
// nothing is claimed at all.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::translation {

using ir::IrAssign;
using ir::IrBinary;
using ir::IrCall;
using ir::IrFunction;
using ir::IrIndirectCall;
using ir::IrInstruction;
using ir::IrLoad;
using ir::IrPhi;
using ir::IrResolvedPsqLoad;
using ir::IrResolvedPsqStore;
using ir::IrValue;

namespace {

using State = GqrConstantState;
using ExitStates = std::vector<State>;

// The canonical key of each GQR by number; assigns to any name GqrIndex maps to n are stored under
// entry n, and accesses look up only these keys.
constexpr std::array<std::string_view, 8> kGqrKeys = {"gqr0", "gqr1", "gqr2", "gqr3",
                                                      "gqr4", "gqr5", "gqr6", "gqr7"};

std::optional<std::uint32_t> Lookup(const State& state, std::string_view name) {
    const auto it = state.find(name);
    if (it == state.end()) return std::nullopt;
    return it->second;
}

// Keeps the value, or forgets the name when the value is unknown.
void SetOrKill(State& state, std::string_view key, std::optional<std::uint32_t> value) {
    // A state never holds an unknown entry, so Same and Intersect can treat presence as knowledge.
    if (value) {
        state.insert_or_assign(std::string(key), *value);
    } else {
        state.erase(key);
    }
}

std::optional<std::uint32_t> TryValue(const IrValue& value, const State& state) {
    // A constant keeps only its low 32 bits, e.g. -1 becomes 0xFFFFFFFF; a register is known only
    // when the state holds its exact name, and any other value, or one missing its payload, is
    // unknown.
    if (value.IsConst() && value.Constant) return static_cast<std::uint32_t>(*value.Constant);
    if (value.IsRegister() && value.RegisterName) return Lookup(state, *value.RegisterName);
    return std::nullopt;
}

std::optional<std::uint32_t> TryBinary(std::string_view op, std::uint32_t a, std::uint32_t b) {
    // Op names match case-insensitively; any op not listed yields unknown, which kills the
    // destination.
    const std::string name = ToLowerInvariant(op);
    if (name == "add" || name == "add_u") return a + b;
    if (name == "sub" || name == "sub_u") return a - b;
    if (name == "or") return a | b;
    if (name == "and") return a & b;
    if (name == "xor") return a ^ b;
    // Shift counts are masked to 0..31 and arithmetic wraps modulo 2^32, so shl 1 by 33 gives 2
    // and sub 0 minus 1 gives 0xFFFFFFFF.
    if (name == "shl") return a << (b & 31u);
    // Both names shift logically on the unsigned value: 0x80000000 shr 4 gives 0x08000000.
    if (name == "shr" || name == "shr_u") return a >> (b & 31u);
    if (name == "rotl") {
        const std::uint32_t n = b & 31u;
        // A zero count is handled apart because shifting a 32-bit value by 32 is undefined; rotl
        // 0x80000001 by 1 gives 0x00000003.
        return n == 0 ? a : (a << n) | (a >> (32u - n));
    }
    return std::nullopt;
}

// The write mask of a guest call's target: every GQR when the target is no address or the callee
// has no summary.
std::uint8_t CalleeMask(std::string_view target, const GqrConstantPropagation::CalleeWriteMasks* masks) {
    if (masks == nullptr) return 0xFF;
    const auto address = ir::GuestTargetParser::TryParseCallAddress(target);
    if (!address) return 0xFF;
    const auto it = masks->find(*address);
    // A set bit n in a listed callee's mask makes gqrn count as written, as
    // PreserveUnmodifiedGqrsAcrossCall reads it.
    return it == masks->end() ? std::uint8_t{0xFF} : it->second;
}

// Across a guest call only the GQRs the callee leaves alone survive, under the register's own key.
// Several names may stand for one register (its own key and phi'd versions); it survives only when
// they all agree, so no enumeration order can pick between two different values.
void PreserveUnmodifiedGqrsAcrossCall(State& state, std::uint8_t mask) {
    std::array<std::optional<std::uint32_t>, 8> values{};
    std::array<bool, 8> conflict{};
    // With mask 0xFF no GQR can survive, so the scan is skipped and the clear below empties the
    // state.
    if (mask != 0xFF) {
        for (const auto& [name, value] : state) {
            const int g = GqrConstantPropagation::GqrIndex(name);
            // GQRs the callee may write are not carried over, and every non-GQR name is lost
            // because the state is cleared below.
            if (g < 0 || ((mask >> g) & 1u) != 0) continue;
            const auto i = static_cast<std::size_t>(g);
            if (values[i] && *values[i] != value) conflict[i] = true;
            values[i] = value;
        }
    }
    // E.g. two names both mapping to GQR 2 and holding 5 leave gqr2 = 5; if one held 6 instead,
    // GQR 2 would be dropped.
    state.clear();
    for (std::size_t g = 0; g < 8; ++g) {
        if (values[g] && !conflict[g]) state.insert_or_assign(std::string(kGqrKeys[g]), *values[g]);
    }
}

// Forgets every name of the GQRs in `mask` (their own keys and any versions).
void ForgetGqrs(State& state, std::uint8_t mask) {
    // A zero mask writes no GQR, so the scan is skipped.
    if (mask == 0) return;
    // Names are gathered first so that nothing is erased from the state while the loop is
    // iterating it.
    std::vector<std::string> names;
    for (const auto& [name, value] : state) {
        const int g = GqrConstantPropagation::GqrIndex(name);
        if (g >= 0 && ((mask >> g) & 1u) != 0) names.push_back(name);
    }
    for (const auto& name : names) state.erase(name);
}

// The phi's value when every source is known, with one value, in its predecessor's exit state.
std::optional<std::uint32_t> PhiValue(const IrPhi& phi, const analysis::ssa::IrCfg& cfg, const ExitStates* exits) {
    // Without exit states, as in the KnownAccesses replay, or with no sources, the phi is unknown.
    if (exits == nullptr || phi.Sources->empty()) return std::nullopt;
    std::optional<std::uint32_t> result;
    for (const auto& [label, name] : *phi.Sources) {
        // A source label the CFG does not know makes the whole phi unknown rather than dropping
        // that edge.
        const int predecessor = cfg.IndexOf(label);
        if (predecessor < 0) return std::nullopt;
        // An unvisited predecessor still has its empty initial exit state, so a phi fed by a back
        // edge starts unknown and can only become known on a later pass.
        const auto value = Lookup((*exits)[static_cast<std::size_t>(predecessor)], name);
        if (!value || (result && *result != *value)) return std::nullopt;
        result = value;
    }
    return result;
}

void Transfer(const IrInstruction& instruction, State& state, const analysis::ssa::IrCfg& cfg, const ExitStates* exits,
              const GqrConstantPropagation::CalleeWriteMasks* masks) {
    if (const auto* assign = ir::IrGetIf<IrAssign>(instruction)) {
        // An assign to any GQR name lands under its canonical key, where accesses look; other
        // destinations keep their own names.
        const auto key = GqrConstantPropagation::GqrKey(assign->Destination);
        SetOrKill(state, key ? std::string_view(*key) : std::string_view(assign->Destination),
                  TryValue(assign->Value, state));
    } else if (const auto* binary = ir::IrGetIf<IrBinary>(instruction)) {
        const auto left = TryValue(binary->Left, state);
        const auto right = TryValue(binary->Right, state);
        // Known only when both operands are and TryBinary folds the op; the destination keeps its
        // own name even when it names a GQR.
        SetOrKill(state, binary->Destination, left && right ? TryBinary(binary->Op, *left, *right) : std::nullopt);
    } else if (const auto* phi = ir::IrGetIf<IrPhi>(instruction)) {
        SetOrKill(state, phi->Destination, PhiValue(*phi, cfg, exits));
    } else if (const auto* load = ir::IrGetIf<IrLoad>(instruction)) {
        // A memory load always makes its destination unknown.
        state.erase(load->Destination);
    } else if (const auto* call = ir::IrGetIf<IrCall>(instruction)) {
        // Guest calls are matched first and return before the helper rules, keeping only the GQRs
        // the callee leaves alone.
        if (ir::GuestTargetParser::IsGuestOrDecimalCallTarget(call->Target)) {
            PreserveUnmodifiedGqrsAcrossCall(state, CalleeMask(call->Target, masks));
            return;
        }
        // A helper with any boundary flag ends all knowledge, GQR or not.
        if (GqrConstantPropagation::HelperCallIsFence(*call)) {
            state.clear();
            return;
        }
        // Otherwise only the GQRs the helper writes (a PPC_WriteSpr) and its result are forgotten;
        // every other name survives.
        ForgetGqrs(state, GqrConstantPropagation::HelperCallGqrWriteMask(*call));
        if (!IsNullOrWhiteSpace(call->Destination)) state.erase(call->Destination);
    } else if (ir::IrIs<IrIndirectCall>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction)) {
        // An indirect call or jump empties the state; any instruction kind not matched above
        // leaves the state as it was.
        state.clear();
    }
}

// Both hold the same names with the same values (order does not matter).
bool Same(const State& a, const State& b) {
    // With equal sizes, finding every name of a in b with the same value proves the two equal.
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
        const auto other = Lookup(b, name);
        if (!other || *other != value) return false;
    }
    return true;
}

// The entries of `first` that every other state holds with the same value.
State Intersect(const State& first, const std::vector<const State*>& others) {
    // With no others the result is a copy of first; e.g. {gqr1: 4, r3: 7} against {gqr1: 4, r3: 8}
    // gives {gqr1: 4}.
    State result;
    for (const auto& [name, value] : first) {
        bool keep = true;
        for (const State* other : others) {
            const auto v = Lookup(*other, name);
            if (!v || *v != value) {
                keep = false;
                break;
            }
        }
        if (keep) result.insert_or_assign(name, value);
    }
    return result;
}

GqrConstantFlow MakeFlow(const analysis::ssa::IrCfg& cfg, const std::vector<State>& entries) {
    // Entry states are inserted under each block's label in CFG index order.
    auto in = std::make_shared<GqrConstantFlow::BlockStates>();
    in->reserve(cfg.BlockCount());
    for (std::size_t i = 0; i < cfg.BlockCount(); ++i) {
        in->insert_or_assign(cfg.LabelAt(static_cast<int>(i)), entries[i]);
    }
    return GqrConstantFlow{std::move(in)};
}

GqrConstantFlow UnknownFlow(const analysis::ssa::IrCfg& cfg) {
    // Every block gets an empty entry state, which claims nothing.
    return MakeFlow(cfg, std::vector<State>(cfg.BlockCount()));
}

GqrConstantFlow AnalyzeOn(const analysis::ssa::IrCfg& cfg, const GqrConstantPropagation::EntryConstants* entryConstants,
                          const GqrConstantPropagation::CalleeWriteMasks* masks) {
    const std::size_t count = cfg.BlockCount();
    const int entry = cfg.IndexOf(cfg.EntryLabel());
    std::vector<State> entries(count);
    ExitStates exits(count);
    // Unvisited predecessors are left out of the meet, so a back edge not yet reached does not
    // erase what the forward edges agree on.
    std::vector<bool> visited(count, false);
    State seed;
    if (entryConstants != nullptr) {
        for (const auto& [name, value] : *entryConstants) seed.insert_or_assign(name, value);
    }

    // At least 256 passes, more for large functions: 100 blocks allow 4*100+16 = 416, 10 blocks
    // allow 256.
    const std::size_t passLimit = std::max<std::size_t>(256, 4 * count + 16);
    std::vector<const State*> others;
    for (std::size_t pass = 0; pass < passLimit; ++pass) {
        bool changed = false;
        for (std::size_t b = 0; b < count; ++b) {
            const int index = static_cast<int>(b);
            others.clear();
            for (const int p : cfg.PredecessorIndices(index)) {
                if (visited[static_cast<std::size_t>(p)]) others.push_back(&exits[static_cast<std::size_t>(p)]);
            }
            State candidate;
            // The entry block meets the seed with any visited predecessor exits, so a loop back to
            // the entry can only narrow the seed.
            if (index == entry) {
                candidate = Intersect(seed, others);
            } else if (others.empty()) {
                continue;
            } else {
                // The first visited predecessor supplies the candidate names and the rest filter
                // them.
                const State* first = others.front();
                others.erase(others.begin());
                candidate = Intersect(*first, others);
            }
            State state = candidate;
            for (const auto& instruction : *cfg.BlockAt(index).Instructions) {
                Transfer(instruction, state, cfg, &exits, masks);
            }
            // Entry changes, exit changes and a first visit all force another pass; a newly
            // visited block adds a predecessor to its successors' meets.
            if (!Same(candidate, entries[b])) {
                entries[b] = std::move(candidate);
                changed = true;
            }
            if (!Same(state, exits[b])) {
                exits[b] = std::move(state);
                changed = true;
            }
            if (!visited[b]) {
                visited[b] = true;
                changed = true;
            }
        }
        // A pass with no change means every entry and exit matched the last pass: a fixed point.
        if (!changed) return MakeFlow(cfg, entries);
    }
    // At the limit the whole function gets an empty entry state for every block, so nothing is
    // specialised.
    return UnknownFlow(cfg);
}

// A quantised access whose GQR value the state knows: the GQR number and its value.
struct KnownAccess {
    std::uint32_t Index = 0;
    std::uint32_t Value = 0;

    // Ordered by GQR number, then value, which VouchedFor relies on to sort, deduplicate and
    // search.
    auto operator<=>(const KnownAccess&) const = default;
};

std::optional<KnownAccess> TryKnownAccess(const IrInstruction& instruction, const State& state,
                                          bool leaveHelperCallsAlone) {
    // An index above 7 names no GQR.
    auto known = [&state](std::uint32_t index) -> std::optional<KnownAccess> {
        if (index > 7) return std::nullopt;
        const auto value = Lookup(state, kGqrKeys[index]);
        if (!value) return std::nullopt;
        return KnownAccess{index, *value};
    };
    if (const auto* load = ir::IrGetIf<IrResolvedPsqLoad>(instruction)) {
        // A resolved access that already carries a known value is not specialised again.
        return load->KnownGqr ? std::nullopt : known(load->I);
    }
    if (const auto* store = ir::IrGetIf<IrResolvedPsqStore>(instruction)) {
        return store->KnownGqr ? std::nullopt : known(store->I);
    }
    if (leaveHelperCallsAlone) return std::nullopt;
    const auto* call = ir::IrGetIf<IrCall>(instruction);
    if (call == nullptr) return std::nullopt;
    std::size_t argument = 0;
    // The GQR number is PPC_PsqL's third argument or PPC_PsqSt's fourth, names matched
    // case-insensitively, and must be a constant or a register the state knows.
    if (EqualsOrdinalIgnoreCase(call->Target, "PPC_PsqL")) {
        argument = 2;
    } else if (EqualsOrdinalIgnoreCase(call->Target, "PPC_PsqSt")) {
        argument = 3;
    } else {
        return std::nullopt;
    }
    // Too few arguments means nothing is claimed.
    if (call->Arguments->size() <= argument) return std::nullopt;
    const auto index = TryValue((*call->Arguments)[argument], state);
    if (!index) return std::nullopt;
    return known(*index);
}

// Whether some instruction is a quantised access TryKnownAccess could accept under some state: most
// functions have none, and then there is nothing to specialise and no flow to compute.
bool HasQuantisedAccess(const IrFunction& ssa, bool leaveHelperCallsAlone) {
    // Returns on the first candidate and ignores state, so true does not promise that anything
    // will be specialised.
    for (const ir::IrBasicBlock& block : *ssa.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            if (const auto* load = ir::IrGetIf<IrResolvedPsqLoad>(instruction)) {
                if (!load->KnownGqr) return true;
            } else if (const auto* store = ir::IrGetIf<IrResolvedPsqStore>(instruction)) {
                if (!store->KnownGqr) return true;
            } else if (const auto* call = ir::IrGetIf<IrCall>(instruction); call != nullptr && !leaveHelperCallsAlone) {
                if (EqualsOrdinalIgnoreCase(call->Target, "PPC_PsqL") ||
                    EqualsOrdinalIgnoreCase(call->Target, "PPC_PsqSt")) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The known form of an access TryKnownAccess accepted.
IrInstruction Specialized(const IrInstruction& instruction, std::uint32_t value, bool guarded) {
    // Expects one of the three shapes TryKnownAccess accepted; the copy keeps every other field.
    if (const auto* load = ir::IrGetIf<IrResolvedPsqLoad>(instruction)) {
        IrResolvedPsqLoad copy = *load;
        copy.KnownGqr = value;
        copy.GuardKnownGqr = guarded;
        return IrInstruction{std::move(copy)};
    }
    if (const auto* store = ir::IrGetIf<IrResolvedPsqStore>(instruction)) {
        IrResolvedPsqStore copy = *store;
        copy.KnownGqr = value;
        copy.GuardKnownGqr = guarded;
        return IrInstruction{std::move(copy)};
    }
    IrCall copy = *ir::IrGetIf<IrCall>(instruction);
    // A helper call is renamed: the target gains "Known_" or "KnownGuarded_" followed by
    // FormatHex8 of the value.
    copy.Target = GqrConstantPropagation::SpecializedPsqTarget(copy.Target, value, guarded);
    return IrInstruction{std::move(copy)};
}

// Where an instruction stands: block index, instruction index.
using Site = std::pair<std::size_t, std::size_t>;

// The known accesses of the function under the flow seeded with `entryConstants`, in layout order.
// The walk has no exit states at hand, so a phi in the walked block is unknown (as in the rewrite).
std::vector<std::pair<Site, KnownAccess>> KnownAccesses(const IrFunction& ssa, const analysis::ssa::IrCfg& cfg,
                                                        const GqrConstantFlow& flow,
                                                        const GqrConstantPropagation::CalleeWriteMasks* masks,
                                                        bool leaveHelperCallsAlone) {
    std::vector<std::pair<Site, KnownAccess>> accesses;
    // Flow.In is read by position, the b-th entry as block b's entry state, in the order MakeFlow
    // inserted them.
    for (std::size_t b = 0; b < ssa.Blocks->size(); ++b) {
        const ir::IrBasicBlock& block = (*ssa.Blocks)[b];
        State state = (flow.In->begin() + static_cast<std::ptrdiff_t>(b))->second;
        for (std::size_t i = 0; i < block.Instructions->size(); ++i) {
            const IrInstruction& instruction = (*block.Instructions)[i];
            // The access is tested before its own Transfer, so it sees the state just before it.
            if (const auto known = TryKnownAccess(instruction, state, leaveHelperCallsAlone)) {
                accesses.emplace_back(Site{b, i}, *known);
            }
            Transfer(instruction, state, cfg, nullptr, masks);
        }
    }
    return accesses;
}

// The guarded accesses a run-time check of their own GQR's entry value vouches for: those whose
// value the flow seeded with that entry value alone still gives.
std::vector<std::pair<Site, KnownAccess>> VouchedFor(const IrFunction& ssa, const analysis::ssa::IrCfg& cfg,
                                                     std::vector<std::pair<Site, KnownAccess>> accesses,
                                                     const GqrConstantPropagation::CalleeWriteMasks* masks,
                                                     bool leaveHelperCallsAlone) {
    // Each distinct (GQR, value) pair is one assumption re-analysed once, however many accesses
    // share it; e.g. three accesses through gqr2 = 5 need a single extra flow.
    std::vector<KnownAccess> assumptions;
    for (const auto& [site, known] : accesses) assumptions.push_back(known);
    std::sort(assumptions.begin(), assumptions.end());
    assumptions.erase(std::unique(assumptions.begin(), assumptions.end()), assumptions.end());
    std::vector<std::pair<Site, KnownAccess>> vouched;
    for (const KnownAccess& assumption : assumptions) {
        GqrConstantPropagation::EntryConstants seed;
        seed.insert_or_assign(std::string(kGqrKeys[assumption.Index]), assumption.Value);
        // The re-run knows nothing at entry but this GQR, so a value that also needed other entry
        // names, such as a non-GQR entry constant feeding an assign, no longer reaches the access.
        const GqrConstantFlow alone = AnalyzeOn(cfg, &seed, masks);
        for (const auto& entry : KnownAccesses(ssa, cfg, alone, masks, leaveHelperCallsAlone)) {
            // Only accesses reproducing this exact assumption count; one found with another GQR or
            // value is not vouched for by this check.
            if (entry.second != assumption) continue;
            // `accesses` is in layout order, one entry a site: sorted.
            if (std::binary_search(accesses.begin(), accesses.end(), entry)) vouched.push_back(entry);
        }
    }
    // Sorted back into site order because Specialize consumes the list block by block in one
    // forward pass.
    std::sort(vouched.begin(), vouched.end());
    return vouched;
}

}  // namespace

// Folds any name GqrIndex accepts to its lowercase key, so case and versions do not split one
// register into separate state entries.
std::optional<std::string> GqrConstantPropagation::GqrKey(std::string_view name) {
    const int index = GqrIndex(name);
    if (index < 0) return std::nullopt;
    return std::string(kGqrKeys[static_cast<std::size_t>(index)]);
}

int GqrConstantPropagation::GqrIndex(std::string_view name) noexcept {
    const std::string_view base = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
    // Only a four-character base starting with "gqr" in any case and ending in a digit 0..7 is a
    // GQR; anything else gives -1.
    if (base.size() != 4 || !StartsWithOrdinalIgnoreCase(base, "gqr")) return -1;
    const char digit = base[3];
    return digit >= '0' && digit <= '7' ? digit - '0' : -1;
}

bool GqrConstantPropagation::HelperCallIsFence(const IrCall& call) {
    // PPC_WriteSpr is never a fence here, whatever the effect catalog says, because
    // HelperCallGqrWriteMask handles it by SPR number.
    if (EqualsOrdinalIgnoreCase(call.Target, "PPC_WriteSpr")) return false;
    const auto flags = analysis::contracts::GuestHelperEffectCatalog::Analyze(call).BoundaryFlags;
    return flags != analysis::contracts::GuestCallBoundaryFlags::None;
}

std::uint8_t GqrConstantPropagation::HelperCallGqrWriteMask(const IrCall& call) {
    if (EqualsOrdinalIgnoreCase(call.Target, "PPC_WriteSpr")) {
        // An SPR write whose number is missing or not constant could reach any GQR, so all eight
        // count as written.
        if (call.Arguments->empty()) return 0xFF;
        const IrValue& spr = (*call.Arguments)[0];
        if (!spr.IsConst() || !spr.Constant) return 0xFF;
        const std::int64_t number = *spr.Constant;
        // SPR 912 + n sets bit n, e.g. 914 gives 0x04; any other constant SPR writes no GQR.
        return number >= 912 && number <= 919 ? static_cast<std::uint8_t>(1u << (number - 912)) : std::uint8_t{0};
    }
    // Any other helper writes all GQRs when it is a fence and none otherwise.
    return HelperCallIsFence(call) ? std::uint8_t{0xFF} : std::uint8_t{0};
}

std::string GqrConstantPropagation::SpecializedPsqTarget(std::string_view target, std::uint32_t gqrValue,
                                                         bool guarded) {
    std::string name(target);
    name += guarded ? "KnownGuarded_" : "Known_";
    name += FormatHex8(gqrValue);
    return name;
}

GqrConstantFlow GqrConstantPropagation::Analyze(const IrFunction& ssa, const EntryConstants* entryConstants,
                                                const CalleeWriteMasks* calleeWriteMasks) {
    const auto cfg = analysis::ssa::IrCfg::Build(ssa);
    return AnalyzeOn(*cfg, entryConstants, calleeWriteMasks);
}

IrFunction GqrConstantPropagation::Specialize(const IrFunction& ssa, const EntryConstants* entryConstants,
                                              const CalleeWriteMasks* calleeWriteMasks, bool guarded,
                                              bool leaveHelperCallsAlone) {
    // Without a candidate no CFG or dataflow is built and the function comes back unchanged.
    if (!HasQuantisedAccess(ssa, leaveHelperCallsAlone)) return ssa;
    const auto cfg = analysis::ssa::IrCfg::Build(ssa);
    const GqrConstantFlow flow = AnalyzeOn(*cfg, entryConstants, calleeWriteMasks);
    auto accesses = KnownAccesses(ssa, *cfg, flow, calleeWriteMasks, leaveHelperCallsAlone);
    // Guarded mode keeps only accesses that their own GQR's entry value proves alone, since that
    // value is all the run-time check compares.
    if (guarded && !accesses.empty()) {
        accesses = VouchedFor(ssa, *cfg, std::move(accesses), calleeWriteMasks, leaveHelperCallsAlone);
    }
    if (accesses.empty()) return ssa;

    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(ssa.Blocks->size());
    // `next` walks the site-sorted accesses alongside the blocks, consuming each block's accesses
    // as one run.
    auto next = accesses.begin();
    for (std::size_t b = 0; b < ssa.Blocks->size(); ++b) {
        const ir::IrBasicBlock& block = (*ssa.Blocks)[b];
        // A block without an access is kept as it is; only a block with one has its instruction
        // list copied and rebuilt.
        if (next == accesses.end() || next->first.first != b) {
            blocks.push_back(block);
            continue;
        }
        std::vector<IrInstruction> rewritten(block.Instructions->begin(), block.Instructions->end());
        for (; next != accesses.end() && next->first.first == b; ++next) {
            IrInstruction& instruction = rewritten[next->first.second];
            // Replaced in place by index, so the block keeps its length and order.
            instruction = Specialized(instruction, next->second.Value, guarded);
        }
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(rewritten))});
    }
    // A new function with the same name, entry label and block labels; the input is left
    // unchanged.
    return IrFunction{ssa.Name, ssa.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

}  // namespace kavrel::core::translation
