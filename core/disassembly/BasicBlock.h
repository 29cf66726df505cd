#pragma once

#include "core/disassembly/PpcInstruction.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::core::disassembly {

// A run of a function's instructions entered only at its first one, with the start addresses of
// the blocks control can pass to and come from. Blocks have identity, not value equality: two
// blocks with the same contents are still different blocks. Only BasicBlockBuilder fills the edges.
struct BasicBlock {
    uint32_t Start = 0;
    std::vector<PpcInstruction> Instructions;  // ascending address order
    std::vector<uint32_t> Successors;          // in the order found, no duplicates
    std::vector<uint32_t> Predecessors;        // in the order found, no duplicates

    // "BB 0x<Start as X8> (len <instruction count>)".
    std::string ToString() const;
};

}  // namespace kavrel::core::disassembly
