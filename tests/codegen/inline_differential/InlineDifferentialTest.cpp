// Inline helper expansion and flag elision against the IR interpreter and against the same
// function emitted with every helper called and every flag instruction written: each snippet of
// InlineSnippets.h runs from every state of its operand table (NaNs of both signs, quiet and
// signalling, infinities, zeros of both signs, denormals of both precisions, values between two
// singles, the integer extremes and carries; every FPSCR rounding mode where rounding happens)
// and must leave the interpreter's registers and memory bytes, in both forms.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "codegen/inline_differential/InlineSnippets.h"
#include "core/Text.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/IrInterpreter.h"
#include "runtime/PpcFloatHelpers.h"

namespace kavrel::testing::interp {
namespace {

using codegen::InlineSnippet;
using codegen::OperandTable;

// Guest memory is the 64 KiB window from 0x80000000; every address below, and r1 set by BaseState,
// lies inside it.
constexpr std::uint32_t MemoryBase = 0x80000000u;
constexpr std::uint32_t MemorySize = 0x10000u;
// The three pairs are eight bytes each and contiguous from 0x80001000. Results sits 0x100 above
// them, so stores at r6 up to r6+24 never overwrite an operand.
constexpr std::uint32_t PairA = 0x80001000u;
constexpr std::uint32_t PairB = 0x80001008u;
constexpr std::uint32_t PairC = 0x80001010u;
constexpr std::uint32_t Results = 0x80001100u;

// The double is reinterpreted without conversion, so signs and NaN payloads reach the table
// exactly.
std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Doubles: every class, and the operands whose exact sum lies just above a halfway point between
// two singles (1 + (2^-24 + 2^-60) rounds to 1 + 2^-23 only when rounded once).
const std::vector<std::uint64_t>& FloatTable() {
    // The table is built once on first use. Its 18 entries give ScalarFloat2 4 × 18 × 18 = 1296
    // states.
    static const std::vector<std::uint64_t> values = {
        Bits(0.0), Bits(-0.0), Bits(std::numeric_limits<double>::infinity()),
        Bits(-std::numeric_limits<double>::infinity()),
        0x7FF8000000000123ull,  // quiet NaN with a payload
        0xFFF8000000000000ull,  // negative quiet NaN
        0x7FF4000000000000ull,  // signalling NaN
        0xFFF0000000000001ull,  // negative signalling NaN, low payload
        Bits(1.0), Bits(std::ldexp(1.0, -24) + std::ldexp(1.0, -60)), Bits(-1.5), Bits(3.0), Bits(0.1),
        0x0000000000000001ull,       // smallest double denormal
        Bits(std::ldexp(1.0, -140)),  // a single denormal
        Bits(3.4028234663852886e38), Bits(1e300), Bits(-2.5e-39),
    };
    return values;
}

// Three operands grow cubically, so this table keeps only nine entries: 4 × 9 × 9 × 9 = 2916
// states for ScalarFloat3.
const std::vector<std::uint64_t>& SmallFloatTable() {
    static const std::vector<std::uint64_t> values = {
        Bits(-0.0), Bits(std::numeric_limits<double>::infinity()), 0xFFF8000000000000ull, 0x7FF4000000000000ull,
        Bits(1.0),  Bits(std::ldexp(1.0, -24) + std::ldexp(1.0, -60)), Bits(-3.0), Bits(std::ldexp(1.0, -140)),
        Bits(1e300),
    };
    return values;
}

// Singles for the paired operands in memory.
const std::vector<std::uint32_t>& SingleTable() {
    // The 14 raw single patterns give Paired 4 × 14 × 14 = 784 states.
    static const std::vector<std::uint32_t> values = {
        0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00001u, 0xFFC00000u, 0x7FA00000u,
        0x00000001u, 0x807FFFFFu, 0x3F800000u, 0x3FC00000u, 0xC0500000u, 0x7F7FFFFFu, 0x1E3CE508u,
    };
    return values;
}

// With ten entries, Integer runs 4 XER values × 100 pairs = 400 states and IntegerCompare 2 × 100
// = 200.
const std::vector<std::uint32_t>& IntegerTable() {
    static const std::vector<std::uint32_t> values = {0u,          1u,          2u,          0x7FFFFFFFu, 0x80000000u,
                                                      0x80000001u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x12345678u, 0xFFFF0000u};
    return values;
}

// The same bits go into both fields of FprValue, so either view of the register reads the operand.
FprValue Scalar(std::uint64_t bits) { return FprValue{bits, bits}; }

// Name is printed when a state fails. Memory defaults to the whole window with nothing written.
struct NamedState {
    std::string Name;
    GuestState State;
    GuestMemory Memory{MemoryBase, MemorySize};
};

// Every table starts from this state. r1 points mid-window, so quantised_known's slot at r1 − 64
// is mapped. CR holds a mixed pattern, so fields a snippet leaves alone are compared as set and
// clear bits.
GuestState BaseState() {
    GuestState state;
    state.Gpr[1] = MemoryBase + 0x8000u;
    state.Cr = 0x5A5A5A5Au;
    state.Lr() = 0x80F2FFF0u;
    // GQR 1: signed 16-bit scaled by 2^5; GQR 2: unsigned 8-bit scaled by 2^-6 (scale field 58).
    state.Gqr(1) = 0x05070507u;
    state.Gqr(2) = 0x3A043A04u;
    return state;
}

// Each NamedState owns its own memory, so one run cannot leak writes into the start of another.
std::vector<NamedState> States(OperandTable table) {
    std::vector<NamedState> states;
    const auto add = [&states](std::string name, const GuestState& state, GuestMemory memory) {
        states.push_back({std::move(name), state, std::move(memory)});
    };
    // This is copied into each state by `add`'s by-value parameter, never shared.
    const GuestMemory empty(MemoryBase, MemorySize);
    switch (table) {
        case OperandTable::ScalarFloat2:
            for (std::uint32_t rn = 0; rn < 4; ++rn) {
                for (std::size_t i = 0; i < FloatTable().size(); ++i) {
                    for (std::size_t j = 0; j < FloatTable().size(); ++j) {
                        GuestState state = BaseState();
                        // The whole FPSCR is replaced by rn, so states differ only in the
                        // rounding-mode value 0..3 and every other bit starts clear.
                        state.Fpscr() = rn;
                        state.Fpr[1] = Scalar(FloatTable()[i]);
                        state.Fpr[2] = Scalar(FloatTable()[j]);
                        // The name carries the hex of both operands, so a failing line identifies
                        // its exact inputs.
                        add("rn " + std::to_string(rn) + ", f1 0x" + core::FormatHex(FloatTable()[i]) + ", f2 0x" +
                                core::FormatHex(FloatTable()[j]),
                            state, empty);
                    }
                }
            }
            break;
        case OperandTable::ScalarFloat3: {
            const auto& table3 = SmallFloatTable();
            for (std::uint32_t rn = 0; rn < 4; ++rn) {
                for (const std::uint64_t a : table3) {
                    for (const std::uint64_t b : table3) {
                        for (const std::uint64_t c : table3) {
                            GuestState state = BaseState();
                            state.Fpscr() = rn;
                            state.Fpr[1] = Scalar(a);
                            state.Fpr[2] = Scalar(b);
                            state.Fpr[3] = Scalar(c);
                            add("rn " + std::to_string(rn) + ", f1 0x" + core::FormatHex(a) + ", f2 0x" + core::FormatHex(b) +
                                    ", f3 0x" + core::FormatHex(c),
                                state, empty);
                        }
                    }
                }
            }
            break;
        }
        case OperandTable::Paired: {
            const auto& singles = SingleTable();
            const std::size_t n = singles.size();
            for (std::uint32_t rn = 0; rn < 4; ++rn) {
                for (std::size_t i = 0; i < n; ++i) {
                    for (std::size_t j = 0; j < n; ++j) {
                        GuestState state = BaseState();
                        state.Fpscr() = rn;
                        state.Gpr[3] = PairA;
                        state.Gpr[4] = PairB;
                        state.Gpr[5] = PairC;
                        state.Gpr[6] = Results;
                        // Each state gets a fresh copy of the window before its operands are
                        // written.
                        GuestMemory memory = empty;
                        // The pairs are A = (i, j), B = (j, (i+j) mod n) and C = ((3i+1) mod n,
                        // i), which mixes pairs without another loop. For i = 13, j = 5, n = 14,
                        // B's second word is singles[4] and C's first is singles[12].
                        memory.Write(PairA, 4, singles[i]);
                        memory.Write(PairA + 4, 4, singles[j]);
                        memory.Write(PairB, 4, singles[j]);
                        memory.Write(PairB + 4, 4, singles[(i + j) % n]);
                        memory.Write(PairC, 4, singles[(i * 3 + 1) % n]);
                        memory.Write(PairC + 4, 4, singles[i]);
                        add("rn " + std::to_string(rn) + ", singles " + std::to_string(i) + "/" + std::to_string(j), state,
                            std::move(memory));
                    }
                }
            }
            break;
        }
        case OperandTable::Integer: {
            // Under the PowerPC XER layout these states are: all clear, CA alone, SO, OV and CA
            // with low bits set, and SO alone.
            static const std::uint32_t Xers[] = {0u, 0x20000000u, 0xE000007Fu, 0x80000000u};
            // Amounts of 32 and above are included alongside those below 32.
            static const std::uint32_t Shifts[] = {0u, 1u, 5u, 31u, 32u, 33u, 63u};
            // k runs across all three loops, so r5 cycles through the seven shifts independently
            // of (a, b). The eighth state gets Shifts[0] again.
            std::size_t k = 0;
            for (const std::uint32_t xer : Xers) {
                for (const std::uint32_t a : IntegerTable()) {
                    for (const std::uint32_t b : IntegerTable()) {
                        GuestState state = BaseState();
                        state.Xer() = xer;
                        state.Gpr[3] = a;
                        state.Gpr[4] = b;
                        state.Gpr[5] = Shifts[k++ % 7];
                        add("xer 0x" + core::FormatHex8(xer) + ", r3 0x" + core::FormatHex8(a) + ", r4 0x" +
                                core::FormatHex8(b) + ", r5 " + std::to_string(state.Gpr[5]),
                            state, empty);
                    }
                }
            }
            break;
        }
        case OperandTable::ConditionBits:
            // Each CR image is run once; cr_ops reads only the CR.
            for (const std::uint32_t cr : {0u, 0xFFFFFFFFu, 0x12345678u, 0x9ABCDEF0u, 0x0F0F0F0Fu, 0xF0F0F0F0u,
                                           0x80000001u, 0x55AA33CCu}) {
                GuestState state = BaseState();
                state.Cr = cr;
                add("cr 0x" + core::FormatHex8(cr), state, empty);
            }
            break;
        case OperandTable::IntegerCompare:
            // Only SO is toggled, since the compare chains branch on bso and bns as well as on the
            // ordered conditions.
            for (const std::uint32_t xer : {0u, 0x80000000u}) {
                for (const std::uint32_t a : IntegerTable()) {
                    for (const std::uint32_t b : IntegerTable()) {
                        GuestState state = BaseState();
                        state.Xer() = xer;
                        state.Gpr[3] = a;
                        state.Gpr[4] = b;
                        add("xer 0x" + core::FormatHex8(xer) + ", r3 0x" + core::FormatHex8(a) + ", r4 0x" +
                                core::FormatHex8(b),
                            state, empty);
                    }
                }
            }
            break;
        case OperandTable::FloatCompare:
            // There is no rounding-mode loop, because a compare does not round.
            for (const std::uint64_t a : FloatTable()) {
                for (const std::uint64_t b : FloatTable()) {
                    GuestState state = BaseState();
                    state.Fpr[1] = Scalar(a);
                    state.Fpr[2] = Scalar(b);
                    add("f1 0x" + core::FormatHex(a) + ", f2 0x" + core::FormatHex(b), state, empty);
                }
            }
            break;
    }
    return states;
}

// Both the inline and called addresses of a snippet resolve to its Interpreted() function. A guest
// call such as flags_across_call's call to 0x80F2F000 reaches cr_reader the same way. Any other
// address throws GuestFaultError.
const IrInterpreter::FunctionProvider& Provider() {
    static const IrInterpreter::FunctionProvider provider = [](std::uint32_t entry) -> const core::ir::IrFunction& {
        for (const InlineSnippet& snippet : codegen::InlineSnippets()) {
            if (snippet.Address == entry || snippet.Address + codegen::CalledOffset == entry) return snippet.Interpreted();
        }
        throw GuestFaultError("No snippet at 0x" + core::FormatHex8(entry));
    };
    return provider;
}

struct Outcome {
    GuestState State;
    GuestMemory Memory{MemoryBase, MemorySize};
};

// The interpreter mutates the outcome's copies in place. EXPECT_EQ does not stop the test, so the
// outcome is returned even when the run stops for another reason.
Outcome Interpret(std::uint32_t entry, const NamedState& start) {
    Outcome outcome{start.State, start.Memory};
    IrInterpreter interpreter(outcome.State, outcome.Memory, Provider());
    EXPECT_EQ(interpreter.Run(entry), StopReason::Returned);
    return outcome;
}

// FPRs are read back as the interpreter holds them wherever either view of the register agrees.
Outcome RunCompiled(std::uint32_t entry, const NamedState& start, const GuestState& expected) {
    // Memory starts as a copy of the state's window; registers go in through the CpuContext built
    // from the start state.
    Outcome outcome{start.State, start.Memory};
    CpuContext context = guest_abi::MakeContext();
    guest_abi::LoadContext(context, start.State);
    {
        // The session is scoped so it ends once the call returns, before the registers are read
        // back.
        guest_abi::Session session(context, outcome.Memory);
        guest_abi::InvokeAddress(entry, &context);
    }
    // The expected state decides which FPR view is reported, as described above.
    outcome.State = guest_abi::SaveContextLike(context, expected);
    return outcome;
}

TEST(InlineDifferential, InlineHelpersAndFusedBranchesBehaveLikeTheCalledHelpersAndTheInterpreter) {
    std::size_t runs = 0;
    for (const InlineSnippet& snippet : codegen::InlineSnippets()) {
        // cr_reader is still executed, as the callee of flags_across_call.
        if (snippet.Address == codegen::CrReaderAddress) continue;  // run through its caller
        int failures = 0;
        // The interpreter runs once per state, and its outcome is the reference for both compiled
        // forms.
        for (const NamedState& start : States(snippet.Table)) {
            const Outcome interpreted = Interpret(snippet.Address, start);
            // Each state runs at the inline address and at the called copy CalledOffset above it.
            for (const std::uint32_t entry : {snippet.Address, snippet.Address + codegen::CalledOffset}) {
                const Outcome compiled = RunCompiled(entry, start, interpreted.State);
                const std::string where = snippet.Name + (entry == snippet.Address ? " (inline)" : " (called)") + ", " + start.Name;
                EXPECT_TRUE(compiled.State == interpreted.State)
                    << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
                EXPECT_TRUE(compiled.Memory == interpreted.Memory) << where << ": memory differs";
                // Failures accumulate across all states of one snippet, whether registers or
                // memory differed.
                failures += compiled.State == interpreted.State && compiled.Memory == interpreted.Memory ? 0 : 1;
                ++runs;
            }
            // ASSERT ends the whole test, so snippets after one with 20 differing runs are not run
            // at all.
            ASSERT_LT(failures, 20) << snippet.Name << ": stopping after 20 differences";
        }
    }
    // Each state counts twice, once per compiled form.
    std::cout << "[ inline   ] " << runs << " compiled runs compared\n";
}

}  // namespace
}  // namespace kavrel::testing::interp
