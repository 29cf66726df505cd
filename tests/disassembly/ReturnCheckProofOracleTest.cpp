// Which returns and jumps of a walked function the translation checks: those that may leave with
// another stack pointer or LR than the function was called with (each row says why), and none in a
// function whose code shows that it returns as called.

#include "core/disassembly/PpcDisassembler.h"
#include "WalkTestImage.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kavrel::core::disassembly::testing {
namespace {

struct ReturnCase {
    std::string Name;
    std::string Source;             // the function at CodeBase; ".Lother" and what follows is another known function
    std::vector<uint32_t> Checked;  // offsets of the checked returns and jumps; empty: none
    std::string Reason;
    ReturnCheck Check = ReturnCheck::Exit;  // how each of them is checked
};

void PrintTo(const ReturnCase& row, std::ostream* out) { *out << row.Name; }

// A known function after the one walked, for calls and tail branches.
const std::string kOtherFunction = "\n.balign 0x100\n.Lother: blr\n";

const std::vector<ReturnCase> kReturnCases = {
    // Leaving elsewhere than back to the caller.
    {"HandLongjmp", "lwz r1, 4(r3)\nlwz r0, 0(r3)\nmtlr r0\nmr r3, r4\nblr\n", {16},
     "r1 and LR reloaded from a buffer"},
    {"CalleePopsCallersFrame", "lwz r1, 0(r1)\nlwz r0, 4(r1)\nmtlr r0\naddi r3, r3, 42\nblr\n", {16},
     "the caller's back chain is not this function's frame"},
    {"BuiltinLongjmp", "lwz r31, 0(r3)\nlwz r1, 8(r3)\nlwz r0, 4(r3)\nmtctr r0\nbctr\n", {16},
     "a jump through CTR with r1 from a buffer"},
    {"LinkFromABuffer", "lwz r0, 0(r3)\nmtlr r0\nblr\n", {8}, "LR neither the link nor saved by the function"},
    {"FrameFreedShort",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" + kOtherFunction,
     {28}, "r1 16 bytes below the entry's"},
    {"TailBranchAfterPoppingTheCaller", "lwz r1, 0(r1)\nb .Lother\n" + kOtherFunction, {4},
     "a tail branch with r1 from the caller's frame"},
    {"ConditionalReturnFromABuffer", "lwz r1, 0(r3)\ncmpwi r4, 0\nbeqlr\nli r3, 0\nblr\n", {8, 16},
     "both returns with r1 from a buffer"},
    {"SaveWordOverwritten",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nstw r3, 20(r1)\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n",
     {28}, "the LR save word holds r3 when it is reloaded"},
    {"LinkInAVolatileRegisterAcrossACall", "mflr r0\nbl .Lother\nmtlr r0\nblr\n" + kOtherFunction, {12},
     "a call may change r0"},
    // The saved link changed through memory the scan does not follow, then reloaded.
    {"SaveWordStoredThroughTheStackPointerPlusAnUnknown",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nlwz r9, 0(r3)\nstwx r4, r1, r9\nlwz r0, 20(r1)\nmtlr r0\n"
     "addi r1, r1, 16\nblr\n",
     {32}, "stwx through r1 and an amount loaded from memory may reach the LR save word"},
    {"SaveWordAddressHandedToAHelper",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\naddi r3, r1, 20\nbl .Lother\nlwz r0, 20(r1)\nmtlr r0\n"
     "addi r1, r1, 16\nblr\n" + kOtherFunction,
     {32}, "the helper is given the address of the LR save word"},
    {"SaveWordAddressHandedThroughMemory",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\naddi r9, r1, 20\nlis r10, -32768\nstw r9, 256(r10)\nbl .Lother\n"
     "lwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" + kOtherFunction,
     {40}, "the address of the LR save word went to memory before the call"},
    {"SaveWordStoredThroughARotatedCopy",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nrlwinm r9, r1, 0, 0, 31\nstw r3, 20(r9)\nlwz r0, 20(r1)\n"
     "mtlr r0\naddi r1, r1, 16\nblr\n",
     {32}, "rlwinm with no rotation and the whole mask copies r1"},
    // Leaving into the caller's code, or for a frame that is not this function's.
    {"ReturnPastTheLinkThroughCtr", "mflr r9\naddi r9, r9, 8\nmtctr r9\nbctr\n", {12},
     "CTR holds the link plus 8: checked as a return with CTR for LR", ReturnCheck::CtrExit},
    {"LongjmpThroughARestoreRun",
     "mr r11, r3\nli r3, 42\nb .Lrest\n.balign 0x100\n.Lrest: lwz r31, -4(r11)\nlwz r0, 4(r11)\nmtlr r0\n"
     "mr r1, r11\nblr\n",
     {8}, "a restore run returns for the frame in r11, here a buffer's: checked with r11 and the word at 4 from it",
     ReturnCheck::HandedExit},
    {"ReturnToItsOwnLabel",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nlis r3, -32768\nori r3, r3, 0x101C\nbl .Lother\n"
     "addi r3, r3, 1000\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" + kOtherFunction,
     {40}, "it builds the address of its own instruction at 0x1C: a callee may return there, its frame in use"},
    {"OnlyOnePathPopsTheCaller",
     "cmpwi r3, 0\nbeq .Lpop\nblr\n.Lpop: lwz r1, 0(r1)\nlwz r0, 4(r1)\nmtlr r0\nblr\n", {24},
     "the plain return is not checked"},

    // Returning as called: no check.
    {"Leaf", "addi r3, r3, 1\nblr\n", {}, "r1 and LR untouched"},
    {"GccFrame",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 32\nblr\n" + kOtherFunction,
     {}, "stwu, the LR save word, addi r1"},
    {"BackChainPop",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lother\nlwz r1, 0(r1)\nlwz r0, 4(r1)\nmtlr r0\nblr\n" + kOtherFunction,
     {}, "lwz r1,0(r1) reads the back chain stwu wrote"},
    {"AllocaThroughStwux",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nstw r31, 28(r1)\nmr r31, r1\nneg r9, r3\nlwz r0, 0(r1)\n"
     "stwux r0, r1, r9\nbl .Lother\nlwz r11, 0(r31)\nlwz r0, 4(r11)\nmtlr r0\nlwz r31, -4(r11)\nmr r1, r11\nblr\n" +
         kOtherFunction,
     {}, "stwux moves r1 by an unknown amount and writes the back chain; r31 keeps the frame"},
    {"AllocaBackChain",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nneg r9, r3\nlwz r0, 0(r1)\nstwux r0, r1, r9\nbl .Lother\n"
     "lwz r11, 0(r1)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n" +
         kOtherFunction,
     {}, "the back chain stwux copied leads to the entry's stack pointer"},
    {"LargeFrame",
     "mflr r0\nstw r0, 4(r1)\nlis r0, -2\nori r0, r0, 65520\nstwux r1, r1, r0\nbl .Lother\nlwz r11, 0(r1)\n"
     "lwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n" +
         kOtherFunction,
     {}, "a constant frame size through stwux"},
    {"FramePointerInR11",
     "stwu r1, -48(r1)\nmflr r0\nstw r0, 52(r1)\nbl .Lother\naddi r11, r1, 48\nlwz r0, 4(r11)\nmtlr r0\n"
     "mr r1, r11\nblr\n" +
         kOtherFunction,
     {}, "r11 at the entry's stack pointer"},
    {"StmwLmw",
     "stwu r1, -32(r1)\nmflr r0\nstmw r29, 20(r1)\nstw r0, 36(r1)\nbl .Lother\nlwz r0, 36(r1)\nlmw r29, 20(r1)\n"
     "mtlr r0\naddi r1, r1, 32\nblr\n" +
         kOtherFunction,
     {}, "stmw below the save word leaves it"},
    {"LmwReloadsTheLink",
     "stwu r1, -16(r1)\nmflr r31\nstmw r30, 8(r1)\nbl .Lother\nlmw r30, 8(r1)\nmtlr r31\naddi r1, r1, 16\nblr\n" +
         kOtherFunction,
     {}, "the link goes through stmw and comes back through lmw"},
    {"LinkKeptInR31AcrossACall", "mflr r31\nbl .Lother\nmtlr r31\nblr\n" + kOtherFunction, {}, "a call keeps r31"},
    {"LeafKeepsLinkInARegister", "mflr r12\naddi r3, r3, 1\nmtlr r12\nblr\n", {}, "no call in between"},
    {"RestoreRunJumpedTo",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nstw r29, 20(r1)\nbl .Lother\naddi r11, r1, 32\nb .Lrest\n" + kOtherFunction +
         ".balign 0x100\n.Lrest: lwz r29, -12(r11)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n",
     {}, "r11 at the entry's stack pointer and the link in its save word, for a run that returns for it"},
    {"RestoreRunItself", "lwz r29, -12(r11)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n", {},
     "returns for the frame handed in r11, through the link saved in it"},
    {"TailCallThroughCtr",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nbl .Lother\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nmtctr r3\nbctr\n" +
         kOtherFunction,
     {}, "r1 and LR as at entry"},
    {"ReturnThroughCtr", "mflr r12\nmtctr r12\nbctr\n", {}, "CTR holds the link"},
    {"SwitchInItsFrame", "stwu r1, -16(r1)\nslwi r3, r3, 2\nlwzx r0, r4, r3\nmtctr r0\nbctr\n", {},
     "a jump with r1 still in the function's own frame"},
    {"StartUpSetsTheStack", "lis r1, 0x8010\naddi r1, r1, -16\nbl .Lother\nb .Lother\n" + kOtherFunction, {},
     "a stack pointer set to a constant: the program's start-up"},
    {"CaseNamedApart", "addi r3, r3, 1\nlwz r0, 20(r1)\naddi r1, r1, 16\nmtlr r0\nblr\n", {},
     "frees a frame of known size that was there at entry, through its save word: the rest of the function "
     "that jumped here"},
    {"TailCall", "stwu r1, -16(r1)\naddi r1, r1, 16\nb .Lother\n" + kOtherFunction, {}, "r1 and LR as at entry"},
    {"TailCallWithR11Set", "lis r11, 0x1234\nb .Lother\n" + kOtherFunction, {},
     "r11 is only scratch for a function that does not restore from it"},
    {"ArrayIndexedFromItsOwnAddress",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\naddi r9, r1, 8\nslwi r10, r3, 2\nstwx r4, r9, r10\nadd r9, r9, r10\n"
     "stw r4, 4(r9)\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 32\nblr\n" + kOtherFunction,
     {}, "a local array indexed from its own address, as compiled code does"},
    {"LocalAddressHandedToAHelper",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\naddi r3, r1, 8\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\n"
     "addi r1, r1, 32\nblr\n" + kOtherFunction,
     {}, "a helper given a local's address below the stack pointer at entry"},
    {"AllocaWithTheBackChainInARegisterAcrossACall",
     "stwu r1, -24(r1)\nmflr r0\nlwz r10, 0(r1)\nstw r0, 28(r1)\nmr r31, r1\nneg r9, r3\nstwux r10, r1, r9\n"
     "addi r3, r1, 8\nbl .Lother\naddi r11, r31, 24\nb .Lrest\n" + kOtherFunction +
         ".balign 0x100\n.Lrest: lwz r0, 4(r11)\nlwz r31, -4(r11)\nmtlr r0\nmr r1, r11\nblr\n",
     {}, "GCC's alloca keeps the entry stack pointer in r10 over the call, and hands its frame to the restore run"},
    {"AddressOfTheFunctionAfterACallThatDoesNotReturn",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nlis r3, -32768\nori r3, r3, 0x1100\nb .Ltail\n.org 0xFC\n"
     ".Ltail: bl .Lexit\nstwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lexit\nlwz r0, 36(r1)\nmtlr r0\n"
     "addi r1, r1, 32\nblr\n.balign 0x100\n.Lexit: li r0, 1\nsc\nb .Lexit\n",
     {}, "the walk runs on into the next function, whose address this one hands out: not a label of its own"},
    {"AddressOfAnotherFunction", "lis r3, -32768\nori r3, r3, 0x1100\nb .Lother\n" + kOtherFunction, {},
     "the address built is another function's, not this one's"},
    {"SystemCallWrapper", "li r0, 4\nsc\nblr\n", {}, "sc keeps r1 and LR"},
    {"SystemCallInAFrame",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nli r0, 1\nsc\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n", {},
     "sc keeps the frame's words and r1"},
    {"CallThatDoesNotReturnBeforeTheNextFunction",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nli r3, 1\nb .Ltail\n.org 0xFC\n.Ltail: bl .Lexit\n"
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lexit\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 32\nblr\n"
     ".balign 0x100\n.Lexit: li r0, 1\nsc\nb .Lexit\n",
     {}, "`bl exit` as the last word: the walk goes on into the next function, whose return is its own"},
};

class NonLocalReturns : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(NonLocalReturns, ChecksTheReturnsThatMayLeaveElsewhere) {
    const ReturnCase& row = GetParam();
    const image::ProgramImage image = MakeCodeImage(row.Source);
    // Every function of the snippet is known: the one walked, and each one a label at 0x100 starts.
    std::set<uint32_t> known{CodeBase};
    for (uint32_t offset = 0x100; offset < 0x400; offset += 0x100) known.insert(CodeBase + offset);
    // The window takes in the known functions too: a walk that runs on into one is what some rows show.
    const auto walk = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, 0x400, &known);
    ASSERT_TRUE(walk.has_value());
    std::vector<uint32_t> checked;
    bool entryMarked = false;
    for (const PpcInstruction& instruction : *walk) {
        if (instruction.Checks == ReturnCheck::Entry) {
            entryMarked = instruction.Address == CodeBase;
        } else if (instruction.Checks != ReturnCheck::None) {
            checked.push_back(instruction.Address - CodeBase);
            EXPECT_EQ(static_cast<int>(instruction.Checks), static_cast<int>(row.Check)) << row.Reason;
        }
    }
    EXPECT_EQ(checked, row.Checked) << row.Reason;
    // The entry records what the checks compare with exactly when there is a check.
    EXPECT_EQ(entryMarked, !row.Checked.empty()) << row.Reason;
}

INSTANTIATE_TEST_SUITE_P(Rows, NonLocalReturns, ::testing::ValuesIn(kReturnCases),
                         [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace kavrel::core::disassembly::testing
