#pragma once

// Shared by the floating-point, paired-single and quantised lifting tests: instruction words built
// from their fields, one-instruction lifting, and a compact text of IR that makes argument orders
// readable in case tables:
//   "f1 = add(f2, f3)"  IrBinary          "f1 = f2"            IrAssign (register)
//   "f1 = PPC_Fmadd(f2, f3, f4)"  IrCall  "PPC_PsqSt(t, f2, #0, #3)"  IrCall without destination
//   "cr6 = cmp(f1, f2)" IrSetCrField      "// text"            IrComment
// Constants print as "#" + decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/ir/IrFunction.h"
#include "core/ir/IrText.h"
#include "core/lifting/LifterCases.h"
#include "core/lifting/PpcLifter.h"
#include "support/ErrorAssertions.h"

namespace kavrel::testing::lifting {

namespace ir = kavrel::core::ir;
namespace dis = kavrel::core::disassembly;
using kavrel::core::lifting::AddressSet;
using kavrel::core::lifting::InstructionMap;
using kavrel::core::lifting::PpcLifter;

inline constexpr std::uint32_t TestAddress = 0x80004000;

// A-form: primary, D, A, B, C, five-bit extended opcode, Rc.
constexpr std::uint32_t AForm(std::uint32_t primary, std::uint32_t d, std::uint32_t a, std::uint32_t b,
                              std::uint32_t c, std::uint32_t xo5, std::uint32_t rc = 0) {
    return (primary << 26) | ((d & 31u) << 21) | ((a & 31u) << 16) | ((b & 31u) << 11) | ((c & 31u) << 6) |
           ((xo5 & 31u) << 1) | (rc & 1u);
}

// X-form: primary, D, A, B, ten-bit extended opcode, Rc.
constexpr std::uint32_t XForm(std::uint32_t primary, std::uint32_t d, std::uint32_t a, std::uint32_t b,
                              std::uint32_t xo10, std::uint32_t rc = 0) {
    return (primary << 26) | ((d & 31u) << 21) | ((a & 31u) << 16) | ((b & 31u) << 11) | ((xo10 & 1023u) << 1) |
           (rc & 1u);
}

inline std::string ValueText(const ir::IrValue& value) {
    if (value.IsRegister()) {
        return *value.RegisterName;
    }
    if (value.IsConst()) {
        return "#" + std::to_string(*value.Constant);
    }
    return ir::ToString(value);
}

inline std::string Compact(const ir::IrInstruction& instruction) {
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        return assign->Destination + " = " + ValueText(assign->Value);
    }
    if (const auto* binary = ir::IrGetIf<ir::IrBinary>(instruction)) {
        return binary->Destination + " = " + binary->Op + "(" + ValueText(binary->Left) + ", " +
               ValueText(binary->Right) + ")";
    }
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        std::string text = call->Destination.empty() ? "" : call->Destination + " = ";
        text += call->Target + "(";
        for (std::size_t i = 0; i < call->Arguments->size(); ++i) {
            text += (i == 0 ? "" : ", ") + ValueText((*call->Arguments)[i]);
        }
        return text + ")";
    }
    if (const auto* set = ir::IrGetIf<ir::IrSetCrField>(instruction)) {
        return "cr" + std::to_string(set->FieldIndex) + " = " + (set->IsUnsigned ? "cmpu(" : "cmp(") +
               ValueText(set->Left) + ", " + ValueText(set->Right) + ")";
    }
    if (const auto* comment = ir::IrGetIf<ir::IrComment>(instruction)) {
        return "// " + comment->Text;
    }
    return ir::ToString(instruction);
}

inline std::vector<std::string> Compact(const ir::IrInstructionList& list) {
    std::vector<std::string> lines;
    for (const ir::IrInstruction& instruction : *list) {
        lines.push_back(Compact(instruction));
    }
    return lines;
}

// Lifts one instruction alone (no function context).
inline ir::IrInstructionList LiftOne(const dis::PpcInstruction& instruction, bool allowUnsupported = false) {
    static const AddressSet addresses;
    static const InstructionMap instructions;
    static const kavrel::core::lifting::FunctionInstructions function(addresses, instructions);
    return PpcLifter::LiftInstruction(instruction, addresses, instructions, allowUnsupported);
}

inline dis::PpcInstruction DecodeAt(std::uint32_t word, std::uint32_t address = TestAddress) {
    return dis::PpcDecoder::Decode(address, word);
}

inline std::vector<std::string> LiftWord(std::uint32_t word, bool allowUnsupported = false) {
    return Compact(LiftOne(DecodeAt(word), allowUnsupported));
}

// The decoded word under another mnemonic, its operands dropped: how a fallback name reaches the
// lifter for any word.
inline dis::PpcInstruction Renamed(std::uint32_t word, std::string_view mnemonic) {
    dis::PpcInstruction instruction;
    instruction.Address = TestAddress;
    instruction.Word = word;
    instruction.Mnemonic = mnemonic;
    return instruction;
}

inline dis::PpcOperand Fpr(std::uint32_t n) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> built;
        for (int i = 0; i < 32; ++i) {
            built.push_back("f" + std::to_string(i));
        }
        return built;
    }();
    return dis::PpcRegisterOperand{names[n], static_cast<std::int32_t>(n)};
}

// Offers the instruction to one family directly (TryLiftFloating or TryLiftPairedSingle): nothing
// when the family declines it.
template <class Family>
std::optional<std::vector<std::string>> TryFamily(Family family, const dis::PpcInstruction& instruction) {
    static const AddressSet addresses;
    static const InstructionMap instructions;
    static const kavrel::core::lifting::FunctionInstructions function(addresses, instructions);
    const std::string mnemonic = kavrel::core::ToLowerInvariant(instruction.Mnemonic);
    std::vector<std::string> texts;
    for (const dis::PpcOperand& operand : instruction.Operands) {
        texts.push_back(PpcLifter::NormalizeRegister(dis::ToOperandString(operand)));
    }
    const kavrel::core::lifting::LiftContext context{
        instruction, mnemonic, instruction.Operands.AsSpan(), texts, instruction.Word, function, std::nullopt,
        nullptr};
    auto lifted = family(context);
    if (!lifted) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (const ir::IrInstruction& record : *lifted) {
        lines.push_back(Compact(record));
    }
    return lines;
}

}  // namespace kavrel::testing::lifting
