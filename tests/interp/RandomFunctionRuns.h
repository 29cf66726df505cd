#pragma once

// What the interpreter-only differentials share: random start states over a scratch area of the
// guest program's memory, and one run of a function in the IR interpreter to the way it stops.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"
#include "runtime/PpcFloatHelpers.h"

namespace kavrel::testing::interp::random_runs {

inline constexpr std::uint32_t ScratchStart = 0x80014000u;
inline constexpr std::uint32_t ScratchSize = 0x8000u;
// Frames grow down from here, below the scratch area.
inline constexpr std::uint32_t StackTop = ScratchStart - 0x100;

// CR, XER (its defined bits), a small CTR, LR and GQRs (their defined bits), drawn in that order.
inline void DrawControlRegisters(GuestState& state, std::mt19937& random) {
    auto word = [&] { return static_cast<std::uint32_t>(random()); };
    state.Cr = word();
    state.Xer() = word() & 0xE000007Fu;
    state.Ctr() = word() % 16;
    state.Lr() = word();
    for (std::uint32_t i = 0; i < 8; ++i) state.Gqr(i) = word() & 0x3F073F07u;
}

// Registers hold a mix of pointers into the scratch area (so that loads and stores mostly land),
// small integers and arbitrary words; FPRs hold pairs of singles or arbitrary doubles.
inline GuestState RandomState(std::mt19937& random) {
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
    state.Gpr[1] = StackTop;
    state.Gpr[2] = GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    state.Gpr[13] = GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    DrawControlRegisters(state, random);
    return state;
}

// The program's fresh memory with random words over the scratch area.
inline GuestMemory RandomScratchMemory(std::mt19937& random) {
    GuestMemory memory = GuestProgram::Get().FreshMemory();
    for (std::uint32_t offset = 0; offset < ScratchSize; offset += 4) {
        memory.Write(ScratchStart + offset, 4, static_cast<std::uint32_t>(random()));
    }
    return memory;
}

struct Outcome {
    GuestState State;
    GuestMemory Memory{0, 0};
    std::string Stop;  // "returned", "parked", "budget", "fault", "SSA violation"
    std::string Message;  // the fault's or violation's message
    std::uint32_t LastAddress = 0;
    std::uint64_t GuestInstructions = 0;
};

inline Outcome Run(const IrInterpreter::FunctionProvider& provider, std::uint32_t entry, const GuestState& state,
                   const GuestMemory& memory, std::uint64_t budget) {
    Outcome outcome{state, memory, "", "", 0, 0};
    InterpreterOptions options;
    options.MaxGuestInstructions = budget;
    IrInterpreter interpreter(outcome.State, outcome.Memory, provider, options);
    try {
        switch (interpreter.Run(entry)) {
            case StopReason::Returned: outcome.Stop = "returned"; break;
            case StopReason::Parked: outcome.Stop = "parked"; break;
            case StopReason::BudgetExhausted: outcome.Stop = "budget"; break;
        }
    } catch (const SsaViolationError& error) {
        outcome.Stop = "SSA violation";
        outcome.Message = error.what();
    } catch (const GuestFaultError& error) {
        outcome.Stop = "fault";
        outcome.Message = error.what();
    }
    outcome.LastAddress = interpreter.LastGuestAddress();
    outcome.GuestInstructions = interpreter.GuestInstructionCount();
    return outcome;
}

}  // namespace kavrel::testing::interp::random_runs
