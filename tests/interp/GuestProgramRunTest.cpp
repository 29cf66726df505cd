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
    std::uint64_t IrInstructions = 0;
    double Seconds = 0;
};

RunOutcome RunOnce(GuestFunctionSource& source, IrForm form) {
    GuestState state;
    GuestMemory memory = GuestProgram::Get().FreshMemory();
    IrInterpreter interpreter(state, memory, source.Provider(form));
    RunOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    outcome.Stop = interpreter.Run(GuestFixture::Get().EntryPoint());
    outcome.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.Console = GuestProgram::ConsoleText(memory);
    outcome.Pipe = memory.WriteGatherLog();
    outcome.GuestInstructions = interpreter.GuestInstructionCount();
    outcome.IrInstructions = interpreter.IrInstructionCount();
    return outcome;
}

struct RunCase {
    const char* Name;
    IrForm Form;
    bool LeafInlining;
};

// ctest shows a case by its name, not by a dump of its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.Name; }

class GuestProgramRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(GuestProgramRun, WritesTheExpectedResultLinesAndParks) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, GetParam().LeafInlining);
    // The first run discovers every function it reaches; the second, timed, runs from the cache.
    const RunOutcome first = RunOnce(source, GetParam().Form);
    const RunOutcome outcome = RunOnce(source, GetParam().Form);
    EXPECT_EQ(first.Console, outcome.Console);
    // Inlining must really have spliced callees for the inlined runs to test it.
    EXPECT_EQ(source.InlinedCallSites() > 0, GetParam().LeafInlining);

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
    std::cout << "[ interp   ] " << GetParam().Name << ": " << outcome.GuestInstructions << " guest instructions ("
              << outcome.IrInstructions << " IR records) in " << outcome.Seconds * 1000 << " ms = "
              << static_cast<std::uint64_t>(static_cast<double>(outcome.GuestInstructions) / std::max(outcome.Seconds, 1e-9))
              << " guest instructions/s\n";
}

INSTANTIATE_TEST_SUITE_P(Forms, GuestProgramRun,
                         ::testing::Values(RunCase{"Linear", IrForm::Linear, false}, RunCase{"Ssa", IrForm::Ssa, false},
                                           RunCase{"LinearInlined", IrForm::Linear, true},
                                           RunCase{"SsaInlined", IrForm::Ssa, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace kavrel::testing::interp
