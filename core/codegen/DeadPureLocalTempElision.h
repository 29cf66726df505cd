#pragma once

// Drops assignments and binaries into compiler temporaries that nothing reads any more (left over
// from the lifter, or made dead by the other stack elisions), so the emitter declares and computes
// nothing for them. Guest registers are never dropped: their values live in the context and may be
// read by callers. Loads are never dropped either: a guest load may fault or touch hardware.

#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class DeadPureLocalTempElision {
public:
    DeadPureLocalTempElision() = delete;

    // The very same function when nothing was dropped.
    static ir::IrFunction ElideDeadPureLocalTemps(const ir::IrFunction& function);
};

}  // namespace kavrel::core::codegen
