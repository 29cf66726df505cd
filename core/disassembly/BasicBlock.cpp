/*
 * Renders a basic block as text: its start as eight hex digits, then its instruction count.
 */
#include "core/disassembly/BasicBlock.h"

#include "core/Text.h"

namespace kavrel::core::disassembly {

// For example, a block at 0x82001000 holding 3 instructions reads "BB 0x82001000 (len 3)",
// assuming FormatHex8 gives eight hex digits.
std::string BasicBlock::ToString() const {
    return "BB 0x" + FormatHex8(Start) + " (len " + std::to_string(Instructions.size()) + ")";
}

}  // namespace kavrel::core::disassembly
