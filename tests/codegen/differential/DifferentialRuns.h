#pragma once

// What the differentials of generated C++ share: the start states (fixed and random), the memory
// they run over, one run in the IR interpreter and one run of the compiled code from the same
// state, and how their results are compared.

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"
#include "interp/RandomFunctionRuns.h"
#include "runtime/PpcFloatHelpers.h"

namespace kavrel::testing::interp::differential {

using random_runs::ScratchStart;
using random_runs::ScratchSize;
inline constexpr std::uint64_t Budget = 20000;
inline constexpr int RandomStatesPerFunction = 4;

// A value every FPR view agrees on: a single-precision number in both slots.
inline FprValue SingleInBothSlots(float value) {
    const std::uint64_t bits = runtime::DoubleBits(static_cast<double>(value));
    return FprValue{bits, bits};
}

inline GuestState BaseState() {
    GuestState state;
    state.Gpr[1] = ScratchStart - 0x100;  // frames grow down below the scratch area
    state.Gpr[2] = GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    state.Gpr[13] = GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    // The save/restore runs address their slots from r11 (the frame's top).
    state.Gpr[11] = ScratchStart + 0x1800;
    return state;
}

using NamedStates = std::vector<std::pair<std::string, GuestState>>;

// The fixed states: argument registers as pointers into the scratch area, as small numbers, and as
// extreme numbers.
inline NamedStates FixedStates() {
    NamedStates states;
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
    return states;
}

inline GuestState RandomState(std::mt19937& random) {
    GuestState state = BaseState();
    const auto word = [&] { return static_cast<std::uint32_t>(random()); };
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (i == 1 || i == 2 || i == 11 || i == 13) continue;
        switch (word() % 3) {
            case 0: state.Gpr[i] = ScratchStart + (word() % (ScratchSize / 2)) / 8 * 8; break;
            case 1: state.Gpr[i] = word() % 64; break;
            default: state.Gpr[i] = word(); break;
        }
        const float value = static_cast<float>(std::ldexp(static_cast<double>(word() % 2000) - 1000.0,
                                                          -static_cast<int>(word() % 8)));
        state.Fpr[i] = SingleInBothSlots(value);
    }
    random_runs::DrawControlRegisters(state, random);
    return state;
}

// The fixed states, then RandomStatesPerFunction random ones named "random <k>".
inline NamedStates FixedAndRandomStates(std::mt19937& random) {
    NamedStates states = FixedStates();
    for (int k = 0; k < RandomStatesPerFunction; ++k) states.emplace_back("random " + std::to_string(k), RandomState(random));
    return states;
}

// The program's fresh memory with random words over the scratch area.
inline GuestMemory MemoryFor(std::mt19937& random) { return random_runs::RandomScratchMemory(random); }

struct Outcome {
    std::string Stop;  // "returned", "fault", "parked", "budget"
    std::string Message;
    GuestState State;
    GuestMemory Memory{0, 0};
    std::vector<std::uint32_t> Calls;
};

// The stack below the entry stack pointer is dead once the function has returned, and the
// elisions before emission drop stores to it (register saves of leaves, conversion slots): those
// bytes are not part of the function's effect.
inline GuestMemory WithoutDeadStack(GuestMemory memory, const GuestMemory& reference, std::uint32_t stackPointer) {
    constexpr std::uint32_t DeadStackBytes = 0x1000;
    for (std::uint32_t address = stackPointer - DeadStackBytes; address < stackPointer; ++address) {
        memory.Write(address, 1, reference.Read8(address));
    }
    return memory;
}

// Entries of the save/restore runs: generated code writes their calls inline, so only a run
// entered as the function under test is a call there.
inline bool IsSaveRestoreEntry(std::uint32_t address) {
    static const std::set<std::uint32_t> entries = [] {
        std::set<std::uint32_t> result;
        for (const auto& function : GuestFixture::Get().FunctionMap()) {
            if (function.Name.starts_with("_save_") || function.Name.starts_with("_rest_")) result.insert(function.Address);
        }
        return result;
    }();
    return entries.contains(address);
}

// `onSystemCall`: what a system call does (none: the run faults there).
inline Outcome Interpret(const IrInterpreter::FunctionProvider& provider, std::uint32_t entry, const GuestState& state,
                         const GuestMemory& memory, std::function<void(GuestState&)> onSystemCall = {}) {
    Outcome outcome{"", "", state, memory, {}};
    InterpreterOptions options;
    options.MaxGuestInstructions = Budget;
    options.OnSystemCall = std::move(onSystemCall);
    options.OnCall = [&outcome](std::uint32_t address) {
        if (outcome.Calls.empty() || !IsSaveRestoreEntry(address)) outcome.Calls.push_back(address);
    };
    IrInterpreter interpreter(outcome.State, outcome.Memory, provider, options);
    try {
        switch (interpreter.Run(entry)) {
            case StopReason::Returned: outcome.Stop = "returned"; break;
            case StopReason::Parked: outcome.Stop = "parked"; break;
            case StopReason::BudgetExhausted: outcome.Stop = "budget"; break;
        }
    } catch (const GuestFaultError& error) {
        outcome.Stop = "fault";
        outcome.Message = error.what();
    }
    return outcome;
}

// Runs `run(CpuContext*)` on a context loaded from `state`, tracing its calls by guest address; FPRs
// are read back as the interpreter holds them wherever either view of the register agrees with
// `expected`.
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
    outcome.State = guest_abi::SaveContextLike(context, expected);
    return outcome;
}

// The compiled function registered for `entry`, run as above.
inline Outcome RunCompiledAt(std::uint32_t entry, const GuestState& state, const GuestMemory& memory,
                             const GuestState& expected) {
    return RunCompiled([entry](CpuContext* context) { guest_abi::InvokeAddress(entry, context); }, state, memory,
                       expected);
}

// The first differing bytes (address: compiled / interpreter), for failure messages.
inline std::string MemoryDifference(const GuestMemory& compiled, const GuestMemory& interpreted) {
    std::string text;
    int shown = 0;
    const auto& a = compiled.Bytes();
    const auto& b = interpreted.Bytes();
    for (std::size_t i = 0; i < a.size() && i < b.size() && shown < 12; ++i) {
        if (a[i] == b[i]) continue;
        text += " 0x" + core::FormatHex8(interpreted.Base() + static_cast<std::uint32_t>(i)) + ": " +
                core::FormatHex(a[i]) + "/" + core::FormatHex(b[i]);
        ++shown;
    }
    return text;
}

inline std::string CallText(const std::vector<std::uint32_t>& calls) {
    std::string text;
    for (std::size_t i = 0; i < calls.size() && i < 40; ++i) text += " 0x" + core::FormatHex8(calls[i]);
    return text + (calls.size() > 40 ? " ..." : "");
}

}  // namespace kavrel::testing::interp::differential
