// Guest-state liveness and call-site contracts: transfer through known and unknown calls, block
// order and exits, call-site ordinals, the state-free input rule, and the context test.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/analysis/liveness/GuestStateLivenessAnalyzer.h"

namespace kavrel::core::analysis::contracts {
inline void PrintTo(const GuestStateMask& mask, std::ostream* os) { *os << mask.ToString(); }
}  // namespace kavrel::core::analysis::contracts

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::contracts;
using namespace kavrel::core::analysis::liveness;

GuestStateMask Gprs(uint32_t mask) { return GuestStateMask{.Gpr = mask}; }
constexpr uint32_t LiveBit(int n) { return 1u << n; }

// Callee 0x80001000 reads r3, may write r3-r5, certainly writes r4; 0x80002000 reads nothing and
// writes cr0 only on some paths.
GuestAbiContractMap Contracts() {
    GuestAbiContractMap map;
    map[0x80001000] = GuestAbiContract{.GprReadBeforeWriteMask = LiveBit(3),
                                       .GprPossibleWriteMask = LiveBit(3) | LiveBit(4) | LiveBit(5),
                                       .GprDefiniteWriteMask = LiveBit(4)};
    map[0x80002000] = GuestAbiContract{.CrPossibleWriteMask = 0x01};
    return map;
}

ir::IrInstruction GuestCall(std::string target, std::string destination = "") {
    return Call(std::move(destination), std::move(target), {R("r3")});
}

TEST(GuestStateLivenessAnalyzerTest, CallSitesGetOrdinalsPerBlockAndTarget) {
    const auto f = Function("0x10", {Block("0x10", {GuestCall("0x80001000"), GuestCall("0x80002000"),
                                                     GuestCall("0x80001000"), Jmp("0x20")}),
                                      Block("0x20", {GuestCall("0x80001000"), Ret()})});
    const auto result = GuestStateLivenessAnalyzer::Analyze(f, Contracts(), {});
    struct Expected {
        std::string Label;
        int Index;
        int Ordinal;
        uint32_t Target;
    };
    const std::vector<Expected> expected = {
        {"0x10", 0, 0, 0x80001000}, {"0x10", 1, 0, 0x80002000}, {"0x10", 2, 1, 0x80001000}, {"0x20", 0, 0, 0x80001000}};
    ASSERT_EQ(result.DirectCalls->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const GuestCallSiteStateContract& site = (*result.DirectCalls)[i];
        EXPECT_EQ(site.BlockLabel, expected[i].Label) << i;
        EXPECT_EQ(site.InstructionIndex, expected[i].Index) << i;
        EXPECT_EQ(site.CallOrdinal, expected[i].Ordinal) << i;
        EXPECT_EQ(site.Target, expected[i].Target) << i;
    }
}

TEST(GuestStateLivenessAnalyzerTest, KnownCallNeedsLinkRegisterAndPassesUntouchedRegisters) {
    // r5 and r6 are read after the call: r5 may survive it untouched, r6 is never written by it.
    const auto f = Function("0x10", {Block("0x10", {GuestCall("0x80001000"), Store("r1", R("r5")),
                                                     Store("r1", R("r6"), 4), Ret()})});
    const auto result = GuestStateLivenessAnalyzer::Analyze(f, Contracts(), {});
    ASSERT_EQ(result.DirectCalls->size(), 1u);
    const GuestCallSiteStateContract& site = result.DirectCalls->front();
    EXPECT_EQ(site.Inputs, (GuestStateMask{.Gpr = LiveBit(3), .Lr = true}));
    EXPECT_EQ(site.Outputs, Gprs(LiveBit(5)));
    EXPECT_EQ(site.LiveAfter, Gprs(LiveBit(1) | LiveBit(5) | LiveBit(6)));
    // Before the call: r1, r6, r5 (may flow through), r3 and LR.
    EXPECT_EQ(result.BlockLiveIn->at("0x10"), (GuestStateMask{.Gpr = LiveBit(1) | LiveBit(3) | LiveBit(5) | LiveBit(6), .Lr = true}));
    EXPECT_EQ(GuestStateLivenessAnalyzer::RequiredStateFreeGprInputs(Contracts().at(0x80001000), site.LiveAfter.Gpr),
              LiveBit(3) | LiveBit(5));

    // A call with a destination does not link, and its destination dies at it.
    const auto g = Function("0x10", {Block("0x10", {GuestCall("0x80001000", "r7"), Store("r1", R("r7")), Ret()})});
    const auto linked = GuestStateLivenessAnalyzer::Analyze(g, Contracts(), {});
    EXPECT_EQ(linked.DirectCalls->front().Inputs, Gprs(LiveBit(3)));
    EXPECT_EQ(linked.BlockLiveIn->at("0x10"), Gprs(LiveBit(1) | LiveBit(3)));
}

TEST(GuestStateLivenessAnalyzerTest, RequiredStateFreeInputs) {
    const GuestAbiContract callee{.GprReadBeforeWriteMask = LiveBit(3),
                                  .GprPossibleWriteMask = LiveBit(3) | LiveBit(4) | LiveBit(5),
                                  .GprDefiniteWriteMask = LiveBit(4)};
    EXPECT_EQ(GuestStateLivenessAnalyzer::RequiredStateFreeGprInputs(callee, LiveBit(5) | LiveBit(6)), 0x28u);
    EXPECT_EQ(GuestStateLivenessAnalyzer::RequiredStateFreeGprInputs(callee, LiveBit(4)), LiveBit(3));
}

TEST(GuestStateLivenessAnalyzerTest, InstructionReadsAndKills) {
    struct Case {
        const char* Name;
        ir::IrInstruction Instruction;
        GuestStateMask Live;  // live before it when everything is live after it
    };
    const GuestStateMask full = GuestStateMask::Full();
    const std::vector<Case> cases = {
        // Unknown guest call and helper call: arguments read, destination written, nothing else.
        {"unknown guest call", Call("r3_1", "0x80009000", {R("r4_0")}), full.Except(Gprs(LiveBit(3)))},
        {"mcrf into cr", Call("cr", "PPC_Mcrf", {C(2), C(3)}), full.Except(GuestStateMask{.Cr = 0xFF})},
        {"undefined", Undef(), GuestStateMask{}},
        {"set cr field", Cmp(6, R("r3_0"), C(0)), full.Except(GuestStateMask{.Cr = 0x40})},
        {"ssa definition", Assign("r5_4", R("r6_1")), full.Except(Gprs(LiveBit(5)))},
        {"temporary named after a register", Assign("r5_mrot_0", R("r6_1")), full},
        {"whole cr", Bin("cr", R("cr_mtcrf_preserve_0"), "or", R("r3_mtcrf_src_0")), full},
    };
    for (const Case& c : cases) {
        const auto f = Function("0x10", {Block("0x10", {c.Instruction, Ret()})});
        const auto result = GuestStateLivenessAnalyzer::Analyze(f, {}, full);
        EXPECT_EQ(result.BlockLiveIn->at("0x10"), c.Live) << c.Name;
    }
    // Reads alone, from an empty live set.
    EXPECT_EQ(GuestStateLivenessAnalyzer::Reads(Call("cr", "PPC_Mcrf", {C(2), C(3)})), GuestStateMask{});
    EXPECT_EQ(GuestStateLivenessAnalyzer::Reads(Cmp(1, R("r3_mrot_2"), R("f1_0"))),
              (GuestStateMask{.Gpr = LiveBit(3), .Fpr = 2, .Xer = true}));
    EXPECT_EQ(GuestStateLivenessAnalyzer::Reads(Call("", "0x80009000", {R("r3"), C(1), R("f2_1")})),
              (GuestStateMask{.Gpr = LiveBit(3), .Fpr = 4}));
}

TEST(GuestStateLivenessAnalyzerTest, BlocksFallThroughAndExitsTakeTheExitState) {
    const GuestStateMask exit = Gprs(LiveBit(3));
    // 0x10 ends in an assignment: it falls through to 0x20. 0x30 is last and has no successor.
    const auto f = Function("0x10", {Block("0x10", {Assign("r4_1", R("r5_0"))}),
                                     Block("0x20", {Store("r1", R("r4_1")), Jmp("0x30")}),
                                     Block("0x30", {Assign("r6_1", C(0))})});
    const auto result = GuestStateLivenessAnalyzer::Analyze(f, {}, exit);
    EXPECT_EQ(result.BlockLiveOut->at("0x30"), exit);
    EXPECT_EQ(result.BlockLiveIn->at("0x30"), exit);
    EXPECT_EQ(result.BlockLiveIn->at("0x20"), Gprs(LiveBit(1) | LiveBit(3) | LiveBit(4)));
    EXPECT_EQ(result.BlockLiveIn->at("0x10"), Gprs(LiveBit(1) | LiveBit(3) | LiveBit(5)));

    // A branch to a label outside the function has no successor there; a loop keeps its values live.
    const auto loop = Function("0x10", {Block("0x10", {Assign("r9_1", C(0)), Jmp("0x20")}),
                                        Block("0x20", {Bin("r9_2", R("r9_1"), "add", R("r10_0")),
                                                       Br("0x20", "0x99", "cr0")})});
    const auto looped = GuestStateLivenessAnalyzer::Analyze(loop, {}, {});
    EXPECT_EQ(looped.BlockLiveIn->at("0x20"), (GuestStateMask{.Gpr = LiveBit(9) | LiveBit(10), .Cr = 1}));
    EXPECT_EQ(looped.BlockLiveOut->at("0x20"), (GuestStateMask{.Gpr = LiveBit(9) | LiveBit(10), .Cr = 1}));
    EXPECT_EQ(looped.BlockLiveIn->at("0x10"), (GuestStateMask{.Gpr = LiveBit(10), .Cr = 1}));
    // Nor does it bring in what is live after the function (flag liveness does, this does not).
    const auto leaving = GuestStateLivenessAnalyzer::Analyze(loop, {}, exit);
    EXPECT_EQ(leaving.BlockLiveOut->at("0x20"), (GuestStateMask{.Gpr = LiveBit(9) | LiveBit(10), .Cr = 1}));
}

// bl callee; rlwimi r3, r4, 8, 0, 23 -- the insert reads the r3 the callee produced. The lifter's
// temporaries r3_rot, r3_mrot and r3_mdest are not r3: only the final r3 definition kills it.
TEST(GuestStateLivenessAnalyzerTest, TemporaryNamedAfterRegisterDoesNotHideCallOutput) {
    GuestAbiContractMap contracts;
    contracts[0x80003000] = GuestAbiContract{.GprPossibleWriteMask = LiveBit(3), .GprReturnMask = LiveBit(3),
                                             .GprDefiniteWriteMask = LiveBit(3)};
    const auto f = Function("0x10", {Block("0x10", {Call("", "0x80003000", {R("r3_0"), R("r4_0")}),
                                                    Bin("r3_rot_0", R("r4_0"), "rotl", C(8)),
                                                    Bin("r3_mrot_0", R("r3_rot_0"), "and", C(0xFFFFFF00)),
                                                    Bin("r3_mdest_0", R("r3_1"), "and", C(0xFF)),
                                                    Bin("r3_2", R("r3_mdest_0"), "or", R("r3_mrot_0")),
                                                    Ret(R("r3_2"))})});
    const auto result = GuestStateLivenessAnalyzer::Analyze(f, contracts, Gprs(LiveBit(3)));
    ASSERT_EQ(result.DirectCalls->size(), 1u);
    EXPECT_EQ(result.DirectCalls->front().Outputs, Gprs(LiveBit(3)));
    EXPECT_EQ(result.DirectCalls->front().LiveAfter, Gprs(LiveBit(3) | LiveBit(4)));
}

// A raw branch condition reads the CPU context; the CR field and CTR it tests stay live across a
// call before it, so the call keeps the field among its outputs.
TEST(GuestStateLivenessAnalyzerTest, RawBranchConditionReadsContextFields) {
    const std::string condition = "((((ctx->ctr != 0) ^ false)) && ((GetCRBit(ctx, 2, 1) == true)))";
    EXPECT_EQ(GuestStateLivenessAnalyzer::Reads(ir::IrBranch{"raw", "0x20", "0x30", condition}),
              (GuestStateMask{.Cr = 0x04, .Ctr = true}));
    EXPECT_EQ(GuestStateLivenessAnalyzer::Reads(ir::IrBranch{"raw", "0x20", "0x30", "ctx->cr != 0"}),
              (GuestStateMask{.Cr = 0xFF}));
    EXPECT_EQ(GuestStateLivenessAnalyzer::Reads(Br("0x20", "0x30", "cr6_3")), (GuestStateMask{.Cr = 0x40}));

    GuestAbiContractMap contracts;
    contracts[0x80004000] = GuestAbiContract{.CrPossibleWriteMask = 0x04};
    const auto f = Function("0x10", {Block("0x10", {Call("", "0x80004000"), ir::IrBranch{"raw", "0x20", "0x20", condition}}),
                                     Block("0x20", {Ret()})});
    const auto result = GuestStateLivenessAnalyzer::Analyze(f, contracts, {});
    ASSERT_EQ(result.DirectCalls->size(), 1u);
    EXPECT_EQ(result.DirectCalls->front().Outputs, (GuestStateMask{.Cr = 0x04}));
}

TEST(GuestStateLivenessAnalyzerTest, DuplicateLabelFails) {
    const auto f = Function("0x10", {Block("0x10", {Ret()}), Block("0x10", {Ret()})});
    EXPECT_THROW(GuestStateLivenessAnalyzer::Analyze(f, {}, {}), kavrel::core::DuplicateKeyError);
    // Labels are case-sensitive here: these two are different blocks.
    const auto g = Function("0xab", {Block("0xab", {Jmp("0xAB")}), Block("0xAB", {Ret()})});
    EXPECT_EQ(GuestStateLivenessAnalyzer::Analyze(g, {}, {}).BlockLiveIn->size(), 2u);
}

TEST(GuestStateLivenessAnalyzerTest, CanDeconstructWithoutContext) {
    struct Case {
        const char* Name;
        ir::IrInstruction Instruction;
        bool Expected;
    };
    const std::vector<Case> cases = {
        {"plain", Assign("r3_1", R("r4_0")), true},
        {"reads tbl", Assign("r3_1", R("tbl")), false},
        {"defines srr0", Assign("srr0_2", R("r3_0")), false},
        {"uses hid0", Assign("r3_1", R("hid0")), true},
        {"uses gqr2", Assign("gqr2_1", R("r3_0")), true},
        {"upper-case MSR is not the register", Assign("r3_1", R("MSR")), true},
        {"indirect jump", IndirectJump("ctr"), false},
        {"jump table", Table("r3_0", {"0x10"}), false},
        {"undefined", Undef(), false},
        {"indirect call", ir::IrIndirectCall{"", R("ctr_0"), ir::EmptyIrValueList()}, false},
    };
    for (const Case& c : cases) {
        const auto f = Function("0x10", {Block("0x10", {c.Instruction, Ret()})});
        EXPECT_EQ(GuestStateLivenessAnalyzer::CanDeconstructWithoutContext(f), c.Expected) << c.Name;
    }
}

}  // namespace
