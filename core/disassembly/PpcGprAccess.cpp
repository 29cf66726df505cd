#include "core/disassembly/PpcGprAccess.h"

#include "core/disassembly/PpcInstructionFields.h"
#include "core/disassembly/PpcMnemonics.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

namespace kavrel::core::disassembly {

// Named apart: a unity build puts this file's anonymous namespace together with its neighbours'.
namespace gpr_access {
namespace {

constexpr uint32_t Bit(uint32_t reg) { return 1u << (reg & 31u); }
constexpr uint32_t AllGprs = 0xFFFFFFFFu;

// The GPR number of a register operand, or -1 (an FPR, a CR field, an immediate ...).
int32_t GprOf(const PpcOperand& operand) {
    const auto* reg = std::get_if<PpcRegisterOperand>(&operand);
    return reg != nullptr && !reg->Name.empty() && reg->Name[0] == 'r' ? reg->Number : -1;
}

uint32_t GprBit(const PpcOperand& operand) {
    const int32_t gpr = GprOf(operand);
    return gpr >= 0 ? Bit(static_cast<uint32_t>(gpr)) : 0u;
}

// GPRs `first` and up, `count` of them, wrapping past r31 as the string instructions do.
uint32_t GprRun(uint32_t first, uint32_t count) {
    uint32_t run = 0;
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        run |= Bit(first + i);
    }
    return run;
}


// What kind of access a mnemonic makes, told once per mnemonic of the decoder's table.
enum class Shape : uint8_t {
    Computes,   // the first operand written from the others
    Inserts,    // rlwimi: the first operand read too
    Copies,     // mr
    ReadsOnly,  // compares, traps, tlbie: every register operand read
    MovesTo,    // mt*: the GPR goes to a special register
    MovesFrom,  // mf*: a special register's value comes into the first operand
    Cache,      // dcb*, icbi: rA and rB form an address
    Load,
    Store,
};

// How many GPRs a load or store moves from its first operand.
enum class Count : uint8_t { One, ToR31, ByImmediate, Unknown };

struct MnemonicShape {
    Shape Kind = Shape::Computes;
    Count Moved = Count::One;
    bool UpdatesIndexed = false;  // lwzux, stwux ...: rA takes rA + rB
};

constexpr MnemonicShape ShapeOfMnemonic(std::string_view m) {
    MnemonicShape shape;
    if (m.starts_with("dcb") || m == "icbi") {
        shape.Kind = Shape::Cache;
    } else if (m.starts_with("st") || m.starts_with("psq_st") || m == "ecowx") {
        shape.Kind = Shape::Store;
    } else if ((m.starts_with("l") && m != "li" && m != "lis") || m.starts_with("psq_l") || m == "eciwx") {
        shape.Kind = Shape::Load;
    } else if (m == "mr") {
        shape.Kind = Shape::Copies;
    } else if (m.starts_with("mt")) {
        shape.Kind = Shape::MovesTo;
    } else if (m.starts_with("cmp") || m == "invalid_cmp" || m.starts_with("tw") || m == "tlbie") {
        shape.Kind = Shape::ReadsOnly;
    } else if (m.starts_with("mf")) {
        shape.Kind = Shape::MovesFrom;
    } else if (m.starts_with("rlwimi")) {
        shape.Kind = Shape::Inserts;
    }
    shape.Moved = m == "stmw" || m == "lmw"     ? Count::ToR31
                  : m == "stswi" || m == "lswi" ? Count::ByImmediate
                  : m == "stswx" || m == "lswx" ? Count::Unknown
                                                : Count::One;
    shape.UpdatesIndexed = (shape.Kind == Shape::Load || shape.Kind == Shape::Store) && m.ends_with("ux");
    return shape;
}

constexpr auto kMnemonicShapes = [] {
    std::array<MnemonicShape, kPpcOpcodeCount> shapes{};
    for (std::size_t i = 0; i < kPpcOpcodeCount; ++i) {
        shapes[i] = ShapeOfMnemonic(kPpcMnemonics[i]);
    }
    return shapes;
}();

}  // namespace
}  // namespace gpr_access

// The access of a decoded instruction, one of the table's.
PpcGprAccess PpcGprAccess::OfDecoded(const PpcInstruction& instruction) {
    using namespace gpr_access;
    const MnemonicShape shape = kMnemonicShapes[static_cast<std::size_t>(instruction.Opcode)];
    const PpcOperandList& ops = instruction.Operands;
    PpcGprAccess access;
    const uint32_t first = ops.empty() ? 0u : GprBit(ops[0]);
    switch (shape.Kind) {
        case Shape::Cache:
            // rA (r0 reads as 0) and rB form the address.
            for (std::size_t i = 0; i < ops.size(); ++i) {
                const int32_t gpr = GprOf(ops[i]);
                access.Bases |= gpr > 0 || (gpr == 0 && i > 0) ? Bit(static_cast<uint32_t>(gpr)) : 0u;
            }
            return access;
        case Shape::Load:
        case Shape::Store: {
            access.Store = shape.Kind == Shape::Store;
            access.Load = !access.Store;
            bool displacement = false;
            for (const PpcOperand& operand : ops) {
                if (const auto* d = std::get_if<PpcDisplacementOperand>(&operand)) {
                    displacement = true;
                    access.Bases |= d->BaseRegisterNumber != 0 ? Bit(static_cast<uint32_t>(d->BaseRegisterNumber)) : 0u;
                }
            }
            if (!displacement && ops.size() >= 2) {
                // Indexed: rA (r0 reads as 0), then rB; lswi and stswi have a byte count instead of rB.
                const int32_t a = GprOf(ops[1]);
                access.Bases |= a > 0 ? Bit(static_cast<uint32_t>(a)) : 0u;
                access.Bases |= ops.size() >= 3 ? GprBit(ops[2]) : 0u;
                access.Updated = shape.UpdatesIndexed ? GprBit(ops[1]) : 0u;
            }
            uint32_t moved = first;
            if (first != 0) {
                const uint32_t reg = static_cast<uint32_t>(GprOf(ops[0]));
                if (shape.Moved == Count::ToR31) {
                    moved = GprRun(reg, 32 - reg);
                } else if (shape.Moved == Count::ByImmediate) {
                    const auto* bytes = ops.size() >= 3 ? std::get_if<PpcImmediateOperand>(&ops[2]) : nullptr;
                    const uint32_t count = bytes != nullptr && bytes->Value != 0 ? static_cast<uint32_t>(bytes->Value) : 32u;
                    moved = GprRun(reg, (count + 3) / 4);
                } else if (shape.Moved == Count::Unknown) {
                    moved = AllGprs;
                }
            }
            (access.Store ? access.Stored : access.Written) = moved;
            return access;
        }
        case Shape::Copies:
            access.Move = true;
            access.Written = first;
            access.Reads = ops.size() >= 2 ? GprBit(ops[1]) : 0u;
            return access;
        case Shape::MovesTo:
        case Shape::ReadsOnly:
            access.Special = shape.Kind == Shape::MovesTo;
            for (const PpcOperand& operand : ops) {
                access.Reads |= GprBit(operand);
            }
            return access;
        case Shape::Computes:
        case Shape::Inserts:
        case Shape::MovesFrom:
            break;
    }
    access.Special = shape.Kind == Shape::MovesFrom;
    access.Written = first;
    for (std::size_t i = 1; i < ops.size(); ++i) {
        access.Reads |= GprBit(ops[i]);
    }
    if (shape.Kind == Shape::Inserts) {
        access.Reads |= first;
    }
    return access;
}

// The same from the word alone, for the D-form instructions that make up most code: immediate
// arithmetic, compares, rotates, logical immediates, loads and stores. Nothing for the rest, which
// the decoder names.
std::optional<PpcGprAccess> PpcGprAccess::OfWord(uint32_t word) {
    using namespace gpr_access;
    const uint32_t primary = Primary(word);
    const uint32_t d = FieldD(word);
    const uint32_t a = FieldA(word);
    const uint32_t b = FieldB(word);
    PpcGprAccess access;
    switch (primary) {
        case 3: case 10: case 11:  // twi, cmplwi, cmpwi
            access.Reads = Bit(a);
            return access;
        case 7: case 8: case 12: case 13:  // mulli, subfic, addic, addic.
            access.Written = Bit(d);
            access.Reads = Bit(a);
            return access;
        case 14: case 15:  // addi, addis; li and lis with rA = 0
            access.Written = Bit(d);
            access.Reads = a != 0 ? Bit(a) : 0u;
            return access;
        case 20: case 21: case 23:  // rlwimi inserts into rA; rlwnm shifts by rB
            access.Written = Bit(a);
            access.Reads = Bit(d) | (primary == 20 ? Bit(a) : 0u) | (primary == 23 ? Bit(b) : 0u);
            return access;
        case 24: case 25: case 26: case 27: case 28: case 29:  // ori .. andis.; ori 0 (nop, mr) copies
            if (word == 0x60000000u) {
                return access;
            }
            access.Written = Bit(a);
            access.Reads = Bit(d);
            access.Move = primary <= 27 && (word & 0xFFFFu) == 0;
            return access;
        default: break;
    }
    if ((primary >= 32 && primary <= 57) || primary == 60 || primary == 61) {
        // lwz .. stfdu, psq_l .. psq_stu: rA (r0 reads as 0) plus a displacement; an update form
        // moves rA by it, which leaves what it holds a stack pointer or the link's derivative.
        const bool store = (primary >= 36 && primary <= 39) || primary == 44 || primary == 45 || primary == 47 ||
                           (primary >= 52 && primary <= 55) || primary >= 60;
        const bool integer = primary <= 47;
        access.Store = store;
        access.Load = !store;
        access.Bases = a != 0 ? Bit(a) : 0u;
        const uint32_t moved = !integer ? 0u : (primary == 46 || primary == 47) ? GprRun(d, 32 - d) : Bit(d);
        (store ? access.Stored : access.Written) = moved;
        access.BackChain = primary == 32 && a == 1 && (word & 0xFFFFu) == 0;
        return access;
    }
    // Floating-point arithmetic, moves and compares (and paired singles' arithmetic is primary 4,
    // decoded) touch no GPR.
    if (primary == 59 || primary == 63) {
        return access;
    }
    return std::nullopt;
}

}  // namespace kavrel::core::disassembly
