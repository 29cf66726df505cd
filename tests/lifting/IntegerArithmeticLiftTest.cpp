// Golden IR of every integer-arithmetic form, lifted from assembled snippets.

#include <gtest/gtest.h>

#include "LiftTestSupport.h"

namespace kavrel::core::lifting::testing {
namespace {

// The fixture adds nothing of its own. Each entry of the table below becomes one instance of it
// through the instantiation after the table, so a failing form is reported on its own without
// stopping the rest.
class IntegerArithmeticLiftTest : public GoldenLiftTest<GoldenCase> {};

// The lifted snippet is compared as one joined text, so the check covers both the order and the
// number of records. A form that left out its CR0 update, or emitted the carry call before the
// add, fails here.
TEST_P(IntegerArithmeticLiftTest, MatchesGolden) {
    EXPECT_EQ(LiftSnippet(GetParam().Source), Join(GetParam().Ir));
}

// Name of the carry helper. It always takes three arguments: left, right and a carry-in. The
// carry-in is #0 for addc and addic, r3_ca for the extended forms, and #-1 or #0 stands in as the
// second source for addme and addze.
const std::string kUpdAdd = "PPC_UpdateCarryAdd";
// Name of the subtract-carry helper, which takes only two arguments, minuend first (subfc r3,r4,r5
// gives r5, r4). The extended subtracts subfe, subfme and subfze do not use it. They lift as the
// complement of rA added to the other source and the carry, so they report their carry through the
// add helper with r3_not as the left argument.
const std::string kUpdSub = "PPC_UpdateCarrySub";

// subf rD,rA,rB lifts with its sources swapped, as sub(rB, rA), so "subf r3,r4,r5" becomes r3 =
// sub(r5, r4). addis shifts its immediate left by 16: -32768 << 16 gives #-2147483648. A record
// form appends exactly one Cr0 on the destination, after every other record. When the destination
// is also a source of a carry form, that source is first copied into a name built from the
// destination, mnemonic and role (r3_addc_left, r3_subfc_min). The add and the carry helper then
// both read the value from before the write. adde r3,r3,r3 copies both sides.
const GoldenCase kIntegerArithmeticCases[] = {
    // Plain arithmetic.
    {"add r3,r4,r5", {Bin("r3", "r4", "r5", "add")}},
    {"add. r3,r4,r5", {Bin("r3", "r4", "r5", "add"), Cr0("r3")}},
    {"subf r3,r4,r5", {Bin("r3", "r5", "r4", "sub")}},
    {"subf. r3,r4,r5", {Bin("r3", "r5", "r4", "sub"), Cr0("r3")}},
    {"neg r3,r4", {Bin("r3", "#0", "r4", "sub")}},
    {"neg. r3,r4", {Bin("r3", "#0", "r4", "sub"), Cr0("r3")}},
    {"mullw r3,r4,r5", {Bin("r3", "r4", "r5", "mul")}},
    {"mullw. r3,r4,r5", {Bin("r3", "r4", "r5", "mul"), Cr0("r3")}},
    {"divw r3,r4,r5", {Bin("r3", "r4", "r5", "div")}},
    {"divw. r3,r4,r5", {Bin("r3", "r4", "r5", "div"), Cr0("r3")}},
    {"divwu r3,r4,r5", {Bin("r3", "r4", "r5", "divu")}},
    {"divwu. r3,r4,r5", {Bin("r3", "r4", "r5", "divu"), Cr0("r3")}},
    {"mulhw r3,r4,r5", {Bin("r3", "r4", "r5", "mulhw")}},
    {"mulhw. r3,r4,r5", {Bin("r3", "r4", "r5", "mulhw"), Cr0("r3")}},
    {"mulhwu r3,r4,r5", {Bin("r3", "r4", "r5", "mulhwu")}},
    {"mulhwu. r3,r4,r5", {Bin("r3", "r4", "r5", "mulhwu"), Cr0("r3")}},
    {"mulli r3,r4,-3", {Bin("r3", "r4", "#-3", "mul")}},
    {"addi r3,r1,-16", {Bin("r3", "r1", "#-16", "add")}},
    {"addis r3,r3,-32768", {Bin("r3", "r3", "#-2147483648", "add")}},
    // Carry forms, including the copies of sources the destination overwrites.
    {"addc r3,r4,r5", {Bin("r3", "r4", "r5", "add"), Call("xer", kUpdAdd, "r4, r5, #0")}},
    {"addc r3,r3,r4",
     {Asg("r3_addc_left", "r3"), Bin("r3", "r3_addc_left", "r4", "add"), Call("xer", kUpdAdd, "r3_addc_left, r4, #0")}},
    {"addc. r3,r4,r3",
     {Asg("r3_addc_right", "r3"), Bin("r3", "r4", "r3_addc_right", "add"),
      Call("xer", kUpdAdd, "r4, r3_addc_right, #0"), Cr0("r3")}},
    {"adde r5,r6,r5",
     {Asg("r5_adde_right", "r5"), Call("r5_ca", "PPC_GetCarry", ""), Bin("r5", "r6", "r5_adde_right", "add"),
      Bin("r5", "r5", "r5_ca", "add"), Call("xer", kUpdAdd, "r6, r5_adde_right, r5_ca")}},
    {"adde. r3,r3,r3",
     {Asg("r3_adde_left", "r3"), Asg("r3_adde_right", "r3"), Call("r3_ca", "PPC_GetCarry", ""),
      Bin("r3", "r3_adde_left", "r3_adde_right", "add"), Bin("r3", "r3", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r3_adde_left, r3_adde_right, r3_ca"), Cr0("r3")}},
    {"addic r3,r3,-1",
     {Asg("r3_addic_src", "r3"), Bin("r3", "r3_addic_src", "#-1", "add"), Call("xer", kUpdAdd, "r3_addic_src, #-1, #0")}},
    {"addic. r3,r4,5", {Bin("r3", "r4", "#5", "add"), Call("xer", kUpdAdd, "r4, #5, #0"), Cr0("r3")}},
    {"addme r3,r4",
     {Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r4", "#-1", "add"), Bin("r3", "r3", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r4, #-1, r3_ca")}},
    {"addme. r3,r3",
     {Asg("r3_addme_src", "r3"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_addme_src", "#-1", "add"),
      Bin("r3", "r3", "r3_ca", "add"), Call("xer", kUpdAdd, "r3_addme_src, #-1, r3_ca"), Cr0("r3")}},
    {"addze r3,r4",
     {Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r4", "r3_ca", "add"), Call("xer", kUpdAdd, "r4, #0, r3_ca")}},
    {"addze. r3,r3",
     {Asg("r3_addze_src", "r3"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_addze_src", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r3_addze_src, #0, r3_ca"), Cr0("r3")}},
    {"subfc r3,r4,r5", {Bin("r3", "r5", "r4", "sub"), Call("xer", kUpdSub, "r5, r4")}},
    {"subfc r3,r4,r3",
     {Asg("r3_subfc_min", "r3"), Bin("r3", "r3_subfc_min", "r4", "sub"), Call("xer", kUpdSub, "r3_subfc_min, r4")}},
    {"subfc. r3,r3,r4",
     {Asg("r3_subfc_sub", "r3"), Bin("r3", "r4", "r3_subfc_sub", "sub"), Call("xer", kUpdSub, "r4, r3_subfc_sub"),
      Cr0("r3")}},
    {"subfe r3,r4,r5",
     {Bin("r3_not", "r4", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_not", "r5", "add"),
      Bin("r3", "r3", "r3_ca", "add"), Call("xer", kUpdAdd, "r3_not, r5, r3_ca")}},
    {"subfe. r3,r3,r3",
     {Asg("r3_subfe_rb", "r3"), Bin("r3_not", "r3", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""),
      Bin("r3", "r3_not", "r3_subfe_rb", "add"), Bin("r3", "r3", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r3_not, r3_subfe_rb, r3_ca"), Cr0("r3")}},
    {"subfic r3,r4,0", {Bin("r3", "#0", "r4", "sub"), Call("xer", kUpdSub, "#0, r4")}},
    {"subfic r3,r3,-2",
     {Asg("r3_subfic_ra", "r3"), Bin("r3", "#-2", "r3_subfic_ra", "sub"), Call("xer", kUpdSub, "#-2, r3_subfic_ra")}},
    {"subfme r3,r4",
     {Bin("r3_not", "r4", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_not", "#-1", "add"),
      Bin("r3", "r3", "r3_ca", "add"), Call("xer", kUpdAdd, "r3_not, #-1, r3_ca")}},
    {"subfme. r3,r3",
     {Asg("r3_subfme_src", "r3"), Bin("r3_not", "r3_subfme_src", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""),
      Bin("r3", "r3_not", "#-1", "add"), Bin("r3", "r3", "r3_ca", "add"), Call("xer", kUpdAdd, "r3_not, #-1, r3_ca"),
      Cr0("r3")}},
    {"subfze r3,r4",
     {Bin("r3_not", "r4", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_not", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r3_not, r3_ca, #0")}},
    {"subfze. r3,r3",
     {Asg("r3_subfze_src", "r3"), Bin("r3_not", "r3_subfze_src", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""),
      Bin("r3", "r3_not", "r3_ca", "add"), Call("xer", kUpdAdd, "r3_not, r3_ca, #0"), Cr0("r3")}},
    // Overflow-enable forms: one helper each, sources in operand order.
    {"addo r3,r4,r5", {Call("r3", "PPC_Addo", "r4, r5")}},
    {"addo. r3,r4,r5", {Call("r3", "PPC_Addo", "r4, r5"), Cr0("r3")}},
    {"addco r3,r4,r5", {Call("r3", "PPC_Addco", "r4, r5")}},
    {"addco. r3,r4,r5", {Call("r3", "PPC_Addco", "r4, r5"), Cr0("r3")}},
    {"subfo r3,r4,r5", {Call("r3", "PPC_Subfo", "r4, r5")}},
    {"subfo. r3,r4,r5", {Call("r3", "PPC_Subfo", "r4, r5"), Cr0("r3")}},
    {"subfco r3,r4,r5", {Call("r3", "PPC_Subfco", "r4, r5")}},
    {"subfco. r3,r4,r5", {Call("r3", "PPC_Subfco", "r4, r5"), Cr0("r3")}},
    {"subfeo r3,r4,r5", {Call("r3", "PPC_Subfeo", "r4, r5")}},
    {"subfeo. r3,r4,r5", {Call("r3", "PPC_Subfeo", "r4, r5"), Cr0("r3")}},
    {"mullwo r3,r4,r5", {Call("r3", "PPC_Mullwo", "r4, r5")}},
    {"mullwo. r3,r4,r5", {Call("r3", "PPC_Mullwo", "r4, r5"), Cr0("r3")}},
    {"divwo r3,r4,r5", {Call("r3", "PPC_Divwo", "r4, r5")}},
    {"divwo. r3,r4,r5", {Call("r3", "PPC_Divwo", "r4, r5"), Cr0("r3")}},
    {"divwuo r3,r4,r5", {Call("r3", "PPC_Divwuo", "r4, r5")}},
    {"divwuo. r3,r4,r5", {Call("r3", "PPC_Divwuo", "r4, r5"), Cr0("r3")}},
    {"addmeo r3,r4", {Call("r3", "PPC_Addmeo", "r4")}},
    {"addmeo. r3,r4", {Call("r3", "PPC_Addmeo", "r4"), Cr0("r3")}},
    {"addzeo r3,r4", {Call("r3", "PPC_Addzeo", "r4")}},
    {"addzeo. r3,r4", {Call("r3", "PPC_Addzeo", "r4"), Cr0("r3")}},
    {"subfmeo r3,r4", {Call("r3", "PPC_Subfmeo", "r4")}},
    {"subfmeo. r3,r4", {Call("r3", "PPC_Subfmeo", "r4"), Cr0("r3")}},
    {"nego r3,r4", {Call("r3", "PPC_Nego", "r4")}},
    {"nego. r3,r4", {Call("r3", "PPC_Nego", "r4"), Cr0("r3")}},
    // The decoder leaves adde, subfze and the overflow-enabled addeo, subfzeo unnamed (xo_138,
    // xo_200, xo_650, xo_712): their registers and record bit come from the word.
    {"adde r3,r4,r5",
     {Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r4", "r5", "add"), Bin("r3", "r3", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r4, r5, r3_ca")}},
    {"subfze. r3,r4",
     {Bin("r3_not", "r4", "#0", "not"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_not", "r3_ca", "add"),
      Call("xer", kUpdAdd, "r3_not, r3_ca, #0"), Cr0("r3")}},
    {"addeo r3,r4,r5", {Call("r3", "PPC_Addeo", "r4, r5")}},
    {"addeo. r3,r4,r5", {Call("r3", "PPC_Addeo", "r4, r5"), Cr0("r3")}},
    {"subfzeo r3,r4", {Call("r3", "PPC_Subfzeo", "r4")}},
    {"subfzeo. r3,r4", {Call("r3", "PPC_Subfzeo", "r4"), Cr0("r3")}},
};

// Each table entry becomes one parameterised case, named by its position in the table under the
// Golden prefix.
INSTANTIATE_TEST_SUITE_P(Golden, IntegerArithmeticLiftTest, ::testing::ValuesIn(kIntegerArithmeticCases));

// Instructions the decoder spells differently (rA = 0 forms become "li"/"lis") and fallback
// names it produces only for words it does not name today; the fallbacks read registers and Rc
// from the word alone.
TEST(IntegerArithmeticHandBuiltTest, MatchesGolden) {
    using disassembly::Gpr;
    using disassembly::PpcImmediateOperand;
    // One hand-built instruction: the mnemonic the lifter is handed, the raw word, the expected
    // records, and any operands. With no operands, the fallback names must take everything from
    // the word.
    struct Case {
        // Every entry holds a string literal, so the view stays valid for as long as the array
        // does.
        std::string_view Mnemonic;
        // For example, 0x7C642897 splits into primary 31, rD 3, rA 4, rB 5, extended opcode 75 and
        // Rc 1. That is why the second case expects a CR0 update and the same word with Rc 0
        // (0x7C642896) does not.
        std::uint32_t Word;
        // These are the expected compact records, joined in order exactly as in the table above.
        std::vector<std::string> Ir;
        // This is empty by default. It is given only for named forms, whose operands the lifter
        // reads instead of the word.
        disassembly::PpcOperandList Operands{};
    };
    // The addi and addis entries pass rA 0 either as Gpr(0) or as an immediate 0. Both lift as the
    // constant #0, not as register r0. The addis immediates shift by 16: 1 becomes #65536 and -1
    // becomes #-65536. The "ADD" entry expects the same record as add, so upper-case mnemonics are
    // accepted.
    const Case cases[] = {
        {"xo_11", 0x7C642817, {Bin("r3", "r4", "r5", "mulhwu")}},  // Rc = 1, still no CR0 update
        {"xo_75", 0x7C642897, {Bin("r3", "r4", "r5", "mulhw"), Cr0("r3")}},
        {"xo_75", 0x7C642896, {Bin("r3", "r4", "r5", "mulhw")}},
        {"xo_202", 0x7C640195,
         {Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r4", "r3_ca", "add"), Call("xer", "PPC_UpdateCarryAdd", "r4, #0, r3_ca"),
          Cr0("r3")}},
        {"xo_138", 0x7C632114,
         {Asg("r3_adde_left", "r3"), Call("r3_ca", "PPC_GetCarry", ""), Bin("r3", "r3_adde_left", "r4", "add"),
          Bin("r3", "r3", "r3_ca", "add"), Call("xer", "PPC_UpdateCarryAdd", "r3_adde_left, r4, r3_ca")}},
        {"addi", 0x38600008, {Bin("r3", "#0", "#8", "add")}, {Gpr(3), Gpr(0), PpcImmediateOperand{8}}},
        {"addis", 0x3C600001, {Bin("r3", "#0", "#65536", "add")}, {Gpr(3), Gpr(0), PpcImmediateOperand{1}}},
        {"addis", 0x3C60FFFF, {Bin("r3", "#0", "#-65536", "add")}, {Gpr(3), PpcImmediateOperand{0}, PpcImmediateOperand{-1}}},
        {"ADD", 0x7C642A14, {Bin("r3", "r4", "r5", "add")}, {Gpr(3), Gpr(4), Gpr(5)}},
    };
    for (const Case& c : cases) {
        // The streamed mnemonic labels a failure. Several entries share one (xo_75, addis), so the
        // word may also be needed to tell them apart.
        EXPECT_EQ(CompactLines(LiftOne(HandBuilt(c.Mnemonic, c.Word, c.Operands), false)), Join(c.Ir)) << c.Mnemonic;
    }
}

}  // namespace
}  // namespace kavrel::core::lifting::testing
