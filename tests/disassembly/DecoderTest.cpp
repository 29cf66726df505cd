// Golden decodings of the instruction words whose names, operand order or flags the lifter and the
// function walk depend on, plus the operand text forms and the GPR-write query.

#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcOperandText.h"
#include "core/disassembly/PpcRegisterEffects.h"

#include "core/Errors.h"
#include "support/ErrorAssertions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kavrel::core::disassembly {
namespace {

// Checks the PowerPC decoder against fixed expectations. A parameterized table pairs instruction
// words with their exact ToString text at a base address and the return, call and conditional
// flags the decoded instruction must carry. Separate tests cover branch targets, the overflow
// check on the end address, copies of an instruction given a jump table, the typed operand
// records, the four ways of writing operand text and its size bound, the five-operand list limit,
// the GPR-write query, and a sampled sweep of the word space. PpcDecoder::Decode is called
// statically with an address and a word in every test, so no test depends on another's order or
// state.
constexpr uint32_t kBase = 0x80003100;

// Bit values ORed into GoldenCase::ExpectedFlags, for example Cond | Call = 6 for beql. Each bit
// is checked on its own against IsReturn, IsCall and IsConditional, so an absent bit asserts that
// the flag is false.
enum Flags : unsigned { None = 0, Ret = 1, Call = 2, Cond = 4 };

// One golden decoding. Address defaults to kBase, so most entries give three fields; entries at
// 0x80000000 set it to show targets computed against another address and wrapping across the
// address space.
struct GoldenCase {
    uint32_t Word;
    const char* Text;  // ToString() at kBase (or at Address when set)
    unsigned ExpectedFlags;
    uint32_t Address = kBase;
};

// Lets gtest describe a failing parameter by its word in hexadecimal and its expected text, not by
// the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << std::hex << "0x" << c.Word << " " << c.Text; }

class DecoderGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(DecoderGoldenTest, TextAndFlags) {
    const GoldenCase& c = GetParam();
    // Decodes at the case's own address, because relative branch targets in the expected text
    // depend on it.
    const PpcInstruction insn = PpcDecoder::Decode(c.Address, c.Word);
    EXPECT_EQ(insn.ToString(), c.Text);
    // The raw word must come back unchanged; CheckBranch-style consumers read fields such as LK
    // straight from it.
    EXPECT_EQ(insn.Word, c.Word);
    EXPECT_EQ(insn.IsReturn, (c.ExpectedFlags & Ret) != 0);
    EXPECT_EQ(insn.IsCall, (c.ExpectedFlags & Call) != 0);
    EXPECT_EQ(insn.IsConditional, (c.ExpectedFlags & Cond) != 0);
}

// Worked examples: 0x38600005 has primary 14, rD 3 and rA 0, so it prints as li r3, 5, while
// 0x3864FFFF has rA 4 and stays addi. 0x4BFFFFFC at 0x80000000 is relative with LI -4, giving
// 0x7FFFFFFC; 0x4BFFFFFE sets the AA bit, so the same -4 is taken as absolute and gives
// 0xFFFFFFFC. Names such as opc_9, xo_150 or fp_53 are the decoder's fallbacks for words it does
// not name, and they carry no operands or flags.
const GoldenCase kGolden[] = {
    // Integer immediates and compares.
    {0x60000000, "0x80003100: nop r0, r0, 0", None},
    {0x60630000, "0x80003100: ori r3, r3, 0", None},
    {0x38600005, "0x80003100: li r3, 5", None},
    {0x3864FFFF, "0x80003100: addi r3, r4, -1", None},
    {0x3C60FFFF, "0x80003100: lis r3, -1", None},
    {0x3C64FFFF, "0x80003100: addis r3, r4, -1", None},
    {0x2C030000, "0x80003100: cmpwi r3, 0", Cond},
    {0x2F830000, "0x80003100: cmpwi cr7, r3, 0", Cond},
    {0x2823FFFF, "0x80003100: cmplwi r3, 65535", Cond},
    {0x0C83FFF0, "0x80003100: twi 4, r3, -16", None},
    {0x3463FFFF, "0x80003100: addic. r3, r3, -1", Cond},
    {0x7063000F, "0x80003100: andi. r3, r3, 15", Cond},
    {0x74638000, "0x80003100: andis. r3, r3, 32768", Cond},
    // Rotates: only the record forms set IsConditional.
    {0x5483103A, "0x80003100: rlwinm r3, r4, 2, 0, 29", None},
    {0x5483103B, "0x80003100: rlwinm. r3, r4, 2, 0, 29", Cond},
    {0x5083103B, "0x80003100: rlwimi. r3, r4, 2, 0, 29", Cond},
    {0x5C83283F, "0x80003100: rlwnm. r3, r4, r5, 0, 31", Cond},
    // Loads and stores print signed hexadecimal displacements.
    {0x8061001C, "0x80003100: lwz r3, 0x1C(r1)", None},
    {0x80610000, "0x80003100: lwz r3, 0(r1)", None},
    {0x9061FFFC, "0x80003100: stw r3, -0x4(r1)", None},
    {0x9421FFF0, "0x80003100: stwu r1, -0x10(r1)", None},
    {0xC8230008, "0x80003100: lfd f1, 0x8(r3)", None},
    {0xBB61000C, "0x80003100: lmw r27, 0xC(r1)", None},
    {0x80008000, "0x80003100: lwz r0, -0x8000(r0)", None},
    // Relative and absolute branches.
    {0x48000100, "0x80003100: b 0x80003200", None},
    {0x48000101, "0x80003100: bl 0x80003200", Call},
    {0x4BFFFFFC, "0x80000000: b 0x7FFFFFFC", None, 0x80000000},
    {0x4BFFFFFE, "0x80000000: b 0xFFFFFFFC", None, 0x80000000},
    {0x41860008, "0x80003100: beq cr1, 0x80003108", Cond},
    {0x41820008, "0x80003100: beq 0x80003108", Cond},
    {0x41820009, "0x80003100: beql 0x80003108", Cond | Call},
    {0x41A20008, "0x80003100: beq 0x80003108", Cond},
    {0x40820008, "0x80003100: bne 0x80003108", Cond},
    {0x419CFFF8, "0x80003100: blt cr7, 0x800030F8", Cond},
    {0x409D0008, "0x80003100: ble cr7, 0x80003108", Cond},
    {0x41830008, "0x80003100: bso 0x80003108", Cond},
    {0x40830008, "0x80003100: bns 0x80003108", Cond},
    {0x42000008, "0x80003100: bdnz 0x80003108", Cond},
    {0x42050008, "0x80003100: bdnz cr1, 0x80003108", Cond},
    {0x42400009, "0x80003100: bdzl 0x80003108", Cond | Call},
    {0x42800008, "0x80003100: bc 20, 0, 0x80003108", Cond},
    {0x4281000A, "0x80003100: bc 20, 1, 0x00000008", Cond},
    {0x41160008, "0x80003100: bc 8, 22, cr5, 0x80003108", Cond},
    {0x4000FFFE, "0x80000000: bc 0, 0, 0xFFFFFFFC", Cond, 0x80000000},
    {0x44000002, "0x80003100: sc", None},
    // Primary 19.
    {0x4E800020, "0x80003100: blr", Ret},
    {0x4E800021, "0x80003100: blrl", Call},
    {0x4D9E0020, "0x80003100: beqlr cr7", Ret | Cond},
    {0x4C820020, "0x80003100: bnelr", Ret | Cond},
    {0x4C810021, "0x80003100: blelrl", Call | Cond},
    {0x4DA20020, "0x80003100: bclr", Ret | Cond},
    {0x4E000020, "0x80003100: bclr", Ret | Cond},
    {0x4E000021, "0x80003100: bclrl", Call | Cond},
    {0x4E800420, "0x80003100: bctr", Ret},
    {0x4E800421, "0x80003100: bctrl", Call},
    {0x4D820420, "0x80003100: bcctr", Cond},
    {0x4D860420, "0x80003100: bcctr cr1", Cond},
    {0x4D860421, "0x80003100: bcctrl cr1", Cond | Call},
    {0x4C000064, "0x80003100: rfi", Ret},
    {0x4C00012C, "0x80003100: isync", None},
    {0x4C9C0000, "0x80003100: mcrf cr1, cr7", None},
    {0x4CC63182, "0x80003100: crxor crb6, crb6, crb6", None},
    {0x4C221B82, "0x80003100: cror crb1, crb2, crb3", None},
    {0x4C000002, "0x80003100: unk19", None},
    // Fallback primaries.
    {0x24000000, "0x80003100: opc_9", None},
    {0x00000000, "0x80003100: opc_0", None},
    {0xF8000000, "0x80003100: opc_62", None},
    // Floating point.
    {0xEC20102C, "0x80003100: opc_59", None},
    {0xEC2218FA, "0x80003100: fmadds f1, f2, f3, f3", None},
    {0xEC2200F2, "0x80003100: fmuls f1, f2, f3", None},
    {0xEC201030, "0x80003100: fres f1, f2", None},
    {0xFC22182A, "0x80003100: fadd f1, f2, f3", None},
    {0xFC22182B, "0x80003100: fadd. f1, f2, f3", None},
    {0xFC22186A, "0x80003100: fp_53", None},
    {0xFC20102C, "0x80003100: fp_22", None},
    {0xFC011000, "0x80003100: fcmpu cr0, f1, f2", Cond},
    {0xFF811040, "0x80003100: fcmpo cr7, f1, f2", Cond},
    {0xFC2218EE, "0x80003100: fsel f1, f2, f3, f3", None},
    {0xFC2200F2, "0x80003100: fmul f1, f2, f3", None},
    {0xFC201018, "0x80003100: frsp f1, f2", None},
    {0xFC20101E, "0x80003100: fctiwz f1, f2", None},
    {0xFDFE0D8E, "0x80003100: mtfsf 255, f1", None},
    {0xFF80F10C, "0x80003100: mtfsfi 7, 15", None},
    {0xFFE0004D, "0x80003100: mtfsb1. 31", None},
    {0xFC20048E, "0x80003100: mffs f1", None},
    {0xFC9C0080, "0x80003100: mcrfs cr1, cr7", Cond},
    // Paired singles.
    {0x10201050, "0x80003100: ps_neg f1, f2", None},
    {0x1023204C, "0x80003100: psq_lux f1, r3, r4, 0, 0", None},
    {0x1023268C, "0x80003100: psq_lx f1, r3, r4, 1, 5", None},
    {0x1023200E, "0x80003100: psq_stx f1, r3, r4, 0, 0", None},
    {0x100327ED, "0x80003100: dcbz_l r3, r4", None},
    {0x10000064, "0x80003100: opc_4_50", None},
    {0x100110C0, "0x80003100: ps_cmpo1 cr0, f1, f2", Cond},
    {0x10011000, "0x80003100: ps_cmpu0 cr0, f1, f2", Cond},
    {0x102218FB, "0x80003100: ps_madd. f1, f2, f3, f3", None},
    {0x102200D8, "0x80003100: ps_muls0 f1, f2, f3", None},
    {0x10221C20, "0x80003100: ps_merge00 f1, f2, f3", None},
    {0x10201090, "0x80003100: ps_mr f1, f2", None},
    {0xE0213FF8, "0x80003100: psq_l f1, -0x8(r1), 0, 3", None},
    {0xE4238010, "0x80003100: psq_lu f1, 0x10(r3), 1, 0", None},
    {0xF0217000, "0x80003100: psq_st f1, 0(r1), 0, 7", None},
    // Primary 31.
    {0x7C832378, "0x80003100: mr r3, r4, r4", None},
    {0x7C832379, "0x80003100: or. r3, r4, r4", None},
    {0x7C832B78, "0x80003100: or r3, r4, r5", None},
    {0x7C032000, "0x80003100: cmpw cr0, r3, r4", Cond},
    {0x7F032000, "0x80003100: cmpw cr6, r3, r4", Cond},
    {0x7C032040, "0x80003100: cmplw r3, r4", Cond},
    {0x7F232040, "0x80003100: cmplw cr6, r3, r4", Cond},
    {0x7C232000, "0x80003100: invalid_cmp cr0, r3, r4", Cond},
    {0x7C642A14, "0x80003100: add r3, r4, r5", None},
    {0x7C642E15, "0x80003100: addo. r3, r4, r5", None},
    {0x7C642E14, "0x80003100: addo r3, r4, r5", None},
    {0x7C6400D0, "0x80003100: neg r3, r4", None},
    {0x7C642C96, "0x80003100: mulhw r3, r4, r5", None},
    {0x7C0802A6, "0x80003100: mflr r0", None},
    {0x7C70E2A6, "0x80003100: mfspr r3, 912", None},
    {0x7C0903A6, "0x80003100: mtctr r0", None},
    {0x7C70FBA6, "0x80003100: mtspr 1008, r3", None},
    {0x7C6C42E6, "0x80003100: mftb r3", None},
    {0x7C6D42E6, "0x80003100: mftbu r3", None},
    {0x7C7C42E6, "0x80003100: mftb r3, 284", None},
    {0x7C64292C, "0x80003100: xo_150", None},
    {0x7C64292D, "0x80003100: stwcx. r3, r4, r5", Cond},
    {0x7C6428EE, "0x80003100: xo_119", None},
    {0x7C642914, "0x80003100: xo_138", None},
    {0x7C642D14, "0x80003100: xo_650", None},
    {0x7C640190, "0x80003100: xo_200", None},
    {0x7C832408, "0x80003100: tw 4, r3, r4", None},
    {0x7C800400, "0x80003100: mcrxr cr1", None},
    {0x7C6504A6, "0x80003100: mfsr r3, 5", None},
    {0x7C6000A6, "0x80003100: mfmsr r3", None},
    {0x7C832A38, "0x80003100: eqv r3, r4, r5", None},
    {0x7C000258, "0x80003100: xo_300", None},
    {0x7C832839, "0x80003100: and. r3, r4, r5", None},
    {0x7C830734, "0x80003100: extsh r3, r4", None},
    {0x7C831670, "0x80003100: srawi r3, r4, 2", None},
    {0x7C6FF120, "0x80003100: mtcrf 255, r3", None},
    {0x7C2324AE, "0x80003100: lfdx f1, r3, r4", None},
    {0x7C0004AC, "0x80003100: sync", None},
    {0x7C0327EC, "0x80003100: dcbz r3, r4", None},
    {0x7C642CAA, "0x80003100: lswi r3, r4, 5", None},
    {0x7C002264, "0x80003100: tlbie r4", None},
};

// Each kGolden entry becomes its own test instance, so one wrong decoding fails alone and is
// reported through PrintTo.
INSTANTIATE_TEST_SUITE_P(Words, DecoderGoldenTest, ::testing::ValuesIn(kGolden));

// Of the four words here, only b counts as an unconditional branch: bl is a call, beq is
// conditional, and blr has no branch targets.
TEST(PpcInstructionTest, ComputedPropertiesOfBranches) {
    EXPECT_TRUE(PpcDecoder::Decode(kBase, 0x48000100).IsUnconditionalBranch());   // b
    EXPECT_FALSE(PpcDecoder::Decode(kBase, 0x48000101).IsUnconditionalBranch());  // bl
    EXPECT_FALSE(PpcDecoder::Decode(kBase, 0x41820008).IsUnconditionalBranch());  // beq
    EXPECT_FALSE(PpcDecoder::Decode(kBase, 0x4E800020).IsUnconditionalBranch());  // blr: no targets

    const PpcInstruction b = PpcDecoder::Decode(kBase, 0x48000100);
    ASSERT_EQ(b.BranchTargets.size(), 1u);
    EXPECT_EQ(b.BranchTargets[0], 0x80003200u);
    // Neither bctr nor bcctr gets a static target, because the counter register is only known at
    // run time.
    EXPECT_TRUE(PpcDecoder::Decode(kBase, 0x4E800420).BranchTargets.empty());
    EXPECT_TRUE(PpcDecoder::Decode(kBase, 0x4D820420).BranchTargets.empty());
}

// EndAddress is the address plus four. At 0xFFFFFFF8 that gives 0xFFFFFFFC, but at 0xFFFFFFFC it
// would wrap to 0, so it throws OverflowError instead.
TEST(PpcInstructionTest, EndAddressIsCheckedAtTheTopOfTheAddressSpace) {
    EXPECT_EQ(PpcDecoder::Decode(0xFFFFFFF8, 0x60000000).EndAddress(), 0xFFFFFFFCu);
    EXPECT_THROW(PpcDecoder::Decode(0xFFFFFFFC, 0x60000000).EndAddress(), OverflowError);
}

// Models a bctr whose targets came from a jump table: the list keeps the given order and the
// duplicate 0x80003200. With IsReturn cleared and targets present, the copy counts as an
// unconditional branch. Because copy differs from bctr, equality compares BranchTargets and not
// only the word.
TEST(PpcInstructionTest, JumpTableCopyKeepsTargetsInOrder) {
    PpcInstruction bctr = PpcDecoder::Decode(kBase, 0x4E800420);
    PpcInstruction table = bctr;
    table.BranchTargets = PpcBranchTargets({0x80003200u, 0x80003100u, 0x80003200u});
    table.IsReturn = false;
    const PpcInstruction copy = table;
    EXPECT_EQ(copy, table);
    EXPECT_NE(copy, bctr);
    EXPECT_EQ(copy.BranchTargets.ToVector(), (std::vector<uint32_t>{0x80003200u, 0x80003100u, 0x80003200u}));
    EXPECT_TRUE(copy.IsUnconditionalBranch());
}

TEST(PpcOperandTest, RecordsCarryTypedValues) {
    // The CR field operand carries its first bit index, 6 * 4 = 24, alongside the name.
    const PpcInstruction cmp = PpcDecoder::Decode(kBase, 0x2F030000);  // cmpwi cr6, r3, 0
    ASSERT_EQ(cmp.Operands.size(), 3u);
    EXPECT_EQ(cmp.Operands[0], PpcOperand(PpcConditionRegisterOperand{"cr6", 24}));
    EXPECT_EQ(cmp.Operands[1], PpcOperand(PpcRegisterOperand{"r3", 3}));
    EXPECT_EQ(cmp.Operands[2], PpcOperand(PpcImmediateOperand{0, false}));

    const PpcInstruction cror = PpcDecoder::Decode(kBase, 0x4C221B82);  // cror crb1, crb2, crb3
    EXPECT_EQ(cror.Operands[1], PpcOperand(PpcConditionRegisterOperand{"crb2", 2}));

    // rA 0 in a D-form load still decodes as a displacement with base r0 and index 0, not as a
    // literal zero base.
    const PpcInstruction lwz = PpcDecoder::Decode(kBase, 0x80600000);  // lwz r3, 0(r0)
    EXPECT_EQ(lwz.Operands[1], PpcOperand(PpcDisplacementOperand{0, "r0", 0}));

    // Same payload, different record type: never equal.
    EXPECT_NE(PpcOperand(PpcRegisterOperand{"r3", 3}), PpcOperand(PpcConditionRegisterOperand{"r3", 3}));
    // The second immediate field is part of equality; TextForms shows that true prints the value
    // in hexadecimal.
    EXPECT_NE(PpcOperand(PpcImmediateOperand{5, false}), PpcOperand(PpcImmediateOperand{5, true}));
}

// Negative hexadecimal values print as a minus sign and a magnitude, so -16 gives -0x10 and
// INT32_MIN gives -0x80000000. Branch targets always print as eight zero-padded hex digits.
// Register names beyond the usual range, such as r40, are still produced.
TEST(PpcOperandTest, TextForms) {
    struct Case {
        PpcOperand Operand;
        const char* Text;
    };
    const Case cases[] = {
        {PpcImmediateOperand{-16, false}, "-16"},
        {PpcImmediateOperand{255, false}, "255"},
        {PpcImmediateOperand{255, true}, "0xFF"},
        {PpcImmediateOperand{-16, true}, "-0x10"},
        {PpcImmediateOperand{0, true}, "0x0"},
        {PpcImmediateOperand{INT32_MIN, true}, "-0x80000000"},
        {PpcImmediateOperand{INT32_MIN, false}, "-2147483648"},
        {PpcImmediateOperand{INT32_MAX, false}, "2147483647"},
        {PpcImmediateOperand{INT32_MAX, true}, "0x7FFFFFFF"},
        {PpcImmediateOperand{0, false}, "0"},
        {PpcImmediateOperand{-1, true}, "-0x1"},
        {PpcDisplacementOperand{0, "r1", 1}, "0(r1)"},
        {PpcDisplacementOperand{-4, "r1", 1}, "-0x4(r1)"},
        {PpcDisplacementOperand{0x1C, "r1", 1}, "0x1C(r1)"},
        {PpcDisplacementOperand{INT32_MIN, "r2", 2}, "-0x80000000(r2)"},
        {PpcBranchTargetOperand{0x10}, "0x00000010"},
        {PpcBranchTargetOperand{0xFFFFFFFC}, "0xFFFFFFFC"},
        {PpcBranchTargetOperand{0xABCDEF}, "0x00ABCDEF"},
        {PpcConditionRegisterOperand{"cr6", 24}, "cr6"},
        {Fpr(31), "f31"},
        {CrBit(31), "crb31"},
        {Gpr(40), "r40"},
    };
    // Every case goes through four writers that must agree: ToOperandString, AppendOperandString
    // after existing text, the typed record's own method reached by std::visit, and
    // WriteOperandText into a raw buffer.
    for (const auto& c : cases) {
        EXPECT_EQ(ToOperandString(c.Operand), c.Text);
        std::string appended = "x, ";
        AppendOperandString(appended, c.Operand);
        EXPECT_EQ(appended, std::string("x, ") + c.Text);
        std::visit([&](const auto& typed) { EXPECT_EQ(typed.ToOperandString(), c.Text); }, c.Operand);
        // The buffer writer stays inside its stated bound.
        std::string buffer(OperandTextBound(c.Operand), '#');
        // The buffer holds exactly OperandTextBound characters, filled with '#'. An end pointer
        // past it shows the bound is too small, and comparing only up to end catches wrong or
        // missing characters.
        char* end = WriteOperandText(buffer.data(), c.Operand);
        ASSERT_LE(end - buffer.data(), static_cast<std::ptrdiff_t>(buffer.size())) << c.Text;
        EXPECT_EQ(std::string(buffer.data(), end), c.Text);
    }
    // A CR field's bit index is the field number times four.
    EXPECT_EQ(CrField(6).BitIndex, 24);
    // Equal data pointers show that repeated calls for the same out-of-table register return one
    // stored name, not a fresh string.
    EXPECT_EQ(Gpr(40).Name.data(), Gpr(40).Name.data());  // out-of-table names are interned once
}

TEST(PpcOperandTest, ListRefusesASixthOperand) {
    // Five operands fill the list to Capacity, the most any form uses.
    PpcOperandList list{Gpr(1), Gpr(2), Gpr(3), Gpr(4), Gpr(5)};
    EXPECT_TRUE(testing::ThrowsWithMessage<ArgumentOutOfRangeError>([&] { list.Add(Gpr(6)); },
                                                                     "An instruction has at most 5 operands."));
    // After the refused Add the list still holds five operands, so the failure does not leave a
    // partial sixth entry.
    EXPECT_EQ(list.size(), PpcOperandList::Capacity);
}

// The expected sets show that MayWriteGpr may report more registers than the instruction writes.
// add reports both rD and rA, update forms report their base register, and lmw r27 reports every
// register from 27 to 31.
TEST(PpcRegisterEffectsTest, MayWriteGpr) {
    struct Case {
        uint32_t Word;
        std::vector<int> Written;
    };
    const Case cases[] = {
        {0x90A10008, {}},                    // stw r5, 8(r1)
        {0x9421FFF0, {1}},                   // stwu r1, -16(r1)
        {0xBB61000C, {27, 28, 29, 30, 31}},  // lmw r27, 12(r1)
        {0x8061001C, {3}},                   // lwz r3, 28(r1)
        {0x84610004, {1, 3}},                // lwzu r3, 4(r1)
        {0x5483103A, {3}},                   // rlwinm r3, r4, ...
        {0x60830000, {3}},                   // ori r3, r4, 0
        {0x7C642A14, {3, 4}},                // add r3, r4, r5: any X-form names D or A
        {0x1023204C, {}},                    // psq_lux f1, r3, r4: primary 4 is never a GPR write
        {0xE4238010, {3}},                   // psq_lu f1, 16(r3): primary 57, rA
        {0x48000101, {}},                    // bl
        {0xC4230008, {3}},                   // lfsu f1, 8(r3)
    };
    for (const auto& c : cases) {
        std::vector<int> written;
        // All 32 registers are asked in turn, so the collected list is in ascending order and can
        // be compared to Written directly.
        for (int gpr = 0; gpr < 32; ++gpr) {
            if (PpcRegisterEffects::MayWriteGpr(c.Word, gpr)) {
                written.push_back(gpr);
            }
        }
        EXPECT_EQ(written, c.Written) << std::hex << c.Word;
    }
}

// A strided sample of the word space (the full 2^32 sweep is a mode of the decoder benchmark).
TEST(PpcDecoderTest, SampledWordsDecodeToNamedInstructions) {
    // Covers 2^20 words. The i << 22 term puts i's low ten bits into the top of the word, where
    // the primary opcode sits, and the product spreads i over the lower fields.
    for (uint64_t i = 0; i < (1u << 20); ++i) {
        const uint32_t word = static_cast<uint32_t>(i * 4099u * 1021u) ^ static_cast<uint32_t>(i << 22);
        // The address is i * 4, so it stays word-aligned, and it wraps only after the loop's
        // range.
        const PpcInstruction insn = PpcDecoder::Decode(static_cast<uint32_t>(i * 4u), word);
        ASSERT_FALSE(insn.Mnemonic.empty()) << std::hex << word;
        ASSERT_LE(insn.Operands.size(), PpcOperandList::Capacity);
        // A single decoded word yields at most one static target; longer target lists such as jump
        // tables only come from setting BranchTargets afterwards.
        ASSERT_LE(insn.BranchTargets.size(), 1u);
    }
}

}  // namespace
}  // namespace kavrel::core::disassembly
