#pragma once

// Converts a lifted function (unversioned register and temporary names) into minimal SSA form:
// dominators, immediate dominators and dominance frontiers of its control-flow graph, phis at the
// iterated dominance frontier of every definition site, then renaming along the dominator tree.
// The conversion is a pure function of its input; converters keep no state between calls.

#include <string_view>

#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::ssa {

class SsaTransformer {
public:
    // Throws ArgumentError for a function without blocks, DuplicateKeyError for two block labels
    // equal ignoring case, KeyNotFoundError when the entry label names no block.
    SsaResult Convert(const ir::IrFunction& function) const;

    // The phi-placement and renaming stages on their own, as Convert runs them.
    static ir::IrFunction InsertPhiNodes(const ir::IrFunction& function, const IrCfg& cfg,
                                         const DominanceFrontierMap& frontiers);
    // Throws InvalidOperationError when the dominator map leads the walk into a cycle.
    static ir::IrFunction RenameToSsa(const ir::IrFunction& function, const IrCfg& cfg,
                                      const ImmediateDominatorMap& immediateDominators);

    // The lifter's block-local address temporaries ("addr_..._loc", any letter case) never get phis.
    static bool IsBlockLocalTemp(std::string_view name) noexcept;

private:
    static ir::IrFunction InsertPhiNodes(const ir::IrFunction& function, const IrCfg& cfg,
                                         const std::vector<std::vector<int>>& frontiers);
    static ir::IrFunction RenameToSsa(const ir::IrFunction& function, const IrCfg& cfg,
                                      const std::vector<std::vector<int>>& children);
};

}  // namespace kavrel::core::analysis::ssa
