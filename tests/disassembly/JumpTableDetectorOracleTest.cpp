// Jump-table recognition through the walk: assembled switch shapes whose case code sits at fixed
// offsets, so each case states the targets the `bctr` must end up with (none = not recognised).

#include "core/disassembly/JumpTableDetector.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "WalkTestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kavrel::core::disassembly::testing {
namespace {

// Case code at fixed offsets: c0 0x100, c1 0x110, c2 0x120, c3 0x130, default 0x140; table at 0x180.
const std::string kCases = R"(
    .org 0x100
.Lc0: li r3, 10
    blr
    .org 0x110
.Lc1: li r3, 11
    blr
    .org 0x120
.Lc2: li r3, 12
    b .Ljoin
    .org 0x130
.Lc3: li r3, 13
.Ljoin: blr
    .org 0x140
.Ldefault: li r3, -1
    blr
    .org 0x180
.Ltable:
)";

const std::string kLoadBase = R"(
    lis r4, (CODE + (.Ltable - start))@ha
    addi r4, r4, (CODE + (.Ltable - start))@l
)";

std::string Absolute(const std::vector<std::string>& labels) {
    std::string text;
    for (const auto& label : labels) {
        text += "    .long CODE + (.L" + label + " - start)\n";
    }
    return text;
}

std::string Relative(const std::vector<std::string>& labels) {
    std::string text;
    for (const auto& label : labels) {
        text += "    .long .L" + label + " - .Ltable\n";
    }
    return text;
}

// cmplwi r3, <bound>; the base; the scaled index; lwzx; <between>; mtctr; <nops>; bctr.
std::string Switch(const std::string& compare, const std::string& between = "", int nops = 0) {
    std::string text = "    " + compare + "\n    bgt- .Ldefault\n" + kLoadBase +
                       "    rlwinm r0, r3, 2, 0, 29\n    lwzx r0, r4, r0\n" + between + "    mtctr r0\n";
    for (int i = 0; i < nops; ++i) {
        text += "    nop\n";
    }
    return text + "    bctr\n";
}

const std::vector<std::string> kFour{"c0", "c1", "c2", "c3"};
const std::vector<uint32_t> kFourTargets{0x100, 0x110, 0x120, 0x130};

struct TableCase {
    std::string Name;
    std::string Source;                // code before the cases; the table follows kCases
    std::vector<uint32_t> Targets;     // expected bctr targets (offsets); empty = not recognised
    int32_t MaxBytes = 0x1000;
};

std::vector<TableCase> TableCases() {
    std::vector<std::string> long511(511, "c0");
    long511.push_back("c3");
    std::vector<std::string> long513(513, "c1");
    return {
        {"AbsoluteTableTrackedThroughScaling",
         Switch("cmplwi r3, 7") + kCases + Absolute({"c0", "c1", "c2", "c1", "c3", "c0", "c2", "c3"}),
         kFourTargets},
        {"MtctrSixBeforeBctr", Switch("cmplwi r3, 3", "", 5) + kCases + Absolute(kFour), kFourTargets},
        {"MtctrSevenBeforeBctr", Switch("cmplwi r3, 3", "", 6) + kCases + Absolute(kFour), {}},
        {"Bound511", Switch("cmplwi r3, 511") + kCases + Absolute(long511), {0x100, 0x130}},
        {"Bound512", Switch("cmplwi r3, 512") + kCases + Absolute(long513), {}},
        {"NegativeBound", Switch("cmpwi r3, -1") + kCases + Absolute(kFour), {}},
        {"NoBound", std::string("    li r0, 4\n    lis r4, (CODE + (.Ltable - start))@ha\n") +
                        "    addi r4, r4, (CODE + (.Ltable - start))@l\n    lwzx r0, r4, r0\n    mtctr r0\n"
                        "    bctr\n" + kCases + Absolute(kFour),
         {}},
        {"EntryOutsideWindowRejectsTable",
         Switch("cmplwi r3, 2") + kCases + Absolute({"c0", "c1"}) + "    .long CODE + 0x2000\n", {}},
        {"UnalignedEntryRejectsTable",
         Switch("cmplwi r3, 1") + kCases + Absolute({"c0"}) + "    .long CODE + (.Lc1 - start) + 2\n", {}},
        {"EntryBelowEntryPointRejectsTable",
         Switch("cmplwi r3, 2") + kCases + Absolute({"c0", "c1"}) + "    .long CODE - 4\n", {}},
        {"RelativeEntries", Switch("cmplwi r3, 3", "    add r0, r0, r4\n") + kCases + Relative(kFour),
         kFourTargets},
        {"RelativeEntriesSourcesSwapped", Switch("cmplwi r3, 3", "    add r0, r4, r0\n") + kCases + Relative(kFour),
         kFourTargets},
        {"IndexCopiedAndExtended",
         std::string("    cmplwi r3, 3\n    bgt- .Ldefault\n    mr r5, r3\n    extsb r6, r5\n") + kLoadBase +
             "    rlwinm r0, r6, 2, 0, 29\n    lwzx r0, r4, r0\n    mtctr r0\n    bctr\n" + kCases + Absolute(kFour),
         kFourTargets},
        // The index is computed by an add, which ends phase 1; the cr0 compare on r5 still bounds it.
        {"CompareFallbackOnOtherRegister",
         std::string("    cmplwi r5, 3\n    bgt- .Ldefault\n") + kLoadBase +
             "    add r6, r5, r5\n    rlwinm r0, r6, 1, 0, 30\n    lwzx r0, r4, r0\n    mtctr r0\n    bctr\n" +
             kCases + Absolute(kFour),
         kFourTargets},
        {"CompareFallbackIgnoresOtherField",
         std::string("    cmplwi cr7, r5, 3\n    bgt- cr7, .Ldefault\n") + kLoadBase +
             "    add r6, r5, r5\n    rlwinm r0, r6, 1, 0, 30\n    lwzx r0, r4, r0\n    mtctr r0\n    bctr\n" +
             kCases + Absolute(kFour),
         {}},
        {"PcRelativeLiteralPool", R"(
    mflr r0
    bl .Lnext
.Lnext:
    mflr r12
    mtlr r0
    lwz r11, (.Lpoolptr - .Lnext)(r12)
    add r12, r12, r11
    lwz r4, 0(r12)
    cmplwi r3, 3
    bgt- .Ldefault
    rlwinm r0, r3, 2, 0, 29
    lwzx r0, r4, r0
    mtctr r0
    bctr
    .balign 4
.Lpoolptr: .long .Lliteral - .Lnext
.Lliteral: .long CODE + (.Ltable - start)
)" + kCases + Absolute(kFour),
         kFourTargets},
        // GCC's own -fno-pic shape adds the base into another register than the one loaded, so the
        // mtctr register has no feeding lwzx: not recognised.
        {"GccAddIntoOtherRegisterIsNotRecognised", R"(
    cmplwi r3, 3
    bgt- .Ldefault
    lis r9, (CODE + (.Ltable - start))@ha
    rlwinm r3, r3, 2, 0, 29
    addi r9, r9, (CODE + (.Ltable - start))@l
    stwu r1, -16(r1)
    lwzx r10, r9, r3
    add r9, r10, r9
    mtctr r9
    bctr
)" + kCases + Relative(kFour),
         {}},
    };
}

// ctest shows a case by its name, not by a dump of its bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.Name; }

class JumpTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(JumpTableTest, GivesBctrTheTableTargets) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const TableCase& c = GetParam();
    const auto image = MakeCodeImage(c.Source);
    // Known entries at a case and at the default: table targets are walked all the same.
    const std::set<uint32_t> known{CodeBase + 0x110, CodeBase + 0x130};
    const auto result = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, c.MaxBytes, &known);
    ASSERT_TRUE(result.has_value());
    const auto bctr = std::find_if(result->begin(), result->end(),
                                   [](const PpcInstruction& insn) { return insn.Mnemonic == "bctr"; });
    ASSERT_NE(bctr, result->end());
    std::vector<uint32_t> targets;
    for (uint32_t target : bctr->BranchTargets) {
        targets.push_back(target - CodeBase);
    }
    EXPECT_EQ(targets, c.Targets);
    EXPECT_EQ(bctr->IsReturn, c.Targets.empty());
    EXPECT_FALSE(bctr->IsCall);
    EXPECT_FALSE(bctr->IsConditional);
    EXPECT_EQ(bctr->Word, 0x4E800420u);

    std::set<uint32_t> reached;
    for (const auto& insn : *result) {
        reached.insert(insn.Address - CodeBase);
    }
    for (uint32_t target : c.Targets) {
        EXPECT_TRUE(reached.contains(target)) << "case 0x" << std::hex << target << " not walked";
    }
    if (c.Targets.empty()) {
        EXPECT_FALSE(reached.contains(0x100));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JumpTableTest, ::testing::ValuesIn(TableCases()),
                         [](const auto& info) { return info.param.Name; });

std::vector<PpcInstruction> DecodeAll(const std::vector<uint32_t>& words, std::size_t count) {
    std::vector<PpcInstruction> list;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        list.push_back(PpcDecoder::Decode(CodeBase + static_cast<uint32_t>(4 * i), words[i]));
    }
    return list;
}

// Targets that are already listed instructions need not lie in the window; others must.
TEST(JumpTableDirectTest, ListedTargetsMayLieOutsideTheWindow) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const std::string source = std::string(CodePrelude) + Switch("cmplwi r3, 3") + kCases + Absolute(kFour);
    const auto words = kavrel::testing::AssemblePpc(source);
    const auto image = MakeImage({{CodeBase, words}});
    const uint32_t bctr = CodeBase + 7 * 4;
    const uint64_t smallWindow = CodeBase + 0x40;

    const auto withCases = DecodeAll(words, 0x140 / 4);
    const auto recognised = JumpTableDetector::TryRecognize(std::span<const PpcInstruction>(withCases), bctr,
                                                            CodeBase, smallWindow, image);
    ASSERT_TRUE(recognised.has_value());
    EXPECT_EQ(*recognised, (std::vector<uint32_t>{CodeBase + 0x100, CodeBase + 0x110, CodeBase + 0x120,
                                                  CodeBase + 0x130}));

    const auto codeOnly = DecodeAll(words, 8);
    EXPECT_FALSE(JumpTableDetector::TryRecognize(std::span<const PpcInstruction>(codeOnly), bctr, CodeBase,
                                                 smallWindow, image));
    EXPECT_TRUE(JumpTableDetector::TryRecognize(std::span<const PpcInstruction>(codeOnly), bctr, CodeBase,
                                                CodeBase + 0x1000, image));
    // An address that is not a listed instruction is no bctr.
    EXPECT_FALSE(JumpTableDetector::TryRecognize(std::span<const PpcInstruction>(codeOnly), bctr + 4, CodeBase,
                                                 CodeBase + 0x1000, image));
}

}  // namespace
}  // namespace kavrel::core::disassembly::testing
