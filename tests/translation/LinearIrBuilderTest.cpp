// Linear IR assembly over assembled guest snippets: trace placement, fall-through into the next
// function, the shared return block, the synthetic blocks of the lifter's special labels, probe
// mode and the failure for an instruction without lifted IR.

#include "core/translation/LinearIrBuilder.h"
#include "core/translation/SyntheticBlockBuilder.h"

#include "core/Errors.h"
#include "core/ir/IrText.h"
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"
#include "disassembly/WalkTestImage.h"
#include "translation/TranslationTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::core::translation {
namespace {

using disassembly::testing::CodeBase;
using disassembly::testing::MakeCodeImage;
using disassembly::testing::ThrowsWithMessage;
using testing::Addr;
using testing::BlockLines;
using testing::Labels;

constexpr uint32_t Code = CodeBase;

std::string BlockLabel(uint32_t address) { return SyntheticBlockBuilder::LabelFor(address); }

struct Built {
    std::optional<ir::IrFunction> Function;
    std::vector<disassembly::PpcInstruction> Instructions;
    std::vector<disassembly::BasicBlock> Blocks;
    disassembly::BoundaryProbeLog Probes;
    TranslationMetrics Metrics;
};

Built Build(std::string_view source, const TranslationOptions& options = TranslationOptions::Default(),
            bool probing = false, const LinearIrBuilder::LiftFunction& lift = LinearIrBuilder::LiftWithPpcLifter) {
    const image::ProgramImage image = MakeCodeImage(source);
    Built built;
    built.Function = LinearIrBuilder::Build(image, Code, options, &built.Metrics, built.Instructions, built.Blocks,
                                            &built.Probes, probing, lift);
    return built;
}

TranslationOptions WithKnown(std::vector<uint32_t> entries, TranslationOptions options = {}) {
    options.KnownFunctionEntryPoints =
        std::make_shared<const TranslationOptions::AddressSet>(entries.begin(), entries.end());
    return options;
}

class LinearIrBuilderTest : public ::testing::Test {
protected:
    void SetUp() override { KAVREL_REQUIRE_PPC_TOOLS(); }
};

TEST_F(LinearIrBuilderTest, TraceFollowsACallAndPrecedesABranch) {
    const Built built = Build(R"(
        li r3, 1
        bl callee
        cmpwi r3, 0
        beq done
        li r3, 2
    done:
        blr
    callee:
        blr
    )");
    ASSERT_TRUE(built.Function);
    const ir::IrFunction& f = *built.Function;
    EXPECT_EQ(f.Name, "func_80001000");
    EXPECT_EQ(f.EntryLabel, "0x80001000");
    // The callee is no block of the function: the call stays a call.
    // (A compare ends its block: the decoder flags CR writers as conditional.)
    EXPECT_EQ(Labels(f), (std::vector<std::string>{BlockLabel(Code), BlockLabel(Code + 0xC), BlockLabel(Code + 0x10), BlockLabel(Code + 0x14)}));
    // It calls, so its entry takes what it was handed for the check before its blr.
    EXPECT_EQ(BlockLines(f, BlockLabel(Code)),
              (std::vector<std::string>{"comment take what is handed to 0x80001000",
                                        "entry_sp_80001000_loc = call PPC_HandedSp(2 args)",
                                        "entry_lr_80001000_loc = call PPC_HandedLr(2 args)", "r3 = 1",
                                        "trace 0x80001000 li r3, 1 0x38600001", "lr = " + Addr(Code + 8),
                                        "call 0x80001018(abi)", "trace 0x80001004 bl 0x80001018 0x48000015",
                                        "cmp cr0 r3 0", "trace 0x80001008 cmpwi r3, 0 0x2C030000"}));
    EXPECT_EQ(BlockLines(f, BlockLabel(Code + 0xC)),
              (std::vector<std::string>{"trace 0x8000100C beq 0x80001014 0x41820008",
                                        "branch beq cr0 ? 0x80001014 : 0x80001010"}));
    EXPECT_EQ(BlockLines(f, BlockLabel(Code + 0x14)),
              (std::vector<std::string>{"comment check the return of 0x80001000 (r1, lr)", "trace 0x80001014 blr 0x4E800020",
                                        "return"}));
    EXPECT_EQ(built.Metrics.PpcInstructionCount, 6);
    EXPECT_EQ(built.Metrics.BasicBlockCount, 4);
    EXPECT_EQ(built.Metrics.UndefinedInstructionCount, 0);
}

// The check of how the function leaves, where the walk marked one (ReturnCheckProof): before an
// unconditional return, the hand-on before a jump out; on the taken path only of a conditional one,
// in a block of its own (the path that stays may hold a call's LR); on the path that runs on out of
// the function; and the entry's take in a block before the entry's own when a branch leads back
// there. Each return compares what it leaves with against what the entry took.
std::string CheckText(const ir::IrInstruction& instruction) {
    const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
    static const std::pair<std::string_view, std::string_view> Names[] = {{"PPC_CheckReturn", "check"},
                                                                          {"PPC_HandOn", "hand_on"},
                                                                          {"PPC_HandedBack", "handed_back"},
                                                                          {"PPC_HandedSp", "handed_sp"},
                                                                          {"PPC_HandedLr", "handed_lr"}};
    const auto name = std::find_if(std::begin(Names), std::end(Names), [call](const auto& entry) {
        return call != nullptr && call->Target == entry.first;
    });
    if (name == std::end(Names)) return testing::Text(instruction);
    std::string text = call->Destination.empty() ? std::string(name->second) : call->Destination + " = " + std::string(name->second);
    for (const ir::IrValue& argument : *call->Arguments) text += " " + testing::Text(argument);
    return text;
}

std::vector<std::string> CheckedLines(const ir::IrFunction& function, const std::string& label) {
    std::vector<std::string> lines;
    for (const auto& block : *function.Blocks) {
        if (block.Label != label) continue;
        for (const auto& instruction : *block.Instructions) {
            if (!ir::IrIs<ir::IrTracePpc>(instruction)) lines.push_back(CheckText(instruction));
        }
        return lines;
    }
    return {"<no block " + label + ">"};
}

TEST_F(LinearIrBuilderTest, ReturnChecksGoWhereTheFunctionLeaves) {
    const std::string entry = Addr(Code);
    const std::string sp = "entry_sp_80001000_loc";
    const std::string lr = "entry_lr_80001000_loc";
    const std::vector<std::string> take = {"comment take what is handed to 0x80001000", sp + " = handed_sp " + entry + " r1",
                                           lr + " = handed_lr " + entry + " lr"};
    const auto taken = [&take](std::vector<std::string> lines) {
        lines.insert(lines.begin(), take.begin(), take.end());
        return lines;
    };
    struct Case {
        const char* Name;
        std::string Source;
        uint32_t MaxBytes;
        std::string EntryLabel;
        std::vector<std::pair<std::string, std::vector<std::string>>> Blocks;  // label, lines without traces
    };
    const Case cases[] = {
        {"ConditionalReturnOnItsTakenPathOnly", "lwz r1, 0(r3)\ncmpwi r4, 0\nbeqlr\nli r3, 0\nblr\n", 0x100,
         BlockLabel(Code),
         {{BlockLabel(Code), taken({"load", "cmp cr0 r4 0"})},
          {BlockLabel(Code + 8), {"branch beq cr0 ? check_exit_80001008 : 0x8000100C"}},
          {"check_exit_80001008", {"check " + entry + " lr " + sp + " " + lr + " r1 lr", "jump return"}},
          // A function that calls nothing keeps the call record for its blr too (no marker).
          {BlockLabel(Code + 12), {"r3 = 0", "check " + entry + " lr " + sp + " " + lr + " r1 lr", "return"}},
          {"return", {"return"}}}},
        {"ConditionalJumpThroughCtr", "lwz r1, 0(r3)\nmtctr r4\ncmpwi r5, 0\nbnectr\nblr\n", 0x100, BlockLabel(Code),
         {{BlockLabel(Code + 12), {"branch raw ? check_exit_8000100C : 0x80001010"}},
          // A jump through CTR hands on what the function was handed; the emitter checks after it.
          {"check_exit_8000100C", {"hand_on ctr " + sp + " " + lr + " r1 lr", "jump indirect_ctr_8000100C"}},
          {"indirect_ctr_8000100C", {"ijump ctr"}}}},
        {"ReturnPastTheLinkThroughCtr", "mflr r9\naddi r9, r9, 8\nmtctr r9\nbctr\n", 0x100, BlockLabel(Code),
         {{BlockLabel(Code),
           taken({"r9 = lr", "r9 = r9 add 8", "ctr = r9", "check " + entry + " ctr " + sp + " " + lr + " r1 ctr",
                  "ijump ctr"})}}},
        {"TailBranchToARestoreRun",
         "mr r11, r3\nb .Lrest\n.balign 0x100\n.Lrest: lwz r0, 4(r11)\nlwz r31, -4(r11)\nmtlr r0\nmr r1, r11\nblr\n",
         0x100, BlockLabel(Code),
         {{BlockLabel(Code),
           taken({"r11 = r3", "load",
                  "check " + entry + " " + Addr(Code + 0x100) + " " + sp + " " + lr + " r11 handed_lr_80001004_loc",
                  "call 0x80001100(abi)", "handed_back " + Addr(Code + 0x100), "return"})}}},
        {"BranchBackToTheEntry", "lwz r1, 0(r3)\ncmpwi r1, 0\nbne start\nblr\n", 0x100, "checked_entry",
         {{"checked_entry", taken({"jump 0x80001000"})},
          {BlockLabel(Code), {"load", "cmp cr0 r1 0"}},
          {BlockLabel(Code + 12), {"check " + entry + " lr " + sp + " " + lr + " r1 lr", "return"}}}},
        {"RunsOnOutOfTheFunction", "lwz r1, 0(r3)\nli r4, 2\nli r5, 3\nblr\n", 8, BlockLabel(Code),
         {{BlockLabel(Code),
           taken({"load", "r4 = 2", "hand_on " + Addr(Code + 8) + " " + sp + " " + lr + " r1 lr", "jump 0x80001008"})},
          {BlockLabel(Code + 8), {"call 0x80001008(abi)", "handed_back " + Addr(Code + 8), "return"}}}},
        {"RunsOnOutOfTheFunctionWhereItDoesNotBranch", "lwz r1, 0(r3)\n.Lb: cmpwi r4, 0\nbeq .Lb\nblr\n", 0xC,
         BlockLabel(Code),
         {{BlockLabel(Code + 8), {"branch beq cr0 ? 0x80001004 : check_exit_8000100C"}},
          {"check_exit_8000100C", {"hand_on " + Addr(Code + 12) + " " + sp + " " + lr + " r1 lr", "jump 0x8000100C"}},
          {BlockLabel(Code + 12), {"call 0x8000100C(abi)", "handed_back " + Addr(Code + 12), "return"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TranslationOptions options = WithKnown({Code, Code + 8, Code + 0x100});
        options.MaxBytes = static_cast<int32_t>(c.MaxBytes);
        const Built built = Build(c.Source, options);
        ASSERT_TRUE(built.Function);
        EXPECT_EQ(built.Function->EntryLabel, c.EntryLabel);
        for (const auto& [label, lines] : c.Blocks) EXPECT_EQ(CheckedLines(*built.Function, label), lines) << label;
    }
}

// The walk stops at the edge of its byte window; the last instruction there runs on into the next
// address, which the function does not hold.
constexpr std::string_view StraightLine = R"(
        li r3, 1
        li r4, 2
        li r5, 3
        blr
)";

TEST_F(LinearIrBuilderTest, FallThroughIntoAKnownEntryBecomesATailCall) {
    TranslationOptions options = WithKnown({Code + 8});
    options.MaxBytes = 8;
    const Built built = Build(StraightLine, options);
    ASSERT_TRUE(built.Function);
    EXPECT_EQ(Labels(*built.Function), (std::vector<std::string>{BlockLabel(Code), BlockLabel(Code + 8)}));
    // Running on into another function is a jump: the function takes what it was handed and hands it on.
    EXPECT_EQ(BlockLines(*built.Function, BlockLabel(Code)),
              (std::vector<std::string>{"comment take what is handed to 0x80001000",
                                        "entry_sp_80001000_loc = call PPC_HandedSp(2 args)",
                                        "entry_lr_80001000_loc = call PPC_HandedLr(2 args)", "r3 = 1",
                                        "trace 0x80001000 li r3, 1 0x38600001", "r4 = 2",
                                        "trace 0x80001004 li r4, 2 0x38800002", "call PPC_HandOn(5 args)",
                                        "jump 0x80001008"}));
    EXPECT_EQ(BlockLines(*built.Function, BlockLabel(Code + 8)),
              (std::vector<std::string>{"call 0x80001008(abi)", "call PPC_HandedBack(1 args)", "return"}));
    EXPECT_TRUE(built.Probes.Addresses().empty());
}

TEST_F(LinearIrBuilderTest, FallThroughIntoAnUnknownAddressIsRecordedInTheProbeLog) {
    TranslationOptions options = WithKnown({0x80005000});
    options.MaxBytes = 8;
    const Built built = Build(StraightLine, options, /*probing=*/true);
    ASSERT_TRUE(built.Function);
    EXPECT_EQ(Labels(*built.Function), (std::vector<std::string>{BlockLabel(Code)}));
    EXPECT_EQ(BlockLines(*built.Function, BlockLabel(Code)).back(), "trace 0x80001004 li r4, 2 0x38800002");
    EXPECT_EQ(std::vector<uint32_t>(built.Probes.Addresses().begin(), built.Probes.Addresses().end()),
              std::vector<uint32_t>{Code + 8});
}

TEST_F(LinearIrBuilderTest, ProbeModeOverBudgetGivesNothingAndEmptyLists) {
    TranslationOptions options;
    options.MaxInstructions = 2;
    const image::ProgramImage image = MakeCodeImage(StraightLine);
    std::vector<disassembly::PpcInstruction> instructions(3);
    std::vector<disassembly::BasicBlock> blocks(2);
    EXPECT_FALSE(LinearIrBuilder::Build(image, Code, options, nullptr, instructions, blocks, nullptr, true));
    EXPECT_TRUE(instructions.empty());
    EXPECT_TRUE(blocks.empty());
    // Outside probing the same overrun is the walk's error.
    EXPECT_THROW(LinearIrBuilder::Build(image, Code, options, nullptr, instructions, blocks, nullptr, false),
                 disassembly::PpcDisassemblyLimitExceededException);
}

TEST_F(LinearIrBuilderTest, ConditionalReturnsShareOneReturnBlock) {
    const Built built = Build(R"(
        cmpwi r3, 0
        beqlr
        cmpwi r3, 1
        bnelr cr0
        li r3, 5
        blr
    )");
    ASSERT_TRUE(built.Function);
    const auto labels = Labels(*built.Function);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "return"), 1);
    EXPECT_EQ(labels.back(), "return");
    EXPECT_EQ(BlockLines(*built.Function, "return"), std::vector<std::string>{"return"});
    EXPECT_EQ(BlockLines(*built.Function, BlockLabel(Code + 4)),
              (std::vector<std::string>{"trace 0x80001004 beqlr 0x4D820020", "branch beq cr0 ? return : 0x80001008"}));
}

// The lifter's own lists are moved into the blocks; a stand-in's shared lists are copied. Both give
// the same function (and the same counts) for a snippet with calls, a loop, record forms, a
// conditional return and a tail call.
TEST_F(LinearIrBuilderTest, MovedAndCopiedListsGiveTheSameFunction) {
    const std::string_view source = R"(
        mflr r0
        stwu r1, -16(r1)
        addic. r3, r3, -1
        bl callee
    loop:
        lwzx r4, r5, r6
        add. r5, r5, r4
        bdnz loop
        cmpwi r3, 0
        beqlr
        rlwinm r3, r3, 2, 0, 29
        b far
        .space 64
    callee:
        blr
    far:
        blr
    )";
    // Eleven instructions, 64 bytes of padding, then the two known entries.
    const TranslationOptions options = WithKnown({Code + 108, Code + 112});
    const Built moved = Build(source, options);
    const LinearIrBuilder::LiftFunction standIn = [](std::span<const disassembly::PpcInstruction> instructions,
                                                     bool allowUnsupported, std::uint32_t entry,
                                                     const TranslationOptions::AddressSet* known) {
        return LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
    };
    const Built copied = Build(source, options, false, standIn);
    ASSERT_TRUE(moved.Function && copied.Function);
    EXPECT_GT(moved.Function->Blocks->size(), 3u);
    EXPECT_EQ(ir::ToListing(*moved.Function), ir::ToListing(*copied.Function));
    EXPECT_EQ(moved.Metrics.UndefinedInstructionCount, copied.Metrics.UndefinedInstructionCount);
}

// Each case: a snippet, the known entries, and the lines expected of one block.
struct SpecialLabelCase {
    const char* Name;
    std::string Source;
    std::vector<uint32_t> KnownEntries;
    std::string Label;
    std::vector<std::string> Expected;
    int32_t MaxBytes = 65536;
};

void PrintTo(const SpecialLabelCase& c, std::ostream* os) { *os << c.Name; }

class LinearIrSpecialLabelTest : public ::testing::TestWithParam<SpecialLabelCase> {
protected:
    void SetUp() override { KAVREL_REQUIRE_PPC_TOOLS(); }
};

TEST_P(LinearIrSpecialLabelTest, GetsItsSyntheticBlock) {
    const SpecialLabelCase& c = GetParam();
    TranslationOptions options = WithKnown(c.KnownEntries);
    options.MaxBytes = c.MaxBytes;
    const Built built = Build(c.Source, options);
    ASSERT_TRUE(built.Function);
    EXPECT_EQ(BlockLines(*built.Function, c.Label), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    LinkAndCallLabels, LinearIrSpecialLabelTest,
    ::testing::Values(
        // The program-counter idiom: taken path sets LR to the next instruction and goes there.
        SpecialLabelCase{"LinkBranchEqualAddresses",
                         "bcl 20, 31, 1f\n1: mflr r3\nblr\n",
                         {},
                         "link_branch_80001004_80001004",
                         {"lr = " + Addr(Code + 4), "jump 0x80001004"}},
        // A conditional call of another known function: call it, then continue after the branch.
        SpecialLabelCase{"LinkBranchToKnownFunction",
                         "cmpwi r3, 0\nbeql far\nblr\n.org 0x100\nfar: blr\n",
                         {Code + 0x100},
                         "link_branch_80001008_80001100",
                         {"lr = " + Addr(Code + 8), "call 0x80001100(abi)", "jump 0x80001008"}},
        // The same target not known as a function is walked as part of this one: just a jump.
        SpecialLabelCase{"LinkBranchIntoOwnBlock",
                         "cmpwi r3, 0\nbeql far\nblr\n.org 0x100\nfar: blr\n",
                         {},
                         "link_branch_80001008_80001100",
                         {"lr = " + Addr(Code + 8), "jump 0x80001100"}},
        // The old LR is the callee: saved before LR takes the return address, called through the copy.
        SpecialLabelCase{"CallThroughLr",
                         "cmpwi r3, 0\nbnelrl\nblr\n",
                         {},
                         "call_lr_80001004_80001008",
                         {"addr_bclrl_80001004_loc = lr", "lr = " + Addr(Code + 8),
                          "icall addr_bclrl_80001004_loc(abi)", "jump 0x80001008"}},
        SpecialLabelCase{"CallThroughLrNotTaken",
                         "cmpwi r3, 0\nbnelrl\nblr\n",
                         {},
                         "link_branch_80001008_80001008",
                         {"lr = " + Addr(Code + 8), "jump 0x80001008"}},
        SpecialLabelCase{"CallThroughCtr",
                         "cmpwi r3, 0\nbeqctrl\nblr\n",
                         {},
                         "call_ctr_80001004_80001008",
                         {"lr = " + Addr(Code + 8), "icall ctr(abi)", "jump 0x80001008"}},
        SpecialLabelCase{"JumpThroughCtr",
                         "cmpwi r3, 0\nbeqctr\nblr\n",
                         {},
                         "indirect_ctr_80001004",
                         {"ijump ctr"}},
        // A branch out of the walk's window leaves the function: a tail call.
        SpecialLabelCase{"BranchOutOfTheWindow",
                         "cmpwi r3, 0\nbeq far\nblr\n.org 0x100\nfar: blr\n",
                         {},
                         "0x80001100",
                         {"call 0x80001100(abi)", "call PPC_HandedBack(1 args)", "return"},
                         0x10}),
    [](const ::testing::TestParamInfo<SpecialLabelCase>& info) { return std::string(info.param.Name); });

TEST_F(LinearIrBuilderTest, AWalkedInstructionWithoutLiftedIrFails) {
    const LinearIrBuilder::LiftFunction dropSecond = [](std::span<const disassembly::PpcInstruction> instructions,
                                                        bool allowUnsupported, uint32_t entry,
                                                        const TranslationOptions::AddressSet* known) {
        auto lifted = LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
        lifted.erase(lifted.begin() + 1);
        return lifted;
    };
    EXPECT_TRUE(ThrowsWithMessage<InvalidOperationError>([&] { Build(StraightLine, {}, false, dropSecond); },
                                                         "Failed to lift instruction at 0x80001004"));
}

// Labels of no known form each get one marker block, however often they are named; targets inside
// synthetic blocks are not visited again.
TEST_F(LinearIrBuilderTest, UnknownTargetsGetOneMarkerBlockEach) {
    const LinearIrBuilder::LiftFunction lift = [](std::span<const disassembly::PpcInstruction> instructions,
                                                  bool allowUnsupported, uint32_t entry,
                                                  const TranslationOptions::AddressSet* known) {
        auto lifted = LinearIrBuilder::LiftWithPpcLifter(instructions, allowUnsupported, entry, known);
        lifted[0].Ir = ir::MakeIrInstructionList(
            {ir::IrBranch{"beq", "call_ctr_80001010", "link_branch_80001004_80003000", "cr0"}});
        lifted[1].Ir = ir::MakeIrInstructionList({ir::IrBranch{"bne", "call_ctr_80001010", "", "cr0"}});
        lifted[2].Ir = ir::MakeIrInstructionList({ir::IrJump{"elsewhere"}});
        return lifted;
    };
    const Built built = Build(StraightLine, {}, false, lift);
    ASSERT_TRUE(built.Function);
    EXPECT_EQ(Labels(*built.Function),
              (std::vector<std::string>{BlockLabel(Code), "call_ctr_80001010", "link_branch_80001004_80003000", "elsewhere"}));
    EXPECT_EQ(BlockLines(*built.Function, "call_ctr_80001010"),
              std::vector<std::string>{"comment synthetic missing target"});
    EXPECT_EQ(BlockLines(*built.Function, "elsewhere"), std::vector<std::string>{"comment synthetic missing target"});
    // The call the link block makes is no branch target of its own: no block for 0x80003000.
    EXPECT_EQ(BlockLines(*built.Function, "link_branch_80001004_80003000"),
              (std::vector<std::string>{"lr = " + Addr(Code + 4), "call 0x80003000(abi)", "jump 0x80001004"}));
}

TEST_F(LinearIrBuilderTest, NameAndEntryLabel) {
    TranslationOptions named;
    named.PreferredName = "Update";
    const Built built = Build(StraightLine, named);
    ASSERT_TRUE(built.Function);
    EXPECT_EQ(built.Function->Name, "Update");
    EXPECT_EQ(built.Function->EntryLabel, "0x80001000");
}


// The trace text of instructions built by hand, beyond what the decoder makes: no operands, blank
// operand names (the separating space goes too), every operand kind, and names long enough that the
// text no longer fits the builder's stack buffer.
TEST(LinearIrTraceTest, TextAndWordOfHandBuiltInstructions) {
    using namespace disassembly;
    const std::string longName(60, 'q');
    struct Case {
        std::string_view Mnemonic;
        PpcOperandList Operands;
        std::uint32_t Word;
        std::string Disassembly;
        std::string RawHex;
    };
    const Case cases[] = {
        {"blr", {}, 0x4E800020, "blr", "0x4E800020"},
        {"mr", {PpcRegisterOperand{" ", 0}}, 0, "mr", "0x00000000"},
        {"mr", {PpcRegisterOperand{" ", 0}, PpcRegisterOperand{"", 0}}, 0xFFFFFFFF, "mr  , ", "0xFFFFFFFF"},
        {"x", {Gpr(3), PpcImmediateOperand{-16, false}, PpcImmediateOperand{-1, true}, Displacement(-8, 1),
               PpcBranchTargetOperand{0xA}},
         0x0000ABCD, "x r3, -16, -0x1, -0x8(r1), 0x0000000A", "0x0000ABCD"},
        {"cror", {CrBit(0), CrField(7), PpcImmediateOperand{INT32_MIN, false}}, 0x12345678,
         "cror crb0, cr7, -2147483648", "0x12345678"},
        {"long",
         {PpcRegisterOperand{longName, 0}, PpcRegisterOperand{longName, 0}, PpcDisplacementOperand{INT32_MIN, longName, 0}},
         1, "long " + longName + ", " + longName + ", -0x80000000(" + longName + ")", "0x00000001"},
    };
    for (const Case& c : cases) {
        PpcInstruction instruction;
        instruction.Address = 0x80001234;
        instruction.Word = c.Word;
        instruction.Mnemonic = c.Mnemonic;
        instruction.Operands = c.Operands;
        const ir::IrTracePpc trace = LinearIrBuilder::CreateTrace(instruction);
        EXPECT_EQ(trace.Address, 0x80001234u) << c.Disassembly;
        EXPECT_EQ(trace.Disassembly, c.Disassembly);
        EXPECT_EQ(trace.RawHex, c.RawHex) << c.Disassembly;
        EXPECT_EQ(trace.Disassembly, std::string(c.Mnemonic) + (c.Disassembly == c.Mnemonic ? "" : " " + instruction.OperandText()));
    }
}

}  // namespace
}  // namespace kavrel::core::translation
