#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/ssa/FlatNameTable.h"

namespace {

using kavrel::core::analysis::ssa::FlatNameTable;

TEST(FlatNameTableTest, NumbersNamesInFirstSeenOrderFromTheFirstNumber) {
    FlatNameTable<false> table(194, 1);
    EXPECT_EQ(table.Intern("r3_1"), 194);
    EXPECT_EQ(table.Intern("t_0"), 195);
    EXPECT_EQ(table.Intern("r3_1"), 194);
    EXPECT_EQ(table.Intern(""), 196);
    EXPECT_EQ(table.Find("t_0"), 195);
    EXPECT_EQ(table.Find(""), 196);
    EXPECT_EQ(table.Find("t_1"), -1);
    EXPECT_EQ(table.NameOf(195), "t_0");
    EXPECT_EQ(table.End(), 197);
}

TEST(FlatNameTableTest, OrdinalAndIgnoringCaseTables) {
    struct Case {
        std::string First;
        std::string Second;
        bool SameOrdinal;
        bool SameIgnoringCase;
    };
    // Letter case is ASCII only, as the system's ignore-case comparisons.
    const std::vector<Case> cases = {
        {"r3", "r3", true, true},         {"R3", "r3", false, true},       {"ADDR_X_LOC", "addr_x_loc", false, true},
        {"r3", "r30", false, false},      {"r3_1", "r3_01", false, false}, {"\xc3\xa9", "\xc3\x89", false, false},
        {"lr", "LR", false, true},        {"a", "", false, false},
    };
    for (const Case& c : cases) {
        FlatNameTable<false> ordinal;
        FlatNameTable<true> ignoringCase;
        ordinal.Intern(c.First);
        ignoringCase.Intern(c.First);
        EXPECT_EQ(ordinal.Find(c.Second) == 0, c.SameOrdinal) << c.First << " / " << c.Second;
        EXPECT_EQ(ignoringCase.Find(c.Second) == 0, c.SameIgnoringCase) << c.First << " / " << c.Second;
        // A name equal ignoring case gets the first one's number and keeps the first spelling.
        EXPECT_EQ(ignoringCase.Intern(c.Second), c.SameIgnoringCase ? 0 : 1);
        EXPECT_EQ(ignoringCase.NameOf(0), c.First);
        if (c.SameIgnoringCase) {
            EXPECT_EQ(FlatNameTable<true>::Hash(c.First), FlatNameTable<true>::Hash(c.Second));
        }
    }
}

TEST(FlatNameTableTest, KeepsEveryNameThroughGrowth) {
    FlatNameTable<true> table(0, 0);
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back((i % 2 == 0 ? "addr_" : "R") + std::to_string(i) + "_loc");
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(table.Intern(names[i]), static_cast<int>(i));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(table.Find(kavrel::core::ToUpperInvariant(names[i])), static_cast<int>(i));
        EXPECT_EQ(table.NameOf(static_cast<int>(i)), names[i]);
    }
    EXPECT_EQ(table.Find("addr_1_loc"), -1);
    EXPECT_EQ(table.End(), 5000);
}

}  // namespace
