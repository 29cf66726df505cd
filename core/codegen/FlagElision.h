#pragma once

// Plans, once per function before its body is written, which flag computations are not emitted and
// which compare/branch pairs are fused. PowerPC code sets CR fields and the carry far more often
// than it reads them, and most conditional branches test one bit of a field a compare set a few
// instructions earlier: such a branch can test the compared operands directly (a C++ comparison)
// instead of setting and then reading the field, and a field or carry nobody reads need not be
// computed at all. Liveness comes from GuestFlagLivenessAnalyzer, with every flag live at the
// function's exits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/contracts/GuestAbiContractMap.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/EmissionContext.h"
#include "core/codegen/FlagElisionPlan.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

// One CR bit a branch tests: the field, the bit (0 LT, 1 GT, 2 EQ, 3 SO) and whether the branch is
// taken when the bit is set.
struct CrBitTest {
    int Field = 0;
    int Bit = 0;
    bool Polarity = false;
};

// A compare the branch of a block can be fused with, and where it stands.
struct PlannedFusion {
    FusedCompare Compare;
    std::string CompareBlockLabel;
    int CompareIndex = -1;
};

class FlagElision {
public:
    FlagElision() = delete;

    static std::shared_ptr<const FlagElisionPlan> PlanFlagElision(
        const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg,
        const analysis::representation::RepresentationEnvironment& representations,
        const analysis::contracts::SharedGuestAbiContractMap& contracts);

    // Empty when nothing is suppressed.
    static SuppressedInstructionMasks BuildSuppressedInstructionMasks(const ir::IrFunction& function,
                                                                      const FlagElisionPlan& plan);

    // The compare that the branch ending `block` can test directly, when its tested field is dead
    // after the block (bit `liveOutCrMask` clear) and nothing between them stands in the way.
    static std::optional<PlannedFusion> TryPlanCompareBranchFusion(
        const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg, const ir::IrBasicBlock& block,
        std::uint8_t liveOutCrMask, const analysis::representation::RepresentationEnvironment& representations);

    static std::optional<CrBitTest> TryParseSingleCrBitTest(const ir::IrBranch& branch);
    static std::optional<CrBitTest> TryParseRawCrBitTest(std::string_view text);
    // None for bit 3 (SO), which a comparison of the operands cannot give.
    static std::optional<FusedCompare> BuildFusedCompare(
        const ir::IrSetCrField& compare, int bit, bool polarity,
        const analysis::representation::RepresentationEnvironment& representations);
    static bool IsFusionTransparent(const ir::IrInstruction& instruction, int field);
    static bool RedefinesFusedOperand(const ir::IrInstruction& instruction, const ir::IrSetCrField& compare);
    // The callee neither reads the link register before writing it nor crosses a boundary that may
    // observe guest state (any of the four lowest boundary flags).
    static bool CalleeIgnoresLinkRegister(const ir::IrCall& call,
                                          const analysis::contracts::GuestAbiContractMap& contracts);
    // The C++ condition of a fused branch.
    static std::string FusedConditionExpression(const FusedCompare& compare, EmissionContext& context,
                                                const PairedState& paired);
};

}  // namespace kavrel::core::codegen
