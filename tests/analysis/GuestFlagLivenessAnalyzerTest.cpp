// Flag liveness: CR-field and carry reads and kills per instruction, branch condition texts,
// conservative calls, and the backward fixpoint over the graph.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/analysis/liveness/GuestFlagLivenessAnalyzer.h"
#include "core/analysis/ssa/IrCfg.h"

namespace kavrel::core::analysis::liveness {
// Defined in the liveness namespace so gtest finds it by argument-dependent lookup and failed
// comparisons print the state's ToString() text.
inline void PrintTo(const GuestFlagState& state, std::ostream* os) { *os << state.ToString(); }
}  // namespace kavrel::core::analysis::liveness

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::ssa;
using namespace kavrel::core::analysis::contracts;
using namespace kavrel::core::analysis::liveness;

// The graph is built from the same function it analyses; the default exit state All() treats every
// CR field and the carry as live on leaving the function.
GuestFlagLivenessResult Liveness(const ir::IrFunction& f, GuestFlagLivenessContext context = {},
                            GuestFlagState exit = GuestFlagState::All()) {
    const auto cfg = IrCfg::Build(f);
    return GuestFlagLivenessAnalyzer::Analyze(f, *cfg, context, exit);
}

TEST(GuestFlagLivenessAnalyzerTest, SetCrFieldKillsItsField) {
    const auto f = Function("0x10", {Block("0x10", {Cmp(0, R("r3_0"), C(0)), Ret()})});
    const auto result = Liveness(f);
    EXPECT_EQ(result.LiveOut->at("0x10"), GuestFlagState::All());
    // Field n is bit n of the mask, so the cr0 compare kills bit 0: with everything live at exit,
    // live-in is 0xFE and the carry stays live.
    EXPECT_EQ(result.LiveIn->at("0x10"), (GuestFlagState{0xFE, true}));

    // Two sets of cr1 with no reader between: the first one's value is dead.
    const auto g = Function("0x10", {Block("0x10", {Cmp(1, R("r3_0"), C(0))}),
                                     Block("0x20", {Cmp(1, R("r4_0"), C(0)), Br("0x30", "0x30", "cr1")}),
                                     Block("0x30", {Ret()})});
    // An empty exit state leaves the branch's cr1 read as the only use; the compare in 0x20 kills
    // cr1 before it, so 0x20's live-in and 0x10's live-out are both empty.
    const auto twice = Liveness(g, {}, GuestFlagState{});
    EXPECT_EQ(twice.LiveIn->at("0x20").CrFields, 0);
    EXPECT_EQ(twice.LiveOut->at("0x10").CrFields, 0);
    EXPECT_FALSE(twice.LiveIn->at("0x10").Carry);
}

TEST(GuestFlagLivenessAnalyzerTest, BranchConditionFields) {
    struct Case {
        std::string Text;
        uint8_t Fields;
    };
    // Expected results: a cr name with or without an SSA suffix reads its field; crb13 reads field
    // 13/4=3, i.e. 0x08; GetCRBit(ctx, 2, ...) and GetCRBit(ctx, 7, ...) give 0x04|0x80=0x84
    // despite the spacing; a first argument other than ctx, a non-numeric field or any other text
    // mentioning cr reads all fields; "ctr" and "" read none; field 9 gives 0x02, so numbers are
    // taken modulo 8.
    const std::vector<Case> cases = {
        {"", 0},
        {"cr6", 0x40},
        {"cr6_12", 0x40},
        {"ctr", 0},
        {"crb13", 0x08},
        {"((GetCRBit(ctx, 2, 1) == true) || (GetCRBit( ctx ,7,0) == false))", 0x84},
        {"GetCRBit(other, 2, 1)", 0xFF},
        {"GetCRBit(ctx, 2, 1) && GetCRBit(ctx, x, 1)", 0xFF},
        {"(ctx->cr & 1) != 0", 0xFF},
        {"cached_cr != 0", 0xFF},
        {"GetCRBit(ctx, 9, 0)", 0x02},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GuestFlagLivenessAnalyzer::BranchCrFields(c.Text), c.Fields) << c.Text;
    }
    // A field number too large to parse throws OverflowError instead of wrapping the way 9 does.
    EXPECT_THROW(GuestFlagLivenessAnalyzer::BranchCrFields("GetCRBit(ctx, 99999999999, 0)"), kavrel::core::OverflowError);
}

TEST(GuestFlagLivenessAnalyzerTest, InstructionReadsAndKills) {
    GuestAbiContractMap contracts;
    // 0x80001000 reads only cr2 and the carry; 0x80002000 has the same mask but is a full
    // synchronization fence, and the cases expect it to read everything.
    contracts[0x80001000] = GuestAbiContract{.CrReadBeforeWriteMask = 0x04, .ReadsXerBeforeWrite = true};
    contracts[0x80002000] = GuestAbiContract{.CrReadBeforeWriteMask = 0x04,
                                             .BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence};
    const GuestFlagLivenessContext context{std::make_shared<const GuestAbiContractMap>(contracts)};
    struct Case {
        const char* Name;
        ir::IrInstruction Instruction;
        GuestFlagState Reads;
        GuestFlagState Kills;
    };
    // Calls read but kill nothing; a carry-update helper kills only the carry; Mcrf into "cr"
    // reads every field and kills none; an assignment kills the carry only when the name minus
    // suffix is xer in any case, so xer_saved_3 kills nothing; a compare kills its field and reads
    // no operand; bare cr/xer uses read all; CRB13 and crb31 give 0x08|0x80=0x88; xr, ctr and cr8
    // are no flag registers.
    const std::vector<Case> cases = {
        {"unknown guest callee", Call("", "0x80009000"), {0xFF, true}, {}},
        {"known callee", Call("", "0x80001000"), {0x04, true}, {}},
        {"fenced callee", Call("", "0x80002000"), {0xFF, true}, {}},
        {"carry update reads no carry", Call("xer", "PPC_UpdateCarryAdd", {R("r3_0"), R("r4_0"), C(0)}), {0, false}, {0, true}},
        {"overflow helper reads the carry", Call("r3_1", "PPC_Addeo", {R("r3_0"), R("r4_0")}), {0, true}, {}},
        {"get carry", Call("r5_1", "PPC_GetCarry"), {0, true}, {}},
        {"cr helper with cr destination kills no field", Call("cr", "PPC_Mcrf", {C(2), C(3)}), {0xFF, false}, {}},
        {"move to xer", Assign("xer_3", R("r0_1")), {}, {0, true}},
        {"temporary named after xer", Assign("xer_saved_3", R("r0_1")), {}, {}},
        {"set cr field reads nothing", Cmp(3, R("xer"), R("cr2")), {}, {0x08, false}},
        {"indirect call", ir::IrIndirectCall{"", R("ctr_0"), ir::EmptyIrValueList()}, {0xFF, true}, {}},
        {"undefined", Undef(), {0xFF, true}, {}},
        {"register use", Bin("r3_1", R("cr_2"), "and", R("xer_1")), {0xFF, true}, {}},
        {"branch never reads the carry", Br("0x10", "0x20", "xer"), {}, {}},
        {"upper-case flag registers", Bin("r3_1", R("CR5_2"), "or", R("Xer_1")), {0x20, true}, {}},
        {"condition bit names its field", Bin("r3_1", R("CRB13_1"), "or", R("crb31")), {0x88, false}, {}},
        {"upper-case move to xer", Assign("XER_4", R("r0_1")), {}, {0, true}},
        {"look-alikes of flag registers", Bin("xr_1", R("ctr_2"), "or", R("cr8")), {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GuestFlagLivenessAnalyzer::Reads(c.Instruction, context), c.Reads) << c.Name;
        EXPECT_EQ(GuestFlagLivenessAnalyzer::Kills(c.Instruction), c.Kills) << c.Name;
    }
}

TEST(GuestFlagLivenessAnalyzerTest, LoopsAndOutsideSuccessors) {
    // 0x20 loops on cr0 set inside it; its exit edge leaves the function (no such block).
    const auto f = Function("0x10", {Block("0x10", {Cmp(7, R("r4_0"), C(1)), Jmp("0x20")}),
                                     Block("0x20", {Call("r3_2", "PPC_Addeo", {R("r3_1")}), Cmp(0, R("r3_2"), C(0)),
                                                    Br("0x20", "0x99", "cr0")})});
    // Trace for 0x20: the branch reads cr0, the compare kills it, and Addeo reads the carry,
    // leaving {0x00, carry}; that is also 0x10's live-in, since 0x10 kills only cr7.
    const auto result = Liveness(f, {}, GuestFlagState{0x80, false});
    // The graph drops the edge to the outside label, so 0x20 only loops: cr7 is not needed there.
    EXPECT_EQ(result.LiveOut->at("0x20"), (GuestFlagState{0x00, true}));
    EXPECT_EQ(result.LiveIn->at("0x20"), (GuestFlagState{0x00, true}));
    EXPECT_EQ(result.LiveIn->at("0x10"), (GuestFlagState{0x00, true}));

    // A graph whose successor names no block of the analysed function: that successor is the exit.
    const auto other = Function("0x10", {Block("0x10", {Jmp("0x40")}), Block("0x40", {Ret()})});
    const auto lone = Function("0x10", {Block("0x10", {Jmp("0x40")})});
    // The function is analysed against another function's graph: the graph's successor 0x40 is not
    // a block of lone, so 0x10's live-out is the exit state 0x80.
    const auto mixed = GuestFlagLivenessAnalyzer::Analyze(lone, *IrCfg::Build(other), {}, GuestFlagState{0x80, false});
    EXPECT_EQ(mixed.LiveOut->at("0x10"), (GuestFlagState{0x80, false}));
    // Labels are looked up ignoring case.
    EXPECT_EQ(result.LiveIn->at("0X20"), result.LiveIn->at("0x20"));
}

// A graph built from other blocks (here the same ones in another order and letter case) is matched
// to the function by label, not by position.
TEST(GuestFlagLivenessAnalyzerTest, GraphOfOtherBlocksIsMatchedByLabel) {
    const auto entry = Block("0x10", {Cmp(7, R("r4_0"), C(1)), Br("0x30", "0x20", "cr6")});
    const auto middle = Block("0x20", {Cmp(6, R("r3_2"), C(0)), Jmp("0x30")});
    const auto exit = Block("0x30", {Br("0x10", "0x40", "cr7")});
    const auto f = Function("0x10", {entry, middle, exit});
    // Same instructions, blocks reordered and two labels upper-cased, so a match can only come
    // from case-insensitive label lookup.
    const auto shuffled = Function("0x10", {Block("0X30", *exit.Instructions), Block("0x10", *entry.Instructions),
                                            Block("0X20", *middle.Instructions)});
    const auto own = Liveness(f, {}, GuestFlagState{0x01, false});
    const auto matched = GuestFlagLivenessAnalyzer::Analyze(f, *IrCfg::Build(shuffled), {}, GuestFlagState{0x01, false});
    for (const char* label : {"0x10", "0x20", "0x30"}) {
        EXPECT_EQ(matched.LiveIn->at(label), own.LiveIn->at(label)) << label;
        EXPECT_EQ(matched.LiveOut->at(label), own.LiveOut->at(label)) << label;
    }
    // 0x40 names no block and no block ends the function, so the 0x01 exit state reaches nothing;
    // 0x20's live-out is 0x30's live-in: cr7 read by 0x30's branch plus cr6 read by 0x10's branch
    // after looping back, 0xC0.
    EXPECT_EQ(own.LiveOut->at("0x20"), (GuestFlagState{0xC0, false}));
}

TEST(GuestFlagLivenessAnalyzerTest, DuplicateLabelIgnoringCaseFails) {
    const auto f = Function("0xab", {Block("0xab", {Ret()}), Block("0xAC", {Ret()})});
    const auto cfg = IrCfg::Build(f);
    const auto g = Function("0xab", {Block("0xab", {Ret()}), Block("0xAB", {Ret()})});
    // The graph comes from f, whose labels differ; the throw comes from g's own labels 0xab and
    // 0xAB clashing when case is ignored.
    EXPECT_THROW(GuestFlagLivenessAnalyzer::Analyze(g, *cfg, {}, {}), kavrel::core::DuplicateKeyError);
}

}  // namespace
