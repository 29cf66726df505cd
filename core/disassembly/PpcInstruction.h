#pragma once

#include "core/disassembly/PpcBranchTargets.h"
#include "core/disassembly/PpcMnemonics.h"
#include "core/disassembly/PpcOperand.h"
#include "core/disassembly/PpcOperandList.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::core::disassembly {

// What the translation checks where an instruction leaves its function (ReturnCheckProof): at a
// return, at a jump out of it, or (after it) where it runs on into another function. A function
// returns with what it was handed (a call hands the link and r1 at the call; a jump hands on what
// the jumping function was handed); the bits say what the proof could not show equal to what the
// function was entered with. Stack: r1. Link: LR (the link). ThroughCtr: CTR instead of LR, at a
// jump through CTR that is a return (to the link, or past it). Handed: at a jump to a run that
// restores the registers of the frame handed in r11 and returns for it, r11 (Stack) and the word at
// 4 from it (Link) instead. Jump: a jump out (or a path running on into another function) that
// hands on what the function was handed. Aware: the function takes what it was handed at its entry
// (set there) and compares every return with it (set there too, where the proof left no part
// unproven). None everywhere in a function that neither calls, jumps nor needs a check.
enum class ReturnCheck : uint8_t { None = 0, Stack = 1, Link = 2, ThroughCtr = 4, Handed = 8, Jump = 16, Aware = 32 };

constexpr ReturnCheck operator|(ReturnCheck a, ReturnCheck b) {
    return static_cast<ReturnCheck>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr ReturnCheck& operator|=(ReturnCheck& a, ReturnCheck b) { return a = a | b; }
constexpr bool Has(ReturnCheck checks, ReturnCheck bit) {
    return (static_cast<uint8_t>(checks) & static_cast<uint8_t>(bit)) != 0;
}

// One decoded guest instruction. Built by the decoder (and changed by the function walk: a copy
// with new targets where it recognises a jump table, IsCall cleared where a branch and link only
// sets LR, see SetsLinkAndJumps, ReturnsThroughCtr set where CTR holds the link, Checks set where
// leaving is checked), then only read. `Mnemonic` views static storage: the decoder's
// mnemonics are entries of the mnemonic table or compile-time fallback tables.
// `Opcode` is the mnemonic's entry in that table (None for a fallback name or a hand-built
// instruction): a shortcut for readers that dispatch on the mnemonic, which stays the instruction's
// name. Equality ignores it, as it only repeats what the mnemonic says.
//
// The flags steer the walk: IsConditional = targets plus fall-through; IsUnconditionalBranch =
// targets only; IsReturn without IsConditional ends the path; anything else falls through.
struct PpcInstruction {
    uint32_t Address = 0;
    uint32_t Word = 0;
    std::string_view Mnemonic;
    PpcOperandList Operands;
    PpcBranchTargets BranchTargets;
    bool IsReturn = false;
    bool IsCall = false;
    bool IsConditional = false;
    ReturnCheck Checks = ReturnCheck::None;  // set by the walk
    // A bctr, or a bcctr taken, while CTR holds the function's own link on every path there
    // (LinkReadDetector::MarkCtrReturns): it returns as blr does.
    bool ReturnsThroughCtr = false;
    PpcOpcode Opcode = PpcOpcode::None;

    // Address + 4; throws OverflowError for an instruction at 0xFFFFFFFC or above.
    uint32_t EndAddress() const;

    // The operand texts joined with ", " ("" without operands).
    std::string OperandText() const;

    bool IsUnconditionalBranch() const { return !BranchTargets.empty() && !IsConditional && !IsCall && !IsReturn; }

    // A branch and link whose target is its own next instruction ("bl 1f; 1:", "bcl 20,31,1f; 1:",
    // a conditional one too): it only sets LR to that address, and taken or not the flow reaches
    // the next instruction. It is no call and no branch: the code after it runs once, as part of
    // this function, and no function starts there.
    bool LinksToNextInstruction() const {
        return IsCall && BranchTargets.size() == 1 && Address <= UINT32_MAX - 4u && BranchTargets[0] == Address + 4u;
    }

    // A relative branch and link (bl, or a conditional one such as beql) whose target reads LR as a
    // value and runs on through the function (LinkReadDetector): the walk clears its IsCall, as it
    // is no call but a branch that also sets LR. Unconditional (bl, or a bcl whose BO ignores the
    // condition and the counter, such as bcl 20,31, whose IsConditional the walk clears too), it is
    // an unconditional branch: its next word (often data) is not walked for it.
    bool SetsLinkAndJumps() const {
        const uint32_t primary = Word >> 26;
        return !IsCall && (Word & 1u) != 0 && (primary == 16 || primary == 18) && !BranchTargets.empty();
    }

    // "0x" + address as X8 + ": " + mnemonic [+ " " + operands], e.g. "0x80003100: lwz r3, 0x1C(r1)".
    std::string ToString() const;

    friend bool operator==(const PpcInstruction& a, const PpcInstruction& b) {
        return a.Address == b.Address && a.Word == b.Word && a.Mnemonic == b.Mnemonic && a.Operands == b.Operands &&
               a.BranchTargets == b.BranchTargets && a.IsReturn == b.IsReturn && a.IsCall == b.IsCall &&
               a.IsConditional == b.IsConditional && a.Checks == b.Checks &&
               a.ReturnsThroughCtr == b.ReturnsThroughCtr;
    }
};

// The index of the instruction at `address` among instructions in ascending address order (a
// function's walk), or none.
std::optional<std::size_t> IndexOfAddress(std::span<const PpcInstruction> ascending, uint32_t address);

}  // namespace kavrel::core::disassembly
