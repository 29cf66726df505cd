#pragma once

// Quantised paired-single loads and stores (psq_l, psq_lu, psq_st, psq_stu and their indexed
// forms). Every access becomes one call of "PPC_PsqL" or "PPC_PsqSt" after the effective-address
// computation; the GQR is named only by the constant I argument, so the quantisation type and
// scale stay a run-time (or later constant-propagation) matter. Argument positions are fixed:
//   PPC_PsqL  -> destination fD, arguments [ea, W, I]
//   PPC_PsqSt -> no destination, arguments [ea, fS, W, I]
// Later stages find the GQR number at argument 2 of a load and argument 3 of a store.

#include <cstdint>
#include <string>

#include "core/disassembly/PpcInstruction.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

// Displacement forms. `base` is the register name the operand carried ("r0" or "0" read as a zero
// base). Update with a zero base throws InvalidOperationError naming the mnemonic and address.
IrList EmitPairedSingleLoad(const std::string& destination, const std::string& base, std::int32_t displacement,
                            std::int32_t w, std::int32_t i, bool update, std::uint32_t address);
IrList EmitPairedSingleStore(const std::string& source, const std::string& base, std::int32_t displacement,
                             std::int32_t w, std::int32_t i, bool update, std::uint32_t address);

// psq_l / psq_lu / psq_st / psq_stu from their four operand records: Reg(0) is fD or fS, operand
// text 1 the displacement ("-0x8(r1)"), Imm(2) W and Imm(3) I.
IrList LiftPairedSingleDisplacement(const LiftContext& context, bool store, bool update);

// Indexed forms, read entirely from the word (operand records are ignored).
IrList LiftPairedSingleIndexedLoad(const disassembly::PpcInstruction& instruction, std::uint32_t word, bool update);
IrList LiftPairedSingleIndexedStore(const disassembly::PpcInstruction& instruction, std::uint32_t word, bool update);

}  // namespace kavrel::core::lifting
