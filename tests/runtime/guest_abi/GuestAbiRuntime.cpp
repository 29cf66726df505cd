/*
 * Keeps the process-wide map from guest address to function and the indirect dispatch tables
 * behind one mutex, and every change to them raises the dispatch generation so that targets
 * remembered by call sites stop being current. The map is filled by the build graph's bulk
 * registrars, by registrations of the runtime's sources and by Register; a source registration
 * keeps an address whatever order they run in, and disagreements are collected as conflicts. A
 * Session installs the thread's context, memory, cached-RAM view and rounding mode, and restores
 * the enclosing session's on destruction. The runtime helpers reach guest state through the
 * thread's session and throw GuestStop without one. RunProgram swaps the park address for a
 * throwing stub for the length of one run and reads the console text afterwards.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "guest_abi/GuestAbiHarness.h"

namespace kavrel::guest_abi {

namespace {

// One address's registration; Register and the graph's records leave the source fields null, and
// later source registrations test SourceName to tell whether the runtime's sources already own the
// address.
struct Entry {
    TranslatedFunction Function = nullptr;
    bool BaseTranslated = true;
    // Registered by a macro of the runtime's sources: where, for messages (null otherwise).
    const char* SourceName = nullptr;
    const char* SourceFile = nullptr;
    int SourceLine = 0;
    // That registration leaves the address untranslated (every form but the _AS ones).
    bool ExcludesTranslation = false;
    // Registered by the build graph's records.
    bool FromGraph = false;
};

// All dispatch state, read and written only with Lock held; an address in Functions hides any
// dispatch-table entry for it, and Conflicts keeps messages in the order the registrations ran.
struct Registry {
    std::mutex Lock;
    std::map<std::uint32_t, Entry> Functions;
    std::vector<const StaticIndirectDispatchTable*> Tables;
    std::vector<RegistrationConflict> Conflicts;
};

// A function-local static, so the registrars' static objects in other units find it constructed
// whatever the order of static initialisation.
Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

// Per-thread state: the innermost Session, the call trace, the system call hook and the park-loop
// stop; each thread sets its own, while the registry is shared by all threads.
thread_local Session* current = nullptr;
thread_local std::vector<std::uint32_t>* callTrace = nullptr;
thread_local std::function<void(CpuContext*)> systemCallHook;
thread_local bool stopAtParkLoops = false;

// Every change of what an address dispatches to forgets what call sites remembered (the registry's
// lock held, so a lookup and the generation it is remembered under agree).
void NewDispatchGeneration() noexcept { __atomic_fetch_add(&DispatchGeneration, 1, __ATOMIC_ACQ_REL); }

// Ten characters and the terminator: 0x1234 gives "0x00001234".
std::string Hex8(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Every helper that needs guest state comes through here, so a helper run outside a session throws
// a GuestStop naming it instead of dereferencing null.
Session& RequireSession(const char* what) {
    if (current == nullptr) {
        throw GuestStop(std::string(what) + " ran without a guest session on this thread");
    }
    return *current;
}

// The indirect dispatch tables' entry for an address (the registry's lock held).
TranslatedFunction FindInTables(const Registry& registry, std::uint32_t address) {
    // Tables are searched in registration order and the first match wins. For 0x80345678 the
    // segment is 0x80 and the page 0x345; with firstPage 0x300 and pageCount 0x100 that is page
    // slot 0x45, whose entries are scanned for the exact address.
    for (const StaticIndirectDispatchTable* table : registry.Tables) {
        const StaticIndirectDispatchSegment& segment = table->segments[address >> 24];
        const std::uint32_t page = (address >> 12) & 0xFFFu;
        // The subtraction runs only after page >= firstPage has passed, so the range test cannot
        // wrap.
        if (segment.pages == nullptr || page < segment.firstPage || page - segment.firstPage >= segment.pageCount) {
            continue;
        }
        const StaticIndirectDispatchPage& entries = segment.pages[page - segment.firstPage];
        for (std::uint32_t i = 0; i < entries.entryCount; ++i) {
            const std::size_t index = std::size_t{entries.firstEntry} + i;
            // The bound keeps a page whose entry range runs past the table from reading beyond its
            // entries.
            if (index < table->entryCount && table->entries[index].address == address) {
                return table->entries[index].entry;
            }
        }
    }
    return nullptr;
}

// The function registered for an address, or the indirect dispatch tables' entry for it.
TranslatedFunction Find(std::uint32_t address) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    // An address in the map decides, even when its function is null; the tables are consulted only
    // for addresses absent from the map.
    if (const auto it = registry.Functions.find(address); it != registry.Functions.end()) {
        return it->second.Function;
    }
    return FindInTables(registry, address);
}

}  // namespace

// Unlike Find, ignores the dispatch tables.
TranslatedFunction RegisteredFunction(std::uint32_t address) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    const auto it = registry.Functions.find(address);
    return it == registry.Functions.end() ? nullptr : it->second.Function;
}

// std::map iterates in key order, so the addresses come out ascending.
std::vector<std::uint32_t> RegisteredAddresses() {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    std::vector<std::uint32_t> addresses;
    for (const auto& [address, entry] : registry.Functions) addresses.push_back(address);
    return addresses;
}

TranslatedFunction DispatchTableEntry(std::uint32_t address) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    return FindInTables(registry, address);
}

// A null or empty jumper adds nothing to the message.
MissingTranslationError::MissingTranslationError(std::uint32_t address, const char* jumper)
    : GuestStop("No translated function is registered for guest address " + Hex8(address) +
                (jumper != nullptr && *jumper != '\0'
                     ? " (the target of an indirect jump in " + std::string(jumper) + ")"
                     : std::string())),
      address_(address) {}

// Links to the enclosing session through previous_, so sessions nest as a stack per thread.
Session::Session(CpuContext& context, interp::GuestMemory& memory)
    : context_(context), memory_(memory), previous_(current) {
    current = this;
    CurrentRam = MakeRamView(memory.Bytes().data(), memory.Base(), memory.Size());
    // hostRounding_ was read by its default initializer before this body runs, so the destructor
    // gets back the mode from before the session.
    FollowRoundingMode(context.fpscr);
    Handed.Armed = false;
}

Session::~Session() {
    // A run that stopped between a hand-on and what ends it leaves nothing for the next.
    Handed.Armed = false;
    std::fesetround(hostRounding_);
    // HelperRounding follows the enclosing session's FPSCR, or is 0 without one; the host's mode
    // returns to what this session found at construction.
    HelperRounding = previous_ == nullptr ? 0u : HelperRoundingFor(previous_->Context().fpscr);
    current = previous_;
    // Without an enclosing session the view is emptied, so the flat accesses fall to Read and
    // Write, which then stop for want of a session.
    CurrentRam = previous_ == nullptr ? RamView{nullptr, 0, 0, 0}
                                      : MakeRamView(previous_->Memory().Bytes().data(), previous_->Memory().Base(),
                                                    previous_->Memory().Size());
}

Session* Session::Current() noexcept { return current; }

// Each byte is also written one at a time to the memory's pipe address, so the memory's
// write-gather log holds the same bytes the interpreter would leave; the record additionally keeps
// which entry point was called.
void Session::RecordFifo(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t kind) {
    FifoRecord record{static_cast<FifoRecord::Entry>(kind), std::vector<std::uint8_t>(bytes, bytes + size)};
    for (std::uint32_t i = 0; i < size; ++i) {
        memory_.Write(interp::GuestMemory::WriteGatherPipe, 1, bytes[i]);
    }
    fifo_.push_back(std::move(record));
}

// Replaces the whole entry, clearing any source fields and FromGraph, and records no conflict.
void Register(std::uint32_t address, TranslatedFunction function, bool baseTranslated) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    registry.Functions[address] = Entry{function, baseTranslated};
    NewDispatchGeneration();
}

// Erasing an absent address changes nothing but still raises the generation.
void Unregister(std::uint32_t address) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    registry.Functions.erase(address);
    NewDispatchGeneration();
}

// Counts dispatch-table entries too, since it goes through Find.
bool IsRegistered(std::uint32_t address) { return Find(address) != nullptr; }

// Entries put there by Register or the graph have no SourceName and give none.
std::optional<SourceFunction> SourceFunctionAt(std::uint32_t address) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    const auto it = registry.Functions.find(address);
    if (it == registry.Functions.end() || it->second.SourceName == nullptr) return std::nullopt;
    const Entry& entry = it->second;
    return SourceFunction{entry.Function, entry.SourceName, entry.SourceFile, entry.SourceLine};
}

std::vector<std::string> RegistrationConflicts() {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    std::vector<std::string> texts;
    for (const RegistrationConflict& conflict : registry.Conflicts) texts.push_back(conflict.Text);
    return texts;
}

std::vector<RegistrationConflict> RegistrationConflictRecords() {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    return registry.Conflicts;
}

namespace {

// For example "OSGetTime (a.cpp:12)".
std::string SourcePlace(const char* name, const char* file, int line) {
    return std::string(name) + " (" + file + ":" + std::to_string(line) + ")";
}

// A graph that translates what the runtime's sources take out of the translation was emitted
// before they did: its callers may still run the translation without asking the registry. The
// translation must follow the registration; the index, only when it was not written since.
RegistrationConflict StaleGraphConflict(std::uint32_t address, const char* name, const char* file, int line) {
    return {"guest address " + Hex8(address) + " is replaced by " + SourcePlace(name, file, line) +
                " of the runtime's sources and still translated by the build graph, emitted before that registration; "
                "run kavrel emit-native-index (unless the native index lists that registration already), then kavrel "
                "translate-recursive with --output-metadata and kavrel emit-build-shards, then build",
            address, SourcePlace(name, file, line)};
}

}  // namespace

// Runs during static initialisation; the map entry is created empty when the address is new, so
// the checks below see a null SourceName and false FromGraph.
SourceRegistration::SourceRegistration(std::uint32_t address, TranslatedFunction function,
                                       SourceRegistrationKind kind, const char* name, const char* file, int line) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    Entry& entry = registry.Functions[address];
    // The first source registration stays; the second is only reported, with no stale address and
    // no source place.
    if (entry.SourceName != nullptr) {
        // Which of the two would run depends on the order the program starts them in.
        registry.Conflicts.push_back({"guest address " + Hex8(address) + " is registered twice by the runtime's sources: " +
                                          SourcePlace(entry.SourceName, entry.SourceFile, entry.SourceLine) + " and " +
                                          SourcePlace(name, file, line),
                                      std::nullopt, ""});
        return;
    }
    // Every kind but NativeBeside takes the address out of the translation.
    const bool excludes = kind != SourceRegistrationKind::NativeBeside;
    // FromGraph means the graph's records ran first; the opposite order is caught in
    // BulkTranslatedFunctionRegistrar.
    if (excludes && entry.FromGraph) registry.Conflicts.push_back(StaleGraphConflict(address, name, file, line));
    // Only a translation of the build graph's own counts as its base translation: callers then may
    // take its state-free form, which a replaced function does not have.
    entry = Entry{function, false, name, file, line, excludes, false};
    NewDispatchGeneration();
}

void FatalStubReached(std::uint32_t address) {
    throw GuestStop("The guest called " + Hex8(address) +
                    ", which the runtime's sources mark fatal (GX_FATAL_STUB): the port has no replacement for it");
}

// Relaxed, as ZulStateFreeAbiEnabled reads it: callers need only the flag, not an order with other
// memory.
void SetStateFreeAbiEnabled(bool enabled) noexcept { __atomic_store_n(&StateFreeAbiAllowed, enabled, __ATOMIC_RELAXED); }

CpuContext* CurrentContext(const char* helper) { return &RequireSession(helper).Context(); }

// The global generation is raised so targets remembered before tracing began are no longer current
// on any thread; while tracing, RememberTarget stores nothing, so each call reaches Invoke and is
// recorded.
void SetCallTrace(std::vector<std::uint32_t>* trace) noexcept {
    callTrace = trace;
    NewDispatchGeneration();
}

void SetSystemCallHook(std::function<void(CpuContext*)> hook) { systemCallHook = std::move(hook); }

void SetStopAtParkLoops(bool stop) noexcept { stopAtParkLoops = stop; }

// Without the stop it simply returns and the guest's loop goes round again.
void ParkLoop(std::uint32_t address) {
    if (stopAtParkLoops) throw GuestParked{address};
}

// Sixteen bytes hold "func_", eight hex digits and the terminator.
void StopNonLocalReturn(std::uint32_t function, std::uint32_t target, std::uint32_t entrySp, std::uint32_t entryLr,
                        std::uint32_t sp, std::uint32_t lr) {
    char name[16];
    std::snprintf(name, sizeof name, "func_%08X", function);
    throw GuestStop(std::string(name) + " leaves for " + Hex8(target) + " with the stack pointer " + Hex8(sp) +
                    " and LR " + Hex8(lr) + ", not " + Hex8(entrySp) + " and " + Hex8(entryLr) +
                    " as it was called: non-local returns (setjmp/longjmp-like code) are not translated");
}

// Copied and disarmed before throwing, so the next run starts with nothing handed. The target
// stands as the function, the jump's LR as where it went, the handed r1 and LR as what was
// expected and the jump's as what was found.
void StopHandedReturn() {
    const HandedReturn handed = Handed;
    Handed.Armed = false;
    StopNonLocalReturn(handed.Target, handed.JumpLr, handed.Sp, handed.Lr, handed.JumpSp, handed.JumpLr);
}

// Stop does not return, so the hook runs only when one is set.
void SystemCall() {
    if (!systemCallHook) Stop("Guest system call (sc)", 0, 0, "");
    systemCallHook(CurrentContext("OSSystemCall"));
}

namespace {

// A call or, with `jumper`, a jump by guest address.
void Invoke(std::uint32_t address, const char* jumper, CpuContext* ctx) {
    // The address is appended before the lookup, so a missing translation is traced too.
    if (callTrace != nullptr) {
        callTrace->push_back(address);
    }
    const TranslatedFunction function = Find(address);
    if (function == nullptr) {
        throw MissingTranslationError(address, jumper);
    }
    function(ctx);
}

}  // namespace

void InvokeAddress(std::uint32_t address, CpuContext* ctx) { Invoke(address, nullptr, ctx); }

// Generation 0 means nothing was remembered. The generation is read under the registry's lock, and
// every change raises it under the same lock, so a stored target pairs a lookup with the
// generation it was valid in. DispatchGeneration starts at 1, so a stored target never has
// Generation 0.
void RememberTarget(std::uint32_t address, DispatchTarget& target) noexcept {
    target = DispatchTarget{0, address, nullptr, false};
    if (callTrace != nullptr) return;
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    const std::uint64_t generation = CurrentDispatchGeneration();
    if (const auto it = registry.Functions.find(address); it != registry.Functions.end()) {
        // A map entry with a null function leaves the target empty and the tables unconsulted,
        // matching Find.
        if (it->second.Function != nullptr) target = DispatchTarget{generation, address, it->second.Function, it->second.BaseTranslated};
        return;
    }
    if (const TranslatedFunction function = FindInTables(registry, address)) {
        // Table entries never count as base translations.
        target = DispatchTarget{generation, address, function, false};
    }
}

// On a miss InvokeAddress looks up again and throws MissingTranslationError; after a hit, later
// calls take the caller's IsCurrent fast path until the generation moves.
void InvokeAddressRemembering(std::uint32_t address, DispatchTarget& target, CpuContext* ctx) {
    RememberTarget(address, target);
    if (target.Generation == 0) return InvokeAddress(address, ctx);
    target.Function(ctx);
}

void InvokeJumpRemembering(std::uint32_t address, const char* jumper, DispatchTarget& target, CpuContext* ctx) {
    RememberTarget(address, target);
    if (target.Generation == 0) return Invoke(address, jumper, ctx);
    target.Function(ctx);
}

// Only map entries can be base translations; an address known only to the tables gives false.
bool IsBaseTranslatedActive(std::uint32_t address) noexcept {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.Lock);
    const auto it = registry.Functions.find(address);
    return it != registry.Functions.end() && it->second.BaseTranslated;
}


void StopWith(const char* message) { throw GuestStop(message); }

// For example "Guest trap (tw) at 0x00000000 (word 0x00000004)", with ": " and the message
// appended only when it is non-empty.
void Stop(const char* what, std::uint32_t address, std::uint32_t word, const char* message) {
    std::string text = std::string(what) + " at " + Hex8(address) + " (word " + Hex8(word) + ")";
    if (message != nullptr && *message != '\0') {
        text += ": ";
        text += message;
    }
    throw GuestStop(text);
}

std::uint64_t Read(std::uint32_t address, std::uint32_t size) {
    return RequireSession("A guest memory read").Memory().Read(address, size);
}

void Write(std::uint32_t address, std::uint32_t size, std::uint64_t value) {
    RequireSession("A guest memory write").Memory().Write(address, size, value);
}

// Tries the cached window at Base and the uncached one at Base + UncachedOffset. The offset is
// 64-bit so offset + size cannot wrap; an address below a window's start is rejected by the first
// test before the offset is used.
std::uint8_t* HostRange(std::uint32_t address, std::uint32_t size) noexcept {
    if (current == nullptr) return nullptr;
    interp::GuestMemory& memory = current->Memory();
    for (const std::uint32_t start : {memory.Base(), memory.Base() + interp::GuestMemory::UncachedOffset}) {
        const std::uint64_t offset = std::uint64_t{address} - start;
        if (address >= start && offset + size <= memory.Size()) {
            return memory.Bytes().data() + offset;
        }
    }
    return nullptr;
}

void FifoWrite(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t kind) {
    RequireSession("A write-gather pipe write").RecordFifo(bytes, size, kind);
}

// Only the latest reserved address is kept.
void Reserve(std::uint32_t address) { RequireSession("lwarx").Memory().Reservation = address; }

// Succeeds whenever any reservation is held, whatever its address, and clears it either way.
bool TakeReservation() {
    interp::GuestMemory& memory = RequireSession("stwcx.").Memory();
    const bool held = memory.Reservation.has_value();
    memory.Reservation.reset();
    return held;
}

// Each read takes the next count, so mftb and mftbu each advance it by one.
std::uint64_t TimeBase() { return RequireSession("mftb").NextTimeBase(); }

// memset also zeroes padding and the union bytes, so contexts compare byte for byte.
CpuContext MakeContext() {
    CpuContext context;
    std::memset(&context, 0, sizeof context);
    return context;
}

// Mask bit i selects FPR i: mask 0x5 packs FPR 0 and FPR 2 as pairs of singles and copies the raw
// ps0 bits of the rest. spr is cleared first so only the state's OtherSprs appear, and numbers
// outside 0..1023 are dropped.
void LoadContext(CpuContext& context, const interp::GuestState& state, std::uint32_t pairedMask) {
    using interp::Spr;
    for (std::size_t i = 0; i < 32; ++i) {
        context.gpr[i] = state.Gpr[i];
        const auto& fpr = state.Fpr[i];
        if ((pairedMask >> i) & 1u) {
            context.fpr[i].d = PpcPackPairedInline({runtime::BitsDouble(fpr.Ps0), runtime::BitsDouble(fpr.Ps1)});
        } else {
            context.fpr[i].raw = fpr.Ps0;
        }
    }
    context.cr = state.Cr;
    context.xer = state.SprValue(Spr::Xer);
    context.ctr = state.SprValue(Spr::Ctr);
    context.lr = state.SprValue(Spr::Lr);
    context.msr = state.SprValue(Spr::Msr);
    context.srr0 = state.SprValue(Spr::Srr0);
    context.srr1 = state.SprValue(Spr::Srr1);
    context.hid0 = state.SprValue(Spr::Hid0);
    context.hid1 = state.SprValue(Spr::Hid1);
    context.hid2 = state.SprValue(Spr::Hid2);
    context.fpscr = state.SprValue(Spr::Fpscr);
    for (std::uint32_t i = 0; i < 8; ++i) {
        context.gqr[i] = state.Sprs[static_cast<std::size_t>(Spr::Gqr0) + i];
    }
    std::fill(std::begin(context.spr), std::end(context.spr), 0u);
    for (const auto& [number, value] : state.OtherSprs) {
        if (number >= 0 && number < 1024) context.spr[number] = value;
    }
}

// Starts from a copy of ps1Source, so scalar FPRs keep its ps1 and any fields not written here
// keep its values.
interp::GuestState SaveContext(const CpuContext& context, std::uint32_t pairedMask, const interp::GuestState& ps1Source) {
    using interp::Spr;
    interp::GuestState state = ps1Source;
    for (std::size_t i = 0; i < 32; ++i) {
        state.Gpr[i] = context.gpr[i];
        if ((pairedMask >> i) & 1u) {
            const auto pair = PpcUnpackPairedInline(context.fpr[i].d);
            state.Fpr[i] = {runtime::DoubleBits(pair.Ps0), runtime::DoubleBits(pair.Ps1)};
        } else {
            state.Fpr[i].Ps0 = context.fpr[i].raw;
        }
    }
    state.Cr = context.cr;
    state.SprRef(Spr::Xer) = context.xer;
    state.SprRef(Spr::Ctr) = context.ctr;
    state.SprRef(Spr::Lr) = context.lr;
    state.SprRef(Spr::Msr) = context.msr;
    state.SprRef(Spr::Srr0) = context.srr0;
    state.SprRef(Spr::Srr1) = context.srr1;
    state.SprRef(Spr::Hid0) = context.hid0;
    state.SprRef(Spr::Hid1) = context.hid1;
    state.SprRef(Spr::Hid2) = context.hid2;
    state.SprRef(Spr::Fpscr) = context.fpscr;
    for (std::uint32_t i = 0; i < 8; ++i) {
        state.Sprs[static_cast<std::size_t>(Spr::Gqr0) + i] = context.gqr[i];
    }
    // Rebuilt from non-zero slots only: an SPR holding 0 is absent from OtherSprs.
    state.OtherSprs.clear();
    for (std::int32_t number = 0; number < 1024; ++number) {
        if (context.spr[number] != 0) state.OtherSprs[number] = context.spr[number];
    }
    return state;
}

// Every register is first read as scalar; only one whose ps0 differs from expected is read again
// as paired, and that view is kept only when both slots match, so a register matching neither view
// stays scalar.
interp::GuestState SaveContextLike(const CpuContext& context, const interp::GuestState& expected) {
    interp::GuestState state = SaveContext(context, 0, expected);
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (state.Fpr[i].Ps0 == expected.Fpr[i].Ps0) continue;
        const interp::GuestState paired = SaveContext(context, 1u << i, expected);
        if (paired.Fpr[i] == expected.Fpr[i]) state.Fpr[i] = paired.Fpr[i];
    }
    return state;
}

namespace {

// Thrown by the native stand-in of the park loop: the program is done.
struct Parked {};

// Caught only by RunProgram, which treats reaching the park address as the end of the program.
void ParkStop(CpuContext*) { throw Parked{}; }

}  // namespace

std::string RunProgram(std::uint32_t entry, const ProgramRun& run, CpuContext& context, interp::GuestMemory& memory) {
    // The session is declared before the park registration, so the registration is undone first
    // and the session ends last.
    Session session(context, memory);
    // The park loop is replaced by a stop for this run only.
    struct ParkRegistration {
        std::uint32_t Address;
        std::optional<Entry> Previous;
        // The previous entry is saved whole, source fields included, so the destructor restores it
        // exactly or erases an address that had none.
        explicit ParkRegistration(std::uint32_t address) : Address(address) {
            Registry& registry = GetRegistry();
            const std::lock_guard lock(registry.Lock);
            if (const auto it = registry.Functions.find(address); it != registry.Functions.end()) Previous = it->second;
            registry.Functions[address] = Entry{&ParkStop, false};
            NewDispatchGeneration();
        }
        ~ParkRegistration() {
            Registry& registry = GetRegistry();
            const std::lock_guard lock(registry.Lock);
            if (Previous) {
                registry.Functions[Address] = *Previous;
            } else {
                registry.Functions.erase(Address);
            }
            NewDispatchGeneration();
        }
        ParkRegistration(const ParkRegistration&) = delete;
        ParkRegistration& operator=(const ParkRegistration&) = delete;
    } park(run.ParkAddress);
    // A return from the entry is an error; any other exception leaves through the unwinding of the
    // park registration and the session.
    try {
        InvokeAddress(entry, &context);
        throw GuestStop("The program returned from " + Hex8(entry) + " instead of parking at " + Hex8(run.ParkAddress));
    } catch (const Parked&) {
    }
    // ConsoleLength is the guest address of the length word, clamped to the capacity: a stored
    // 5000 with capacity 4096 reads 4096 bytes.
    const std::uint32_t length = std::min(memory.Read32(run.ConsoleLength), run.ConsoleCapacity);
    std::string text;
    text.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char>(memory.Read8(run.ConsoleBuffer + i)));
    }
    return text;
}

}  // namespace kavrel::guest_abi

// Holds the lock for the whole batch and raises the generation once at the end.
BulkTranslatedFunctionRegistrar::BulkTranslatedFunctionRegistrar(const BulkTranslatedFunctionRecord* records, size_t count) {
    auto& registry = kavrel::guest_abi::GetRegistry();
    const std::lock_guard lock(registry.Lock);
    for (size_t i = 0; i < count; ++i) {
        // A function the runtime's sources registered beside its translation stays theirs, whichever
        // registration the program started first.
        auto& entry = registry.Functions[records[i].address];
        // An address the sources registered first keeps their function; a stale conflict is
        // recorded only when that registration excludes the translation.
        if (entry.SourceName != nullptr) {
            if (entry.ExcludesTranslation) {
                registry.Conflicts.push_back(kavrel::guest_abi::StaleGraphConflict(records[i].address, entry.SourceName,
                                                                                   entry.SourceFile, entry.SourceLine));
            }
            continue;
        }
        entry = kavrel::guest_abi::Entry{records[i].entry, records[i].kind == FunctionKind::BaseTranslated};
        // Marked so that a source registration running later can report the stale graph.
        entry.FromGraph = true;
    }
    kavrel::guest_abi::NewDispatchGeneration();
}

// Appended, so tables registered earlier are searched first.
StaticIndirectDispatchTableRegistrar::StaticIndirectDispatchTableRegistrar(const StaticIndirectDispatchTable* table) {
    auto& registry = kavrel::guest_abi::GetRegistry();
    const std::lock_guard lock(registry.Lock);
    registry.Tables.push_back(table);
    kavrel::guest_abi::NewDispatchGeneration();
}
