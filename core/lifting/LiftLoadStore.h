#pragma once

// Effective-address building shared by the memory families (plain, special and quantised loads
// and stores): the displacement operand parser, the displacement load and store builders and the
// indexed-address builder. Each has its own rule for when guest register 0 means the value 0.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

// Splits a displacement operand text into (base name, displacement):
//   "0x18(r1)" -> ("r1", 24), "-0x8(r31)" -> ("r31", -8) (the number keeps its low 16 bits,
//   sign-extended), "(r3)" -> ("r3", 0), a bare register ("r5", "sp", "rtoc") -> (it, 0), and a bare
//   number "8" -> ("0", 8). FormatError "Unexpected displacement syntax '<text>'." otherwise.
std::pair<std::string, std::int32_t> ParseDisplacement(std::string_view text);

// The load of `size` bytes from base + displacement into `destination`. A base of exactly "r0" or
// "0" means address 0: the displacement is first assigned to destination + "_ea".
IrList DFormLoad(const std::string& destination, const std::string& base, std::int32_t displacement,
                 std::int32_t size);

// The store of `source` to base + displacement. With a zero base ("r0" or "0") the displacement is
// first assigned to the source's register name + "_ea" ("addr_ea" for a constant source).
IrList DFormStore(const std::string& base, std::int32_t displacement, const ir::IrValue& source,
                  std::int32_t size);

// The same two, appending to `out`.
void AppendDFormLoad(IrList& out, const std::string& destination, const std::string& base, std::int32_t displacement,
                     std::int32_t size);
void AppendDFormStore(IrList& out, const std::string& base, std::int32_t displacement, const ir::IrValue& source,
                      std::int32_t size);

// address = rA + rB (or rB alone when rA is "r0" in any letter case; "0" is a register name here),
// then the instructions `access` builds for the address name, appended to the same list.
template <class Access>
IrList BuildIndexedAddress(const std::string& rA, const std::string& rB, const std::string& address,
                           Access&& access) {
    IrList ir;
    ir.reserve(3);
    if (rA.size() == 2 && (rA[0] == 'r' || rA[0] == 'R') && rA[1] == '0') {
        ir.push_back(ir::IrAssign{address, ir::IrValue::Register(rB)});
    } else {
        ir.push_back(ir::IrBinary{address, ir::IrValue::Register(rA), ir::IrValue::Register(rB), "add"});
    }
    access(address, ir);
    return ir;
}

}  // namespace kavrel::core::lifting
