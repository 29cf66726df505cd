/*
 * Checks how SaveRestoreThunkWriter recognises calls into the guest register save and restore runs
 * and inlines them in place of a call. The fixture installs a known set of four runs as the
 * current global set and reinstalls the previous set after each test. Lookup maps an address to
 * the run's kind and the register of that entry. Emission then handles every register from that
 * one through 31, either through flat helpers at offsets from r11 or, when the stack facts prove
 * r11 is a frame address, through one resolved range. Any other address stays an ordinary direct
 * call.
 */
#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/codegen/SaveRestoreThunkWriter.h"

namespace kavrel::testing::codegen {
namespace {

using core::analysis::contracts::GuestSaveRestoreThunkRange;
using core::analysis::contracts::GuestSaveRestoreThunks;
using irb::C;
using irb::R;
namespace ir = core::ir;

// The four runs at fixed addresses, entries 14..31 four bytes apart; the previous set comes back
// afterwards.
class SaveRestoreThunkWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global set is captured before Install replaces it, so TearDown can put it back for
        // other tests.
        previous_ = GuestSaveRestoreThunks::Current();
        GuestSaveRestoreThunks thunks;
        thunks.SaveGpr = GuestSaveRestoreThunkRange{0x80005000u, 14, 31};
        thunks.RestoreGpr = GuestSaveRestoreThunkRange{0x80005100u, 14, 31};
        thunks.SaveFpr = GuestSaveRestoreThunkRange{0x80005200u, 14, 31};
        // Only part of the FPR restore run is named: the inline text still runs through f31.
        thunks.RestoreFpr = GuestSaveRestoreThunkRange{0x80005300u, 14, 29};
        GuestSaveRestoreThunks::Install(thunks);
    }
    void TearDown() override { GuestSaveRestoreThunks::Install(previous_); }

    // Entries are four bytes apart starting at register 14. For example, register 29 in the run at
    // 0x80005000 is 0x80005000 + 4 × 15 = 0x8000503C.
    static std::uint32_t Entry(std::uint32_t base, int reg) { return base + 4u * static_cast<std::uint32_t>(reg - 14); }
    static std::string Target(std::uint32_t address) { return "0x" + core::FormatHex8(address); }

private:
    GuestSaveRestoreThunks previous_;
};

TEST_F(SaveRestoreThunkWriterTest, EntriesOfTheRuns) {
    struct Case {
        std::uint32_t Address;
        bool Found;
        cg::InlineGuestThunkKind Kind;
        int First;
    };
    // Register = 14 + (address − base) / 4. For example, 0x8000510C is 0xC past the restore base,
    // three entries, so r17. A hit needs an exact entry inside the named range.
    const Case cases[] = {
        {0x80005000u, true, cg::InlineGuestThunkKind::SaveGpr, 14},
        {0x80005044u, true, cg::InlineGuestThunkKind::SaveGpr, 31},   // the last entry
        {0x80005002u, false, cg::InlineGuestThunkKind::SaveGpr, 0},   // between two entries
        {0x80005048u, false, cg::InlineGuestThunkKind::SaveGpr, 0},   // past the last entry
        {0x8000510Cu, true, cg::InlineGuestThunkKind::RestoreGpr, 17},
        {0x80005240u, true, cg::InlineGuestThunkKind::SaveFpr, 30},
        {0x80005300u, true, cg::InlineGuestThunkKind::RestoreFpr, 14},
        {0x80005340u, false, cg::InlineGuestThunkKind::SaveGpr, 0},   // f30 is not named in this run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Target(c.Address));
        // spec starts with non-default contents, so a miss can be seen to reset it to the default
        // value rather than leave it unchanged.
        cg::InlineGuestThunkSpec spec{cg::InlineGuestThunkKind::RestoreFpr, 5, 1};
        EXPECT_EQ(cg::SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(c.Address, spec), c.Found);
        // A hit yields the run's kind, the register of that entry, and the called address itself.
        const cg::InlineGuestThunkSpec expected =
            c.Found ? cg::InlineGuestThunkSpec{c.Kind, c.First, c.Address} : cg::InlineGuestThunkSpec{};
        EXPECT_EQ(spec, expected);
    }
}

// Without a definition of r11 in the block that the stack facts resolve, every register goes
// through the flat helpers at its offset from r11.
TEST_F(SaveRestoreThunkWriterTest, FlatFormPerRegister) {
    // Offsets count down from r11. Register n sits at -(32 − n) × 4 for GPRs and -(32 − n) × 8 for
    // FPRs, so r29 is at -12 and f29 at -24.
    const struct {
        std::uint32_t Address;
        const char* Text;
    } cases[] = {
        {Entry(0x80005000u, 29),
         "    MemoryInline::FlatWrite32((ctx->gpr[11] + -12), static_cast<uint32_t>(ctx->gpr[29]));\r\n"
         "    MemoryInline::FlatWrite32((ctx->gpr[11] + -8), static_cast<uint32_t>(ctx->gpr[30]));\r\n"
         "    MemoryInline::FlatWrite32((ctx->gpr[11] + -4), static_cast<uint32_t>(ctx->gpr[31]));\r\n"},
        {Entry(0x80005100u, 30),
         "    ctx->gpr[30] = MemoryInline::FlatRead32((ctx->gpr[11] + -8));\r\n"
         "    ctx->gpr[31] = MemoryInline::FlatRead32((ctx->gpr[11] + -4));\r\n"},
        {Entry(0x80005200u, 31), "    MemoryInline::FlatWriteFloat64((ctx->gpr[11] + -8), ctx->fpr[31].d);\r\n"},
        {Entry(0x80005300u, 29),
         "    ctx->fpr[29].d = MemoryInline::FlatReadFloat64((ctx->gpr[11] + -24));\r\n"
         "    ctx->fpr[30].d = MemoryInline::FlatReadFloat64((ctx->gpr[11] + -16));\r\n"
         "    ctx->fpr[31].d = MemoryInline::FlatReadFloat64((ctx->gpr[11] + -8));\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Target(c.Address));
        // r11 is defined in the block, but from a value the stack facts do not know.
        const auto result = Emit(irb::OneBlock({irb::Bin("r11", R("r5"), "add", C(64)), irb::Call("", Target(c.Address))}));
        const std::string body = BodyOf(result.Code);
        EXPECT_NE(body.find(c.Text), std::string::npos) << body;
        // No call remains: the thunk is fully inlined, and no direct-call target is recorded.
        EXPECT_EQ(body.find("InvokeDirectCpu"), std::string::npos);
        EXPECT_TRUE(result.EmittedDirectCallTargets->empty());
    }
}

// After an r11 the stack facts place in the frame, the run is resolved once and addressed by its
// offset in the run, with the guest address alongside.
TEST_F(SaveRestoreThunkWriterTest, ResolvedFormAfterAStackR11) {
    // r11 = r1 + 64 is a stack address the facts can place, so the resolved form is used. That is
    // one range of 3 × 4 = 12 bytes from r11 − 12, resolved with false, true for a save, and each
    // register addressed at range offset 0, 4 or 8.
    const auto save = BodyOf(Emit(irb::OneBlock({irb::Bin("r11", R("r1"), "add", C(64)),
                                                 irb::Call("", Target(Entry(0x80005000u, 29)))}))
                                 .Code);
    EXPECT_NE(save.find("    {\r\n"
                        "        uint8_t* const guest_thunk_stack = MemoryInline::ResolveRangeHost((ctx->gpr[11] + -12), 0, 12u, false, true);\r\n"
                        "        MemoryInline::WriteResolved32(guest_thunk_stack, 0u, (ctx->gpr[11] + -12), static_cast<uint32_t>(ctx->gpr[29]));\r\n"
                        "        MemoryInline::WriteResolved32(guest_thunk_stack, 4u, (ctx->gpr[11] + -8), static_cast<uint32_t>(ctx->gpr[30]));\r\n"
                        "        MemoryInline::WriteResolved32(guest_thunk_stack, 8u, (ctx->gpr[11] + -4), static_cast<uint32_t>(ctx->gpr[31]));\r\n"
                        "    }\r\n"),
              std::string::npos)
        << save;
    // The FPR restore from f29 covers 3 × 8 = 24 bytes and is resolved with true, false.
    const auto restore = BodyOf(Emit(irb::OneBlock({irb::Bin("r11", R("r1"), "add", C(64)),
                                                    irb::Call("", Target(Entry(0x80005300u, 29)))}))
                                    .Code);
    EXPECT_NE(restore.find("    {\r\n"
                           "        uint8_t* const guest_thunk_stack = MemoryInline::ResolveRangeHost((ctx->gpr[11] + -24), 0, 24u, true, false);\r\n"
                           "        ctx->fpr[29].d = MemoryInline::ReadResolvedFloat64(guest_thunk_stack, 0u, (ctx->gpr[11] + -24));\r\n"
                           "        ctx->fpr[30].d = MemoryInline::ReadResolvedFloat64(guest_thunk_stack, 8u, (ctx->gpr[11] + -16));\r\n"
                           "        ctx->fpr[31].d = MemoryInline::ReadResolvedFloat64(guest_thunk_stack, 16u, (ctx->gpr[11] + -8));\r\n"
                           "    }\r\n"),
              std::string::npos)
        << restore;
}

// HasLocallyProvenStackFrameBase looks at the last definition of r11 before the given instruction
// index, whatever its version suffix.
TEST_F(SaveRestoreThunkWriterTest, TheLastDefinitionOfR11InTheBlockDecides) {
    const auto facts = [](const ir::IrFunction& function) {
        return core::analysis::representation::StackAddressFacts::Build(function);
    };
    const ir::IrFunction resolvedThenNot = irb::OneBlock(
        {irb::Bin("r11_1", R("r1"), "add", C(64)), irb::Load("r11_2", "r3"), irb::Call("", "0x80005000")});
    // The load into r11_2 at index 1 replaces the stack-based r11_1, so the call at index 2 is not
    // proven.
    EXPECT_FALSE(cg::SaveRestoreThunkWriter::HasLocallyProvenStackFrameBase(
        *resolvedThenNot.Blocks->front().Instructions, 2, facts(resolvedThenNot)));
    const ir::IrFunction notThenResolved = irb::OneBlock(
        {irb::Load("r11_1", "r3"), irb::Bin("r11_2", R("r1"), "add", C(64)), irb::Store("r3", R("r4")), irb::Call("", "0x80005000")});
    // A store between the stack-based definition and the call at index 3 does not break the proof.
    EXPECT_TRUE(cg::SaveRestoreThunkWriter::HasLocallyProvenStackFrameBase(
        *notThenResolved.Blocks->front().Instructions, 3, facts(notThenResolved)));
    // No definition before the call in the block.
    EXPECT_FALSE(cg::SaveRestoreThunkWriter::HasLocallyProvenStackFrameBase(
        *notThenResolved.Blocks->front().Instructions, 0, facts(notThenResolved)));
}

TEST_F(SaveRestoreThunkWriterTest, OtherAddressesAreOrdinaryDirectCalls) {
    // 0x80005002 lies between two save entries, so it is a plain call and is recorded as a
    // direct-call target.
    const auto result = Emit(irb::OneBlock({irb::Call("", "0x80005002")}));
    EXPECT_NE(BodyOf(result.Code).find("    InvokeDirectCpu<0x80005002u>(ctx);\r\n"), std::string::npos);
    EXPECT_EQ(*result.EmittedDirectCallTargets, (std::vector<std::uint32_t>{0x80005002u}));
}

}  // namespace
}  // namespace kavrel::testing::codegen
