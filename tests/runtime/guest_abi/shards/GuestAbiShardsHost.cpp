// The build graph's sources (a function shard with its traits header, a registration shard and an
// indirect dispatch table, in the shapes the build-shard emitter writes) against the test runtime.

#include <gtest/gtest.h>

#include "guest_abi/GuestAbiHarness.h"
#include "shard_0f1e2d3c4b5a69788796a5b4_traits.h"

namespace kavrel::guest_abi {
namespace {

static_assert(KnownTranslatedCpuCall<0x80001400u>::kAvailable);
static_assert(!KnownTranslatedCpuCall<0x80001400u>::kMustRemainDynamicallyDispatchable);
static_assert(KnownTranslatedCpuCall<0x80001400u>::kNonvolatileFprWriteMask == 0);
static_assert(!KnownTranslatedCpuCall<0x80001500u>::kAvailable);

struct Machine {
    interp::GuestMemory Memory{0x80000000u, 0x10000};
    CpuContext Context = MakeContext();
};

TEST(GuestAbiShards, RegistrationShardAndDispatchTableMakeFunctionsCallable) {
    EXPECT_TRUE(IsRegistered(0x80001400u));
    EXPECT_TRUE(IsRegistered(0x80001500u));
    EXPECT_TRUE(IsBaseTranslatedCpuTargetActive<0x80001400u>());
    // Only the dispatch table knows this one.
    EXPECT_TRUE(IsRegistered(0x80001604u));
    EXPECT_FALSE(IsBaseTranslatedCpuTargetActive<0x80001604u>());
    EXPECT_FALSE(IsRegistered(0x80001608u));
    Machine m;
    m.Context.gpr[3] = 40;
    m.Context.gpr[4] = 2;
    Session session(m.Context, m.Memory);
    InvokeIndirectCpu(0x80001604u, &m.Context);
    EXPECT_EQ(m.Context.gpr[3], 42u);
    EXPECT_THROW(InvokeIndirectCpu(0x80001608u, &m.Context), MissingTranslationError);
}

TEST(GuestAbiShards, StateFreeAndContextPathsOfACallSiteAgree) {
    for (const bool enabled : {true, false}) {
        SetStateFreeAbiEnabled(enabled);
        Machine m;
        m.Context.gpr[3] = 5;
        m.Context.gpr[4] = 6;
        m.Context.fpr[1].d = 1.0;
        m.Context.fpr[2].d = 2.0;
        {
            Session session(m.Context, m.Memory);
            InvokeAddress(0x80001500u, &m.Context);
        }
        EXPECT_EQ(m.Context.gpr[3], 12u) << enabled;
        EXPECT_EQ(m.Context.gpr[4], 1u) << enabled;
        EXPECT_EQ(m.Context.cr, 0x48888001u) << enabled;
        EXPECT_EQ(m.Context.fpr[2].raw, 0x3F8000003F800000ull) << enabled;
    }
    SetStateFreeAbiEnabled(true);
}

}  // namespace
}  // namespace kavrel::guest_abi
