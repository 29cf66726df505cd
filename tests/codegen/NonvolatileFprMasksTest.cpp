/*
 * Checks which float registers count as nonvolatile writes: lowercase f14 to f31, with or without
 * a version suffix, set their own bit, while f13, an uppercase F20 and an empty name give none. A
 * function's write mask collects the bit of each destination it writes, and the emitted
 * registration must carry the same mask. A second test installs a restore thunk range and checks
 * that a call into it reads as reloading every register from its entry up to f31.
 */
#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/codegen/NonvolatileFprMasks.h"

namespace kavrel::testing::codegen {
namespace {

using cg::NonvolatileFprMasks;
using irb::C;
using irb::R;
namespace ir = core::ir;

TEST(NonvolatileFprMasksTest, WritesOfF14ToF31Count) {
    EXPECT_EQ(NonvolatileFprMasks::NonvolatileFprMask("f13"), 0u);
    EXPECT_EQ(NonvolatileFprMasks::NonvolatileFprMask("f14_3"), 1u << 14);
    EXPECT_EQ(NonvolatileFprMasks::NonvolatileFprMask("F20"), 0u);
    EXPECT_EQ(NonvolatileFprMasks::NonvolatileFprMask(""), 0u);
    const ir::IrFunction function = irb::OneBlock({
        irb::Assign("f13", R("f1")),
        irb::Load("f31_2", "r1", 8),
        irb::Bin("f20_1", R("f1"), "fdiv", R("f2")),
        irb::Store("r1", R("f15"), 16),
        irb::Call("f16", "PPC_Fmadds", {R("f1"), R("f2"), R("f3")}),
    });
    // Bits 31, 20 and 16 come from the load, the binary and the call destinations; f13 is volatile
    // and the store only reads f15, so neither adds a bit.
    EXPECT_EQ(NonvolatileFprMasks::FunctionNonvolatileFprWriteMask(function), (1u << 31) | (1u << 20) | (1u << 16));
    const auto result = Emit(function);
    EXPECT_EQ(result.Registration.NonvolatileFprWriteMask, (1u << 31) | (1u << 20) | (1u << 16));
    EXPECT_FALSE(result.Registration.PreservesNonvolatileFprs);
    // Those three bits together are 0x80110000, and the emitted text must print that value next to
    // preserves=false, ending with a CRLF.
    EXPECT_NE(result.Code.find(" preserves=false fpr_mask=0x80110000\r\n"), std::string::npos);
    // A function that writes only a volatile register reports the nonvolatile set as preserved.
    EXPECT_TRUE(Emit(irb::OneBlock({irb::Assign("f13", R("f1"))})).Registration.PreservesNonvolatileFprs);
}

TEST(NonvolatileFprMasksTest, CallsOfTheFprRestoreRunReloadFromTheirEntryOn) {
    // The restore run at 0x80005000: entry n (n = 14..31) at 0x80005000 + 4 * (n - 14).
    const core::analysis::contracts::GuestSaveRestoreThunks previous = core::analysis::contracts::GuestSaveRestoreThunks::Current();
    core::analysis::contracts::GuestSaveRestoreThunks thunks;
    thunks.RestoreFpr = core::analysis::contracts::GuestSaveRestoreThunkRange{0x80005000u, 14, 31};
    core::analysis::contracts::GuestSaveRestoreThunks::Install(thunks);
    const auto mask = [](const char* target) {
        return NonvolatileFprMasks::InlineRestoreNonvolatileFprMask(ir::IrCall{"", target, ir::EmptyIrValueList()});
    };
    // 0x80005018 is 24 bytes past the start, six entries in, which is the entry for f20, so the
    // mask covers bits 20 through 31.
    EXPECT_EQ(mask("0x80005018"), 0xFFFFFFFFu << 20);
    EXPECT_EQ(mask("0x80005000"), 0xFFFFFFFFu << 14);
    // An address past the range, or a call to a named helper, reloads nothing.
    EXPECT_EQ(mask("0x80006000"), 0u);
    EXPECT_EQ(mask("PPC_Fres"), 0u);
    core::analysis::contracts::GuestSaveRestoreThunks::Install(previous);
}

}  // namespace
}  // namespace kavrel::testing::codegen
