#pragma once

// Guest code turns a double into an integer by converting it in an FPR (fctiw/fctiwz), storing the
// 8-byte FPR to a stack slot and loading the slot's low word back (offset + 4: the guest is
// big-endian). Emitted literally that is a memory round trip per conversion; this pass reads the
// low word straight from the register instead, and drops the store when no later code can read
// the slot before it is overwritten.

#include <string_view>

#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/representation/StackAddressFacts.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class FctiwStackLowWordElision {
public:
    FctiwStackLowWordElision() = delete;

    // The very same function when nothing changed. New words are named "fctiwzword" + n (n from
    // 0 per function) and learnt as uint32 in `representations`.
    static ir::IrFunction ElideFctiwStackLowWordLoads(const ir::IrFunction& function,
                                                      analysis::representation::RepresentationEnvironment& representations);

    static bool IsFctiwOp(std::string_view op) noexcept;
    // Whether nothing reachable from (block, start) reads bytes [offset, offset + 8) of the stack
    // before they are overwritten; guest calls and indirect calls may read anything.
    static bool CanRemoveFctiwStackStore(const analysis::ssa::IrCfg& cfg, std::string_view blockLabel, int startIndex,
                                         const analysis::representation::StackAddressFacts& facts, int offset);
};

}  // namespace kavrel::core::codegen
