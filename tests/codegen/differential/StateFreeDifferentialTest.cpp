// The differential of state-free code: every leaf of the guest fixture program that got a
// state-free variant runs from a table of states three ways - through its state-free form (called
// with the context's registers, its results stored back), through its ordinary definition (the
// fallback body), and in the IR interpreter - and all three must agree on every register and
// memory byte. Callers that reach two leaves through guarded state-free call sites (one result,
// two results, and a call-site variant returning one of the two) run with the state-free path on
// and off, again against the interpreter; with it on, the leaves must not be called through the
// dispatcher at all.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "codegen/differential/StateFreeTable.h"
#include "codegen/differential/StateFreeUnits.h"
#include "core/Text.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"
#include "runtime/PpcFloatHelpers.h"

namespace kavrel::testing::interp {
namespace {

constexpr std::uint32_t ScratchStart = 0x80014000u;
constexpr std::uint32_t ScratchSize = 0x8000u;
constexpr std::uint64_t Budget = 20000;
constexpr int RandomStates = 4;

FprValue SingleInBothSlots(float value) {
    const std::uint64_t bits = runtime::DoubleBits(static_cast<double>(value));
    return FprValue{bits, bits};
}

GuestState BaseState() {
    GuestState state;
    state.Gpr[1] = ScratchStart - 0x100;
    state.Gpr[2] = GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    state.Gpr[13] = GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    state.Gpr[11] = ScratchStart + 0x1800;
    return state;
}

// Pointers into the scratch area, small numbers, extreme numbers; then random states.
std::vector<std::pair<std::string, GuestState>> States(std::mt19937& random) {
    std::vector<std::pair<std::string, GuestState>> states;
    GuestState pointers = BaseState();
    GuestState small = BaseState();
    GuestState extremes = BaseState();
    const std::uint32_t extremeWords[] = {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0, 1, 0xFFFF8000u, 31, 32};
    const float extremeFloats[] = {-0.0f, 1e30f, -1e-30f, 3.5f, -2.25f, 65504.0f, 0.1f, -7.0f};
    for (std::uint32_t i = 3; i <= 10; ++i) {
        pointers.Gpr[i] = ScratchStart + 0x400 * (i - 3);
        small.Gpr[i] = i - 2;
        extremes.Gpr[i] = extremeWords[i - 3];
    }
    for (std::uint32_t i = 1; i <= 13; ++i) {
        small.Fpr[i] = SingleInBothSlots(static_cast<float>(i) * 0.5f);
        extremes.Fpr[i] = SingleInBothSlots(extremeFloats[i % 8]);
    }
    pointers.Ctr() = small.Ctr() = 3;
    extremes.Xer() = 0xE0000000u;
    extremes.Cr = 0xFFFFFFFFu;
    states.emplace_back("pointers", pointers);
    states.emplace_back("small", small);
    states.emplace_back("extremes", extremes);
    for (int k = 0; k < RandomStates; ++k) {
        GuestState state = BaseState();
        const auto word = [&] { return static_cast<std::uint32_t>(random()); };
        for (std::uint32_t i = 0; i < 32; ++i) {
            if (i == 1 || i == 2 || i == 11 || i == 13) continue;
            switch (word() % 3) {
                case 0: state.Gpr[i] = ScratchStart + (word() % (ScratchSize / 2)) / 8 * 8; break;
                case 1: state.Gpr[i] = word() % 64; break;
                default: state.Gpr[i] = word(); break;
            }
            state.Fpr[i] = SingleInBothSlots(static_cast<float>(
                std::ldexp(static_cast<double>(word() % 2000) - 1000.0, -static_cast<int>(word() % 8))));
        }
        state.Cr = word();
        state.Xer() = word() & 0xE000007Fu;
        state.Ctr() = word() % 16;
        state.Lr() = word();
        for (std::uint32_t i = 0; i < 8; ++i) state.Gqr(i) = word() & 0x3F073F07u;
        states.emplace_back("random " + std::to_string(k), state);
    }
    return states;
}

GuestMemory MemoryFor(std::mt19937& random) {
    GuestMemory memory = GuestProgram::Get().FreshMemory();
    for (std::uint32_t offset = 0; offset < ScratchSize; offset += 4) {
        memory.Write(ScratchStart + offset, 4, static_cast<std::uint32_t>(random()));
    }
    return memory;
}

struct Outcome {
    std::string Stop;
    std::string Message;
    GuestState State;
    GuestMemory Memory{0, 0};
    std::vector<std::uint32_t> Calls;
};

// The stack below the entry stack pointer is dead after the return; the emitter's elisions drop
// stores to it.
GuestMemory WithoutDeadStack(GuestMemory memory, const GuestMemory& reference, std::uint32_t stackPointer) {
    for (std::uint32_t address = stackPointer - 0x1000; address < stackPointer; ++address) {
        memory.Write(address, 1, reference.Read8(address));
    }
    return memory;
}

Outcome Interpret(const IrInterpreter::FunctionProvider& provider, std::uint32_t entry, const GuestState& state,
                  const GuestMemory& memory) {
    Outcome outcome{"", "", state, memory, {}};
    InterpreterOptions options;
    options.MaxGuestInstructions = Budget;
    options.OnCall = [&outcome](std::uint32_t address) { outcome.Calls.push_back(address); };
    IrInterpreter interpreter(outcome.State, outcome.Memory, provider, options);
    try {
        outcome.Stop = interpreter.Run(entry) == StopReason::Returned ? "returned" : "other";
    } catch (const GuestFaultError& error) {
        outcome.Stop = "fault";
        outcome.Message = error.what();
    }
    return outcome;
}

// Runs `run` on a context loaded from `state`; FPRs are read back as the interpreter holds them
// wherever either view of the register agrees with `expected`.
template <class Run>
Outcome RunCompiled(Run run, const GuestState& state, const GuestMemory& memory, const GuestState& expected) {
    Outcome outcome{"", "", state, memory, {}};
    CpuContext context = guest_abi::MakeContext();
    guest_abi::LoadContext(context, state);
    {
        guest_abi::Session session(context, outcome.Memory);
        guest_abi::SetCallTrace(&outcome.Calls);
        try {
            run(&context);
            outcome.Stop = "returned";
        } catch (const GuestFaultError& error) {
            outcome.Stop = "fault";
            outcome.Message = error.what();
        } catch (const guest_abi::GuestStop& error) {
            outcome.Stop = "fault";
            outcome.Message = error.what();
        }
        guest_abi::SetCallTrace(nullptr);
    }
    outcome.State = guest_abi::SaveContext(context, 0, expected);
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (outcome.State.Fpr[i].Ps0 == expected.Fpr[i].Ps0) continue;
        const GuestState paired = guest_abi::SaveContext(context, 1u << i, expected);
        if (paired.Fpr[i] == expected.Fpr[i]) outcome.State.Fpr[i] = paired.Fpr[i];
    }
    return outcome;
}

void ExpectSame(const Outcome& compiled, const Outcome& interpreted, const GuestState& start, const std::string& where) {
    ASSERT_EQ(compiled.Stop, interpreted.Stop) << where << "\n interpreter: " << interpreted.Message
                                               << "\n compiled: " << compiled.Message;
    if (interpreted.Stop != "returned") return;
    EXPECT_TRUE(compiled.State == interpreted.State)
        << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
    EXPECT_TRUE(WithoutDeadStack(compiled.Memory, interpreted.Memory, start.Gpr[1]) == interpreted.Memory)
        << where << ": memory or write-gather bytes differ";
}

TEST(StateFreeDifferential, EveryLeafBehavesTheSameThroughItsStateFreeFormItsFallbackAndTheInterpreter) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, true);
    const auto provider = source.Provider(IrForm::Ssa);
    std::mt19937 random(20261214);
    int compared = 0;
    ASSERT_GT(codegen::kStateFreeLeafCount, 100u);
    for (std::size_t i = 0; i < codegen::kStateFreeLeafCount; ++i) {
        const auto& leaf = codegen::kStateFreeLeaves[i];
        for (const auto& [stateName, state] : States(random)) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(provider, leaf.Address, state, memory);
            if (interpreted.Stop != "returned" && interpreted.Stop != "fault") continue;
            const std::string where = std::string(leaf.Name) + " (0x" + core::FormatHex8(leaf.Address) + "), state " + stateName;
            const Outcome stateFree = RunCompiled(leaf.CallStateFree, state, memory, interpreted.State);
            ExpectSame(stateFree, interpreted, state, where + ", state-free form");
            EXPECT_TRUE(stateFree.Calls.empty()) << where << ": the state-free form called through the dispatcher";
            const Outcome ordinary = RunCompiled(
                [&](CpuContext* ctx) { guest_abi::InvokeAddress(leaf.Address, ctx); }, state, memory, interpreted.State);
            ExpectSame(ordinary, interpreted, state, where + ", ordinary definition");
            ++compared;
        }
    }
    std::cout << "[ emitted  ] state-free differential: " << codegen::kStateFreeLeafCount << " leaves, " << compared
              << " states compared three ways\n";
}

TEST(StateFreeDifferential, GuardedCallSitesAgreeWithTheInterpreterOnBothPaths) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, true);
    const auto fixtureProvider = source.Provider(IrForm::Ssa);
    const std::uint32_t oneResult = GuestFixture::Get().Symbol(codegen::OneResultLeaf).Address;
    const std::uint32_t twoResults = GuestFixture::Get().Symbol(codegen::TwoResultLeaf).Address;
    const auto callers = codegen::StateFreeCallers(oneResult, twoResults);
    const IrInterpreter::FunctionProvider provider = [&](std::uint32_t entry) -> const core::ir::IrFunction& {
        for (const auto& caller : callers) {
            if (caller.Address == entry) return caller.Function;
        }
        return fixtureProvider(entry);
    };
    std::mt19937 random(20261215);
    for (const auto& caller : callers) {
        for (const auto& [stateName, state] : States(random)) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(provider, caller.Address, state, memory);
            ASSERT_EQ(interpreted.Stop, "returned") << caller.Name << ", state " << stateName;
            for (const bool enabled : {true, false}) {
                guest_abi::SetStateFreeAbiEnabled(enabled);
                const Outcome compiled = RunCompiled(
                    [&](CpuContext* ctx) { guest_abi::InvokeAddress(caller.Address, ctx); }, state, memory,
                    interpreted.State);
                guest_abi::SetStateFreeAbiEnabled(true);
                const std::string where =
                    caller.Name + ", state " + stateName + (enabled ? ", state-free path" : ", context path");
                ExpectSame(compiled, interpreted, state, where);
                // With the state-free path on, only the caller itself goes through the dispatcher.
                if (enabled) {
                    EXPECT_EQ(compiled.Calls, std::vector<std::uint32_t>{caller.Address}) << where;
                } else {
                    EXPECT_EQ(compiled.Calls, interpreted.Calls) << where;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kavrel::testing::interp
