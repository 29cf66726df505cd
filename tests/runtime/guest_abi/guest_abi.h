#pragma once

// The test runtime that translated C++ is compiled against: the CPU context, big-endian guest
// memory, the dispatchers between translated functions, and every helper the generated text names.
// It is a small faithful stand-in for the porting project's own runtime, so that kavrel's output
// can be compiled, run and compared with the IR interpreter.
//
// One semantics, two front doors: every helper here forwards to the header-only semantics in
// runtime/*.h that the IR interpreter runs, and guest memory is the interpreter's GuestMemory
// (installed by the harness, see GuestAbiHarness.h).
//
// Floating-point registers. A `PPC_FPR` is 64 bits: a scalar register holds a double; a register
// that holds a paired-single value holds both slots as single-precision bit patterns, ps0 in the
// high word and ps1 in the low word (the order in which psq_st writes them). Paired values travel
// through the generated code as doubles carrying those bits (`.d` of a paired register), and only
// the PPC_Ps*/Ppc*Paired helpers look inside them. A scalar register has no second slot: a scalar
// widened to a pair (PPC_PsFromScalarInline) gets its value in both slots, which is what the
// single-precision instructions leave.
//
// Helpers called without a context (PPC_Addo, PPC_PsqL, ...) act on the running thread's current
// context and memory, which the harness installs around every run.

#include <stdint.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
// The registration shards call std::size after including only <cstddef>; <array> declares it and
// parses in a fraction of <iterator>'s time, which every generated unit pays.
#include <array>
#include <type_traits>
#include <utility>

#include "runtime/PairedSingleHelpers.h"
#include "runtime/PpcFloatHelpers.h"
#include "runtime/PpcIntegerHelpers.h"

// ---- Macros the generated text uses -----------------------------------------------------------------

// Not a restrict pointer here: the helpers called without a context reach the same context through
// the running thread's pointer, so a translated function's ctx is not the only way to its fields
// (with __restrict the compiler may keep a field it loaded across such a helper's write).
#define ZUL_RESTRICT
#define ZUL_PPC_NO_INLINE __attribute__((noinline))
#define ZUL_PPC_INLINE inline __attribute__((always_inline))
// An entry variant is an ordinary external definition whose body takes its callees inline.
#define ZUL_PPC_ALWAYS_INLINE_BODY __attribute__((flatten))

// ---- CPU context ----------------------------------------------------------------------------------------

union PPC_FPR {
    double d;
    uint64_t raw;
};

struct CpuContext {
    uint32_t gpr[32];
    PPC_FPR fpr[32];
    uint32_t cr;
    uint32_t xer;
    uint32_t ctr;
    uint32_t lr;
    uint32_t msr;
    uint32_t srr0;
    uint32_t srr1;
    uint32_t hid0;
    uint32_t hid1;
    uint32_t hid2;
    uint32_t fpscr;
    uint32_t gqr[8];
    // SPRs that only mfspr/mtspr reach (PPC_ReadSpr, PPC_WriteSpr), by SPR number.
    uint32_t spr[1024];
};

// The result of a state-free function with two outputs, in canonical order.
struct ZulStateFreeResult2 {
    uint64_t first;
    uint64_t second;
    uint64_t operator[](size_t index) const noexcept { return index == 0 ? first : second; }
};

// ---- Runtime entry points (GuestAbiRuntime.cpp) -------------------------------------------------------

namespace kavrel::guest_abi {

using TranslatedFunction = void (*)(CpuContext*);

// The running thread's context (set by the harness); a helper called without one while none is
// installed stops with an error naming the helper.
CpuContext* CurrentContext(const char* helper);

// Calls the translated function registered for a guest address; an address without one stops the
// run with an error naming that address.
void InvokeAddress(uint32_t address, CpuContext* ctx);
bool IsBaseTranslatedActive(uint32_t address) noexcept;

// What an address dispatches to, remembered by a call site for as long as the registry's generation
// it was found in stays current. Every change of the registry (a registration, a removal, a dispatch
// table) raises the generation, and so does turning a call trace on or off; while a thread traces
// its calls nothing is remembered, so every call reaches InvokeAddress and is recorded.
struct DispatchTarget {
    uint64_t Generation;
    uint32_t Address;
    TranslatedFunction Function;
    bool BaseTranslated;
};
// Read and raised only through the atomic builtins: <atomic> would add about 0.4 s to the compile of
// every generated unit, all of which include this header.
inline uint64_t DispatchGeneration = 1;
ZUL_PPC_INLINE uint64_t CurrentDispatchGeneration() noexcept {
    return __atomic_load_n(&DispatchGeneration, __ATOMIC_ACQUIRE);
}
// InvokeAddress, remembering the target in `target` when it may.
void InvokeAddressRemembering(uint32_t address, DispatchTarget& target, CpuContext* ctx);
// Fills `target` for the address (Generation stays 0 when nothing is registered or calls are traced).
void RememberTarget(uint32_t address, DispatchTarget& target) noexcept;

ZUL_PPC_INLINE bool IsCurrent(const DispatchTarget& target, uint32_t address) noexcept {
    return target.Generation == CurrentDispatchGeneration() && target.Address == address;
}

// Indirect calls remember their recent targets in a small table per thread, by address.
inline constexpr uint32_t IndirectTargetSlots = 256;
inline thread_local DispatchTarget IndirectTargets[IndirectTargetSlots]{};
ZUL_PPC_INLINE void InvokeIndirect(uint32_t address, CpuContext* ctx) {
    DispatchTarget& target = IndirectTargets[(address >> 2) & (IndirectTargetSlots - 1)];
    if (IsCurrent(target, address)) [[likely]] return target.Function(ctx);
    InvokeAddressRemembering(address, target, ctx);
}
// InvokeAddressRemembering for a jump out of the function named `jumper`: an address without
// translation stops the run naming both.
void InvokeJumpRemembering(uint32_t address, const char* jumper, DispatchTarget& target, CpuContext* ctx);
ZUL_PPC_INLINE void InvokeJump(uint32_t address, const char* jumper, CpuContext* ctx) {
    DispatchTarget& target = IndirectTargets[(address >> 2) & (IndirectTargetSlots - 1)];
    if (IsCurrent(target, address)) [[likely]] return target.Function(ctx);
    InvokeJumpRemembering(address, jumper, target, ctx);
}

// Whether calls of the state-free form are allowed (SetStateFreeAbiEnabled in the harness); read and
// written through the atomic builtins, as DispatchGeneration.
inline bool StateFreeAbiAllowed = true;

// A branch to itself inside a function, reached: the guest waits for something only the host can
// give (an interrupt, another thread). The test runtime ends the run there when its thread asks for
// that (SetStopAtParkLoops), and otherwise returns, so the loop goes on.
void ParkLoop(uint32_t address);

// A guest instruction that stops the run (undefined instruction, trap, system call).
[[noreturn]] void Stop(const char* what, uint32_t address, uint32_t word, const char* message);
// A check of generated code that stops the run with its one-line message (ZUL_NATIVE_EFFECT_STOP).
[[noreturn]] void StopWith(const char* message);
// A system call: the hook the harness installed runs on the current context, or the run stops.
void SystemCall();
// A checked return or jump of the function at `function` left with another stack pointer or LR
// than the function was entered with: the run stops, naming the function and where it went. Cold
// and out of line: a check that passes is a compare and a branch never taken.
[[noreturn, gnu::cold]] void StopNonLocalReturn(uint32_t function, uint32_t target, uint32_t entrySp, uint32_t entryLr,
                                                uint32_t sp, uint32_t lr);

// Guest memory, big-endian.
uint64_t Read(uint32_t address, uint32_t size);
void Write(uint32_t address, uint32_t size, uint64_t value);

// The running session's cached RAM (its first mirror), so the flat accesses reach plain RAM without
// a call; everything else (the uncached mirror, the pipe, faults) takes Read/Write above. Set by
// the harness's session, empty without one. Limit is the number of offsets at which an access of
// up to eight bytes lies wholly in RAM (Size - 7, 0 for less than eight bytes), so the fast path is
// one unsigned compare whatever the access size; the last seven bytes of RAM take Read/Write,
// which reach them all the same.
struct RamView {
    uint8_t* Bytes;
    uint32_t Base;
    uint32_t Size;
    uint32_t Limit;
};
inline thread_local RamView CurrentRam{nullptr, 0, 0, 0};

inline RamView MakeRamView(uint8_t* bytes, uint32_t base, uint32_t size) noexcept {
    return RamView{bytes, base, size, size >= 8 ? size - 7 : 0u};
}

// A host pointer to [address, address + size) when all of it lies in the cached RAM, else null.
inline uint8_t* CachedRamPointer(uint32_t address, uint32_t size) noexcept {
    const RamView& ram = CurrentRam;
    const uint32_t offset = address - ram.Base;
    return offset < ram.Size && ram.Size - offset >= size ? ram.Bytes + offset : nullptr;
}
// A host pointer to [address, address + size) when it lies in guest RAM, else null.
uint8_t* HostRange(uint32_t address, uint32_t size) noexcept;

// The write-gather pipe.
void FifoWrite(const uint8_t* bytes, uint32_t size, uint32_t kind);

// The lwarx/stwcx. reservation.
void Reserve(uint32_t address);
bool TakeReservation();

// mftb/mftbu: a counter of time-base reads, so that runs are reproducible.
uint64_t TimeBase();

// Generated code writes double add, subtract, multiply, divide, square root and the plain single
// conversion as host arithmetic, so the host's rounding mode must follow FPSCR[RN] while guest code
// runs: a session sets it from its context, every helper that writes the FPSCR sets it again, and
// the session's end restores the mode it found.
//
// The rounding argument of the arithmetic helpers, kept beside the host's mode so that an operation
// reads neither the context nor the host's environment: FPSCR[RN] of the running thread's context
// with HostFollowsRn while a session runs; without one 0 (nearest, each helper reading the host's
// mode).
inline thread_local uint32_t HelperRounding = 0;
inline uint32_t RoundingMode() noexcept { return HelperRounding; }

// The rounding argument while a session whose FPSCR is `fpscr` runs.
inline uint32_t HelperRoundingFor(uint32_t fpscr) noexcept { return (fpscr & 3u) | kavrel::runtime::HostFollowsRn; }

inline void FollowRoundingMode(uint32_t fpscr) noexcept {
    std::fesetround(kavrel::runtime::HostRounding(fpscr));
    HelperRounding = HelperRoundingFor(fpscr);
}

// Whether the host's rounding mode is FPSCR[RN]'s, as <cfenv> keeps it. On x86 fesetround sets the
// x87 unit's mode and SSE's alike, and fegetround reads the x87 unit's control word (RC, bits 10-11:
// 0 nearest, 1 down, 2 up, 3 toward zero); read in place here, without the call into libm (reading
// SSE's MXCSR instead costs some 6 ns).
inline bool HostRoundsAsRn(uint32_t fpscr) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    uint16_t control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    // RN 0 nearest, 1 toward zero, 2 up, 3 down, as RC: 0, 3, 2, 1.
    return ((control >> 10) & 3u) == ((4u - (fpscr & 3u)) & 3u);
#else
    return std::fegetround() == kavrel::runtime::HostRounding(fpscr);
#endif
}

// FollowRoundingModeAfterNative's rare path, out of line so that its common path needs no frame.
[[gnu::cold, gnu::noinline]] inline void FollowRoundingModeAgain(uint32_t fpscr) noexcept {
    if (HelperRounding != 0) FollowRoundingMode(fpscr);
}

// When a function of the runtime's sources returns to guest code: the host's mode and the helpers'
// copy of RN follow FPSCR[RN] again, whatever the function did (wrote ctx->fpscr, set the host's
// mode itself, called guest code). Only what differs is set: a function that changed neither costs
// two compares and a read of the host's mode. Without a session (HelperRounding 0, which never
// equals HelperRoundingFor) nothing follows the guest's RN.
inline void FollowRoundingModeAfterNative(const CpuContext* ctx) noexcept {
    const uint32_t fpscr = ctx->fpscr;
    if (HelperRounding != HelperRoundingFor(fpscr) || !HostRoundsAsRn(fpscr)) [[unlikely]] {
        FollowRoundingModeAgain(fpscr);
    }
}

}  // namespace kavrel::guest_abi

// ---- Guest memory ---------------------------------------------------------------------------------------

namespace MemoryInline {

namespace detail {

// Big-endian bytes at p as one host load or store and a byte swap (memcpy keeps it free of alias
// assumptions: guest memory is read and written at every width).
template <class T>
ZUL_PPC_INLINE T LoadBigAt(const uint8_t* p) noexcept {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8);
    T value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) value = kavrel::runtime::SwapBytes(value);
    return value;
}

template <class T>
ZUL_PPC_INLINE void StoreBigAt(uint8_t* p, T value) noexcept {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8);
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) value = kavrel::runtime::SwapBytes(value);
    std::memcpy(p, &value, sizeof value);
}

// The unsigned type of an access of Size bytes.
template <uint32_t Size>
using Unsigned = std::conditional_t<Size == 1, uint8_t,
                                    std::conditional_t<Size == 2, uint16_t, std::conditional_t<Size == 4, uint32_t, uint64_t>>>;

inline uint64_t LoadBig(const uint8_t* p, uint32_t size) noexcept {
    switch (size) {
        case 1: return LoadBigAt<uint8_t>(p);
        case 2: return LoadBigAt<uint16_t>(p);
        case 4: return LoadBigAt<uint32_t>(p);
        case 8: return LoadBigAt<uint64_t>(p);
        default: break;
    }
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value = (value << 8) | p[i];
    return value;
}

inline void StoreBig(uint8_t* p, uint32_t size, uint64_t value) noexcept {
    switch (size) {
        case 1: return StoreBigAt<uint8_t>(p, static_cast<uint8_t>(value));
        case 2: return StoreBigAt<uint16_t>(p, static_cast<uint16_t>(value));
        case 4: return StoreBigAt<uint32_t>(p, static_cast<uint32_t>(value));
        case 8: return StoreBigAt<uint64_t>(p, value);
        default: break;
    }
    for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

inline double FromSingleBits(uint32_t bits) noexcept {
    return kavrel::runtime::BitsDouble(kavrel::runtime::SingleToDoubleBits(bits));
}

inline uint32_t ToSingleBits(double value) noexcept {
    return kavrel::runtime::DoubleToSingleBits(kavrel::runtime::DoubleBits(value));
}

// The slow paths, kept out of the inlined accesses: everything but cached RAM, and its last bytes.
[[gnu::noinline, gnu::cold]] inline uint64_t ReadOutsideRam(uint32_t address, uint32_t size) {
    return kavrel::guest_abi::Read(address, size);
}
[[gnu::noinline, gnu::cold]] inline void WriteOutsideRam(uint32_t address, uint32_t size, uint64_t value) {
    kavrel::guest_abi::Write(address, size, value);
}

// An access of Size bytes: in cached RAM one compare, one host access and a byte swap.
template <uint32_t Size>
ZUL_PPC_INLINE Unsigned<Size> FlatReadSized(uint32_t address) {
    const kavrel::guest_abi::RamView& ram = kavrel::guest_abi::CurrentRam;
    const uint32_t offset = address - ram.Base;
    if (offset < ram.Limit) [[likely]] return LoadBigAt<Unsigned<Size>>(ram.Bytes + offset);
    return static_cast<Unsigned<Size>>(ReadOutsideRam(address, Size));
}

template <uint32_t Size>
ZUL_PPC_INLINE void FlatWriteSized(uint32_t address, Unsigned<Size> value) {
    const kavrel::guest_abi::RamView& ram = kavrel::guest_abi::CurrentRam;
    const uint32_t offset = address - ram.Base;
    if (offset < ram.Limit) [[likely]] {
        StoreBigAt<Unsigned<Size>>(ram.Bytes + offset, value);
        return;
    }
    WriteOutsideRam(address, Size, value);
}

}  // namespace detail

inline uint64_t FlatRead(uint32_t address, uint32_t size) {
    if (const uint8_t* p = kavrel::guest_abi::CachedRamPointer(address, size)) return detail::LoadBig(p, size);
    return kavrel::guest_abi::Read(address, size);
}

inline void FlatWrite(uint32_t address, uint32_t size, uint64_t value) {
    if (uint8_t* p = kavrel::guest_abi::CachedRamPointer(address, size)) {
        detail::StoreBig(p, size, value);
        return;
    }
    kavrel::guest_abi::Write(address, size, value);
}

ZUL_PPC_INLINE uint32_t FlatRead8(uint32_t address) { return detail::FlatReadSized<1>(address); }
ZUL_PPC_INLINE uint32_t FlatRead16(uint32_t address) { return detail::FlatReadSized<2>(address); }
ZUL_PPC_INLINE uint32_t FlatRead32(uint32_t address) { return detail::FlatReadSized<4>(address); }
ZUL_PPC_INLINE uint64_t FlatRead64(uint32_t address) { return detail::FlatReadSized<8>(address); }
ZUL_PPC_INLINE double FlatReadFloat32(uint32_t address) { return detail::FromSingleBits(FlatRead32(address)); }
ZUL_PPC_INLINE double FlatReadFloat64(uint32_t address) { return kavrel::runtime::BitsDouble(FlatRead64(address)); }

ZUL_PPC_INLINE void FlatWrite8(uint32_t address, uint8_t value) { detail::FlatWriteSized<1>(address, value); }
ZUL_PPC_INLINE void FlatWrite16(uint32_t address, uint16_t value) { detail::FlatWriteSized<2>(address, value); }
ZUL_PPC_INLINE void FlatWrite32(uint32_t address, uint32_t value) { detail::FlatWriteSized<4>(address, value); }
ZUL_PPC_INLINE void FlatWrite64(uint32_t address, uint64_t value) { detail::FlatWriteSized<8>(address, value); }
inline void FlatWriteFloat32(uint32_t address, double value) { FlatWrite32(address, detail::ToSingleBits(value)); }
inline void FlatWriteFloat64(uint32_t address, double value) { FlatWrite64(address, kavrel::runtime::DoubleBits(value)); }

// Stores the emitter proved to land in RAM; the test runtime checks them all the same.
inline void FlatWriteRam8(uint32_t address, uint8_t value) { FlatWrite8(address, value); }
inline void FlatWriteRam16(uint32_t address, uint16_t value) { FlatWrite16(address, value); }
inline void FlatWriteRam32(uint32_t address, uint32_t value) { FlatWrite32(address, value); }
inline void FlatWriteRam64(uint32_t address, uint64_t value) { FlatWrite64(address, value); }
inline void FlatWriteRamFloat32(uint32_t address, double value) { FlatWriteFloat32(address, value); }
inline void FlatWriteRamFloat64(uint32_t address, double value) { FlatWriteFloat64(address, value); }

// A guest range resolved once to a host pointer (null when any byte of it lies outside RAM, in
// which case every access through it falls back to the flat form at its guest address).
inline uint8_t* ResolveRangeHost(uint32_t base, uint32_t offset, uint32_t length, bool read, bool write) noexcept {
    (void)read;
    (void)write;
    return kavrel::guest_abi::HostRange(base + offset, length);
}

inline uint32_t ReadResolved8(const uint8_t* range, uint32_t offset, uint32_t address) {
    return range ? static_cast<uint32_t>(detail::LoadBig(range + offset, 1)) : FlatRead8(address);
}
inline uint32_t ReadResolved16(const uint8_t* range, uint32_t offset, uint32_t address) {
    return range ? static_cast<uint32_t>(detail::LoadBig(range + offset, 2)) : FlatRead16(address);
}
inline uint32_t ReadResolved32(const uint8_t* range, uint32_t offset, uint32_t address) {
    return range ? static_cast<uint32_t>(detail::LoadBig(range + offset, 4)) : FlatRead32(address);
}
inline uint64_t ReadResolved64(const uint8_t* range, uint32_t offset, uint32_t address) {
    return range ? detail::LoadBig(range + offset, 8) : FlatRead64(address);
}
inline double ReadResolvedFloat32(const uint8_t* range, uint32_t offset, uint32_t address) {
    return detail::FromSingleBits(ReadResolved32(range, offset, address));
}
inline double ReadResolvedFloat64(const uint8_t* range, uint32_t offset, uint32_t address) {
    return kavrel::runtime::BitsDouble(ReadResolved64(range, offset, address));
}

inline void WriteResolved8(uint8_t* range, uint32_t offset, uint32_t address, uint8_t value) {
    if (range) detail::StoreBig(range + offset, 1, value); else FlatWrite8(address, value);
}
inline void WriteResolved16(uint8_t* range, uint32_t offset, uint32_t address, uint16_t value) {
    if (range) detail::StoreBig(range + offset, 2, value); else FlatWrite16(address, value);
}
inline void WriteResolved32(uint8_t* range, uint32_t offset, uint32_t address, uint32_t value) {
    if (range) detail::StoreBig(range + offset, 4, value); else FlatWrite32(address, value);
}
inline void WriteResolved64(uint8_t* range, uint32_t offset, uint32_t address, uint64_t value) {
    if (range) detail::StoreBig(range + offset, 8, value); else FlatWrite64(address, value);
}
inline void WriteResolvedFloat32(uint8_t* range, uint32_t offset, uint32_t address, double value) {
    WriteResolved32(range, offset, address, detail::ToSingleBits(value));
}
inline void WriteResolvedFloat64(uint8_t* range, uint32_t offset, uint32_t address, double value) {
    WriteResolved64(range, offset, address, kavrel::runtime::DoubleBits(value));
}

// Two adjacent elements read at once: `first` at the offset, `second` right after it.
struct ResolvedPair {
    bool valid;
    uint32_t first;
    uint32_t second;
};

inline ResolvedPair ReadResolvedPair16(const uint8_t* range, uint32_t offset) noexcept {
    if (!range) return {false, 0, 0};
    return {true, static_cast<uint32_t>(detail::LoadBig(range + offset, 2)),
            static_cast<uint32_t>(detail::LoadBig(range + offset + 2, 2))};
}
inline ResolvedPair ReadResolvedPair32(const uint8_t* range, uint32_t offset) noexcept {
    if (!range) return {false, 0, 0};
    return {true, static_cast<uint32_t>(detail::LoadBig(range + offset, 4)),
            static_cast<uint32_t>(detail::LoadBig(range + offset + 4, 4))};
}
// The packed value big-endian at the offset; false (nothing written) without a host range.
inline bool WriteResolvedPair16(uint8_t* range, uint32_t offset, uint32_t packed) noexcept {
    if (!range) return false;
    detail::StoreBig(range + offset, 4, packed);
    return true;
}
inline bool WriteResolvedPair32(uint8_t* range, uint32_t offset, uint64_t packed) noexcept {
    if (!range) return false;
    detail::StoreBig(range + offset, 8, packed);
    return true;
}

}  // namespace MemoryInline

namespace Memory {

// Loads from addresses the emitter knows lie in the hardware window.
inline uint32_t Read8(uint32_t address) { return MemoryInline::FlatRead8(address); }
inline uint32_t Read16(uint32_t address) { return MemoryInline::FlatRead16(address); }
inline uint32_t Read32(uint32_t address) { return MemoryInline::FlatRead32(address); }
inline uint64_t Read64(uint32_t address) { return MemoryInline::FlatRead64(address); }

inline bool Contains(uint32_t address, size_t size) noexcept {
    return size <= 0xFFFFFFFFu && kavrel::guest_abi::HostRange(address, static_cast<uint32_t>(size)) != nullptr;
}
inline uint8_t* GetPointer(uint32_t address, size_t size) noexcept {
    return size <= 0xFFFFFFFFu ? kavrel::guest_abi::HostRange(address, static_cast<uint32_t>(size)) : nullptr;
}

}  // namespace Memory

// ---- Calls between translated functions ---------------------------------------------------------------

// Each direct-call target remembers what its address dispatches to, per thread.
template <uint32_t Address>
inline thread_local kavrel::guest_abi::DispatchTarget DirectTarget{};

template <uint32_t Address>
ZUL_PPC_INLINE void InvokeDirectCpu(CpuContext* ctx) {
    kavrel::guest_abi::DispatchTarget& target = DirectTarget<Address>;
    if (target.Generation == kavrel::guest_abi::CurrentDispatchGeneration()) [[likely]] {
        return target.Function(ctx);
    }
    kavrel::guest_abi::InvokeAddressRemembering(Address, target, ctx);
}

inline void InvokeIndirectCpu(uint32_t target, CpuContext* ctx) { kavrel::guest_abi::InvokeIndirect(target, ctx); }

// A jump out of the function: the callee runs in its place and the caller returns after it.
inline void InvokeIndirectJump(uint32_t target, CpuContext* ctx) { kavrel::guest_abi::InvokeIndirect(target, ctx); }
// Generated code writes the jump inside the function that jumps, so the call takes that function's
// name along: a jump to an address without translation (a switch case the function map lacks) then
// stops naming the function it came from, exactly.
#define InvokeIndirectJump(target, ctx) kavrel::guest_abi::InvokeJump((target), __func__, (ctx))

// Called on every turn of a park loop inside a function, with the guest state written back.
inline void PPC_ParkLoop(uint32_t address) { kavrel::guest_abi::ParkLoop(address); }

// What the build graph knows about a direct-call target; the traits headers specialise it.
template <uint32_t Address>
struct KnownTranslatedCpuCall {
    static constexpr bool kAvailable = false;
    static constexpr bool kMustRemainDynamicallyDispatchable = false;
};

#define ZUL_TRANSLATED_TRAIT(Address, Symbol, Mask)                      \
    extern "C" void Symbol(CpuContext* ctx);                             \
    template <>                                                          \
    struct KnownTranslatedCpuCall<0x##Address##u> {                      \
        static constexpr bool kAvailable = true;                         \
        static constexpr bool kMustRemainDynamicallyDispatchable = false; \
        static constexpr uint32_t kNonvolatileFprWriteMask = Mask;       \
    }

template <uint32_t Address>
ZUL_PPC_INLINE bool IsBaseTranslatedCpuTargetActive() noexcept {
    kavrel::guest_abi::DispatchTarget& target = DirectTarget<Address>;
    if (!kavrel::guest_abi::IsCurrent(target, Address)) [[unlikely]] {
        kavrel::guest_abi::RememberTarget(Address, target);
        if (target.Generation == 0) return kavrel::guest_abi::IsBaseTranslatedActive(Address);
    }
    return target.BaseTranslated;
}

ZUL_PPC_INLINE bool ZulStateFreeAbiEnabled(uint32_t) noexcept {
    return __atomic_load_n(&kavrel::guest_abi::StateFreeAbiAllowed, __ATOMIC_RELAXED);
}

// ---- Registration records of the build graph ------------------------------------------------------------

enum class FunctionKind : uint32_t { BaseTranslated = 0 };

struct BulkTranslatedFunctionRecord {
    uint32_t address;
    const char* name;
    void (*entry)(CpuContext*);
    FunctionKind kind;
    bool preservesNonvolatileFprs;
    uint32_t nonvolatileFprWriteMask;
    uint32_t reserved0;
    uint64_t reserved1;
    bool mustRemainDynamicallyDispatchable;
};

struct BulkTranslatedFunctionRegistrar {
    BulkTranslatedFunctionRegistrar(const BulkTranslatedFunctionRecord* records, size_t count);
};

struct RawDispatchRecord {
    uint32_t address;
    void (*entry)(CpuContext*);
    uint32_t nonvolatileFprMask;
    bool reserved;
};

struct StaticIndirectDispatchPage {
    uint32_t firstEntry;
    uint32_t entryCount;
    uint32_t reserved;
};

struct StaticIndirectDispatchSegment {
    const StaticIndirectDispatchPage* pages;
    uint32_t firstPage;
    uint32_t pageCount;
};

struct StaticIndirectDispatchTable {
    const char* profile;
    const StaticIndirectDispatchSegment* segments;  // 256, by the address's top byte
    const RawDispatchRecord* entries;
    size_t entryCount;
};

struct StaticIndirectDispatchTableRegistrar {
    explicit StaticIndirectDispatchTableRegistrar(const StaticIndirectDispatchTable* table);
};

// Generated code checks each call of a native function whose effects the native index calls precise
// (in builds without NDEBUG): one that wrote a register outside them stops the run here, and the
// host prints the check's line as it prints any stop. Without this macro the check would print the
// line on standard error and abort.
#define ZUL_NATIVE_EFFECT_STOP(message) ::kavrel::guest_abi::StopWith(message)

// ---- Registrations of the runtime's own sources ---------------------------------------------------------
//
// The macros kavrel emit-native-index reads, each a static object that registers its function by
// guest address when the program starts. A registration of the runtime's sources outranks the build
// graph's registration of a translation at the same address whatever the order in which the two
// start (the graph keeps translations the runtime replaces beside the translation, for it to call);
// two of the sources' own at one address, or a graph that still translates an address they take
// out of the translation (a graph older than the registration), are reported by the host before
// the run (RegistrationConflicts in the harness). Written at namespace scope, with a semicolon:
//
//   REGISTER_NATIVE_FUNCTION(0x80345678, OSGetTime);             void OSGetTime(CpuContext* ctx)
//   REGISTER_NATIVE_{FUNCTION,WRAPPER,REPLACEMENT}_AS(0x80345678, Function);
//                                     the same, while the translation stays, as func_80345678
//   REGISTER_TRANSLATED_FUNCTION(0x80345678, symbol);           extern "C" void symbol(CpuContext* ctx)
//   PPC_NATIVE_OVERRIDE(80345678, Name, uint32_t, (uint32_t a, double f), (a, f));
//   PPC_NATIVE_OVERRIDE_VOID(80345678, Name, (uint32_t color), (color));
//                                     Name(arguments) with the parameters taken from the guest's
//                                     argument registers; its result in r3 or f1
//   GX_FATAL_STUB(80345678);          the run stops when the guest calls the address

namespace kavrel::guest_abi {

enum class SourceRegistrationKind : uint8_t {
    Native,          // REGISTER_NATIVE_FUNCTION: the address is not translated
    NativeBeside,    // REGISTER_NATIVE_{FUNCTION,WRAPPER,REPLACEMENT}_AS: the translation stays
    Translated,      // REGISTER_TRANSLATED_FUNCTION: a hand-written translation
    Override,        // PPC_NATIVE_OVERRIDE{,_VOID}
    FatalStub,       // GX_FATAL_STUB
};

// Registers `function` at `address` when constructed; `name`, `file` and `line` say where, for the
// host's messages.
struct SourceRegistration {
    SourceRegistration(uint32_t address, TranslatedFunction function, SourceRegistrationKind kind, const char* name,
                       const char* file, int line);
};

// The entry a registration of a native function (REGISTER_NATIVE_FUNCTION and the _AS forms)
// registers: the function, then the rounding mode back in step with FPSCR[RN], so that generated code
// after the call rounds as the guest's FPSCR says however the function left the host.
template <TranslatedFunction Function>
void NativeEntry(CpuContext* ctx) {
    Function(ctx);
    FollowRoundingModeAfterNative(ctx);
}

// A call of an address the runtime's sources mark fatal (GX_FATAL_STUB): stops the run naming it.
[[noreturn]] void FatalStubReached(uint32_t address);

template <uint32_t Address>
void FatalStubEntry(CpuContext*) {
    FatalStubReached(Address);
}

// The guest calling convention for an override's C++ parameters: the context pointer is passed as
// it is, a float or double takes the next of f1..f13, anything else (an integer, an enumeration, a
// pointer: the host address of the guest bytes, null outside guest memory) the next of r3..r10.
template <typename T>
inline constexpr bool IsContextArgument = std::is_same_v<std::remove_cv_t<T>, CpuContext*> ||
                                          std::is_same_v<std::remove_cv_t<T>, const CpuContext*>;
template <typename T>
inline constexpr bool IsFloatArgument = std::is_same_v<std::remove_cv_t<T>, float> ||
                                        std::is_same_v<std::remove_cv_t<T>, double>;
// An integer or enumeration that fits a register.
template <typename T>
constexpr bool IsWordValue() {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return sizeof(T) <= 4;
    } else {
        return false;
    }
}
template <typename T>
inline constexpr bool IsWordArgument = IsWordValue<T>() || (std::is_pointer_v<T> && !IsContextArgument<T>);

// Each parameter's register number (0 for the context), in parameter order.
template <typename... Args>
constexpr std::array<uint32_t, sizeof...(Args) + 1> ArgumentRegisters() {
    std::array<uint32_t, sizeof...(Args) + 1> registers{};
    uint32_t gpr = 3;
    uint32_t fpr = 1;
    std::size_t i = 0;
    ((registers[i++] = IsContextArgument<Args> ? 0u : IsFloatArgument<Args> ? fpr++ : gpr++), ...);
    static_cast<void>(gpr);
    static_cast<void>(fpr);
    static_cast<void>(i);
    return registers;
}

template <typename T>
T ReadArgument(CpuContext* ctx, uint32_t reg) {
    if constexpr (IsContextArgument<T>) {
        return ctx;
    } else if constexpr (IsFloatArgument<T>) {
        return static_cast<T>(ctx->fpr[reg].d);
    } else if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_pointer_t<T>;
        constexpr uint32_t size = std::is_void_v<Pointee> ? 1u : static_cast<uint32_t>(sizeof(Pointee));
        return reinterpret_cast<T>(HostRange(ctx->gpr[reg], size));
    } else {
        return static_cast<T>(ctx->gpr[reg]);
    }
}

template <typename Call, typename Signature>
struct OverrideEntry;

template <typename Call, typename Result, typename... Args>
struct OverrideEntry<Call, Result (Call::*)(Args...) const> {
    static constexpr std::array<uint32_t, sizeof...(Args) + 1> Registers = ArgumentRegisters<Args...>();

    static void Entry(CpuContext* ctx) {
        static_assert(((IsContextArgument<Args> || IsFloatArgument<Args> || IsWordArgument<Args>) && ...),
                      "an override's parameter must be CpuContext*, an integer or enumeration of at most 32 bits, "
                      "a pointer, float or double");
        static_assert(((IsWordArgument<Args> ? 1 : 0) + ... + 0) <= 8, "an override takes at most 8 words (r3..r10)");
        static_assert(((IsFloatArgument<Args> ? 1 : 0) + ... + 0) <= 13,
                      "an override takes at most 13 floating-point values (f1..f13)");
        static_assert(std::is_void_v<Result> || IsFloatArgument<Result> || IsWordValue<Result>(),
                      "an override returns void, an integer or enumeration of at most 32 bits (r3), float or "
                      "double (f1)");
        Invoke(ctx, std::index_sequence_for<Args...>{});
        FollowRoundingModeAfterNative(ctx);
    }

    template <std::size_t... I>
    static void Invoke(CpuContext* ctx, std::index_sequence<I...>) {
        Call call;
        if constexpr (std::is_void_v<Result>) {
            call(ReadArgument<Args>(ctx, Registers[I])...);
        } else if constexpr (IsFloatArgument<Result>) {
            ctx->fpr[1].d = static_cast<double>(call(ReadArgument<Args>(ctx, Registers[I])...));
        } else {
            ctx->gpr[3] = static_cast<uint32_t>(call(ReadArgument<Args>(ctx, Registers[I])...));
        }
    }
};

// The registered entry of an override: `call` is a lambda with the override's parameters that calls
// the named function with its arguments; the entry then puts the rounding mode back in step with
// FPSCR[RN], as NativeEntry does.
template <typename Call>
TranslatedFunction OverrideEntryOf(Call) {
    return &OverrideEntry<Call, decltype(&Call::operator())>::Entry;
}

}  // namespace kavrel::guest_abi

#define KAVREL_SOURCE_REGISTRATION_NAME2(Prefix, Counter) Prefix##Counter
#define KAVREL_SOURCE_REGISTRATION_NAME(Prefix, Counter) KAVREL_SOURCE_REGISTRATION_NAME2(Prefix, Counter)
#define KAVREL_SOURCE_REGISTRATION(Address, Entry, Kind, Name)                                          \
    static const ::kavrel::guest_abi::SourceRegistration KAVREL_SOURCE_REGISTRATION_NAME(               \
        kavrel_source_registration_, __COUNTER__)(Address, Entry, ::kavrel::guest_abi::SourceRegistrationKind::Kind, \
                                                  Name, __FILE__, __LINE__)

#define REGISTER_NATIVE_FUNCTION(Address, Function) \
    KAVREL_SOURCE_REGISTRATION(Address, &::kavrel::guest_abi::NativeEntry<&Function>, Native, #Function)
#define REGISTER_NATIVE_FUNCTION_AS(Address, Function) \
    KAVREL_SOURCE_REGISTRATION(Address, &::kavrel::guest_abi::NativeEntry<&Function>, NativeBeside, #Function)
#define REGISTER_NATIVE_WRAPPER_AS(Address, Function) \
    KAVREL_SOURCE_REGISTRATION(Address, &::kavrel::guest_abi::NativeEntry<&Function>, NativeBeside, #Function)
#define REGISTER_NATIVE_REPLACEMENT_AS(Address, Function) \
    KAVREL_SOURCE_REGISTRATION(Address, &::kavrel::guest_abi::NativeEntry<&Function>, NativeBeside, #Function)
// The symbol has C linkage: the build graph's dispatch table names it too.
#define REGISTER_TRANSLATED_FUNCTION(Address, Symbol) \
    extern "C" void Symbol(CpuContext* ctx);          \
    KAVREL_SOURCE_REGISTRATION(Address, &Symbol, Translated, #Symbol)
// The address is written as eight hex digits without 0x, as the native index's scan reads it.
#define PPC_NATIVE_OVERRIDE(Address, Name, Type, Parameters, Arguments)                                    \
    KAVREL_SOURCE_REGISTRATION(0x##Address##u,                                                            \
                               ::kavrel::guest_abi::OverrideEntryOf([] Parameters -> Type { return Name Arguments; }), \
                               Override, #Name)
#define PPC_NATIVE_OVERRIDE_VOID(Address, Name, Parameters, Arguments)                                                \
    KAVREL_SOURCE_REGISTRATION(0x##Address##u,                                                                        \
                               ::kavrel::guest_abi::OverrideEntryOf([] Parameters -> void { Name Arguments; }), \
                               Override, #Name)
#define GX_FATAL_STUB(Address)                                                                                 \
    KAVREL_SOURCE_REGISTRATION(0x##Address##u, &::kavrel::guest_abi::FatalStubEntry<0x##Address##u>, FatalStub, \
                               "GX_FATAL_STUB_" #Address)

// ---- Undefined instructions -------------------------------------------------------------------------------

[[noreturn]] inline void UNDEFINED(uint32_t address, uint32_t word, const char* message) {
    kavrel::guest_abi::Stop("Undefined instruction", address, word, message);
}

// ---- Bit views ---------------------------------------------------------------------------------------------

inline uint32_t PpcBitCastToU32Inline(float value) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
inline double PpcBitCastToDoubleInline(uint64_t bits) noexcept { return kavrel::runtime::BitsDouble(bits); }
// A single's bit pattern widened exactly to a double's (lfs).
inline uint64_t PpcConvertToDoubleBitsInline(uint32_t single) noexcept {
    return kavrel::runtime::SingleToDoubleBits(single);
}
// The low word of an FPR's 64 bits (the word fctiw leaves there).
inline uint32_t PPC_FprLowWordInline(double value) noexcept {
    return static_cast<uint32_t>(kavrel::runtime::DoubleBits(value));
}

// ---- Integer operations ---------------------------------------------------------------------------------

inline uint32_t PpcRotl32Inline(uint32_t value, uint32_t count) noexcept { return kavrel::runtime::Rotl(value, count); }
inline uint32_t PPC_Divw(int32_t a, int32_t b) noexcept {
    return kavrel::runtime::Divw(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
}
inline uint32_t PPC_Divwu(uint32_t a, uint32_t b) noexcept { return kavrel::runtime::Divwu(a, b); }
inline uint32_t PPC_Slw(uint32_t a, uint32_t b) noexcept { return kavrel::runtime::Slw(a, b); }
inline uint32_t PPC_Srw(uint32_t a, uint32_t b) noexcept { return kavrel::runtime::Srw(a, b); }
inline uint32_t PPC_Sraw(uint32_t a, uint32_t b) noexcept { return kavrel::runtime::Sraw(a, b); }
inline uint32_t PPC_CntlzwInline(uint32_t value) noexcept { return kavrel::runtime::Cntlzw(value); }
inline uint32_t PPC_Cntlzw(uint32_t value) noexcept { return kavrel::runtime::Cntlzw(value); }
// The unsigned compare nibble of the current context (lt, gt, eq and XER[SO]).
inline uint32_t CompareUnsigned(uint32_t a, uint32_t b) {
    return kavrel::runtime::CompareUnsigned(a, b, kavrel::guest_abi::CurrentContext("CompareUnsigned")->xer);
}

// ---- Condition register ---------------------------------------------------------------------------------

inline void SetCRResident(uint32_t& cr, uint32_t xer, uint32_t field, int32_t left, int32_t right) noexcept {
    cr = kavrel::runtime::WithCrField(
        cr, field, kavrel::runtime::CompareSigned(static_cast<uint32_t>(left), static_cast<uint32_t>(right), xer));
}
inline void SetCRResident(uint32_t& cr, uint32_t xer, uint32_t field, uint32_t left, uint32_t right) noexcept {
    cr = kavrel::runtime::WithCrField(cr, field, kavrel::runtime::CompareUnsigned(left, right, xer));
}
inline void SetCR(CpuContext* ctx, uint32_t field, int32_t left, int32_t right) noexcept {
    SetCRResident(ctx->cr, ctx->xer, field, left, right);
}
inline void SetCR(CpuContext* ctx, uint32_t field, uint32_t left, uint32_t right) noexcept {
    SetCRResident(ctx->cr, ctx->xer, field, left, right);
}
inline void SetCRFloatResident(uint32_t& cr, uint32_t field, double left, double right) noexcept {
    cr = kavrel::runtime::WithCrField(cr, field, kavrel::runtime::CompareFloat(left, right));
}
inline void SetCRFloat(CpuContext* ctx, uint32_t field, double left, double right) noexcept {
    SetCRFloatResident(ctx->cr, field, left, right);
}
// Bit 0 is LT, 1 GT, 2 EQ, 3 SO of the field.
inline bool GetCRBitResident(uint32_t cr, uint32_t field, uint32_t bit) noexcept {
    return kavrel::runtime::CrBit(cr, 4u * (field & 7u) + (bit & 3u)) != 0;
}
inline bool GetCRBit(const CpuContext* ctx, uint32_t field, uint32_t bit) noexcept {
    return GetCRBitResident(ctx->cr, field, bit);
}
inline uint32_t PpcMcrfResident(uint32_t cr, uint32_t destination, uint32_t source) noexcept {
    return kavrel::runtime::Mcrf(cr, destination, source);
}
inline uint32_t PpcCrSetBitResident(uint32_t cr, uint32_t bit, uint32_t value) noexcept {
    return kavrel::runtime::CrSetBit(cr, bit, value);
}
inline uint32_t PpcCrLogicalResident(uint32_t cr, uint32_t code, uint32_t destination, uint32_t a, uint32_t b) noexcept {
    return kavrel::runtime::CrLogical(cr, code, destination, a, b);
}

// ---- Scalar floating point ---------------------------------------------------------------------------

inline double PpcForceSingleValueInline(double value) noexcept {
    return kavrel::runtime::RoundToSingle(value, kavrel::guest_abi::RoundingMode());
}
inline double PpcFmulsInline(double a, double c) noexcept {
    return kavrel::runtime::Fmuls(a, c, kavrel::guest_abi::RoundingMode());
}
inline double PpcFmulsNoNiInline(double a, double c) noexcept {
    return kavrel::runtime::Fmuls(a, c, kavrel::guest_abi::RoundingMode());
}
inline double PpcFmaddInline(double a, double c, double b) noexcept {
    return kavrel::runtime::Fmadd(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PpcFmsubInline(double a, double c, double b) noexcept {
    return kavrel::runtime::Fmsub(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PpcFnmaddInline(double a, double c, double b) noexcept {
    return kavrel::runtime::Fnmadd(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PpcFnmsubInline(double a, double c, double b) noexcept {
    return kavrel::runtime::Fnmsub(a, c, b, kavrel::guest_abi::RoundingMode());
}

// ---- Paired singles ----------------------------------------------------------------------------------

// The two slots of a paired value carried in a double (see the top of this file).
inline double PpcPackPairedInline(kavrel::runtime::PairedSingle pair) noexcept {
    const uint64_t bits = (uint64_t{MemoryInline::detail::ToSingleBits(pair.Ps0)} << 32) |
                          MemoryInline::detail::ToSingleBits(pair.Ps1);
    return kavrel::runtime::BitsDouble(bits);
}
inline kavrel::runtime::PairedSingle PpcUnpackPairedInline(double packed) noexcept {
    const uint64_t bits = kavrel::runtime::DoubleBits(packed);
    return {MemoryInline::detail::FromSingleBits(static_cast<uint32_t>(bits >> 32)),
            MemoryInline::detail::FromSingleBits(static_cast<uint32_t>(bits))};
}
inline double PpcGetPs0Inline(double packed) noexcept { return PpcUnpackPairedInline(packed).Ps0; }
inline double PpcGetPs1Inline(double packed) noexcept { return PpcUnpackPairedInline(packed).Ps1; }

// A scalar into both slots, rounded to single (NaNs keep their sign and payload bits).
inline double PPC_PsFromScalarInline(double scalar) noexcept {
    const double slot = std::isnan(scalar) ? scalar : kavrel::runtime::RoundToSingle(scalar);
    return PpcPackPairedInline({slot, slot});
}
inline double PPC_PsFromScalarNoNiInline(double scalar) noexcept { return PPC_PsFromScalarInline(scalar); }
inline double PPC_PsToScalarInline(double packed) noexcept { return PpcGetPs0Inline(packed); }
inline void PpcSetPairedFprInline(PPC_FPR& storage, double packed) noexcept {
    storage.raw = kavrel::runtime::DoubleBits(packed);
}

// The element-wise arithmetic rounds in FPSCR[RN]; moves, merges, sign operations and ps_sel do not.
#define KAVREL_GUEST_ABI_RN , kavrel::guest_abi::RoundingMode()
#define KAVREL_GUEST_ABI_PAIRED1(Name, Op, ...)                                           \
    inline double Name(double b) noexcept {                                          \
        return PpcPackPairedInline(kavrel::runtime::Op(PpcUnpackPairedInline(b) __VA_ARGS__)); \
    }
#define KAVREL_GUEST_ABI_PAIRED2(Name, Op, ...)                                                                     \
    inline double Name(double a, double b) noexcept {                                                          \
        return PpcPackPairedInline(kavrel::runtime::Op(PpcUnpackPairedInline(a), PpcUnpackPairedInline(b) __VA_ARGS__)); \
    }
#define KAVREL_GUEST_ABI_PAIRED3(Name, Op, ...)                                                              \
    inline double Name(double a, double b, double c) noexcept {                                         \
        return PpcPackPairedInline(kavrel::runtime::Op(PpcUnpackPairedInline(a), PpcUnpackPairedInline(b), \
                                                       PpcUnpackPairedInline(c) __VA_ARGS__));          \
    }

// The inline forms the emitter writes, and the generic helpers the lifter names.
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge00Inline, PsMerge00)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge01Inline, PsMerge01)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge10Inline, PsMerge10)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge11Inline, PsMerge11)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsAddInline, PsAdd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsAddNoNiInline, PsAdd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsSubInline, PsSub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsSubNoNiInline, PsSub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsDivInline, PsDiv, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMulInline, PsMul, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMulNoNiInline, PsMul, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsNegInline, PsNeg)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsAbsInline, PsAbs)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMuls0Inline, PsMuls0, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMuls1Inline, PsMuls1, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMaddInline, PsMadd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMaddNoNiInline, PsMadd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMsubInline, PsMsub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMsubNoNiInline, PsMsub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsNmsubInline, PsNmsub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsNmsubNoNiInline, PsNmsub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsNmaddInline, PsNmadd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMadds0Inline, PsMadds0, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMadds1Inline, PsMadds1, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsSum0Inline, PsSum0, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsSum1Inline, PsSum1, KAVREL_GUEST_ABI_RN)

KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge00, PsMerge00)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge01, PsMerge01)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge10, PsMerge10)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMerge11, PsMerge11)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsAdd, PsAdd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsSub, PsSub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMul, PsMul, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsDiv, PsDiv, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMuls0, PsMuls0, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED2(PPC_PsMuls1, PsMuls1, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMadd, PsMadd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMsub, PsMsub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsNmadd, PsNmadd, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsNmsub, PsNmsub, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMadds0, PsMadds0, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsMadds1, PsMadds1, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsSum0, PsSum0, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsSum1, PsSum1, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED3(PPC_PsSel, PsSel)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsRes, PsRes, KAVREL_GUEST_ABI_RN)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsRsqrte, PsRsqrte)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsMr, PsMr)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsNeg, PsNeg)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsAbs, PsAbs)
KAVREL_GUEST_ABI_PAIRED1(PPC_PsNabs, PsNabs)

#undef KAVREL_GUEST_ABI_PAIRED1
#undef KAVREL_GUEST_ABI_PAIRED2
#undef KAVREL_GUEST_ABI_PAIRED3
#undef KAVREL_GUEST_ABI_RN

inline double PPC_PsFromScalar(double scalar) noexcept { return PPC_PsFromScalarInline(scalar); }
inline double PPC_PsToScalar(double packed) noexcept { return PPC_PsToScalarInline(packed); }

// ps_cmp*: the CR field comes as the plain integer the instruction names (only float operands of a
// paired helper are handed over in paired form), the operands as pairs.
inline void PpcPsCompareInline(uint32_t field, double a, double b, bool second) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_PsCmp");
    const auto x = PpcUnpackPairedInline(a);
    const auto y = PpcUnpackPairedInline(b);
    SetCRFloatResident(ctx->cr, field & 7u, second ? x.Ps1 : x.Ps0, second ? y.Ps1 : y.Ps0);
}
inline void PPC_PsCmpu0(uint32_t field, double a, double b) { PpcPsCompareInline(field, a, b, false); }
inline void PPC_PsCmpo0(uint32_t field, double a, double b) { PpcPsCompareInline(field, a, b, false); }
inline void PPC_PsCmpu1(uint32_t field, double a, double b) { PpcPsCompareInline(field, a, b, true); }
inline void PPC_PsCmpo1(uint32_t field, double a, double b) { PpcPsCompareInline(field, a, b, true); }

// ---- Quantised loads and stores ----------------------------------------------------------------------

namespace kavrel::guest_abi {

// How many quantised accesses of the current thread took a form specialised for a known GQR value
// and how many decoded the GQR at run time, so a test can tell which path versioned code took.
struct QuantisedAccessCounts {
    uint64_t Known = 0;
    uint64_t Generic = 0;
};
inline QuantisedAccessCounts& QuantisedCounts() noexcept {
    static thread_local QuantisedAccessCounts counts;
    return counts;
}

inline double QuantisedLoad(uint32_t gqr, uint32_t address, bool one) {
    const auto format = runtime::LoadFormat(gqr);
    const uint32_t size = runtime::ElementSize(format.Type);
    const double ps0 = runtime::Dequantise(static_cast<uint32_t>(Read(address, size)), format);
    const double ps1 = one ? 1.0 : runtime::Dequantise(static_cast<uint32_t>(Read(address + size, size)), format);
    return PpcPackPairedInline({ps0, ps1});
}

inline void QuantisedStore(uint32_t gqr, uint32_t address, double packed, bool one) {
    const auto format = runtime::StoreFormat(gqr);
    const uint32_t size = runtime::ElementSize(format.Type);
    const auto pair = PpcUnpackPairedInline(packed);
    Write(address, size, runtime::Quantise(pair.Ps0, format));
    if (!one) Write(address + size, size, runtime::Quantise(pair.Ps1, format));
}

// Through a resolved range: the same bytes, at the range's host pointer when there is one.
inline double QuantisedLoadResolved(uint32_t gqr, const uint8_t* range, uint32_t offset, uint32_t address, bool one) {
    if (!range) return QuantisedLoad(gqr, address, one);
    const auto format = runtime::LoadFormat(gqr);
    const uint32_t size = runtime::ElementSize(format.Type);
    const double ps0 = runtime::Dequantise(static_cast<uint32_t>(MemoryInline::detail::LoadBig(range + offset, size)), format);
    const double ps1 =
        one ? 1.0 : runtime::Dequantise(static_cast<uint32_t>(MemoryInline::detail::LoadBig(range + offset + size, size)), format);
    return PpcPackPairedInline({ps0, ps1});
}

inline void QuantisedStoreResolved(uint32_t gqr, uint8_t* range, uint32_t offset, uint32_t address, double packed, bool one) {
    if (!range) return QuantisedStore(gqr, address, packed, one);
    const auto format = runtime::StoreFormat(gqr);
    const uint32_t size = runtime::ElementSize(format.Type);
    const auto pair = PpcUnpackPairedInline(packed);
    MemoryInline::detail::StoreBig(range + offset, size, runtime::Quantise(pair.Ps0, format));
    if (!one) MemoryInline::detail::StoreBig(range + offset + size, size, runtime::Quantise(pair.Ps1, format));
}

}  // namespace kavrel::guest_abi

// W is 1 for one value (ps1 = 1.0 on load), 0 for a pair; I is the GQR number.
template <uint32_t W, uint32_t I>
inline double PPC_PsqLInline(CpuContext* ctx, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    return kavrel::guest_abi::QuantisedLoad(ctx->gqr[I], address, W != 0);
}
template <uint32_t W, uint32_t I>
inline double PPC_PsqLStackInline(CpuContext* ctx, uint32_t address) {
    return PPC_PsqLInline<W, I>(ctx, address);
}
template <uint32_t W, uint32_t I>
inline double PPC_PsqLGqrInline(CpuContext* ctx, uint32_t gqr, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    (void)ctx;
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    return kavrel::guest_abi::QuantisedLoad(gqr, address, W != 0);
}
template <uint32_t W, uint32_t I, uint32_t Gqr>
inline double PPC_PsqLKnownInline(CpuContext* ctx, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    (void)ctx;
    ++kavrel::guest_abi::QuantisedCounts().Known;
    return kavrel::guest_abi::QuantisedLoad(Gqr, address, W != 0);
}
template <uint32_t W, uint32_t I, uint32_t Gqr>
inline double PPC_PsqLKnownStackInline(CpuContext* ctx, uint32_t address) {
    return PPC_PsqLKnownInline<W, I, Gqr>(ctx, address);
}
template <uint32_t W, uint32_t I>
inline double PPC_PsqLResolvedInline(CpuContext* ctx, const uint8_t* range, uint32_t offset, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    return kavrel::guest_abi::QuantisedLoadResolved(ctx->gqr[I], range, offset, address, W != 0);
}
template <uint32_t W, uint32_t I, uint32_t Gqr>
inline double PPC_PsqLKnownResolvedInline(CpuContext* ctx, const uint8_t* range, uint32_t offset, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    (void)ctx;
    ++kavrel::guest_abi::QuantisedCounts().Known;
    return kavrel::guest_abi::QuantisedLoadResolved(Gqr, range, offset, address, W != 0);
}
template <uint32_t W, uint32_t I, bool Stack>
inline double PPC_PsqLStateInline(uint32_t gqr, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    return kavrel::guest_abi::QuantisedLoad(gqr, address, W != 0);
}
template <uint32_t W, uint32_t I>
inline double PPC_PsqLResolvedStateInline(uint32_t gqr, const uint8_t* range, uint32_t offset, uint32_t address) {
    static_assert(W <= 1 && I <= 7);
    return kavrel::guest_abi::QuantisedLoadResolved(gqr, range, offset, address, W != 0);
}

template <uint32_t W, uint32_t I>
inline void PPC_PsqStInline(CpuContext* ctx, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    kavrel::guest_abi::QuantisedStore(ctx->gqr[I], address, value, W != 0);
}
template <uint32_t W, uint32_t I>
inline void PPC_PsqStStackInline(CpuContext* ctx, uint32_t address, double value) {
    PPC_PsqStInline<W, I>(ctx, address, value);
}
template <uint32_t W, uint32_t I>
inline void PPC_PsqStGqrInline(CpuContext* ctx, uint32_t gqr, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    (void)ctx;
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    kavrel::guest_abi::QuantisedStore(gqr, address, value, W != 0);
}
template <uint32_t W, uint32_t I, uint32_t Gqr>
inline void PPC_PsqStKnownInline(CpuContext* ctx, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    (void)ctx;
    ++kavrel::guest_abi::QuantisedCounts().Known;
    kavrel::guest_abi::QuantisedStore(Gqr, address, value, W != 0);
}
template <uint32_t W, uint32_t I, uint32_t Gqr>
inline void PPC_PsqStKnownStackInline(CpuContext* ctx, uint32_t address, double value) {
    PPC_PsqStKnownInline<W, I, Gqr>(ctx, address, value);
}
template <uint32_t W, uint32_t I>
inline void PPC_PsqStResolvedInline(CpuContext* ctx, uint8_t* range, uint32_t offset, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    kavrel::guest_abi::QuantisedStoreResolved(ctx->gqr[I], range, offset, address, value, W != 0);
}
template <uint32_t W, uint32_t I, uint32_t Gqr>
inline void PPC_PsqStKnownResolvedInline(CpuContext* ctx, uint8_t* range, uint32_t offset, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    (void)ctx;
    ++kavrel::guest_abi::QuantisedCounts().Known;
    kavrel::guest_abi::QuantisedStoreResolved(Gqr, range, offset, address, value, W != 0);
}
template <uint32_t W, uint32_t I, bool Stack>
inline void PPC_PsqStStateInline(uint32_t gqr, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    kavrel::guest_abi::QuantisedStore(gqr, address, value, W != 0);
}
template <uint32_t W, uint32_t I>
inline void PPC_PsqStResolvedStateInline(uint32_t gqr, uint8_t* range, uint32_t offset, uint32_t address, double value) {
    static_assert(W <= 1 && I <= 7);
    kavrel::guest_abi::QuantisedStoreResolved(gqr, range, offset, address, value, W != 0);
}

// The generic forms, with W and I as run-time operands.
inline double PPC_PsqL(uint32_t address, uint32_t w, uint32_t i) {
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    return kavrel::guest_abi::QuantisedLoad(kavrel::guest_abi::CurrentContext("PPC_PsqL")->gqr[i & 7u], address, w != 0);
}
inline void PPC_PsqSt(uint32_t address, double value, uint32_t w, uint32_t i) {
    ++kavrel::guest_abi::QuantisedCounts().Generic;
    kavrel::guest_abi::QuantisedStore(kavrel::guest_abi::CurrentContext("PPC_PsqSt")->gqr[i & 7u], address, value, w != 0);
}
// The paired-consumer rule applied to every operand would hand the address (and W, I) over in
// paired form, where an address above 2^24 loses bits: refuse to compile rather than store to the
// wrong place. (Only a floating-point first operand selects this overload.)
template <class Address, class... Rest>
    requires std::is_floating_point_v<Address>
void PPC_PsqSt(Address, Rest...) {
    static_assert(sizeof(Address) == 0,
                  "PPC_PsqSt needs its address, W and I as integers; a paired address loses bits "
                  "(expand PPC_PsqSt inline, or pass those operands unconverted)");
}

// ---- Write-gather pipe ---------------------------------------------------------------------------------

inline void GX_HLE_FIFO_Write8(uint8_t value) { kavrel::guest_abi::FifoWrite(&value, 1, 1); }
inline void GX_HLE_FIFO_Write16(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    kavrel::guest_abi::FifoWrite(bytes, 2, 2);
}
inline void GX_HLE_FIFO_Write32(uint32_t value) {
    uint8_t bytes[4];
    MemoryInline::detail::StoreBig(bytes, 4, value);
    kavrel::guest_abi::FifoWrite(bytes, 4, 4);
}
inline void GX_HLE_FIFO_WriteFloat(float value) {
    uint8_t bytes[4];
    MemoryInline::detail::StoreBig(bytes, 4, PpcBitCastToU32Inline(value));
    kavrel::guest_abi::FifoWrite(bytes, 4, 5);
}
inline void GX_HLE_FIFO_WriteBurst(const uint8_t* bytes, uint32_t size) { kavrel::guest_abi::FifoWrite(bytes, size, 0); }

// ---- Helpers the lifter names (acting on the running thread's context) ----------------------------------

namespace kavrel::guest_abi {

inline uint32_t WithXer(const char* helper, runtime::XerResult result) {
    CurrentContext(helper)->xer = result.Xer;
    return result.Value;
}
inline uint32_t Xer(const char* helper) { return CurrentContext(helper)->xer; }

}  // namespace kavrel::guest_abi

#define KAVREL_GUEST_ABI_XER2(Name, Op)                                                       \
    inline uint32_t Name(uint32_t a, uint32_t b) {                                            \
        return kavrel::guest_abi::WithXer(#Name, kavrel::runtime::Op(kavrel::guest_abi::Xer(#Name), a, b)); \
    }
#define KAVREL_GUEST_ABI_XER1(Name, Op)                                                    \
    inline uint32_t Name(uint32_t a) {                                                     \
        return kavrel::guest_abi::WithXer(#Name, kavrel::runtime::Op(kavrel::guest_abi::Xer(#Name), a)); \
    }
KAVREL_GUEST_ABI_XER2(PPC_Addo, Addo)
KAVREL_GUEST_ABI_XER2(PPC_Addco, Addco)
KAVREL_GUEST_ABI_XER2(PPC_Addeo, Addeo)
KAVREL_GUEST_ABI_XER2(PPC_Subfo, Subfo)
KAVREL_GUEST_ABI_XER2(PPC_Subfco, Subfco)
KAVREL_GUEST_ABI_XER2(PPC_Subfeo, Subfeo)
KAVREL_GUEST_ABI_XER2(PPC_Mullwo, Mullwo)
KAVREL_GUEST_ABI_XER2(PPC_Divwo, Divwo)
KAVREL_GUEST_ABI_XER2(PPC_Divwuo, Divwuo)
KAVREL_GUEST_ABI_XER1(PPC_Addmeo, Addmeo)
KAVREL_GUEST_ABI_XER1(PPC_Addzeo, Addzeo)
KAVREL_GUEST_ABI_XER1(PPC_Subfmeo, Subfmeo)
KAVREL_GUEST_ABI_XER1(PPC_Subfzeo, Subfzeo)
KAVREL_GUEST_ABI_XER1(PPC_Nego, Nego)
#undef KAVREL_GUEST_ABI_XER1
#undef KAVREL_GUEST_ABI_XER2

// The carry helpers return the new XER.
inline uint32_t PPC_GetCarry() { return kavrel::runtime::GetCarry(kavrel::guest_abi::Xer("PPC_GetCarry")); }
inline uint32_t PPC_UpdateCarryAdd(uint32_t a, uint32_t b, uint32_t carryIn) {
    return kavrel::runtime::UpdateCarryAdd(kavrel::guest_abi::Xer("PPC_UpdateCarryAdd"), a, b, carryIn);
}
inline uint32_t PPC_UpdateCarrySub(uint32_t a, uint32_t b) {
    return kavrel::runtime::UpdateCarrySub(kavrel::guest_abi::Xer("PPC_UpdateCarrySub"), a, b);
}
inline uint32_t PPC_UpdateCarryShiftRight(uint32_t value, uint32_t shift) {
    return kavrel::runtime::UpdateCarryShiftRight(kavrel::guest_abi::Xer("PPC_UpdateCarryShiftRight"), value, shift);
}

// The CR helpers return the new CR.
inline uint32_t PPC_CrLogical(uint32_t code, uint32_t destination, uint32_t a, uint32_t b) {
    return kavrel::runtime::CrLogical(kavrel::guest_abi::CurrentContext("PPC_CrLogical")->cr, code, destination, a, b);
}
inline uint32_t PPC_CrSetBit(uint32_t bit, uint32_t value) {
    return kavrel::runtime::CrSetBit(kavrel::guest_abi::CurrentContext("PPC_CrSetBit")->cr, bit, value);
}
inline uint32_t PPC_Mcrf(uint32_t destination, uint32_t source) {
    return kavrel::runtime::Mcrf(kavrel::guest_abi::CurrentContext("PPC_Mcrf")->cr, destination, source);
}
inline uint32_t PPC_Mcrxr(uint32_t destination) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Mcrxr");
    const uint32_t cr = kavrel::runtime::Mcrxr(ctx->cr, ctx->xer, destination);
    ctx->xer = kavrel::runtime::McrxrClearXer(ctx->xer);
    return cr;
}
inline uint32_t PPC_Mcrfs(uint32_t destination, uint32_t source) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Mcrfs");
    const uint32_t cr = kavrel::runtime::WithCrField(ctx->cr, destination, kavrel::runtime::McrfsField(ctx->fpscr, source));
    ctx->fpscr = kavrel::runtime::McrfsClear(ctx->fpscr, source);
    return cr;
}
inline void PPC_Fcmp(uint32_t field, double a, double b) {
    SetCRFloatResident(kavrel::guest_abi::CurrentContext("PPC_Fcmp")->cr, field & 7u, a, b);
}

// Scalar floating point.
inline double PPC_Fadds(double a, double b) noexcept {
    return kavrel::runtime::Fadds(a, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fsubs(double a, double b) noexcept {
    return kavrel::runtime::Fsubs(a, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fmuls(double a, double c) noexcept {
    return kavrel::runtime::Fmuls(a, c, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fdivs(double a, double b) noexcept {
    return kavrel::runtime::Fdivs(a, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fmadds(double a, double c, double b) noexcept {
    return kavrel::runtime::Fmadds(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fmsubs(double a, double c, double b) noexcept {
    return kavrel::runtime::Fmsubs(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fnmadds(double a, double c, double b) noexcept {
    return kavrel::runtime::Fnmadds(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fnmsubs(double a, double c, double b) noexcept {
    return kavrel::runtime::Fnmsubs(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fmadd(double a, double c, double b) noexcept {
    return kavrel::runtime::Fmadd(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fmsub(double a, double c, double b) noexcept {
    return kavrel::runtime::Fmsub(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fnmadd(double a, double c, double b) noexcept {
    return kavrel::runtime::Fnmadd(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fnmsub(double a, double c, double b) noexcept {
    return kavrel::runtime::Fnmsub(a, c, b, kavrel::guest_abi::RoundingMode());
}
inline double PPC_Fsel(double a, double b, double c) noexcept { return kavrel::runtime::Fsel(a, b, c); }
inline double PPC_Fsqrt(double b) noexcept { return kavrel::runtime::Fsqrt(b, kavrel::guest_abi::RoundingMode()); }
inline double PPC_Frsqrte(double b) noexcept { return kavrel::runtime::Frsqrte(b); }
// fres is classed as a paired producer and consumer: it takes and yields the paired form, its
// result in both slots.
inline double PPC_Fres(double packed) noexcept {
    const double value = kavrel::runtime::Fres(PpcGetPs0Inline(packed), kavrel::guest_abi::RoundingMode());
    return PpcPackPairedInline({value, value});
}
// fctiw rounds by FPSCR[RN]; fctiwz toward zero. The word lands in the low half of the image.
inline double PPC_Fctiw(double value) {
    const uint32_t mode = kavrel::guest_abi::CurrentContext("PPC_Fctiw")->fpscr & 3u;
    return kavrel::runtime::BitsDouble(kavrel::runtime::ConvertToIntegerWordImage(value, mode));
}
inline double PPC_Fctiwz(double value) noexcept {
    return kavrel::runtime::BitsDouble(kavrel::runtime::ConvertToIntegerWordImage(value, 1u));
}

// FPSCR.
inline double PPC_Mffs() {
    return kavrel::runtime::BitsDouble(kavrel::runtime::MffsImage(kavrel::guest_abi::CurrentContext("PPC_Mffs")->fpscr));
}
inline void PPC_Mtfsf(uint32_t fieldMask, double source) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Mtfsf");
    ctx->fpscr = kavrel::runtime::Mtfsf(ctx->fpscr, fieldMask, kavrel::runtime::DoubleBits(source));
    kavrel::guest_abi::FollowRoundingMode(ctx->fpscr);
}
inline void PPC_Mtfsfi(uint32_t field, uint32_t immediate) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Mtfsfi");
    ctx->fpscr = kavrel::runtime::Mtfsfi(ctx->fpscr, field, immediate);
    kavrel::guest_abi::FollowRoundingMode(ctx->fpscr);
}
inline void PPC_Mtfsb0(uint32_t bit) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Mtfsb0");
    ctx->fpscr = kavrel::runtime::Mtfsb0(ctx->fpscr, bit);
    kavrel::guest_abi::FollowRoundingMode(ctx->fpscr);
}
inline void PPC_Mtfsb1(uint32_t bit) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Mtfsb1");
    ctx->fpscr = kavrel::runtime::Mtfsb1(ctx->fpscr, bit);
    kavrel::guest_abi::FollowRoundingMode(ctx->fpscr);
}

// Special-purpose registers, time base and system.
inline uint32_t PPC_ReadSpr(uint32_t number) { return kavrel::guest_abi::CurrentContext("PPC_ReadSpr")->spr[number & 1023u]; }
inline void PPC_WriteSpr(uint32_t number, uint32_t value) {
    kavrel::guest_abi::CurrentContext("PPC_WriteSpr")->spr[number & 1023u] = value;
}
inline uint32_t PPC_Mftb() { return static_cast<uint32_t>(kavrel::guest_abi::TimeBase()); }
inline uint32_t PPC_Mftbu() { return static_cast<uint32_t>(kavrel::guest_abi::TimeBase() >> 32); }
inline void PPC_TrapWord(uint32_t to, uint32_t a, uint32_t b) {
    if (kavrel::runtime::TrapWordCondition(to, a, b)) kavrel::guest_abi::Stop("Guest trap (tw)", 0, to, "");
}
// A return or jump that the translator could not prove to go back as called: it goes on only with
// the stack pointer and LR the function was entered with. Where the proof showed one of them, the
// generated code passes the value itself for what it is compared with, and the compare folds away.
ZUL_PPC_INLINE void PPC_CheckReturn(uint32_t function, uint32_t target, uint32_t entrySp, uint32_t entryLr, uint32_t sp,
                                    uint32_t lr) {
    if (sp != entrySp || lr != entryLr) [[unlikely]] {
        kavrel::guest_abi::StopNonLocalReturn(function, target, entrySp, entryLr, sp, lr);
    }
}
// What a jump hands on to the code at its target: the r1 and LR the jumping function was handed
// (the function must return with them), with r1 and LR at the jump, which differed from them. One
// per thread, armed only from a jump (PPC_HandOn) until the target's entry takes it
// (PPC_TakeHanded) or, where the target takes nothing (code that makes no call or jump and returns
// with exactly what it was entered with), until the jump's PPC_HandedBack: no other code runs in
// between that could arm it again. The harness disarms it when a run starts, since a run that
// stopped may have left it armed.
namespace kavrel::guest_abi {
struct HandedReturn {
    uint32_t Target;
    uint32_t Sp;
    uint32_t Lr;
    uint32_t JumpSp;
    uint32_t JumpLr;
    bool Armed;
};
inline thread_local HandedReturn Handed{};
// The target of an armed hand-on returned without taking it: stops in the one line of a non-local
// return, naming the target, where it returned to and what it should have returned with.
[[noreturn, gnu::cold]] void StopHandedReturn();
}  // namespace kavrel::guest_abi
ZUL_PPC_INLINE void PPC_TakeHanded(uint32_t function, uint32_t& sp, uint32_t& lr) {
    kavrel::guest_abi::HandedReturn& handed = kavrel::guest_abi::Handed;
    if (handed.Armed && handed.Target == function) [[unlikely]] {
        handed.Armed = false;
        sp = handed.Sp;
        lr = handed.Lr;
    }
}
ZUL_PPC_INLINE void PPC_HandOn(uint32_t target, uint32_t handedSp, uint32_t handedLr, uint32_t sp, uint32_t lr) {
    if (sp != handedSp || lr != handedLr) [[unlikely]] {
        kavrel::guest_abi::Handed = {target, handedSp, handedLr, sp, lr, true};
    }
}
ZUL_PPC_INLINE void PPC_HandedBack(uint32_t target) {
    const kavrel::guest_abi::HandedReturn& handed = kavrel::guest_abi::Handed;
    if (handed.Armed && handed.Target == target) [[unlikely]] kavrel::guest_abi::StopHandedReturn();
}
inline void OSSystemCall() { kavrel::guest_abi::SystemCall(); }

// Special memory accesses.
inline uint32_t PPC_LoadHalfwordByteReverse(uint32_t address) {
    return kavrel::runtime::ByteReverse16(static_cast<uint16_t>(MemoryInline::FlatRead16(address)));
}
inline uint32_t PPC_LoadWordByteReverse(uint32_t address) {
    return kavrel::runtime::ByteReverse32(MemoryInline::FlatRead32(address));
}
inline void PPC_StoreHalfwordByteReverse(uint32_t address, uint32_t value) {
    MemoryInline::FlatWrite16(address, kavrel::runtime::ByteReverse16(static_cast<uint16_t>(value)));
}
inline void PPC_StoreWordByteReverse(uint32_t address, uint32_t value) {
    MemoryInline::FlatWrite32(address, kavrel::runtime::ByteReverse32(value));
}
inline uint32_t PPC_Lwarx(uint32_t address) {
    kavrel::guest_abi::Reserve(address);
    return MemoryInline::FlatRead32(address);
}
// stwcx.: stores while the reservation holds; CR0 = EQ when stored, with XER[SO].
inline void PPC_Stwcx(uint32_t address, uint32_t value) {
    CpuContext* ctx = kavrel::guest_abi::CurrentContext("PPC_Stwcx");
    const bool stored = kavrel::guest_abi::TakeReservation();
    if (stored) MemoryInline::FlatWrite32(address, value);
    ctx->cr = kavrel::runtime::WithCrField(ctx->cr, 0, (stored ? 2u : 0u) | (ctx->xer >> 31));
}
inline uint32_t PPC_Eciwx(uint32_t address) { return MemoryInline::FlatRead32(address); }
inline void PPC_Ecowx(uint32_t address, uint32_t value) { MemoryInline::FlatWrite32(address, value); }
inline void PPC_Stfiwx(uint32_t address, double value) { MemoryInline::FlatWrite32(address, PPC_FprLowWordInline(value)); }
inline void memset_zero_32(uint32_t address) {
    for (uint32_t k = 0; k < 32; k += 4) MemoryInline::FlatWrite32(address + k, 0);
}

// lswi/lswx/stswi/stswx: registers from `reg` upwards (wrapping), bytes big-endian; lswx/stswx
// take the count from XER[25-31], the immediate forms from their operand (0 means 32).
namespace kavrel::guest_abi {
inline void StringTransfer(const char* helper, uint32_t reg, uint32_t address, uint32_t count, bool load) {
    CpuContext* ctx = CurrentContext(helper);
    reg &= 31u;
    for (uint32_t done = 0; done < count; done += 4, reg = (reg + 1) & 31u) {
        const uint32_t bytes = count - done < 4 ? count - done : 4;
        if (load) {
            uint32_t word = 0;
            for (uint32_t k = 0; k < 4; ++k) word = (word << 8) | (k < bytes ? MemoryInline::FlatRead8(address + done + k) : 0u);
            ctx->gpr[reg] = word;
        } else {
            for (uint32_t k = 0; k < bytes; ++k) {
                MemoryInline::FlatWrite8(address + done + k, static_cast<uint8_t>(ctx->gpr[reg] >> (24 - 8 * k)));
            }
        }
    }
}
}  // namespace kavrel::guest_abi
inline void PPC_Lswi(uint32_t reg, uint32_t address, uint32_t count) {
    kavrel::guest_abi::StringTransfer("PPC_Lswi", reg, address, count == 0 ? 32u : (count & 31u), true);
}
inline void PPC_Stswi(uint32_t reg, uint32_t address, uint32_t count) {
    kavrel::guest_abi::StringTransfer("PPC_Stswi", reg, address, count == 0 ? 32u : (count & 31u), false);
}
inline void PPC_Lswx(uint32_t reg, uint32_t address) {
    kavrel::guest_abi::StringTransfer("PPC_Lswx", reg, address, kavrel::guest_abi::Xer("PPC_Lswx") & 0x7Fu, true);
}
inline void PPC_Stswx(uint32_t reg, uint32_t address) {
    kavrel::guest_abi::StringTransfer("PPC_Stswx", reg, address, kavrel::guest_abi::Xer("PPC_Stswx") & 0x7Fu, false);
}
