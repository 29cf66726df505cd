// Runs the hand-written translation units (in the emitter's layout) against the test runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "guest_abi/GuestAbiHarness.h"

namespace kavrel::guest_abi {
namespace {

constexpr std::uint32_t RamBase = 0x80000000u;

// Each test builds a fresh 64 KiB window and context, so registrations are the only state shared
// between tests.
struct Machine {
    interp::GuestMemory Memory{RamBase, 0x10000};
    CpuContext Context = MakeContext();
};

TEST(GuestAbiUnits, MemoryLoopCallAndHelpers) {
    Machine m;
    const std::uint32_t words[] = {1, 2, 3, 0xFFFFFFFFu};
    for (std::uint32_t i = 0; i < 4; ++i) m.Memory.Write(0x80000100u + 4 * i, 4, words[i]);
    m.Context.gpr[3] = 0x80000100u;
    m.Context.gpr[4] = 4;
    m.Context.gpr[6] = 0x80000200u;
    Session session(m.Context, m.Memory);
    InvokeAddress(0x80001000u, &m.Context);
    EXPECT_EQ(m.Context.gpr[3], 10u);
    // The result 10 must reach memory at two widths: a word at r6 + 4 and a halfword at r6 + 8.
    EXPECT_EQ(m.Memory.Read32(0x80000204u), 10u);
    EXPECT_EQ(m.Memory.Read16(0x80000208u), 10u);
    EXPECT_EQ(m.Context.gpr[7], 10u);
    EXPECT_EQ(m.Context.gpr[8], 10u);
    EXPECT_EQ(m.Context.gpr[9], 0u);
    EXPECT_EQ(m.Context.gpr[10], 0x00000A00u);
    EXPECT_EQ(m.Context.gpr[11], static_cast<std::uint32_t>(-3));
    EXPECT_EQ(m.Context.gpr[12], 28u);
    EXPECT_EQ(m.Context.lr, 0x8000103Cu);
}

// The error carries the requested address in Address() as well as in its message.
TEST(GuestAbiUnits, CallToAnAddressWithoutTranslationNamesIt) {
    Machine m;
    Session session(m.Context, m.Memory);
    try {
        InvokeAddress(0x8000ABC0u, &m.Context);
        FAIL() << "no error";
    } catch (const MissingTranslationError& error) {
        EXPECT_EQ(error.Address(), 0x8000ABC0u);
        // A call names no function it came from (only a jump does).
        EXPECT_STREQ(error.what(), "No translated function is registered for guest address 0x8000ABC0");
    }
}

TEST(GuestAbiUnits, JumpTableIndirectCallsAndUndefinedInstructions) {
    struct Case {
        std::uint32_t Selector;
        std::uint32_t R3;
        std::uint32_t R5;
        // A null Stop means the run must return normally and the register checks apply.
        const char* Stop;  // part of the expected stop message, or null
    };
    const Case cases[] = {
        {0x80001210u, 0x00002420u, 1, nullptr},           // case, then an indirect call of 0x80001100
        {0x80001100u, 0x00002200u, 0, nullptr},           // default: jump to 0x80001100
        {0x80001220u, 0, 0, "0x80001220"},                // an undefined instruction stops the run
        // default to an address without translation: the stop names the function that jumped
        {0x80005000u, 0, 0,
         "No translated function is registered for guest address 0x80005000 (the target of an indirect jump in "
         "dispatch)"},
    };
    // r6 holds 0x80001100, the target of the indirect call taken by the first case.
    for (const Case& c : cases) {
        Machine m;
        m.Context.gpr[3] = c.Selector;
        m.Context.gpr[6] = 0x80001100u;
        Session session(m.Context, m.Memory);
        // The last case shows that a missing translation reached through an indirect jump also
        // arrives as a GuestStop whose text names the jumping function.
        try {
            InvokeAddress(0x80001200u, &m.Context);
            EXPECT_EQ(c.Stop, nullptr) << std::hex << c.Selector;
            EXPECT_EQ(m.Context.gpr[3], c.R3) << std::hex << c.Selector;
            EXPECT_EQ(m.Context.gpr[5], c.R5) << std::hex << c.Selector;
        } catch (const GuestStop& stop) {
            ASSERT_NE(c.Stop, nullptr) << stop.what();
            EXPECT_NE(std::string(stop.what()).find(c.Stop), std::string::npos) << stop.what();
        }
    }
}

// Each write-gather call records its kind and its bytes in big-endian order, for example
// 0xDEADBEEF as DE AD BE EF and 1.0 as a float, 3F 80 00 00.
TEST(GuestAbiUnits, WriteGatherEntryPointsRecordTheirBytesInOrder) {
    Machine m;
    m.Context.gpr[3] = 0x61;
    m.Context.gpr[4] = 0xDEADBEEFu;
    m.Context.gpr[5] = 0x1234;
    m.Context.fpr[1].d = 1.0;
    Session session(m.Context, m.Memory);
    InvokeAddress(0x80001300u, &m.Context);
    using E = FifoRecord::Entry;
    const std::vector<FifoRecord> expected = {
        {E::Write8, {0x61}},
        {E::Write32, {0xDE, 0xAD, 0xBE, 0xEF}},
        {E::Write16, {0x12, 0x34}},
        {E::WriteFloat, {0x3F, 0x80, 0x00, 0x00}},
        {E::Burst, {0x61, 0x12, 0x34, 0x3F, 0x80, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
    };
    EXPECT_TRUE(session.Fifo() == expected);
    // The memory's log must hold the same 22 bytes (1 + 4 + 2 + 4 + 11) as the records,
    // concatenated in call order.
    std::vector<std::uint8_t> log;
    for (const auto& record : expected) log.insert(log.end(), record.Bytes.begin(), record.Bytes.end());
    EXPECT_EQ(m.Memory.WriteGatherLog(), log);
}

TEST(GuestAbiUnits, AProgramRunsUntilItParksAndYieldsItsConsoleText) {
    Machine m;
    m.Context.gpr[3] = 0x80004000u;
    m.Context.gpr[4] = 0x80004FFCu;
    // The two runs differ only in the first ProgramRun field: 0x800031F0 returns the console text,
    // while 0x800031F4 ends in MissingTranslationError.
    const ProgramRun run{0x800031F0u, 0x80004000u, 0x80004FFCu, 4096};
    EXPECT_EQ(RunProgram(0x80003100u, run, m.Context, m.Memory), "ok\n");
    // The same program without its park loop runs into the missing translation.
    Machine n;
    n.Context.gpr[3] = 0x80004000u;
    n.Context.gpr[4] = 0x80004FFCu;
    EXPECT_THROW(RunProgram(0x80003100u, ProgramRun{0x800031F4u, 0x80004000u, 0x80004FFCu, 4096}, n.Context, n.Memory),
                 MissingTranslationError);
}

extern "C" void add_leaf(CpuContext* ctx);

// Spy counts its calls and forwards to add_leaf, so resident_caller still gets the real results
// through it.
int spyCalls = 0;
void Spy(CpuContext* ctx) {
    ++spyCalls;
    add_leaf(ctx);
}

// What resident_caller leaves from r3 = 5, r4 = 6, f1 = 1.0, f2 = 2.0 and a clear CR.
void ExpectResidentCallerResult(const CpuContext& context) {
    EXPECT_EQ(context.gpr[3], 12u);
    EXPECT_EQ(context.gpr[4], 1u);
    EXPECT_EQ(context.cr, 0x48888001u);
    EXPECT_EQ(context.fpr[1].d, 1.0);
    EXPECT_EQ(context.fpr[2].raw, 0x3F8000003F800000ull);
}

// Without the traits header, kAvailable is false, so the call site must take the context branch.
// One Spy call shows that this branch dispatches through the registry rather than calling add_leaf
// directly.
TEST(GuestAbiUnits, AStateFreeCallSiteWithoutTraitsTakesTheContextCall) {
    static_assert(!KnownTranslatedCpuCall<0x80001400u>::kAvailable);
    Machine m;
    m.Context.gpr[3] = 5;
    m.Context.gpr[4] = 6;
    m.Context.fpr[1].d = 1.0;
    m.Context.fpr[2].d = 2.0;
    spyCalls = 0;
    Register(0x80001400u, &Spy);
    {
        Session session(m.Context, m.Memory);
        InvokeAddress(0x80001500u, &m.Context);
    }
    // Restores add_leaf so later tests find the real function at 0x80001400.
    Register(0x80001400u, &add_leaf);
    EXPECT_EQ(spyCalls, 1);
    ExpectResidentCallerResult(m.Context);
}

TEST(GuestAbiUnits, EveryFormOfOneQuantisedAccessReadsTheSameValue) {
    Machine m;
    // 24 distinct words from 0x80000400; each is 0x00123456 more than the last, so a form that
    // read the wrong offset would give a different value.
    for (std::uint32_t k = 0; k < 24; ++k) m.Memory.Write(0x80000400u + 4 * k, 4, 0x3F800000u + 0x00123456u * k);
    m.Context.gpr[3] = 0x80000400u;
    m.Context.gqr[2] = 0x00050005u;  // u16 both ways, the value the known forms assume
    m.Context.fpr[7].d = 2.5;
    Session session(m.Context, m.Memory);
    InvokeAddress(0x80001800u, &m.Context);
    // The runtime's generic PsqL through GQR 2 is the reference that f1, f4 and f5 must match bit
    // for bit.
    const double generic = PPC_PsqL(0x80000400u, 0, 2);
    for (const int n : {1, 4, 5}) EXPECT_EQ(m.Context.fpr[n].raw, runtime::DoubleBits(generic)) << "f" << n;
    EXPECT_EQ(m.Context.fpr[3].raw, m.Context.fpr[6].raw);
    EXPECT_EQ(PpcGetPs0Inline(m.Context.fpr[2].d), PpcGetPs0Inline(m.Context.fpr[3].d));
    EXPECT_EQ(PpcGetPs1Inline(m.Context.fpr[2].d), 1.0);
    EXPECT_EQ(m.Context.fpr[15].d, m.Context.fpr[14].d);
    EXPECT_EQ(m.Context.fpr[17].d, std::sqrt(2.5));
}

// What an access did: its value (reads) and whether it faulted.
struct Outcome {
    std::uint64_t Value = 0;
    bool Faulted = false;
    bool operator==(const Outcome&) const = default;
};

template <class Access>
Outcome Try(Access access) {
    try {
        return {access(), false};
    } catch (const std::exception&) {
        return {0, true};
    }
}

// The runtime's inlined accesses against the interpreter's memory at every edge of the window:
// RAM's first and last bytes, accesses that straddle its ends, its uncached mirror, the pipe and
// plain faults, at every width. A second memory written only through GuestMemory is the oracle.
TEST(GuestAbiUnits, FlatAccessesAgreeWithGuestMemoryAtEveryEdge) {
    constexpr std::uint32_t Size = 0x10000;
    constexpr std::uint32_t Uncached = RamBase + interp::GuestMemory::UncachedOffset;
    std::vector<std::uint32_t> addresses;
    // 19 addresses from edge - 9 to edge + 9 around each of four edges give 76. An 8-byte access
    // that starts up to 7 bytes before an edge straddles it.
    for (const std::uint32_t edge : {RamBase, RamBase + Size, Uncached, Uncached + Size}) {
        for (std::uint32_t delta = 0; delta <= 18; ++delta) {
            addresses.push_back(edge - 9 + delta);
        }
    }
    // 0xFFFFFFF9 and 0xFFFFFFFC are the start addresses whose 8-byte accesses run past the top of
    // the 32-bit address space.
    for (const std::uint32_t address : {RamBase + 0x1233u, 0x00000000u, 0xFFFFFFF9u, 0xFFFFFFFCu, 0x7FFFFFFFu}) {
        addresses.push_back(address);
    }
    auto fill = [](interp::GuestMemory& memory) {
        // Gives neighbouring bytes and pages different values, so a read from a shifted offset
        // shows up. For example, i = 0x101 gives (257 × 37 + 1) & 0xFF = 0x26.
        for (std::uint32_t i = 0; i < Size; ++i) memory.Bytes()[i] = static_cast<std::uint8_t>(i * 37u + (i >> 8));
    };
    for (const std::uint32_t width : {1u, 2u, 4u, 8u}) {
        for (const std::uint32_t address : addresses) {
            // Fresh memories for every case keep one case's writes out of the next. The session
            // binds `flat`, which the MemoryInline calls then use.
            interp::GuestMemory flat(RamBase, Size);
            interp::GuestMemory oracle(RamBase, Size);
            fill(flat);
            fill(oracle);
            CpuContext context = MakeContext();
            Session session(context, flat);
            const Outcome expected = Try([&] { return oracle.Read(address, width); });
            const Outcome read = Try([&]() -> std::uint64_t {
                switch (width) {
                    case 1: return MemoryInline::FlatRead8(address);
                    case 2: return MemoryInline::FlatRead16(address);
                    case 4: return MemoryInline::FlatRead32(address);
                    default: return MemoryInline::FlatRead64(address);
                }
            });
            EXPECT_EQ(read, expected) << "read" << width << " at 0x" << std::hex << address;
            // The resolved path must agree with the oracle too, including where the flat read
            // faulted.
            uint8_t* range = MemoryInline::ResolveRangeHost(address, 0, width, true, true);
            const Outcome resolved = Try([&]() -> std::uint64_t {
                switch (width) {
                    case 1: return MemoryInline::ReadResolved8(range, 0, address);
                    case 2: return MemoryInline::ReadResolved16(range, 0, address);
                    case 4: return MemoryInline::ReadResolved32(range, 0, address);
                    default: return MemoryInline::ReadResolved64(range, 0, address);
                }
            });
            EXPECT_EQ(resolved, expected) << "resolved read" << width << " at 0x" << std::hex << address;

            // Keeps the top `width` bytes of the constant: 0xF1 for width 1, 0xF1E2 for width 2,
            // and the whole constant for width 8.
            const std::uint64_t value = 0xF1E2D3C4B5A69788ull >> (64 - 8 * width);
            const Outcome wrote = Try([&]() -> std::uint64_t {
                switch (width) {
                    case 1: MemoryInline::FlatWrite8(address, static_cast<std::uint8_t>(value)); break;
                    case 2: MemoryInline::FlatWrite16(address, static_cast<std::uint16_t>(value)); break;
                    case 4: MemoryInline::FlatWrite32(address, static_cast<std::uint32_t>(value)); break;
                    default: MemoryInline::FlatWrite64(address, value); break;
                }
                return 0;
            });
            const Outcome oracleWrote = Try([&]() -> std::uint64_t {
                oracle.Write(address, width, value);
                return 0;
            });
            EXPECT_EQ(wrote, oracleWrote) << "write" << width << " at 0x" << std::hex << address;
            // Besides whether each write faulted, the resulting bytes and the write-gather log
            // must match, so pipe writes are recorded the same way on both paths.
            EXPECT_TRUE(flat.Bytes() == oracle.Bytes()) << "write" << width << " at 0x" << std::hex << address;
            EXPECT_EQ(flat.WriteGatherLog(), oracle.WriteGatherLog()) << "write" << width << " at 0x" << std::hex << address;
        }
    }
}

int firstCalls = 0;
int secondCalls = 0;
void First(CpuContext*) { ++firstCalls; }
void Second(CpuContext*) { ++secondCalls; }

// Call sites remember what an address dispatches to; every change of the registry, and a call
// trace, must reach them all the same.
TEST(GuestAbiUnits, CallSitesFollowEveryChangeOfTheRegistry) {
    // Target is a guest address used only by this test; both it and SameSlot are unregistered at
    // the end.
    constexpr std::uint32_t Target = 0x80006000u;
    // Indirect calls remember targets in slots by address: this one shares Target's slot.
    constexpr std::uint32_t SameSlot = Target + 4 * IndirectTargetSlots;
    Machine m;
    Session session(m.Context, m.Memory);
    firstCalls = secondCalls = 0;
    Register(Target, &First);
    // Registering with false leaves the address counted as no active base translation, as the
    // checks below show for SameSlot and later for Target.
    Register(SameSlot, &Second, false);
    InvokeDirectCpu<Target>(&m.Context);
    InvokeDirectCpu<Target>(&m.Context);
    InvokeIndirectCpu(Target, &m.Context);
    InvokeIndirectCpu(SameSlot, &m.Context);
    InvokeIndirectJump(Target, &m.Context);
    // Two direct calls, one indirect call and one jump reach First, which makes 4. The SameSlot
    // call reaches Second even though the slot last held Target.
    EXPECT_EQ(firstCalls, 4);
    EXPECT_EQ(secondCalls, 1);
    EXPECT_TRUE(IsBaseTranslatedCpuTargetActive<Target>());
    EXPECT_FALSE(IsBaseTranslatedCpuTargetActive<SameSlot>());

    // Re-registering must reach call sites that have already been used: both the direct and the
    // indirect call now run Second, taking it to 3.
    Register(Target, &Second, false);
    InvokeDirectCpu<Target>(&m.Context);
    InvokeIndirectCpu(Target, &m.Context);
    EXPECT_EQ(firstCalls, 4);
    EXPECT_EQ(secondCalls, 3);
    EXPECT_FALSE(IsBaseTranslatedCpuTargetActive<Target>());

    std::vector<std::uint32_t> trace;
    SetCallTrace(&trace);
    InvokeDirectCpu<Target>(&m.Context);
    InvokeIndirectCpu(SameSlot, &m.Context);
    InvokeDirectCpu<Target>(&m.Context);
    SetCallTrace(nullptr);
    // The trace records the requested address of every call, one entry per call, so the three
    // calls add 3 to Second, making 6.
    EXPECT_EQ(trace, (std::vector<std::uint32_t>{Target, SameSlot, Target}));
    EXPECT_EQ(secondCalls, 6);

    // After unregistering, both the direct and the indirect call sites throw instead of running
    // the function they last saw.
    Unregister(Target);
    EXPECT_THROW(InvokeDirectCpu<Target>(&m.Context), MissingTranslationError);
    EXPECT_THROW(InvokeIndirectCpu(Target, &m.Context), MissingTranslationError);
    EXPECT_FALSE(IsBaseTranslatedCpuTargetActive<Target>());
    Unregister(SameSlot);
    EXPECT_THROW(InvokeIndirectCpu(SameSlot, &m.Context), MissingTranslationError);
    // The four throwing calls ran nothing, so the total stays at the 4 + 6 counted above.
    EXPECT_EQ(firstCalls + secondCalls, 10);
}

TEST(GuestAbiUnits, AParkLoopInsideAFunctionEndsTheRunOnlyWhenAsked) {
    // With stopping off, the park loop returns. With it on, it throws GuestParked carrying its
    // address; the test turns stopping off again so later tests are not affected.
    SetStopAtParkLoops(false);
    EXPECT_NO_THROW(PPC_ParkLoop(0x80001234u));
    SetStopAtParkLoops(true);
    try {
        PPC_ParkLoop(0x80001234u);
        ADD_FAILURE() << "the park did not end the run";
    } catch (const GuestParked& parked) {
        EXPECT_EQ(parked.Address, 0x80001234u);
    }
    SetStopAtParkLoops(false);
}

// The registrations of runtime_sources.cpp, one row per macro, called by address as the program
// calls them.
TEST(GuestAbiUnits, RegistrationMacrosOfTheRuntimesSources) {
    struct Case {
        const char* Macro;
        std::uint32_t Address;
        std::uint32_t R3, R4;
        double F1, F2;
        std::uint32_t ExpectedR3;
        double ExpectedF1;
    };
    const Case cases[] = {
        {"REGISTER_NATIVE_FUNCTION", 0x80001900u, 21, 0, 0, 0, 42, 0},
        // The translation registered at the same address runs only inside the wrapper.
        {"REGISTER_NATIVE_WRAPPER_AS", 0x80001910u, 4, 0, 0, 0, 50, 0},
        {"REGISTER_NATIVE_FUNCTION_AS", 0x80001914u, 0, 0, 0, 0, 0xA5, 0},
        {"REGISTER_NATIVE_REPLACEMENT_AS", 0x80001918u, 0, 0, 0, 0, 0x5A, 0},
        {"REGISTER_TRANSLATED_FUNCTION", 0x80001920u, 9, 4, 0, 0, 5, 0},
        // r3 7, f1 2.5, f2 3.0, r4 -1 (its 32 bits), and the context (lr 0x1234).
        {"PPC_NATIVE_OVERRIDE", 0x80001930u, 7, 0xFFFFFFFFu, 2.5, 3.0, 0x10000u + 7000u + 2500u + 30u - 1u, 2.5},
        {"PPC_NATIVE_OVERRIDE double", 0x80001934u, 0, 0, 5.0, 0, 0, 2.5},
    };
    // Every case starts from a fresh machine with lr = 0x1234, which the PPC_NATIVE_OVERRIDE case
    // reads from the context.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Macro);
        Machine m;
        m.Context.gpr[3] = c.R3;
        m.Context.gpr[4] = c.R4;
        m.Context.fpr[1].d = c.F1;
        m.Context.fpr[2].d = c.F2;
        m.Context.lr = 0x1234u;
        Session session(m.Context, m.Memory);
        InvokeAddress(c.Address, &m.Context);
        EXPECT_EQ(m.Context.gpr[3], c.ExpectedR3);
        EXPECT_EQ(m.Context.fpr[1].d, c.ExpectedF1);
        // No replaced function offers callers a base translation's state-free form.
        EXPECT_FALSE(IsBaseTranslatedActive(c.Address));
    }

    Machine m;
    Session session(m.Context, m.Memory);
    m.Context.gpr[3] = 0x80000103u;
    m.Context.gpr[4] = 0x1AB;
    // The stub at 0x80001938 stores the low byte of r4 (0x1AB gives 0xAB) at the address in r3.
    InvokeAddress(0x80001938u, &m.Context);
    EXPECT_EQ(m.Memory.Read8(0x80000103u), 0xABu);
    m.Context.gpr[3] = 0x90000000u;  // outside guest memory: a null pointer
    EXPECT_NO_THROW(InvokeAddress(0x80001938u, &m.Context));
    // The fatal stub must stop the run with a message that names its address.
    try {
        InvokeAddress(0x8000193Cu, &m.Context);
        ADD_FAILURE() << "the fatal stub returned";
    } catch (const GuestStop& stop) {
        EXPECT_THAT(stop.what(), ::testing::HasSubstr("0x8000193C, which the runtime's sources mark fatal"));
    }
    // None of the runtime's registrations in 0x800019xx may appear in the conflict list.
    for (const std::string& conflict : RegistrationConflicts()) {
        EXPECT_THAT(conflict, ::testing::Not(::testing::HasSubstr("0x800019")));
    }
}

// The three functions differ only in the r3 they leave (1, 2 or 3); the tests compare
// registrations by function pointer.
void Translation(CpuContext* ctx) { ctx->gpr[3] = 1; }
void Replacement(CpuContext* ctx) { ctx->gpr[3] = 2; }
void AnotherReplacement(CpuContext* ctx) { ctx->gpr[3] = 3; }

// The runtime's registration wins over the build graph's in either order of start-up; a second one
// of the runtime's at the same address is a conflict that keeps the first.
TEST(GuestAbiUnits, RuntimeRegistrationsOutrankTheGraphsAndConflictOnce) {
    // Early is registered by the sources before the graph's registrar runs, and Late after it,
    // which covers both start-up orders.
    constexpr std::uint32_t Early = 0x80007000u, Late = 0x80007004u;
    const BulkTranslatedFunctionRecord records[] = {
        {Early, "translation", &Translation, FunctionKind::BaseTranslated, false, 0, 0, 0, false},
        {Late, "translation", &Translation, FunctionKind::BaseTranslated, false, 0, 0, 0, true},
    };
    const std::vector<std::string> before = RegistrationConflicts();
    const SourceRegistration early(Early, &Replacement, SourceRegistrationKind::NativeBeside, "Replacement", "a.cpp", 1);
    const BulkTranslatedFunctionRegistrar graph(records, std::size(records));
    const SourceRegistration late(Late, &Replacement, SourceRegistrationKind::NativeBeside, "Replacement", "a.cpp", 2);
    EXPECT_EQ(RegisteredFunction(Early), &Replacement);
    EXPECT_EQ(RegisteredFunction(Late), &Replacement);
    // A NativeBeside registration beside the graph's translation adds no conflict.
    EXPECT_EQ(RegistrationConflicts(), before);

    // A second source registration at Late keeps Replacement and appends one message naming both
    // registrations with their file and line.
    const SourceRegistration twice(Late, &AnotherReplacement, SourceRegistrationKind::Native, "AnotherReplacement",
                                   "b.cpp", 7);
    EXPECT_EQ(RegisteredFunction(Late), &Replacement);
    std::vector<std::string> expected = before;
    expected.push_back("guest address 0x80007004 is registered twice by the runtime's sources: Replacement (a.cpp:2) "
                       "and AnotherReplacement (b.cpp:7)");
    EXPECT_EQ(RegistrationConflicts(), expected);
    // A host's own registration replaces any.
    Register(Late, &Translation);
    EXPECT_EQ(RegisteredFunction(Late), &Translation);
    // Cleanup: the registrations live on in the registry after these locals go out of scope.
    Unregister(Early);
    Unregister(Late);
}

// A registration that takes the address out of the translation, beside a graph that translates it,
// in either order: the graph is older than the runtime's sources.
TEST(GuestAbiUnits, AGraphThatStillTranslatesAReplacedFunctionIsReported) {
    // Native before the graph and Translated after it each add one report, so the list grows by
    // exactly two.
    constexpr std::uint32_t Early = 0x80007100u, Late = 0x80007104u;
    const BulkTranslatedFunctionRecord records[] = {
        {Early, "translation", &Translation, FunctionKind::BaseTranslated, false, 0, 0, 0, false},
        {Late, "translation", &Translation, FunctionKind::BaseTranslated, false, 0, 0, 0, false},
    };
    const std::size_t before = RegistrationConflicts().size();
    const SourceRegistration early(Early, &Replacement, SourceRegistrationKind::Native, "Replacement", "c.cpp", 3);
    const BulkTranslatedFunctionRegistrar graph(records, std::size(records));
    const SourceRegistration late(Late, &Replacement, SourceRegistrationKind::Translated, "Replacement", "c.cpp", 4);
    EXPECT_EQ(RegisteredFunction(Early), &Replacement);
    EXPECT_EQ(RegisteredFunction(Late), &Replacement);
    const std::vector<std::string> conflicts = RegistrationConflicts();
    ASSERT_EQ(conflicts.size(), before + 2);
    // What to run: the translation after the registration, the index only when it missed it.
    EXPECT_EQ(conflicts[before], "guest address 0x80007100 is replaced by Replacement (c.cpp:3) of the runtime's sources "
                                 "and still translated by the build graph, emitted before that registration; run kavrel "
                                 "emit-native-index (unless the native index lists that registration already), then "
                                 "kavrel translate-recursive with --output-metadata and kavrel emit-build-shards, then "
                                 "build");
    // Only the first report is compared in full; the second is checked for its address and
    // registration.
    EXPECT_THAT(conflicts[before + 1], ::testing::HasSubstr("0x80007104 is replaced by Replacement (c.cpp:4)"));
    Unregister(Early);
    Unregister(Late);
}

// Without a Session, helpers that need the bound context or memory throw GuestStop.
TEST(GuestAbiUnits, HelpersWithoutAContextNeedASession) {
    EXPECT_THROW(PPC_GetCarry(), GuestStop);
    EXPECT_THROW(MemoryInline::FlatRead32(0x80000000u), GuestStop);
}

}  // namespace
}  // namespace kavrel::guest_abi
