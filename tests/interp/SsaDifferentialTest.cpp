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
#include "runtime/PpcFloatHelpers.h"

namespace kavrel::testing::interp {
namespace {

constexpr std::uint32_t ScratchStart = 0x80014000u;
constexpr std::uint32_t ScratchSize = 0x8000u;
constexpr std::uint64_t Budget = 20000;
constexpr int StatesPerFunction = 3;

// Registers hold a mix of pointers into the scratch area (so that loads and stores mostly land),
// small integers and arbitrary words; FPRs hold pairs of singles or arbitrary doubles.
GuestState RandomState(std::mt19937& random) {
    GuestState state;
    auto word = [&] { return static_cast<std::uint32_t>(random()); };
    for (std::uint32_t i = 0; i < 32; ++i) {
        switch (word() % 3) {
            case 0: state.Gpr[i] = ScratchStart + (word() % (ScratchSize / 2)) / 8 * 8; break;
            case 1: state.Gpr[i] = word() % 64; break;
            default: state.Gpr[i] = word(); break;
        }
        const double a = static_cast<float>(std::ldexp(static_cast<double>(word() % 2000) - 1000.0, -static_cast<int>(word() % 8)));
        const double b = static_cast<float>(static_cast<std::int32_t>(word()) / 65536.0);
        state.Fpr[i] = word() % 2 == 0 ? FprValue{runtime::DoubleBits(a), runtime::DoubleBits(b)}
                                       : FprValue{runtime::DoubleBits(b * 3.14159), runtime::DoubleBits(a)};
    }
    state.Gpr[1] = ScratchStart - 0x100;  // stack: frames grow down below the scratch area
    state.Gpr[2] = GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    state.Gpr[13] = GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    state.Cr = word();
    state.Xer() = word() & 0xE000007Fu;
    state.Ctr() = word() % 16;
    state.Lr() = word();
    for (std::uint32_t i = 0; i < 8; ++i) state.Gqr(i) = word() & 0x3F073F07u;
    return state;
}

struct Outcome {
    GuestState State;
    GuestMemory Memory{0, 0};
    std::string Stop;
    std::uint32_t LastAddress = 0;
    std::uint64_t GuestInstructions = 0;
};

Outcome RunForm(GuestFunctionSource& source, IrForm form, std::uint32_t entry, const GuestState& state,
            const GuestMemory& memory) {
    Outcome outcome{state, memory, "", 0, 0};
    InterpreterOptions options;
    options.MaxGuestInstructions = Budget;
    IrInterpreter interpreter(outcome.State, outcome.Memory, source.Provider(form), options);
    try {
        switch (interpreter.Run(entry)) {
            case StopReason::Returned: outcome.Stop = "returned"; break;
            case StopReason::Parked: outcome.Stop = "parked"; break;
            case StopReason::BudgetExhausted: outcome.Stop = "budget"; break;
        }
    } catch (const SsaViolationError& error) {
        outcome.Stop = std::string("SSA violation: ") + error.what();
    } catch (const GuestFaultError&) {
        outcome.Stop = "fault";
    }
    outcome.LastAddress = interpreter.LastGuestAddress();
    outcome.GuestInstructions = interpreter.GuestInstructionCount();
    return outcome;
}

TEST(SsaDifferential, EveryFunctionLeavesTheSameStateInLinearAndSsaForm) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, true);
    std::mt19937 random(20240611);
    int runs = 0;
    int returned = 0;
    for (const auto& function : GuestFixture::Get().FunctionMap()) {
        for (int k = 0; k < StatesPerFunction; ++k) {
            const GuestState state = RandomState(random);
            GuestMemory memory = program.FreshMemory();
            for (std::uint32_t offset = 0; offset < ScratchSize; offset += 4) {
                memory.Write(ScratchStart + offset, 4, static_cast<std::uint32_t>(random()));
            }
            const Outcome linear = RunForm(source, IrForm::Linear, function.Address, state, memory);
            const Outcome ssa = RunForm(source, IrForm::Ssa, function.Address, state, memory);
            ++runs;
            returned += linear.Stop == "returned" ? 1 : 0;
            const std::string where = function.Name + " (0x" + core::FormatHex8(function.Address) + "), state " +
                                      std::to_string(k);
            EXPECT_EQ(linear.Stop, ssa.Stop) << where;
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
