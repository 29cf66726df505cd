#pragma once

#include "core/disassembly/BasicBlock.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kavrel::core::disassembly {

// Splits a walked function into basic blocks and links them by start address.
//
// A block starts at the first instruction, at every extra leader that is an instruction of the
// list, after a return or an unconditional branch, after a gap in the addresses, at every target
// of a branch and after every conditional instruction. The conditional flag also marks the
// condition-register writers (compares, record-form rotates, addic., andi., ...), so each of them
// ends its block. Calls split nothing: control comes back to the next instruction.
//
// Edges follow the block's last instruction: a conditional one goes to its targets and on; an
// unconditional branch or a call goes to its targets only (a block ends in a call only when the next
// instruction is a leader for another reason, and then gets no fall-through edge); a return goes
// nowhere. Targets that start no block of this function (callees, dropped targets) make no edge.
// Stateless and thread-safe.
class BasicBlockBuilder {
public:
    // `instructions` in ascending address order, as the walk returns them; blocks in ascending Start
    // order. Extra leaders that are not instruction addresses are ignored. ArgumentError when the
    // instructions are not in strictly ascending address order.
    static std::vector<BasicBlock> Build(std::span<const PpcInstruction> instructions,
                                         std::span<const uint32_t> extraLeaders = {});

    // Links `block` to the block of `blocks` (in ascending Start order) starting at `target`, if
    // there is one; nothing otherwise.
    static void AddEdge(BasicBlock& block, std::span<BasicBlock> blocks, uint32_t target);
};

}  // namespace kavrel::core::disassembly
