#pragma once

#include <cstdint>

namespace kavrel::core::disassembly {

// Conservative "may this word write GPR n?" from the primary opcode alone, for the jump-table
// recogniser's backward scan. Primary 4 (paired singles) is treated as never writing a GPR, although
// psq_lux / psq_stux update rA; the scan only looks for integer index computations.
struct PpcRegisterEffects {
    static bool MayWriteGpr(uint32_t word, int32_t gpr);
};

}  // namespace kavrel::core::disassembly
