// Runs the hand-written translation units (in the emitter's layout) against the test runtime.

#include <gtest/gtest.h>

#include "guest_abi/GuestAbiHarness.h"

namespace kavrel::guest_abi {
namespace {

constexpr std::uint32_t RamBase = 0x80000000u;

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

TEST(GuestAbiUnits, CallToAnAddressWithoutTranslationNamesIt) {
    Machine m;
    Session session(m.Context, m.Memory);
    try {
        InvokeAddress(0x8000ABC0u, &m.Context);
        FAIL() << "no error";
    } catch (const MissingTranslationError& error) {
        EXPECT_EQ(error.Address(), 0x8000ABC0u);
        EXPECT_NE(std::string(error.what()).find("0x8000ABC0"), std::string::npos) << error.what();
    }
}

TEST(GuestAbiUnits, JumpTableIndirectCallsAndUndefinedInstructions) {
    struct Case {
        std::uint32_t Selector;
        std::uint32_t R3;
        std::uint32_t R5;
        const char* Stop;  // part of the expected stop message, or null
    };
    const Case cases[] = {
        {0x80001210u, 0x00002420u, 1, nullptr},           // case, then an indirect call of 0x80001100
        {0x80001100u, 0x00002200u, 0, nullptr},           // default: jump to 0x80001100
        {0x80001220u, 0, 0, "0x80001220"},                // an undefined instruction stops the run
        {0x80005000u, 0, 0, "guest address 0x80005000"},  // default to an address without translation
    };
    for (const Case& c : cases) {
        Machine m;
        m.Context.gpr[3] = c.Selector;
        m.Context.gpr[6] = 0x80001100u;
        Session session(m.Context, m.Memory);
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
    std::vector<std::uint8_t> log;
    for (const auto& record : expected) log.insert(log.end(), record.Bytes.begin(), record.Bytes.end());
    EXPECT_EQ(m.Memory.WriteGatherLog(), log);
}

TEST(GuestAbiUnits, AProgramRunsUntilItParksAndYieldsItsConsoleText) {
    Machine m;
    m.Context.gpr[3] = 0x80004000u;
    m.Context.gpr[4] = 0x80004FFCu;
    const ProgramRun run{0x800031F0u, 0x80004000u, 0x80004FFCu, 4096};
    EXPECT_EQ(RunProgram(0x80003100u, run, m.Context, m.Memory), "ok\n");
    // The same program without its park loop runs into the missing translation.
    Machine n;
    n.Context.gpr[3] = 0x80004000u;
    n.Context.gpr[4] = 0x80004FFCu;
    EXPECT_THROW(RunProgram(0x80003100u, ProgramRun{0x800031F4u, 0x80004000u, 0x80004FFCu, 4096}, n.Context, n.Memory),
                 MissingTranslationError);
}

TEST(GuestAbiUnits, HelpersWithoutAContextNeedASession) {
    EXPECT_THROW(PPC_GetCarry(), GuestStop);
    EXPECT_THROW(MemoryInline::FlatRead32(0x80000000u), GuestStop);
}

}  // namespace
}  // namespace kavrel::guest_abi
