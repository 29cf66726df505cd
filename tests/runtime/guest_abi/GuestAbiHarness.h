#pragma once

// The host side of the test runtime: the session that makes a CPU context and a guest memory the
// running thread's own, the registry of translated functions, the record of write-gather pipe
// traffic, conversions between CpuContext and the IR interpreter's GuestState, and the run of a
// whole translated program with the guest fixture's console convention.

#include <cfenv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "guest_abi/guest_abi.h"
#include "interp/GuestMemory.h"
#include "interp/GuestState.h"

namespace kavrel::guest_abi {

namespace interp = kavrel::testing::interp;

// The guest stopped: an undefined instruction, a trap, a system call, or a call to an address
// that has no translation.
class GuestStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MissingTranslationError : public GuestStop {
public:
    // `jumper`, when given, is the function whose indirect jump went to the address.
    explicit MissingTranslationError(std::uint32_t address, const char* jumper = nullptr);
    std::uint32_t Address() const noexcept { return address_; }

private:
    std::uint32_t address_;
};

// One call of a write-gather entry point, in order.
struct FifoRecord {
    enum class Entry : std::uint8_t { Burst = 0, Write8 = 1, Write16 = 2, Write32 = 4, WriteFloat = 5 };
    Entry Kind = Entry::Burst;
    std::vector<std::uint8_t> Bytes;

    bool operator==(const FifoRecord&) const = default;
};

// Installs a context and a memory as the running thread's for its lifetime (nesting restores the
// previous ones). The pipe bytes go to the memory's write-gather log, as the interpreter's do.
class Session {
public:
    Session(CpuContext& context, interp::GuestMemory& memory);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CpuContext& Context() noexcept { return context_; }
    interp::GuestMemory& Memory() noexcept { return memory_; }
    const std::vector<FifoRecord>& Fifo() const noexcept { return fifo_; }

    // Internal to the runtime.
    static Session* Current() noexcept;
    void RecordFifo(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t kind);
    std::uint64_t NextTimeBase() noexcept { return timeBase_++; }

private:
    CpuContext& context_;
    interp::GuestMemory& memory_;
    std::vector<FifoRecord> fifo_;
    std::uint64_t timeBase_ = 0;
    Session* previous_;
    int hostRounding_ = std::fegetround();  // restored when the session ends
};

// Registry of translated (and native) functions by guest address. Registering an address again
// replaces its function, a registration of the runtime's sources too; `baseTranslated` is what
// IsBaseTranslatedCpuTargetActive reports.
void Register(std::uint32_t address, TranslatedFunction function, bool baseTranslated = true);
// Registrations that disagree, one line each: an address the runtime's sources registered twice
// (SourceRegistration; the first stays registered), or one they take out of the translation that
// the build graph's records still translate (the graph is older than the registration).
std::vector<std::string> RegistrationConflicts();
// The same conflicts with what a host needs to tell the second kind apart: the address a function
// of the runtime's sources replaces while the build graph still translates it, and that function
// as "Name (file:line)" (none and "" for an address registered twice).
struct RegistrationConflict {
    std::string Text;
    std::optional<std::uint32_t> StaleGraphAddress;
    std::string Source;
};
std::vector<RegistrationConflict> RegistrationConflictRecords();
void Unregister(std::uint32_t address);
bool IsRegistered(std::uint32_t address);
// The function a registration of the runtime's sources (SourceRegistration) put at an address, and
// where that registration is written; none when they registered nothing there.
struct SourceFunction {
    TranslatedFunction Function = nullptr;
    const char* Name = nullptr;
    const char* File = nullptr;
    int Line = 0;
};
std::optional<SourceFunction> SourceFunctionAt(std::uint32_t address);
// The function registered for an address (null when none) and every registered address, ascending.
TranslatedFunction RegisteredFunction(std::uint32_t address);
std::vector<std::uint32_t> RegisteredAddresses();
// What the registered indirect dispatch tables alone give for an address (null when none).
TranslatedFunction DispatchTableEntry(std::uint32_t address);
void SetStateFreeAbiEnabled(bool enabled) noexcept;
// While set, every call by guest address on this thread (InvokeAddress, so direct, indirect and
// tail calls, the first one included) appends its address to `trace`; null stops recording.
void SetCallTrace(std::vector<std::uint32_t>* trace) noexcept;
// While set, a system call on this thread runs `hook` on the current context instead of stopping
// the run (the interpreter's OnSystemCall is its twin); empty restores the stop.
void SetSystemCallHook(std::function<void(CpuContext*)> hook);

// While set, a park loop inside a function (PPC_ParkLoop) ends the run on this thread by throwing
// GuestParked; unset, the loop goes on as the guest wrote it.
void SetStopAtParkLoops(bool stop) noexcept;
struct GuestParked {
    std::uint32_t Address;
};

// A zeroed context.
CpuContext MakeContext();

// The interpreter's state into a context: ps0 of every FPR (its ps1 has no place in a scalar
// register), except that the FPRs set in `pairedMask` get both slots in the paired form.
void LoadContext(CpuContext& context, const interp::GuestState& state, std::uint32_t pairedMask = 0);
// A context as interpreter state: scalar FPRs give ps0 and keep ps1 from `ps1Source`; the FPRs in
// `pairedMask` give both slots.
interp::GuestState SaveContext(const CpuContext& context, std::uint32_t pairedMask, const interp::GuestState& ps1Source);
// A context as interpreter state with every FPR read in the view (scalar or paired) that agrees
// with `expected` where one does, as scalar otherwise: generated code may leave a register in
// either form, and a comparison with the interpreter must not depend on which.
interp::GuestState SaveContextLike(const CpuContext& context, const interp::GuestState& expected);

// The whole-program convention of the guest fixture: run from `entry` until the program reaches
// `park` (the branch-to-self it parks in), then read the console text the program wrote
// (`consoleLength` bytes at `consoleBuffer`).
struct ProgramRun {
    std::uint32_t ParkAddress = 0;
    std::uint32_t ConsoleBuffer = 0;
    std::uint32_t ConsoleLength = 0;
    std::uint32_t ConsoleCapacity = 4096;
};
std::string RunProgram(std::uint32_t entry, const ProgramRun& run, CpuContext& context, interp::GuestMemory& memory);

}  // namespace kavrel::guest_abi
