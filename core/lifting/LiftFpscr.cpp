// FPSCR instructions: move from, move to fields, move an immediate to a field, clear or set a bit.

#include "core/lifting/LiftFpscr.h"

#include <string>

#include "core/lifting/LiftHelpers.h"

namespace kavrel::core::lifting {

using ir::IrCall;
using ir::IrValue;

namespace {

}  // namespace

IrList LiftMffs(const disassembly::PpcInstruction& instruction) {
    const std::uint32_t word = PpcLifter::ReadRawInstruction(instruction);
    // No arguments: the shared empty list, so equal calls are equal records.
    return List(IrCall{Fpr((word >> 21) & 31u), "PPC_Mffs", ir::EmptyIrValueList()});
}

IrList LiftMtfsf(const disassembly::PpcInstruction& instruction) {
    const std::uint32_t word = PpcLifter::ReadRawInstruction(instruction);
    return List(IrCall{"", "PPC_Mtfsf",
                      ir::MakeIrValueList({IrValue::Imm((word >> 17) & 0xFFu), IrValue::Register(Fpr((word >> 11) & 31u))})});
}

IrList LiftMtfsfi(const disassembly::PpcInstruction& instruction) {
    const std::uint32_t word = PpcLifter::ReadRawInstruction(instruction);
    return List(IrCall{"", "PPC_Mtfsfi", ir::MakeIrValueList({IrValue::Imm((word >> 23) & 7u), IrValue::Imm((word >> 12) & 15u)})});
}

IrList LiftMtfsb0(const disassembly::PpcInstruction& instruction) {
    const std::uint32_t word = PpcLifter::ReadRawInstruction(instruction);
    return List(IrCall{"", "PPC_Mtfsb0", ir::MakeIrValueList({IrValue::Imm((word >> 21) & 31u)})});
}

IrList LiftMtfsb1(const disassembly::PpcInstruction& instruction) {
    const std::uint32_t word = PpcLifter::ReadRawInstruction(instruction);
    return List(IrCall{"", "PPC_Mtfsb1", ir::MakeIrValueList({IrValue::Imm((word >> 21) & 31u)})});
}

}  // namespace kavrel::core::lifting
