// Which returns and jumps of a walked function the translation checks when they run, one row per
// shape: the shapes that leave other than as called, the ones compiled code has, code entered by a
// jump (a switch's case named in the function map, GCC's cold part of a function), and GCC's own
// code at -O0 to -Os. Each row expects one of three results: its returns checked (each with the
// parts the proof could not show) and its jumps handing on what the function was handed, left out
// (the proof shows r1 and the link, or the code returns for a function that checked what it
// handed), or the function's code unchanged (nothing in it could leave elsewhere, so the proof does
// not even run). Whether the function takes what it is handed (Aware) is a row of its own below.

#include "core/disassembly/PpcDisassembler.h"
#include "core/disassembly/ReturnCheckProof.h"
#include "support/ProcessRunner.h"
#include "WalkTestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::core::disassembly::testing {
namespace {

using ::kavrel::testing::RunProcess;
using ::kavrel::testing::TempDirectory;

enum class Result { Checked, LeftOut, Unchanged };

constexpr ReturnCheck Stack = ReturnCheck::Stack;
constexpr ReturnCheck Link = ReturnCheck::Link;
constexpr ReturnCheck Both = ReturnCheck::Stack | ReturnCheck::Link;
constexpr ReturnCheck Ctr = ReturnCheck::ThroughCtr;
constexpr ReturnCheck Handed = ReturnCheck::Handed;
constexpr ReturnCheck Jump = ReturnCheck::Jump;

// The checks without Aware, which marks every exit of a function that takes what it is handed.
ReturnCheck Visible(ReturnCheck checks) {
    return static_cast<ReturnCheck>(static_cast<uint8_t>(checks) & ~static_cast<uint8_t>(ReturnCheck::Aware));
}

struct CheckedAt {
    uint32_t Offset = 0;
    ReturnCheck Checks = ReturnCheck::None;
    bool operator==(const CheckedAt&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CheckedAt& at) {
    return out << "+0x" << std::hex << at.Offset << std::dec << ":" << static_cast<int>(at.Checks);
}

struct ProofCase {
    std::string Name;
    std::string Source;  // the function at CodeBase; ".Lother" and what follows is another known function
    Result Expected = Result::Checked;
    std::vector<CheckedAt> Checked;  // for Checked rows: every checked instruction
    std::string Reason;
};

void PrintTo(const ProofCase& row, std::ostream* out) { *out << row.Name; }

// A known function after the one walked, for calls and tail branches: it returns its argument.
const std::string kOtherFunction = "\n.balign 0x100\n.Lother: blr\n";

// The prologue and epilogue of a function whose saved link is overwritten with the link plus 4
// through r9, a copy of r1 that `copy` makes: it returns 4 past its call's next instruction.
std::string SavedLinkOverwritten(const std::string& copy) {
    return "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nmflr r4\naddi r4, r4, 4\n" + copy +
           "\nstw r4, 20(r9)\naddi r3, r3, 7\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n";
}

const std::vector<ProofCase> kProofCases = {
    // Leaving other than as called: every return and jump with r1 or LR not proven is checked.
    {"HandLongjmp", "lwz r1, 4(r3)\nlwz r0, 0(r3)\nmtlr r0\nmr r3, r4\nblr\n", Result::Checked, {{16, Both}},
     "r1 and LR reloaded from a buffer"},
    {"BuiltinLongjmp", "lwz r31, 0(r3)\nlwz r1, 8(r3)\nlwz r0, 4(r3)\nmtctr r0\nbctr\n", Result::Checked, {{16, Jump}},
     "a jump through CTR with r1 from a buffer hands on what the function was handed: the code there returns "
     "with it or stops"},
    {"CalleePopsItsCallersFrameThroughTheBackChain", "lwz r1, 0(r1)\nlwz r0, 4(r1)\nmtlr r0\naddi r3, r3, 42\nblr\n",
     Result::Checked, {{16, Both}}, "r1 and LR loaded from memory"},
    {"CalleePopsItsCallersFrameByAKnownSize",
     "stwu r1, -16(r1)\naddi r3, r3, 42\naddi r1, r1, 48\nlwz r0, 4(r1)\nmtlr r0\nblr\n", Result::Checked,
     {{20, Both}}, "r1 32 above its entry's, past its own frame"},
    {"LinkFromABuffer", "lwz r0, 0(r3)\nmtlr r0\nblr\n", Result::Checked, {{8, Link}}, "LR loaded; r1 untouched"},
    {"FrameFreedShort",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" +
         kOtherFunction,
     Result::Checked, {{28, Both}}, "r1 16 below its entry's"},
    {"TailBranchAfterPoppingTheCaller", "lwz r1, 0(r1)\nb .Lother\n" + kOtherFunction, Result::Checked, {{4, Jump}},
     "a tail branch with r1 from memory hands on what the function was handed"},
    {"ConditionalReturnsFromABuffer", "lwz r1, 0(r3)\ncmpwi r4, 0\nbeqlr\nli r3, 0\nblr\n", Result::Checked,
     {{8, Stack}, {16, Stack}}, "both returns with r1 from a buffer"},
    {"OnlyOnePathPopsTheCaller", "cmpwi r3, 0\nbeq .Lpop\nblr\n.Lpop: lwz r1, 0(r1)\nlwz r0, 4(r1)\nmtlr r0\nblr\n",
     Result::Checked, {{24, Both}}, "the plain return on the other path is proven"},
    {"StackMovedByR0AfterAStoreWithUpdateOfR0",
     "stwu r1, -32(r1)\nli r0, 16\n.long 0xB460FFF0\nadd r1, r1, r0\naddi r1, r1, 48\nblr\n", Result::Checked,
     {{20, Stack}},
     "a store with update through field A = 0 (sthu's alias, lifted as written) moves r0 from 16 to 0, not to "
     "-16: r1 ends 16 above its entry's"},
    {"ReturnPastTheLinkThroughCtr", "mflr r9\naddi r9, r9, 8\nmtctr r9\nbctr\n", Result::Checked, {{12, Link | Ctr}},
     "CTR holds the link plus 8: a return into the caller's code, checked with CTR for LR"},
    {"LongjmpThroughARestoreRun",
     "mr r11, r3\nli r3, 42\nb .Lrest\n.balign 0x100\n.Lrest: lwz r31, -4(r11)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n",
     Result::Checked, {{8, Handed | Both}},
     "a restore run returns for the frame in r11, here a buffer's: r11 and the word at 4 from it"},
    {"LocalSubroutineReachedByAConditionalCall", "cmpwi r3, 0\nbeql .Lsub\nblr\n.Lsub: blr\n", Result::Checked,
     {{8, Link}, {12, Both}},
     "beql sets LR taken or not; the subroutine's own return, walked with the function, is reached by no path "
     "the proof follows"},
    // A copy of r1 the proof does not follow, or the saved link's address anywhere: it does not
    // matter, since the link reloaded from the frame is checked, whatever wrote it.
    {"SavedLinkOverwrittenThroughXori", SavedLinkOverwritten("xori r9, r1, 0"), Result::Checked, {{44, Link}},
     "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughRotlw", SavedLinkOverwritten("li r10, 0\nrotlw r9, r1, r10"), Result::Checked,
     {{48, Link}}, "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughNegTwice", SavedLinkOverwritten("neg r9, r1\nneg r9, r9"), Result::Checked,
     {{48, Link}}, "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughAnd", SavedLinkOverwritten("li r10, -1\nand r9, r1, r10"), Result::Checked,
     {{48, Link}}, "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughSubf", SavedLinkOverwritten("li r10, 0\nsubf r9, r10, r1"), Result::Checked,
     {{48, Link}}, "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughRlwinm", SavedLinkOverwritten("rlwinm r9, r1, 0, 0, 29"), Result::Checked,
     {{44, Link}}, "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughAGlobal",
     SavedLinkOverwritten("lis r10, -32768\nstw r1, 0x100(r10)\nlwz r9, 0x100(r10)"), Result::Checked, {{52, Link}},
     "the link is reloaded from memory"},
    {"SavedLinkOverwrittenThroughAFunctionReturningItsArgument",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nmr r3, r1\nbl .Lother\nmr r9, r3\nlwz r4, 20(r1)\naddi r4, r4, 4\n"
     "stw r4, 20(r9)\naddi r3, r3, 7\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" + kOtherFunction,
     Result::Checked, {{52, Link}}, "the link is reloaded from memory"},
    {"SavedLinkAddressInR31AcrossACall",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nstw r31, 12(r1)\nstw r3, 8(r1)\naddi r31, r1, 20\nbl .Lother\n"
     "lwz r3, 8(r1)\naddi r3, r3, 7\nlwz r31, 12(r1)\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" + kOtherFunction,
     Result::Checked, {{52, Link}}, "the link is reloaded from memory"},
    {"SavedLinkStoredThroughTheStackPointerPlusAnIndex",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nlwz r9, 0(r3)\nstwx r4, r1, r9\nlwz r0, 20(r1)\nmtlr r0\n"
     "addi r1, r1, 16\nblr\n",
     Result::Checked, {{32, Link}}, "the link is reloaded from memory; r1 stays proven"},
    {"LinkInAVolatileRegisterAcrossACall", "mflr r0\nbl .Lother\nmtlr r0\nblr\n" + kOtherFunction, Result::Checked,
     {{12, Link}}, "a call may change r0"},
    {"LinkInANonVolatileRegisterAcrossACall", "mflr r31\nbl .Lother\nmtlr r31\nblr\n" + kOtherFunction,
     Result::Checked, {{12, Link}}, "a callee is not trusted to keep r31"},
    {"LabelAfterACallReturnsThroughTheFrame",
     "mr r4, r3\nbl .Lother\nli r3, 12\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n" + kOtherFunction,
     Result::Checked, {{24, Both}},
     "frees a frame it did not make, but calls: not the rest of a switch (a caller's label it returns to)"},
    // Code entered by a jump: what it returns with is compared with what the jump handed on.
    {"ColdPartCallsThenJumpsBack", "mr r3, r31\nbl .Lother\nmr r30, r3\nb .Lother\n" + kOtherFunction, Result::Checked,
     {{12, Jump}},
     "a cold part jumps back into its function's loop with LR after its own call: it hands on what the function "
     "that jumped to it handed it, not its LR"},
    {"FreesAFrameItWasNotHandedThroughItsOwnLink", "addi r3, r3, 1\naddi r1, r1, 16\nblr\n", Result::Checked,
     {{8, Stack}}, "returns with r1 16 above its entry's and the link as it came: a frame it was not handed"},
    {"FreesAFrameItWasNotHandedThenJumps", "lwz r0, 20(r1)\naddi r1, r1, 16\nmtlr r0\nb .Lother\n" + kOtherFunction,
     Result::Checked, {{12, Jump}}, "the code it jumps to returns with what this one was handed, or stops"},
    {"JumpWithItsFrameInUse", "stwu r1, -32(r1)\nstw r31, 28(r1)\nb .Lother\n" + kOtherFunction, Result::Checked,
     {{8, Jump}}, "a jump made with the frame in use hands on what the function was handed"},
    {"JumpWithTheLinkChanged", "lis r9, 0x8000\nmtlr r9\nb .Lother\n" + kOtherFunction, Result::Checked, {{8, Jump}},
     "a jump made with LR changed hands on what the function was handed"},
    {"CaseTailCalls", "li r3, 3\nb .Lother\n" + kOtherFunction, Result::Checked, {{4, Jump}},
     "a case that tail-calls hands on what it was handed"},
    {"CtrAcrossACall", "mflr r12\nmtctr r12\nbl .Lother\nbctr\n" + kOtherFunction, Result::Checked, {{12, Jump}},
     "a callee may change CTR: the link it held before the call is not known after it"},
    {"GccFrame",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 32\nblr\n" +
         kOtherFunction,
     Result::Checked, {{28, Link}}, "every function that calls reloads its link: checked, r1 proven"},
    {"RestoreRunJumpedTo",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nstw r29, 20(r1)\nbl .Lother\naddi r11, r1, 32\nb .Lrest\n" +
         kOtherFunction + ".balign 0x100\n.Lrest: lwz r29, -12(r11)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n",
     Result::Checked, {{24, Handed | Link}}, "r11 proven at the entry's stack pointer; its saved link is memory"},

    // Left out: proven, or returning for a function that checked what it handed.
    {"LeafFrame", "stwu r1, -32(r1)\nstw r31, 28(r1)\naddi r3, r3, 1\nlwz r31, 28(r1)\naddi r1, r1, 32\nblr\n",
     Result::LeftOut, {}, "a balanced frame of constant size, LR never written"},
    {"LeafFramePointer",
     "stwu r1, -32(r1)\nstw r31, 28(r1)\nmr r31, r1\nstw r3, 8(r31)\nlwz r3, 8(r31)\naddi r11, r31, 32\n"
     "lwz r31, -4(r11)\nmr r1, r11\nblr\n",
     Result::LeftOut, {}, "r1 back through copies of itself (GCC -O0)"},
    {"LeafKeepsItsLinkInARegister", "mflr r12\naddi r3, r3, 1\nmtlr r12\nblr\n", Result::LeftOut, {},
     "LR put back from its own copy, no call in between"},
    {"PositionIndependentPrologue", "mflr r0\nbcl 20, 31, .Lpc\n.Lpc: mflr r30\nmtlr r0\naddi r3, r30, 8\nblr\n",
     Result::LeftOut, {}, "bcl 20,31 sets LR, which comes back from r0"},
    {"ReturnThroughCtr", "mflr r12\nmtctr r12\nbctr\n", Result::LeftOut, {}, "CTR holds the link"},
    {"TailCall", "stwu r1, -16(r1)\naddi r1, r1, 16\nb .Lother\n" + kOtherFunction, Result::Checked, {{8, Jump}},
     "r1 and LR as at entry, which need not be what the function was handed: it hands that on"},
    {"ReturnToTheAddressItIsHanded", "mtctr r3\nli r3, 7\nbctr\n", Result::Checked, {{8, Jump}},
     "a jump through CTR with r1 and LR as at entry hands on what the function was handed"},
    {"SystemCallInAFrame", "stwu r1, -16(r1)\nli r0, 1\nsc\naddi r1, r1, 16\nblr\n", Result::LeftOut, {},
     "sc keeps r1 and LR"},
    {"StartUpSetsTheStack", "lis r1, 0x8010\naddi r1, r1, -16\nbl .Lother\nb .Lother\n" + kOtherFunction,
     Result::LeftOut, {}, "a stack pointer set to a constant: the program's start-up, no caller"},
    {"SwitchInItsFrame", "stwu r1, -16(r1)\nslwi r3, r3, 2\nlwzx r0, r4, r3\nmtctr r0\nbctr\n", Result::Checked,
     {{16, Jump}}, "a jump with its own frame in use hands on what the function was handed, not its frame"},
    {"CaseNamedApart", "addi r3, r3, 1\nlwz r0, 20(r1)\naddi r1, r1, 16\nmtlr r0\nblr\n", Result::Checked,
     {{16, Both}},
     "frees a frame it did not make, through the link saved there: the rest of a switch runs, since it leaves with "
     "what the switch was handed; a callee of that shape that frees its caller's frame stops"},
    {"RestoreRunItself", "lwz r29, -12(r11)\nlwz r0, 4(r11)\nmtlr r0\nmr r1, r11\nblr\n", Result::LeftOut, {},
     "returns for the frame handed in r11, which the jump there checked"},

    // Unchanged: nothing to prove.
    {"Leaf", "addi r3, r3, 1\nblr\n", Result::Unchanged, {}, "r1 and LR untouched"},
    {"LeafLoop", "li r9, 0\n.Lloop: addi r9, r9, 1\ncmpw r9, r3\nblt .Lloop\nmr r3, r9\nblr\n", Result::Unchanged, {},
     "r1 and LR untouched"},
    {"SystemCallWrapper", "li r0, 4\nsc\nblr\n", Result::Unchanged, {}, "sc keeps r1 and LR"},
};

// The entries of the known functions: the one walked, and one at each 0x100 of the snippet.
std::set<uint32_t> KnownEntries(uint32_t first, uint32_t end) {
    std::set<uint32_t> known{CodeBase};
    for (uint32_t address = first; address < end; address += 0x100) known.insert(address);
    return known;
}

void ExpectResult(const std::vector<PpcInstruction>& walk, Result expected, const std::vector<CheckedAt>& checked,
                  const std::string& reason) {
    std::vector<CheckedAt> marked;
    for (const PpcInstruction& instruction : walk) {
        if (Visible(instruction.Checks) != ReturnCheck::None) {
            marked.push_back({instruction.Address - CodeBase, Visible(instruction.Checks)});
        }
    }
    EXPECT_EQ(marked, expected == Result::Checked ? checked : std::vector<CheckedAt>{}) << reason;
    // Unchanged: not even looked at, since nothing in it could leave elsewhere.
    EXPECT_EQ(ReturnCheckProof::MayNeedChecks(walk), expected != Result::Unchanged) << reason;
}

class ReturnCheckProofRows : public ::testing::TestWithParam<ProofCase> {};

TEST_P(ReturnCheckProofRows, ChecksWhatItCannotProve) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const ProofCase& row = GetParam();
    const image::ProgramImage image = MakeCodeImage(row.Source);
    const std::set<uint32_t> known = KnownEntries(CodeBase + 0x100, CodeBase + 0x400);
    // The window takes in the known functions too: a walk that runs on into one is what some rows show.
    auto walk = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, 0x400, &known);
    ASSERT_TRUE(walk.has_value());
    ReturnCheckProof::Mark(*walk, CodeBase, image);
    ExpectResult(*walk, row.Expected, row.Checked, row.Reason);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReturnCheckProofRows, ::testing::ValuesIn(kProofCases),
                         [](const ::testing::TestParamInfo<ProofCase>& info) { return info.param.Name; });

// ---- What a function takes at its entry ----

// Whether the function takes what it is handed (Aware on its entry and every exit): a function that
// calls, jumps or has a return the proof cannot show; a leaf whose every return is proven takes
// nothing, so that its code stays as it was (a jump to it with other values is checked after it).
struct TakeCase {
    std::string Name;
    std::string Source;
    bool Takes = false;
    std::string Reason;
};

void PrintTo(const TakeCase& row, std::ostream* out) { *out << row.Name; }

const std::vector<TakeCase> kTakeCases = {
    {"ProvenLeafFrame", "stwu r1, -32(r1)\naddi r3, r3, 1\naddi r1, r1, 32\nblr\n", false,
     "every return proven, no call, no jump"},
    {"ProvenLinkCopy", "mflr r12\naddi r3, r3, 1\nmtlr r12\nblr\n", false, "LR put back from its own copy"},
    {"CallerThroughItsFrame",
     "stwu r1, -32(r1)\nmflr r0\nstw r0, 36(r1)\nbl .Lother\nlwz r0, 36(r1)\nmtlr r0\naddi r1, r1, 32\nblr\n" +
         kOtherFunction,
     true, "calls"},
    {"CallerThatNeverReturns", "stwu r1, -16(r1)\nbl .Lother\n.Lloop: b .Lloop\n" + kOtherFunction, true,
     "calls, though it never returns: a callee at its own address must not take what was handed to it"},
    {"TailJumpOnly", "li r3, 1\nb .Lother\n" + kOtherFunction, true, "jumps"},
    {"FreesAFrameItWasNotHanded", "addi r1, r1, 16\nblr\n", true, "a return the proof cannot show"},
    {"ProvenReturnBesideAnUnprovenOne", "cmpwi r3, 0\nbeqlr\nlwz r0, 0(r4)\nmtlr r0\nblr\n", true,
     "the proven return compares what the function was handed too"},
};

class ReturnCheckProofTakes : public ::testing::TestWithParam<TakeCase> {};

TEST_P(ReturnCheckProofTakes, TakesWhatItIsHandedWhereItCallsJumpsOrChecks) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const TakeCase& row = GetParam();
    const image::ProgramImage image = MakeCodeImage(row.Source);
    const std::set<uint32_t> known = KnownEntries(CodeBase + 0x100, CodeBase + 0x400);
    auto walk = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, 0x400, &known);
    ASSERT_TRUE(walk.has_value());
    ReturnCheckProof::Mark(*walk, CodeBase, image);
    EXPECT_EQ(Has(walk->front().Checks, ReturnCheck::Aware), row.Takes) << row.Reason;
    const auto inFunction = [&walk](uint32_t address) { return IndexOfAddress(*walk, address).has_value(); };
    for (const PpcInstruction& instruction : *walk) {
        if (ReturnCheckProof::LeavesByItsBranch(instruction, inFunction)) {
            EXPECT_EQ(Has(instruction.Checks, ReturnCheck::Aware), row.Takes) << instruction.ToString() << ": " << row.Reason;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReturnCheckProofTakes, ::testing::ValuesIn(kTakeCases),
                         [](const ::testing::TestParamInfo<TakeCase>& info) { return info.param.Name; });

// ---- GCC's own code ----

// What the proof makes of one C function compiled by GCC at each level: every check it finds has
// one of the allowed forms (and there is one), or none is found.
struct CompiledCase {
    std::string Name;
    std::string Source;  // C; `f` is walked, `g` and `h` are called (each returns its argument)
    struct Level {
        std::string Flag;
        Result Expected;
        std::vector<ReturnCheck> Allowed;  // for Checked: the forms each check may have
    };
    std::vector<Level> Levels;
    std::string Reason;
};

void PrintTo(const CompiledCase& row, std::ostream* out) { *out << row.Name; }

const std::vector<std::string> kAllLevels = {"-O0", "-O1", "-O2", "-O3", "-Os"};

std::vector<CompiledCase::Level> AtEveryLevel(Result result, std::vector<ReturnCheck> allowed = {}) {
    std::vector<CompiledCase::Level> levels;
    for (const std::string& flag : kAllLevels) levels.push_back({flag, result, allowed});
    return levels;
}

const std::vector<CompiledCase> kCompiledCases = {
    {"ArithmeticLeaf", "int f(int a, int b) { return a * 3 + b; }",
     {{"-O0", Result::LeftOut, {}}, {"-O1", Result::Unchanged, {}}, {"-O2", Result::Unchanged, {}},
      {"-O3", Result::Unchanged, {}}, {"-Os", Result::Unchanged, {}}},
     "at -O0 a balanced frame through r31, above it no frame"},
    {"LeafWritingALocalBufferByIndex",
     "int f(int n, int c) { char buf[64]; for (int i = 0; i < n && i < 64; ++i) buf[i] = (char)(c + i);\n"
     "  return buf[n & 63] + buf[(n >> 3) & 63]; }",
     AtEveryLevel(Result::LeftOut), "stores through r1 plus an index leave r1 and the link as they are"},
    {"FormatterWritingALocalBufferByIndex",
     "int h(char *);\nint f(int n, int c) { char buf[64]; int k = 0; while (k < n && k < 63) buf[k++] = (char)(c + k);\n"
     "  buf[k] = 0; return h(buf) + buf[n & 31]; }",
     {{"-O0", Result::Checked, {Both}}, {"-O1", Result::Checked, {Link}}, {"-O2", Result::Checked, {Link}},
      {"-O3", Result::Checked, {Link}}, {"-Os", Result::Checked, {Link, Handed | Link}}},
     "above -O0 only the link reloaded after the call is checked, r1 proven whatever the stores through r1 plus "
     "an index (a printf with a local buffer); -O0 restores r1 through r31, which a callee is not trusted to keep"},
    {"TailCaller", "int g(int);\nint f(int x) { return g(x + 1); }",
     {{"-O0", Result::Checked, {Both}}, {"-O1", Result::Checked, {Link}}, {"-O2", Result::Checked, {Jump}},
      {"-O3", Result::Checked, {Jump}}, {"-Os", Result::Checked, {Jump}}},
     "a sibling call hands on what the function was handed; a call and return reloads the link"},
    {"ManyRegistersAcrossCalls",
     "int g(int);\nint f(int a, int b, int c) { int x = g(a), y = g(b), z = g(c), w = g(x + y), v = g(z + w),\n"
     "  u = g(v + x); return x + y + z + w + v + u + g(u); }",
     {{"-O0", Result::Checked, {Both}}, {"-O1", Result::Checked, {Link}}, {"-O2", Result::Checked, {Link}},
      {"-O3", Result::Checked, {Link}}, {"-Os", Result::Checked, {Handed | Link}}},
     "-Os hands its frame to GCC's restore run in r11, which is proven: only the saved link is checked; -O0 "
     "restores r1 through r31, which a callee is not trusted to keep"},
    {"SavedLinkAddressHandedInAStruct",
     "struct hand { unsigned *link; unsigned amount; };\nunsigned *g(void *);\nunsigned h(struct hand *);\n"
     "unsigned f(unsigned x) { struct hand s; s.link = g(__builtin_frame_address(0)); s.amount = 8;\n"
     "  return h(&s) + x; }",
     AtEveryLevel(Result::Checked, {Both, Link, Handed | Link, Handed | Both}),
     "the address of a saved link handed to a callee in a struct (formed through r31 at -O0): the link reloaded "
     "after the call is checked at every level"},
    {"Alloca", "int h(char *);\nint f(int n) { char *p = __builtin_alloca(n + 16); p[n] = 1; return h(p) + p[0]; }",
     AtEveryLevel(Result::Checked, {Both, Handed | Both}),
     "r1 moved by an amount not known, back through a frame pointer across a call"},
};

// GCC's out-of-line restore runs and two functions that return their argument, at fixed places
// after the compiled code, in its section.
constexpr uint32_t kLibrary = 0x1000;
std::string Library() {
    std::string text = "\t.section \".text\"\n\t.org 0x1000\ng:\tblr\n\t.org 0x1100\nh:\tblr\n\t.org 0x1200\n";
    for (int reg = 14; reg <= 30; ++reg) {
        text += "_restgpr_" + std::to_string(reg) + "_x:\tlwz " + std::to_string(reg) + "," +
                std::to_string((reg - 32) * 4) + "(11)\n";
    }
    return text + "_restgpr_31_x:\tlwz 0,4(11)\n\tlwz 31,-4(11)\n\tmtlr 0\n\tmr 1,11\n\tblr\n";
}

class ReturnCheckProofCompiled : public ::testing::TestWithParam<CompiledCase> {};

TEST_P(ReturnCheckProofCompiled, ChecksOnlyTheReloadedLinkOfCompiledCode) {
    KAVREL_REQUIRE_PPC_TOOLS();
    if (!::kavrel::testing::FindOnPath("powerpc-linux-gnu-gcc")) {
        GTEST_SKIP() << "powerpc-linux-gnu-gcc is not installed";
    }
    const CompiledCase& row = GetParam();
    const TempDirectory directory("kavrel-return-proof");
    ::kavrel::testing::WriteTextFile(directory.Path() / "f.c", row.Source + "\n");
    std::set<uint32_t> known{CodeBase, CodeBase + kLibrary, CodeBase + kLibrary + 0x100};
    for (uint32_t k = 0; k <= 17; ++k) known.insert(CodeBase + kLibrary + 0x200 + 4 * k);
    for (const CompiledCase::Level& level : row.Levels) {
        SCOPED_TRACE(level.Flag);
        const auto compiled = RunProcess({"powerpc-linux-gnu-gcc", "-mcpu=750", "-fno-pic", "-ffreestanding",
                                          "-fno-asynchronous-unwind-tables", "-fno-stack-protector", level.Flag, "-S",
                                          "f.c", "-o", "f.s"},
                                         directory.Path());
        ASSERT_EQ(compiled.ExitCode, 0) << compiled.StdErr;
        const image::ProgramImage image =
            MakeCodeImage(::kavrel::testing::ReadTextFile(directory.Path() / "f.s") + Library());
        auto walk = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, 0x2000, &known);
        ASSERT_TRUE(walk.has_value());
        ReturnCheckProof::Mark(*walk, CodeBase, image);
        if (level.Expected != Result::Checked) {
            ExpectResult(*walk, level.Expected, {}, row.Reason);
            continue;
        }
        bool any = false;
        for (const PpcInstruction& instruction : *walk) {
            const ReturnCheck checks = Visible(instruction.Checks);
            if (checks == ReturnCheck::None) continue;
            any = true;
            EXPECT_NE(std::find(level.Allowed.begin(), level.Allowed.end(), checks), level.Allowed.end())
                << instruction.ToString() << " checks " << static_cast<int>(checks) << ": " << row.Reason;
        }
        EXPECT_TRUE(any) << row.Reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReturnCheckProofCompiled, ::testing::ValuesIn(kCompiledCases),
                         [](const ::testing::TestParamInfo<CompiledCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace kavrel::core::disassembly::testing
