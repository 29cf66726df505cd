// The C++ of the resolved accesses the range lowering produces: range resolution, single loads
// and stores, adjacent pairs with their element-wise fallback, and the quantised forms (generic,
// known GQR, guarded). Whether the text behaves like the guest is the differential's job
// (tests/codegen/differential); these pin the shapes.

#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/codegen/InstructionWriter.h"

namespace kavrel::testing::codegen {
namespace {

using irb::R;
namespace ir = core::ir;

// Emits one instruction at the fixed site "0x100" into a fresh string, so each expectation sees
// only that instruction's text. The paired-state tracker is passed in and shared across calls, so
// a test can observe how each emitted instruction changes it.
std::string WriteResolved(const ir::IrInstruction& instruction, cg::PairedState& paired, WriterContext& w) {
    std::string body;
    cg::InstructionWriter::EmitInstruction(w.Context, cg::InstructionSite{"0x100"}, instruction, body, paired);
    return body;
}

// Builds the address operand of a resolved access from a base name and a signed byte offset. The
// expectations show it printed as (ctx->gpr[N] + offset), or as the bare register when the offset
// is zero.
ir::IrAddress AddressAt(std::string base, std::int32_t offset) { return ir::IrAddress{std::move(base), offset}; }

TEST(ResolvedAccessEmission, RangesAndSingleElements) {
    WriterContext w;
    cg::PairedState paired;
    // f2 starts paired so the single-precision load below can be seen to clear the flag.
    paired.Set("f2", true);
    const auto write = [&](const ir::IrInstruction& i) { return WriteResolved(i, paired, w); };
    // The base plus the signed offset is passed as the guest address, so -8 prints as "+ -8". The
    // length 40 becomes the literal 40u, and the two flags are passed through in order. A
    // versioned name such as r3_1 maps to its guest register, ctx->gpr[3].
    EXPECT_EQ(write(ir::IrResolveGuestMemoryRange{"guest_range_0", R("r3_1"), -8, 40, true, false}),
              "    guest_range_0 = MemoryInline::ResolveRangeHost((ctx->gpr[3] + -8), 0, 40u, true, false);\r\n");
    // A temporary base is used by its own name, and a zero offset adds nothing.
    EXPECT_EQ(write(ir::IrResolveGuestMemoryRange{"guest_range_1", R("t1"), 0, 8, false, true}),
              "    guest_range_1 = MemoryInline::ResolveRangeHost(t1, 0, 8u, false, true);\r\n");
    // A load passes the range, its offset inside the range as an unsigned literal (12u), and the
    // guest address. Width 2 into a GPR selects the 16-bit reader.
    EXPECT_EQ(write(ir::IrResolvedLoad{"r4", "guest_range_0", AddressAt("r3", 4), 12, 2}),
              "    ctx->gpr[4] = MemoryInline::ReadResolved16(guest_range_0, 12u, (ctx->gpr[3] + 4));\r\n");
    // Width 4 into an FPR selects the single-precision reader, and the result goes to the .d
    // member.
    EXPECT_EQ(write(ir::IrResolvedLoad{"f2", "guest_range_0", AddressAt("r3", 0), 8, 4}),
              "    ctx->fpr[2].d = MemoryInline::ReadResolvedFloat32(guest_range_0, 8u, ctx->gpr[3]);\r\n");
    // Loading a scalar into f2 makes it unpaired again.
    EXPECT_FALSE(paired.IsPaired("f2"));
    // f2 is marked paired again so the store below takes the pair-to-scalar path.
    paired.Set("f2", true);
    // A paired FPR stored as a single writes its first slot; narrow integers are cast to the width.
    EXPECT_EQ(write(ir::IrResolvedStore{"guest_range_1", AddressAt("r3", 0), 0, R("f2"), 4}),
              "    MemoryInline::WriteResolvedFloat32(guest_range_1, 0u, ctx->gpr[3], PPC_PsToScalarInline(ctx->fpr[2].d));\r\n");
    // For a 1-byte store, the source register is cast to uint8_t before the write.
    EXPECT_EQ(write(ir::IrResolvedStore{"guest_range_1", AddressAt("r3", 1), 1, R("r5"), 1}),
              "    MemoryInline::WriteResolved8(guest_range_1, 1u, (ctx->gpr[3] + 1), static_cast<uint8_t>(ctx->gpr[5]));\r\n");
    // For an 8-byte store, the cast is to uint64_t and the 64-bit writer is used.
    EXPECT_EQ(write(ir::IrResolvedStore{"guest_range_1", AddressAt("r3", 8), 8, R("r5"), 8}),
              "    MemoryInline::WriteResolved64(guest_range_1, 8u, (ctx->gpr[3] + 8), static_cast<uint64_t>(ctx->gpr[5]));\r\n");
}

// An ascending pair first tries one combined read of both elements at range offset 0. When that
// read reports invalid, it falls back to two single reads at range offsets 0 and 4, each with its
// own guest address.
TEST(ResolvedAccessEmission, LoadPairs) {
    WriterContext w;
    cg::PairedState paired;
    // f1 starts paired; the float destination of the pair load must clear it, which the end of the
    // test checks.
    paired.Set("f1", true);
    EXPECT_EQ(WriteResolved(ir::IrResolvedLoadPair{"r4", "r5", "guest_range_0", AddressAt("r3", 0), AddressAt("r3", 4), 0, 4, false}, paired, w),
              "    {\r\n"
              "        const auto resolved_pair = MemoryInline::ReadResolvedPair32(guest_range_0, 0u);\r\n"
              "        if (resolved_pair.valid) {\r\n"
              "            ctx->gpr[4] = resolved_pair.first;\r\n"
              "            ctx->gpr[5] = resolved_pair.second;\r\n"
              "        } else {\r\n"
              "            ctx->gpr[4] = MemoryInline::ReadResolved32(guest_range_0, 0u, ctx->gpr[3]);\r\n"
              "            ctx->gpr[5] = MemoryInline::ReadResolved32(guest_range_0, 4u, (ctx->gpr[3] + 4));\r\n"
              "        }\r\n"
              "    }\r\n");
    // Descending: the first destination reads the upper element; floats are widened from singles.
    EXPECT_EQ(WriteResolved(ir::IrResolvedLoadPair{"f1", "r5", "guest_range_0", AddressAt("r3", 4), AddressAt("r3", 0), 0, 4, true}, paired,
                    w),
              "    {\r\n"
              "        const auto resolved_pair = MemoryInline::ReadResolvedPair32(guest_range_0, 0u);\r\n"
              "        if (resolved_pair.valid) {\r\n"
              "            ctx->fpr[1].d = PpcBitCastToDoubleInline(PpcConvertToDoubleBitsInline(resolved_pair.second));\r\n"
              "            ctx->gpr[5] = resolved_pair.first;\r\n"
              "        } else {\r\n"
              "            ctx->fpr[1].d = MemoryInline::ReadResolvedFloat32(guest_range_0, 4u, (ctx->gpr[3] + 4));\r\n"
              "            ctx->gpr[5] = MemoryInline::ReadResolved32(guest_range_0, 0u, ctx->gpr[3]);\r\n"
              "        }\r\n"
              "    }\r\n");
    // After the pair load wrote a single into f1, f1 is a scalar.
    EXPECT_FALSE(paired.IsPaired("f1"));
}

// The combined store packs the first source into the high half and the second into the low half.
// Each source is truncated to the element width first, and the result is a 64-bit value for 4-byte
// elements. When the pair writer returns false, the same values are written element by element.
TEST(ResolvedAccessEmission, StorePairs) {
    WriterContext w;
    cg::PairedState paired;
    // r4 lands in bits 63..32 and r5 in bits 31..0. The fallback writes r4 at range offset 0 and
    // r5 at offset 4.
    EXPECT_EQ(WriteResolved(ir::IrResolvedStorePair{"guest_range_0", AddressAt("r3", 0), AddressAt("r3", 4), 0, R("r4"), R("r5"), 4, false},
                    paired, w),
              "    if (!MemoryInline::WriteResolvedPair32(guest_range_0, 0u, ((static_cast<uint64_t>(static_cast<uint32_t>(ctx->gpr[4])) << 32) | static_cast<uint32_t>(ctx->gpr[5])))) {\r\n"
              "        MemoryInline::WriteResolved32(guest_range_0, 0u, ctx->gpr[3], ctx->gpr[4]);\r\n"
              "        MemoryInline::WriteResolved32(guest_range_0, 4u, (ctx->gpr[3] + 4), ctx->gpr[5]);\r\n"
              "    }\r\n");
    // Descending: the second source is the high half.
    EXPECT_EQ(WriteResolved(ir::IrResolvedStorePair{"guest_range_0", AddressAt("r3", 2), AddressAt("r3", 0), 0, R("r4"), R("r5"), 2, true},
                    paired, w),
              "    if (!MemoryInline::WriteResolvedPair16(guest_range_0, 0u, ((static_cast<uint32_t>(static_cast<uint16_t>(ctx->gpr[5])) << 16) | static_cast<uint16_t>(ctx->gpr[4])))) {\r\n"
              "        MemoryInline::WriteResolved16(guest_range_0, 2u, (ctx->gpr[3] + 2), ctx->gpr[4]);\r\n"
              "        MemoryInline::WriteResolved16(guest_range_0, 0u, ctx->gpr[3], ctx->gpr[5]);\r\n"
              "    }\r\n");
    // A float element is narrowed as a single store narrows it: the pair is written element-wise.
    paired.Set("f2", true);
    // No combined write is attempted here. The scalar f1 is written directly, and the paired f2
    // goes through PPC_PsToScalarInline first.
    EXPECT_EQ(WriteResolved(ir::IrResolvedStorePair{"guest_range_0", AddressAt("r3", 0), AddressAt("r3", 4), 0, R("f1"), R("f2"), 4, false},
                    paired, w),
              "    MemoryInline::WriteResolvedFloat32(guest_range_0, 0u, ctx->gpr[3], ctx->fpr[1].d);\r\n"
              "    MemoryInline::WriteResolvedFloat32(guest_range_0, 4u, (ctx->gpr[3] + 4), PPC_PsToScalarInline(ctx->fpr[2].d));\r\n");
}

// Covers three forms of the quantised load and store. The generic form takes two template numbers.
// The known form adds the known value as a third template argument. The guarded form tests a
// per-entry flag and chooses between the known and the generic call.
TEST(ResolvedAccessEmission, QuantisedAccesses) {
    WriterContext w;
    cg::PairedState paired;
    const auto write = [&](const ir::IrInstruction& i) { return WriteResolved(i, paired, w); };
    // The two numbers after the range offset become the template arguments 0u and 2u. With no
    // known value, the generic resolved form is emitted.
    EXPECT_EQ(write(ir::IrResolvedPsqLoad{"f1", "guest_range_0", R("r3"), 8, 0, 2, std::nullopt, false}),
              "    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLResolvedInline<0u, 2u>(ctx, guest_range_0, 8u, ctx->gpr[3]));\r\n");
    // A quantised load leaves its destination paired, the opposite of the scalar loads in the
    // earlier tests.
    EXPECT_TRUE(paired.IsPaired("f1"));
    // With a known value and no guard, the known form is emitted unconditionally.
    EXPECT_EQ(write(ir::IrResolvedPsqLoad{"f1", "guest_range_0", R("r3"), 0, 1, 7, 0x00040004u, false}),
              "    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLKnownResolvedInline<1u, 7u, 0x00040004u>(ctx, guest_range_0, 0u, ctx->gpr[3]));\r\n");
    // The flag name joins the second template number with the known value as eight upper-case hex
    // digits: 5 and 0x0007000A give gqr_entry_5_0007000A.
    EXPECT_EQ(write(ir::IrResolvedPsqLoad{"f1", "guest_range_0", R("r3"), 0, 0, 5, 0x0007000Au, true}),
              "    if (gqr_entry_5_0007000A) {\r\n"
              "        PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLKnownResolvedInline<0u, 5u, 0x0007000Au>(ctx, guest_range_0, 0u, ctx->gpr[3]));\r\n"
              "    } else {\r\n"
              "        PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLResolvedInline<0u, 5u>(ctx, guest_range_0, 0u, ctx->gpr[3]));\r\n"
              "    }\r\n");
    // A guarded load without a known value is the generic form.
    EXPECT_EQ(write(ir::IrResolvedPsqLoad{"f1", "guest_range_0", R("r3"), 0, 0, 5, std::nullopt, true}),
              "    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLResolvedInline<0u, 5u>(ctx, guest_range_0, 0u, ctx->gpr[3]));\r\n");
    // Stores: a paired source as it is, a scalar one made paired.
    EXPECT_EQ(write(ir::IrResolvedPsqStore{"guest_range_1", R("t1"), 4, R("f1"), 0, 1, std::nullopt, false}),
              "    PPC_PsqStResolvedInline<0u, 1u>(ctx, guest_range_1, 4u, t1, ctx->fpr[1].d);\r\n");
    // f3 was never marked paired, so the store wraps it in PPC_PsFromScalarInline. f1, paired by
    // the loads above, is passed as it is.
    EXPECT_EQ(write(ir::IrResolvedPsqStore{"guest_range_1", R("t1"), 4, R("f3"), 1, 1, 0x00060006u, false}),
              "    PPC_PsqStKnownResolvedInline<1u, 1u, 0x00060006u>(ctx, guest_range_1, 4u, t1, PPC_PsFromScalarInline(ctx->fpr[3].d));\r\n");
    // A guarded store has the same shape as a guarded load, with the known and generic store calls
    // in the two branches.
    EXPECT_EQ(write(ir::IrResolvedPsqStore{"guest_range_1", R("t1"), 0, R("f1"), 0, 3, 0x00060006u, true}),
              "    if (gqr_entry_3_00060006) {\r\n"
              "        PPC_PsqStKnownResolvedInline<0u, 3u, 0x00060006u>(ctx, guest_range_1, 0u, t1, ctx->fpr[1].d);\r\n"
              "    } else {\r\n"
              "        PPC_PsqStResolvedInline<0u, 3u>(ctx, guest_range_1, 0u, t1, ctx->fpr[1].d);\r\n"
              "    }\r\n");
}

// The range pointers are declared at the top of the body, one per name, sorted by name.
TEST(ResolvedAccessEmission, RangePointersAreDeclared) {
    // Two runs of eight adjacent 4-byte loads from r3 at offsets 0 to 28 are separated by a call.
    // Each run gets its own range, guest_range_0 and guest_range_1.
    std::vector<ir::IrInstruction> body;
    for (int k = 0; k < 8; ++k) body.push_back(irb::Load("r" + std::to_string(4 + k), "r3", 4 * k));
    body.push_back(irb::Call("", "0x80002000"));
    for (int k = 0; k < 8; ++k) body.push_back(irb::Load("r" + std::to_string(4 + k), "r3", 4 * k));
    const std::string code = Emit(irb::OneBlock(body)).Code;
    // The declarations open the body, each initialised to nullptr, and a blank line follows them.
    EXPECT_NE(code.find("{\r\n    uint8_t* guest_range_0 = nullptr;\r\n    uint8_t* guest_range_1 = nullptr;\r\n\r\n"),
              std::string::npos)
        << code;
    // The second range spans 8 loads of 4 bytes, 32 bytes from offset 0, and is resolved with the
    // flags true, false.
    EXPECT_NE(code.find("guest_range_1 = MemoryInline::ResolveRangeHost(ctx->gpr[3], 0, 32u, true, false);"),
              std::string::npos);
}

}  // namespace
}  // namespace kavrel::testing::codegen
