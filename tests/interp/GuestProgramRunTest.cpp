// The guest program run by the interpreter from its entry point, in linear and in SSA form, must
// write exactly the result lines of the committed expected output (QEMU's lines for the integer,
// control-flow and scalar floating-point checks, the derived paired-single lines) and send the
// write-gather burst in order. Also reports the interpreter's speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/image/DolFile.h"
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

// The guest-program host lays the DOL's sections straight into a zeroed window instead of building
// and copying a whole program image: both must give the same bytes, windows larger than the
// image start as zeros past it, a copy is deep, and a section outside the window names itself.
TEST(GuestMemoryLayout, DolSectionsMatchTheProgramImage) {
    const auto dol = core::image::DolFile::Load(GuestFixture::DolPath());
    const GuestProgram& program = GuestProgram::Get();
    const GuestMemory fromImage = GuestMemory::FromImage(*program.Image, GuestProgram::RamSize);
    const GuestMemory fromDol = GuestMemory::FromDol(dol, GuestProgram::RamBase, GuestProgram::RamSize);
    ASSERT_EQ(fromDol.Size(), static_cast<std::uint32_t>(GuestProgram::RamSize));
    EXPECT_TRUE(fromDol == fromImage);
    EXPECT_TRUE(std::equal(fromDol.Bytes().begin(), fromDol.Bytes().end(), program.Image->Memory().begin()));

    // A larger window: the image's bytes, then zeros.
    const GuestMemory wide = GuestMemory::FromImage(*program.Image, 4 * GuestProgram::RamSize);
    ASSERT_EQ(wide.Size(), 4u * GuestProgram::RamSize);
    EXPECT_TRUE(std::equal(program.Image->Memory().begin(), program.Image->Memory().end(), wide.Bytes().begin()));
    EXPECT_TRUE(std::all_of(wide.Bytes().begin() + GuestProgram::RamSize, wide.Bytes().end(),
                            [](std::uint8_t byte) { return byte == 0; }));

    GuestMemory copy = fromDol;
    copy.Write(GuestProgram::RamBase + 0x100, 4, 0xDEADBEEF);
    EXPECT_FALSE(copy == fromDol);
    EXPECT_NE(fromDol.Read32(GuestProgram::RamBase + 0x100), 0xDEADBEEFu);
    EXPECT_EQ(copy.Read32(GuestProgram::RamBase + 0x100), 0xDEADBEEFu);

    struct OutsideCase {
        const char* Name;
        std::uint32_t Base;
        std::uint32_t Size;
    };
    // The fixture's text starts at 0x80003100; its BSS (with the stack) ends at 0x8000C2C0.
    for (const OutsideCase& c : {OutsideCase{"window starts above the text", 0x80004000u, 0x1000000u},
                                 OutsideCase{"window ends inside the program", 0x80000000u, 0x8000u}}) {
        try {
            (void)GuestMemory::FromDol(dol, c.Base, c.Size);
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const core::InvalidOperationError& error) {
            EXPECT_NE(std::string(error.what()).find("lies outside the guest RAM window 0x" + core::FormatHex8(c.Base)),
                      std::string::npos)
                << c.Name << ": " << error.what();
            EXPECT_EQ(std::string(error.what()).rfind("DOL ", 0), 0u) << c.Name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace kavrel::testing::interp
