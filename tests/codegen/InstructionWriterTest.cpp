/*
 * Checks the C++ text that InstructionWriter emits for single IR instructions, one instruction at
 * a time, each at site "0x100". The three-argument Write shares one writer context and
 * paired-state tracker across calls. Later expectations in a test therefore depend on the paired
 * flags, known constants and representations that earlier steps left behind. Register names map to
 * ctx fields by their base name with any SSA suffix dropped, so r4_0 becomes ctx->gpr[4]. Names
 * that are not registers, such as hw_1, are written as locals.
 */
#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/Errors.h"
#include "core/codegen/InstructionWriter.h"
#include "support/ErrorAssertions.h"

namespace kavrel::testing::codegen {
namespace {

using cg::InstructionWriter;
using irb::C;
using irb::R;
namespace ir = core::ir;

// Writes through the caller's context and paired state and returns only the emitted text. Flags
// changed by this instruction are seen by the next call.
std::string Write(const ir::IrInstruction& instruction, cg::PairedState& paired, WriterContext& w) {
    std::string body;
    InstructionWriter::EmitInstruction(w.Context, cg::InstructionSite{"0x100"}, instruction, body, paired);
    return body;
}

// Uses a fresh context and paired state, so nothing carries over between one-off calls.
std::string Write(const ir::IrInstruction& instruction) {
    WriterContext w;
    cg::PairedState paired;
    return Write(instruction, paired, w);
}

TEST(InstructionWriterTest, BinaryOperatorsFollowTheOperatorTable) {
    struct Case {
        const char* op;
        ir::IrValue right;
        const char* expected;
    };
    // Every case writes r3 from r4. rotl, divu, mulhwu and ppc_sraw cast their operands to
    // uint32_t. sar casts to int32_t so the shift is arithmetic. add keeps a negative constant as
    // written.
    const Case cases[] = {
        {"add", C(-8), "    ctx->gpr[3] = (ctx->gpr[4] + -8);\r\n"},
        {"andc", R("r5"), "    ctx->gpr[3] = (ctx->gpr[4] & ~ctx->gpr[5]);\r\n"},
        {"nor", R("r5"), "    ctx->gpr[3] = ~(ctx->gpr[4] | ctx->gpr[5]);\r\n"},
        {"sar", C(31), "    ctx->gpr[3] = (static_cast<int32_t>(ctx->gpr[4]) >> 31);\r\n"},
        {"rotl", C(3), "    ctx->gpr[3] = PpcRotl32Inline(static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(3));\r\n"},
        {"divu", R("r5"), "    ctx->gpr[3] = PPC_Divwu(static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(ctx->gpr[5]));\r\n"},
        {"mulhwu", R("r5"),
         "    ctx->gpr[3] = (static_cast<uint32_t>((static_cast<uint64_t>(ctx->gpr[4]) * static_cast<uint64_t>(ctx->gpr[5])) >> 32));\r\n"},
        {"sext", C(16), "    ctx->gpr[3] = (static_cast<int32_t>(static_cast<int16_t>(ctx->gpr[4])));\r\n"},
        // A width that is no constant reads as 8 bits.
        {"sext", R("r5"), "    ctx->gpr[3] = (static_cast<int32_t>(static_cast<int8_t>(ctx->gpr[4])));\r\n"},
        {"sext", C(32), "    ctx->gpr[3] = (static_cast<int32_t>(ctx->gpr[4]));\r\n"},
        {"not", C(0), "    ctx->gpr[3] = ~(ctx->gpr[4]);\r\n"},
        {"ppc_sraw", R("r5"), "    ctx->gpr[3] = PPC_Sraw(static_cast<uint32_t>(ctx->gpr[4]), static_cast<uint32_t>(ctx->gpr[5]));\r\n"},
    };
    // The destination r3_1 and source r4_0 are SSA versions, and both land in ctx->gpr with the
    // suffix dropped.
    for (const Case& c : cases) {
        EXPECT_EQ(Write(irb::Bin("r3_1", R("r4_0"), c.op, c.right)), c.expected) << c.op;
    }
    // Float operators work on the .d view of the FPR. frsp rounds through single precision and
    // widens back to double.
    EXPECT_EQ(Write(irb::Bin("f1_1", R("f2"), "fabs", C(0))), "    ctx->fpr[1].d = std::fabs(ctx->fpr[2].d);\r\n");
    EXPECT_EQ(Write(irb::Bin("f1_1", R("f2"), "frsp", C(0))),
              "    ctx->fpr[1].d = static_cast<double>(PpcForceSingleValueInline(ctx->fpr[2].d));\r\n");
}

TEST(InstructionWriterTest, AnUnknownOperatorIsAnArgumentOutOfRangeErrorNamingIt) {
    // ThrownMessage gives the caught error's text. The exact wording, the parameter name Op and
    // the offending operator are all fixed here.
    EXPECT_EQ(ThrownMessage<core::ArgumentOutOfRangeError>([] { Write(irb::Bin("r3", R("r4"), "bogus", C(1))); }),
              "Specified argument was out of the range of valid values. (Parameter 'Op')\n"
              "Actual value was bogus.");
}

TEST(InstructionWriterTest, PhisAndTracesWriteNothingAndPairedFlagsFollowTheValues) {
    WriterContext w;
    cg::PairedState paired;
    paired.Set("f2", true);
    // The phi has one source, f2_1 from block 0x100, and emits nothing. f2's paired flag does not
    // flow through it to f1, as the check after the trace shows.
    const ir::IrInstruction phi = ir::IrPhi{"f1_3", ir::MakeIrPhiSources(ir::IrPhiSourceMap{{"0x100", "f2_1"}})};
    EXPECT_EQ(Write(phi, paired, w), "");
    EXPECT_EQ(Write(ir::IrTracePpc{0x80001000u, "li r3, 1", "0x38600001"}, paired, w), "");
    EXPECT_FALSE(paired.IsPaired("f1"));
    // A plain copy writes the raw double and hands f2's paired flag to f1.
    EXPECT_EQ(Write(irb::Assign("f1_1", R("f2_0")), paired, w), "    ctx->fpr[1].d = ctx->fpr[2].d;\r\n");
    // Paired status is kept per register base, so any SSA version of f1 reports it.
    EXPECT_TRUE(paired.IsPaired("f1_4"));
    // A paired operand of a scalar operation is converted first, and the result is scalar.
    EXPECT_EQ(Write(irb::Bin("f3", R("f1"), "fdiv", R("f4")), paired, w),
              "    ctx->fpr[3].d = (PPC_PsToScalarInline(ctx->fpr[1].d) / ctx->fpr[4].d);\r\n");
    // The division narrows the paired operand, and its destination is scalar.
    EXPECT_FALSE(paired.IsPaired("f3"));
    // Assigning a constant clears f1's paired flag again.
    Write(irb::Assign("f1_2", C(0)), paired, w);
    EXPECT_FALSE(paired.IsPaired("f1"));
}

TEST(InstructionWriterTest, CrFieldSetsCompareSignedUnsignedOrAsFloats) {
    // A compare with no unsigned flag casts both sides to int32_t. The constant -1 keeps its sign.
    EXPECT_EQ(Write(irb::Cmp(0, R("r3_1"), C(-1))),
              "    SetCR(ctx, 0, static_cast<int32_t>(ctx->gpr[3]), static_cast<int32_t>(-1));\r\n");
    // The fourth field set to true selects uint32_t casts for field 7.
    EXPECT_EQ(Write(ir::IrSetCrField{7, R("r9"), C(4095), true}),
              "    SetCR(ctx, 7, static_cast<uint32_t>(ctx->gpr[9]), static_cast<uint32_t>(4095));\r\n");
    // FPR operands switch to SetCRFloat on the doubles.
    EXPECT_EQ(Write(irb::Cmp(1, R("f1"), R("f2"))), "    SetCRFloat(ctx, 1, ctx->fpr[1].d, ctx->fpr[2].d);\r\n");
}

TEST(InstructionWriterTest, UndefinedInstructionsTrapWithAnEscapedMessage) {
    // With no detail, the message is just the escaped disassembly text, here empty.
    EXPECT_EQ(Write(ir::IrUndefined{0x80001234u, 0x7C0004ACu, "", std::nullopt}),
              "    UNDEFINED(0x80001234u, 0x7C0004ACu, \"\");\r\n");
    // The detail follows after " | ", and quotes are escaped. The newline becomes \x0A, and the
    // literal is then split, because a hex escape would otherwise absorb the hex digit 'b' that
    // follows.
    EXPECT_EQ(Write(ir::IrUndefined{0x80001234u, 0x7C0004ACu, "sync \"x\"", std::string("no\nbad")}),
              "    UNDEFINED(0x80001234u, 0x7C0004ACu, \"sync \\\"x\\\" | no\\x0A\" \"bad\");\r\n");
}

TEST(InstructionWriterTest, CommentsStayOnOneLine) {
    // Quotes and backslashes in a note are escaped like string contents.
    EXPECT_EQ(Write(irb::Note("say \"hi\" \\ now")), "    // say \\\"hi\\\" \\\\ now\r\n");
    // CR and LF become hex escapes, so the comment stays on one line.
    EXPECT_EQ(Write(irb::Note("two\r\nlines")), "    // two\\x0D\\x0Alines\r\n");
    // A final backslash would splice the next line into the comment.
    EXPECT_EQ(Write(irb::Note("ends in \\")), "    // ends in \\\\x5C\r\n");
}

TEST(InstructionWriterTest, BranchConditions) {
    WriterContext w;
    struct Case {
        const char* condition;
        const char* conditionRegister;
        const char* expected;
    };
    // Field f, bit b tests mask 1 << (31 - (4f + b)). For beq on cr6 that is 31 - 26 = 5, giving
    // 0x20. For bns on cr7 it is 31 - 31 = 0, giving 0x1. Condition names match in any case, and
    // SSA suffixes on cr6_3 and ctr_2 are dropped.
    const Case cases[] = {
        {"beq", "cr6", "((ctx->cr & 0x00000020u) != 0)"},
        {"bne", "cr6_3", "((ctx->cr & 0x00000020u) == 0)"},
        {"BLT", "cr0", "((ctx->cr & 0x80000000u) != 0)"},
        {"bns", "cr7", "((ctx->cr & 0x00000001u) == 0)"},
        {"bdnz", "ctr", "(ctx->ctr != 0)"},
        {"bdz", "ctr_2", "(ctx->ctr == 0)"},
        {"raw", "GetCRBit(ctx, 6) && (ctx->ctr != 0)", "GetCRBit(ctx, 6) && (ctx->ctr != 0)"},
        // A CR field without a bit test reads the field and tests it like any value.
        {"bdnz", "cr1", "(((ctx->cr >> 24) & 0xF) != 0)"},
    };
    // "raw" passes the register string through unchanged as the whole expression.
    for (const Case& c : cases) {
        EXPECT_EQ(InstructionWriter::ToCondition(c.condition, c.conditionRegister, w.Context), c.expected)
            << c.condition << " " << c.conditionRegister;
    }
}

TEST(InstructionWriterTest, MemoryAccessesUseTheFlatHelpersByWidthAndKind) {
    WriterContext w;
    cg::PairedState paired;
    paired.Set("f1", true);
    const auto write = [&](const ir::IrInstruction& i) { return Write(i, paired, w); };
    // The width picks the helper, and the address is base plus displacement.
    EXPECT_EQ(write(ir::IrLoad{"r3_1", ir::IrAddress{"r4_0", -8}, 2}),
              "    ctx->gpr[3] = MemoryInline::FlatRead16((ctx->gpr[4] + -8));\r\n");
    // An FPR destination with width 4 reads a single-precision float into .d.
    EXPECT_EQ(write(ir::IrLoad{"f2", ir::IrAddress{"r4", 0}, 4}),
              "    ctx->fpr[2].d = MemoryInline::FlatReadFloat32(ctx->gpr[4]);\r\n");
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"r4", 4}, R("r5"), 1}),
              "    MemoryInline::FlatWrite8((ctx->gpr[4] + 4), static_cast<uint8_t>(ctx->gpr[5]));\r\n");
    // A paired FPR stored as a single writes its first slot.
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"r4", 0}, R("f1"), 4}),
              "    MemoryInline::FlatWriteFloat32(ctx->gpr[4], PPC_PsToScalarInline(ctx->fpr[1].d));\r\n");
    // ... and as a double too: stfd stores ps0's double, never the packed pair.
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"r4", 0}, R("f1"), 8}),
              "    MemoryInline::FlatWriteFloat64(ctx->gpr[4], PPC_PsToScalarInline(ctx->fpr[1].d));\r\n");
    // An 8-byte GPR store casts the value to uint64_t.
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"r4", 0}, R("r5"), 8}),
              "    MemoryInline::FlatWrite64(ctx->gpr[4], static_cast<uint64_t>(ctx->gpr[5]));\r\n");
    // Stack addresses are RAM.
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"r1_1", 8}, R("r31"), 4}),
              "    MemoryInline::FlatWriteRam32((ctx->gpr[1] + 8), ctx->gpr[31]);\r\n");
    // Known constant bases: the hardware window is read through the checked helper, proven RAM
    // stores take the RAM form.
    w.Context.KnownConstants.insert({"hw_1", 0xCC003000u});
    // ram_1's four bytes end at 0xCBFFFFFF, but edge_1's run on to 0xCC000001. Only the former is
    // written in the RAM form below.
    w.Context.KnownConstants.insert({"ram_1", 0xCBFFFFFCu});
    w.Context.KnownConstants.insert({"edge_1", 0xCBFFFFFEu});
    // The known constant picks the checked Memory::Read16, but the base is still emitted as the
    // local hw_1, not folded to its value.
    EXPECT_EQ(write(ir::IrLoad{"r3", ir::IrAddress{"hw_1", 2}, 2}), "    ctx->gpr[3] = Memory::Read16((hw_1 + 2));\r\n");
    EXPECT_EQ(write(ir::IrLoad{"r3", ir::IrAddress{"unknown_1", 2}, 2}),
              "    ctx->gpr[3] = MemoryInline::FlatRead16((unknown_1 + 2));\r\n");
    // The float test comes before the hardware window.
    w.Representations.Unify("value", core::analysis::representation::ValueRepresentation::Float());
    // Once "value" is unified as Float, the float load wins even at the hardware address, and its
    // destination is the local value_1.
    EXPECT_EQ(write(ir::IrLoad{"value_1", ir::IrAddress{"hw_1", 0}, 4}),
              "    value_1 = MemoryInline::FlatReadFloat32(hw_1);\r\n");
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"ram_1", 0}, R("r5"), 4}),
              "    MemoryInline::FlatWriteRam32(ram_1, ctx->gpr[5]);\r\n");
    // The store straddles the RAM end, so it falls back to the plain flat helper.
    EXPECT_EQ(write(ir::IrStore{ir::IrAddress{"edge_1", 0}, R("r5"), 4}),
              "    MemoryInline::FlatWrite32(edge_1, ctx->gpr[5]);\r\n");
}

TEST(InstructionWriterTest, CallsByTargetKind) {
    WriterContext w;
    // The generic helper calls (inline expansion has its own tests).
    w.Context.Options.InlineRuntimeHelpers = false;
    cg::PairedState paired;
    paired.Set("f1", true);
    // A hex target becomes InvokeDirectCpu, templated on the address.
    EXPECT_EQ(Write(irb::Call("", "0x80001234", {}), paired, w), "    InvokeDirectCpu<0x80001234u>(ctx);\r\n");
    EXPECT_FALSE(paired.IsPaired("f1"));
    // Each direct call target written is recorded in the context.
    EXPECT_EQ(w.Context.EmittedDirectCallTargets, (std::set<std::uint32_t>{0x80001234u}));
    // A named target is called with ctx and nothing else.
    EXPECT_EQ(Write(irb::Call("", "func_my_helper", {}), paired, w), "    func_my_helper(ctx);\r\n");
    // Helper results go to the destination register, and constant arguments pass unchanged.
    EXPECT_EQ(Write(irb::Call("r3_2", "PPC_Addo", {R("r4"), C(1)}), paired, w),
              "    ctx->gpr[3] = PPC_Addo(ctx->gpr[4], 1);\r\n");
    // The earlier call cleared f1, and f2 was never set. Both scalars are widened, and f4 is then
    // marked paired.
    EXPECT_EQ(Write(irb::Call("f4", "PPC_PsAdd", {R("f1"), R("f2")}), paired, w),
              "    PpcSetPairedFprInline(ctx->fpr[4], PPC_PsAdd(PPC_PsFromScalarInline(ctx->fpr[1].d), "
              "PPC_PsFromScalarInline(ctx->fpr[2].d)));\r\n");
    EXPECT_TRUE(paired.IsPaired("f4"));
    // A scalar helper narrows the paired f4 and leaves the unpaired operands alone.
    EXPECT_EQ(Write(irb::Call("f5", "PPC_Fmadds", {R("f4"), R("f2"), R("f3")}), paired, w),
              "    ctx->fpr[5].d = PPC_Fmadds(PPC_PsToScalarInline(ctx->fpr[4].d), ctx->fpr[2].d, ctx->fpr[3].d);\r\n");
    // A paired consumer's integer operands (address, w, i) are not converted.
    EXPECT_EQ(Write(irb::Call("", "PPC_PsqSt", {R("r4"), R("f4"), C(0), C(3)}), paired, w),
              "    PPC_PsqSt(ctx->gpr[4], ctx->fpr[4].d, 0, 3);\r\n");
    // stfiwx stores a pair's ps0 double's low word; an integer operand is left alone.
    EXPECT_EQ(Write(irb::Call("", "PPC_Stfiwx", {R("r4"), R("f4")}), paired, w),
              "    PPC_Stfiwx(ctx->gpr[4], PPC_PsToScalarInline(ctx->fpr[4].d));\r\n");
    // f1 is marked again so that the indirect call's clearing can be observed.
    paired.Set("f1", true);
    EXPECT_EQ(Write(ir::IrIndirectCall{"", R("ctr"), ir::EmptyIrValueList()}, paired, w),
              "    InvokeIndirectCpu(ctx->ctr, ctx);\r\n");
    EXPECT_FALSE(paired.IsPaired("f1"));  // whatever the callee was, f1 comes back a double
    // An indirect jump hands control off and then returns from the emitted function.
    EXPECT_EQ(Write(irb::IndirectJump("ctr_1"), paired, w), "    InvokeIndirectJump(ctx->ctr, ctx);\r\n    return;\r\n");
}

}  // namespace
}  // namespace kavrel::testing::codegen
