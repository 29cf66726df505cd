#pragma once

// Operand texts written straight into a caller's character buffer, for the per-instruction paths
// (trace text, the lifter's operand texts) that would otherwise grow a string piece by piece.

#include <cstddef>

#include "core/disassembly/PpcOperand.h"

namespace kavrel::core::disassembly {

// An upper bound on the length of the operand's assembly text.
std::size_t OperandTextBound(const PpcOperand& operand) noexcept;

// Writes the operand's assembly text (the text ToOperandString gives) at `out`, which has room for
// OperandTextBound(operand) characters, and returns the end of what it wrote.
char* WriteOperandText(char* out, const PpcOperand& operand) noexcept;

}  // namespace kavrel::core::disassembly
