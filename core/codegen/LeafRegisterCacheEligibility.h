#pragma once

// Whether a function may keep guest registers in C++ locals for its whole body: only a leaf can,
// one that hands the context to no guest code (no guest or indirect calls, no computed jumps) and
// to no runtime helper that reads or writes the whole context. Inline save/restore thunk calls are
// no real calls and keep a function a leaf.

#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class LeafRegisterCacheEligibility {
public:
    LeafRegisterCacheEligibility() = delete;

    static bool FunctionEligibleForLeafRegisterCache(const ir::IrFunction& function);
};

}  // namespace kavrel::core::codegen
