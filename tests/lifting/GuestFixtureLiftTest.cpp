// Every instruction of the guest test program (real GCC output plus hand-written paired-single,
// quantised, save/restore and jump-table code) lifts without error and without a run-time trap
// when unsupported instructions are not allowed: the lifter covers the vocabulary compiled code
// actually uses. Functions are walked as the translation driver walks them, so data in the text
// (the literal pool, jump tables) is never taken for instructions.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/lifting/PpcLifter.h"
#include "support/GuestFixture.h"

namespace kavrel::core::lifting {
namespace {

using kavrel::testing::GuestFixture;

TEST(GuestFixtureLiftTest, EveryWalkedInstructionLiftsWithUnsupportedInstructionsDisallowed) {
    const auto dol = image::DolFile::Load(GuestFixture::DolPath());
    const image::ProgramImage image = image::ProgramImageBuilder::Build(dol, 0x80000000, 0x10000);
    AddressSet knownEntries;
    std::set<std::uint32_t> knownForWalk;
    for (const auto& entry : GuestFixture::Get().FunctionMap()) {
        knownEntries.insert(entry.Address);
        knownForWalk.insert(entry.Address);
    }
    ASSERT_GT(knownEntries.size(), 100u);

    std::map<std::string, int> mnemonics;  // what was covered, for the failure message
    std::size_t lifted = 0;
    for (const auto& entry : GuestFixture::Get().FunctionMap()) {
        SCOPED_TRACE(entry.Name + " at 0x" + FormatHex8(entry.Address));
        const auto instructions =
            disassembly::PpcDisassembler::DisassembleFunctionCore(image, entry.Address, 0x2000, 0x10000, &knownForWalk);
        ASSERT_TRUE(instructions.has_value());
        std::vector<LiftedInstruction> result;
        try {
            result = PpcLifter().Lift(*instructions, false, entry.Address, &knownEntries);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        ASSERT_EQ(result.size(), instructions->size());
        for (const LiftedInstruction& instruction : result) {
            ++mnemonics[std::string(instruction.Origin.Mnemonic)];
            for (const ir::IrInstruction& record : *instruction.Ir) {
                EXPECT_FALSE(ir::IrIs<ir::IrUndefined>(record)) << instruction.Origin.ToString();
            }
        }
        lifted += result.size();
    }
    EXPECT_GT(lifted, 2000u);
    // The paired-single and quantised code is among what was lifted.
    for (const char* mnemonic : {"ps_madd", "ps_sum0", "ps_merge10", "psq_l", "psq_lu", "psq_lux", "psq_stux", "fctiwz"}) {
        EXPECT_GT(mnemonics[mnemonic], 0) << mnemonic;
    }
}

}  // namespace
}  // namespace kavrel::core::lifting
