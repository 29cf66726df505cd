// Dominators by iterative bit-matrix intersection, immediate dominators by depth, and dominance
// frontiers by walking up the immediate-dominator chain from each predecessor of a join.
//
// Unreachable parts of a graph need care: an unreachable cycle keeps all-ones rows, its blocks can
// end up as each other's immediate dominators, and a frontier walk that starts there would follow
// that two-block loop forever. The walk therefore stops at a runner it has already visited; in
// every walk that would have terminated anyway no runner repeats, so no answer changes.

#include "core/analysis/ssa/DominatorBits.h"

#include <bit>
#include <utility>

#include "core/Errors.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/CfgFlowGraph.h"
#include "core/analysis/ssa/IrCfg.h"

namespace kavrel::core::analysis::ssa {

DominatorBits::DominatorBits(std::vector<std::string> labels) : labels_(std::move(labels)) {
    const std::size_t n = labels_.size();
    indices_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        indices_.emplace(labels_[i], static_cast<int>(i));
    }
    wordCount_ = (n + 63) / 64;
    lastWordMask_ = n % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n % 64)) - 1;
    rows_.assign(n * wordCount_, ~std::uint64_t{0});
}

int DominatorBits::IndexOf(std::string_view label) const {
    auto it = indices_.find(label);
    return it == indices_.end() ? -1 : it->second;
}

int DominatorBits::Depth(int row) const noexcept {
    int depth = 0;
    for (std::size_t w = 0; w < wordCount_; ++w) {
        depth += std::popcount(Word(row, w));
    }
    return depth;
}

std::vector<int> DominatorBits::Members(int row) const {
    std::vector<int> members;
    for (std::size_t w = 0; w < wordCount_; ++w) {
        std::uint64_t word = Word(row, w);
        while (word != 0) {
            members.push_back(static_cast<int>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
            word &= word - 1;
        }
    }
    return members;
}

namespace {

// Dominator rows as a must-problem from all ones: a block's row is the intersection of its
// predecessors' rows plus itself; a block without predecessors has only itself, and the entry's
// row stays only itself whatever reaches it.
struct DominatorProblem {
    using Value = std::uint64_t*;

    DominatorBits& Bits;
    std::size_t Words;
    int Entry;

    void Contribute(std::uint64_t* acc, int source, bool first) {
        if (source == dataflow::Boundary) {
            for (std::size_t w = 0; w < Words; ++w) acc[w] = 0;
            return;
        }
        const std::uint64_t* row = Bits.Row(source);
        if (first) {
            for (std::size_t w = 0; w < Words; ++w) acc[w] = row[w];
        } else {
            for (std::size_t w = 0; w < Words; ++w) acc[w] &= row[w];
        }
    }

    bool Update(int node, std::uint64_t* acc) {
        if (node == Entry) return false;
        const std::size_t at = static_cast<std::size_t>(node);
        acc[at / 64] |= std::uint64_t{1} << (at % 64);
        std::uint64_t* row = Bits.Row(node);
        bool changed = false;
        for (std::size_t w = 0; w < Words; ++w) {
            if (acc[w] != row[w]) {
                row[w] = acc[w];
                changed = true;
            }
        }
        return changed;
    }
};

}  // namespace

DominatorBits ComputeDominators(const IrCfg& cfg) {
    std::vector<std::string> labels;
    labels.reserve(cfg.BlockCount());
    for (std::size_t i = 0; i < cfg.BlockCount(); ++i) {
        labels.push_back(cfg.LabelAt(static_cast<int>(i)));
    }
    DominatorBits bits(std::move(labels));
    const std::size_t words = bits.WordCount();

    const int entry = bits.IndexOf(cfg.EntryLabel());
    if (entry < 0) {
        throw KeyNotFoundError("The given key '" + cfg.EntryLabel() + "' was not present in the dictionary.");
    }
    auto setOnly = [words](std::uint64_t* row, int bit) {
        for (std::size_t w = 0; w < words; ++w) row[w] = 0;
        row[static_cast<std::size_t>(bit) / 64] = std::uint64_t{1} << (static_cast<unsigned>(bit) & 63u);
    };
    setOnly(bits.Row(entry), entry);
    if (bits.BlockCount() == 1) {
        // The entry alone: its row is final.
        return bits;
    }

    thread_local dataflow::SolverBuffers buffers;
    thread_local std::vector<std::uint64_t> scratch;
    // Every visit writes the whole scratch before reading it.
    if (scratch.size() < words) scratch.resize(words);
    std::uint64_t* joined = scratch.data();
    DominatorProblem problem{bits, words, entry};
    const int roots[] = {entry};
    dataflow::SolveProblem(CfgFlowGraph{cfg}, dataflow::Direction::Forward, roots, problem, joined, buffers);
    return bits;
}

std::vector<int> ComputeImmediateDominatorIndices(const DominatorBits& dominators) {
    const std::size_t n = dominators.BlockCount();
    const std::size_t words = dominators.WordCount();
    std::vector<int> depth(n);
    for (std::size_t i = 0; i < n; ++i) {
        depth[i] = dominators.Depth(static_cast<int>(i));
    }

    std::vector<int> result(n, -1);
    std::vector<std::uint64_t> covered(words);
    for (std::size_t i = 0; i < n; ++i) {
        const int block = static_cast<int>(i);
        std::vector<int> candidates = dominators.Members(block);
        std::erase(candidates, block);
        if (candidates.empty()) {
            continue;
        }

        // The deepest strict dominator, the earliest on a tie.
        int best = candidates[0];
        for (int c : candidates) {
            if (depth[static_cast<std::size_t>(c)] > depth[static_cast<std::size_t>(best)]) best = c;
        }

        // Accepted when its dominators are exactly the block's strict dominators and it dominates
        // no other candidate.
        bool accepted = true;
        for (std::size_t w = 0; w < words && accepted; ++w) {
            std::uint64_t own = dominators.Word(block, w);
            if (w == i / 64) own &= ~(std::uint64_t{1} << (i % 64));
            accepted = own == dominators.Word(best, w);
        }
        for (std::size_t k = 0; k < candidates.size() && accepted; ++k) {
            accepted = candidates[k] == best || !dominators.Dominates(best, candidates[k]);
        }
        if (accepted) {
            result[i] = best;
            continue;
        }

        // Otherwise the first candidate that dominates none of the others. A candidate c dominates
        // another candidate d exactly when c is in d's row without d itself, so one union of those
        // rows answers every candidate at once.
        for (std::size_t w = 0; w < words; ++w) covered[w] = 0;
        for (int d : candidates) {
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t word = dominators.Word(d, w);
                if (w == static_cast<std::size_t>(d) / 64) word &= ~(std::uint64_t{1} << (static_cast<unsigned>(d) & 63u));
                covered[w] |= word;
            }
        }
        for (int c : candidates) {
            const std::size_t cw = static_cast<std::size_t>(c) / 64;
            if (((covered[cw] >> (static_cast<unsigned>(c) & 63u)) & 1u) == 0) {
                result[i] = c;
                break;
            }
        }
    }
    return result;
}

ImmediateDominatorMap ComputeImmediateDominators(const DominatorBits& dominators) {
    const std::vector<int> indices = ComputeImmediateDominatorIndices(dominators);
    const std::vector<std::string>& labels = dominators.Labels();
    ImmediateDominatorMap map;
    map.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::optional<std::string> dominator;
        if (indices[i] >= 0) dominator = labels[static_cast<std::size_t>(indices[i])];
        map.emplace(labels[i], std::move(dominator));
    }
    return map;
}

std::vector<std::vector<int>> ComputeDominanceFrontierIndices(const IrCfg& cfg, const DominatorBits& dominators,
                                                              const std::vector<int>& immediateDominators) {
    const std::size_t n = dominators.BlockCount();
    std::vector<std::vector<int>> frontiers(n);
    // Walk stamps: runner r was visited in the current walk when visitedIn[r] == walk.
    std::vector<std::size_t> visitedIn(n, 0);
    std::size_t walk = 0;

    for (std::size_t bi = 0; bi < n; ++bi) {
        const int b = static_cast<int>(bi);
        const std::vector<int>& predecessors = cfg.PredecessorIndices(b);
        if (predecessors.size() < 2) {
            continue;
        }
        for (int p : predecessors) {
            ++walk;
            int runner = p;
            while (true) {
                if (runner != b && dominators.Dominates(runner, b)) break;
                if (visitedIn[static_cast<std::size_t>(runner)] == walk) break;
                visitedIn[static_cast<std::size_t>(runner)] = walk;
                // b's own walks are the only ones adding b, so a repeat can only be the last member.
                std::vector<int>& set = frontiers[static_cast<std::size_t>(runner)];
                if (set.empty() || set.back() != b) set.push_back(b);
                const int next = immediateDominators[static_cast<std::size_t>(runner)];
                if (next < 0 || next == runner) break;
                runner = next;
            }
        }
    }
    return frontiers;
}

DominanceFrontierMap ComputeDominanceFrontier(const IrCfg& cfg, const DominatorBits& dominators,
                                              const ImmediateDominatorMap& immediateDominators) {
    const std::vector<std::string>& labels = dominators.Labels();
    std::vector<int> idom(labels.size(), -1);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto it = immediateDominators.find(labels[i]);
        if (it != immediateDominators.end() && it->second.has_value()) {
            idom[i] = dominators.IndexOf(*it->second);
        }
    }
    const std::vector<std::vector<int>> frontiers = ComputeDominanceFrontierIndices(cfg, dominators, idom);
    DominanceFrontierMap map;
    map.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        IgnoreCaseOrderedSet set;
        for (int member : frontiers[i]) set.insert(labels[static_cast<std::size_t>(member)]);
        map.emplace(labels[i], std::move(set));
    }
    return map;
}

}  // namespace kavrel::core::analysis::ssa
