#pragma once

#include "core/disassembly/PpcInstruction.h"

#include <cstdint>
#include <optional>

namespace kavrel::core::disassembly {

// How one instruction (no branch, no move to or from LR or CTR) reaches the GPRs, each set a mask
// with bit n for rn. Shared by the scans over decoded code that follow what registers hold.
struct PpcGprAccess {
    uint32_t Reads = 0;     // operands read as values
    uint32_t Bases = 0;     // registers an address is formed from
    uint32_t Stored = 0;    // GPRs whose values a store writes to memory
    uint32_t Written = 0;   // destinations (a D-form update's base keeps what it was)
    uint32_t Updated = 0;   // an indexed update form's rA, which takes the address rA + rB
    bool Load = false;
    bool Store = false;     // of any register: GPR, FPR or pair
    bool Move = false;      // mr: the destination is the source
    bool BackChain = false; // lwz rD,0(r1): the word the frame starts with, the caller's stack pointer
    bool Special = false;   // a move to or from a special register

    // From the word alone, for the D-form instructions that make up most code: immediate
    // arithmetic, compares, rotates, logical immediates, loads and stores. None for the rest,
    // which the decoder names.
    static std::optional<PpcGprAccess> OfWord(uint32_t word);

    // From a decoded instruction's mnemonic and operands. A word the decoder names no instruction
    // (Opcode None) is read as its first operand written from the others; callers that must not
    // guess treat it apart.
    static PpcGprAccess OfDecoded(const PpcInstruction& instruction);
};

}  // namespace kavrel::core::disassembly
