#pragma once

// Helpers for the lifter family tests: lift one decoded (or hand-built) instruction and print its
// IR in a compact one-line form, so that case tables read as assembly next to the expected IR.
//
// Compact form, instructions joined by "; ":
//   d = v | d = l op r | d = loadN [base+off] | storeN [base+off] = v | [d = ]call T(a, b)
//   // comment | return | undefined(reason); constants print as "#value".
// Errors print as "<category>: <message>".

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/ir/IrText.h"
#include "core/lifting/PpcLifter.h"
#include "support/PpcAssembler.h"

namespace kavrel::testing::lift {

using core::disassembly::PpcDecoder;
using core::disassembly::PpcInstruction;
using core::disassembly::PpcOperand;

inline constexpr std::uint32_t kRowBase = 0x80003000u;

inline std::string Compact(const core::ir::IrValue& value) {
    if (value.IsRegister() && value.RegisterName) return *value.RegisterName;
    if (value.IsConst() && value.Constant) return "#" + std::to_string(*value.Constant);
    return core::ir::ToString(value);
}

inline std::string Compact(const core::ir::IrAddress& address) {
    return "[" + address.Base + (address.Offset < 0 ? "-" : "+") +
           std::to_string(address.Offset < 0 ? -static_cast<std::int64_t>(address.Offset) : address.Offset) + "]";
}

inline std::string Compact(const core::ir::IrInstruction& instruction) {
    using namespace core::ir;
    if (const auto* a = std::get_if<IrAssign>(&instruction)) return a->Destination + " = " + Compact(a->Value);
    if (const auto* b = std::get_if<IrBinary>(&instruction))
        return b->Destination + " = " + Compact(b->Left) + " " + b->Op + " " + Compact(b->Right);
    if (const auto* l = std::get_if<IrLoad>(&instruction))
        return l->Destination + " = load" + std::to_string(l->SizeBytes) + " " + Compact(l->Address);
    if (const auto* s = std::get_if<IrStore>(&instruction))
        return "store" + std::to_string(s->SizeBytes) + " " + Compact(s->Address) + " = " + Compact(s->Source);
    if (const auto* c = std::get_if<IrCall>(&instruction)) {
        std::string text = c->Destination.empty() ? "" : c->Destination + " = ";
        text += "call " + c->Target + "(";
        for (std::size_t i = 0; i < c->Arguments->size(); ++i) {
            text += (i == 0 ? "" : ", ") + Compact((*c->Arguments)[i]);
        }
        return text + ")";
    }
    if (const auto* m = std::get_if<IrComment>(&instruction)) return "// " + m->Text;
    if (const auto* r = std::get_if<IrReturn>(&instruction)) return r->Value ? "return " + Compact(*r->Value) : "return";
    if (const auto* u = std::get_if<IrUndefined>(&instruction)) return "undefined(" + u->Reason.value_or("") + ")";
    return ToString(instruction);
}

inline std::string Compact(std::span<const core::ir::IrInstruction> list) {
    std::string text;
    for (const auto& instruction : list) {
        if (!text.empty()) text += "; ";
        text += Compact(instruction);
    }
    return text;
}

// Lifts one instruction on its own (no function context); errors print with their category.
inline std::string LiftText(const PpcInstruction& instruction, bool allowUnsupported = false) {
    static const core::lifting::AddressSet noAddresses;
    static const core::lifting::InstructionMap noInstructions;
    try {
        const auto ir = core::lifting::PpcLifter::LiftInstruction(instruction, noAddresses, noInstructions,
                                                                   allowUnsupported);
        return Compact(std::span<const core::ir::IrInstruction>(*ir));
    } catch (const core::InvalidOperationError& e) {
        return std::string("invalid: ") + e.what();
    } catch (const core::NotImplementedError& e) {
        return std::string("notimpl: ") + e.what();
    } catch (const core::FormatError& e) {
        return std::string("format: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// "{A}" in an expectation stands for the row's address as eight upper-case hex digits.
inline std::string WithAddress(std::string_view expected, std::uint32_t address) {
    std::string text(expected);
    const std::string hex = core::FormatHex8(address);
    for (std::size_t at = text.find("{A}"); at != std::string::npos; at = text.find("{A}", at + hex.size())) {
        text.replace(at, 3, hex);
    }
    return text;
}

// One table row: an assembly line (one word), the expected compact IR, and optionally a mnemonic
// to put in place of the decoded one (a fallback alias such as "xo_119", or a standard name the
// decoder spells differently).
struct Row {
    const char* Asm;
    const char* Expected;
    const char* Mnemonic = nullptr;
};

// Assembles every row in one go (one assembler run per table) and checks each row's IR.
inline void ExpectRows(std::span<const Row> rows) {
    std::string source;
    for (const Row& row : rows) {
        source += row.Asm;
        source += '\n';
    }
    const std::vector<std::uint32_t> words = AssemblePpc(source);
    ASSERT_EQ(words.size(), rows.size()) << "every row must assemble to one word";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t address = kRowBase + static_cast<std::uint32_t>(4 * i);
        PpcInstruction instruction = PpcDecoder::Decode(address, words[i]);
        if (rows[i].Mnemonic != nullptr) instruction.Mnemonic = rows[i].Mnemonic;
        EXPECT_EQ(LiftText(instruction), WithAddress(rows[i].Expected, address))
            << rows[i].Asm << (rows[i].Mnemonic ? std::string(" as ") + rows[i].Mnemonic : std::string());
    }
}

// A hand-built instruction, for mnemonics the decoder never produces with these operands.
inline PpcInstruction Synthetic(std::string_view mnemonic, std::initializer_list<PpcOperand> operands,
                                std::uint32_t word = 0, std::uint32_t address = kRowBase) {
    PpcInstruction instruction;
    instruction.Address = address;
    instruction.Word = word;
    instruction.Mnemonic = mnemonic;
    for (const PpcOperand& operand : operands) instruction.Operands.Add(operand);
    return instruction;
}

}  // namespace kavrel::testing::lift
