#pragma once

// FPSCR instructions. The FPSCR is never an IR value: each instruction becomes one call of a runtime
// helper that owns it, built from the word alone (operands and the record bit make no difference).

#include "core/disassembly/PpcInstruction.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

IrList LiftMffs(const disassembly::PpcInstruction& instruction);    // fD = PPC_Mffs()
IrList LiftMtfsf(const disassembly::PpcInstruction& instruction);   // PPC_Mtfsf(FM, fB)
IrList LiftMtfsfi(const disassembly::PpcInstruction& instruction);  // PPC_Mtfsfi(crfD, IMM)
IrList LiftMtfsb0(const disassembly::PpcInstruction& instruction);  // PPC_Mtfsb0(bit)
IrList LiftMtfsb1(const disassembly::PpcInstruction& instruction);  // PPC_Mtfsb1(bit)

}  // namespace kavrel::core::lifting
