#pragma once

// Converts a lifted function (unversioned register and temporary names) into minimal SSA form:
// dominators, immediate dominators and dominance frontiers of its control-flow graph, phis at the
// iterated dominance frontier of every definition site, then renaming along the dominator tree.
// The conversion is a pure function of its input; converters keep no state between calls.

#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/ssa/DominatorBits.h"
#include "core/analysis/ssa/FlatNameTable.h"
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
    // The variables that need a phi at each block (by graph index), in creation order; the names
    // are views of the function's own (as first defined, without a version suffix).
    using PhiVariables = std::vector<std::vector<std::string_view>>;
    static PhiVariables PlacePhis(const ir::IrFunction& function, const IrCfg& cfg,
                                  const std::vector<std::vector<int>>& frontiers, FlatNameTable<true>& variables);
    // Renames `function`; with `newPhis`, renames it as if those phis stood first in their blocks
    // (the one created last at the top), without building that function first.
    static ir::IrFunction RenameToSsa(const ir::IrFunction& function, const IrCfg& cfg,
                                      const std::vector<std::vector<int>>& children, const PhiVariables* newPhis);
};

}  // namespace kavrel::core::analysis::ssa
