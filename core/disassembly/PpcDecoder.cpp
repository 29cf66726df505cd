// Decoder for 32-bit PowerPC with the Gekko/Broadway paired-single extension.
//
// Dispatch is on the primary opcode, then on the extended opcode of each group. Primary 31, the
// largest group, is one compile-time table indexed by the full ten-bit extended opcode: the
// entries keyed by nine bits (the XO-form arithmetic, which ignore OE, and their neighbours, which
// ignore bit 10 likewise) are stored at both n and n + 512 and take precedence over the ten-bit
// entries. Mnemonic variants for the record (".") and overflow ("o") bits are separate entries of
// the mnemonic table, picked by index, so no mnemonic is ever built at run time; every named
// instruction carries its entry's opcode, found at compile time.

#include "core/disassembly/PpcDecoder.h"

#include "core/disassembly/PpcInstructionFields.h"
#include "core/disassembly/PpcMnemonics.h"
#include "core/disassembly/PpcNameTables.h"

#include <array>
#include <string_view>

namespace kavrel::core::disassembly {

namespace {

// Mnemonic variants indexed by (OE << 1) | Rc.
using Names4 = std::array<PpcOpcode, 4>;
// Every index gives the same opcode, for instructions whose OE and Rc bits do not change the
// spelling.
#define KAVREL_PLAIN(n) Names4{Op(n), Op(n), Op(n), Op(n)}
// OE alone is ignored here. A word with OE=1 and Rc=0 gives index 2, which is the plain name, and
// OE=1 with Rc=1 gives index 3, which is the dotted name.
#define KAVREL_RC(n) Names4{Op(n), Op(n "."), Op(n), Op(n ".")}
// Gives all four spellings. For example, OE=1 and Rc=0 gives index 2, the "o" form, and OE=1 and
// Rc=1 gives index 3, the "o." form.
#define KAVREL_ARITH(n) Names4{Op(n), Op(n "."), Op(n "o"), Op(n "o.")}

// Mnemonic variants indexed by Rc.
using Names2 = std::array<PpcOpcode, 2>;
// Index 0 is the plain name and index 1 is the dotted one.
#define KAVREL_RC2(n) Names2{Op(n), Op(n ".")}

// Being consteval, every mnemonic lookup in the tables and switches below is done at compile time.
// The macros above expand to calls of this function where they are used, which is after this
// point.
consteval PpcOpcode Op(std::string_view mnemonic) { return PpcOpcodeOf(mnemonic); }

// Gives the instruction a mnemonic of the table, with its opcode.
void Name(PpcInstruction& insn, PpcOpcode opcode) {
    // Opcode and Mnemonic are set together, so the text always belongs to the opcode the
    // instruction carries.
    insn.Opcode = opcode;
    insn.Mnemonic = PpcMnemonicText(opcode);
}

// Gives the instruction a fallback name, which has no opcode.
void Unnamed(PpcInstruction& insn, std::string_view fallback) {
    // PpcOpcode::None marks the word as unnamed, and IsUndecodable tests for this.
    insn.Opcode = PpcOpcode::None;
    insn.Mnemonic = fallback;
}

// Reads bits 6-10 of the word. This is fC in the A-form float instructions and MB in the rotates.
constexpr uint32_t FieldC(uint32_t w) { return (w >> 6) & 31u; }
// Reads bits 1-5 of the word, the ME field of the rotates.
constexpr uint32_t FieldMe(uint32_t w) { return (w >> 1) & 31u; }
// The crfD field is three bits, so its value is 0-7.
constexpr uint32_t FieldCrfD(uint32_t w) { return (w >> 23) & 7u; }
// The crfS field is three bits as well, read from bits 18-20.
constexpr uint32_t FieldCrfS(uint32_t w) { return (w >> 18) & 7u; }
// The five-bit extended opcode of the A-form instructions.
constexpr uint32_t Xo5(uint32_t w) { return (w >> 1) & 31u; }
constexpr uint32_t Rc(uint32_t w) { return w & 1u; }
// The OE bit is shifted down to 0 or 1, so (Oe << 1) | Rc is a Names4 index from 0 to 3.
constexpr uint32_t Oe(uint32_t w) { return (w >> 10) & 1u; }
// Sign-extends the 16-bit immediate, so 0xFFF0 becomes -16. Uimm below keeps the same bits as
// 0-65535.
constexpr int32_t Simm(uint32_t w) { return PpcDecoder::SignExtend(w, 16); }
constexpr int32_t Uimm(uint32_t w) { return static_cast<int32_t>(w & 0xFFFFu); }

// Appends operands to the instruction being built. Register and CR operands carry interned names.
struct Builder {
    // Each call appends one operand, so the order of the calls is the order in which the operands
    // print.
    PpcInstruction& insn;

    // n comes from a five-bit field, so it is in the range 0-31.
    void R(uint32_t n) const { insn.Operands.Add(PpcRegisterOperand{kGprNames[n], static_cast<int32_t>(n)}); }
    void F(uint32_t n) const { insn.Operands.Add(PpcRegisterOperand{kFprNames[n], static_cast<int32_t>(n)}); }
    void Cr(uint32_t field) const {
        // The operand value is the number of the field's first CR bit, field * 4. For example, cr3
        // gives 12.
        insn.Operands.Add(PpcConditionRegisterOperand{kCrFieldNames[field], static_cast<int32_t>(field * 4)});
    }
    // A CR bit operand takes the bit number 0-31 directly, and its value is that same number.
    void CrB(uint32_t bit) const { insn.Operands.Add(PpcConditionRegisterOperand{kCrBitNames[bit], static_cast<int32_t>(bit)}); }
    void Imm(int32_t value) const { insn.Operands.Add(PpcImmediateOperand{value, false}); }
    // Unsigned field values go in as small non-negative ints through the signed overload.
    void Imm(uint32_t value) const { Imm(static_cast<int32_t>(value)); }
    void Disp(int32_t offset, uint32_t base) const {
        // Holds the displacement together with the base register's name and number, as in 8(r1).
        insn.Operands.Add(PpcDisplacementOperand{offset, kGprNames[base], static_cast<int32_t>(base)});
    }
    void Target(uint32_t address) const {
        // The address is recorded twice: as a printed operand and as the instruction's single
        // static target. Each direct branch decoded here therefore carries exactly one target.
        insn.Operands.Add(PpcBranchTargetOperand{address});
        insn.BranchTargets = PpcBranchTargets(address);
    }
};

// ---------------------------------------------------------------------------------------------
// Primary 31

enum class Form31 : uint8_t {
    DAB,       // rD/rS, rA, rB
    DA,        // rD, rA
    ASB,       // rA, rS, rB
    AS,        // rA, rS
    D,         // rD (or rS)
    AB,        // rA, rB
    B,         // rB
    SB,        // rS, rB
    DB,        // rD, rB
    FAB,       // fD/fS, rA, rB
    DANb,      // rD/rS, rA, imm(NB)
    ASSh,      // rA, rS, imm(SH)
    ToAB,      // imm(TO), rA, rB
    CrmS,      // imm(CRM), rS
    SrS,       // imm(SR), rS
    DSr,       // rD, imm(SR)
    // This form adds no operands at all. It is used for tlbsync, sync and eieio.
    None,
    // Rows whose mnemonic or operands depend on more than the extended opcode.
    CmpOrMcrxr,
    Cmplw,
    MfmsrOrMfsr,
    Or,
    Mfspr,
    Mtspr,
    Stwcx,
    Mftb,
};

// One row of the primary-31 table. It holds the row's extended opcode, how that opcode is matched,
// its four spellings indexed by (OE << 1) | Rc, and its operand shape.
struct Op31Def {
    uint16_t Xo;
    bool NineBit;  // keyed by XO9: matches with bit 10 either way, and wins over the XO10 rows
    Names4 Names;
    Form31 Form;
};

// kOp31Index refers to each row by its position plus one, so a row's place in this array is how it
// is looked up. For example, add is keyed by 266 and also answers at 778, where OE is set; Names
// then picks addo or addo. there.
constexpr Op31Def kOp31Defs[] = {
    // Keyed by XO9.
    {0, true, KAVREL_PLAIN("cmpw"), Form31::CmpOrMcrxr},
    {4, true, KAVREL_PLAIN("tw"), Form31::ToAB},
    {8, true, KAVREL_ARITH("subfc"), Form31::DAB},
    {10, true, KAVREL_ARITH("addc"), Form31::DAB},
    {11, true, KAVREL_RC("mulhwu"), Form31::DAB},
    {19, true, KAVREL_PLAIN("mfcr"), Form31::D},
    {20, true, KAVREL_PLAIN("lwarx"), Form31::DAB},
    {26, true, KAVREL_RC("cntlzw"), Form31::AS},
    {28, true, KAVREL_RC("and"), Form31::ASB},
    {32, true, KAVREL_PLAIN("cmplw"), Form31::Cmplw},
    {40, true, KAVREL_ARITH("subf"), Form31::DAB},
    {60, true, KAVREL_RC("andc"), Form31::ASB},
    {75, true, KAVREL_RC("mulhw"), Form31::DAB},
    {83, true, KAVREL_PLAIN("mfmsr"), Form31::MfmsrOrMfsr},
    {104, true, KAVREL_ARITH("neg"), Form31::DA},
    {124, true, KAVREL_RC("nor"), Form31::ASB},
    {136, true, KAVREL_ARITH("subfe"), Form31::DAB},
    {144, true, KAVREL_PLAIN("mtcrf"), Form31::CrmS},
    {146, true, KAVREL_PLAIN("mtmsr"), Form31::D},
    {202, true, KAVREL_ARITH("addze"), Form31::DA},
    {210, true, KAVREL_PLAIN("mtsr"), Form31::SrS},
    {232, true, KAVREL_ARITH("subfme"), Form31::DA},
    {234, true, KAVREL_ARITH("addme"), Form31::DA},
    {235, true, KAVREL_ARITH("mullw"), Form31::DAB},
    {242, true, KAVREL_PLAIN("mtsrin"), Form31::SB},
    {266, true, KAVREL_ARITH("add"), Form31::DAB},
    {284, true, KAVREL_RC("eqv"), Form31::ASB},
    {316, true, KAVREL_RC("xor"), Form31::ASB},
    {339, true, KAVREL_PLAIN("mfspr"), Form31::Mfspr},
    {412, true, KAVREL_RC("orc"), Form31::ASB},
    {444, true, KAVREL_RC("or"), Form31::Or},
    {459, true, KAVREL_ARITH("divwu"), Form31::DAB},
    {467, true, KAVREL_PLAIN("mtspr"), Form31::Mtspr},
    {476, true, KAVREL_RC("nand"), Form31::ASB},
    {491, true, KAVREL_ARITH("divw"), Form31::DAB},
    // Keyed by the full XO10.
    {23, false, KAVREL_PLAIN("lwzx"), Form31::DAB},
    {24, false, KAVREL_RC("slw"), Form31::ASB},
    {54, false, KAVREL_PLAIN("dcbst"), Form31::AB},
    {55, false, KAVREL_PLAIN("lwzux"), Form31::DAB},
    {86, false, KAVREL_PLAIN("dcbf"), Form31::AB},
    {87, false, KAVREL_PLAIN("lbzx"), Form31::DAB},
    {150, false, KAVREL_PLAIN("stwcx."), Form31::Stwcx},
    {151, false, KAVREL_PLAIN("stwx"), Form31::DAB},
    {183, false, KAVREL_PLAIN("stwux"), Form31::DAB},
    {215, false, KAVREL_PLAIN("stbx"), Form31::DAB},
    {246, false, KAVREL_PLAIN("dcbtst"), Form31::AB},
    {247, false, KAVREL_PLAIN("stbux"), Form31::DAB},
    {278, false, KAVREL_PLAIN("dcbt"), Form31::AB},
    {279, false, KAVREL_PLAIN("lhzx"), Form31::DAB},
    {306, false, KAVREL_PLAIN("tlbie"), Form31::B},
    {310, false, KAVREL_PLAIN("eciwx"), Form31::DAB},
    {311, false, KAVREL_PLAIN("lhzux"), Form31::DAB},
    {343, false, KAVREL_PLAIN("lhax"), Form31::DAB},
    {371, false, KAVREL_PLAIN("mftb"), Form31::Mftb},
    {375, false, KAVREL_PLAIN("lhaux"), Form31::DAB},
    {407, false, KAVREL_PLAIN("sthx"), Form31::DAB},
    {438, false, KAVREL_PLAIN("ecowx"), Form31::DAB},
    {439, false, KAVREL_PLAIN("sthux"), Form31::DAB},
    {470, false, KAVREL_PLAIN("dcbi"), Form31::AB},
    {533, false, KAVREL_PLAIN("lswx"), Form31::DAB},
    {534, false, KAVREL_PLAIN("lwbrx"), Form31::DAB},
    {535, false, KAVREL_PLAIN("lfsx"), Form31::FAB},
    {536, false, KAVREL_RC("srw"), Form31::ASB},
    {566, false, KAVREL_PLAIN("tlbsync"), Form31::None},
    {567, false, KAVREL_PLAIN("lfsux"), Form31::FAB},
    {597, false, KAVREL_PLAIN("lswi"), Form31::DANb},
    {598, false, KAVREL_PLAIN("sync"), Form31::None},
    {599, false, KAVREL_PLAIN("lfdx"), Form31::FAB},
    {631, false, KAVREL_PLAIN("lfdux"), Form31::FAB},
    {659, false, KAVREL_PLAIN("mfsrin"), Form31::DB},
    {661, false, KAVREL_PLAIN("stswx"), Form31::DAB},
    {662, false, KAVREL_PLAIN("stwbrx"), Form31::DAB},
    {663, false, KAVREL_PLAIN("stfsx"), Form31::FAB},
    {695, false, KAVREL_PLAIN("stfsux"), Form31::FAB},
    {725, false, KAVREL_PLAIN("stswi"), Form31::DANb},
    {727, false, KAVREL_PLAIN("stfdx"), Form31::FAB},
    {758, false, KAVREL_PLAIN("dcba"), Form31::AB},
    {759, false, KAVREL_PLAIN("stfdux"), Form31::FAB},
    {790, false, KAVREL_PLAIN("lhbrx"), Form31::DAB},
    {792, false, KAVREL_RC("sraw"), Form31::ASB},
    {824, false, KAVREL_RC("srawi"), Form31::ASSh},
    {854, false, KAVREL_PLAIN("eieio"), Form31::None},
    {918, false, KAVREL_PLAIN("sthbrx"), Form31::DAB},
    {922, false, KAVREL_RC("extsh"), Form31::AS},
    {954, false, KAVREL_RC("extsb"), Form31::AS},
    {982, false, KAVREL_PLAIN("icbi"), Form31::AB},
    {983, false, KAVREL_PLAIN("stfiwx"), Form31::FAB},
    {1014, false, KAVREL_PLAIN("dcbz"), Form31::AB},
};

constexpr std::size_t kOp31DefCount = sizeof(kOp31Defs) / sizeof(kOp31Defs[0]);
// The index stores a row's position plus one in a uint8_t, with 0 reserved for "no row", so the
// table must stay below 255 rows.
static_assert(kOp31DefCount < 255);

// XO10 -> 1 + index into kOp31Defs, 0 for "xo_N".
constexpr std::array<uint8_t, 1024> kOp31Index = [] {
    // Zero-initialised, so every extended opcode that no row claims falls back to its xo_N name.
    std::array<uint8_t, 1024> index{};
    for (std::size_t i = 0; i < kOp31DefCount; ++i) {
        if (!kOp31Defs[i].NineBit) {
            index[kOp31Defs[i].Xo] = static_cast<uint8_t>(i + 1);
        }
    }
    // The nine-bit rows are written second so that they overwrite any ten-bit row at n or at n +
    // 512. mfmsr at 83 also fills 595, which DecodePrimary31 renames mfsr, and cmpw at 0 also
    // fills 512, which is renamed mcrxr.
    for (std::size_t i = 0; i < kOp31DefCount; ++i) {
        if (kOp31Defs[i].NineBit) {
            index[kOp31Defs[i].Xo] = static_cast<uint8_t>(i + 1);
            index[kOp31Defs[i].Xo + 512u] = static_cast<uint8_t>(i + 1);
        }
    }
    return index;
}();

// Finds the row by the full extended opcode and names it with the OE/Rc variant, then appends
// operands by form. The hand-finished forms may rename the instruction after Name has already run
// once.
void DecodePrimary31(uint32_t w, PpcInstruction& insn) {
    const Builder b{insn};
    const uint32_t xo10 = Extended(w);
    const uint32_t d = FieldD(w);
    const uint32_t a = FieldA(w);
    const uint32_t rb = FieldB(w);
    const uint8_t entry = kOp31Index[xo10];
    // No row matched, so the word gets the fallback name for its extended opcode and no operands.
    if (entry == 0) {
        Unnamed(insn, kOpcode31FallbackNames[xo10]);
        return;
    }
    const Op31Def& def = kOp31Defs[entry - 1];
    // For example, subfc with OE=0 and Rc=1 gives index 1, which is subfc. in this row.
    Name(insn, def.Names[(Oe(w) << 1) | Rc(w)]);
    switch (def.Form) {
        case Form31::DAB: b.R(d); b.R(a); b.R(rb); break;
        case Form31::DA: b.R(d); b.R(a); break;
        // The ASB and AS forms print rA first because rA is their destination, even though the
        // word holds rS in the D field.
        case Form31::ASB: b.R(a); b.R(d); b.R(rb); break;
        case Form31::AS: b.R(a); b.R(d); break;
        case Form31::D: b.R(d); break;
        case Form31::AB: b.R(a); b.R(rb); break;
        case Form31::B: b.R(rb); break;
        case Form31::SB: b.R(d); b.R(rb); break;
        case Form31::DB: b.R(d); b.R(rb); break;
        case Form31::FAB: b.F(d); b.R(a); b.R(rb); break;
        case Form31::DANb: b.R(d); b.R(a); b.Imm(rb); break;
        case Form31::ASSh: b.R(a); b.R(d); b.Imm(rb); break;
        case Form31::ToAB: b.Imm(d); b.R(a); b.R(rb); break;
        // CRM is the 8-bit field mask taken from bits 12-19.
        case Form31::CrmS: b.Imm((w >> 12) & 0xFFu); b.R(d); break;
        // The segment register number is the low four bits of the A field.
        case Form31::SrS: b.Imm(a & 15u); b.R(d); break;
        case Form31::DSr: b.R(d); b.Imm(a & 15u); break;
        case Form31::None: break;
        case Form31::CmpOrMcrxr:
            // Extended opcode 512 reaches this row through cmpw's nine-bit copy at 0 + 512. It is
            // mcrxr and takes only a CR field.
            if (xo10 == 512) {
                Name(insn, Op("mcrxr"));
                b.Cr(FieldCrfD(w));
            } else {
                // Bit 21 is the L field. When L is set the name is invalid_cmp, but the operands
                // are still added as for cmpw.
                Name(insn, ((w >> 21) & 1u) != 0 ? Op("invalid_cmp") : Op("cmpw"));
                b.Cr(FieldCrfD(w));
                b.R(a);
                b.R(rb);
                insn.IsConditional = true;
            }
            break;
        case Form31::Cmplw:
            // cr0 is left implicit, so cmplw r3,r4 prints without a field while cmplw cr1,r3,r4
            // prints with one. cmpw above always prints its field.
            if (FieldCrfD(w) != 0) {
                b.Cr(FieldCrfD(w));
            }
            b.R(a);
            b.R(rb);
            insn.IsConditional = true;
            break;
        case Form31::MfmsrOrMfsr:
            // 595 is mfmsr's copy at 83 + 512. With that bit set the row is mfsr, which also takes
            // a segment register number.
            if (xo10 == 595) {
                Name(insn, Op("mfsr"));
                b.R(d);
                b.Imm(a & 15u);
            } else {
                b.R(d);
            }
            break;
        case Form31::Or:
            // or rA,rS,rS with no record bit is spelled mr. The operands stay rA, rS, rB in both
            // spellings.
            if (Rc(w) == 0 && d == rb) {
                Name(insn, Op("mr"));
            }
            b.R(a);
            b.R(d);
            b.R(rb);
            break;
        case Form31::Mfspr:
            // SPR numbers 1, 8 and 9 take the named forms mfxer, mflr and mfctr with the register
            // alone. Any other SPR keeps mfspr and prints its number after rD.
            switch (DecodeSpr(w)) {
                case 1: Name(insn, Op("mfxer")); b.R(d); break;
                case 8: Name(insn, Op("mflr")); b.R(d); break;
                case 9: Name(insn, Op("mfctr")); b.R(d); break;
                default: b.R(d); b.Imm(DecodeSpr(w)); break;
            }
            break;
        case Form31::Mtspr:
            // For mtspr the order is reversed: the SPR number prints before rS.
            switch (DecodeSpr(w)) {
                case 1: Name(insn, Op("mtxer")); b.R(d); break;
                case 8: Name(insn, Op("mtlr")); b.R(d); break;
                case 9: Name(insn, Op("mtctr")); b.R(d); break;
                default: b.Imm(DecodeSpr(w)); b.R(d); break;
            }
            break;
        case Form31::Stwcx:
            // Only the record form is listed under 150. With Rc clear, the word is unnamed with
            // its fallback name and gets no operands.
            if (Rc(w) == 0) {
                Unnamed(insn, kOpcode31FallbackNames[xo10]);
            } else {
                b.R(d);
                b.R(a);
                b.R(rb);
                insn.IsConditional = true;
            }
            break;
        case Form31::Mftb: {
            // TBR 269 is renamed mftbu. Both 268 and 269 print rD alone, while any other TBR is
            // printed as a trailing number.
            const uint32_t tbr = DecodeSpr(w);
            if (tbr == 269) {
                Name(insn, Op("mftbu"));
            }
            b.R(d);
            if (tbr != 268 && tbr != 269) {
                b.Imm(tbr);
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Branches

constexpr std::array<Names2, 4> kBranchIfTrue = {Names2{Op("blt"), Op("bltl")}, Names2{Op("bgt"), Op("bgtl")},
                                                 Names2{Op("beq"), Op("beql")}, Names2{Op("bso"), Op("bsol")}};
// This table and the one above are indexed [bi & 3][lk]. bi & 3 picks the bit within a CR field in
// lt, gt, eq, so order, and lk picks the linking spelling.
constexpr std::array<Names2, 4> kBranchIfFalse = {Names2{Op("bge"), Op("bgel")}, Names2{Op("ble"), Op("blel")},
                                                  Names2{Op("bne"), Op("bnel")}, Names2{Op("bns"), Op("bnsl")}};
// These have the same layout, used by bclr when BO is 12 (this table) or 4 (the one below).
constexpr std::array<Names2, 4> kLrIfTrue = {Names2{Op("bltlr"), Op("bltlrl")}, Names2{Op("bgtlr"), Op("bgtlrl")},
                                             Names2{Op("beqlr"), Op("beqlrl")}, Names2{Op("bsolr"), Op("bsolrl")}};
constexpr std::array<Names2, 4> kLrIfFalse = {Names2{Op("bgelr"), Op("bgelrl")}, Names2{Op("blelr"), Op("blelrl")},
                                              Names2{Op("bnelr"), Op("bnelrl")}, Names2{Op("bnslr"), Op("bnslrl")}};

// Branch-on-CR-bit names for a BO that tests only the CR bit; empty when BO decrements CTR or
// branches always.
constexpr PpcOpcode TryDecodeCrBranchMnemonic(uint32_t bo, uint32_t bi, uint32_t lk) {
    // Drops BO's lowest bit. BO 12 and 13 therefore both give 6, the true table, and BO 4 and 5
    // both give 2, the false table. Any other BO returns None.
    const uint32_t k = (bo >> 1) & 15u;
    if (k == 6) {
        return kBranchIfTrue[bi & 3u][lk];
    }
    if (k == 2) {
        return kBranchIfFalse[bi & 3u][lk];
    }
    return PpcOpcode::None;
}

void DecodeConditionalBranch(uint32_t address, uint32_t w, PpcInstruction& insn) {
    const Builder b{insn};
    const uint32_t bo = FieldD(w);
    const uint32_t bi = FieldA(w);
    const uint32_t lk = w & 1u;
    // BD is the 14-bit field above the two low bits. A field of 0x3FFE sign-extends to -2 and is
    // shifted back to -8, so a branch at 0x1000 targets 0xFF8.
    const uint32_t displacement = static_cast<uint32_t>(PpcDecoder::SignExtend(w >> 2, 14)) << 2;
    // Bit 1 set makes the displacement an absolute address. The add is unsigned, so a negative
    // displacement wraps round to the lower address.
    const uint32_t target = ((w & 2u) != 0 ? 0u : address) + displacement;
    PpcOpcode mnemonic = TryDecodeCrBranchMnemonic(bo, bi, lk);
    if (mnemonic == PpcOpcode::None) {
        // The mask ignores BO's low bit, so BO 16 or 17 gives bdnz and BO 18 or 19 gives bdz.
        if ((bo & 0x1Eu) == 0x10u) {
            mnemonic = lk != 0 ? Op("bdnzl") : Op("bdnz");
        } else if ((bo & 0x1Eu) == 0x12u) {
            mnemonic = lk != 0 ? Op("bdzl") : Op("bdz");
        } else {
            // Any other BO falls back to bc, with BO and BI printed as raw numbers before the
            // target.
            mnemonic = lk != 0 ? Op("bcl") : Op("bc");
            b.Imm(bo);
            b.Imm(bi);
        }
    }
    Name(insn, mnemonic);
    // A BI in cr0 (0-3) adds no field operand, while BI 9 adds cr2.
    if (bi / 4 != 0) {
        b.Cr(bi / 4);
    }
    b.Target(target);
    insn.IsConditional = true;
    // A linking conditional branch is flagged both as a call and as conditional.
    insn.IsCall = lk != 0;
}

void DecodeBranch(uint32_t address, uint32_t w, PpcInstruction& insn) {
    const uint32_t lk = w & 1u;
    // LI is 24 bits. A field of 0xFFFFFF sign-extends to -1 and becomes -4, pointing one
    // instruction back.
    const uint32_t displacement = static_cast<uint32_t>(PpcDecoder::SignExtend(w >> 2, 24)) << 2;
    const uint32_t target = ((w & 2u) != 0 ? 0u : address) + displacement;
    Name(insn, lk != 0 ? Op("bl") : Op("b"));
    Builder{insn}.Target(target);
    // Only bl is a call. Since b and bl are unconditional, IsConditional stays false.
    insn.IsCall = lk != 0;
}

// ---------------------------------------------------------------------------------------------
// Primary 19: CR logic, branches to LR / CTR, rfi, isync

void DecodePrimary19(uint32_t w, PpcInstruction& insn) {
    const Builder b{insn};
    const uint32_t d = FieldD(w);
    const uint32_t a = FieldA(w);
    const uint32_t lk = w & 1u;
    // CR logic takes three CR bit numbers, crbD, crbA and crbB, read from the three register
    // fields.
    auto crLogic = [&](PpcOpcode name) {
        Name(insn, name);
        b.CrB(d);
        b.CrB(a);
        b.CrB(FieldB(w));
    };
    switch (Extended(w)) {
        case 0:
            Name(insn, Op("mcrf"));
            b.Cr(FieldCrfD(w));
            b.Cr(FieldCrfS(w));
            break;
        case 16: {
            const uint32_t bo = d;
            const uint32_t bi = a;
            // BO 20 branches always and gives blr or blrl with no CR operand. Only BO 4 and BO 12
            // use the false and true tables; every other BO value, 5 and 13 included, falls
            // through to bclr.
            if (bo == 20) {
                Name(insn, lk != 0 ? Op("blrl") : Op("blr"));
            } else if (bo == 4) {
                Name(insn, kLrIfFalse[bi & 3u][lk]);
            } else if (bo == 12) {
                Name(insn, kLrIfTrue[bi & 3u][lk]);
            } else {
                Name(insn, lk != 0 ? Op("bclrl") : Op("bclr"));
            }
            if (bo != 20 && bi / 4 != 0) {
                b.Cr(bi / 4);
            }
            insn.IsCall = lk != 0;
            // Every bclr without link is flagged as a return, conditional ones included. With link
            // it is flagged as a call instead.
            insn.IsReturn = lk == 0;
            insn.IsConditional = bo != 20;
            break;
        }
        case 33: crLogic(Op("crnor")); break;
        case 50:
            Name(insn, Op("rfi"));
            insn.IsReturn = true;
            break;
        case 129: crLogic(Op("crandc")); break;
        case 150: Name(insn, Op("isync")); break;
        case 193: crLogic(Op("crxor")); break;
        case 225: crLogic(Op("crnand")); break;
        case 257: crLogic(Op("crand")); break;
        case 289: crLogic(Op("creqv")); break;
        case 417: crLogic(Op("crorc")); break;
        case 449: crLogic(Op("cror")); break;
        case 528: {
            const uint32_t bo = d;
            const uint32_t bi = a;
            if (bo == 20) {
                // BO 20 gives bctr or bctrl. Any other BO gives bcctr or bcctrl, without
                // separating true from false, plus its CR field when that field is not cr0.
                Name(insn, lk != 0 ? Op("bctrl") : Op("bctr"));
            } else {
                Name(insn, lk != 0 ? Op("bcctrl") : Op("bcctr"));
                if (bi / 4 != 0) {
                    b.Cr(bi / 4);
                }
            }
            insn.IsCall = lk != 0;
            // Only the unconditional, non-linking bctr is flagged IsReturn. bcctr is not, and
            // bctrl is flagged as a call.
            insn.IsReturn = lk == 0 && bo == 20;
            insn.IsConditional = bo != 20;
            break;
        }
        // An unlisted extended opcode gets the named opcode unk19, so IsUndecodable does not
        // report it.
        default: Name(insn, Op("unk19")); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Floating point

// The A-form and X-form operand shapes shared by primaries 4, 59 and 63: fD, fA, fC, fB in the
// orders the mnemonics print them, with the record bit choosing the dotted spelling.
struct FloatForms {
    // The fields are decoded once at construction. Each helper then picks the spelling by the
    // record bit and appends operands in printed order.
    PpcInstruction& insn;
    Builder b;
    uint32_t rc, d, a, rb, c, crfD;

    FloatForms(uint32_t w, PpcInstruction& target)
        : insn(target), b{target}, rc(Rc(w)), d(FieldD(w)), a(FieldA(w)), rb(FieldB(w)), c(FieldC(w)),
          crfD(FieldCrfD(w)) {}

    // The order is fD, fA, fC, fB, as in the fused multiply-adds. Dac drops fB for the plain
    // multiplies.
    void Dacb(Names2 names) const { Name(insn, names[rc]); b.F(d); b.F(a); b.F(c); b.F(rb); }
    void Dac(Names2 names) const { Name(insn, names[rc]); b.F(d); b.F(a); b.F(c); }
    void Dab(Names2 names) const { Name(insn, names[rc]); b.F(d); b.F(a); b.F(rb); }
    void Db(Names2 names) const { Name(insn, names[rc]); b.F(d); b.F(rb); }
    void Compare(PpcOpcode name) const {
        Name(insn, name);
        b.Cr(crfD);
        b.F(a);
        b.F(rb);
        // Float and paired-single compares are flagged IsConditional, like the integer compares.
        insn.IsConditional = true;
    }
};

// Single-precision arithmetic is matched on Xo5 alone, so whatever fC holds in bits 6-10 does not
// disturb the match. Unmatched words get the named opcode opc_59.
void DecodePrimary59(uint32_t w, PpcInstruction& insn) {
    const FloatForms f(w, insn);
    switch (Xo5(w)) {
        case 18: f.Dab(KAVREL_RC2("fdivs")); break;
        case 20: f.Dab(KAVREL_RC2("fsubs")); break;
        case 21: f.Dab(KAVREL_RC2("fadds")); break;
        case 24: f.Db(KAVREL_RC2("fres")); break;
        case 25: f.Dac(KAVREL_RC2("fmuls")); break;
        case 28: f.Dacb(KAVREL_RC2("fmsubs")); break;
        case 29: f.Dacb(KAVREL_RC2("fmadds")); break;
        case 30: f.Dacb(KAVREL_RC2("fnmsubs")); break;
        case 31: f.Dacb(KAVREL_RC2("fnmadds")); break;
        default: Name(insn, Op("opc_59")); break;
    }
}

void DecodePrimary63(uint32_t w, PpcInstruction& insn) {
    const FloatForms f(w, insn);
    const Builder& b = f.b;
    const uint32_t rc = f.rc, d = f.d, rb = f.rb;
    // The A-form rows are matched first, on Xo5, and each returns. Because fC fills bits 6-10,
    // these five bits are what identify those rows.
    switch (Xo5(w)) {
        case 23: f.Dacb(KAVREL_RC2("fsel")); return;
        case 25: f.Dac(KAVREL_RC2("fmul")); return;
        case 28: f.Dacb(KAVREL_RC2("fmsub")); return;
        case 29: f.Dacb(KAVREL_RC2("fmadd")); return;
        case 30: f.Dacb(KAVREL_RC2("fnmsub")); return;
        case 31: f.Dacb(KAVREL_RC2("fnmadd")); return;
        default: break;
    }
    const uint32_t xo10 = Extended(w);
    switch (xo10) {
        case 0: f.Compare(Op("fcmpu")); break;
        case 12: f.Db(KAVREL_RC2("frsp")); break;
        case 14: f.Db(KAVREL_RC2("fctiw")); break;
        case 15: f.Db(KAVREL_RC2("fctiwz")); break;
        case 18: f.Dab(KAVREL_RC2("fdiv")); break;
        case 20: f.Dab(KAVREL_RC2("fsub")); break;
        case 21: f.Dab(KAVREL_RC2("fadd")); break;
        case 24: f.Db(KAVREL_RC2("fres")); break;
        case 26: f.Db(KAVREL_RC2("frsqrte")); break;
        case 32: f.Compare(Op("fcmpo")); break;
        // The operand is the FPSCR bit number, taken from the D field.
        case 38: Name(insn, KAVREL_RC2("mtfsb1")[rc]); b.Imm(d); break;
        case 40: f.Db(KAVREL_RC2("fneg")); break;
        case 64:
            Name(insn, Op("mcrfs"));
            b.Cr(FieldCrfD(w));
            b.Cr(FieldCrfS(w));
            insn.IsConditional = true;
            break;
        case 70: Name(insn, KAVREL_RC2("mtfsb0")[rc]); b.Imm(d); break;
        case 72: f.Db(KAVREL_RC2("fmr")); break;
        case 134:
            Name(insn, KAVREL_RC2("mtfsfi")[rc]);
            // mtfsfi takes the crfD field and a 4-bit immediate from bits 12-15.
            b.Imm(FieldCrfD(w));
            b.Imm((w >> 12) & 15u);
            break;
        case 136: f.Db(KAVREL_RC2("fnabs")); break;
        case 264: f.Db(KAVREL_RC2("fabs")); break;
        case 583: Name(insn, KAVREL_RC2("mffs")[rc]); b.F(d); break;
        case 711:
            Name(insn, KAVREL_RC2("mtfsf")[rc]);
            // mtfsf takes an 8-bit field mask from bits 17-24, then fB.
            b.Imm((w >> 17) & 0xFFu);
            b.F(rb);
            break;
        // The word is unnamed with its fallback name. IsUndecodable excludes primary 63, so such
        // words are not reported.
        default: Unnamed(insn, kOpcode63FallbackNames[xo10]); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Paired singles

void DecodePrimary4(uint32_t w, PpcInstruction& insn) {
    // Keys are tried from narrow to wide. The A-form rows are matched on the low five bits, the
    // indexed quantised loads and stores on the low six, and the rest on all ten. Each earlier
    // match returns.
    const FloatForms f(w, insn);
    const Builder& b = f.b;
    const uint32_t d = f.d, a = f.a, rb = f.rb;
    const uint32_t xo10 = Extended(w);
    auto quantisedIndexed = [&](PpcOpcode name) {
        Name(insn, name);
        b.F(d);
        b.R(a);
        b.R(rb);
        b.Imm((w >> 10) & 1u);
        b.Imm((w >> 7) & 7u);
    };
    switch (xo10 & 31u) {
        case 10: f.Dacb(KAVREL_RC2("ps_sum0")); return;
        case 11: f.Dacb(KAVREL_RC2("ps_sum1")); return;
        case 12: f.Dac(KAVREL_RC2("ps_muls0")); return;
        case 13: f.Dac(KAVREL_RC2("ps_muls1")); return;
        case 14: f.Dacb(KAVREL_RC2("ps_madds0")); return;
        case 15: f.Dacb(KAVREL_RC2("ps_madds1")); return;
        case 23: f.Dacb(KAVREL_RC2("ps_sel")); return;
        case 25: f.Dac(KAVREL_RC2("ps_mul")); return;
        case 28: f.Dacb(KAVREL_RC2("ps_msub")); return;
        case 29: f.Dacb(KAVREL_RC2("ps_madd")); return;
        case 30: f.Dacb(KAVREL_RC2("ps_nmsub")); return;
        case 31: f.Dacb(KAVREL_RC2("ps_nmadd")); return;
        default: break;
    }
    // Matching on six bits lets the quantisation fields read above take any value for the same
    // row.
    switch (xo10 & 63u) {
        case 6: quantisedIndexed(Op("psq_lx")); return;
        case 38: quantisedIndexed(Op("psq_lux")); return;
        case 7: quantisedIndexed(Op("psq_stx")); return;
        case 39: quantisedIndexed(Op("psq_stux")); return;
        default: break;
    }
    switch (xo10) {
        // The paired-single compares take a CR field and two FPRs, like fcmpu.
        case 0: f.Compare(Op("ps_cmpu0")); break;
        case 18: f.Dab(KAVREL_RC2("ps_div")); break;
        case 20: f.Dab(KAVREL_RC2("ps_sub")); break;
        case 21: f.Dab(KAVREL_RC2("ps_add")); break;
        case 24: f.Db(KAVREL_RC2("ps_res")); break;
        case 26: f.Db(KAVREL_RC2("ps_rsqrte")); break;
        case 32: f.Compare(Op("ps_cmpo0")); break;
        case 40: f.Db(KAVREL_RC2("ps_neg")); break;
        case 64: f.Compare(Op("ps_cmpu1")); break;
        case 72: f.Db(KAVREL_RC2("ps_mr")); break;
        case 96: f.Compare(Op("ps_cmpo1")); break;
        case 136: f.Db(KAVREL_RC2("ps_nabs")); break;
        case 264: f.Db(KAVREL_RC2("ps_abs")); break;
        case 528: f.Dab(KAVREL_RC2("ps_merge00")); break;
        case 560: f.Dab(KAVREL_RC2("ps_merge01")); break;
        case 592: f.Dab(KAVREL_RC2("ps_merge10")); break;
        case 624: f.Dab(KAVREL_RC2("ps_merge11")); break;
        case 1014:
            // dcbz_l takes only rA and rB.
            Name(insn, Op("dcbz_l"));
            b.R(a);
            b.R(rb);
            break;
        // Unmatched words are unnamed with their fallback name. Primary 4 is also excluded from
        // IsUndecodable.
        default: Unnamed(insn, kOpcode4FallbackNames[xo10]); break;
    }
}

// psq_l, psq_lu, psq_st, psq_stu: 12-bit displacement, W at bit 15, I at bits 12-14.
void DecodeQuantisedDisplacement(uint32_t w, PpcOpcode name, PpcInstruction& insn) {
    const Builder b{insn};
    Name(insn, name);
    b.F(FieldD(w));
    // The displacement is 12 bits, so 0xFF8 sign-extends to -8.
    b.Disp(PpcDecoder::SignExtend(w, 12), FieldA(w));
    b.Imm((w >> 15) & 1u);
    b.Imm((w >> 12) & 7u);
}

// ---------------------------------------------------------------------------------------------
// D-form loads and stores, primaries 32-55: mnemonic and whether the data register is an FPR.

struct LoadStoreDef {
    PpcOpcode Opcode;
    // Chooses whether the data register is printed as an FPR or a GPR.
    bool Float;
};

// Indexed by primary - 32. For example, primary 37 gives row 5, stwu, and primaries 48-55 are the
// float forms.
constexpr std::array<LoadStoreDef, 24> kLoadStore = {{
    {Op("lwz"), false},  {Op("lwzu"), false},  {Op("lbz"), false},   {Op("lbzu"), false},
    {Op("stw"), false},  {Op("stwu"), false},  {Op("stb"), false},   {Op("stbu"), false},
    {Op("lhz"), false},  {Op("lhzu"), false},  {Op("lha"), false},   {Op("lhau"), false},
    {Op("sth"), false},  {Op("sthu"), false},  {Op("lmw"), false},   {Op("stmw"), false},
    {Op("lfs"), true},   {Op("lfsu"), true},   {Op("lfd"), true},    {Op("lfdu"), true},
    {Op("stfs"), true},  {Op("stfsu"), true},  {Op("stfd"), true},   {Op("stfdu"), true},
}};

// Indexed by primary - 20 for primaries 20 and 21, and by 2 for primary 23, then by Rc.
constexpr std::array<Names2, 3> kRotateNames = {KAVREL_RC2("rlwimi"), KAVREL_RC2("rlwinm"), KAVREL_RC2("rlwnm")};

}  // namespace

bool PpcDecoder::IsUndecodable(const PpcInstruction& instruction) {
    const uint32_t primary = Primary(instruction.Word);
    // Of the calls to Unnamed, only Decode's default lies outside primaries 4, 31 and 63. This
    // therefore picks out words whose primary opcode has no case in Decode.
    return instruction.Opcode == PpcOpcode::None && primary != 4 && primary != 31 && primary != 63;
}

PpcInstruction PpcDecoder::Decode(uint32_t address, uint32_t word) {
    // A fresh instruction starts with no opcode, operands or flags. Every path below names it
    // exactly once before adding operands, except the renames done in DecodePrimary31.
    PpcInstruction insn;
    insn.Address = address;
    insn.Word = word;
    const Builder b{insn};
    const uint32_t w = word;
    const uint32_t primary = Primary(w);
    const uint32_t d = FieldD(w);
    const uint32_t a = FieldA(w);
    // Prints rD, rA and the signed immediate, as in addi r3,r1,8.
    auto immediateArith = [&](PpcOpcode name) {
        Name(insn, name);
        b.R(d);
        b.R(a);
        b.Imm(Simm(w));
    };
    // The logical forms print rA before rS because rA is the destination, and they print the
    // immediate unsigned.
    auto logicalImmediate = [&](PpcOpcode name) {
        Name(insn, name);
        b.R(a);
        b.R(d);
        b.Imm(Uimm(w));
    };
    switch (primary) {
        case 3:
            Name(insn, Op("twi"));
            b.Imm(d);
            b.R(a);
            b.Imm(Simm(w));
            break;
        case 4: DecodePrimary4(w, insn); break;
        case 7: immediateArith(Op("mulli")); break;
        case 8: immediateArith(Op("subfic")); break;
        case 10:
        case 11:
            // cmplwi compares unsigned and cmpwi signed. As in cmplw, cr0 is left implicit.
            Name(insn, primary == 10 ? Op("cmplwi") : Op("cmpwi"));
            if (FieldCrfD(w) != 0) {
                b.Cr(FieldCrfD(w));
            }
            b.R(a);
            b.Imm(primary == 10 ? Uimm(w) : Simm(w));
            insn.IsConditional = true;
            break;
        case 12: immediateArith(Op("addic")); break;
        case 13:
            // The record form writes CR0, so it is flagged like the compares.
            immediateArith(Op("addic."));
            insn.IsConditional = true;
            break;
        case 14:
        case 15:
            // rA 0 in addi and addis reads as the value 0, so the word is spelled li or lis with
            // rD and the signed immediate. lis therefore prints 0x8000 as -32768.
            if (a == 0) {
                Name(insn, primary == 14 ? Op("li") : Op("lis"));
                b.R(d);
                b.Imm(Simm(w));
            } else {
                immediateArith(primary == 14 ? Op("addi") : Op("addis"));
            }
            break;
        case 16: DecodeConditionalBranch(address, w, insn); break;
        // sc has no operands, and no flags are set for it.
        case 17: Name(insn, Op("sc")); break;
        case 18: DecodeBranch(address, w, insn); break;
        case 19: DecodePrimary19(w, insn); break;
        case 20:
        case 21:
        case 23:
            Name(insn, kRotateNames[primary == 23 ? 2 : primary - 20][Rc(w)]);
            b.R(a);
            b.R(d);
            if (primary == 23) {
                b.R(FieldB(w));
            } else {
                b.Imm(FieldB(w));
            }
            b.Imm(FieldC(w));
            b.Imm(FieldMe(w));
            // The record form writes CR0 and is flagged like the compares.
            insn.IsConditional = Rc(w) != 0;
            break;
        // Only ori r0,r0,0 is spelled nop. It is still printed with its three operands.
        case 24: logicalImmediate(a == 0 && d == 0 && (w & 0xFFFFu) == 0 ? Op("nop") : Op("ori")); break;
        case 25: logicalImmediate(Op("oris")); break;
        case 26: logicalImmediate(Op("xori")); break;
        case 27: logicalImmediate(Op("xoris")); break;
        case 28:
            logicalImmediate(Op("andi."));
            insn.IsConditional = true;
            break;
        case 29:
            logicalImmediate(Op("andis."));
            insn.IsConditional = true;
            break;
        case 31: DecodePrimary31(w, insn); break;
        case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39:
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
        case 48: case 49: case 50: case 51: case 52: case 53: case 54: case 55: {
            const LoadStoreDef& def = kLoadStore[primary - 32];
            Name(insn, def.Opcode);
            if (def.Float) {
                b.F(d);
            } else {
                b.R(d);
            }
            // Both GPR and FPR forms use the signed 16-bit displacement off rA, as in lwz
            // r0,20(r1).
            b.Disp(Simm(w), a);
            break;
        }
        case 56: DecodeQuantisedDisplacement(w, Op("psq_l"), insn); break;
        case 57: DecodeQuantisedDisplacement(w, Op("psq_lu"), insn); break;
        case 59: DecodePrimary59(w, insn); break;
        case 60: DecodeQuantisedDisplacement(w, Op("psq_st"), insn); break;
        case 61: DecodeQuantisedDisplacement(w, Op("psq_stu"), insn); break;
        case 63: DecodePrimary63(w, insn); break;
        // Primaries with no case get their fallback name and PpcOpcode::None, which IsUndecodable
        // reports.
        default: Unnamed(insn, kPrimaryFallbackNames[primary]); break;
    }
    return insn;
}

}  // namespace kavrel::core::disassembly
