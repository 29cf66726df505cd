// Golden IR of every branch spelling, lifted from assembled snippets at 0x80001000: the special
// path labels, the LR constants (negative int32 above 0x80000000) and the raw BO/BI conditions.

#include <gtest/gtest.h>

#include <algorithm>

#include "LiftTestSupport.h"
#include "core/disassembly/PpcDisassembler.h"
#include "disassembly/WalkTestImage.h"

namespace kavrel::core::lifting::testing {
namespace {

// One golden case holds assembly text placed at kBase and the IR lines expected for one of its
// instructions, joined before comparing.
struct BranchCase {
    std::string Source;
    std::size_t Index = 0;  // the instruction whose IR is checked
    std::vector<std::string> Ir;
};

// Lets gtest name a failing parameter by its assembly source.
void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.Source; }

// Parameterised over kBranchCases through the shared golden-lift fixture.
class BranchLiftTest : public GoldenLiftTest<BranchCase> {};

// The lifted text of the chosen instruction must equal the expected lines joined by Join.
TEST_P(BranchLiftTest, MatchesGolden) {
    EXPECT_EQ(LiftSnippet(GetParam().Source, GetParam().Index), Join(GetParam().Ir));
}

// A = 0x80001000, E = A + 4 = -2147479548 as int32.
const std::string kLrE = Asg("lr", "#-2147479548");
// The fall-through address A + 4, the not-taken target of every conditional case.
const std::string kFall = "0x80001004";
// The counter decrement ctr += -1 that comes before any branch testing CTR.
const std::string kCtrDec = Bin("ctr", "ctr", "#-1", "add");
// A return with no value; the blank after "=" is how the empty value prints.
const std::string kRet = "IrReturn { Value =  }";
// Link-branch label whose link address and target are both E, used where the path goes on to the
// next instruction after setting LR.
const std::string kLinkEE = "link_branch_80001004_80001004";

// An IrBranch of kind "raw", whose condition is a C++ expression instead of a register name.
std::string Raw(const std::string& t, const std::string& f, const std::string& expression) {
    return Branch("raw", t, f, expression);
}

// Read the raw conditions as BO/BI traces. For "bc 10,31,0x100", BO is 01010, so CTR is
// decremented and the counter clause xors ctr != 0 with BO3 = 1. BI 31 is field 31 / 4 = 7, bit 31
// % 4 = 3, compared with BO1 = 1. A "b" to 0x80001100, outside the snippet, lifts as a call
// followed by a PPC_HandedBack check given the target as int32 (-2147479296), then a return.
const BranchCase kBranchCases[] = {
    // Unconditional.
    {"b 1f\nnop\n1: nop", 0, {"IrJump { TargetLabel = 0x80001008 }"}},
    {"b 0x100", 0, {Call("", "0x80001100", kAbiArgs), Call("", "PPC_HandedBack", "#-2147479296"), kRet}},
    {"bl 0x100", 0, {kLrE, Call("", "0x80001100", kAbiArgs)}},
    {"bl 1f\nnop\n1: nop", 0, {kLrE, Call("", "0x80001008", kAbiArgs)}},
    // A link to the next instruction only sets LR, whatever follows it.
    {"bl 1f\n1: mflr r0", 0, {kLrE}},
    {"bl 1f\n1: mflr r31", 0, {kLrE}},
    {"bl 1f\n1: mr r0,r3", 0, {kLrE}},
    {"bl 1f\n1: lwz r5,0(r3)\naddi r5,r5,1\nmflr r4", 0, {kLrE}},
    {"bl 1f\n1: blr", 0, {kLrE}},
    {"blr", 0, {kRet}},
    {"blrl", 0,
     {Asg("addr_blrl_80001000_loc", "lr"), kLrE,
      "IrIndirectCall { Destination = , Target = addr_blrl_80001000_loc, Arguments = [" + kAbiArgs + "] }"}},
    {"bctr", 0, {"IrIndirectJump { Target = ctr }"}},
    {"bctrl", 0, {kLrE, "IrIndirectCall { Destination = , Target = ctr, Arguments = [" + kAbiArgs + "] }"}},
    // Simplified conditional branches ("bso"/"bns" lift like the others).
    {"blt 1f\nnop\n1: nop", 0, {Branch("blt", "0x80001008", kFall, "cr0")}},
    {"bgt cr1,1f\nnop\n1: nop", 0, {Branch("bgt", "0x80001008", kFall, "cr1")}},
    {"beq cr6,1f\nnop\n1: nop", 0, {Branch("beq", "0x80001008", kFall, "cr6")}},
    {"bge 0x100", 0, {Branch("bge", "0x80001100", kFall, "cr0")}},
    {"ble cr7,1f\nnop\n1: nop", 0, {Branch("ble", "0x80001008", kFall, "cr7")}},
    {"bne- 1f\nnop\n1: nop", 0, {Branch("bne", "0x80001008", kFall, "cr0")}},
    {"bso cr1,1f\nnop\n1: nop", 0, {Branch("bso", "0x80001008", kFall, "cr1")}},
    {"bns 1f\nnop\n1: nop", 0, {Branch("bns", "0x80001008", kFall, "cr0")}},
    // Counter loops; with BI >= 4 the decoder's extra CR-field operand is ignored.
    {"1: bdnz 1b", 0, {kCtrDec, Branch("bdnz", "0x80001000", kFall, "ctr")}},
    {"1: bdz 1b", 0, {kCtrDec, Branch("bdz", "0x80001000", kFall, "ctr")}},
    {"1: bc 16,5,1b", 0, {kCtrDec, Branch("bdnz", "0x80001000", kFall, "ctr")}},
    {"1: bc 18,30,1b", 0, {kCtrDec, Branch("bdz", "0x80001000", kFall, "ctr")}},
    // Conditional returns.
    {"bltlr", 0, {Branch("blt", "return", kFall, "cr0")}},
    {"bgtlr cr2", 0, {Branch("bgt", "return", kFall, "cr2")}},
    {"beqlr cr1", 0, {Branch("beq", "return", kFall, "cr1")}},
    {"bgelr", 0, {Branch("bge", "return", kFall, "cr0")}},
    {"blelr", 0, {Branch("ble", "return", kFall, "cr0")}},
    {"bnelr cr7", 0, {Branch("bne", "return", kFall, "cr7")}},
    {"bsolr", 0, {Branch("bso", "return", kFall, "cr0")}},
    {"bnslr cr3", 0, {Branch("bns", "return", kFall, "cr3")}},
    // Conditional calls through LR: the not-taken path still sets LR.
    {"bltlrl", 0, {Branch("blt", "call_lr_80001000_80001004", kLinkEE, "cr0")}},
    {"bgtlrl cr1", 0, {Branch("bgt", "call_lr_80001000_80001004", kLinkEE, "cr1")}},
    {"beqlrl", 0, {Branch("beq", "call_lr_80001000_80001004", kLinkEE, "cr0")}},
    {"bgelrl", 0, {Branch("bge", "call_lr_80001000_80001004", kLinkEE, "cr0")}},
    {"blelrl", 0, {Branch("ble", "call_lr_80001000_80001004", kLinkEE, "cr0")}},
    {"bnelrl", 0, {Branch("bne", "call_lr_80001000_80001004", kLinkEE, "cr0")}},
    {"bsolrl cr4", 0, {Branch("bso", "call_lr_80001000_80001004", kLinkEE, "cr4")}},
    {"bnslrl", 0, {Branch("bns", "call_lr_80001000_80001004", kLinkEE, "cr0")}},
    // Conditional branch-and-link: from BO and BI, LR set before the branch.
    {"beql 0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 0, 2) == true)))")}},
    {"bltl cr1,0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 1, 0) == true)))")}},
    {"bgtl 0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 0, 1) == true)))")}},
    {"bgel 0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 0, 0) == false)))")}},
    {"blel 0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 0, 1) == false)))")}},
    {"bnel cr7,0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 7, 2) == false)))")}},
    {"bsol 0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 0, 3) == true)))")}},
    {"bnsl 0x100", 0,
     {kLrE, Raw("link_branch_80001004_80001100", kFall, "((true) && ((GetCRBit(ctx, 0, 3) == false)))")}},
    {"bdnzl 0x100", 0,
     {kCtrDec, kLrE, Raw("link_branch_80001004_80001100", kFall, "(((((ctx->ctr != 0) ^ false))) && (true))")}},
    {"bdzl 0x100", 0,
     {kCtrDec, kLrE, Raw("link_branch_80001004_80001100", kFall, "(((((ctx->ctr != 0) ^ true))) && (true))")}},
    {"bcl 20,31,1f\n1: mflr r3", 0, {kLrE, Raw(kLinkEE, kFall, "((true) && (true))")}},
    {"bcl 8,2,0x100", 0,
     {kCtrDec, kLrE,
      Raw("link_branch_80001004_80001100", kFall, "(((((ctx->ctr != 0) ^ false))) && ((GetCRBit(ctx, 0, 2) == true)))")}},
    // Raw forms through LR and CTR.
    {"bdnzlr", 0, {kCtrDec, Raw("return", kFall, "(((((ctx->ctr != 0) ^ false))) && (true))")}},
    {"bdnzlrl", 0, {kCtrDec, Raw("call_lr_80001000_80001004", kLinkEE, "(((((ctx->ctr != 0) ^ false))) && (true))")}},
    {"bcctr 4,6", 0, {Raw("indirect_ctr_80001000", kFall, "((true) && ((GetCRBit(ctx, 1, 2) == false)))")}},
    {"bcctrl 12,2", 0, {Raw("call_ctr_80001000_80001004", kLinkEE, "((true) && ((GetCRBit(ctx, 0, 2) == true)))")}},
    // Raw "bc": BO and BI from its immediates, the target from its last operand.
    {"bc 20,0,0x100", 0, {Raw("0x80001100", kFall, "((true) && (true))")}},
    {"bc 0,6,0x100", 0,
     {kCtrDec, Raw("0x80001100", kFall, "(((((ctx->ctr != 0) ^ false))) && ((GetCRBit(ctx, 1, 2) == false)))")}},
    {"bc 10,31,0x100", 0,
     {kCtrDec, Raw("0x80001100", kFall, "(((((ctx->ctr != 0) ^ true))) && ((GetCRBit(ctx, 7, 3) == true)))")}},
};

// Runs MatchesGolden once per row of kBranchCases.
INSTANTIATE_TEST_SUITE_P(Golden, BranchLiftTest, ::testing::ValuesIn(kBranchCases));

// Lifted from the function walk, which decides what a branch and link is from the code at its
// target: where that code reads the link as a value and runs on, the link sets LR and jumps there
// (conditionally too, to the plain label); where it returns through the link, a call.
TEST(BranchWalkedLiftTest, ALinkIsACallOnlyWhereTheCodeThereReturnsThroughIt) {
    KAVREL_REQUIRE_PPC_TOOLS();
    // Index counts words from kBase, data words included, and is matched against each lifted
    // instruction's origin address.
    struct Case {
        const char* Name;
        std::string Source;
        std::size_t Index;  // the instruction whose IR is checked
        std::vector<std::string> Ir;
    };
    // A plain jump to A + 8, the label after the skipped word.
    const std::string jump = "IrJump { TargetLabel = 0x80001008 }";
    // LR value for a link at the second instruction: A + 8 = 0x80001008, which is -2147479544 as
    // int32.
    const std::string lrAfterSecond = Asg("lr", "#-2147479544");  // A + 8
    // The beq condition on cr0 as raw text: field 0, bit 2, compared with true.
    const std::string equal = "((true) && ((GetCRBit(ctx, 0, 2) == true)))";
    const Case cases[] = {
        {"DataWordReadThroughTheLink", "bl 1f\n.long 0x3F800000\n1: mflr r4\nlwz r5,0(r4)\nmtlr r0\nblr", 0, {kLrE, jump}},
        {"InstructionSkipped", "bl 1f\nnop\n1: mflr r4\nsubf r3,r6,r4\nmtlr r0\nblr", 0, {kLrE, jump}},
        // bcl 20,31 always branches: as bl, with no path to its data word (which as an instruction is
        // a branch out of the image).
        {"DataWordSkippedByAnAlwaysTakenBcl", "bcl 20,31,1f\n.long 0x4B000000\n1: mflr r4\nlwz r5,0(r4)\nmtlr r0\nblr", 0,
         {kLrE, jump}},
        {"ConditionalPastAnInstruction", "cmpwi r3,0\nbeql 1f\nnop\n1: mflr r4\nlwz r5,0(r4)\nmtlr r0\nblr", 1,
         {lrAfterSecond, Raw("0x8000100C", "0x80001008", equal)}},
        {"ControlLeafSubroutine", "bl 1f\nblr\n1: li r3,5\nblr", 0, {kLrE, Call("", "0x80001008", kAbiArgs)}},
        {"ControlFramedSubroutine",
         "bl 1f\nblr\n1: stwu r1,-16(r1)\nmflr r0\nstw r0,20(r1)\nlwz r0,20(r1)\nmtlr r0\naddi r1,r1,16\nblr", 0,
         {kLrE, Call("", "0x80001008", kAbiArgs)}},
        {"ControlConditionalLeafSubroutine", "cmpwi r3,0\nbeql 1f\nblr\n1: li r3,5\nblr", 1,
         {lrAfterSecond, Raw("link_branch_80001008_8000100C", "0x80001008", equal)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto image = disassembly::testing::MakeCodeImage(c.Source);
        const auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(image, kBase, 100, 0x100);
        ASSERT_TRUE(walked.has_value());
        const auto lifted = PpcLifter().Lift(*walked, false);
        // Entries are matched by origin address rather than list position, so the check does not
        // depend on which words the walk lifted.
        const auto at = std::find_if(lifted.begin(), lifted.end(), [&c](const LiftedInstruction& instruction) {
            return instruction.Origin.Address == kBase + 4 * c.Index;
        });
        ASSERT_NE(at, lifted.end());
        EXPECT_EQ(CompactLines(at->Ir), Join(c.Ir));
    }
}

// Builds an instruction record directly, without assembling or walking, so tests can hand the
// lifter operand lists and branch-target sets of their choosing; fields not set keep their
// defaults.
disassembly::PpcInstruction BranchHandBuilt(std::string_view mnemonic, std::uint32_t word, disassembly::PpcOperandList operands,
                                      disassembly::PpcBranchTargets targets, std::uint32_t address = kBase) {
    disassembly::PpcInstruction instruction;
    instruction.Address = address;
    instruction.Word = word;
    instruction.Mnemonic = mnemonic;
    instruction.Operands = operands;
    instruction.BranchTargets = targets;
    return instruction;
}

// As the walk leaves them: a jump through CTR holding the function's link returns.
TEST(BranchWalkedTest, JumpThroughCtrHoldingTheLinkReturns) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const struct {
        std::string Source;
        std::size_t Index;
        std::string Ir;
    } cases[] = {
        {"mflr r12\nmtctr r12\nbctr", 2, kRet},
        {"mflr r11\nmtctr r11\ncmpwi r3,0\nbnectr\nblr", 3,
         Raw("return", "0x80001010", "((true) && ((GetCRBit(ctx, 0, 2) == false)))")},
        // Controls: CTR holds another address.
        {"mtctr r3\nbctr", 1, "IrIndirectJump { Target = ctr }"},
        {"mtctr r3\ncmpwi r3,0\nbnectr\nblr", 2,
         Raw("indirect_ctr_80001008", "0x8000100C", "((true) && ((GetCRBit(ctx, 0, 2) == false)))")},
    };
    // Here entries are taken by position, since none of these snippets holds data.
    for (const auto& c : cases) {
        const auto image = disassembly::testing::MakeCodeImage(c.Source);
        const auto walk = disassembly::PpcDisassembler::DisassembleFunctionCore(image, kBase, 100, 0x100, {});
        ASSERT_TRUE(walk.has_value()) << c.Source;
        const auto lifted = PpcLifter().Lift(*walk, false);
        EXPECT_EQ(CompactLines(lifted.at(c.Index).Ir), c.Ir) << c.Source;
    }
}

// Duplicate targets collapse to one case each, in order of first appearance; each case prints its
// address in decimal, 2147487808 being 0x80001040.
TEST(BranchHandBuiltTest, JumpTableKeepsDistinctTargetsInFirstAppearanceOrder) {
    const auto bctr = BranchHandBuilt("bctr", 0x4E800420, {}, disassembly::PpcBranchTargets{0x80001040, 0x80001020, 0x80001040});
    // The one-element span is the whole function handed to Lift.
    const auto lifted = PpcLifter().Lift(std::span(&bctr, 1), false);
    EXPECT_EQ(CompactLines(lifted[0].Ir),
              "IrJumpTable { Selector = ctr, Cases = [IrJumpTableCase { TargetAddress = 2147487808, TargetLabel = "
              "0x80001040 }, IrJumpTableCase { TargetAddress = 2147487776, TargetLabel = 0x80001020 }] }");
}

// A bc given a CR-field operand and no BO/BI immediates lifts as a branch of kind "bc" on that
// field's name.
TEST(BranchHandBuiltTest, BcWithoutImmediatesFallsBackToFieldCondition) {
    using disassembly::PpcBranchTargetOperand;
    const auto bc = BranchHandBuilt("bc", 0x41820010, {disassembly::CrField(3), PpcBranchTargetOperand{0x80001010}},
                              disassembly::PpcBranchTargets(0x80001010u));
    const auto lifted = PpcLifter().Lift(std::span(&bc, 1), false);
    EXPECT_EQ(CompactLines(lifted[0].Ir), Branch("bc", "0x80001010", kFall, "cr3"));
}

TEST(BranchHandBuiltTest, BranchOutsideTheFunctionIsATailCallAndInsideAJump) {
    // Only the instructions handed to Lift form the function.
    const auto b = BranchHandBuilt("b", 0x48000008, {disassembly::PpcBranchTargetOperand{0x80001008}},
                             disassembly::PpcBranchTargets(0x80001008u));
    // A second instruction at the target puts the branch target inside the handed function, so the
    // branch is a plain jump.
    const auto target = BranchHandBuilt("blr", 0x4E800020, {}, {}, 0x80001008);
    const std::vector<disassembly::PpcInstruction> both{b, target};
    EXPECT_EQ(CompactLines(PpcLifter().Lift(both, false)[0].Ir), "IrJump { TargetLabel = 0x80001008 }");
    // After the tail call, the check that its target took what the jump handed it.
    EXPECT_EQ(CompactLines(PpcLifter().Lift(std::span(&b, 1), false)[0].Ir),
              Join({Call("", "0x80001008", kAbiArgs), Call("", "PPC_HandedBack", "#-2147479544"), kRet}));
}

// With no operands and no targets, the link label carries 00000000 as its target, and the
// condition is the always-true text.
TEST(BranchHandBuiltTest, RawLinkWithoutTargetUsesZero) {
    const auto bcl = BranchHandBuilt("bcl", 0x42800001, {}, {});
    const auto lifted = PpcLifter().Lift(std::span(&bcl, 1), false);
    EXPECT_EQ(CompactLines(lifted[0].Ir), Join({kLrE, Raw("link_branch_80001004_00000000", kFall, "((true) && (true))")}));
}

// A bdnz whose operand is a GPR instead of a CR field is not lifted; with the true flag passed to
// Lift here, the entry holds an IrUndefined.
TEST(BranchHandBuiltTest, BdnzWithAnOperandOtherThanAFieldIsUnrecognised) {
    const auto bdnz = BranchHandBuilt("bdnz", 0x42000010,
                                {disassembly::Gpr(3), disassembly::PpcBranchTargetOperand{0x80001010}},
                                disassembly::PpcBranchTargets(0x80001010u));
    const auto lifted = PpcLifter().Lift(std::span(&bdnz, 1), true);
    const auto* undefined = std::get_if<ir::IrUndefined>(&lifted[0].Ir->at(0));
    ASSERT_NE(undefined, nullptr);
    // The reason names the address, the instruction text and its word in hex.
    EXPECT_EQ(undefined->Reason, "UNIMPLEMENTED 0x80001000: bdnz r3, 0x80001010 (0x42000010)");
}

// The counter clause is true when BO2 is set or the counter is not allowed, else (ctr != 0) xor
// BO3. The condition clause is true when BO0 is set, else GetCRBit(ctx, BI / 4, BI % 4) == BO1.
// For BO 2 = 00010 and BI 29 this gives xor true, then field 7, bit 1, compared with false.
TEST(BranchConditionTextTest, ExamplesAreByteExact) {
    EXPECT_EQ(PpcLifter::BuildBoConditionExpression(12, 2, true), "((true) && ((GetCRBit(ctx, 0, 2) == true)))");
    EXPECT_EQ(PpcLifter::BuildBoConditionExpression(16, 0, true), "(((((ctx->ctr != 0) ^ false))) && (true))");
    EXPECT_EQ(PpcLifter::BuildBoConditionExpression(16, 0, false), "((true) && (true))");
    EXPECT_EQ(PpcLifter::BuildBoConditionExpression(20, 31, true), "((true) && (true))");
    EXPECT_EQ(PpcLifter::BuildBoConditionExpression(2, 29, true),
              "(((((ctx->ctr != 0) ^ true))) && ((GetCRBit(ctx, 7, 1) == false)))");
}

}  // namespace
}  // namespace kavrel::core::lifting::testing
