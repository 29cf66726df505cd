#pragma once

// Which FPRs hold a paired-single value on entry to and exit from every block, and the conversions
// written on a control-flow edge where the two ends disagree. Within a block the body writer
// tracks the form instruction by instruction; across blocks this forward must-analysis decides
// it: an FPR is paired on entry only when it is paired at the exit of every predecessor, and an
// edge converts each live FPR whose form differs between its source's exit and its target's
// entry. The blocks are solved by the dataflow solver, over the emitted graph's block indices.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/OrderedContainers.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/EmissionContext.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class PairedFlowStates {
public:
    PairedFlowStates() = delete;

    using Maps = PairedFlowStateMaps;

    static Maps ComputePairedFlowStates(const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg,
                                        const analysis::abi::IGuestFunctionAbiProvider* abi);

    // The mask after one instruction; `out` holds every block's current exit mask by the graph's
    // index (a phi reads its sources' blocks there; a label that names no block counts as scalar).
    static std::uint32_t TransferPairedMask(const ir::IrInstruction& instruction, std::uint32_t mask,
                                            const analysis::ssa::IrCfg& cfg, std::span<const std::uint32_t> out,
                                            const analysis::abi::IGuestFunctionAbiProvider* abi);

    // The mask without the paired FPR arguments that the guest callee reads as scalars.
    static std::uint32_t ClearPairedGuestScalarFloatArguments(std::string_view target,
                                                              const ir::IrValueList& arguments, std::uint32_t mask,
                                                              const analysis::abi::IGuestFunctionAbiProvider* abi);

    // The conversions of the edge from a block whose FPRs are in the form `sourceMask` to
    // `target`: only FPRs live on entry to the target are converted. With a residency, the edge is
    // recorded as such (its writes belong to the edge, not to the block).
    static void EmitNormalizePairedStateOnEdge(EmissionContext& context, std::string& text, std::string_view indent,
                                               std::uint32_t sourceMask, std::string_view target);
};

}  // namespace kavrel::core::codegen
