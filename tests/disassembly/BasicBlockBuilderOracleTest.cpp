// Basic blocks of walked snippets: where blocks start and which edges link them. Each case renders
// its blocks as "start/count s[successors] p[predecessors]" with offsets from the entry in hex.

#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "WalkTestImage.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kavrel::core::disassembly::testing {
namespace {

// Gives the offsets from CodeBase in hex, without a prefix and separated by commas. No addresses
// gives an empty string.
std::string JoinOffsets(const std::vector<uint32_t>& addresses) {
    std::string text;
    for (uint32_t address : addresses) {
        text += (text.empty() ? "" : ",") + fmt::format("{:x}", address - CodeBase);
    }
    return text;
}

std::string Render(const std::vector<BasicBlock>& blocks) {
    std::string text;
    for (const auto& block : blocks) {
        if (!text.empty()) {
            text += "; ";
        }
        // A block renders as its start offset and instruction count, then its successor and
        // predecessor offsets in the order the builder stores them.
        text += fmt::format("{:x}/{} s[{}] p[{}]", block.Start - CodeBase, block.Instructions.size(),
                            JoinOffsets(block.Successors), JoinOffsets(block.Predecessors));
    }
    return text;
}

struct BlockCase {
    std::string Name;
    std::string Source;
    // Offsets passed as leaders along with the entry.
    std::vector<uint32_t> ExtraLeaderOffsets;
    std::string Expected;
};

std::vector<BlockCase> BlockCases() {
    // Rows traced: a compare or a record-form instruction ends its block, so the conditional
    // branch after it stands alone, and a conditional branch lists its target before its
    // fall-through, as s[10,8]. A bl does not split a block, and its target is not walked. In
    // BlockEndingInCallToInternalBlock the bl at 10 ends its block only because 14 is a branch
    // target, and its one successor is the call target 18, not 14. In BlockEndingInCallToCallee no
    // block exists at 0x40, and the block ending in the call has no successor. Among the extra
    // leaders only 8 starts a block; 6 and 0x100 start none. The jump table's successors follow
    // the table's order, .Lb then .La.
    return {
        {"SingleReturn", "blr\n", {}, "0/1 s[] p[]"},
        {"CompareEndsItsBlock", "cmpwi r3, 0\nbeq .Lt\nli r3, 1\nblr\n.Lt: li r3, 2\nblr\n", {},
         "0/1 s[4] p[]; 4/1 s[10,8] p[0]; 8/2 s[] p[4]; 10/2 s[] p[4]"},
        {"RecordFormRotateEndsItsBlock", "rlwinm. r3, r3, 0, 31, 31\nli r4, 0\nblr\n", {},
         "0/1 s[4] p[]; 4/2 s[] p[0]"},
        {"CallDoesNotSplit", "li r3, 1\nbl .Lf\naddi r3, r3, 1\nblr\n.Lf: blr\n", {}, "0/4 s[] p[]"},
        {"BlockEndingInCallToInternalBlock",
         "cmpwi r3, 0\nbne .Linner\ncmpwi r4, 0\nbeq .Lafter\nbl .Linner\n.Lafter: blr\n.Linner: li r3, 7\nblr\n",
         {},
         "0/1 s[4] p[]; 4/1 s[18,8] p[0]; 8/1 s[c] p[4]; c/1 s[14,10] p[8]; 10/1 s[18] p[c]; 14/1 s[] p[c]; "
         "18/2 s[] p[4,10]"},
        {"BlockEndingInCallToCallee", "cmpwi r3, 0\nbeq .Lafter\nbl .Lout\n.Lafter: blr\n.org 0x40\n.Lout: blr\n",
         {}, "0/1 s[4] p[]; 4/1 s[c,8] p[0]; 8/1 s[] p[4]; c/1 s[] p[4]"},
        {"ConditionalReturnFallsThrough", "cmpwi r3, 0\nbeqlr\nli r3, 1\nblr\n", {},
         "0/1 s[4] p[]; 4/1 s[8] p[0]; 8/2 s[] p[4]"},
        {"LoopBackEdge", "li r4, 0\n.Ltop: addi r4, r4, 1\ncmpwi r4, 9\nblt .Ltop\nblr\n", {},
         "0/1 s[4] p[]; 4/2 s[c] p[0,c]; c/1 s[4,10] p[4]; 10/1 s[] p[c]"},
        {"ExtraLeaders", "li r3, 1\nli r4, 2\nli r5, 3\nblr\n", {8, 6, 0x100},
         "0/2 s[8] p[]; 8/2 s[] p[0]"},
        {"JumpTableEdges", R"(
    cmplwi r3, 1
    bgt- .Ld
    lis r4, (CODE + (.Ltable - start))@ha
    addi r4, r4, (CODE + (.Ltable - start))@l
    rlwinm r0, r3, 2, 0, 29
    lwzx r0, r4, r0
    mtctr r0
    bctr
.La: li r3, 1
    blr
.Lb: li r3, 2
    blr
.Ld: li r3, -1
    blr
.Ltable: .long CODE + (.Lb - start), CODE + (.La - start)
)",
         {}, "0/1 s[4] p[]; 4/1 s[30,8] p[0]; 8/6 s[28,20] p[4]; 20/2 s[] p[8]; 28/2 s[] p[8]; 30/2 s[] p[4]"},
    };
}

// ctest shows a case by its name, not by a dump of its bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.Name; }

class BasicBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BasicBlockTest, SplitsAndLinks) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const BlockCase& c = GetParam();
    const auto image = MakeCodeImage(c.Source);
    const auto instructions = PpcDisassembler::DisassembleFunctionCore(image, CodeBase, 1000, 0x1000);
    ASSERT_TRUE(instructions.has_value());
    // The entry is the first leader in every case.
    std::vector<uint32_t> leaders{CodeBase};
    for (uint32_t offset : c.ExtraLeaderOffsets) {
        leaders.push_back(CodeBase + offset);
    }
    const auto blocks = BasicBlockBuilder::Build(*instructions, leaders);
    EXPECT_EQ(Render(blocks), c.Expected);

    // Every instruction lands in exactly one block, in order.
    std::vector<PpcInstruction> flattened;
    // Each block starts at its first instruction, and joining the blocks must give back the input,
    // so no instruction is dropped, repeated or reordered.
    for (const auto& block : blocks) {
        EXPECT_EQ(block.Start, block.Instructions.front().Address);
        flattened.insert(flattened.end(), block.Instructions.begin(), block.Instructions.end());
    }
    EXPECT_EQ(flattened, *instructions);
}

INSTANTIATE_TEST_SUITE_P(Cases, BasicBlockTest, ::testing::ValuesIn(BlockCases()),
                         [](const auto& info) { return info.param.Name; });

TEST(BasicBlockListTest, GapStartsBlockWithoutEdgeAcross) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const auto words = kavrel::testing::AssemblePpc("li r3, 1\nli r4, 2\nli r5, 3\nblr\n");
    std::vector<PpcInstruction> list;
    // Offset 4 is left out, so the list jumps from 0 to 8.
    for (std::size_t i : {0u, 2u, 3u}) {
        list.push_back(PpcDecoder::Decode(CodeBase + static_cast<uint32_t>(4 * i), words[i]));
    }
    const auto blocks = BasicBlockBuilder::Build(list);
    // The gap starts a new block at 8 with no edge from 0, because the block at 0 does not run
    // into it.
    EXPECT_EQ(Render(blocks), "0/1 s[] p[]; 8/2 s[] p[]");
    // ToString prints the absolute start address and the instruction count.
    EXPECT_EQ(blocks[1].ToString(), "BB 0x80001008 (len 2)");
}

TEST(BasicBlockListTest, EmptyAndUnorderedInput) {
    // An empty list gives no blocks and no error.
    EXPECT_TRUE(BasicBlockBuilder::Build({}).empty());
    const std::vector<PpcInstruction> unordered{PpcDecoder::Decode(0x80001004, 0x60000000),
                                                PpcDecoder::Decode(0x80001000, 0x4E800020)};
    // Unordered input is refused with an ArgumentError that names the lower address first and the
    // address it follows second.
    EXPECT_TRUE(ThrowsWithMessage<ArgumentError>(
        [&] { BasicBlockBuilder::Build(unordered); },
        "Instructions must be in strictly ascending address order (0x80001000 follows 0x80001004). "
        "(Parameter 'instructions')"));
}

}  // namespace
}  // namespace kavrel::core::disassembly::testing
