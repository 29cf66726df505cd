#pragma once

// Flag liveness: which condition-register fields and whether the XER carry are live on entry to
// and on exit from every block, so that the emitter can drop flag computations nobody reads and
// fuse compares with the branches that consume them.
//
// A backward may-analysis over the control-flow graph. Only IrSetCrField kills a CR field (a
// helper that writes "cr" as a whole may leave fields alone, so it kills nothing); the carry dies
// at any definition of XER. Calls read conservatively: a guest callee reads what its contract
// says when it is known and crosses no fence, everything otherwise.

#include "core/analysis/liveness/GuestFlagLivenessContext.h"
#include "core/analysis/liveness/GuestFlagLivenessResult.h"
#include "core/analysis/liveness/GuestFlagState.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/IrFunction.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavrel::core::analysis::liveness {

// The flags live on entry to and on exit from each block by its position in the function's block
// order, and what each instruction reads and kills, for a pass that walks the blocks once more.
struct GuestFlagBlockFlows {
    struct Step {
        GuestFlagState Kills;
        GuestFlagState Reads;
    };
    std::vector<GuestFlagState> LiveIn;
    std::vector<GuestFlagState> LiveOut;
    // Instruction k of block b is Steps[StepStart[b] + k]; StepStart has one entry more than blocks.
    std::vector<Step> Steps;
    std::vector<std::size_t> StepStart;
};

class GuestFlagLivenessAnalyzer {
public:
    GuestFlagLivenessAnalyzer() = delete;

    // Live flags per block. Only the successor map of `cfg` is read; successor labels that name no
    // block, and blocks without successors, take `exitFlags`. Throws DuplicateKeyError when two
    // block labels are equal ignoring case, and OverflowError / FormatError when a GetCRBit field
    // in a branch condition is not a readable 32-bit number.
    static GuestFlagLivenessResult Analyze(const ir::IrFunction& function, const ssa::IrCfg& cfg,
                                           const GuestFlagLivenessContext& context, GuestFlagState exitFlags);
    // Analyze by block position, into `flows` (whose lists are reused).
    static void AnalyzeBlocks(const ir::IrFunction& function, const ssa::IrCfg& cfg,
                              const GuestFlagLivenessContext& context, GuestFlagState exitFlags,
                              GuestFlagBlockFlows& flows);

    // The flags a register name stands for, after reducing it to its hardware base: "cr0".."cr7",
    // "crb0".."crb31" (the field holding the bit), "cr" (every field), "xer" (the carry).
    static GuestFlagState RegisterFlags(std::string_view name) noexcept;

    // The CR fields a branch condition reads: those of a register name, every field when the text
    // reads the context's CR directly or calls GetCRBit in a form not understood, otherwise the
    // fields of its GetCRBit(ctx, field, bit) calls.
    static uint8_t BranchCrFields(std::string_view conditionRegister);

    // The flags one instruction reads and kills.
    static GuestFlagState Reads(const ir::IrInstruction& instruction, const GuestFlagLivenessContext& context);
    static GuestFlagState Kills(const ir::IrInstruction& instruction) noexcept;
};

}  // namespace kavrel::core::analysis::liveness
