#pragma once

// Shared helpers of the lifter tests: assemble a snippet, decode it at a chosen base address,
// lift it, and print the IR compactly for golden comparisons.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/disassembly/PpcDecoder.h"
#include "core/ir/IrText.h"
#include "core/lifting/PpcLifter.h"
#include "support/PpcAssembler.h"

namespace kavrel::core::lifting::testing {

inline constexpr std::uint32_t kBase = 0x80001000;

inline std::vector<disassembly::PpcInstruction> DecodeSnippet(std::string_view source, std::uint32_t base = kBase) {
    std::vector<disassembly::PpcInstruction> instructions;
    std::uint32_t address = base;
    for (const std::uint32_t word : kavrel::testing::AssemblePpc(source)) {
        instructions.push_back(disassembly::PpcDecoder::Decode(address, word));
        address += 4;
    }
    return instructions;
}

// The debug printer's record text with the noise folded away: "Kind = ..., " dropped, register
// values printed as their name, constants as "#value", so goldens stay readable.
inline std::string Compact(std::string text) {
    const auto replaceAll = [&text](std::string_view from, std::string_view to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    // IrValue { Kind = register, RegisterName = X, Constant =  }  ->  X
    static constexpr std::string_view regHead = "IrValue { Kind = register, RegisterName = ";
    static constexpr std::string_view regTail = ", Constant =  }";
    for (std::size_t at = text.find(regHead); at != std::string::npos; at = text.find(regHead, at)) {
        const std::size_t end = text.find(regTail, at);
        const std::string name = text.substr(at + regHead.size(), end - at - regHead.size());
        text.replace(at, end + regTail.size() - at, name);
    }
    // IrValue { Kind = const, RegisterName = , Constant = N }  ->  #N
    static constexpr std::string_view constHead = "IrValue { Kind = const, RegisterName = , Constant = ";
    for (std::size_t at = text.find(constHead); at != std::string::npos; at = text.find(constHead, at)) {
        const std::size_t end = text.find(" }", at);
        const std::string value = text.substr(at + constHead.size(), end - at - constHead.size());
        text.replace(at, end + 2 - at, "#" + value);
    }
    for (std::size_t at = text.find("Kind = "); at != std::string::npos; at = text.find("Kind = ", at)) {
        const std::size_t end = text.find(", ", at);
        text.erase(at, end + 2 - at);
    }
    replaceAll("IrSetCrField { FieldIndex", "IrSetCrField { Field");
    return text;
}

inline std::string CompactLines(const ir::IrInstructionList& ir) {
    std::string out;
    for (const auto& instruction : *ir) {
        if (!out.empty()) {
            out += '\n';
        }
        out += Compact(ir::ToString(instruction));
    }
    return out;
}

// Lifts every instruction of the snippet as one function; returns the IR of instruction `index`.
inline std::string LiftSnippet(std::string_view source, std::size_t index = 0, bool allowUnsupported = false,
                               std::uint32_t base = kBase) {
    const auto instructions = DecodeSnippet(source, base);
    const auto lifted = PpcLifter().Lift(instructions, allowUnsupported);
    return CompactLines(lifted.at(index).Ir);
}

}  // namespace kavrel::core::lifting::testing

namespace kavrel::core::lifting::testing {

// Golden lines in the compact form above.
inline std::string Bin(const std::string& d, const std::string& l, const std::string& r, const std::string& op) {
    return "IrBinary { Destination = " + d + ", Left = " + l + ", Right = " + r + ", Op = " + op + " }";
}
inline std::string Asg(const std::string& d, const std::string& v) {
    return "IrAssign { Destination = " + d + ", Value = " + v + " }";
}
inline std::string Call(const std::string& d, const std::string& target, const std::string& args) {
    return "IrCall { Destination = " + d + ", Target = " + target + ", Arguments = [" + args + "] }";
}
inline std::string Crf(int field, const std::string& l, const std::string& r, bool isUnsigned) {
    return "IrSetCrField { Field = " + std::to_string(field) + ", Left = " + l + ", Right = " + r +
           ", IsUnsigned = " + (isUnsigned ? "True" : "False") + " }";
}
inline std::string Cr0(const std::string& d) { return Crf(0, d, "#0", false); }
inline std::string Branch(const std::string& condition, const std::string& t, const std::string& f,
                          const std::string& reg) {
    return "IrBranch { Condition = " + condition + ", TrueLabel = " + t + ", FalseLabel = " + f +
           ", ConditionRegister = " + reg + " }";
}
inline const std::string kAbiArgs = "r3, r4, r5, r6, r7, r8, r9, r10, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13";

struct GoldenCase {
    std::string Source;
    std::vector<std::string> Ir;
};

inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.Source; }

inline std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

// A table of assembled snippets against golden IR; every case is skipped without the assembler.
template <class Case>
class GoldenLiftTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!kavrel::testing::PpcToolsAvailable()) {
            GTEST_SKIP() << "PowerPC assembler not available";
        }
    }
};

// An instruction built by hand, for mnemonics and operands the decoder does not produce.
inline disassembly::PpcInstruction HandBuilt(std::string_view mnemonic, std::uint32_t word,
                                             const disassembly::PpcOperandList& operands,
                                             std::uint32_t address = kBase) {
    disassembly::PpcInstruction instruction;
    instruction.Address = address;
    instruction.Word = word;
    instruction.Mnemonic = mnemonic;
    instruction.Operands = operands;
    return instruction;
}

// The IR of one instruction lifted on its own.
inline ir::IrInstructionList LiftOne(const disassembly::PpcInstruction& instruction, bool allowUnsupported) {
    return PpcLifter().Lift(std::span(&instruction, 1), allowUnsupported)[0].Ir;
}

}  // namespace kavrel::core::lifting::testing
