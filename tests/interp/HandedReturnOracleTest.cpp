// What a function must return with, run on the IR interpreter over the linear IR the translation
// builds: a call hands its callee the link and r1 at the call, a jump hands on what the jumping
// function was handed. One row per shape, each a function at CodeBase (entered by a call with
// r1 = StackTop and LR = CallerLink) and the known functions at each 0x100 after it: the run returns
// with r3 as the CPU leaves it, or stops at the non-local return the CPU makes.

#include "disassembly/WalkTestImage.h"
#include "interp/GuestFunctionSource.h"
#include "interp/GuestMemory.h"
#include "interp/GuestState.h"
#include "interp/IrInterpreter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kavrel::testing::interp {
namespace {

using core::disassembly::testing::CodeBase;
using core::disassembly::testing::MakeCodeImage;

constexpr std::uint32_t WindowBase = 0x80000000u;
constexpr std::uint32_t WindowSize = 0x10000u;
constexpr std::uint32_t StackTop = 0x8000F000u;
constexpr std::uint32_t CallerLink = 0x80000F00u;

struct HandedCase {
    std::string Name;
    std::string Source;
    std::optional<std::uint32_t> R3;  // the result it returns with; none where the run stops
    std::string Reason;
};

void PrintTo(const HandedCase& row, std::ostream* out) { *out << row.Name; }

// A leaf at 0x100 whose return the proof shows (it takes nothing it is handed), one at 0x200 that
// calls it.
const std::string kLeaves =
    "\n.balign 0x100\n.Lleaf: addi r3, r3, 100\nblr\n"
    ".balign 0x100\n.Lcalls: stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nbl .Lleaf\nlwz r0, 20(r1)\nmtlr r0\n"
    "addi r1, r1, 16\nblr\n";

const std::vector<HandedCase> kHandedCases = {
    {"CaseThatCallsReturnsThroughTheSwitchFrame",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nli r3, 1\nbl .Lleaf\nb .Lcase\n" + kLeaves +
         ".balign 0x100\n.Lcase: bl .Lleaf\naddi r3, r3, 5\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n",
     206,
     "a case named apart, entered with the switch's frame in use and LR after the switch's call, calls and "
     "returns through that frame: with what the switch was handed"},
    {"ColdPartCallsThenJumpsBack",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nli r3, 2\nb .Lcold\n.Lback: lwz r0, 20(r1)\nmtlr r0\n"
     "addi r1, r1, 16\nblr\n" +
         kLeaves + ".balign 0x100\n.Lcold: bl .Lcalls\nb .Lback\n",
     102, "a cold part calls, then jumps back into its function, which returns with what it was handed"},
    {"CalleeFreesItsCallersFrameAndTheCallerNeverReturns",
     "stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nbl .Lpop\nli r3, 9\n.Lpark: b .Lpark\n" + kLeaves +
         ".balign 0x100\n.Lpop: lwz r0, 20(r1)\naddi r1, r1, 16\nmtlr r0\nblr\n",
     std::nullopt,
     "frameless, calls nothing, frees its caller's frame and returns through the link saved there: the CPU "
     "goes on in the caller's caller, and a caller that parks never checks"},
    {"JumpWithTheFrameInUseToAProvenLeaf", "stwu r1, -16(r1)\nli r3, 3\nb .Lleaf\n" + kLeaves, std::nullopt,
     "the leaf returns with r1 as the jump left it, 16 below what the jumper was handed"},
    {"JumpWithTheLinkChangedToAProvenLeaf", "lis r9, 0x8000\nori r9, r9, 0x0E00\nmtlr r9\nb .Lleaf\n" + kLeaves,
     std::nullopt, "the leaf returns to the LR the jump left"},
    {"TailCallToAProvenLeaf", "li r3, 4\nb .Lleaf\n" + kLeaves, 104,
     "r1 and LR at the jump are what the function was handed: the leaf takes nothing and returns right"},
};

class HandedReturnRows : public ::testing::TestWithParam<HandedCase> {};

TEST_P(HandedReturnRows, RunsAsTheCpuOrStops) {
    KAVREL_REQUIRE_PPC_TOOLS();
    const HandedCase& row = GetParam();
    auto image = std::make_shared<const core::image::ProgramImage>(MakeCodeImage(row.Source));
    GuestFunctionSource::AddressSet entries{CodeBase};
    for (std::uint32_t address = CodeBase + 0x100; address < CodeBase + 0x400; address += 0x100) entries.insert(address);
    GuestFunctionSource source(image, entries, false);
    GuestState state;
    state.Gpr[1] = StackTop;
    state.Lr() = CallerLink;
    GuestMemory memory(WindowBase, WindowSize);
    std::string error;
    std::optional<StopReason> stop;
    try {
        IrInterpreter interpreter(state, memory, source.Provider(IrForm::Linear));
        stop = interpreter.Run(CodeBase);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (row.R3) {
        EXPECT_EQ(error, "") << row.Reason;
        EXPECT_EQ(stop, StopReason::Returned) << row.Reason;
        EXPECT_EQ(state.Gpr[3], *row.R3) << row.Reason;
        EXPECT_EQ(state.Gpr[1], StackTop) << row.Reason;
    } else {
        EXPECT_NE(error.find("Non-local return"), std::string::npos) << error << ": " << row.Reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HandedReturnRows, ::testing::ValuesIn(kHandedCases),
                         [](const ::testing::TestParamInfo<HandedCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace kavrel::testing::interp
