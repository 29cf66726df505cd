/*
 * Checks the value semantics of GuestAbiContract. Equality and hashing treat the shared
 * direct-call target list by pointer identity, so two contracts whose lists hold the same
 * addresses still differ unless they share one list. ShareDirectCallTargets sorts each list into
 * ascending order without duplicates, and for no targets it hands back one shared empty list, so
 * default contracts stay equal. The remaining tests check that every stored member affects both
 * equality and hash, that the fence query looks at its own flag alone, and how flags and whole
 * contracts print as text.
 */
#include "core/analysis/contracts/GuestAbiContract.h"

#include <gtest/gtest.h>

namespace kavrel::core::analysis::contracts {
namespace {

GuestAbiContract WithTargets(DirectCallTargetList targets) {
    // The masks are fixed, so two contracts built here can differ only in their target list.
    return {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8, .DirectCallTargets = std::move(targets)};
}

TEST(GuestAbiContractTest, TargetListsCompareByIdentityNotContent) {
    // The two lists are built from the same addresses in different orders.
    const auto first = GuestAbiContract::ShareDirectCallTargets({0x80003000, 0x80001000});
    const auto second = GuestAbiContract::ShareDirectCallTargets({0x80001000, 0x80003000});
    // ShareDirectCallTargets sorts both lists, so their contents match. The test only means
    // something if this holds.
    ASSERT_EQ(*first, *second);

    // Equal contents in two separate allocations still compare unequal, because equality checks
    // the pointer and not the elements.
    EXPECT_NE(WithTargets(first), WithTargets(second));
    EXPECT_EQ(WithTargets(first), WithTargets(first));

    // Copy-and-set with nothing changed shares the list and is equal; changing a member is not.
    const GuestAbiContract original = WithTargets(first);
    GuestAbiContract copy = original;
    EXPECT_EQ(copy, original);
    // Copying shares the pointer and does not clone the list, so identity equality survives a
    // copy.
    EXPECT_EQ(copy.DirectCallTargets.get(), original.DirectCallTargets.get());
    // Contracts that are equal must hash alike, so the hash also has to use the pointer and not
    // the list contents.
    EXPECT_EQ(std::hash<GuestAbiContract>{}(copy), std::hash<GuestAbiContract>{}(original));
    copy.MayWriteLr = true;
    EXPECT_NE(copy, original);
}

TEST(GuestAbiContractTest, ContractsWithoutTargetsShareOneEmptyList) {
    const GuestAbiContract a{.GprReadBeforeWriteMask = 0x8};
    const GuestAbiContract b{.GprReadBeforeWriteMask = 0x8};
    // A default-constructed contract points at the single shared empty list. Without that, two
    // default contracts would hold distinct empty lists and compare unequal under identity
    // equality.
    EXPECT_EQ(a.DirectCallTargets.get(), GuestAbiContract::EmptyDirectCallTargets().get());
    // Asking for an empty list must return that same shared object, not a new one, so contracts
    // emptied explicitly still equal default ones.
    EXPECT_EQ(GuestAbiContract::ShareDirectCallTargets({}).get(), GuestAbiContract::EmptyDirectCallTargets().get());
    EXPECT_TRUE(a.DirectCallTargets->empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<GuestAbiContract>{}(a), std::hash<GuestAbiContract>{}(b));
}

TEST(GuestAbiContractTest, SharedTargetsAreAscendingWithoutDuplicates) {
    // The input holds 0x80000300 twice and is out of order. The result keeps one of each,
    // ascending.
    const auto targets = GuestAbiContract::ShareDirectCallTargets({0x80000300, 0x80000100, 0x80000300, 0x80000200});
    EXPECT_EQ(*targets, (std::vector<uint32_t>{0x80000100, 0x80000200, 0x80000300}));
}

TEST(GuestAbiContractTest, FullSynchronizationFenceFollowsBitOne) {
    // Raw value 5 sets the fence bit together with another bit. The query must test the fence bit
    // alone, not compare the whole value.
    EXPECT_TRUE((GuestAbiContract{.BoundaryFlags = static_cast<GuestCallBoundaryFlags>(5)}.HasFullSynchronizationFence()));
    EXPECT_FALSE((GuestAbiContract{.BoundaryFlags = GuestCallBoundaryFlags::None}.HasFullSynchronizationFence()));
    // A flag other than the fence, set on its own, must not report a fence.
    EXPECT_FALSE((GuestAbiContract{.BoundaryFlags = GuestCallBoundaryFlags::SchedulerYield}.HasFullSynchronizationFence()));
}

TEST(GuestAbiContractTest, EveryStoredMemberTakesPartInEquality) {
    const GuestAbiContract base;
    std::vector<GuestAbiContract> variants;
    // Each variant copies the default base and changes exactly one member, so any difference from
    // base comes from that member.
    const auto vary = [&](auto setter) {
        GuestAbiContract c = base;
        setter(c);
        variants.push_back(c);
    };
    vary([](GuestAbiContract& c) { c.GprReadBeforeWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.GprPossibleWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.GprReturnMask = 8; });
    vary([](GuestAbiContract& c) { c.FprReadBeforeWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.FprPossibleWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.FprReturnMask = 2; });
    vary([](GuestAbiContract& c) { c.CrReadBeforeWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.CrPossibleWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.ReadsXerBeforeWrite = true; });
    vary([](GuestAbiContract& c) { c.MayWriteXer = true; });
    vary([](GuestAbiContract& c) { c.ReadsCtrBeforeWrite = true; });
    vary([](GuestAbiContract& c) { c.MayWriteCtr = true; });
    vary([](GuestAbiContract& c) { c.ReadsLrBeforeWrite = true; });
    vary([](GuestAbiContract& c) { c.MayWriteLr = true; });
    vary([](GuestAbiContract& c) { c.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence; });
    // A non-empty list is a different object from the shared empty default, so this variant
    // differs by identity.
    vary([](GuestAbiContract& c) { c.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets({1}); });
    vary([](GuestAbiContract& c) { c.ReadsFpscrBeforeWrite = true; });
    vary([](GuestAbiContract& c) { c.MayWriteFpscr = true; });
    vary([](GuestAbiContract& c) { c.GqrReadBeforeWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.GqrPossibleWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.HidReadBeforeWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.HidPossibleWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.GprDefiniteWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.FprDefiniteWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.CrDefiniteWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.DefinitelyWritesXer = true; });
    vary([](GuestAbiContract& c) { c.DefinitelyWritesCtr = true; });
    vary([](GuestAbiContract& c) { c.DefinitelyWritesLr = true; });
    vary([](GuestAbiContract& c) { c.DefinitelyWritesFpscr = true; });
    vary([](GuestAbiContract& c) { c.GqrDefiniteWriteMask = 1; });
    vary([](GuestAbiContract& c) { c.HidDefiniteWriteMask = 1; });
    // The count holds the list at 31 entries, so a dropped or duplicated vary call makes the test
    // fail.
    ASSERT_EQ(variants.size(), 31u);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EXPECT_NE(variants[i], base) << "member " << (i + 1);
        // This is stricter than hashing requires: each single-member change must also change the
        // hash, which shows every member feeds it.
        EXPECT_NE(std::hash<GuestAbiContract>{}(variants[i]), std::hash<GuestAbiContract>{}(base)) << "member " << (i + 1);
    }
}

TEST(GuestAbiContractTest, BoundaryFlagTextNamesTheFlags) {
    EXPECT_EQ(ToString(GuestCallBoundaryFlags::None), "None");
    EXPECT_EQ(ToString(GuestCallBoundaryFlags::FullSynchronizationFence | GuestCallBoundaryFlags::GuestReentry),
              "FullSynchronizationFence, GuestReentry");
    // A value the flag names cannot spell out prints as its plain decimal number, not as a partial
    // list of names.
    EXPECT_EQ(ToString(static_cast<GuestCallBoundaryFlags>(17)), "17");
    const std::string text =
        GuestAbiContract{.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence}.ToString();
    // The contract text prints the flags by name and an empty target list as "[]".
    EXPECT_NE(text.find("BoundaryFlags = FullSynchronizationFence, DirectCallTargets = [], "), std::string::npos) << text;
    // The text ends with the derived fence query, printed as "True", after the last stored member.
    EXPECT_TRUE(text.ends_with("HidDefiniteWriteMask = 0, HasFullSynchronizationFence = True }")) << text;
}

}  // namespace
}  // namespace kavrel::core::analysis::contracts
