#pragma once

// An SSA property check independent of the conversion's own dominator code: in the blocks the
// renaming walk entered, every version is defined once, every use is defined earlier in its block
// or in a block that dominates it (dominators by definition: removing the block cuts the entry off
// from the other), unless it is a guest register's entry value, and every phi has one source per
// entered predecessor, defined on the way to that predecessor.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::testing {

namespace ssacheck {

using namespace kavrel::core::analysis::ssa;

namespace ir = kavrel::core::ir;
using kavrel::core::ir::IrRegisterDataFlow;

using irb::Text;

inline bool IsRegisterValue(std::string_view name) {
    return SsaResult::AbiRegisterSet().count(std::string(kavrel::core::ir::RegisterNameUtils::HardwareBaseSpan(name))) != 0;
}

// Blocks reachable from the entry, and for each of them its dominators by the definition: d
// dominates b when b cannot be reached from the entry without passing d.
struct NaiveDominators {
    std::vector<bool> Reachable;
    std::vector<std::vector<bool>> Dominates;  // [d][b]

    NaiveDominators(const IrCfg& cfg, int entry) {
        const std::size_t n = cfg.BlockCount();
        auto reach = [&](int removed) {
            std::vector<bool> seen(n, false);
            if (entry == removed) return seen;
            std::vector<int> stack{entry};
            seen[static_cast<std::size_t>(entry)] = true;
            while (!stack.empty()) {
                const int b = stack.back();
                stack.pop_back();
                for (int s : cfg.SuccessorIndices(b)) {
                    if (s == removed || seen[static_cast<std::size_t>(s)]) continue;
                    seen[static_cast<std::size_t>(s)] = true;
                    stack.push_back(s);
                }
            }
            return seen;
        };
        Reachable = reach(-1);
        Dominates.assign(n, std::vector<bool>(n, false));
        for (std::size_t d = 0; d < n; ++d) {
            const std::vector<bool> without = reach(static_cast<int>(d));
            for (std::size_t b = 0; b < n; ++b) Dominates[d][b] = Reachable[b] && (b == d || !without[b]);
        }
    }
};

// The SSA properties of a converted function, for the blocks the renaming walk entered.
inline void CheckSsaProperties(const ir::IrFunction& input, const SsaResult& result) {
    const IrCfg& cfg = *result.Cfg;
    const int entry = cfg.IndexOf(input.EntryLabel);
    ASSERT_GE(entry, 0);
    const NaiveDominators naive(cfg, entry);

    // Entered blocks: a chain of immediate dominators up to the entry. An unreachable block can be
    // entered too (a self-loop nobody reaches gets the entry as immediate dominator); its versions
    // count for uniqueness, but dominance is only checked in reachable blocks.
    const std::vector<int> idom = ComputeImmediateDominatorIndices(ComputeDominators(cfg));
    const std::size_t n = cfg.BlockCount();
    std::vector<bool> entered(n, false);
    for (std::size_t b = 0; b < n; ++b) {
        int walk = static_cast<int>(b);
        for (std::size_t steps = 0; walk >= 0 && walk != entry && steps <= n; ++steps) walk = idom[static_cast<std::size_t>(walk)];
        entered[b] = walk == entry;
    }

    const auto& blocks = *result.Function.Blocks;
    // Where every name is defined: block index and position.
    std::map<std::string, std::pair<int, std::size_t>> definitions;
    for (const auto& block : blocks) {
        const int b = cfg.IndexOf(block.Label);
        if (!entered[static_cast<std::size_t>(b)]) continue;
        for (std::size_t k = 0; k < block.Instructions->size(); ++k) {
            IrRegisterDataFlow::ForEachDefinition((*block.Instructions)[k], [&](std::string_view name) {
                // Compare fields write cr0..cr7 without a version; they are state, not SSA values.
                if (ir::IrIs<ir::IrSetCrField>((*block.Instructions)[k])) return;
                EXPECT_TRUE(definitions.emplace(std::string(name), std::make_pair(b, k)).second)
                    << "defined twice: " << name;
            });
        }
    }

    auto definedBefore = [&](std::string_view name, int block, std::size_t position) {
        auto it = definitions.find(std::string(name));
        if (it == definitions.end()) return IsRegisterValue(name);  // an entry value
        const auto [d, k] = it->second;
        if (d == block) return k < position;
        return naive.Dominates[static_cast<std::size_t>(d)][static_cast<std::size_t>(block)];
    };

    for (const auto& block : blocks) {
        const int b = cfg.IndexOf(block.Label);
        if (!entered[static_cast<std::size_t>(b)] || !naive.Reachable[static_cast<std::size_t>(b)]) continue;
        for (std::size_t k = 0; k < block.Instructions->size(); ++k) {
            const ir::IrInstruction& instruction = (*block.Instructions)[k];
            if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
                // One source per entered predecessor, keyed as the walk entered it, defined on the way.
                std::set<std::string> expectedKeys;
                for (int p : cfg.PredecessorIndices(b)) {
                    if (entered[static_cast<std::size_t>(p)]) {
                        expectedKeys.insert(p == entry ? cfg.EntryLabel() : cfg.LabelAt(p));
                    }
                }
                std::set<std::string> keys;
                for (const auto& [label, name] : *phi->Sources) {
                    keys.insert(label);
                    const int p = cfg.IndexOf(label);
                    if (!naive.Reachable[static_cast<std::size_t>(p)]) continue;
                    EXPECT_TRUE(definedBefore(name, p, SIZE_MAX)) << block.Label << ": phi source " << name;
                }
                EXPECT_EQ(keys, expectedKeys) << block.Label << ": " << Text(instruction);
                continue;
            }
            IrRegisterDataFlow::ForEachUse(instruction, [&](std::string_view name) {
                EXPECT_TRUE(definedBefore(name, b, k)) << block.Label << ": use of " << name << " in " << Text(instruction);
            });
        }
    }
}


}  // namespace ssacheck

using ssacheck::CheckSsaProperties;

}  // namespace kavrel::testing
