#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kavrel::core::disassembly {

// Operand records of a decoded instruction. Names are views of static storage (the decoder's
// interned "r0".."r31", "f0".."f31", "cr0".."cr7", "crb0".."crb31"), so building and copying an
// operand never allocates. Equality is by value, and operands of different record types are never
// equal (the variant compares its alternative first).

// A general-purpose or floating-point register: "r3", "f1".
struct PpcRegisterOperand {
    std::string_view Name;
    int32_t Number = 0;

    std::string ToOperandString() const { return std::string(Name); }
    bool operator==(const PpcRegisterOperand&) const = default;
};

// A plain immediate; printed in decimal unless PreferHex is set.
struct PpcImmediateOperand {
    int32_t Value = 0;
    bool PreferHex = false;

    std::string ToOperandString() const;
    bool operator==(const PpcImmediateOperand&) const = default;
};

// offset(base): the offset always prints in signed hexadecimal ("0x1C(r1)", "-0x8(r1)", "0(r3)").
// The two numbers are stored side by side (every operand of an instruction is as large as this
// record), and built in the order the text reads: offset, base name, base number.
struct PpcDisplacementOperand {
    int32_t Offset = 0;
    int32_t BaseRegisterNumber = 0;
    std::string_view BaseRegister;

    constexpr PpcDisplacementOperand() = default;
    constexpr PpcDisplacementOperand(int32_t offset, std::string_view baseRegister, int32_t baseRegisterNumber)
        : Offset(offset), BaseRegisterNumber(baseRegisterNumber), BaseRegister(baseRegister) {}

    std::string ToOperandString() const;
    bool operator==(const PpcDisplacementOperand&) const = default;
};

// A static branch target: "0x" + eight upper-case hexadecimal digits.
struct PpcBranchTargetOperand {
    uint32_t TargetAddress = 0;

    std::string ToOperandString() const;
    bool operator==(const PpcBranchTargetOperand&) const = default;
};

// A condition-register field ("cr6", BitIndex 24 = its first bit) or a single CR bit ("crb13",
// BitIndex 13); bit 0 is the most significant bit of CR.
struct PpcConditionRegisterOperand {
    std::string_view Name;
    int32_t BitIndex = 0;

    std::string ToOperandString() const { return std::string(Name); }
    bool operator==(const PpcConditionRegisterOperand&) const = default;
};

using PpcOperand = std::variant<PpcRegisterOperand, PpcImmediateOperand, PpcDisplacementOperand,
                                PpcBranchTargetOperand, PpcConditionRegisterOperand>;

// The operand's assembly text.
std::string ToOperandString(const PpcOperand& operand);

// Appends the operand's assembly text to `out` (avoids a temporary per operand when joining).
void AppendOperandString(std::string& out, const PpcOperand& operand);

// Interned register and condition-register names. Numbers outside the architectural range
// (0-31, or 0-7 for fields) fall back to a process-lifetime interned copy, so the view stays valid.
std::string_view GprName(int32_t number);
std::string_view FprName(int32_t number);
std::string_view CrFieldName(int32_t field);
std::string_view CrBitName(int32_t bit);

// Convenience builders of operands with interned names.
inline PpcRegisterOperand Gpr(int32_t number) { return {GprName(number), number}; }
inline PpcRegisterOperand Fpr(int32_t number) { return {FprName(number), number}; }
inline PpcConditionRegisterOperand CrField(int32_t field) {
    return {CrFieldName(field), static_cast<int32_t>(static_cast<uint32_t>(field) * 4u)};
}
inline PpcConditionRegisterOperand CrBit(int32_t bit) { return {CrBitName(bit), bit}; }
inline PpcDisplacementOperand Displacement(int32_t offset, int32_t baseRegister) {
    return {offset, GprName(baseRegister), baseRegister};
}

}  // namespace kavrel::core::disassembly
