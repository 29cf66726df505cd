// Differential check of SSA construction: every function of the guest program runs in linear and
// in SSA form from the same random register state and memory, and must leave the same state,
// memory and write-gather bytes, stop the same way (return, park, budget, fault at the same guest
// instruction), and never read a stale SSA version.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/Text.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"
#include "interp/RandomFunctionRuns.h"

namespace kavrel::testing::interp {
namespace {

using random_runs::Outcome;

constexpr std::uint64_t SsaBudget = 20000;
constexpr int SsaStatesPerFunction = 3;

TEST(SsaDifferential, EveryFunctionLeavesTheSameStateInLinearAndSsaForm) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, true);
    std::mt19937 random(20240611);
    int runs = 0;
    int returned = 0;
    for (const auto& function : GuestFixture::Get().FunctionMap()) {
        for (int k = 0; k < SsaStatesPerFunction; ++k) {
            const GuestState state = random_runs::RandomState(random);
            const GuestMemory memory = random_runs::RandomScratchMemory(random);
            const Outcome linear = random_runs::Run(source.Provider(IrForm::Linear), function.Address, state, memory, SsaBudget);
            const Outcome ssa = random_runs::Run(source.Provider(IrForm::Ssa), function.Address, state, memory, SsaBudget);
            ++runs;
            returned += linear.Stop == "returned" ? 1 : 0;
            const std::string where = function.Name + " (0x" + core::FormatHex8(function.Address) + "), state " +
                                      std::to_string(k);
            EXPECT_EQ(linear.Stop, ssa.Stop) << where << ": " << linear.Message << " / " << ssa.Message;
            EXPECT_EQ(linear.LastAddress, ssa.LastAddress) << where;
            EXPECT_EQ(linear.GuestInstructions, ssa.GuestInstructions) << where;
            EXPECT_TRUE(linear.State == ssa.State) << where << "\n" << GuestState::Difference(linear.State, ssa.State);
            EXPECT_TRUE(linear.Memory == ssa.Memory) << where << ": memory or write-gather bytes differ";
        }
    }
    // Most runs must get somewhere for the comparison to mean something.
    EXPECT_GT(returned, runs / 3) << returned << " of " << runs << " runs returned";
    std::cout << "[ interp   ] differential: " << runs << " runs, " << returned << " returned normally\n";
}

}  // namespace
}  // namespace kavrel::testing::interp
