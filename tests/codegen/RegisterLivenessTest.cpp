#include <gtest/gtest.h>

#include <algorithm>

#include "EmitterTestSupport.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "core/codegen/RegisterLiveness.h"

namespace kavrel::testing::codegen {
namespace {

using cg::RegisterLivenessAnalysis;
using core::analysis::contracts::GuestAbiContract;
using core::analysis::contracts::GuestCallBoundaryFlags;
using core::analysis::contracts::GuestSaveRestoreThunkRange;
using core::analysis::contracts::GuestSaveRestoreThunks;
using irb::C;
using irb::R;
namespace ir = core::ir;
using ContractMap = RegisterLivenessAnalysis::ContractMap;

// Lower case: the set keeps whichever spelling it met first.
std::vector<std::string> Sorted(const cg::LiveRegisterSet& set) {
    std::vector<std::string> names;
    for (const std::string& name : set) names.push_back(core::ToLowerInvariant(name));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Names(std::initializer_list<const char*> names) {
    std::vector<std::string> list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return list;
}

cg::RegisterLiveness Live(const ir::IrFunction& function, const cg::ReturnFlushRegisters& flush = {},
                          const ContractMap* contracts = nullptr) {
    const auto cfg = core::analysis::ssa::IrCfg::Build(function);
    return RegisterLivenessAnalysis::ComputeRegisterLiveness(function, *cfg, flush, contracts);
}

// The live-in names of the function's block with that label, sorted.
std::vector<std::string> LiveIn(const ir::IrFunction& function, const cg::RegisterLiveness& liveness,
                                const std::string& label) {
    const auto& blocks = *function.Blocks;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].Label != label) continue;
        std::vector<std::string> names = liveness.LiveInNames(static_cast<int>(b));
        std::sort(names.begin(), names.end());
        return names;
    }
    return {"<none>"};
}

TEST(RegisterLiveness, OneBlockIsItsUpwardExposedUsesPlusTheReturnFlush) {
    // r4 is defined before its use; "R3" and "r3_2" are r3; the return writes back r30 and f31.
    const auto function = irb::OneBlock({irb::Assign("r4", C(1)), irb::Bin("r5", R("R3"), "add", R("r4")),
                                         irb::Store("r1", R("r3_2"), 8), irb::Bin("f2", R("f1_3"), "fadd", R("f1")),
                                         irb::Ret()});
    cg::ReturnFlushRegisters flush;
    flush.WrittenGprs = {30};
    flush.WrittenFprs = {31};
    EXPECT_EQ(LiveIn(function, Live(function, flush), "0x100"), Names({"f1", "f31", "r1", "r3", "r30"}));
    EXPECT_EQ(LiveIn(function, Live(function), "0x100"), Names({"f1", "r1", "r3"}));
}

TEST(RegisterLiveness, LiveInNamesEveryNameItMetWhateverItsCase) {
    // Walking back: the store makes r1 and "R4" live, the assignment kills a dead r3, the add reads
    // r4 (already live as "R4") and r3, and the first add kills r1 and reads it again. "R4" and
    // "r4" are one register, named as "r" + n names it; "T9" and "t9" are one temporary, named as
    // first met; "r04" is a name of its own.
    const auto function =
        irb::OneBlock({irb::Bin("r1", R("r1"), "add", C(8)), irb::Bin("r7", R("r4"), "add", R("r3")),
                       irb::Assign("r3", C(1)), irb::Store("r1", R("R4"), 8), irb::Store("r1", R("T9_1"), 4),
                       irb::Store("r1", R("t9"), 0), irb::Store("r1", R("r04"), 12), irb::Ret()});
    const auto liveness = Live(function);
    ASSERT_EQ(liveness.BlockCount(), 1u);
    EXPECT_EQ(liveness.LiveInNames(0), (std::vector<std::string>{"r1", "r3", "r4", "T9", "r04"}));
    for (const char* name : {"R1", "r3", "R4", "r04", "T9", "t9"}) EXPECT_TRUE(liveness.IsLiveIn(0, name)) << name;
    for (const char* name : {"r7", "R04x", "f4"}) EXPECT_FALSE(liveness.IsLiveIn(0, name)) << name;
}

TEST(RegisterLiveness, LoopsReachAFixpointAndPhisFollowTheirDestination) {
    // entry -> loop (r3 counts down, r5 accumulates) -> exit reads r5 only. r9's phi is dead. A
    // CR-field set defines nothing, so the branch's field stays live up to the entry.
    ir::IrPhiSourceMap live{{"0x100", "r5_0"}, {"0x110", "r5_2"}};
    ir::IrPhiSourceMap dead{{"0x100", "r9_0"}, {"0x110", "r9_1"}};
    const auto function = irb::Function(
        "0x100", {irb::Block("0x100", {irb::Assign("r5_0", C(0)), irb::Jmp("0x110")}),
                  irb::Block("0x110", {ir::IrPhi{"r5_1", ir::MakeIrPhiSources(live)},
                                       ir::IrPhi{"r9_2", ir::MakeIrPhiSources(dead)},
                                       irb::Bin("r5_2", R("r5_1"), "add", R("r3")),
                                       irb::Bin("r3", R("r3"), "sub", C(1)), irb::Cmp(0, R("r3"), C(0)),
                                       irb::Br("0x110", "0x130", "cr0", "bne")}),
                  irb::Block("0x130", {irb::Assign("r3", R("r5_2")), irb::Ret()})});
    const auto liveness = Live(function);
    EXPECT_EQ(LiveIn(function, liveness, "0x130"), Names({"r5"}));
    EXPECT_EQ(LiveIn(function, liveness, "0x110"), Names({"cr0", "r3", "r5"}));
    EXPECT_EQ(LiveIn(function, liveness, "0x100"), Names({"cr0", "r3"}));
    EXPECT_EQ(liveness.BlockCount(), 3u);

    // The phi rule on its own.
    cg::LiveRegisterSet set{"r9"};
    RegisterLivenessAnalysis::ApplyLivenessTransfer(ir::IrPhi{"r5_1", ir::MakeIrPhiSources(live)}, set, {}, nullptr);
    EXPECT_EQ(Sorted(set), Names({"r9"}));
    set = {"R5", "r9"};
    RegisterLivenessAnalysis::ApplyLivenessTransfer(ir::IrPhi{"r5_1", ir::MakeIrPhiSources(live)}, set, {}, nullptr);
    EXPECT_EQ(Sorted(set), Names({"r5", "r9"}));
}

TEST(RegisterLiveness, GuestCallsUseAndDefineWhatTheirContractSays) {
    const ir::IrCall call{"", "0x80002000", ir::MakeIrValueList({})};
    const ir::IrCall fenced{"", "0x80002100", ir::MakeIrValueList({})};
    ContractMap contracts;
    contracts[0x80002000u] = GuestAbiContract{.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x28,
                                              .FprReadBeforeWriteMask = 0x2, .FprPossibleWriteMask = 0x6,
                                              .GprDefiniteWriteMask = 0x8, .FprDefiniteWriteMask = 0x4};
    contracts[0x80002100u] = GuestAbiContract{.GprReadBeforeWriteMask = 0x8,
                                              .BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence};

    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallGprEffects(call, &contracts), (cg::GuestCallEffectPair{0x18, 0x08}));
    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallFprEffects(call, &contracts), (cg::GuestCallEffectPair{0x2, 0x4}));
    const cg::GuestCallEffectPair full{0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallGprEffects(call, nullptr), full);
    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallGprEffects(fenced, &contracts), full);
    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallFprEffects(fenced, &contracts), full);
    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallGprEffects(ir::IrCall{"", "func_named"}, &contracts), full);

    EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterUsesForLiveness(call, {}, &contracts),
              (std::vector<std::string>{"r3", "r4", "f1"}));
    EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterDefsForLiveness(call, &contracts),
              (std::vector<std::string>{"r3", "f2"}));

    // Without a contract map every register is live before the call, whatever follows it.
    cg::LiveRegisterSet set;
    RegisterLivenessAnalysis::ApplyLivenessTransfer(call, set, {}, nullptr);
    EXPECT_EQ(set.size(), 64u);
    // With the contract: r6 read after the call stays live across it (not written), and so does
    // r5 (written on some paths only: the caller's value may come back), f2 is killed (written on
    // every path), r3 is killed and used again.
    set = {"r5", "r6", "f2"};
    RegisterLivenessAnalysis::ApplyLivenessTransfer(call, set, {}, &contracts);
    EXPECT_EQ(Sorted(set), Names({"f1", "r3", "r4", "r5", "r6"}));
}

// A callee that writes r12 on one path only, without reading it: on the other path the caller's r12
// comes back unchanged, so a caller that reads r12 after the call (a state-free caller whose leaf
// cache loads only live registers at entry) needs r12 live before it, whether the callee's paths
// join before one return (a phi reads the entry r12) or return apart (r12 is only a possible write).
TEST(RegisterLiveness, ARegisterACalleeMayWriteStaysLiveAcrossTheCall) {
    for (const bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "one return" : "two returns");
        const auto callee = irb::Function(
            "0x80002000",
            {irb::Block("0x80002000", {irb::Cmp(0, R("r3"), C(0)), irb::Br("0x80002020", "0x80002010", "cr0", "beq")}),
             irb::Block("0x80002010", {irb::Bin("r12", R("r4"), "add", C(1)), joined ? irb::Jmp("0x80002020") : irb::Ret()}),
             irb::Block("0x80002020", {irb::Ret()})});
        ContractMap contracts;
        // Contracts are made from the SSA form, as translate-recursive makes them.
        contracts[0x80002000u] = core::analysis::contracts::GuestAbiContractAnalyzer::Analyze(
            core::analysis::ssa::SsaTransformer().Convert(callee).Function);
        EXPECT_NE(contracts[0x80002000u].GprPossibleWriteMask & (1u << 12), 0u);
        const auto caller = irb::OneBlock({irb::Call("", "0x80002000"), irb::Bin("r5", R("r12"), "add", C(1)), irb::Ret()});
        const auto live = LiveIn(caller, Live(caller, {}, &contracts), "0x100");
        EXPECT_NE(std::find(live.begin(), live.end(), "r12"), live.end()) << ::testing::PrintToString(live);
    }
}

TEST(RegisterLiveness, HelperCallsCountOnlyTheirHiddenGprEffects) {
    // A string load writes every GPR it may touch; an FPR-reading helper adds nothing but its
    // explicit operands.
    const ir::IrCall stringLoad{"", "PPC_Lswi", ir::MakeIrValueList({R("r4"), C(3), C(8)})};
    cg::LiveRegisterSet set{"r10", "f1"};
    RegisterLivenessAnalysis::ApplyLivenessTransfer(stringLoad, set, {}, nullptr);
    EXPECT_TRUE(set.contains("r4"));
    EXPECT_FALSE(set.contains("r10"));
    EXPECT_TRUE(set.contains("f1"));

    const ir::IrCall fmadd{"f2", "PPC_Fmadds", ir::MakeIrValueList({R("f3"), R("f4"), R("f5")})};
    set = {"f2"};
    RegisterLivenessAnalysis::ApplyLivenessTransfer(fmadd, set, {}, nullptr);
    EXPECT_EQ(Sorted(set), Names({"f3", "f4", "f5"}));
}

TEST(RegisterLiveness, IndirectCallsBranchesAndOtherKinds) {
    struct Case {
        const char* Name;
        ir::IrInstruction Instruction;
        std::vector<std::string> Uses;
        std::vector<std::string> Defs;
    };
    const std::vector<Case> cases = {
        {"indirect call", ir::IrIndirectCall{"r3_4", R("ctr"), ir::MakeIrValueList({R("r3"), C(1)})}, {"ctr", "r3"},
         {"r3"}},
        {"indirect call without destination", ir::IrIndirectCall{" ", R("r12"), ir::MakeIrValueList({})}, {"r12"}, {}},
        {"indirect jump", irb::IndirectJump("ctr_2"), {"ctr"}, {}},
        {"branch on a CR field", irb::Br("0x1", "0x2", "cr6_3", "beq"), {"cr6"}, {}},
        {"branch on ctr", irb::Br("0x1", "0x2", "ctr", "bdnz"), {"ctr"}, {}},
        {"branch on a temporary", irb::Br("0x1", "0x2", "t_cond", "raw"), {}, {}},
        {"branch on raw text", irb::Br("0x1", "0x2", "(GetCRBit(ctx, 0, 2))", "raw"), {}, {}},
        {"jump table", ir::IrJumpTable{"r0_3", ir::MakeIrJumpTableCaseList({})}, {"r0"}, {}},
        {"jump table without selector", ir::IrJumpTable{"", ir::MakeIrJumpTableCaseList({})}, {}, {}},
        {"return with a value", irb::Ret(R("r3_9")), {"r3"}, {}},
        {"set CR field", irb::Cmp(2, R("r7"), C(0)), {"r7"}, {}},
        {"load", irb::Load("r3_1", "r4_2", 8), {"r4"}, {"r3"}},
        {"store", irb::Store("r1", R("f1_2"), -8), {"r1", "f1"}, {}},
        {"comment", irb::Note(), {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterUsesForLiveness(c.Instruction, {}, nullptr), c.Uses)
            << c.Name;
        EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterDefsForLiveness(c.Instruction, nullptr), c.Defs)
            << c.Name;
    }
}

TEST(RegisterLiveness, SaveRestoreRunsAddOnlyTheRegistersTheyMove) {
    const GuestSaveRestoreThunks previous = GuestSaveRestoreThunks::Current();
    GuestSaveRestoreThunks thunks;
    thunks.SaveGpr = GuestSaveRestoreThunkRange{0x80005000u, 14, 31};
    thunks.RestoreFpr = GuestSaveRestoreThunkRange{0x80005300u, 14, 31};
    GuestSaveRestoreThunks::Install(thunks);
    const ir::IrCall save{"", "0x80005040", ir::MakeIrValueList({})};     // from r30
    const ir::IrCall restore{"", "0x80005344", ir::MakeIrValueList({})};  // from f31
    EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterUsesForLiveness(save, {}, nullptr),
              (std::vector<std::string>{"r11", "r30", "r31"}));
    EXPECT_TRUE(RegisterLivenessAnalysis::InstructionRegisterDefsForLiveness(save, nullptr).empty());
    EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterUsesForLiveness(restore, {}, nullptr),
              (std::vector<std::string>{"r11"}));
    EXPECT_EQ(RegisterLivenessAnalysis::InstructionRegisterDefsForLiveness(restore, nullptr),
              (std::vector<std::string>{"f31"}));
    EXPECT_EQ(RegisterLivenessAnalysis::GuestCallGprEffects(save, nullptr), cg::GuestCallEffectPair{});
    GuestSaveRestoreThunks::Install(previous);
}

}  // namespace
}  // namespace kavrel::testing::codegen
