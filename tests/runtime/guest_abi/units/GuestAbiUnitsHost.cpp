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

}  // namespace
}  // namespace kavrel::guest_abi
