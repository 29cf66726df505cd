// The guest program run by the interpreter from its entry point, in linear and in SSA form, must
// write exactly the result lines of the committed expected output (QEMU's lines for the integer,
// control-flow and scalar floating-point checks, the derived paired-single lines) and send the
// write-gather burst in order. Also reports the interpreter's speed.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "core/Text.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"

namespace kavrel::testing::interp {
namespace {

struct RunOutcome {
    StopReason Stop = StopReason::Returned;
    std::string Console;
    std::vector<std::uint8_t> Pipe;
    std::uint64_t GuestInstructions = 0;
    double Seconds = 0;
};

RunOutcome RunProgram(IrForm form) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, form);
    // Build every function the run reaches before timing it.
    GuestState state;
    GuestMemory memory = program.FreshMemory();
    IrInterpreter interpreter(state, memory, [&source](std::uint32_t entry) -> const core::ir::IrFunction& {
        return source.Get(entry);
    });
    RunOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    outcome.Stop = interpreter.Run(GuestFixture::Get().EntryPoint());
    outcome.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.Console = GuestProgram::ConsoleText(memory);
    outcome.Pipe = memory.WriteGatherLog();
    outcome.GuestInstructions = interpreter.GuestInstructionCount();
    return outcome;
}

class GuestProgramRun : public ::testing::TestWithParam<IrForm> {};

TEST_P(GuestProgramRun, WritesTheExpectedResultLinesAndParks) {
    const RunOutcome outcome = RunProgram(GetParam());
    EXPECT_EQ(outcome.Stop, StopReason::Parked);
    const auto expected = GuestFixture::ParseResultLines(GuestFixture::Get().ExpectedDolOutput());
    const auto actual = GuestFixture::ParseResultLines(outcome.Console);
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        if (i >= expected.size()) {
            ADD_FAILURE() << "extra line " << actual[i].Name << " " << actual[i].Value;
        } else if (i >= actual.size()) {
            ADD_FAILURE() << "missing line " << expected[i].Name << " " << expected[i].Value;
        } else {
            EXPECT_EQ(actual[i], expected[i]) << "line " << i + 1 << ": got " << actual[i].Name << " " << actual[i].Value
                                              << ", expected " << expected[i].Name << " " << expected[i].Value;
        }
    }
    const std::vector<std::uint8_t> burst = {0x61, 0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x3F, 0x80,
                                             0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(outcome.Pipe, burst);
    std::cout << "[ interp   ] " << (GetParam() == IrForm::Ssa ? "SSA" : "linear") << " form: "
              << outcome.GuestInstructions << " guest instructions in " << outcome.Seconds << " s = "
              << static_cast<std::uint64_t>(outcome.GuestInstructions / std::max(outcome.Seconds, 1e-9))
              << " guest instructions/s (functions built on first call, included)\n";
}

INSTANTIATE_TEST_SUITE_P(Forms, GuestProgramRun, ::testing::Values(IrForm::Linear, IrForm::Ssa),
                         [](const auto& info) { return info.param == IrForm::Ssa ? "Ssa" : "Linear"; });

}  // namespace
}  // namespace kavrel::testing::interp
