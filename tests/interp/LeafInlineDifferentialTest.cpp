// Differential check of leaf inlining: a function run in the interpreter with its leaf calls
// spliced must stop the same way and, when it returns, leave the same registers and memory as with
// every call kept. The small assembled callers read LR after a call that inlining splices, where
// the call must have left the return address; the guest fixture program's functions run from
// random states.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codegen/differential/AssembledSnippets.h"
#include "core/Text.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"
#include "interp/RandomFunctionRuns.h"

// A namespace of its own: a unity build joins this file with the other differentials of this folder.
namespace kavrel::testing::interp::leaf_inline {
namespace {

using random_runs::Outcome;

constexpr std::uint64_t Budget = 20000;
constexpr int StatesPerFunction = 3;

// Far from the fixture's code and from the emitted-code differential's snippets.
constexpr std::uint32_t CallerBase = 0x80F40000u;

// Two leaves and their callers, one per slot; every caller saves LR in r0 and restores it.
const codegen::AssembledSnippetSet& LinkCallers() {
    static const codegen::AssembledSnippetSet set = codegen::AssembleSnippetSet(
        CallerBase,
        {
            {"leaf", "leaf_adds:\n    addi r7, r7, 3\n    xori r7, r7, 5\n    blr\n"},
            {"bare_blr", "bare_blr:\n    blr\n"},
            {"leaf_then_mflr", "    mflr r0\n    bl leaf_adds\n    mflr r4\n    mtlr r0\n    blr\n"},
            {"bare_blr_then_mflr", "    mflr r0\n    bl bare_blr\n    mflr r4\n    mtlr r0\n    blr\n"},
            {"link_next_then_leaf_then_mflr",
             "    mflr r0\n    bl 1f\n1:  bl leaf_adds\n    mflr r5\n    mtlr r0\n    blr\n"},
            {"mflr_on_one_path",
             "    mflr r0\n    bl leaf_adds\n    cmpwi r3, 0\n    beq 1f\n    mflr r4\n1:  mtlr r0\n    blr\n"},
            {"two_leaves_then_mflr",
             "    mflr r0\n    bl leaf_adds\n    bl bare_blr\n    mflr r4\n    mtlr r0\n    blr\n"},
            // Control: LR is restored before anything reads it.
            {"leaf_then_restore", "    mflr r0\n    bl leaf_adds\n    addi r4, r7, 1\n    mtlr r0\n    blr\n"},
        });
    return set;
}

// Runs `entry` with and without inlining from the same state and memory and compares the outcomes;
// true when the run returned.
bool ExpectSameOutcome(const IrInterpreter::FunctionProvider& inlined, const IrInterpreter::FunctionProvider& called,
                       std::uint32_t entry, const GuestState& state, const GuestMemory& memory,
                       const std::string& where) {
    const Outcome withCalls = random_runs::Run(called, entry, state, memory, Budget);
    const Outcome spliced = random_runs::Run(inlined, entry, state, memory, Budget);
    EXPECT_EQ(spliced.Stop, withCalls.Stop) << where << ": " << spliced.Message << " / " << withCalls.Message;
    EXPECT_EQ(spliced.Message, withCalls.Message) << where;
    EXPECT_EQ(spliced.GuestInstructions, withCalls.GuestInstructions) << where;
    // Midway (a fault, the budget) a removed return address that nothing reads may still differ.
    if (withCalls.Stop != "returned") return false;
    EXPECT_TRUE(spliced.State == withCalls.State) << where << "\n" << GuestState::Difference(spliced.State, withCalls.State);
    EXPECT_TRUE(spliced.Memory == withCalls.Memory) << where << ": memory or write-gather bytes differ";
    return true;
}

TEST(LeafInlineDifferential, CallersReadingLrAfterASplicedCallSeeTheReturnAddress) {
    const auto& set = LinkCallers();
    GuestFunctionSource inlined(set.Image, set.KnownEntries, true);
    GuestFunctionSource called(set.Image, set.KnownEntries, false);
    std::mt19937 random(20261215);
    for (std::size_t k = 2; k < set.Snippets.size(); ++k) {
        const auto& caller = set.Snippets[k];
        for (int s = 0; s < StatesPerFunction; ++s) {
            GuestState state = random_runs::RandomState(random);
            state.Gpr[3] = static_cast<std::uint32_t>(s % 2);  // both paths of mflr_on_one_path
            ExpectSameOutcome(inlined.Provider(IrForm::Linear), called.Provider(IrForm::Linear), caller.Address, state,
                              random_runs::RandomScratchMemory(random), caller.Name + ", state " + std::to_string(s));
        }
    }
    // Every call of every caller was spliced, so the runs above compared the spliced form.
    EXPECT_EQ(inlined.InlinedCallSites(), 7);
    EXPECT_EQ(called.InlinedCallSites(), 0);
}

TEST(LeafInlineDifferential, EveryFixtureFunctionBehavesTheSameWithItsLeavesSpliced) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource inlined(program.Image, program.KnownEntries, true);
    GuestFunctionSource called(program.Image, program.KnownEntries, false);
    std::mt19937 random(20261216);
    int returned = 0;
    for (const auto& function : GuestFixture::Get().FunctionMap()) {
        for (int s = 0; s < StatesPerFunction; ++s) {
            const GuestState state = random_runs::RandomState(random);
            const GuestMemory memory = random_runs::RandomScratchMemory(random);
            const std::string where = function.Name + " (0x" + core::FormatHex8(function.Address) + "), state " +
                                      std::to_string(s);
            returned += ExpectSameOutcome(inlined.Provider(IrForm::Ssa), called.Provider(IrForm::Ssa),
                                          function.Address, state, memory, where)
                            ? 1
                            : 0;
        }
    }
    EXPECT_GT(inlined.InlinedCallSites(), 0);
    EXPECT_GT(returned, 0);
}

}  // namespace
}  // namespace kavrel::testing::interp::leaf_inline
