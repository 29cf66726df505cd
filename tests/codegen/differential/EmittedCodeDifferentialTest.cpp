// The test that counts for generated C++: every function of the guest fixture program, emitted by
// the whole pipeline and compiled into this program (by g++, and by clang++ in the twin program),
// runs from a table of register and memory states (fixed ones, then random ones from a fixed seed)
// and is compared with the IR interpreter running the same SSA: the same registers, the same
// memory bytes (write-gather pipe included), the same guest calls in the same order, and the same
// way of stopping (return or guest fault).
//
// Runs the interpreter cannot finish within its budget, or that end in the program's park loop,
// are not run compiled: generated code has no instruction budget.
//
// FPRs: a scalar register is compared by its double; a register the generated code left holding a
// paired-single value is compared by both of its slots.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codegen/differential/AssembledSnippets.h"
#include "codegen/differential/DifferentialRuns.h"
#include "codegen/differential/Snippets.h"
#include "core/Text.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"

namespace kavrel::testing::interp {
namespace {

using namespace differential;

TEST(EmittedCodeDifferential, EveryFunctionBehavesLikeItsSsaFromEveryState) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, true);
    const IrInterpreter::FunctionProvider provider = source.Provider(IrForm::Ssa);
    std::mt19937 random(20261212);
    int runs = 0;
    int compared = 0;
    int returned = 0;
    int calls = 0;
    for (const auto& function : GuestFixture::Get().FunctionMap()) {
        for (const auto& [stateName, state] : FixedAndRandomStates(random)) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(provider, function.Address, state, memory);
            ++runs;
            if (interpreted.Stop != "returned" && interpreted.Stop != "fault") continue;
            const Outcome compiled = RunCompiledAt(function.Address, state, memory, interpreted.State);
            ++compared;
            const std::string where =
                function.Name + " (0x" + core::FormatHex8(function.Address) + "), state " + stateName;
            ASSERT_EQ(compiled.Stop, interpreted.Stop)
                << where << "\n interpreter: " << interpreted.Message << "\n compiled: " << compiled.Message;
            EXPECT_EQ(compiled.Calls, interpreted.Calls)
                << where << "\n interpreter:" << CallText(interpreted.Calls) << "\n compiled:   " << CallText(compiled.Calls);
            if (interpreted.Stop != "returned") {
                if (std::getenv("KAVREL_DIFF_VERBOSE") != nullptr) std::cout << where << ": " << interpreted.Message << "\n";
                continue;
            }
            ++returned;
            calls += static_cast<int>(interpreted.Calls.size()) - 1;
            EXPECT_TRUE(compiled.State == interpreted.State)
                << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
            EXPECT_TRUE(WithoutDeadStack(compiled.Memory, interpreted.Memory, state.Gpr[1]) == interpreted.Memory)
                << where << ": memory or write-gather bytes differ";
        }
    }
    // Most runs must get somewhere for the comparison to mean something.
    EXPECT_GT(returned, runs / 2) << returned << " of " << runs << " runs returned";
    EXPECT_GT(calls, 100);
    std::cout << "[ emitted  ] differential: " << runs << " runs, " << compared << " compared, " << returned
              << " returned, " << calls << " guest calls\n";
}

// The snippets, then the fixture's functions; an address without a translation faults as the
// runtime's registry does.
class SnippetSource {
public:
    SnippetSource()
        : fixture_(GuestProgram::Get().Image, GuestProgram::Get().KnownEntries, true),
          fixtureProvider_(fixture_.Provider(IrForm::Ssa)) {}
    SnippetSource(const SnippetSource&) = delete;
    SnippetSource& operator=(const SnippetSource&) = delete;

    IrInterpreter::FunctionProvider Provider() const {
        return [this](std::uint32_t entry) -> const core::ir::IrFunction& {
            for (const auto& snippet : codegen::Snippets()) {
                if (snippet.Address == entry) return snippet.Function;
            }
            if (entry == codegen::UntranslatedAddress) {
                throw GuestFaultError("No translated function is registered for guest address 0x" +
                                      core::FormatHex8(entry));
            }
            return fixtureProvider_(entry);
        };
    }

private:
    GuestFunctionSource fixture_;
    IrInterpreter::FunctionProvider fixtureProvider_;
};

// The hand-built snippets: write-gather bursts broken by a call and by a branch reach the pipe in
// the interpreter's order with its values, and a call of an address without a translation stops
// at the runtime's registry, naming the address.
TEST(EmittedCodeDifferential, SnippetsBehaveLikeTheirIr) {
    const SnippetSource source;
    std::mt19937 random(20261213);
    std::map<std::string, int> returnedBy;
    for (const auto& snippet : codegen::Snippets()) {
        for (const auto& [stateName, state] : FixedAndRandomStates(random)) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(source.Provider(), snippet.Address, state, memory);
            const Outcome compiled = RunCompiledAt(snippet.Address, state, memory, interpreted.State);
            const std::string where = snippet.Name + ", state " + stateName;
            ASSERT_EQ(compiled.Stop, interpreted.Stop) << where << "\n interpreter: " << interpreted.Message
                                                       << "\n compiled: " << compiled.Message;
            EXPECT_EQ(compiled.Calls, interpreted.Calls) << where;
            EXPECT_TRUE(compiled.Memory == interpreted.Memory) << where << ": memory or write-gather bytes differ";
            if (snippet.Address == 0x80F00300u) {
                EXPECT_EQ(compiled.Stop, "fault") << where;
                EXPECT_NE(compiled.Message.find("0x" + core::FormatHex8(codegen::UntranslatedAddress)), std::string::npos)
                    << where << ": " << compiled.Message;
                continue;
            }
            // A snippet reading through an argument that is no RAM address faults, compiled at the
            // same access as interpreted (checked above).
            if (interpreted.Stop == "fault") continue;
            ASSERT_EQ(compiled.Stop, "returned") << where;
            ++returnedBy[snippet.Name];
            EXPECT_TRUE(compiled.State == interpreted.State)
                << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
        }
    }
    for (const auto& snippet : codegen::Snippets()) {
        // Without a system call hook the system call snippet stops at its system call.
        if (snippet.Address != 0x80F00300u && snippet.Address != codegen::GqrAcrossSystemCallSnippet) {
            EXPECT_GT(returnedBy[snippet.Name], 0) << snippet.Name << " never returned";
        }
    }
}

// The assembled snippets: every load and store width and byte order, indexed, update, string and
// multiple forms, dcbz and stfiwx, and every call shape (direct, through CTR and LR, tail calls by
// b and bctr, save/restore runs written inline), compiled, against the interpreter on the same
// machine code. A system call turns gqr2 into signed bytes, as a runtime's hook may.
TEST(EmittedCodeDifferential, AssembledSnippetsBehaveLikeTheMachineCode) {
    constexpr std::uint32_t SystemCallGqr2 = 0x00060006u;
    const auto& assembled = codegen::AssembledSnippets();
    GuestFunctionSource fixtureSource(GuestProgram::Get().Image, GuestProgram::Get().KnownEntries, true);
    const auto fixtureProvider = fixtureSource.Provider(IrForm::Ssa);
    GuestFunctionSource snippetSource(assembled.Image, assembled.KnownEntries,
                                      false);
    const IrInterpreter::FunctionProvider provider = [&](std::uint32_t entry) -> const core::ir::IrFunction& {
        return assembled.Contains(entry) ? snippetSource.Get(entry, IrForm::Ssa) : fixtureProvider(entry);
    };
    std::mt19937 random(20261214);
    for (const auto& snippet : assembled.Snippets) {
        auto states = FixedStates();
        // The random states also take each rounding mode (fctiw, stfs and the arithmetic round in it).
        for (int k = 0; k < RandomStatesPerFunction; ++k) {
            GuestState state = RandomState(random);
            state.Fpscr() = static_cast<std::uint32_t>(k % 4);
            states.emplace_back("random " + std::to_string(k) + " (RN " + std::to_string(k % 4) + ")", state);
        }
        int returned = 0;
        for (const auto& [stateName, state] : states) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(provider, snippet.Address, state, memory,
                                                  [](GuestState& s) { s.Gqr(2) = SystemCallGqr2; });
            const std::string where = snippet.Name + " (0x" + core::FormatHex8(snippet.Address) + "), state " + stateName;
            ASSERT_TRUE(interpreted.Stop == "returned" || interpreted.Stop == "fault") << where << ": " << interpreted.Stop;
            guest_abi::SetSystemCallHook([](CpuContext* ctx) { ctx->gqr[2] = SystemCallGqr2; });
            const Outcome compiled = RunCompiledAt(snippet.Address, state, memory, interpreted.State);
            guest_abi::SetSystemCallHook({});
            ASSERT_EQ(compiled.Stop, interpreted.Stop)
                << where << "\n interpreter: " << interpreted.Message << "\n compiled: " << compiled.Message;
            EXPECT_EQ(compiled.Calls, interpreted.Calls)
                << where << "\n interpreter:" << CallText(interpreted.Calls) << "\n compiled:   " << CallText(compiled.Calls);
            if (interpreted.Stop != "returned") {
                if (std::getenv("KAVREL_DIFF_VERBOSE") != nullptr) std::cout << where << ": " << interpreted.Message << "\n";
                continue;
            }
            ++returned;
            EXPECT_TRUE(compiled.State == interpreted.State)
                << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
            const GuestMemory live = WithoutDeadStack(compiled.Memory, interpreted.Memory, state.Gpr[1]);
            EXPECT_TRUE(live == interpreted.Memory)
                << where << ": memory bytes differ (compiled/interpreter):" << MemoryDifference(live, interpreted.Memory);
        }
        // The pointer state makes every snippet run to its end.
        EXPECT_GT(returned, 0) << snippet.Name;
        std::cout << "[ snippet  ] " << snippet.Name << ": " << returned << " of " << states.size() << " runs returned\n";
    }
}

// The GQR snippets emitted under the guarded assumption gqr2 = AssumedGqr2: the versioned one
// (three guarded accesses of gqr2, two generic ones of the hoisted gqr3) and the guarded one that
// is not versioned (two guarded accesses, a write of gqr3 between generic ones). From states where
// gqr2 holds the assumed value at entry and from states where it does not, both equal the
// interpreter; the test runtime's counts show that every guarded access took the specialised form
// exactly when the guard held, and the generic form otherwise.
TEST(EmittedCodeDifferential, GuardedGqrSnippetsTakeTheSpecialisedPathExactlyWhenTheGuardHolds) {
    struct Expectation {
        std::uint32_t Address;
        std::uint64_t Guarded;  // accesses of gqr2
        std::uint64_t Generic;  // accesses of other GQRs
    };
    const Expectation snippets[] = {{codegen::VersionedGqrSnippet, 3, 2}, {codegen::GuardedGqrSnippet, 2, 3}};
    const SnippetSource source;
    std::mt19937 random(20261215);
    for (const Expectation& expected : snippets) {
        int matched = 0;
        for (int k = 0; k < 12; ++k) {
            GuestState state = RandomState(random);
            const bool match = k % 2 == 0;
            // A float GQR, a near miss of the assumed value, and random ones.
            const std::uint32_t other[] = {0, codegen::AssumedGqr2 ^ 0x00010000u, state.Gqr(2)};
            state.Gqr(2) = match ? codegen::AssumedGqr2 : other[(k / 2) % 3];
            if (!match && state.Gqr(2) == codegen::AssumedGqr2) state.Gqr(2) = 0;
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(source.Provider(), expected.Address, state, memory);
            guest_abi::QuantisedCounts() = {};
            const Outcome compiled = RunCompiledAt(expected.Address, state, memory, interpreted.State);
            const guest_abi::QuantisedAccessCounts counts = guest_abi::QuantisedCounts();
            const std::string where = "0x" + core::FormatHex8(expected.Address) + ", state " + std::to_string(k) +
                                      (match ? " (guard holds)" : " (guard fails)");
            ASSERT_EQ(interpreted.Stop, "returned") << where << ": " << interpreted.Message;
            ASSERT_EQ(compiled.Stop, "returned") << where << ": " << compiled.Message;
            EXPECT_EQ(compiled.Calls, interpreted.Calls) << where;
            EXPECT_TRUE(compiled.State == interpreted.State)
                << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
            EXPECT_TRUE(compiled.Memory == interpreted.Memory) << where << ": memory or write-gather bytes differ";
            EXPECT_EQ(counts.Known, match ? expected.Guarded : 0u) << where;
            EXPECT_EQ(counts.Generic, expected.Generic + (match ? 0u : expected.Guarded)) << where;
            matched += match ? 1 : 0;
        }
        EXPECT_EQ(matched, 6);
    }
}

// Specialised quantised accesses must use the value the GQR really holds at the access. From
// states crossing gqr2 and gqr3 at entry (the assumed value, the value the derived snippet turns
// it into, an unsigned-byte form and the float form), with a system call that sets gqr2 to each of
// them in turn, every snippet whose GQR value rests on something else than its own GQR's entry
// value equals the interpreter: where the entry guard cannot vouch for the value, the access must
// read the GQR at run time.
TEST(EmittedCodeDifferential, SpecialisedGqrAccessesUseTheValueTheGqrHolds) {
    const std::uint32_t values[] = {codegen::AssumedGqr2, codegen::AssumedGqr2 ^ codegen::DerivedGqr2Change,
                                    0x00040004u, 0};
    const SnippetSource source;
    std::mt19937 random(20261216);
    for (const std::uint32_t address : {codegen::GqrCopiedFromAnotherSnippet, codegen::GqrDerivedFromItsEntrySnippet,
                                        codegen::GqrAcrossSystemCallSnippet}) {
        for (std::size_t k = 0; k < std::size(values) * std::size(values); ++k) {
            GuestState state = RandomState(random);
            state.Gqr(2) = values[k % std::size(values)];
            state.Gqr(3) = values[k / std::size(values)];
            const std::uint32_t systemCallGqr2 = values[(k + 1) % std::size(values)];
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(source.Provider(), address, state, memory,
                                                  [systemCallGqr2](GuestState& s) { s.Gqr(2) = systemCallGqr2; });
            guest_abi::SetSystemCallHook([systemCallGqr2](CpuContext* ctx) { ctx->gqr[2] = systemCallGqr2; });
            const Outcome compiled = RunCompiledAt(address, state, memory, interpreted.State);
            guest_abi::SetSystemCallHook({});
            const std::string where = "0x" + core::FormatHex8(address) + ", gqr2 0x" + core::FormatHex8(state.Gqr(2)) +
                                      ", gqr3 0x" + core::FormatHex8(state.Gqr(3)) + ", gqr2 after a system call 0x" +
                                      core::FormatHex8(systemCallGqr2);
            ASSERT_EQ(interpreted.Stop, "returned") << where << ": " << interpreted.Message;
            ASSERT_EQ(compiled.Stop, "returned") << where << ": " << compiled.Message;
            EXPECT_TRUE(compiled.State == interpreted.State)
                << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
            EXPECT_TRUE(compiled.Memory == interpreted.Memory)
                << where << ": memory bytes differ (compiled/interpreter):" << MemoryDifference(compiled.Memory, interpreted.Memory);
        }
    }
}

// The whole translated program, from its entry to its park loop, prints what the program prints
// on the hardware (QEMU for the integer and float checks, the paired-single model for the rest).
TEST(EmittedCodeDifferential, TheWholeProgramPrintsWhatTheGuestPrints) {
    const GuestFixture& fixture = GuestFixture::Get();
    GuestMemory memory = GuestProgram::Get().FreshMemory();
    CpuContext context = guest_abi::MakeContext();
    guest_abi::ProgramRun run;
    run.ParkAddress = fixture.Symbol("guest_park").Address;
    run.ConsoleBuffer = fixture.Symbol("console_buffer").Address;
    run.ConsoleLength = fixture.Symbol("console_length").Address;
    run.ConsoleCapacity = fixture.Symbol("console_buffer").Size;
    const std::string text = guest_abi::RunProgram(fixture.Symbol("_start").Address, run, context, memory);
    EXPECT_EQ(text, fixture.ExpectedDolOutput());
}

}  // namespace
}  // namespace kavrel::testing::interp
