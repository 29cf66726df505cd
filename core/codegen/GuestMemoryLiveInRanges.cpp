// The function-wide layer of the guest memory range lowering: ranges whose base is live on entry
// or defined once before all of its uses, placed once and serving accesses in several blocks.
//
// 1. The accesses of every block, each against its root base (no normalisation: a range here is
//    named by the very register that resolves it).
// 2. Groups by base and direction; nothing to do when no group is large enough.
// 3. The definition sites of every name and register identity, and the memory epoch boundaries
//    (calls that may write a GPR or carry a boundary flag, indirect calls).
// 4. The graph: dominators, reachability and cycles of the blocks.
// 5. Each group: a base defined more than once, or not before every member, takes no range;
//    otherwise members are compatible when the first dominates the second and no invalidator lies
//    on a path between them.
// 6. Selection: the anchor that accepts the most compatible members within the length limit wins
//    a range, placed right before it, until no anchor gathers enough members.
// 7. The blocks that changed are rebuilt (range records after leading phis, accesses resolved,
//    adjacent halves paired).

#include "core/codegen/GuestMemoryRangeLowering.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/Text.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/GuestMemoryRangeGroups.h"
#include "core/ir/IrRegisterDataFlow.h"

namespace kavrel::core::codegen {

namespace {

using namespace guest_ranges;

constexpr std::size_t MatrixMemberLimit = 4096;

using Words = std::vector<std::uint64_t>;

bool TestBit(const Words& set, std::size_t bit) noexcept {
    return ((set[bit / 64] >> (bit % 64)) & 1u) != 0;
}

void SetBit(Words& set, std::size_t bit) noexcept {
    set[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Dominators (the graph's one computation), reachability (both directions) and cycle flags of the
// blocks, as bit sets.
class BlockGraph {
public:
    static BlockGraph Build(const ir::IrFunction& function) {
        BlockGraph graph;
        const auto cfg = analysis::ssa::IrCfg::Build(function);
        const std::size_t n = function.Blocks->size();
        graph.count_ = n;
        graph.words_ = (n + 63) / 64;
        // The graph numbers blocks by position, as this class does.
        const auto successors = [&](std::size_t b) -> const std::vector<int>& {
            return cfg->SuccessorIndices(static_cast<int>(b));
        };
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
                for (const int next : successors(static_cast<std::size_t>(current))) {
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
            for (const int next : successors(b)) {
                if (TestBit(graph.reach_[static_cast<std::size_t>(next)], b)) {
                    graph.onCycle_[b] = true;
                    break;
                }
            }
        }
        // A function that went through SSA conversion has its entry block, as the dominators need.
        graph.dominators_.emplace(analysis::ssa::ComputeDominators(*cfg));
        return graph;
    }

    bool Dominates(std::size_t a, std::size_t b) const noexcept {
        return dominators_->Dominates(static_cast<int>(a), static_cast<int>(b));
    }
    bool Reaches(std::size_t a, std::size_t b) const noexcept { return TestBit(reach_[a], b); }
    bool OnCycle(std::size_t b) const noexcept { return onCycle_[b]; }
    std::size_t Count() const noexcept { return count_; }
    std::size_t WordCount() const noexcept { return words_; }
    const Words& ReachableFrom(std::size_t b) const noexcept { return reach_[b]; }
    const Words& Reaching(std::size_t b) const noexcept { return reachedBy_[b]; }

private:
    std::size_t count_ = 0;
    std::size_t words_ = 0;
    std::optional<analysis::ssa::DominatorBits> dominators_;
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

ir::IrFunction GuestMemoryRangeLowering::LowerFunctionLiveInRanges(const ir::IrFunction& function, int& rangeCounter,
                                                                   int minimumAccesses, bool tracesAllowed,
                                                                   const KnownConstantMap& knownConstants) {
    const auto& blocks = *function.Blocks;
    const std::size_t blockCount = blocks.size();

    // 1. The accesses of every block (paired-single ones take no part here).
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

    // 2. Groups by base and direction.
    std::vector<std::size_t> order(accesses.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto groups =
        GroupByClass(order, [&accesses](std::size_t i) -> const Access& { return accesses[i].Access; });
    const auto minimum = static_cast<std::size_t>(std::max(minimumAccesses, 0));
    if (std::none_of(groups.begin(), groups.end(),
                     [minimum](const std::vector<std::size_t>& group) { return group.size() >= minimum; })) {
        return function;
    }

    // 3. Definition sites by exact name and by register identity; the memory epoch boundaries (only
    //    needed once some group is large enough).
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

}  // namespace kavrel::core::codegen
