#pragma once

// Whether a function may keep guest registers in C++ locals for its whole body: only a leaf can,
// one that hands the context to no guest code (no guest or indirect calls, no computed jumps) and
// to no runtime helper that reads or writes the whole context. Inline save/restore thunk calls are
// no real calls and keep a function a leaf.

#include <string_view>

#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class LeafRegisterCacheEligibility {
public:
    LeafRegisterCacheEligibility() = delete;

    static bool FunctionEligibleForLeafRegisterCache(const ir::IrFunction& function);
    // A runtime helper that reads or writes the whole context (compares that pick their CR field,
    // string transfers, the reservation store, the system call); names ignore case.
    static bool IsWholeContextHelper(std::string_view target) noexcept;
};

}  // namespace kavrel::core::codegen
