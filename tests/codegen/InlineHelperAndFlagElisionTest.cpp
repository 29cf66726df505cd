// The text of inline helper expansion, and the decisions of the flag plan (what is dropped, what
// is fused, what stays). What the text does is the inline differential's business
// (codegen/inline_differential); here: which shape gets which form, and where the rules stop.

#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/codegen/FlagElision.h"
#include "core/codegen/InlineHelperWriter.h"

namespace kavrel::testing::codegen {
namespace {

using cg::FlagElision;
using cg::InlineHelperWriter;
using irb::C;
using irb::R;
namespace ir = core::ir;

// The text written for one call, or "<call>" when the generic helper call must be emitted.
std::string Inline(const ir::IrInstruction& call, cg::PairedState paired = {}) {
    WriterContext w;
    std::string body;
    if (!InlineHelperWriter::TryEmitInlinePpc(w.Context, std::get<ir::IrCall>(call), body, "    ", paired)) {
        EXPECT_EQ(body, "");
        return "<call>";
    }
    return body;
}

TEST(InlineHelperWriter, WritesEachGroupsForm) {
    cg::PairedState pairedF1;
    pairedF1.Set("f1", true);
    const struct {
        ir::IrInstruction Call;
        std::string Expected;
    } cases[] = {
        // Paired table, any letter case; scalars widened, pairs as they are; missing arguments 0.
        {irb::Call("f3", "PPC_PsAdd", {R("f1"), R("f2")}),
         "    PpcSetPairedFprInline(ctx->fpr[3], PPC_PsAddInline(ctx->fpr[1].d, PPC_PsFromScalarInline(ctx->fpr[2].d)));\r\n"},
        {irb::Call("f3", "ppc_psaddnoni", {R("f2"), R("f1")}),
         "    PpcSetPairedFprInline(ctx->fpr[3], PPC_PsAddNoNiInline(PPC_PsFromScalarNoNiInline(ctx->fpr[2].d), ctx->fpr[1].d));\r\n"},
        {irb::Call("f3", "PPC_PsMadd", {R("f1")}), "    PpcSetPairedFprInline(ctx->fpr[3], PPC_PsMaddInline(ctx->fpr[1].d, 0, 0));\r\n"},
        {irb::Call("", "PPC_PsMul", {R("f1"), R("f2")}), ""},
        // Scalar table: runtime helpers inline, paired operands narrowed.
        {irb::Call("f4", "PPC_FMULS", {R("f1"), R("f2")}),
         "    ctx->fpr[4].d = PpcFmulsInline(PPC_PsToScalarInline(ctx->fpr[1].d), ctx->fpr[2].d);\r\n"},
        {irb::Call("f4", "PPC_Fnmsub", {R("f2"), R("f2"), R("f1")}),
         "    ctx->fpr[4].d = PpcFnmsubInline(ctx->fpr[2].d, ctx->fpr[2].d, PPC_PsToScalarInline(ctx->fpr[1].d));\r\n"},
        {irb::Call("", "PPC_Fmadd", {R("f1"), R("f2"), R("f3")}), ""},
        // Host arithmetic would round twice and ignore FPSCR[RN]; the host's sqrt ignores RN and
        // gives its own NaN: those stay helper calls.
        {irb::Call("f4", "PPC_Fadds", {R("f1"), R("f2")}), "<call>"},
        {irb::Call("f4", "PPC_FaddsNoNi", {R("f1"), R("f2")}), "<call>"},
        {irb::Call("f4", "PPC_Fsubs", {R("f1"), R("f2")}), "<call>"},
        {irb::Call("f4", "PPC_Fdivs", {R("f1"), R("f2")}), "<call>"},
        {irb::Call("f4", "PPC_Fsqrt", {R("f1")}), "<call>"},
        // The switch.
        {irb::Call("r3", "PPC_Cntlzw", {R("r4")}), "    ctx->gpr[3] = PPC_CntlzwInline(static_cast<uint32_t>(ctx->gpr[4]));\r\n"},
        {irb::Call("cr", "PPC_Mcrf", {C(7), C(2)}),
         "    ctx->cr = PpcMcrfResident(ctx->cr, static_cast<uint32_t>(7), static_cast<uint32_t>(2));\r\n"},
        {irb::Call("cr", "PPC_CrLogical", {C(1), C(2), C(3), C(4)}),
         "    ctx->cr = PpcCrLogicalResident(ctx->cr, static_cast<uint32_t>(1), static_cast<uint32_t>(2), "
         "static_cast<uint32_t>(3), static_cast<uint32_t>(4));\r\n"},
        {irb::Call("ca_1", "PPC_GetCarry", {}), "    ca_1 = (ctx->xer >> 29) & 1u;\r\n"},
        {irb::Call("xer", "PPC_UpdateCarrySub", {R("r3"), C(-1)}),
         "    ctx->xer = (ctx->xer & 0xDFFFFFFFu) | ((static_cast<uint32_t>(ctx->gpr[3]) >= static_cast<uint32_t>(-1) ? 1u : 0u) << 29);\r\n"},
        {irb::Call("", "PPC_UpdateCarryAdd", {R("r3"), R("r4"), R("ca")}), "<call>"},
        {irb::Call("cr", "PPC_PsCmpo1", {C(6), R("f1"), R("f2")}),
         "    SetCRFloatResident(ctx->cr, static_cast<uint32_t>(6) & 7u, PpcGetPs1Inline(ctx->fpr[1].d), "
         "PpcGetPs1Inline(PPC_PsFromScalarInline(ctx->fpr[2].d)));\r\n"},
        // Without a destination (the lifter's form) and without a residency there is no CR local.
        {irb::Call("", "PPC_PsCmpu0", {C(6), R("f1"), R("f2")}), "<call>"},
        {irb::Call("", "PPC_Fcmp", {C(1), R("f1"), R("f2")}), "<call>"},
        // ps_mr of a scalar widens it as the helper call does.
        {irb::Call("f2", "PPC_PsMr", {R("f3")}), "    PpcSetPairedFprInline(ctx->fpr[2], PPC_PsFromScalarInline(ctx->fpr[3].d));\r\n"},
        {irb::Call("f2", "PPC_PsMr", {R("f1")}), "    PpcSetPairedFprInline(ctx->fpr[2], ctx->fpr[1].d);\r\n"},
        {irb::Call("f2", "PPC_PsToScalar", {R("f1")}), "    ctx->fpr[2].d = PPC_PsToScalarInline(ctx->fpr[1].d);\r\n"},
        {irb::Call("f2", "PPC_PsqL", {R("r3"), C(1), C(3)}),
         "    PpcSetPairedFprInline(ctx->fpr[2], PPC_PsqLInline<1u, 3u>(ctx, ctx->gpr[3]));\r\n"},
        {irb::Call("", "PPC_PsqSt", {R("r3"), R("f1"), C(0), C(7)}),
         "    PPC_PsqStInline<0u, 7u>(ctx, ctx->gpr[3], ctx->fpr[1].d);\r\n"},
        {irb::Call("f2", "PPC_PsqL", {R("r3"), C(2), C(3)}), "<call>"},
        {irb::Call("f2", "PPC_PsqL", {R("r3"), C(0), C(8)}), "<call>"},
        {irb::Call("f2", "PPC_PsqL", {R("r3"), C(0), C(-1)}), "<call>"},
        {irb::Call("f2", "PPC_PsqL", {R("r3"), R("r4"), C(0)}), "<call>"},
        // Quantised accesses specialised on a known GQR value.
        {irb::Call("f2", "PPC_PsqLKnown_40004", {R("r3"), C(1), C(3)}),
         "    PpcSetPairedFprInline(ctx->fpr[2], PPC_PsqLKnownInline<1u, 3u, 0x00040004u>(ctx, ctx->gpr[3]));\r\n"},
        {irb::Call("f2", "PPC_PsqLKnownGuarded_00070007", {R("r3"), C(0), C(2)}),
         "    PpcSetPairedFprInline(ctx->fpr[2], gqr_entry_2_00070007 ? PPC_PsqLKnownInline<0u, 2u, 0x00070007u>(ctx, "
         "ctx->gpr[3]) : PPC_PsqLInline<0u, 2u>(ctx, ctx->gpr[3]));\r\n"},
        {irb::Call("", "PPC_PsqStKnown_00050005", {R("r3"), R("f1"), C(0), C(1)}),
         "    PPC_PsqStKnownInline<0u, 1u, 0x00050005u>(ctx, ctx->gpr[3], ctx->fpr[1].d);\r\n"},
        {irb::Call("", "PPC_PsqStKnownGuarded_00050005", {R("r3"), R("f1"), C(0), C(1)}),
         "    if (gqr_entry_1_00050005) PPC_PsqStKnownInline<0u, 1u, 0x00050005u>(ctx, ctx->gpr[3], ctx->fpr[1].d);\r\n"
         "    else PPC_PsqStInline<0u, 1u>(ctx, ctx->gpr[3], ctx->fpr[1].d);\r\n"},
        {irb::Call("", "PPC_PsqLKnown_00040004", {R("r3"), C(1), C(3)}), "<call>"},
        {irb::Call("f2", "PPC_PsqLKnown_xyz", {R("r3"), C(1), C(3)}), "<call>"},
        {irb::Call("f2", "   ", {}), "<call>"},
        {irb::Call("r3", "PPC_Addo", {R("r3"), R("r4")}), "<call>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Inline(c.Call, pairedF1), c.Expected) << irb::Text(c.Call);
    }
}

TEST(InlineHelperWriter, ScalarTableKeepsOnlyExactRowsInline) {
    const auto table = InlineHelperWriter::BuildScalarInlineCallSpecs();
    EXPECT_EQ(table.size(), 13u);
    EXPECT_EQ(InlineHelperWriter::BuildPairedInlineCallSpecs().size(), 26u);
    std::vector<std::string> outOfLine;
    for (const auto& [name, spec] : table) {
        if (!InlineHelperWriter::IsExactScalarInline(spec)) outOfLine.push_back(name);
    }
    EXPECT_EQ(outOfLine, (std::vector<std::string>{"PPC_FADDS", "PPC_FADDSNONI", "PPC_FSUBS", "PPC_FSUBSNONI", "PPC_FDIVS",
                                                   "PPC_FDIVSNONI", "PPC_FSQRT"}));
    EXPECT_EQ(InlineHelperWriter::InlineHelperSwitchKey("ppc_updatecarryshiftright"), "PPC_UPDATECARRYSHIFTRIGHT");
    EXPECT_EQ(InlineHelperWriter::InlineHelperSwitchKey("PPC_Fadds"), "");
}

// ---- Flag plan ----

std::shared_ptr<const cg::FlagElisionPlan> Plan(const ir::IrFunction& function,
                                                core::analysis::contracts::GuestAbiContractMap contracts = {}) {
    const auto representations = core::analysis::representation::RepresentationClassifier().Classify(function);
    return FlagElision::PlanFlagElision(function, *core::analysis::ssa::IrCfg::Build(function), representations,
                                        std::make_shared<const core::analysis::contracts::GuestAbiContractMap>(std::move(contracts)));
}

ir::IrInstruction Cmp(int field, ir::IrValue left, ir::IrValue right, bool isUnsigned = false) {
    return ir::IrSetCrField{field, std::move(left), std::move(right), isUnsigned};
}

// `head` in the entry block, `extra` single-successor blocks, then the block holding `beforeBranch`
// and a branch on cr0 `condition` (so a compare in `head` lies extra + 1 blocks back); both exits
// set cr0 again, so it is dead after the branch unless `readAfter`.
ir::IrFunction Diamond(std::vector<ir::IrInstruction> head, std::vector<ir::IrInstruction> beforeBranch, int extra,
                       std::string condition = "bgt", bool readAfter = false) {
    std::vector<ir::IrBasicBlock> blocks;
    head.push_back(irb::Jmp("0x10"));
    blocks.push_back(irb::Block("0x0", std::move(head)));
    for (int i = 1; i <= extra; ++i) {
        blocks.push_back(irb::Block("0x" + std::to_string(i * 10), {irb::Note(), irb::Jmp("0x" + std::to_string(i * 10 + 10))}));
    }
    beforeBranch.push_back(irb::Br("0x800", "0x900", "cr0", condition));
    blocks.push_back(irb::Block("0x" + std::to_string(extra * 10 + 10), std::move(beforeBranch)));
    blocks.push_back(irb::Block("0x800", {readAfter ? irb::Br("0x900", "0x900", "cr0", "beq") : irb::Jmp("0x900")}));
    blocks.push_back(irb::Block("0x900", {Cmp(0, C(0), C(0)), irb::Ret()}));
    return irb::Function("0x0", std::move(blocks));
}

TEST(FlagElision, FusesACompareUpToThreeBlocksBeforeItsBranch) {
    for (int hops = 1; hops <= 3; ++hops) {
        const auto plan = Plan(Diamond({Cmp(0, R("r3"), R("r4"), true)}, {}, hops - 1, "ble"));
        ASSERT_EQ(plan->FusedBranches.size(), 1u) << hops;
        const cg::FusedCompare& fused = plan->FusedBranches.begin()->second;
        EXPECT_TRUE(fused.IsUnsigned);
        EXPECT_FALSE(fused.IsFloat);
        EXPECT_EQ(fused.Comparison, cg::FusedComparison::LessOrEqual);
        EXPECT_TRUE(plan->SuppressedInstructions.contains({"0x0", 0})) << hops;
        WriterContext w;
        EXPECT_EQ(FlagElision::FusedConditionExpression(fused, w.Context, {}),
                  "(static_cast<uint32_t>(ctx->gpr[3]) <= static_cast<uint32_t>(ctx->gpr[4]))");
    }
    EXPECT_EQ(Plan(Diamond({}, {Cmp(0, R("r3"), R("r4"))}, 0))->FusedBranches.size(), 1u);
    EXPECT_TRUE(Plan(Diamond({Cmp(0, R("r3"), R("r4"))}, {}, 3))->FusedBranches.empty());
    // A float compare fuses in its own block only; "bge" is true for NaN operands.
    EXPECT_TRUE(Plan(Diamond({Cmp(0, R("f1"), R("f2"))}, {}, 0))->FusedBranches.empty());
    const auto floatPlan = Plan(Diamond({}, {Cmp(0, R("f1"), R("f2"))}, 0, "bge"));
    ASSERT_EQ(floatPlan->FusedBranches.size(), 1u);
    WriterContext w;
    cg::PairedState paired;
    paired.Set("f2", true);
    EXPECT_EQ(FlagElision::FusedConditionExpression(floatPlan->FusedBranches.begin()->second, w.Context, paired),
              "(!(ctx->fpr[1].d < PPC_PsToScalarInline(ctx->fpr[2].d)))");
}

TEST(FlagElision, KeepsWhatIsReadOrDisturbed) {
    // The field read after the branch: nothing fused, nothing dropped.
    const auto live = Plan(Diamond({Cmp(0, R("r3"), R("r4"))}, {}, 0, "bgt", true));
    EXPECT_TRUE(live->FusedBranches.empty());
    EXPECT_FALSE(live->SuppressedInstructions.contains({"0x0", 0}));
    // Bit 3 (SO) cannot be a comparison.
    EXPECT_TRUE(Plan(Diamond({Cmp(0, R("r3"), R("r4"))}, {}, 0, "bso"))->FusedBranches.empty());
    // In between: an operand written (any version), the field, a "crb" bit, the whole CR, a call.
    for (const ir::IrInstruction& between :
         {irb::Bin("r3_7", R("r3"), "add", C(1)), irb::Assign("cr0", C(2)), irb::Assign("crb2", C(1)),
          irb::Assign("r6", R("cr")), irb::Call("", "0x80001000", {})}) {
        EXPECT_TRUE(Plan(Diamond({Cmp(0, R("r3"), R("r4"))}, {between}, 0))->FusedBranches.empty()) << irb::Text(between);
    }
    // ...but not a trace, a comment, another field or an unrelated register.
    for (const ir::IrInstruction& between : {irb::Note(), Cmp(1, R("r5"), C(0)), irb::Bin("r5", R("r3"), "add", C(1))}) {
        EXPECT_EQ(Plan(Diamond({Cmp(0, R("r3"), R("r4"))}, {between}, 0))->FusedBranches.size(), 1u) << irb::Text(between);
    }
}

TEST(FlagElision, DropsDeadFieldsCarriesAndLinkRegisters) {
    // A field set twice; a carry updated twice; the function's exit keeps the last of each.
    const auto twice = Plan(irb::OneBlock({Cmp(3, R("r3"), R("r4")), Cmp(3, R("r4"), R("r3")),
                                           irb::Call("xer", "PPC_UpdateCarryAdd", {R("r3"), R("r4"), C(0)}),
                                           irb::Call("xer", "PPC_UpdateCarrySub", {R("r3"), R("r4")})}));
    EXPECT_EQ(twice->SuppressedInstructions, (std::set<cg::InstructionKey>{{"0x100", 0}, {"0x100", 2}}));
    // Read by the carry reader in between: kept.
    EXPECT_TRUE(Plan(irb::OneBlock({irb::Call("xer", "PPC_UpdateCarryAdd", {R("r3"), R("r4"), C(0)}),
                                    irb::Call("ca", "PPC_GetCarry", {}),
                                    irb::Call("xer", "PPC_UpdateCarrySub", {R("r3"), R("r4")})}))
                    ->SuppressedInstructions.empty());
    // A field read only by a callee, across a call: kept while the callee's contract reads it
    // (or nothing is known about it), dropped when the contract says it does not.
    const auto reader = irb::Function("0x0", {irb::Block("0x0", {irb::Br("0x10", "0x20", "cr2", "bgt")}),
                                              irb::Block("0x10", {irb::Ret()}), irb::Block("0x20", {irb::Ret()})});
    const auto ignorer = irb::OneBlock({irb::Assign("r3", C(1))});
    const auto acrossCall = [](const char* callee) {
        return irb::OneBlock({Cmp(2, R("r3"), R("r4")), irb::Assign("lr", C(0x80001234)), irb::Call("", callee, {}),
                              irb::Assign("lr", C(0x80001238)), irb::Call("", callee, {}), Cmp(2, C(0), C(0))});
    };
    core::analysis::contracts::GuestAbiContractMap contracts{
        {0x80005000u, core::analysis::contracts::GuestAbiContractAnalyzer::Analyze(reader)},
        {0x80006000u, core::analysis::contracts::GuestAbiContractAnalyzer::Analyze(ignorer)}};
    EXPECT_EQ(Plan(acrossCall("0x80005000"), contracts)->SuppressedInstructions,
              (std::set<cg::InstructionKey>{{"0x100", 1}}));
    EXPECT_TRUE(Plan(acrossCall("0x80007000"), contracts)->SuppressedInstructions.empty());
    EXPECT_EQ(Plan(acrossCall("0x80006000"), contracts)->SuppressedInstructions,
              (std::set<cg::InstructionKey>{{"0x100", 0}, {"0x100", 1}}));
    // The last lr stays: the callee leaves lr alone, so lr is the return address afterwards.
    // Nothing to do: the shared empty plan.
    EXPECT_EQ(Plan(irb::OneBlock({irb::Assign("r3", C(1))})), cg::FlagElisionPlan::Empty());
}

TEST(FlagElision, ParsesRawConditionsAndBuildsMasks) {
    const auto raw = FlagElision::TryParseRawCrBitTest("((true) && ((GetCRBit(ctx, 9, 2) == false)))");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->Field, 1);
    EXPECT_EQ(raw->Bit, 2);
    EXPECT_FALSE(raw->Polarity);
    EXPECT_FALSE(FlagElision::TryParseRawCrBitTest("((true) && ((GetCRBit(ctx, 1, 4) == true)))"));
    EXPECT_FALSE(FlagElision::TryParseRawCrBitTest("GetCRBit(ctx, 1, 2)"));
    const auto function = irb::OneBlock({irb::Note(), irb::Note(), irb::Note()});
    cg::FlagElisionPlan plan;
    plan.SuppressedInstructions = {{"0x100", 1}, {"0x100", 5}, {"0x100", -1}};
    const auto masks = FlagElision::BuildSuppressedInstructionMasks(function, plan);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks.at("0x100"), (std::vector<bool>{false, true, false, false, false, true}));
}

}  // namespace
}  // namespace kavrel::testing::codegen
