#include "core/disassembly/PpcRegisterEffects.h"

namespace kavrel::core::disassembly {

bool PpcRegisterEffects::MayWriteGpr(uint32_t word, int32_t gpr) {
    const int32_t d = static_cast<int32_t>((word >> 21) & 31u);
    const int32_t a = static_cast<int32_t>((word >> 16) & 31u);
    switch (word >> 26) {
        // mulli, subfic, addic, addic., addi, addis, lwz, lbz, lhz, lha: rD.
        case 7: case 8: case 12: case 13: case 14: case 15: case 32: case 34: case 40: case 42:
            return d == gpr;
        // Rotates, ori .. andis. (rA), and the store / float update forms (rA).
        case 20: case 21: case 23: case 24: case 25: case 26: case 27: case 28: case 29:
        case 37: case 39: case 45: case 49: case 51: case 53: case 55: case 57: case 61:
            return a == gpr;
        // Every X-form instruction, and the integer load-with-update forms: rD or rA.
        case 31: case 33: case 35: case 41: case 43:
            return d == gpr || a == gpr;
        // lmw loads rD .. r31.
        case 46:
            return gpr >= d;
        default:
            return false;
    }
}

}  // namespace kavrel::core::disassembly
