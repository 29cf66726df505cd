#pragma once

// Which of the non-volatile FPRs f14..f31 a function may leave changed: a fact of its
// registration (the runtime and the build graph use it as a call trait of the function). Counted
// from the IR as emitted: every definition of such an FPR, and the registers a call of the FPR
// restore run reloads.

#include <cstdint>
#include <string_view>

#include "core/ir/IrFunction.h"

namespace kavrel::core::codegen {

class NonvolatileFprMasks {
public:
    NonvolatileFprMasks() = delete;

    // Bit n for an FPR name (SSA suffix ignored) with n from 14 to 31; 0 for anything else.
    static std::uint32_t NonvolatileFprMask(std::string_view name) noexcept;
    // Bits from max(first register, 14) to 31 for a call of an entry of the FPR restore run.
    static std::uint32_t InlineRestoreNonvolatileFprMask(const ir::IrCall& call) noexcept;
    static std::uint32_t InstructionNonvolatileFprWriteMask(const ir::IrInstruction& instruction) noexcept;
    static std::uint32_t FunctionNonvolatileFprWriteMask(const ir::IrFunction& function) noexcept;
    // The registers a leaf with one return captures on entry and puts back before returning (the
    // stack save/restore turned into a local), which it therefore leaves as it found them.
    static std::uint32_t LeafStackPreservedFprMask(const ir::IrFunction& function);
};

}  // namespace kavrel::core::codegen
