// The blocks made for branch labels that name no guest block, one case per label form and the
// near misses that must not be taken for one.

#include "core/translation/SyntheticBlockBuilder.h"
#include "translation/TranslationTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavrel::core::translation {
namespace {

using testing::Addr;
using testing::Lines;

struct SyntheticCase {
    const char* Name;
    std::string Label;
    std::vector<std::string> ExistingLabels;
    // Empty: no block expected.
    std::vector<std::string> Expected;
};

void PrintTo(const SyntheticCase& c, std::ostream* os) { *os << c.Name; }

class SyntheticBlockBuilderTest : public ::testing::TestWithParam<SyntheticCase> {};

TEST_P(SyntheticBlockBuilderTest, BuildsTheBlockOfItsForm) {
    const SyntheticCase& c = GetParam();
    SyntheticBlockBuilder::LabelSet existing(c.ExistingLabels.begin(), c.ExistingLabels.end());
    std::optional<ir::IrBasicBlock> block;
    const bool built = SyntheticBlockBuilder::TryBuildSyntheticBlock(c.Label, existing, block);
    if (c.Expected.empty()) {
        EXPECT_FALSE(built);
        EXPECT_FALSE(block.has_value());
        return;
    }
    ASSERT_TRUE(built);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->Label, c.Label);
    EXPECT_EQ(Lines(*block), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    LabelForms, SyntheticBlockBuilderTest,
    ::testing::Values(
        SyntheticCase{"IndirectCtr", "indirect_ctr_80001010", {}, {"ijump ctr"}},
        SyntheticCase{"IndirectCtrAnySuffix", "INDIRECT_CTR_x", {}, {"ijump ctr"}},
        SyntheticCase{"CallCtr",
                      "call_ctr_80001010_80001014",
                      {},
                      {"lr = " + Addr(0x80001014), "icall ctr(abi)", "jump 0x80001014"}},
        SyntheticCase{"CallCtrInCapitals",
                      "CALL_CTR_80001010_80001014",
                      {},
                      {"lr = " + Addr(0x80001014), "icall ctr(abi)", "jump 0x80001014"}},
        // One number is no call form, and the label is no hex address either.
        SyntheticCase{"CallCtrWithOneNumber", "call_ctr_80001010", {}, {}},
        SyntheticCase{"CallCtrWithBadNumber", "call_ctr_80001010_xyz", {}, {}},
        // The callee address is LR's old value: saved before LR takes the return address, and
        // the call goes through the saved copy.
        SyntheticCase{"CallLr",
                      "call_lr_80001010_80001014",
                      {},
                      {"addr_bclrl_80001010_loc = lr", "lr = " + Addr(0x80001014), "icall addr_bclrl_80001010_loc(abi)",
                       "jump 0x80001014"}},
        SyntheticCase{"CallLrSiteInLowerCaseHex",
                      "call_lr_8000abc0_8000abc4",
                      {},
                      {"addr_bclrl_8000ABC0_loc = lr", "lr = " + Addr(0x8000ABC4), "icall addr_bclrl_8000ABC0_loc(abi)",
                       "jump 0x8000ABC4"}},
        // The lifter's shape: return address and target both the next instruction.
        SyntheticCase{"LinkBranchEqualAddresses",
                      "link_branch_80001014_80001014",
                      {},
                      {"lr = " + Addr(0x80001014), "jump 0x80001014"}},
        SyntheticCase{"LinkBranchToOutsideTarget",
                      "link_branch_80001014_80002000",
                      {"0x80001000", "0x80001014"},
                      {"lr = " + Addr(0x80001014), "call 0x80002000(abi)", "jump 0x80001014"}},
        SyntheticCase{"LinkBranchToOwnBlock",
                      "link_branch_80001014_80001008",
                      {"0x80001000", "0x80001008", "0x80001014"},
                      {"lr = " + Addr(0x80001014), "jump 0x80001008"}},
        // Block labels compare exactly: a lower-case spelling of a block is no block.
        SyntheticCase{"LinkBranchLabelsCompareExactly",
                      "link_branch_80001014_8000100c",
                      {"0x8000100c"},
                      {"lr = " + Addr(0x80001014), "call 0x8000100C(abi)", "jump 0x80001014"}},
        SyntheticCase{"LinkBranchEmptyPartsAndExtraParts",
                      "link_branch__80001014__0x80002000_tail",
                      {},
                      {"lr = " + Addr(0x80001014), "call 0x80002000(abi)", "jump 0x80001014"}},
        SyntheticCase{"LinkBranchWithOneNumber", "link_branch_80001014", {}, {}},
        // A tail call keeps the label as written and calls the canonical spelling.
        SyntheticCase{"HexAddressLowerCase", "0x8000abcd", {}, {"call 0x8000ABCD(abi)", "call PPC_HandedBack(1 args)", "return"}},
        SyntheticCase{"HexAddressWithoutPrefix", "80002000", {}, {"call 0x80002000(abi)", "call PPC_HandedBack(1 args)", "return"}},
        SyntheticCase{"HexAddressTooWide", "0x180002000", {}, {}},
        SyntheticCase{"UnknownForm", "loc_80002000", {}, {}},
        SyntheticCase{"ReturnIsNotHandledHere", "return", {}, {}}),
    [](const ::testing::TestParamInfo<SyntheticCase>& info) { return std::string(info.param.Name); });

TEST(SyntheticBlockBuilderLabelTest, LabelForIsTheGuestBlockLabel) {
    EXPECT_EQ(SyntheticBlockBuilder::LabelFor(0x8000abcd), "0x8000ABCD");
    EXPECT_EQ(SyntheticBlockBuilder::LabelFor(0), "0x00000000");
}

}  // namespace
}  // namespace kavrel::core::translation
