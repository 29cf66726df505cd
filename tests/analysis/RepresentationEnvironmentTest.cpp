/*
 * Checks the value types the classifier works with. ValueRepresentation has eight named instances,
 * with equality and hashing by value. The environment has a static Merge ordering, a default
 * register table in every new instance, seeding by base name, and Unify, which only widens the
 * shared entry and reports whether it did. Names meet in one entry regardless of case and of a
 * trailing "_digits" version. The same rules drive every classification the other tests check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/representation/ValueRepresentation.h"

namespace {

using kavrel::core::analysis::representation::RepresentationEnvironment;
using kavrel::core::analysis::representation::RepresentationSeed;
using kavrel::core::analysis::representation::ValueRepresentation;
using VR = ValueRepresentation;

// Each instance is checked for its ToString text and for being unequal to each of the other seven.
TEST(ValueRepresentationTest, TheEightInstancesAndTheirText) {
    struct Case {
        const VR& Value;
        std::string Text;
    };
    const std::vector<Case> cases = {
        {VR::Void(), "ValueRepresentation { Name = void, Size = 0, IsFloat = False }"},
        {VR::Int32(), "ValueRepresentation { Name = int32, Size = 4, IsFloat = False }"},
        {VR::UInt32(), "ValueRepresentation { Name = uint32, Size = 4, IsFloat = False }"},
        {VR::Int64(), "ValueRepresentation { Name = int64, Size = 8, IsFloat = False }"},
        {VR::UInt64(), "ValueRepresentation { Name = uint64, Size = 8, IsFloat = False }"},
        {VR::Float(), "ValueRepresentation { Name = float, Size = 4, IsFloat = True }"},
        {VR::Double(), "ValueRepresentation { Name = double, Size = 8, IsFloat = True }"},
        {VR::Unknown(), "ValueRepresentation { Name = unknown, Size = 0, IsFloat = False }"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].Value.ToString(), cases[i].Text);
        for (std::size_t j = 0; j < cases.size(); ++j) {
            // Void and Unknown have the same size and IsFloat and differ only by name, so this
            // pairwise check also shows that the name takes part in equality.
            EXPECT_EQ(cases[i].Value == cases[j].Value, i == j) << cases[i].Text << " vs " << cases[j].Text;
        }
    }
    // Equality is by value, and the hash follows it.
    const VR copy{"uint32", 4, false};
    EXPECT_EQ(copy, VR::UInt32());
    EXPECT_EQ(std::hash<VR>{}(copy), std::hash<VR>{}(VR::UInt32()));
    EXPECT_NE(std::hash<VR>{}(VR::Void()), std::hash<VR>{}(VR::Unknown()));
    // Each accessor returns the same object every time, not a fresh copy.
    EXPECT_EQ(&VR::Double(), &VR::Double());
}

// Merge keeps a known side over Unknown, then the larger Size, then the left side. So Void (size
// 0) beats Unknown but loses to Int32 (size 4).
TEST(RepresentationEnvironmentTest, MergePrefersKnownThenLargerThenLeft) {
    struct Case {
        const VR& Left;
        const VR& Right;
        const VR& Expected;
    };
    const std::vector<Case> cases = {
        {VR::Unknown(), VR::Float(), VR::Float()},
        {VR::Double(), VR::Unknown(), VR::Double()},
        {VR::Unknown(), VR::Unknown(), VR::Unknown()},
        {VR::Unknown(), VR::Void(), VR::Void()},
        {VR::Void(), VR::Unknown(), VR::Void()},
        {VR::Void(), VR::Int32(), VR::Int32()},
        {VR::Int32(), VR::UInt64(), VR::UInt64()},
        {VR::UInt64(), VR::Int32(), VR::UInt64()},
        // Ties keep the left, whatever IsFloat says.
        {VR::Int32(), VR::UInt32(), VR::Int32()},
        {VR::UInt32(), VR::Int32(), VR::UInt32()},
        {VR::UInt32(), VR::Float(), VR::UInt32()},
        {VR::Float(), VR::UInt32(), VR::Float()},
        {VR::UInt64(), VR::Double(), VR::UInt64()},
        {VR::Double(), VR::Int64(), VR::Double()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RepresentationEnvironment::Merge(c.Left, c.Right), c.Expected)
            << c.Left.Name << " + " << c.Right.Name;
    }
}

// A new environment holds UInt32 for r0 to r31, Double for f0 to f31, and UInt32 for gqr0 to gqr7
// and a set of named registers. Lookups ignore case and a trailing "_digits" version. "r3_ca" is
// not stripped, and CR fields such as cr0 have no default.
TEST(RepresentationEnvironmentTest, NewEnvironmentHoldsTheRegisterDefaults) {
    struct Case {
        std::string Name;
        const VR& Expected;
    };
    const std::vector<Case> cases = {
        {"r0", VR::UInt32()},    {"r31", VR::UInt32()},   {"R3_7", VR::UInt32()},  {"r3_0", VR::UInt32()},
        {"f0", VR::Double()},    {"F31_2", VR::Double()}, {"gqr0", VR::UInt32()},  {"gqr7", VR::UInt32()},
        {"hid0", VR::UInt32()},  {"hid2", VR::UInt32()},  {"lr", VR::UInt32()},    {"CTR", VR::UInt32()},
        {"cr", VR::UInt32()},    {"xer_3", VR::UInt32()}, {"srr0", VR::UInt32()},  {"srr1", VR::UInt32()},
        {"msr", VR::UInt32()},   {"cr0", VR::Unknown()},  {"cr7_2", VR::Unknown()}, {"fpscr", VR::Unknown()},
        {"dar", VR::Unknown()},  {"hid3", VR::Unknown()}, {"r32", VR::Unknown()},  {"f32", VR::Unknown()},
        {"gqr8", VR::Unknown()}, {"tmp", VR::Unknown()},  {"", VR::Unknown()},     {"r3_ca", VR::Unknown()},
    };
    const RepresentationEnvironment environment;
    for (const Case& c : cases) {
        EXPECT_EQ(environment.Get(c.Name), c.Expected) << c.Name;
    }
    // 32 GPRs, 32 FPRs, 8 GQRs and 10 named registers give 82 entries.
    EXPECT_EQ(environment.Entries().size(), 32u + 32u + 8u + 10u);
}

// Seed keys are reduced to base names before they override defaults. "tmp_2" and "TMP" hit one
// entry and the later pair gives Int32. Seeding r3 with Unknown replaces its UInt32 default, and
// r4 keeps its default.
TEST(RepresentationEnvironmentTest, SeedOverridesDefaultsByBaseNameLaterPairWinning) {
    const RepresentationSeed seed = {
        {"f1_3", VR::Float()}, {"tmp_2", VR::UInt64()}, {"TMP", VR::Int32()}, {"r3", VR::Unknown()}};
    const RepresentationEnvironment environment(seed);
    EXPECT_EQ(environment.Get("f1"), VR::Float());
    EXPECT_EQ(environment.Get("tmp_9"), VR::Int32());
    EXPECT_EQ(environment.Get("r3"), VR::Unknown());
    EXPECT_EQ(environment.Get("r4"), VR::UInt32());
}

TEST(RepresentationEnvironmentTest, UnifyWidensTheSharedEntryAndReportsChange) {
    RepresentationEnvironment environment;
    // Blank or whitespace-only names are refused: Unify returns false and Get still answers
    // Unknown.
    EXPECT_FALSE(environment.Unify("", VR::Double()));
    EXPECT_FALSE(environment.Unify(" \t", VR::Double()));
    EXPECT_EQ(environment.Get(""), VR::Unknown());

    // The first write to a new base creates the entry "t", which both "t_1" and "T_2" read.
    EXPECT_TRUE(environment.Unify("t_1", VR::Int32()));
    EXPECT_EQ(environment.Get("T_2"), VR::Int32());
    EXPECT_FALSE(environment.Unify("t_3", VR::UInt32()));  // equal size keeps the current
    EXPECT_FALSE(environment.Unify("t", VR::Unknown()));
    EXPECT_TRUE(environment.Unify("T_4", VR::Double()));
    EXPECT_EQ(environment.Get("t"), VR::Double());

    // r3's UInt32 default already has size 4, so Float does not replace it. The wider UInt64 does,
    // and then Double (also size 8) does not.
    EXPECT_FALSE(environment.Unify("r3_1", VR::Float()));
    EXPECT_EQ(environment.Get("r3"), VR::UInt32());
    EXPECT_TRUE(environment.Unify("R3_2", VR::UInt64()));
    EXPECT_EQ(environment.Get("r3_0"), VR::UInt64());
    EXPECT_FALSE(environment.Unify("r3", VR::Double()));
    EXPECT_EQ(environment.Get("r3"), VR::UInt64());

    // A Void entry is known: it widens only by size.
    EXPECT_TRUE(environment.Unify("v", VR::Void()));
    EXPECT_FALSE(environment.Unify("v", VR::Unknown()));
    EXPECT_TRUE(environment.Unify("v", VR::Float()));
    EXPECT_EQ(environment.Get("v"), VR::Float());
}

}  // namespace
