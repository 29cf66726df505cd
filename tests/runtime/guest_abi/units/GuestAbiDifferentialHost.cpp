// The paired-single and quantised units against the IR interpreter: the same IR, written by hand in
// the emitter's layout, run from the same state on a table of values (NaNs, infinities,
// denormals, every GQR type and a range of scales); registers, memory and CR must agree.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/Text.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/IrInterpreter.h"

namespace kavrel::guest_abi {
namespace {

namespace ir = core::ir;
using interp::GuestState;

// All addresses used below sit inside this 0x10000-byte window from 0x80000000; Input is 0x1000
// and Output 0x2000 into it, and every test fills a fresh window before each run.
constexpr std::uint32_t DifferentialRamBase = 0x80000000u;
constexpr std::uint32_t RamSize = 0x10000u;
constexpr std::uint32_t Input = 0x80001000u;
constexpr std::uint32_t Output = 0x80002000u;

ir::IrValue R(const char* name) { return ir::IrValue::Register(name); }
ir::IrValue I(std::int64_t value) { return ir::IrValue::Imm(value); }
// The tables pass an empty destination for calls kept only for their effect, such as the psq
// stores and the compares.
ir::IrInstruction Call(const char* destination, const char* target, std::initializer_list<ir::IrValue> arguments) {
    return ir::IrCall{destination, target, ir::MakeIrValueList(arguments)};
}

// Puts the instructions in one block labelled "0x" followed by FormatHex8 of entry, which also
// serves as the function's label. It appends the return, so the tables list only the body.
ir::IrFunction Function(const char* name, std::uint32_t entry, std::vector<ir::IrInstruction> instructions) {
    instructions.push_back(ir::IrReturn{});
    const std::string label = "0x" + core::FormatHex8(entry);
    return ir::IrFunction{name, label, ir::MakeIrBlockList({ir::IrBasicBlock{label, ir::MakeIrInstructionList(std::move(instructions))}})};
}

// The IR of units/paired_ops.cpp.
ir::IrFunction PairedOpsIr() {
    // Loads two pairs through r3 and r4 with GQR 0, derives f3–f13 from them, and compares f1 with
    // f2 into CR fields 1 and 2. It stores f3–f8 through r20–r25 (f8 with the second operand 1)
    // and f9 as a 4-byte word through r26. f10–f13 are checked only through the final register
    // state.
    return Function("paired_ops", 0x80002000u, {
        Call("f1", "PPC_PsqL", {R("r3"), I(0), I(0)}),
        Call("f2", "PPC_PsqL", {R("r4"), I(0), I(0)}),
        Call("f3", "PPC_PsAdd", {R("f1"), R("f2")}),
        Call("f4", "PPC_PsMadd", {R("f1"), R("f2"), R("f3")}),
        Call("f5", "PPC_PsMerge10", {R("f4"), R("f1")}),
        Call("f6", "PPC_PsSel", {R("f1"), R("f2"), R("f3")}),
        Call("f7", "PPC_PsNmsub", {R("f1"), R("f2"), R("f3")}),
        Call("f8", "PPC_PsMuls1", {R("f1"), R("f2")}),
        Call("f9", "PPC_PsSum0", {R("f1"), R("f2"), R("f3")}),
        Call("f10", "PPC_PsDiv", {R("f1"), R("f2")}),
        Call("f11", "PPC_PsNabs", {R("f2")}),
        Call("f12", "PPC_PsSub", {R("f2"), R("f1")}),
        Call("f13", "PPC_PsMul", {R("f1"), R("f2")}),
        Call("", "PPC_PsCmpu0", {I(1), R("f1"), R("f2")}),
        Call("", "PPC_PsCmpo1", {I(2), R("f1"), R("f2")}),
        Call("", "PPC_PsqSt", {R("r20"), R("f3"), I(0), I(0)}),
        Call("", "PPC_PsqSt", {R("r21"), R("f4"), I(0), I(0)}),
        Call("", "PPC_PsqSt", {R("r22"), R("f5"), I(0), I(0)}),
        Call("", "PPC_PsqSt", {R("r23"), R("f6"), I(0), I(0)}),
        Call("", "PPC_PsqSt", {R("r24"), R("f7"), I(0), I(0)}),
        Call("", "PPC_PsqSt", {R("r25"), R("f8"), I(1), I(0)}),
        ir::IrStore{ir::IrAddress{"r26", 0}, R("f9"), 4},
    });
}

// The IR of units/quantised_copy.cpp.
ir::IrFunction QuantisedCopyIr() {
    // Two load-and-store copies: r3 to r4 through GQRs 1 and 2 with the second operand 0, and r5
    // to r6 through GQRs 3 and 4 with it set to 1.
    return Function("quantised_copy", 0x80002100u, {
        Call("f1", "PPC_PsqL", {R("r3"), I(0), I(1)}),
        Call("", "PPC_PsqSt", {R("r4"), R("f1"), I(0), I(2)}),
        Call("f2", "PPC_PsqL", {R("r5"), I(1), I(3)}),
        Call("", "PPC_PsqSt", {R("r6"), R("f2"), I(1), I(4)}),
    });
}

// The final state and memory of one run. Memory starts as an empty window and is replaced by the
// copy taken at the start of a run.
struct Run {
    GuestState State;
    interp::GuestMemory Memory{DifferentialRamBase, RamSize};
};

// Copies state and memory into the Run so the caller's inputs stay untouched for the translated
// run. The resolver returns `function` for whatever address it is asked, so only this unit can be
// reached.
Run Interpret(const ir::IrFunction& function, std::uint32_t entry, const GuestState& state, const interp::GuestMemory& memory) {
    Run run{state, memory};
    interp::IrInterpreter interpreter(run.State, run.Memory, [&](std::uint32_t) -> const ir::IrFunction& { return function; });
    interpreter.Run(entry);
    return run;
}

// `ps1Source` gives ps1 of the scalar registers, which a scalar register does not hold.
Run Translated(std::uint32_t entry, const GuestState& state, const interp::GuestMemory& memory, std::uint32_t pairedMask,
               const GuestState& ps1Source) {
    // Like Interpret, this works on its own copy of memory, so both runs start from identical
    // bytes.
    Run run{state, memory};
    CpuContext context = MakeContext();
    LoadContext(context, state);
    {
        // The session binds the context to the copied memory for the call and ends before the
        // context is read back.
        Session session(context, run.Memory);
        InvokeAddress(entry, &context);
    }
    // Registers outside pairedMask take their ps1 from ps1Source, so they can differ only in ps0.
    run.State = SaveContext(context, pairedMask, ps1Source);
    return run;
}

// Both runs from one state. The FPRs in `pairedMask` hold pairs when the unit ends and compare
// whole; the others compare by ps0 (a scalar register has no ps1).
void ExpectSame(const ir::IrFunction& function, std::uint32_t entry, const GuestState& state,
                const interp::GuestMemory& memory, const std::string& what, std::uint32_t pairedMask = 0xFFFFFFFEu) {
    // The interpreter runs first because its final state supplies the ps1 halves for the
    // translated result.
    const Run expected = Interpret(function, entry, state, memory);
    const Run actual = Translated(entry, state, memory, pairedMask, expected.State);
    // Difference yields an empty string for equal states, so any text here describes the
    // disagreement. The default mask 0xFFFFFFFE compares every FPR but f0 as a pair.
    EXPECT_EQ(GuestState::Difference(expected.State, actual.State), "") << what;
    EXPECT_TRUE(expected.Memory == actual.Memory) << what;
}

// r3 and r4 point at two 8-byte pairs at Input and Input + 8. r20–r26 point at seven 8-byte slots
// from Output; for example, r26 = Output + 48, where PairedOpsIr stores f9.
GuestState BaseState() {
    GuestState state;
    state.Gpr[3] = Input;
    state.Gpr[4] = Input + 8;
    for (std::uint32_t k = 0; k < 7; ++k) state.Gpr[20 + k] = Output + 8 * k;
    return state;
}

// Single-precision bit patterns: zeros, ones, infinities, quiet and signalling NaNs with payloads,
// the smallest and largest denormals and normals, and ordinary values.
constexpr std::array<std::uint32_t, 16> Singles = {
    0x00000000u, 0x80000000u, 0x3F800000u, 0xBFC00000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC12345u,
    0x7F812345u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x40533333u, 0x0DA24260u, 0xC2F6E979u,
};

// Load, Store and Binary fill the IR nodes in their field order; sizes are in bytes.
ir::IrInstruction Load(const char* destination, const char* base, std::int32_t offset, std::int32_t size) {
    return ir::IrLoad{destination, ir::IrAddress{base, offset}, size};
}
ir::IrInstruction Store(const char* base, std::int32_t offset, const char* source, std::int32_t size) {
    return ir::IrStore{ir::IrAddress{base, offset}, R(source), size};
}
ir::IrInstruction Binary(const char* destination, const char* op, ir::IrValue left, ir::IrValue right) {
    return ir::IrBinary{destination, std::move(left), std::move(right), op};
}

// The IR of units/forms.cpp: a psq pair whose GQR the emitter assumed (guarded known forms), a
// load and a store pair through resolved ranges, a save run through r11, scalar conversions and
// single-precision helpers, float loads and stores, and a float compare.
ir::IrFunction FormsIr() {
    // GQR 5 serves both the psq load and the psq store. r6 and r8 feed the load and store pairs,
    // r11 the save run of r29–r31 at -12..-4, and the unary conversions carry a dummy immediate 0
    // as their right operand.
    return Function("forms", 0x80001700u, {
        Call("f1", "PPC_PsqL", {R("r3"), I(0), I(5)}),
        Call("", "PPC_PsqSt", {R("r4"), R("f1"), I(0), I(5)}),
        Load("r5", "r6", 0, 4),
        Load("r7", "r6", 4, 4),
        Store("r8", 0, "r7", 4),
        Store("r8", 4, "r5", 4),
        Store("r11", -12, "r29", 4),
        Store("r11", -8, "r30", 4),
        Store("r11", -4, "r31", 4),
        Binary("f3", "frsp", R("f2"), I(0)),
        Binary("f4", "fctiwz", R("f2"), I(0)),
        Binary("r9", "fpr_low_word", R("f4"), I(0)),
        Call("f5", "PPC_Fadds", {R("f2"), R("f6")}),
        Call("f7", "PPC_Fmuls", {R("f2"), R("f6")}),
        Call("f8", "PPC_Fmadd", {R("f2"), R("f6"), R("f3")}),
        Load("f9", "r6", 0, 4),
        Load("r10", "r6", 2, 2),
        Store("r8", 8, "f5", 8),
        Store("r8", 16, "f8", 4),
        ir::IrSetCrField{6, R("f2"), R("f6"), false},
    });
}

// 4 GQRs × 14 doubles × 4 rounding modes give 224 runs. The doubles include values just past int32
// range, a denormal and NaNs with payloads, so fctiwz and frsp meet their edge cases.
TEST(GuestAbiDifferential, GuardedKnownGqrFormsPairsThunksAndScalarFormsAgreeWithTheInterpreter) {
    const double doubles[] = {0.0, -0.0, 1.0, -1.5, 3.999999, 1e300, -1e-310, 2147483648.0, -2147483649.0,
                              1.0 + std::ldexp(1.0, -24), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), runtime::BitsDouble(0x7FF8000000000123ull),
                              runtime::BitsDouble(0xFFF0000000000001ull)};
    // By the layout used in the quantised test below, these are u8 both ways, s16 both ways, u16
    // with scale 63 (that is -1), and float.
    const std::uint32_t gqrs[] = {0x00040004u, 0x00070007u, 0x3F053F05u, 0x00000000u};
    GuestState state;
    state.Gpr[3] = Input;
    state.Gpr[4] = Output;
    state.Gpr[6] = Input + 16;
    state.Gpr[8] = Output + 32;
    // r11 = Output + 96 puts the saved words at Output + 84..95, clear of r8's stores at Output +
    // 32..51.
    state.Gpr[11] = Output + 96;
    state.Gpr[29] = 0x29292929u;
    state.Gpr[30] = 0x30303030u;
    state.Gpr[31] = 0x31313131u;
    for (const std::uint32_t gqr : gqrs) {
        for (std::size_t i = 0; i < std::size(doubles); ++i) {
          for (std::uint32_t rn = 0; rn < 4; ++rn) {
            state.SprRef(interp::Spr::Fpscr) = rn;
            interp::GuestMemory memory(DifferentialRamBase, RamSize);
            // Input and Input + 4 form the psq pair. Input + 16 is the word r6 reads twice (as a
            // word and as a halfword at +2), and Input + 20 is a fixed word for the load at r6 +
            // 4.
            memory.Write(Input, 4, Singles[i]);
            memory.Write(Input + 4, 4, Singles[(i + 3) % Singles.size()]);
            memory.Write(Input + 16, 4, Singles[(i + 7) % Singles.size()]);
            memory.Write(Input + 20, 4, 0xA5A5A5A5u);
            state.Gqr(5) = gqr;
            // Both halves of f2 and f6 hold the same double. f6 takes the entry five places on, so
            // the operands differ, for example table[9] with table[0].
            state.Fpr[2] = {runtime::DoubleBits(doubles[i]), runtime::DoubleBits(doubles[i])};
            const double other = doubles[(i + 5) % std::size(doubles)];
            state.Fpr[6] = {runtime::DoubleBits(other), runtime::DoubleBits(other)};
            // A mask of 0x2 compares only f1, the register filled by the psq load, as a pair.
            ExpectSame(FormsIr(), 0x80001700u, state, memory,
                       "gqr5 0x" + core::FormatHex8(gqr) + ", f2 = table[" + std::to_string(i) + "], rn " + std::to_string(rn), 0x2u);
          }
        }
    }
}

// 16 × 16 operand pairs give 256 runs. The first pair in memory is (Singles[i], Singles[j]) and
// the second is (Singles[j], Singles[(i + 5) % 16]).
TEST(GuestAbiDifferential, PairedSingleArithmeticAgreesWithTheInterpreter) {
    GuestState state = BaseState();
    for (std::size_t i = 0; i < Singles.size(); ++i) {
        for (std::size_t j = 0; j < Singles.size(); ++j) {
            // Every rounding mode (FPSCR[RN]) meets every operand.
            state.SprRef(interp::Spr::Fpscr) = static_cast<std::uint32_t>((i + j) % 4);
            interp::GuestMemory memory(DifferentialRamBase, RamSize);
            memory.Write(Input, 4, Singles[i]);
            memory.Write(Input + 4, 4, Singles[j]);
            memory.Write(Input + 8, 4, Singles[j]);
            memory.Write(Input + 12, 4, Singles[(i + 5) % Singles.size()]);
            ExpectSame(PairedOpsIr(), 0x80002000u, state, memory,
                       "a = (" + core::FormatHex8(Singles[i]) + ", " + core::FormatHex8(Singles[j]) + "), rn " +
                           std::to_string((i + j) % 4));
        }
    }
}

TEST(GuestAbiDifferential, QuantisedLoadsAndStoresAgreeWithTheInterpreterForEveryGqrType) {
    // Types 0 (float), 1-3 (reserved, treated as float), 4 u8, 5 u16, 6 s8, 7 s16.
    const std::uint32_t scales[] = {0, 1, 5, 31, 32, 63};  // 6-bit fields: 32 is -32, 63 is -1
    const std::uint32_t words[] = {0x00000000u, 0x7F7FFFFFu, 0xFF800000u, 0x7FC00001u, 0x00000001u,
                                   0x807F0080u, 0x3F8000FFu, 0xC3000001u, 0x12345678u, 0xFFFFFFFFu};
    GuestState state;
    state.Gpr[3] = Input;
    state.Gpr[4] = Output;
    state.Gpr[5] = Input + 8;
    state.Gpr[6] = Output + 16;
    int cases = 0;
    for (std::uint32_t type = 0; type < 8; ++type) {
        for (const std::uint32_t scale : scales) {
            for (std::size_t w = 0; w < std::size(words); ++w) {
                interp::GuestMemory memory(DifferentialRamBase, RamSize);
                // Four words rotated by w fill Input..Input + 15, so the pairs at r3 and r5 (Input
                // + 8) differ from case to case.
                for (std::uint32_t k = 0; k < 4; ++k) memory.Write(Input + 4 * k, 4, words[(w + k) % std::size(words)]);
                // Loads through gqr1/gqr3 with this type and scale; stores through gqr2/gqr4 with the
                // next type and the scale's negation, so every store type meets every value.
                const std::uint32_t load = (scale << 24) | (type << 16);
                const std::uint32_t store = (((64 - scale) & 63u) << 8) | ((type + 3) & 7u);
                state.Gqr(1) = load;
                state.Gqr(3) = load;
                state.Gqr(2) = store;
                // GQR 4 repeats the load's type and scale in store position.
                state.Gqr(4) = (scale << 8) | type;
                std::ostringstream what;
                what << "load gqr 0x" << core::FormatHex8(load) << ", store gqr 0x" << core::FormatHex8(store) << ", word "
                     << core::FormatHex8(words[w]);
                ExpectSame(QuantisedCopyIr(), 0x80002100u, state, memory, what.str());
                ++cases;
            }
        }
    }
    // 8 types × 6 scales × 10 words; the count confirms that no loop was cut short.
    EXPECT_EQ(cases, 8 * 6 * 10);
}

}  // namespace
}  // namespace kavrel::guest_abi
