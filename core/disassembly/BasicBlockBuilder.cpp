/*
 * Build first checks that addresses strictly ascend. It then collects leaders from the first
 * instruction, the extra leaders, control breaks and branch targets, and sorts and deduplicates
 * them. Next it cuts the instruction list into one block per leader, and finally links each block
 * by its last instruction through AddEdge. IsInstructionAddress and AddEdge both bisect, so the
 * ascending order checked at the start is what every later step relies on. All blocks are cut
 * before any edge is added, because an edge may point forward to a block that does not exist yet.
 */
#include "core/disassembly/BasicBlockBuilder.h"

#include "core/Checked.h"
#include "core/Errors.h"
#include "core/Text.h"

#include <algorithm>

namespace kavrel::core::disassembly {

namespace {

// Bisects by address, so it relies on the ascending order that Build checks before its first call
// here.
bool IsInstructionAddress(std::span<const PpcInstruction> instructions, uint32_t address) {
    const auto it = std::lower_bound(instructions.begin(), instructions.end(), address,
                                     [](const PpcInstruction& insn, uint32_t a) { return insn.Address < a; });
    return it != instructions.end() && it->Address == address;
}

// A linear scan, so the list keeps its first-found order and never holds an address twice.
void AppendUnique(std::vector<uint32_t>& list, uint32_t value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(value);
    }
}

}  // namespace

std::vector<BasicBlock> BasicBlockBuilder::Build(std::span<const PpcInstruction> instructions,
                                                 std::span<const uint32_t> extraLeaders) {
    std::vector<BasicBlock> blocks;
    // With no instructions there are no leaders: the result is empty and the extra leaders are
    // never looked at.
    if (instructions.empty()) {
        return blocks;
    }
    // Equal addresses throw as well as descending ones, because bisection needs each address to be
    // unique.
    for (std::size_t i = 1; i < instructions.size(); ++i) {
        if (instructions[i].Address <= instructions[i - 1].Address) {
            throw ArgumentError("Instructions must be in strictly ascending address order (0x" +
                                FormatHex8(instructions[i].Address) + " follows 0x" +
                                FormatHex8(instructions[i - 1].Address) + "). (Parameter 'instructions')");
        }
    }

    // Only addresses of listed instructions can start a block, so others are never collected.
    std::vector<uint32_t> leaders;
    // Extra leaders and branch targets may lie outside the list, so they pass through this filter;
    // control-break leaders are list addresses already.
    const auto addLeader = [&](uint32_t address) {
        if (IsInstructionAddress(instructions, address)) {
            leaders.push_back(address);
        }
    };
    // Pushed directly: it is a listed address by construction and starts the first block even when
    // no branch reaches it.
    leaders.push_back(instructions.front().Address);
    for (uint32_t leader : extraLeaders) {
        addLeader(leader);
    }
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const PpcInstruction& insn = instructions[i];
        if (i > 0) {
            const PpcInstruction& previous = instructions[i - 1];
            // Skipped for i == 0, since the first instruction is already a leader.
            if (previous.IsReturn || previous.IsUnconditionalBranch() ||
                CheckedAdd(previous.Address, 4u) != insn.Address) {
                leaders.push_back(insn.Address);
            }
        }
        if (insn.IsConditional) {
            for (uint32_t target : insn.BranchTargets) {
                addLeader(target);
            }
            // The address after a conditional instruction is a leader, so a compare or record-form
            // writer ends its block even when nothing branches there.
            addLeader(CheckedAdd(insn.Address, 4u));
        } else if (insn.IsUnconditionalBranch()) {
            for (uint32_t target : insn.BranchTargets) {
                addLeader(target);
            }
        }
    }
    // Sorting and dropping duplicates merges leaders found in several ways, e.g. an address that
    // is both a branch target and the one after a return.
    std::sort(leaders.begin(), leaders.end());
    leaders.erase(std::unique(leaders.begin(), leaders.end()), leaders.end());

    // Every leader is an instruction address, so each one receives at least its own instruction.
    // A block is the run from its leader to the next one, copied in one exact-size allocation.
    blocks.reserve(leaders.size());
    auto first = instructions.begin();
    for (std::size_t next = 1; next <= leaders.size(); ++next) {
        // Leaders ascend, so each search starts at the previous block's end, and the final block
        // runs to the end of the list. Example: instructions 0x100 to 0x10C with leaders 0x100 and
        // 0x108 give two blocks of two instructions each.
        auto last = next < leaders.size()
                        ? std::lower_bound(first, instructions.end(), leaders[next],
                                           [](const PpcInstruction& insn, uint32_t a) { return insn.Address < a; })
                        : instructions.end();
        // first->Address equals the current leader, because every leader is a listed instruction
        // address.
        blocks.push_back(BasicBlock{first->Address, std::vector<PpcInstruction>(first, last), {}, {}});
        first = last;
    }

    // Blocks come in ascending Start order: edges find their block by bisection.
    const std::span<BasicBlock> blocksByStart(blocks);
    for (BasicBlock& block : blocks) {
        // back() relies on the non-empty guarantee stated above.
        const PpcInstruction& last = block.Instructions.back();
        if (last.IsConditional) {
            for (uint32_t target : last.BranchTargets) {
                AddEdge(block, blocksByStart, target);
            }
            // Added even when a branch target equals the next address; AppendUnique then keeps a
            // single successor.
            AddEdge(block, blocksByStart, CheckedAdd(last.Address, 4u));
        } else if (last.IsUnconditionalBranch() || last.IsCall) {
            // Call targets are not leaders, so a call into the middle of a block matches no block
            // start and adds no edge.
            for (uint32_t target : last.BranchTargets) {
                AddEdge(block, blocksByStart, target);
            }
        } else if (!last.IsReturn) {
            // Reached when a block ends on an ordinary instruction because the next one is a
            // leader, e.g. a branch target.
            AddEdge(block, blocksByStart, CheckedAdd(last.Address, 4u));
        }
    }
    return blocks;
}

void BasicBlockBuilder::AddEdge(BasicBlock& block, std::span<BasicBlock> blocks, uint32_t target) {
    const auto it = std::lower_bound(blocks.begin(), blocks.end(), target,
                                     [](const BasicBlock& candidate, uint32_t start) { return candidate.Start < start; });
    // Covers targets beyond the last block and targets that fall inside a block rather than at its
    // start.
    if (it == blocks.end() || it->Start != target) {
        return;
    }
    AppendUnique(block.Successors, target);
    // Both sides are updated together, so successor and predecessor lists mirror each other.
    AppendUnique(it->Predecessors, block.Start);
}

}  // namespace kavrel::core::disassembly
