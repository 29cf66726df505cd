#pragma once

#include "core/disassembly/PpcInstruction.h"

#include <cstdint>

namespace kavrel::core::disassembly {

// Decodes one 32-bit PowerPC / Gekko paired-single instruction word into a PpcInstruction.
//
// The mnemonics and operand texts are the vocabulary the lifter dispatches on, so they follow one
// fixed convention: raw architectural names, no simplified forms except the few listed in the
// tables (li, lis, nop, mr, the conditional branch names, blr/bctr and the SPR moves), and a
// fallback name ("opc_N", "unk19", "xo_N", "fp_N", "opc_4_N", "opc_59") for every encoding outside
// the tables. A word is never rejected; reserved bits and unused fields are ignored.
//
// Pure and thread-safe: every table is a compile-time constant, and decoding allocates nothing
// (mnemonics and register names are views of static storage, operands are stored inline).
class PpcDecoder {
public:
    static PpcInstruction Decode(uint32_t address, uint32_t word);

    // True for a decoded word whose primary opcode has no instruction on this processor (zero
    // fill, most data, the middle of an instruction): the "opc_N" fallback names. Unnamed extended
    // opcodes of primaries 4, 19, 31, 59 and 63 do not count, since some of them are real
    // instructions the tables do not name (subfze is xo_200).
    static bool IsUndecodable(const PpcInstruction& instruction);

    // Bits [shift, shift + width) of value, bit 0 being the least significant.
    static constexpr uint32_t GetField(uint32_t value, unsigned shift, unsigned width) {
        return (value >> (shift & 31u)) & ((width >= 32u ? 0u : (1u << width)) - 1u);
    }

    // The low `bits` bits of value, sign-extended to 32 bits.
    static constexpr int32_t SignExtend(uint32_t value, unsigned bits) {
        const uint32_t sign = 1u << ((bits - 1u) & 31u);
        const uint32_t low = bits >= 32u ? value : value & ((1u << (bits & 31u)) - 1u);
        return static_cast<int32_t>((low ^ sign) - sign);
    }

};

}  // namespace kavrel::core::disassembly
