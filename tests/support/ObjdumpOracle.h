#pragma once

// Decode oracle: GNU objdump's reading of a list of instruction words, parsed into fields.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing {

struct ObjdumpLine {
    uint32_t Address = 0;
    uint32_t Word = 0;
    std::string Mnemonic;               // "addi", ".long" for undecodable words, "(bad)"
    std::vector<std::string> Operands;  // as printed, split at commas: "r3", "-32768", "8(r1)", "0x80003118"
    std::string Text;                   // the whole disassembly text, "<symbol>" annotations removed

    bool operator==(const ObjdumpLine&) const = default;
};

// Disassembles `words` (placed at `baseAddress`, consecutive) with
// `powerpc-linux-gnu-objdump -D -z -b binary -m powerpc:750 -EB -M gekko,raw`, one line per word.
// Large inputs are cut into batches, each one objdump process. Throws kavrel::core::IoError when
// objdump cannot run, kavrel::core::InvalidDataError when its output does not have one line per word.
std::vector<ObjdumpLine> ObjdumpDisassemble(std::span<const uint32_t> words, uint32_t baseAddress);

// Parses objdump's disassembly listing (headers, blank lines and "..." elisions are skipped).
std::vector<ObjdumpLine> ParseObjdumpOutput(std::string_view output);

// Parses one listing line ("80003100:\t3c 60 80 00 \taddis   r3,0,-32768"); nullopt when the line
// is not an instruction line.
std::optional<ObjdumpLine> ParseObjdumpLine(std::string_view line);

// One operand split into what a decoder test compares.
struct ObjdumpOperand {
    enum class Kind { Register, Immediate, Memory, Other };
    Kind OperandKind = Kind::Other;
    std::string Register;  // Register: "r3", "f1", "cr7"; Memory: the base register
    int64_t Value = 0;     // Immediate: the value (decimal or 0x hex, sign kept); Memory: the displacement
    std::string Text;      // the operand as printed

    bool operator==(const ObjdumpOperand&) const = default;
};

// Classifies an operand: registers r0-r31, f0-f31, cr0-cr7; immediates in decimal or 0x hex
// (optionally negative); memory "disp(rN)" or "disp(0)" (base "0"); everything else (condition bits like "4*cr7+eq") Other.
ObjdumpOperand ClassifyObjdumpOperand(std::string_view operand);

}  // namespace kavrel::testing
