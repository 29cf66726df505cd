// Golden IR of the logical, shift, rotate, extend, compare and move forms, and the rotate mask.

#include <gtest/gtest.h>

#include "LiftTestSupport.h"

namespace kavrel::core::lifting::testing {
namespace {

// Fixture for the table-driven cases; each GoldenCase pairs one line of assembly with the IR lines
// it must lift to.
class LogicalLiftTest : public GoldenLiftTest<GoldenCase> {};

TEST_P(LogicalLiftTest, MatchesGolden) {
    // The snippet is lifted from its source text and compared with the expected lines joined into
    // one string, so both the order of records and their count must match.
    EXPECT_EQ(LiftSnippet(GetParam().Source), Join(GetParam().Ir));
}

// For sraw and srawi the expected carry call comes before the shift, because the carry reads the
// unshifted source: in "sraw r3,r3,r5" the shift overwrites r3, so the reverse order would read
// the already-shifted value.
const std::string kCarryShift = "PPC_UpdateCarryShiftRight";

// The expected immediates are printed signed. For example, andis. 0x8000 shifted left 16 gives
// 0x80000000, printed as #-2147483648, and oris 0xFFFF gives 0xFFFF0000, printed as #-65536. "or
// r3,r4,r4" becomes a plain assignment, but "or." keeps the or so that CR0 is still set. An rlwinm
// with rotation 0 folds to a single and; otherwise a rotl into r3_rot comes first. For rlwinm 28,3
// the wrapped mask 0xF000000F is printed as #-268435441.
const GoldenCase kLogicalCases[] = {
    {"and r3,r4,r5", {Bin("r3", "r4", "r5", "and")}},
    {"and. r3,r4,r5", {Bin("r3", "r4", "r5", "and"), Cr0("r3")}},
    {"andc r3,r4,r5", {Bin("r3", "r4", "r5", "andc")}},
    {"andc. r3,r4,r5", {Bin("r3", "r4", "r5", "andc"), Cr0("r3")}},
    {"xor r3,r4,r5", {Bin("r3", "r4", "r5", "xor")}},
    {"xor. r3,r4,r5", {Bin("r3", "r4", "r5", "xor"), Cr0("r3")}},
    {"or r3,r4,r4", {Asg("r3", "r4")}},
    {"mr r3,r4", {Asg("r3", "r4")}},
    {"or r3,r4,r5", {Bin("r3", "r4", "r5", "or")}},
    {"or. r3,r4,r4", {Bin("r3", "r4", "r4", "or"), Cr0("r3")}},
    {"orc r3,r4,r5", {Bin("r3", "r4", "r5", "orc")}},
    {"orc. r3,r4,r5", {Bin("r3", "r4", "r5", "orc"), Cr0("r3")}},
    {"nor r3,r4,r5", {Bin("r3", "r4", "r5", "nor")}},
    {"nor. r3,r4,r5", {Bin("r3", "r4", "r5", "nor"), Cr0("r3")}},
    {"eqv r3,r4,r5", {Bin("r3", "r4", "r5", "eqv")}},
    {"eqv. r3,r4,r5", {Bin("r3", "r4", "r5", "eqv"), Cr0("r3")}},
    {"nand r3,r4,r5", {Bin("r3", "r4", "r5", "nand")}},
    {"nand. r3,r4,r5", {Bin("r3", "r4", "r5", "nand"), Cr0("r3")}},
    {"andi. r3,r4,0xFFF0", {Bin("r3", "r4", "#65520", "and"), Cr0("r3")}},
    {"andis. r3,r4,0x8000", {Bin("r3", "r4", "#-2147483648", "and"), Cr0("r3")}},
    {"ori r0,r0,1", {Bin("r0", "r0", "#1", "or")}},
    {"ori r3,r4,0xFFFF", {Bin("r3", "r4", "#65535", "or")}},
    {"oris r3,r3,0xFFFF", {Bin("r3", "r3", "#-65536", "or")}},
    {"xori r3,r4,0x8001", {Bin("r3", "r4", "#32769", "xor")}},
    {"xoris r3,r4,0x8000", {Bin("r3", "r4", "#-2147483648", "xor")}},
    {"extsb r3,r4", {Bin("r3", "r4", "#8", "sext")}},
    {"extsb. r3,r4", {Bin("r3", "r4", "#8", "sext"), Cr0("r3")}},
    {"extsh r3,r4", {Bin("r3", "r4", "#16", "sext")}},
    {"extsh. r3,r4", {Bin("r3", "r4", "#16", "sext"), Cr0("r3")}},
    {"cntlzw r3,r4", {Call("r3", "PPC_Cntlzw", "r4")}},
    {"cntlzw. r3,r4", {Call("r3", "PPC_Cntlzw", "r4"), Cr0("r3")}},
    // Shifts.
    {"slw r3,r4,r5", {Bin("r3", "r4", "r5", "ppc_slw")}},
    {"slw. r3,r4,r5", {Bin("r3", "r4", "r5", "ppc_slw"), Cr0("r3")}},
    {"srw r3,r4,r5", {Bin("r3", "r4", "r5", "ppc_srw")}},
    {"srw. r3,r4,r5", {Bin("r3", "r4", "r5", "ppc_srw"), Cr0("r3")}},
    {"sraw r3,r3,r5", {Call("xer", kCarryShift, "r3, r5"), Bin("r3", "r3", "r5", "ppc_sraw")}},
    {"sraw. r3,r4,r5", {Call("xer", kCarryShift, "r4, r5"), Bin("r3", "r4", "r5", "ppc_sraw"), Cr0("r3")}},
    {"srawi r3,r3,31", {Call("xer", kCarryShift, "r3, #31"), Bin("r3", "r3", "#31", "sar")}},
    {"srawi. r3,r4,2", {Call("xer", kCarryShift, "r4, #2"), Bin("r3", "r4", "#2", "sar"), Cr0("r3")}},
    // Rotates (the decoder prints the slwi/srwi/clrlwi spellings as rlwinm).
    {"rlwinm r3,r4,0,16,31", {Bin("r3", "r4", "#65535", "and")}},
    {"rlwinm r3,r4,8,0,31", {Bin("r3_rot", "r4", "#8", "rotl"), Bin("r3", "r3_rot", "#-1", "and")}},
    {"rlwinm. r3,r4,2,0,29", {Bin("r3_rot", "r4", "#2", "rotl"), Bin("r3", "r3_rot", "#-4", "and"), Cr0("r3")}},
    {"rlwinm r3,r4,0,28,3", {Bin("r3", "r4", "#-268435441", "and")}},
    {"rlwimi r3,r4,0,16,31",
     {Bin("r3_mrot", "r4", "#65535", "and"), Bin("r3_mdest", "r3", "#-65536", "and"), Bin("r3", "r3_mdest", "r3_mrot", "or")}},
    {"rlwimi. r3,r4,4,0,27",
     {Bin("r3_rot", "r4", "#4", "rotl"), Bin("r3_mrot", "r3_rot", "#-16", "and"), Bin("r3_mdest", "r3", "#15", "and"),
      Bin("r3", "r3_mdest", "r3_mrot", "or"), Cr0("r3")}},
    {"rlwnm r3,r4,r5,0,31", {Bin("r3_rot", "r4", "r5", "rotl"), Bin("r3", "r3_rot", "#-1", "and")}},
    {"rlwnm. r3,r4,r5,24,31", {Bin("r3_rot", "r4", "r5", "rotl"), Bin("r3", "r3_rot", "#255", "and"), Cr0("r3")}},
    // Compares ("cmp" with L = 0 is decoded as cmpw, "cmpl" as cmplw).
    {"cmpw r3,r4", {Crf(0, "r3", "r4", false)}},
    {"cmpw cr6,r3,r4", {Crf(6, "r3", "r4", false)}},
    {"cmplw r3,r4", {Crf(0, "r3", "r4", true)}},
    {"cmplw cr1,r3,r4", {Crf(1, "r3", "r4", true)}},
    {"cmpwi r3,-1", {Crf(0, "r3", "#-1", false)}},
    {"cmpwi cr7,r3,-32768", {Crf(7, "r3", "#-32768", false)}},
    {"cmplwi r3,0xFFFF", {Crf(0, "r3", "#65535", true)}},
    {"cmplwi cr7,r3,65535", {Crf(7, "r3", "#65535", true)}},
    // Moves.
    {"li r3,-1", {Asg("r3", "#-1")}},
    {"lis r3,-32768", {Asg("r3", "#-2147483648")}},
    {"lis r3,0x7FFF", {Asg("r3", "#2147418112")}},
    {"nop", {"IrComment { Text = nop }"}},
    // Fallbacks the decoder produces: cmp with L = 1 is named invalid_cmp (unrecognised), the
    // others appear only for hand-built words (below).
};

// Each entry of kLogicalCases becomes one MatchesGolden instance.
INSTANTIATE_TEST_SUITE_P(Golden, LogicalLiftTest, ::testing::ValuesIn(kLogicalCases));

// Instructions built by hand, with mnemonics, words and operand lists the decoder itself would not
// pair, cover the lifter's fallback names and its operand readers.
TEST(LogicalHandBuiltTest, MatchesGolden) {
    using disassembly::CrField;
    using disassembly::Gpr;
    using disassembly::PpcImmediateOperand;
    struct Case {
        std::string_view Mnemonic;
        // Instruction word passed to HandBuilt; the golden IR of the named xo_/opc_ cases depends
        // on its fields, while most cases with explicit operands pass 0.
        std::uint32_t Word;
        std::vector<std::string> Ir;
        // Explicit operand records; left empty, HandBuilt is given an empty list, which the loop
        // relies on to single out the bare nop.
        disassembly::PpcOperandList Operands{};
    };
    // Worked values for the shifted and masked forms. clrlwi 16 gives mask 0x0000FFFF (#65535),
    // and clrlwi 8 gives 0x00FFFFFF (#16777215). An srawi amount of 33 is expected as #1. srwi 40
    // keeps #40. xori. -1 keeps the low 16 bits as #65535, and li 0xFFF0 is sign-extended to #-16.
    const Case cases[] = {
        // A bare "nop" lifts to nothing; the decoder's carries r0, r0, 0 and becomes a comment.
        {"nop", 0x60000000, {}},
        {"opc_0", 0x00000000, {"IrComment { Text = nop }"}},
        // Registers from the word: rS in bits 21-25, rA in bits 16-20.
        {"xo_0", 0x7F832000, {Crf(7, "r3", "r4", false)}},
        {"xo_476", 0x7C832BB9, {Bin("r3", "r4", "r5", "nand"), Cr0("r3")}},
        {"xo_476", 0x7C832BB8, {Bin("r3", "r4", "r5", "nand")}},
        {"xo_954", 0x7C830775, {Bin("r3", "r4", "#8", "sext"), Cr0("r3")}},
        {"opc_29", 0x74838000, {Bin("r3", "r4", "#-2147483648", "and"), Cr0("r3")}},
        // Operand texts are used as they stand; a CR bit written as a field folds to its field.
        {"cmpwi", 0x2F830000, {Crf(2, "r3", "#0", false)}, {disassembly::PpcConditionRegisterOperand{"cr9", 36}, Gpr(3), PpcImmediateOperand{0}}},
        {"cmpwi", 0x2F830000, {Crf(0, "r3", "#5", false)}, {Gpr(3), PpcImmediateOperand{5}, PpcImmediateOperand{0}, PpcImmediateOperand{0}}},
        {"cmpd", 0x7C032000, {Crf(0, "r3", "r4", false)}, {Gpr(3), Gpr(4)}},
        {"cntlz", 0x7C830034, {Call("r3", "PPC_Cntlzw", "r4")}, {Gpr(3), Gpr(4)}},
        {"slwi", 0, {Bin("r3", "r4", "#4", "shl")}, {Gpr(3), Gpr(4), PpcImmediateOperand{4}}},
        {"slwi.", 0, {Bin("r3", "r4", "#4", "shl"), Cr0("r3")}, {Gpr(3), Gpr(4), PpcImmediateOperand{4}}},
        {"srwi", 0, {Bin("r3", "r4", "#40", "shr")}, {Gpr(3), Gpr(4), PpcImmediateOperand{40}}},
        {"clrlwi", 0, {Bin("r3", "r4", "#65535", "and")}, {Gpr(3), Gpr(4), PpcImmediateOperand{16}}},
        {"clrlwi.", 0, {Bin("r3", "r4", "#16777215", "and"), Cr0("r3")}, {Gpr(3), Gpr(4), PpcImmediateOperand{8}}},
        {"srawi", 0, {Call("xer", kCarryShift, "r3, #1"), Bin("r3", "r3", "#1", "sar")}, {Gpr(3), Gpr(3), PpcImmediateOperand{33}}},
        {"xori.", 0, {Bin("r3", "r4", "#65535", "xor"), Cr0("r3")}, {Gpr(3), Gpr(4), PpcImmediateOperand{-1}}},
        {"nand", 0, {Bin("r3", "r4", "r5", "nand")}, {Gpr(3), Gpr(4), Gpr(5), PpcImmediateOperand{0}}},
        {"li", 0, {Asg("r3", "#-16")}, {Gpr(3), PpcImmediateOperand{0xFFF0}}},
        {"mr", 0, {Asg("r3", "r4")}, {Gpr(3), Gpr(4), Gpr(5)}},
        // The move reads register records: a CR field there is a handler error.
        {"or", 0,
         {"IrUndefined { Address = 2147487744, RawInstruction = 0, Disassembly = or r3, cr2, cr2, Reason = Operand 1 is not a register }"},
         {Gpr(3), CrField(2), CrField(2)}},
    };
    for (const Case& c : cases) {
        const disassembly::PpcInstruction instruction = HandBuilt(c.Mnemonic, c.Word, c.Operands);
        // Only the bare nop with no operands is lifted with unsupported instructions disallowed,
        // and it must yield no records at all.
        if (c.Mnemonic == "nop" && c.Operands.empty()) {
            EXPECT_TRUE(LiftOne(instruction, false)->empty());
            continue;
        }
        // All other cases are lifted with unsupported instructions allowed, so a handler error
        // appears as an IrUndefined line rather than a throw. The failure message names the
        // mnemonic and its operand text.
        EXPECT_EQ(CompactLines(LiftOne(instruction, true)), Join(c.Ir)) << c.Mnemonic << " " << instruction.OperandText();
    }
}

// The rotate mask against a naive loop over its bits, for every (mb, me).
TEST(GetMaskTest, AllPairsMatchNaiveBitLoop) {
    // All 32 × 32 pairs are checked, including mb > me, where the mask wraps around.
    for (std::int32_t mb = 0; mb < 32; ++mb) {
        for (std::int32_t me = 0; me < 32; ++me) {
            std::uint32_t expected = 0;
            // Bits are numbered from the most significant end, as 0x80000000u >> bit shows, so bit
            // 0 is the top bit.
            std::int32_t bit = mb;
            // The loop sets every bit from mb up to and including me, stepping modulo 32. It
            // always ends within 32 steps because the walk reaches me, and mb == me sets a single
            // bit.
            while (true) {
                expected |= 0x80000000u >> bit;
                if (bit == me) {
                    break;
                }
                // The wrap lets mb = 28, me = 3 set bits 28 to 31 and then 0 to 3, giving
                // 0xF000000F.
                bit = (bit + 1) % 32;
            }
            // ASSERT stops at the first mismatching pair, and the message reports mb and me.
            ASSERT_EQ(PpcLifter::GetMask(mb, me), expected) << mb << ", " << me;
        }
    }
    // Spot checks: the full mask, each 16-bit half, and one wrapped mask.
    EXPECT_EQ(PpcLifter::GetMask(0, 31), 0xFFFFFFFFu);
    EXPECT_EQ(PpcLifter::GetMask(16, 31), 0x0000FFFFu);
    EXPECT_EQ(PpcLifter::GetMask(0, 15), 0xFFFF0000u);
    EXPECT_EQ(PpcLifter::GetMask(28, 3), 0xF000000Fu);
}

}  // namespace
}  // namespace kavrel::core::lifting::testing
