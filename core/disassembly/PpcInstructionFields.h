#pragma once

#include <cstdint>

namespace kavrel::core::disassembly {

// The fields of an instruction word that the decoder and the scans over decoded functions read.
constexpr uint32_t Primary(uint32_t word) { return word >> 26; }
// The 10-bit extended opcode of the X, XL and XFX forms.
constexpr uint32_t Extended(uint32_t word) { return (word >> 1) & 0x3FFu; }
constexpr uint32_t FieldD(uint32_t word) { return (word >> 21) & 31u; }
constexpr uint32_t FieldA(uint32_t word) { return (word >> 16) & 31u; }
constexpr uint32_t FieldB(uint32_t word) { return (word >> 11) & 31u; }
// The ten-bit special-register (or time-base) number, its two five-bit halves put back in order.
constexpr uint32_t DecodeSpr(uint32_t word) { return ((word >> 16) & 31u) | ((word >> 6) & 0x3E0u); }

}  // namespace kavrel::core::disassembly
