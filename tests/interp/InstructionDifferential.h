#pragma once

// A per-instruction differential between QEMU and the IR interpreter. A case is one instruction
// word and a whole input machine state (GPRs, FPRs, CR, XER, LR, CTR, FPSCR and a 256-byte memory
// window). RunUnderQemu builds one small static Linux program per batch in which every case has
// its own code slot, runs it once under qemu-ppc (-cpu 750) and reads back each case's result
// state; RunOnInterpreter decodes, walks and lifts the same word at the same address and runs it on
// the IR interpreter from the same state. Differences lists every field that differs.
//
// Harness layout (the same addresses on both sides): case i's instruction sits at
// InstructionAddress(i), right after the case's prefix (the instructions of a sequence that run
// before it, at most MaxPrefix); a taken branch lands TakenOffset bytes after it (relative branches are
// written ".+12" and branches through LR or CTR get that address in the register); the fall-through
// follows it. The harness keeps the address of the case's record in one GPR the instruction never
// names (BaseRegister), so that register holds RecordAddress(i) on entry on both sides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::testing::interp::differential {

inline constexpr std::uint32_t WindowBase = 0x10F00000u;
inline constexpr std::uint32_t WindowSize = 256;
inline constexpr std::uint32_t SlotBase = 0x10100000u;
inline constexpr std::uint32_t SlotSize = 64;
inline constexpr std::uint32_t MaxPrefix = 8;
inline constexpr std::uint32_t InstructionOffset = 16 + 4 * MaxPrefix;  // of the instruction in its slot
inline constexpr std::uint32_t TakenOffset = 12;        // of the taken-branch landing, from the instruction
inline constexpr std::uint32_t RecordBase = 0x11000000u;
inline constexpr std::size_t MaxCases = 20000;

constexpr std::uint32_t InstructionAddress(std::size_t index) {
    return SlotBase + static_cast<std::uint32_t>(index) * SlotSize + InstructionOffset;
}
constexpr std::uint32_t TakenAddress(std::size_t index) { return InstructionAddress(index) + TakenOffset; }

struct MachineState {
    std::array<std::uint32_t, 32> Gpr{};
    std::array<std::uint64_t, 32> Fpr{};  // ps0 as a double's bits
    std::uint32_t Cr = 0;
    std::uint32_t Xer = 0;
    std::uint32_t Lr = 0;
    std::uint32_t Ctr = 0;
    std::uint32_t Fpscr = 0;
    std::array<std::uint8_t, WindowSize> Window{};
    bool Taken = false;  // control went to the taken-branch landing

    bool operator==(const MachineState&) const = default;
};

struct DiffCase {
    std::string Text;  // the assembly the word came from, for messages
    std::uint32_t Word = 0;
    // Words run before Word (a sequence such as lwarx ... stwcx.); empty for one instruction.
    std::vector<std::uint32_t> Prefix;
    std::uint32_t BaseRegister = 31;
    MachineState Input;
    // FPSCR bits compared (status bits the helpers do not model are masked out by the table).
    std::uint32_t FpscrMask = 0xFFFFFFFFu;
    // The branch target of the through-register forms: the runners put the case's taken landing
    // into LR or CTR (it depends on the case's place in its batch).
    bool TargetInLr = false;
    bool TargetInCtr = false;
    // Paired singles (interpreter only; QEMU has none): ps1 of every FPR, used when set.
    bool PairedSlots = false;
    std::array<std::uint64_t, 32> Ps1{};
    std::array<std::uint32_t, 8> Gqr{};  // gqr0-gqr7 (interpreter only)
    // Relative error allowed between FPR results of the same sign (the reciprocal estimates); 0
    // asks for equal bits.
    double EstimateTolerance = 0;
};

// One compared field that differs.
struct FieldDifference {
    std::string Name;  // "r3", "f1", "cr", "xer", "lr", "ctr", "fpscr", "taken", "mem+16"
    std::string Qemu;
    std::string Interpreter;
    bool HighWordOnly = false;  // an FPR whose low 32 bits agree
    std::uint32_t CrFields = 0;  // "cr": bit n set when field n differs
    std::uint32_t FpscrBits = 0;  // "fpscr": the compared bits that differ
};

std::uint32_t RecordAddress(std::size_t index);

// True when qemu-ppc and the PowerPC cross assembler and linker are installed.
bool QemuHarnessAvailable();

// One result state per case. A case that stops the program (a signal) throws an error naming it.
std::vector<MachineState> RunUnderQemu(const std::vector<DiffCase>& cases);

struct InterpreterOutcome {
    MachineState State;
    std::array<std::uint64_t, 32> Ps1{};  // ps1 of every FPR after the run
    std::string Error;  // empty when the lifted instruction ran
};

std::vector<InterpreterOutcome> RunOnInterpreter(const std::vector<DiffCase>& cases);

// Every compared field that differs.
std::vector<FieldDifference> Differences(const DiffCase& c, const MachineState& qemu, const MachineState& interp);
// One line per difference.
std::string DifferenceText(const std::vector<FieldDifference>& differences);
// The fields of a state that differ from `input` (all when `input` is null), for messages.
std::string DescribeState(const MachineState& state, const MachineState* input = nullptr);

// The positive number an environment variable sets (KAVREL_DIFF_CASES, KAVREL_DIFF_SEED), else
// `fallback`.
std::uint32_t EnvNumber(const char* name, std::uint32_t fallback);

}  // namespace kavrel::testing::interp::differential
