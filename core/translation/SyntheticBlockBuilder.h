#pragma once

// Blocks for the branch labels that name no guest block. The lifter lifts one instruction at a
// time and never makes blocks; where a branch needs work on only one of its paths (set LR and
// call, call through LR or CTR, jump through CTR) it names that path with a special label, and a
// plain hex label that no block of the function carries is a branch out of the function. This
// builder gives each such label its block:
//
//   "indirect_ctr_" + anything     jump through CTR
//   "call_ctr_" + site + "_" + R   LR <- R, call through CTR, continue at R
//   "call_lr_" + site + "_" + R    save LR in "addr_bclrl_<site>_loc", LR <- R, call the saved
//                                  value (the old LR, not the new one), continue at R
//   "link_branch_" + R + "_" + T   LR <- R, then jump to T when T is R or a block of the function,
//                                  otherwise call T and continue at R
//   hex address T                  tail call: call T, then return
//
// The shapes are made and read by ir::SyntheticLabels. LR receives the return address as the
// signed 32-bit reading of its bits, as the lifter writes every guest address constant. Pure
// functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/OrderedContainers.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::translation {

class SyntheticBlockBuilder {
public:
    SyntheticBlockBuilder() = delete;

    // Block labels of a function, compared exactly.
    using LabelSet = OrdinalOrderedSet;

    // The block for `label` (which names no block of the function) and true, or false and no
    // block. `existingLabels` decides between the jump and the call of "link_branch_". The label
    // "return" is not handled here.
    static bool TryBuildSyntheticBlock(std::string_view label, const LabelSet& existingLabels,
                                       std::optional<ir::IrBasicBlock>& block);

    // The label of the guest block at `address`: "0x" + eight upper-case hex digits.
    static std::string LabelFor(std::uint32_t address);
};

}  // namespace kavrel::core::translation
