// The function walk over assembled snippets: which instructions a walk reaches under each rule
// (calls, tail calls, internal targets, budgets, the byte window), which jumps through CTR it takes
// for returns, and the boundary probe log.

#include "core/Text.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"
#include "WalkTestImage.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavrel::core::disassembly::testing {
namespace {

struct WalkCase {
    std::string Name;
    std::string Source;
    std::optional<std::vector<uint32_t>> Known;  // known entries as offsets from CodeBase; none = no set
    int32_t MaxInstructions = 1000;
    int32_t MaxBytes = 0x1000;
    std::vector<uint32_t> Reached;               // expected offsets, when the walk succeeds
    std::optional<uint32_t> ExhaustedAt;         // expected next offset, when the budget runs out
    int32_t ExhaustedCount = 0;
};

std::vector<uint32_t> Offsets(const std::vector<PpcInstruction>& instructions) {
    std::vector<uint32_t> offsets;
    for (const auto& insn : instructions) {
        offsets.push_back(insn.Address - CodeBase);
    }
    return offsets;
}

const std::string kStraight = "li r3, 1\naddi r3, r3, 2\nblr\nli r3, 9\n";
const std::string kCondSkip = "cmpwi r3, 0\nbeq .Lc\nnop\n.Lc: blr\n";
const std::string kTail = "li r3, 1\nb .Lother\n.Lother: li r3, 2\nblr\n";
const std::string kCondKnown = "cmpwi r3, 0\nbeq .Lk\nblr\n.Lk: li r3, 1\nblr\n";
const std::string kCondCallKnown = "cmpwi r3, 0\nbeql .Lk\nblr\n.Lk: li r3, 1\nblr\n";
const std::string kLinkRead = "bl .Lr\n.long 0x3F800000\n.Lr: mflr r4\nlwz r5, 0(r4)\nmtlr r0\nblr\n";
const std::string kFar = "cmpwi r3, 0\nbeq .Lfar\nnop\nnop\nnop\nblr\nnop\nnop\n.Lfar: blr\n";

WalkCase Ok(std::string name, std::string source, std::optional<std::vector<uint32_t>> known, int32_t maxInstructions,
           int32_t maxBytes, std::vector<uint32_t> reached) {
    return {std::move(name), std::move(source), std::move(known), maxInstructions, maxBytes, std::move(reached),
            std::nullopt, 0};
}

WalkCase Exhausted(std::string name, std::string source, std::optional<std::vector<uint32_t>> known,
                   int32_t maxInstructions, int32_t maxBytes, uint32_t next, int32_t count) {
    return {std::move(name), std::move(source), std::move(known), maxInstructions, maxBytes, {}, next, count};
}

// A link whose target's code ends `count` nops after its read: `mflr r4; lwz r5,0(r4)`, the nops,
// `mtlr r0; blr`, so count + 4 words from the target to the end of the scan's one path.
std::string LinkReadAcrossNops(int count) {
    return "bl .Lr\nblr\n.Lr: mflr r4\nlwz r5, 0(r4)\n.rept " + std::to_string(count) + "\nnop\n.endr\nmtlr r0\nblr\n";
}

// The walk of that link, read: the link, then its target's words (not the blr after the link).
std::vector<uint32_t> LinkReadAcrossNopsReached(int count) {
    std::vector<uint32_t> reached{0};
    for (int i = 0; i < count + 4; ++i) {
        reached.push_back(8u + 4u * static_cast<uint32_t>(i));
    }
    return reached;
}

std::vector<WalkCase> WalkCases() {
    return {
        Ok("StraightLineEndsAtBlr", kStraight, std::nullopt, 1000, 0x1000, {0, 4, 8}),
        Exhausted("ZeroBudgetStopsAtEntry", kStraight, std::nullopt, 0, 0x1000, 0u, 0),
        Ok("CallTargetIsNotWalked", "bl .Lfar\nli r3, 0\nblr\n.Lfar: li r3, 5\nblr\n", std::nullopt, 1000, 0x1000,
         {0, 4, 8}),
        Ok("BranchToKnownEntryIsTailCall", kTail, std::vector<uint32_t>{8}, 1000, 0x1000, {0, 4}),
        Ok("BranchWithoutKnownSetIsFollowed", kTail, std::nullopt, 1000, 0x1000, {0, 4, 8, 12}),
        Ok("BranchToEarlierConditionalTargetIsInternal",
         "cmpwi r3, 0\nbeq .Lk\nb .Lk\nnop\n.Lk: li r3, 2\nblr\n", std::vector<uint32_t>{0x10}, 1000, 0x1000,
         {0, 4, 8, 0x10, 0x14}),
        Ok("ConditionalBranchToKnownEntryIsWalked", kCondKnown, std::vector<uint32_t>{12}, 1000, 0x1000,
         {0, 4, 8, 12, 16}),
        Ok("ConditionalCallToKnownEntryIsSkipped", kCondCallKnown, std::vector<uint32_t>{12}, 1000, 0x1000, {0, 4, 8}),
        Ok("ConditionalCallToUnknownAddressIsWalked", kCondCallKnown, std::vector<uint32_t>{}, 1000, 0x1000,
         {0, 4, 8, 12, 16}),
        Ok("BudgetOfExactlyAllInstructions", kStraight, std::nullopt, 3, 0x1000, {0, 4, 8}),
        Exhausted("StaleQueueEntryCountsAgainstBudget", kCondSkip, std::nullopt, 4, 0x1000, 12u, 4),
        Ok("OneMoreThanReachableSucceeds", kCondSkip, std::nullopt, 5, 0x1000, {0, 4, 8, 12}),
        Exhausted("PathContinuingPastBudgetFails", kStraight, std::nullopt, 2, 0x1000, 8u, 2),
        Exhausted("NegativeBudgetFailsAtOnce", kStraight, std::nullopt, -1, 0x1000, 0u, 0),
        Ok("TargetAtWindowEndIsDropped", kFar, std::nullopt, 1000, 0x20, {0, 4, 8, 12, 16, 20}),
        Ok("WindowTruncatesStraightPath", kFar, std::nullopt, 1000, 0x10, {0, 4, 8, 12}),
        Ok("FullWindowReachesFarTarget", kFar, std::nullopt, 1000, 0x24, {0, 4, 8, 12, 16, 20, 32}),
        // Paths reached later but lying lower still come back in address order.
        Ok("BackwardPathIsPutInAddressOrder", "b .Lhigh\n.Llow: li r3, 1\nblr\n.Lhigh: li r3, 2\nb .Llow\n",
           std::nullopt, 1000, 0x1000, {0, 4, 8, 12, 16}),
        Ok("InterleavedPathsArePutInAddressOrder",
           "cmpwi r3, 0\nbeq .La\nb .Lc\n.Lb: li r3, 1\nblr\n.La: b .Lb\n.Lc: li r3, 2\nb .Lb\n", std::nullopt, 1000,
           0x1000, {0, 4, 8, 12, 16, 20, 24, 28}),
        // A link whose target reads it as a value and runs on is a branch: the target is walked (a
        // known entry too) and the word after the link (data, or an instruction it skips) is not.
        Ok("LinkReadPastADataWordJumps", kLinkRead, std::nullopt, 1000, 0x1000, {0, 8, 12, 16, 20}),
        Ok("LinkReadAtAKnownEntryIsStillWalked", kLinkRead, std::vector<uint32_t>{8}, 1000, 0x1000,
           {0, 8, 12, 16, 20}),
        Ok("LinkReadPastTwoDataWordsJumps",
           "mflr r0\nbl .Lr\n.long 0x3F800000\n.long 0x3FC00000\n.Lr: mflr r4\nlwz r5, 0(r4)\nlwz r6, 4(r4)\n"
           "mtlr r0\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4, 16, 20, 24, 28, 32}),
        // bcl 20,31 always branches, as bl: its data word (as an instruction, a branch out of the
        // image) is no path; one to a known function is a call, and the walk goes on after it.
        Ok("LinkReadPastADataWordByBcl20_31Jumps",
           "bcl 20, 31, .Lr\n.long 0x4B000000\n.Lr: mflr r4\nlwz r5, 0(r4)\nmtlr r0\nblr\n", std::nullopt, 1000,
           0x1000, {0, 8, 12, 16, 20}),
        Ok("ControlBcl20_31ToAFunctionIsCalled", "bcl 20, 31, .Ls\nblr\n.Ls: blr\n", std::vector<uint32_t>{8}, 1000,
           0x1000, {0, 4}),
        Ok("LinkReadPastAnInstructionJumps", "bl .Lr\nnop\n.Lr: mflr r4\nsubf r3, r6, r4\nmtlr r0\nblr\n", std::nullopt,
           1000, 0x1000, {0, 8, 12, 16, 20}),
        Ok("LinkStoredThroughAnotherRegisterIsRead", "bl .Lr\nnop\n.Lr: mflr r4\nstw r4, 0(r3)\nmtlr r0\nblr\n", std::nullopt,
           1000, 0x1000, {0, 8, 12, 16, 20}),
        Ok("LinkReadAfterOtherCodeJumps",
           "bl .Lr\nnop\n.Lr: li r5, 1\nstwu r1, -16(r1)\nmflr r4\naddi r4, r4, 4\nmtlr r0\nblr\n", std::nullopt,
           1000, 0x1000, {0, 8, 12, 16, 20, 24, 28}),
        Ok("ConditionalLinkReadIsWalkedAtAKnownEntry", "cmpwi r3, 0\nbeql .Lr\nblr\n.Lr: mflr r4\nlwz r5, 0(r4)\nmtlr r0\nblr\n",
           std::vector<uint32_t>{12}, 1000, 0x1000, {0, 4, 8, 12, 16, 20, 24}),
        // Read on every path, with LR put back from the caller's own value before each return: past
        // a call (LR then restored from the frame), both ways of a branch, a second link read inside
        // the first one's code (over a zero word, which no call could run into), and in a loop.
        Ok("LinkReadThenACallIsStillRead",
           "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nbl .Lr\n.long 0x3F800000\n.Lr: mflr r4\nlfs f1, 0(r4)\n"
           "bl .Lf\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4, 8, 12, 20, 24, 28, 32, 36, 40, 44}),
        Ok("LinkReadOnBothSidesOfABranch",
           "bl .Lr\nnop\n.Lr: mflr r4\nlwz r5, 0(r4)\ncmpwi r5, 0\nbeq .Lj\nli r3, 1\n.Lj: mtlr r0\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 8, 12, 16, 20, 24, 28, 32}),
        Ok("TwoLinksReadOneInsideTheOther",
           "mflr r0\nbl .L1\n.long 0x3F800000\n.L1: mflr r4\nlwz r5, 0(r4)\nbl .L2\n.long 0\n.L2: mflr r6\n"
           "lwz r7, 0(r6)\nmtlr r0\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4, 12, 16, 20, 28, 32, 36, 40}),
        Ok("LinkReadInALoop",
           "mflr r0\nli r9, 2\nmtctr r9\n.Lb: bl .Lr\n.long 0\n.Lr: mflr r4\nlwz r5, 0(r4)\nbdnz .Lb\nmtlr r0\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4, 8, 12, 20, 24, 28, 32, 36}),
        // Controls: code that returns through the link, or saves it, is a call's target, never walked.
        Ok("ControlBareReturnIsCalled", "bl .Ls\nblr\n.Ls: blr\n", std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ControlFramedSubroutineIsCalled",
           "bl .Ls\nblr\n.Ls: stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nbl .Ls\nlwz r0, 20(r1)\nmtlr r0\n"
           "addi r1, r1, 16\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ControlOutOfLineSaveIsCalled",
           "bl .Ls\nblr\n.Ls: stwu r1, -32(r1)\nmflr r0\naddi r11, r1, 32\nbl .Lsave\nblr\n.Lsave: stw r0, 4(r11)\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ControlSaveBeforeTheFrameIsCalled", "bl .Ls\nblr\n.Ls: mflr r0\nstw r0, 4(r1)\nstwu r1, -24(r1)\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ControlCalleeReturningItsLinkIsCalled", "bl .Ls\nblr\n.Ls: mflr r3\nblr\n", std::nullopt, 1000, 0x1000,
           {0, 4}),
        Ok("ControlCalleeReturningAfterReadingItsLinkIsCalled", "bl .Ls\nblr\n.Ls: mflr r3\naddi r3, r3, -4\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ControlLinkOverwrittenUnreadIsCalled", "bl .Ls\nblr\n.Ls: mflr r4\nli r4, 0\nmtlr r0\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ControlMtlrFirstIsCalled", "bl .Ls\nblr\n.Ls: mtlr r3\nmflr r4\nlwz r5, 0(r4)\nblr\n", std::nullopt,
           1000, 0x1000, {0, 4}),
        // Functions that read their return address and still return through it: saved through a
        // copy of r1 (GCC's prologue of a frame over 32 KiB), used before it is saved, stored
        // through an argument, put back into LR from a copy (at once, after a call from r31, or moved
        // on by an amount), still in LR at a return (a leaf with a branch, a conditional return, the
        // end of a tail branch).
        Ok("ReadSavedThroughACopyOfR1IsCalled",
           "bl .Ls\nblr\n.Ls: lis r0, -1\nmr r12, r1\nori r0, r0, 25504\nstwux r1, r1, r0\nmflr r0\n"
           "stw r31, -4(r12)\nstw r0, 4(r12)\nbl .Lf\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("SmallFrameSavedThroughACopyOfR1IsCalled",
           "bl .Ls\nblr\n.Ls: mflr r0\nmr r12, r1\nstwu r1, -32(r1)\nstw r0, 4(r12)\naddi r3, r3, 1\n"
           "lwz r0, 36(r1)\naddi r1, r1, 32\nmtlr r0\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ReadBeforeItIsSavedIsCalled",
           "bl .Ls\nblr\n.Ls: stwu r1, -16(r1)\nmflr r0\nclrlwi r9, r0, 24\nstw r0, 20(r1)\nbl .Lf\n"
           "lwz r0, 20(r1)\naddi r1, r1, 16\nmtlr r0\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("StoredThroughAnArgumentThenSavedIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r0\nstw r0, 0(r3)\nstwu r1, -16(r1)\nstw r0, 20(r1)\nbl .Lf\n"
           "lwz r0, 20(r1)\naddi r1, r1, 16\nmtlr r0\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("GetPcLeafIsCalled", "bl .Ls\nblr\n.Ls: mflr r12\naddi r3, r12, 0\nmtlr r12\nblr\n", std::nullopt, 1000,
           0x1000, {0, 4}),
        Ok("LeafReturningThroughACopyIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r10\nmr r5, r10\nstw r5, 8(r3)\nli r3, 0\nmtlr r10\nblr\n", std::nullopt, 1000,
           0x1000, {0, 4}),
        Ok("KeptInR31AcrossACallIsCalled",
           "bl .Ls\nblr\n.Ls: stwu r1, -16(r1)\nstw r31, 12(r1)\nmflr r31\nstw r31, 0(r3)\nbl .Lf\nmtlr r31\n"
           "lwz r31, 12(r1)\naddi r1, r1, 16\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("MovedOnPastInlineArgumentsIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r4\nlwz r3, 0(r4)\naddi r4, r4, 4\nmtlr r4\nblr\n", std::nullopt, 1000, 0x1000,
           {0, 4}),
        Ok("LeafStoringItAndBranchingIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r9\nstw r9, 0(r3)\ncmpwi r4, 0\nbeq .Lz\nli r3, 1\nblr\n.Lz: li r3, 2\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ConditionalReturnWithTheLinkInLrIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r4\nlwz r5, 0(r4)\ncmpwi r5, 0\nbeqlr\nmtlr r0\nblr\n", std::nullopt, 1000,
           0x1000, {0, 4}),
        Ok("StoredThenATailBranchIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r0\nstw r0, 0(r3)\nstw r1, 4(r3)\nli r3, 0\nb .Lt\nnop\n.Lt: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        // Saved in the frame through an address computed from r1 (addic), or through the back chain
        // (the caller's stack pointer, where its LR save word lies); moved back into LR from the base
        // an indexed update set from it; handed to a callee that stores it, then reloaded.
        Ok("SavedThroughTheBackChainIsCalled",
           "bl .Ls\nblr\n.Ls: stwu r1, -16(r1)\nmflr r0\nlwz r11, 0(r1)\nstw r0, 4(r11)\nbl .Lf\nlwz r0, 20(r1)\n"
           "mtlr r0\naddi r1, r1, 16\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("SavedThroughAnAddressComputedFromR1IsCalled",
           "bl .Ls\nblr\n.Ls: stwu r1, -16(r1)\nmflr r0\naddic r11, r1, 16\nstw r0, 4(r11)\nbl .Lf\n"
           "lwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("ReturnedThroughAnIndexedUpdatesBaseIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r4\nli r3, 0\nlwzux r5, r3, r4\nmtlr r3\nblr\n", std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("HandedToACalleeThatStoresItThenReloadedIsCalled",
           "bl .Ls\nblr\n.Ls: mflr r4\nlwz r5, 0(r4)\nbl .Lf\nlwz r0, 0(r3)\nmtlr r0\nblr\n.Lf: stw r4, 0(r3)\nblr\n",
           std::nullopt, 1000, 0x1000, {0, 4}),
        // Read, the other way: a pointer computed from the link kept in a non-volatile register across
        // a call (a callee keeps r14-r31 as they were), LR then reloaded through a frame pointer set
        // before the link (GCC's position-independent code reloading its GOT pointer, -fPIC
        // -mbss-plt, after a __builtin_setjmp); reloaded through the back chain after a call that saw
        // the link; the link read through an indexed update.
        Ok("LinkReadKeptInANonVolatileAcrossACallIsRead",
           "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nstw r30, 24(r1)\nstw r31, 28(r1)\nmr r31, r1\n"
           "bl .Lr\n.long 8\n.Lr: mflr r30\nlwz r9, 0(r30)\nadd r30, r9, r30\nbl .Lf\nlwz r3, 0(r30)\n"
           "addi r11, r31, 32\nlwz r0, 4(r11)\nlwz r30, -8(r11)\nlwz r31, -4(r11)\nmtlr r0\nmr r1, r11\nblr\n"
           ".Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4, 8, 12, 16, 20, 24, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76}),
        Ok("LinkReadThenReloadedThroughTheBackChainIsRead",
           "mflr r0\nstw r0, 4(r1)\nstwu r1, -16(r1)\nbl .Lr\n.long 0x3F800000\n.Lr: mflr r4\nlfs f1, 0(r4)\nbl .Lf\n"
           "lwz r11, 0(r1)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n.Lf: blr\n",
           std::nullopt, 1000, 0x1000, {0, 4, 8, 12, 20, 24, 28, 32, 36, 40, 44, 48}),
        Ok("LinkReadThroughAnIndexedUpdateIsRead",
           "bl .Lr\n.long 0x3F800000\n.Lr: mflr r4\nli r6, 0\nlwzux r5, r6, r4\nmtlr r0\nblr\n", std::nullopt, 1000,
           0x1000, {0, 8, 12, 16, 20, 24}),
        // The scan follows 128 words: a return 128 words from the target is seen, one at 129 not.
        Ok("LinkReadEndingAtTheScansLastWordIsRead", LinkReadAcrossNops(124), std::nullopt, 1000, 0x1000,
           LinkReadAcrossNopsReached(124)),
        Ok("LinkReadEndingPastTheScanIsCalled", LinkReadAcrossNops(125), std::nullopt, 1000, 0x1000, {0, 4}),
        Ok("EmptyWindowReachesNothing", kStraight, std::nullopt, 1000, 0, {}),
        Ok("NegativeWindowReachesNothing", kStraight, std::nullopt, 1000, -8, {}),
    };
}

// ctest shows a case by its name, not by a dump of its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.Name; }

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, ReachesExpectedInstructions) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const WalkCase& c = GetParam();
    const auto image = MakeCodeImage(c.Source);
    std::set<uint32_t> known;
    if (c.Known) {
        for (uint32_t offset : *c.Known) {
            known.insert(CodeBase + offset);
        }
    }
    const KnownEntryView view = c.Known ? KnownEntryView(&known) : KnownEntryView();
    if (c.ExhaustedAt) {
        try {
            PpcDisassembler::DisassembleFunctionCore(image, CodeBase, c.MaxInstructions, c.MaxBytes, view);
            FAIL() << "budget not exhausted";
        } catch (const PpcDisassemblyLimitExceededException& error) {
            EXPECT_EQ(error.NextReachableAddress(), CodeBase + *c.ExhaustedAt);
            EXPECT_EQ(error.ReachableInstructionCount(), c.ExhaustedCount);
            EXPECT_EQ(error.EntryPoint(), CodeBase);
            EXPECT_EQ(error.MaxInstructions(), c.MaxInstructions);
            EXPECT_EQ(error.MaxBytes(), c.MaxBytes);
        }
        EXPECT_FALSE(PpcDisassembler::DisassembleFunctionCore(image, CodeBase, c.MaxInstructions, c.MaxBytes, view,
                                                              nullptr, false)
                         .has_value());
        return;
    }
    const auto result = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, c.MaxInstructions, c.MaxBytes, view);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(Offsets(*result), c.Reached);
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const auto& info) { return info.param.Name; });

TEST(WalkErrorsTest, BudgetMessageAndCategory) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const auto image = MakeCodeImage(kStraight);
    const auto walk = [&] { PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 0, 0x1000); };
    EXPECT_TRUE(ThrowsWithMessage<InvalidOperationError>(
        walk,
        "Disassembly budget exhausted for 0x80001000 after 0 reachable instructions; next reachable address was "
        "0x80001000 (maxInstructions=0, maxBytes=0x1000). Increase the disassembly budget before trusting the "
        "generated control flow."));
    EXPECT_TRUE(ThrowsWithMessage<PpcDisassemblyLimitExceededException>(
        [&] { PpcDisassembler::DisassembleFunctionCore(MakeCodeImage(kCondSkip), CodeBase, 4, 0x10000); },
        "Disassembly budget exhausted for 0x80001000 after 4 reachable instructions; next reachable address was "
        "0x8000100C (maxInstructions=4, maxBytes=0x10000). Increase the disassembly budget before trusting the "
        "generated control flow."));
}

// A walk that runs out of budget after reaching what is not code says where, in the order it
// reached it, instead of blaming the budget; on code alone the budget message stays.
TEST(WalkErrorsTest, AStrayWalkSaysWhereInsteadOfBlamingTheBudget) {
    constexpr uint32_t Addi = 0x38630001;  // addi r3, r3, 1: falls through
    const std::vector<uint32_t> code(32, Addi);
    // `text`: where the image says code lies (none: unknown).
    const auto walk = [&](const std::vector<Placement>& placements, std::vector<image::AddressRange> text,
                          uint32_t entry) {
        const image::ProgramImage plain = MakeImage(placements);
        const image::ProgramImage image(std::vector<uint8_t>(plain.Memory().begin(), plain.Memory().end()), "",
                                        ImageBase, plain.DolRange(), std::move(text));
        return [image, entry] { PpcDisassembler::DisassembleFunctionCore(image, entry, 16, 0x1000); };
    };
    const std::string count = " did not end within 16 reachable instructions; ";
    // Runs past the end of the only text range, through more code.
    EXPECT_TRUE(ThrowsWithMessage<PpcDisassemblyLimitExceededException>(
        walk({{CodeBase, code}}, {{CodeBase, CodeBase + 0x20}}, CodeBase),
        "Function walk from 0x80001000 reached 0x80001020, outside the text sections, and" + count +
            "0x80001000 is not the start of a function, or its code runs on into 0x80001020."));
    // Into zero fill that the image does not call anything.
    EXPECT_TRUE(ThrowsWithMessage<PpcDisassemblyLimitExceededException>(
        walk({{CodeBase, {Addi, Addi, Addi}}}, {}, CodeBase),
        "Function walk from 0x80001000 reached 0x8000100C, whose word 0x00000000 decodes to no instruction, and" +
            count + "0x80001000 is not the start of a function, or its code runs on into 0x8000100C."));
    // The entry itself is the first stray address.
    EXPECT_TRUE(ThrowsWithMessage<PpcDisassemblyLimitExceededException>(
        walk({{CodeBase, code}}, {{CodeBase + 0x100, CodeBase + 0x200}}, CodeBase),
        "Function walk from 0x80001000, outside the text sections," + count +
            "0x80001000 is not the start of a function."));
    EXPECT_TRUE(ThrowsWithMessage<PpcDisassemblyLimitExceededException>(
        walk({}, {}, CodeBase),
        "Function walk from 0x80001000, whose word 0x00000000 decodes to no instruction," + count +
            "0x80001000 is not the start of a function."));
    // An extended opcode the tables do not name is no stray (subfze r5, r5 is xo_200).
    EXPECT_TRUE(ThrowsWithMessage<PpcDisassemblyLimitExceededException>(
        walk({{CodeBase, {Addi, 0x7CA50190}}, {CodeBase + 8, code}}, {{CodeBase, CodeBase + 0x100}}, CodeBase),
        "Disassembly budget exhausted for 0x80001000 after 16 reachable instructions; next reachable address was "
        "0x80001040 (maxInstructions=16, maxBytes=0x1000). Increase the disassembly budget before trusting the "
        "generated control flow."));
    // A walk that ends is not judged: the lifter deals with what it reached.
    const image::ProgramImage image = MakeImage({{CodeBase, {Addi, 0x4E800020}}});
    EXPECT_EQ(PpcDisassembler::DisassembleFunctionCore(image, CodeBase - 4, 16, 0x1000)->size(), 3u);
}

TEST(WalkErrorsTest, EntryOutsideImage) {
    const auto image = MakeImage({});
    for (uint32_t entry : {ImageBase - 4, ImageBase + ImageSize - 2, ImageBase + ImageSize, 0u}) {
        EXPECT_TRUE(ThrowsWithMessage<ArgumentOutOfRangeError>(
            [&] { PpcDisassembler::DisassembleFunctionCore(image, entry, 100, 0x100); },
            "Address 0x" + FormatHex8(entry) + " is outside the loaded RAM image. (Parameter 'entryPoint')"));
    }
    // The last word of the image is a valid entry; the walk stops at the image's end.
    const auto last = PpcDisassembler::DisassembleFunctionCore(image, ImageBase + ImageSize - 4, 100, 0x100);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->size(), 1u);
}

TEST(BoundaryProbeLogTest, RecordsEachAbsentTargetOnceInOrder) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const auto image = MakeCodeImage(
        "cmpwi r3, 0\n"
        "beq .La\n"     // no link: never tested against the known entries
        "bnel .Lx\n"    // conditional call: tested, absent
        "bnel .Lx\n"    // tested again: logged once
        "bgtl .Ly\n"    // tested, absent
        "b .La\n"       // .La is already an internal target: not tested
        ".La: bl .Lz\n" // plain call: never tested
        "bcl 20, 31, .Ln\n" // links to the next instruction: straight-line code, never tested
        ".Ln: beql .Lm\n"   // the same, conditional
        ".Lm: b .Lw\n"      // tested, known: a tail call, not logged
        ".org 0x40\n"
        ".Lx: blr\n"
        ".Ly: blr\n"
        ".Lw: blr\n"
        ".Lz: blr\n");
    const std::set<uint32_t> known{CodeBase + 0x48};
    BoundaryProbeLog log;
    const auto result = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 100, 0x100, &known, &log);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(Offsets(*result), (std::vector<uint32_t>{0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 0x40, 0x44}));
    EXPECT_EQ(std::vector<uint32_t>(log.Addresses().begin(), log.Addresses().end()),
              (std::vector<uint32_t>{CodeBase + 0x40, CodeBase + 0x44}));

    EXPECT_TRUE(log.IsStillValid(&known));
    EXPECT_TRUE(log.IsStillValid(nullptr));
    const std::set<uint32_t> grown{CodeBase + 0x48, CodeBase + 0x44};
    EXPECT_FALSE(log.IsStillValid(&grown));

    // Without a known-entry set nothing is tested, so nothing is logged.
    BoundaryProbeLog unused;
    PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 100, 0x100, nullptr, &unused);
    EXPECT_TRUE(unused.Addresses().empty());
    EXPECT_TRUE(unused.IsStillValid(&grown));
}

// A jump through CTR is a return exactly where CTR holds the function's own link on every path.
struct CtrReturnCase {
    std::string Name;
    std::string Source;
    std::vector<uint32_t> Returns;  // offsets of the bctr/bcctr taken for returns
};

void PrintTo(const CtrReturnCase& c, std::ostream* os) { *os << c.Name; }

// A frame saving LR in its caller's header word, 4 above its entry r1.
const std::string kFrame = "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\n";

std::vector<CtrReturnCase> CtrReturnCases() {
    return {
        {"LinkMovedToCtr", "mflr r12\naddi r3, r3, 100\nmtctr r12\nbctr\n", {12}},
        {"ThroughCopies", "mflr r9\nmr r10, r9\nori r11, r10, 0\nmtctr r11\nbctr\n", {16}},
        {"ConditionalBcctr", "mflr r11\nmtctr r11\ncmpwi r3, 0\nbnectr\nli r3, 7\nblr\n", {12}},
        {"FromTheFramesSaveWord", kFrame + "bl 0x100\nlwz r9, 20(r1)\naddi r1, r1, 16\nmtctr r9\nbctr\n", {28}},
        {"ThroughTheBackChain",
         kFrame + "bl 0x100\nlwz r11, 0(r1)\nlwz r0, 4(r11)\nmtctr r0\nmr r1, r11\nbctr\n", {32}},
        {"KeptInANonVolatileAcrossACall", "mflr r31\nbl 0x100\nmtctr r31\nbctr\n", {12}},
        {"SameLinkOnBothPaths", "mflr r0\ncmpwi r3, 0\nbeq 1f\nmr r12, r0\nb 2f\n1: mr r12, r0\n2: mtctr r12\nbctr\n",
         {28}},
        {"ThroughALoop", "mflr r12\nli r4, 3\n1: addic. r4, r4, -1\nbne 1b\nmtctr r12\nbctr\n", {20}},
        // Controls: CTR holds something else on some path, or may.
        {"TailCallThroughAPointer", "mtctr r3\nbctr\n", {}},
        {"TailCallToAConstant", "lis r12, 0x8000\naddi r12, r12, 0x1100\nmtctr r12\nbctr\n", {}},
        {"LinkReplacedInCtr", "mflr r11\nmtctr r11\nlis r12, 0x8000\nmtctr r12\nbctr\n", {}},
        {"LinkOnOnePathOnly", "mflr r0\ncmpwi r3, 0\nbeq 1f\nmtctr r0\nb 2f\n1: mtctr r3\n2: bctr\n", {}},
        {"CtrAcrossACall", "mflr r12\nmtctr r12\nbl 0x100\nbctr\n", {}},
        {"VolatileAcrossACall", "mflr r12\nbl 0x100\nmtctr r12\nbctr\n", {}},
        {"RegisterOverwritten", "mflr r12\naddi r12, r12, 4\nmtctr r12\nbctr\n", {}},
        {"LoadedOverTheCopy", "mflr r12\nlwz r12, 0(r3)\nmtctr r12\nbctr\n", {}},
        {"UpdateOverTheCopy", "mflr r12\nlwzu r4, 4(r12)\nmtctr r12\nbctr\n", {}},
        {"LrReloadedFromElsewhere", "lwz r0, 0(r3)\nmtlr r0\nmflr r12\nmtctr r12\nbctr\n", {}},
        // A frameless function's save word is where its callee saves its own LR.
        {"SaveWordOfAFramelessCaller",
         "mflr r0\nstw r0, 4(r1)\nbl 0x100\nlwz r0, 4(r1)\nmtctr r0\nbctr\n", {}},
        {"SaveWordOverwritten", kFrame + "stw r3, 20(r1)\nlwz r9, 20(r1)\nmtctr r9\naddi r1, r1, 16\nbctr\n", {}},
        {"SaveWordUnderAStoreMultiple", kFrame + "stmw r29, 4(r1)\nlwz r9, 20(r1)\nmtctr r9\nbctr\n", {}},
        {"StackPointerMovedByARegister",
         kFrame + "stwux r1, r1, r5\nlwz r9, 20(r1)\nmtctr r9\nbctr\n", {}},
        {"SaveWordCleared", kFrame + "addi r4, r1, 16\ndcbz 0, r4\nlwz r9, 20(r1)\nmtctr r9\nbctr\n", {}},
        {"AWordThatIsNoInstruction", "mflr r12\nmtctr r12\n.long 0\nbctr\n", {}},
    };
}

class CtrReturnTest : public ::testing::TestWithParam<CtrReturnCase> {};

TEST_P(CtrReturnTest, MarksExactlyTheReturns) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const CtrReturnCase& c = GetParam();
    const auto image = MakeCodeImage(c.Source);
    const auto result = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, 0x1000, KnownEntryView());
    ASSERT_TRUE(result.has_value());
    std::vector<uint32_t> jumps;
    std::vector<uint32_t> returns;
    for (const PpcInstruction& insn : *result) {
        if ((insn.Word & 0xFC0007FFu) == 0x4C000420u) {
            jumps.push_back(insn.Address - CodeBase);
        }
        if (insn.ReturnsThroughCtr) {
            returns.push_back(insn.Address - CodeBase);
        }
    }
    EXPECT_EQ(jumps.size(), 1u) << "each case has one jump through CTR";
    EXPECT_EQ(returns, c.Returns);
}

INSTANTIATE_TEST_SUITE_P(Cases, CtrReturnTest, ::testing::ValuesIn(CtrReturnCases()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace kavrel::core::disassembly::testing
