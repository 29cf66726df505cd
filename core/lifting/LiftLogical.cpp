// Logical, extend, leading-zero count, shift, rotate, compare and register-move instructions.
//
// Nearly every form is one IrBinary, IrAssign or IrSetCrField. The algebraic right shifts also
// update XER[CA] through "PPC_UpdateCarryShiftRight", called before the shift so it reads the
// unshifted source even when the destination is the source. Immediates of the logical forms are
// zero-extended 16-bit values; constants are 32-bit patterns read as int32.

#include <string>
#include <utility>

#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

using ir::IrAssign;
using ir::IrBinary;
using ir::IrCall;
using ir::IrValue;

namespace {

// A 32-bit pattern as the signed constant the IR carries.
std::int32_t AsInt32(std::uint32_t pattern) { return static_cast<std::int32_t>(pattern); }

// The zero-extended low 16 bits of immediate operand i.
std::int32_t U16Of(const LiftContext& c, std::size_t i) { return PpcLifter::MaskUimm(c.ImmediateOf(i) & 0xFFFF); }
// Shifts the low half into the upper 16 bits through an unsigned value, so 0x1234 becomes
// 0x12340000 and 0x8000 becomes 0x80000000, which the IR carries as -2147483648.
std::int32_t High16(std::int32_t low16) { return AsInt32(static_cast<std::uint32_t>(low16) << 16); }

// ---- Logical and extend forms ----

template <const char* Op>
IrList RecordBinary(const LiftContext& c) {
    // Operands 1 and 2 are the sources and operand 0 the destination; BinWithCrFlag adds the CR0
    // update only when the mnemonic has the record dot.
    return PpcLifter::BinWithCrFlag(c.Reg(0), R(c.Reg(1)), R(c.Reg(2)), Op, c.Dot());
}

// A string literal cannot be a template argument, so each operation text that RecordBinary or
// TextBinary takes is a named array with static storage.
constexpr char kAnd[] = "and";
constexpr char kAndc[] = "andc";
constexpr char kXor[] = "xor";
constexpr char kOr[] = "or";
constexpr char kOrc[] = "orc";
constexpr char kNor[] = "nor";
constexpr char kEqv[] = "eqv";
constexpr char kNand[] = "nand";

// "or rA, rS, rS" is the move "mr"; the record spelling keeps the OR so CR0 is set.
IrList Or(const LiftContext& c) {
    // Only the plain spelling becomes a move. "or." with equal sources still goes through
    // RecordBinary, because the move would drop the CR0 update.
    if (c.Mnemonic == "or" && c.O(1) == c.O(2)) {
        return List(IrAssign{c.Reg(0), R(c.Reg(1))});
    }
    return RecordBinary<kOr>(c);
}

IrList Nand(const LiftContext& c) {
    // The record form sets CR0 through BinWithCrFlag; the plain form is one bare IrBinary with no
    // CR step.
    if (c.Dot()) {
        return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), R(c.O(2)), "nand", true);
    }
    return List(IrBinary{c.O(0), R(c.O(1)), R(c.O(2)), "nand"});
}

// Only "andi." is registered, so CR0 is always set. The immediate is zero-extended, so 0xFFFF
// masks with 65535, not -1.
IrList Andi(const LiftContext& c) { return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), Imm(U16Of(c, 2)), "and", true); }

IrList Andis(const LiftContext& c) {
    // The zero-extended immediate moves to the upper half, so andis. with 0x00FF masks with
    // 0x00FF0000.
    return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), Imm(High16(U16Of(c, 2))), "and", true);
}

// Only the plain "ori" is registered, and no CR0 update is emitted.
IrList Ori(const LiftContext& c) { return {IrBinary{c.O(0), R(c.O(1)), Imm(U16Of(c, 2)), "or"}}; }

IrList Oris(const LiftContext& c) {
    const std::string d = c.Reg(0);
    const std::string s = c.Reg(1);
    // Only the low 16 bits reach High16, so an immediate of 0x8000 ORs in 0x80000000.
    return List(IrBinary{d, R(s), Imm(High16(c.Imm(2) & 0xFFFF)), "or"});
}

IrList Xori(const LiftContext& c) {
    const std::string d = c.Reg(0);
    const std::string s = c.Reg(1);
    // Masking keeps the immediate zero-extended. An operand read as -1 becomes 0xFFFF (65535), so
    // only the low half of rS is flipped.
    return PpcLifter::BinWithCrFlag(d, R(s), Imm(c.Imm(2) & 0xFFFF), "xor", c.Dot());
}

IrList Xoris(const LiftContext& c) {
    const std::string d = c.Reg(0);
    const std::string s = c.Reg(1);
    return List(IrBinary{d, R(s), Imm(High16(c.Imm(2) & 0xFFFF)), "xor"});
}

// The number passed to "sext" is 8 here and 16 for extsh; CR0 is added only for the dot spelling.
IrList Extsb(const LiftContext& c) { return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), Imm(8), "sext", c.Dot()); }

IrList Extsh(const LiftContext& c) { return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), Imm(16), "sext", c.Dot()); }

IrList Cntlzw(const LiftContext& c) {
    IrList ir;
    // The count comes from the runtime helper PPC_Cntlzw, with the bare "cntlz" spelling routed
    // here too. AppendCr0 then tests the result when Dot() is set.
    ir.push_back(IrCall{c.O(0), "PPC_Cntlzw", ir::MakeIrValueList({R(c.O(1))})});
    AppendCr0(ir, c.O(0), c.Dot());
    return ir;
}

// ---- Shifts ----

template <const char* Op>
IrList RegisterShift(const LiftContext& c) {
    IrList ir;
    // The shift amount is a register, so the IR uses the "ppc_slw" and "ppc_srw" operations, not
    // the "shl" and "shr" of the immediate forms.
    ir.push_back(IrBinary{c.O(0), R(c.O(1)), R(c.O(2)), Op});
    AppendCr0(ir, c.O(0), c.Dot());
    return ir;
}

constexpr char kSlw[] = "ppc_slw";
constexpr char kSrw[] = "ppc_srw";

IrList Sraw(const LiftContext& c) {
    IrList ir;
    ir.push_back(IrCall{"xer", "PPC_UpdateCarryShiftRight", ir::MakeIrValueList({R(c.O(1)), R(c.O(2))})});
    // A register amount uses the "ppc_sraw" operation, while srawi uses "sar" with its immediate.
    ir.push_back(IrBinary{c.O(0), R(c.O(1)), R(c.O(2)), "ppc_sraw"});
    AppendCr0(ir, c.O(0), c.Dot());
    return ir;
}

IrList Srawi(const LiftContext& c) {
    // Only the low five bits of the shift are kept, so 33 shifts by 1. The carry call and the
    // shift both use this masked n.
    const std::int32_t n = c.ImmediateOf(2) & 31;
    IrList ir;
    ir.push_back(IrCall{"xer", "PPC_UpdateCarryShiftRight", ir::MakeIrValueList({R(c.O(1)), Imm(n)})});
    ir.push_back(IrBinary{c.O(0), R(c.O(1)), Imm(n), "sar"});
    AppendCr0(ir, c.O(0), c.Dot());
    return ir;
}

IrList Slwi(const LiftContext& c) {
    // The immediate is passed unmasked, unlike srawi.
    return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(1)), Imm(c.ImmediateOf(2)), "shl", c.Dot());
}

IrList Srwi(const LiftContext& c) {
    // Only the plain "srwi" is registered, so no CR0 update is ever emitted.
    return List(IrBinary{c.O(0), R(c.O(1)), Imm(c.ImmediateOf(2)), "shr"});
}

IrList Clrlwi(const LiftContext& c) {
    IrList ir;
    // The mask uses the same MB..ME convention as RotateMask, with ME fixed at 31. It keeps the
    // bits from operand 2 through bit 31.
    const std::uint32_t mask = PpcLifter::GetMask(c.ImmediateOf(2), 31);
    ir.push_back(IrBinary{c.O(0), R(c.O(1)), Imm(AsInt32(mask)), "and"});
    AppendCr0(ir, c.O(0), c.Dot());
    return ir;
}

// ---- Rotates ----

// The MB..ME mask of operands 3 and 4.
std::uint32_t RotateMask(const LiftContext& c) {
    return PpcLifter::GetMask(c.ImmediateOf(3), c.ImmediateOf(4));
}

// rS (operand 1) rotated left by `sh` into d + "_rot", skipped for a zero shift; returns the name
// that holds the rotated value.
std::string RotatedByImmediate(const LiftContext& c, std::int32_t sh, const std::string& d, IrList& ir) {
    // A zero shift emits no rotl, and the AND then reads rS directly.
    if (sh == 0) {
        return c.O(1);
    }
    // The temporary name comes from the destination, so destination "r3" rotates into "r3_rot".
    ir.push_back(IrBinary{d + "_rot", R(c.O(1)), Imm(sh), "rotl"});
    return d + "_rot";
}

// This form appends to the caller's list instead of returning one.
void Rlwinm(const LiftContext& c, IrList& out) {
    const std::string& d = c.O(0);
    const std::int32_t sh = c.ImmediateOf(2);
    const std::uint32_t mask = RotateMask(c);
    const std::string source = RotatedByImmediate(c, sh, d, out);
    out.push_back(IrBinary{d, R(source), Imm(AsInt32(mask)), "and"});
    AppendCr0(out, d, c.Dot());
}

IrList Rlwimi(const LiftContext& c) {
    const std::string& d = c.O(0);
    const std::int32_t sh = c.ImmediateOf(2);
    const std::uint32_t mask = RotateMask(c);
    IrList ir;
    const std::string source = RotatedByImmediate(c, sh, d, ir);
    // rlwimi inserts: d = (rotated & mask) | (d & ~mask). With mask 0x0000FF00, bits 8-15 come
    // from the rotated rS and the rest keep the old d.
    ir.push_back(IrBinary{d + "_mrot", R(source), Imm(AsInt32(mask)), "and"});
    // The old d is masked into its own temporary before the final OR writes d. This holds even
    // when the unrotated source name is d itself.
    ir.push_back(IrBinary{d + "_mdest", R(d), Imm(AsInt32(~mask)), "and"});
    ir.push_back(IrBinary{d, R(d + "_mdest"), R(d + "_mrot"), "or"});
    AppendCr0(ir, d, c.Dot());
    return ir;
}

IrList Rlwnm(const LiftContext& c) {
    const std::string& d = c.O(0);
    const std::uint32_t mask = RotateMask(c);
    IrList ir;
    // The rotate count is register rB, so the rotl is always emitted, even when rB holds 0 at run
    // time.
    ir.push_back(IrBinary{d + "_rot", R(c.O(1)), R(c.O(2)), "rotl"});
    ir.push_back(IrBinary{d, R(d + "_rot"), Imm(AsInt32(mask)), "and"});
    AppendCr0(ir, d, c.Dot());
    return ir;
}

// ---- Compares ----

template <bool Unsigned>
IrList CompareRegisters2(const LiftContext& c) {
    // The two-operand spelling implies field cr0, and its operands 0 and 1 are the compared
    // registers.
    return List(PpcLifter::LiftCompare("cr0", R(c.O(0)), R(c.O(1)), Unsigned));
}

template <bool Unsigned>
IrList CompareRegisters3(const LiftContext& c) {
    // The three-operand spelling names the CR field in operand 0.
    return List(PpcLifter::LiftCompare(c.O(0), R(c.O(1)), R(c.O(2)), Unsigned));
}

// cmpwi sign-extends its immediate while cmplwi zero-extends it. An immediate of 0xFFFF compares
// as -1 in cmpwi and as 65535 in cmplwi.
IrList Cmpwi3(const LiftContext& c) { return {PpcLifter::LiftCompare(c.O(0), R(c.O(1)), Imm(c.Simm16Of(2)), false)}; }
IrList Cmpwi(const LiftContext& c) { return {PpcLifter::LiftCompare("cr0", R(c.O(0)), Imm(c.Simm16Of(1)), false)}; }
IrList Cmplwi3(const LiftContext& c) { return {PpcLifter::LiftCompare(c.O(0), R(c.O(1)), Imm(U16Of(c, 2)), true)}; }
IrList Cmplwi(const LiftContext& c) { return {PpcLifter::LiftCompare("cr0", R(c.O(0)), Imm(U16Of(c, 1)), true)}; }

// ---- Moves ----

void Li(const LiftContext& c, IrList& out) {
    const std::string d = c.Reg(0);
    // The low half is sign-extended, so 0xFFFF loads -1 and 0x7FFF loads 32767.
    out.push_back(IrAssign{d, Imm(PpcLifter::SignExtend16(c.Imm(1) & 0xFFFF))});
}

void Lis(const LiftContext& c, IrList& out) {
    const std::string d = c.Reg(0);
    // The shift drops the upper 16 bits of SignExtend16's result, so only the low half of the
    // immediate decides the value. 0x8000 loads 0x80000000.
    out.push_back(IrAssign{d, Imm(High16(PpcLifter::SignExtend16(c.Imm(1))))});
}

void Mr(const LiftContext& c, IrList& out) {
    const std::string d = c.Reg(0);
    out.push_back(IrAssign{d, R(c.Reg(1))});
}

// The decoder's "nop" carries r0, r0, 0; a bare "nop" has nothing to lift.
IrList Nop(const LiftContext& c) {
    // An operand-less nop lifts to nothing. The decoder's form lifts to a single IR comment.
    if (c.Operands.empty()) {
        return {};
    }
    return List(ir::IrComment{"nop"});
}

// ---- Decoder fallback names: registers from the raw word (rS in bits 21-25, rA in 16-20) ----

IrList FallbackCmp(const LiftContext& c) {
    // The CR field is read from bits 23-25 of the word, so a field value of 3 compares into "cr3".
    // The compare is always signed.
    return List(PpcLifter::LiftCompare("cr" + std::to_string((c.Raw >> 23) & 7u), R(Gpr(c.A())), R(Gpr(c.B())), false));
}

IrList FallbackNand(const LiftContext& c) {
    // The destination is the A field and the first source the D field, which holds rS here. Rc()
    // decides the CR0 update.
    return PpcLifter::BinWithCrFlag(Gpr(c.A()), R(Gpr(c.D())), R(Gpr(c.B())), "nand", c.Rc());
}

IrList FallbackExtsb(const LiftContext& c) {
    return PpcLifter::BinWithCrFlag(Gpr(c.A()), R(Gpr(c.D())), Imm(8), "sext", c.Rc());
}

IrList FallbackAndis(const LiftContext& c) {
    // Shifting the word left by 16 drops its upper bits and moves the immediate into the high
    // half, so a low half of 0x00F0 masks with 0x00F00000.
    return PpcLifter::BinWithCrFlag(Gpr(c.A()), R(Gpr(c.D())), Imm(AsInt32(c.Raw << 16)), "and", true);
}

// Primary opcode 0 lifts to a single "nop" comment.
IrList FallbackOpcode0(const LiftContext&) { return {ir::IrComment{"nop"}}; }

}  // namespace

// Each row ties a mnemonic to a lifter and, where given, an operand-count guard. A mnemonic with
// two rows here has distinct counts or leaves the decision to a guardless row.
void RegisterLogicalCases(CaseTable& table) {
    using G = OperandCountGuard;
    table.Add({"and", "and."}, TextBinary<kAnd>, G::Exactly(3));
    table.Add({"andc", "andc."}, TextBinary<kAndc>, G::Exactly(3));
    table.Add({"xor", "xor."}, TextBinary<kXor>, G::Exactly(3));
    table.Add({"or", "or."}, Or, G::Exactly(3));
    table.Add({"orc", "orc."}, RecordBinary<kOrc>, G::Exactly(3));
    table.Add({"nor", "nor."}, RecordBinary<kNor>, G::Exactly(3));
    table.Add({"eqv", "eqv."}, RecordBinary<kEqv>, G::Exactly(3));
    table.Add({"nand", "nand."}, Nand, G::Exactly(3));
    table.Add({"nand", "nand."}, RecordBinary<kNand>);  // any other count: the records decide
    table.Add("andi.", Andi, G::Exactly(3));
    table.Add("andis.", Andis, G::Exactly(3));
    table.Add("ori", Ori, G::Exactly(3));
    table.Add("oris", Oris, G::Exactly(3));
    table.Add({"xori", "xori."}, Xori, G::Exactly(3));
    table.Add("xoris", Xoris, G::Exactly(3));
    table.Add({"extsb", "extsb."}, Extsb, G::Exactly(2));
    table.Add({"extsh", "extsh."}, Extsh, G::Exactly(2));
    // The bare "cntlz" spelling lifts the same as cntlzw.
    table.Add({"cntlzw", "cntlzw.", "cntlz"}, Cntlzw, G::Exactly(2));

    table.Add({"slw", "slw."}, RegisterShift<kSlw>, G::Exactly(3));
    table.Add({"srw", "srw."}, RegisterShift<kSrw>, G::Exactly(3));
    table.Add({"sraw", "sraw."}, Sraw, G::Exactly(3));
    table.Add({"srawi", "srawi."}, Srawi, G::Exactly(3));
    table.Add({"slwi", "slwi."}, Slwi, G::Exactly(3));
    table.Add("srwi", Srwi, G::Exactly(3));
    table.Add({"clrlwi", "clrlwi."}, Clrlwi, G::Exactly(3));
    table.Add({"rlwinm", "rlwinm."}, Rlwinm, G::Exactly(5));
    table.Add({"rlwimi", "rlwimi."}, Rlwimi, G::Exactly(5));
    table.Add({"rlwnm", "rlwnm."}, Rlwnm, G::Exactly(5));

    table.Add({"cmpw", "cmpd"}, CompareRegisters2<false>, G::Exactly(2));
    table.Add({"cmpw", "cmpd"}, CompareRegisters3<false>, G::Exactly(3));
    table.Add("cmplw", CompareRegisters2<true>, G::Exactly(2));
    table.Add("cmplw", CompareRegisters3<true>, G::Exactly(3));
    table.Add("cmpwi", Cmpwi3, G::Exactly(3));
    table.Add("cmpwi", Cmpwi, G::AtLeast(2));
    table.Add("cmplwi", Cmplwi3, G::Exactly(3));
    table.Add("cmplwi", Cmplwi, G::AtLeast(2));

    table.Add("li", Li, G::Exactly(2));
    table.Add("lis", Lis, G::Exactly(2));
    // "mr" has no count guard, so a missing operand surfaces only when Reg() reads it.
    table.Add("mr", Mr);
    table.Add("nop", Nop);

    // These are the names the decoder gives words it could not name. Their lifters read registers
    // from the raw word instead of the operand texts.
    table.Add("xo_0", FallbackCmp);
    table.Add("xo_476", FallbackNand);
    table.Add("xo_954", FallbackExtsb);
    table.Add("opc_29", FallbackAndis);
    table.Add("opc_0", FallbackOpcode0);
}

}  // namespace kavrel::core::lifting
