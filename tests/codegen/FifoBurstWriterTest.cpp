/*
 * Checks how stores to the GPU command pipe are found and batched. Known register constants from
 * PreEmissionIrFacts feed the store classifier, which takes a base plus offset inside the
 * 0x100-byte window from 0xCC008000 with a size of 1, 2 or 4, and a float only as 4.
 * BuildGpuFifoBurstPlan groups consecutive pipe stores of one block into runs and addresses each
 * store by block label and instruction index. The emitter fills a byte buffer per run and hands it
 * over with GX_HLE_FIFO_WriteBurst; three stores stay direct writes, while four or five form a
 * burst.
 */
#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/codegen/FifoBurstWriter.h"
#include "core/codegen/PreEmissionIrFacts.h"

namespace kavrel::testing::codegen {
namespace {

using cg::FifoBurstWriter;
using irb::C;
using irb::R;
namespace ir = core::ir;

// Builds a store of size bytes to the named base plus offset; the pipe tests use base r5_1 with
// offset -0x8000.
ir::IrInstruction StoreOf(std::string base, ir::IrValue source, std::int32_t offset, std::int32_t size) {
    return ir::IrStore{ir::IrAddress{std::move(base), offset}, std::move(source), size};
}

// r5 = 0xCC010000: the pipe is at -0x8000 from it.
ir::IrInstruction PipeBase() { return irb::Assign("r5_1", C(0xCC010000)); }

// Traced values: 0xCC00 shifted left 16 is 0xCC000000, and or 0x8000 gives 0xCC008000; rotl by 36
// rotates by 36 & 31 = 4, turning 0xCC008000 into 0xC008000C; the constant -1 is kept as its
// 32-bit pattern 0xFFFFFFFF.
TEST(FifoBurstWriterTest, KnownConstantsFollowAssignmentsAndIntegerArithmetic) {
    const ir::IrFunction function = irb::OneBlock({
        irb::Assign("r3_1", C(0xCC00)),
        irb::Bin("r3_2", R("r3_1"), "shl", C(16)),
        irb::Bin("r3_3", R("r3_2"), "or", C(0x8000)),
        irb::Bin("r4_1", R("r3_3"), "rotl", C(36)),  // shift amounts use their low 5 bits
        irb::Bin("r6_1", R("r3_3"), "mul", C(2)),    // not an operator taken
        irb::Assign("r7_1", C(-1)),
        irb::Load("r8_1", "r3_3"),
        irb::Assign("tmp", C(1)),  // a name defined twice is never taken
        irb::Assign("tmp", C(2)),
        irb::Bin("r9_1", R("tmp"), "add", C(1)),
        irb::Assign("r10_1", C(0xCC008000)),  // nor one later redefined by a load (names ignore case)
        irb::Load("R10_1", "r3_3"),
    });
    const auto constants = cg::PreEmissionIrFacts::BuildKnownUIntConstants(function);
    EXPECT_EQ(constants.at("r3_3"), 0xCC008000u);
    EXPECT_EQ(constants.at("r4_1"), 0xC008000Cu);
    EXPECT_EQ(constants.at("r7_1"), 0xFFFFFFFFu);
    // All of these must be absent: mul is not folded, a load result is unknown, tmp has two
    // definitions so neither it nor r9_1 is known, and r10_1 is dropped because R10_1 names it
    // again.
    for (const char* unknown : {"r6_1", "r8_1", "tmp", "r9_1", "r10_1"}) EXPECT_FALSE(constants.contains(unknown)) << unknown;
}

// With r5 = 0xCC010000, offset -0x8000 lands on 0xCC008000, the first pipe byte, and -0x7F01 on
// 0xCC0080FF, the last; one byte either side falls outside.
TEST(FifoBurstWriterTest, WhichStoresGoToThePipe) {
    cg::KnownConstantMap constants;
    constants.insert_or_assign("r5", 0xCC010000u);
    struct Case {
        const char* Base;
        std::int32_t Offset;
        std::int32_t Size;
        bool Float;
        std::optional<cg::GpuFifoStoreInfo> Expected;
    };
    const Case cases[] = {
        {"r5", -0x8000, 4, false, cg::GpuFifoStoreInfo{false, 4}},
        {"r5", -0x7F01, 1, false, cg::GpuFifoStoreInfo{false, 1}},  // the window's last byte
        {"r5", -0x7F00, 1, false, std::nullopt},                    // 0xCC008100
        {"r5", -0x8001, 1, false, std::nullopt},
        {"r5", -0x8000, 2, false, cg::GpuFifoStoreInfo{false, 2}},
        {"r5", -0x8000, 4, true, cg::GpuFifoStoreInfo{true, 4}},
        {"r5", -0x8000, 8, true, std::nullopt},   // a double or a pair
        {"r5", -0x8000, 8, false, std::nullopt},
        {"r6", 0, 4, false, std::nullopt},         // unknown base
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Base) + " " + std::to_string(c.Offset) + " " + std::to_string(c.Size));
        const ir::IrStore store{ir::IrAddress{c.Base, c.Offset}, R(c.Float ? "f1" : "r3"), c.Size};
        // The classifier that takes only the instruction must give the same answer as the form
        // that is given the float flag, so the float case is read from the store itself.
        EXPECT_EQ(FifoBurstWriter::TryGetKnownGpuFifoStore(store, c.Float, constants), c.Expected);
        EXPECT_EQ(FifoBurstWriter::TryClassifyKnownGpuFifoStore(ir::IrInstruction(store), constants), c.Expected);
    }
}

// Three pipe stores do not form a burst, so each becomes its own sized write and no buffer is
// declared.
TEST(FifoBurstWriterTest, ThreeStoresAreDirectWrites) {
    const std::string body = BodyOf(Emit(irb::OneBlock({PipeBase(), StoreOf("r5_1", R("r3"), -0x8000, 1),
                                                        StoreOf("r5_1", R("r3"), -0x8000, 2),
                                                        StoreOf("r5_1", R("f1"), -0x8000, 4)}))
                                        .Code);
    EXPECT_NE(body.find("    GX_HLE_FIFO_Write8(static_cast<uint8_t>(ctx->gpr[3]));\r\n"
                        "    GX_HLE_FIFO_Write16(static_cast<uint16_t>(ctx->gpr[3]));\r\n"
                        "    GX_HLE_FIFO_WriteFloat(static_cast<float>(ctx->fpr[1].d));\r\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("zul_fifo_burst"), std::string::npos);
}

// Indices in block 0x100: 0 base, 1 byte store, 2 assign, 3 halfword store, 4 note, 5 float store,
// 6 word store, 7 assign; the assignment and the note between the stores do not end the run.
TEST(FifoBurstWriterTest, FourStoresFormABurstWithBigEndianBytes) {
    const ir::IrFunction function = irb::OneBlock({
        PipeBase(), StoreOf("r5_1", R("r3"), -0x8000, 1), irb::Assign("r6_1", C(0x1234)),
        StoreOf("r5_1", R("r6_1"), -0x8000, 2), irb::Note(), StoreOf("r5_1", R("f1"), -0x8000, 4),
        StoreOf("r5_1", R("r3"), -0x8000, 4), irb::Assign("r7_1", C(0))});
    // The last argument enables bursts; with it false the plan holds no runs.
    const auto plan = FifoBurstWriter::BuildGpuFifoBurstPlan(function, cg::PreEmissionIrFacts::BuildKnownUIntConstants(function), true);
    ASSERT_EQ(plan->Runs.size(), 1u);
    // 11 bytes is 1 + 2 + 4 + 4, and runs are numbered in their order in the function.
    EXPECT_EQ(plan->Runs[0], (cg::GpuFifoBurstRun{"zul_fifo_burst_0", 11}));
    // Byte offsets add up the store sizes: 0, then 0 + 1 = 1, then 1 + 2 = 3, then 3 + 4 = 7.
    EXPECT_EQ(plan->Slot("0x100", 1)->ByteOffset, 0);
    EXPECT_EQ(plan->Slot("0x100", 3)->ByteOffset, 1);
    EXPECT_EQ(plan->Slot("0x100", 5)->ByteOffset, 3);
    EXPECT_EQ(plan->Slot("0x100", 6)->ByteOffset, 7);
    EXPECT_EQ(plan->Slot("0x100", 2), nullptr);
    // The completion sits on the last store of the run, index 6, where the buffer is handed over.
    ASSERT_NE(plan->Completion("0x100", 6), nullptr);
    EXPECT_EQ(plan->Completions.size(), 1u);
    EXPECT_TRUE(FifoBurstWriter::BuildGpuFifoBurstPlan(function, cg::PreEmissionIrFacts::BuildKnownUIntConstants(function), false)
                    ->Runs.empty());

    const std::string body = BodyOf(Emit(function).Code);
    EXPECT_NE(body.find("{\r\n    uint8_t zul_fifo_burst_0[11];\r\n\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    zul_fifo_burst_0[0] = static_cast<uint8_t>(ctx->gpr[3]);\r\n"), std::string::npos);
    // A halfword is split big-endian: the high byte first, through the shift by 8, then the low
    // byte.
    EXPECT_NE(body.find("    {\r\n"
                        "        const uint32_t zul_fifo_word = static_cast<uint32_t>(ctx->gpr[6]);\r\n"
                        "        zul_fifo_burst_0[1] = static_cast<uint8_t>((zul_fifo_word >> 8));\r\n"
                        "        zul_fifo_burst_0[2] = static_cast<uint8_t>(zul_fifo_word);\r\n"
                        "    }\r\n"),
              std::string::npos);
    // A float is written by its bit pattern, most significant byte first.
    EXPECT_NE(body.find("        const uint32_t zul_fifo_word = PpcBitCastToU32Inline(static_cast<float>(ctx->fpr[1].d));\r\n"
                        "        zul_fifo_burst_0[3] = static_cast<uint8_t>((zul_fifo_word >> 24));\r\n"),
              std::string::npos);
    // The word store fills bytes 7 to 10, and the burst is handed over right after it, before the
    // following assignment.
    EXPECT_NE(body.find("        zul_fifo_burst_0[10] = static_cast<uint8_t>(zul_fifo_word);\r\n"
                        "    }\r\n"
                        "    GX_HLE_FIFO_WriteBurst(zul_fifo_burst_0, 11u);\r\n"
                        "    ctx->gpr[7] = 0;\r\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("GX_HLE_FIFO_Write8"), std::string::npos);
}

// A call, a load or a non-pipe store ends a run: the stores before it are written (as a burst when
// there are four), the ones after it start anew.
TEST(FifoBurstWriterTest, CallsLoadsAndOtherStoresEndARun) {
    // Each pipe store is 4 bytes, so four make a 16-byte run and five a 20-byte run.
    const auto pipe = [] { return StoreOf("r5_1", R("r3"), -0x8000, 4); };
    const struct {
        const char* Name;
        ir::IrInstruction Breaker;
    } breakers[] = {
        {"call", irb::Call("", "0x80004000")},
        {"load", irb::Load("r8_1", "r4")},
        {"store", StoreOf("r4", R("r3"), 0, 4)},
    };
    for (const auto& b : breakers) {
        SCOPED_TRACE(b.Name);
        // Indices: 0 base, 1 to 4 pipe stores, 5 breaker, 6 to 10 pipe stores, which puts the
        // completions at 4 and 10.
        const ir::IrFunction function =
            irb::OneBlock({PipeBase(), pipe(), pipe(), pipe(), pipe(), b.Breaker, pipe(), pipe(), pipe(), pipe(), pipe()});
        const auto plan =
            FifoBurstWriter::BuildGpuFifoBurstPlan(function, cg::PreEmissionIrFacts::BuildKnownUIntConstants(function), true);
        ASSERT_EQ(plan->Runs.size(), 2u);
        EXPECT_EQ(plan->Runs[1], (cg::GpuFifoBurstRun{"zul_fifo_burst_1", 20}));
        EXPECT_NE(plan->Completion("0x100", 4), nullptr);
        EXPECT_NE(plan->Completion("0x100", 10), nullptr);
        const std::string body = BodyOf(Emit(function).Code);
        // The first burst is handed over before the breaker is written.
        const auto burst = body.find("    GX_HLE_FIFO_WriteBurst(zul_fifo_burst_0, 16u);\r\n");
        ASSERT_NE(burst, std::string::npos) << body;
        EXPECT_GT(body.find("zul_fifo_burst_1[0] = "), burst);
        EXPECT_NE(body.find("GX_HLE_FIFO_WriteBurst(zul_fifo_burst_1, 20u);"), std::string::npos);
    }
    // A branch ends the block and with it the run: three stores before it stay direct writes.
    const ir::IrFunction branched = irb::Function(
        "0x100", {irb::Block("0x100", {PipeBase(), pipe(), pipe(), pipe(), irb::Br("0x104", "0x108")}),
                  irb::Block("0x104", {pipe(), irb::Ret()}), irb::Block("0x108", {irb::Ret()})});
    // Block 0x100 holds three stores and block 0x104 one; runs do not cross blocks, so neither run
    // reaches four.
    EXPECT_TRUE(FifoBurstWriter::BuildGpuFifoBurstPlan(branched, cg::PreEmissionIrFacts::BuildKnownUIntConstants(branched), true)
                    ->Runs.empty());
}

}  // namespace
}  // namespace kavrel::testing::codegen
