/*
 * Tests the table that gives consecutive integers to strings. Numbers start at the constructor's
 * first value and follow first-seen order. Find looks a name up without adding it, NameOf maps a
 * number back, End is one past the last number, and Clear restarts the numbering. The bool
 * template argument selects matching that ignores case. That mode is checked against ordinal
 * matching, through growth to thousands of names, and across repeated clears.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/ssa/FlatNameTable.h"

namespace {

using kavrel::core::analysis::ssa::FlatNameTable;

TEST(FlatNameTableTest, NumbersNamesInFirstSeenOrderFromTheFirstNumber) {
    // Numbering starts at 194, so the third distinct name, the empty string, gets 196 and End is
    // 197. A repeated Intern returns the old number without using a new one.
    FlatNameTable<false> table(194, 1);
    EXPECT_EQ(table.Intern("r3_1"), 194);
    EXPECT_EQ(table.Intern("t_0"), 195);
    EXPECT_EQ(table.Intern("r3_1"), 194);
    EXPECT_EQ(table.Intern(""), 196);
    EXPECT_EQ(table.Find("t_0"), 195);
    EXPECT_EQ(table.Find(""), 196);
    // -1 marks a name that was never interned.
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
        // Each fresh table holds one name, numbered 0, so Find == 0 means the second spelling
        // matched the first.
        EXPECT_EQ(ordinal.Find(c.Second) == 0, c.SameOrdinal) << c.First << " / " << c.Second;
        EXPECT_EQ(ignoringCase.Find(c.Second) == 0, c.SameIgnoringCase) << c.First << " / " << c.Second;
        // A name equal ignoring case gets the first one's number and keeps the first spelling.
        EXPECT_EQ(ignoringCase.Intern(c.Second), c.SameIgnoringCase ? 0 : 1);
        EXPECT_EQ(ignoringCase.NameOf(0), c.First);
        if (c.SameIgnoringCase) {
            // Names equal ignoring case must hash alike, or a lookup by the other spelling could
            // miss.
            EXPECT_EQ(FlatNameTable<true>::Hash(c.First), FlatNameTable<true>::Hash(c.Second));
        }
    }
}

TEST(FlatNameTableTest, KeepsEveryNameThroughGrowth) {
    FlatNameTable<true> table(0, 0);
    std::vector<std::string> names;
    // Even i use the prefix addr_ and odd i use R, so the names mix letter case. For i = 1 that
    // gives R1_loc, which is why addr_1_loc is absent later.
    for (int i = 0; i < 5000; ++i) names.push_back((i % 2 == 0 ? "addr_" : "R") + std::to_string(i) + "_loc");
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(table.Intern(names[i]), static_cast<int>(i));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Looking each name up upper-cased must still find its number after all the growth.
        EXPECT_EQ(table.Find(kavrel::core::ToUpperInvariant(names[i])), static_cast<int>(i));
        EXPECT_EQ(table.NameOf(static_cast<int>(i)), names[i]);
    }
    EXPECT_EQ(table.Find("addr_1_loc"), -1);
    EXPECT_EQ(table.End(), 5000);
}

// A cleared table is an empty one: every earlier name is gone (also after the slot array grew),
// numbers start again from the first, and the new names keep their own spellings.
TEST(FlatNameTableTest, ClearForgetsEveryNameAndRestartsTheNumbers) {
    FlatNameTable<true> table(76, 4);
    for (int round = 0; round < 3; ++round) {
        // Round 1 uses 3000 names to grow the slot array before the next clear. Even rounds spell
        // the prefix tmp and odd rounds TMP.
        const std::size_t count = round == 1 ? 3000 : 40;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) {
            names.push_back((round % 2 == 0 ? "tmp" : "TMP") + std::to_string(i * 7 + static_cast<std::size_t>(round)));
        }
        for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(table.Intern(names[i]), 76 + static_cast<int>(i));
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(table.Find(names[i]), 76 + static_cast<int>(i));
            EXPECT_EQ(table.NameOf(76 + static_cast<int>(i)), names[i]);
        }
        table.Clear();
        EXPECT_EQ(table.End(), 76);
        for (const std::string& name : names) EXPECT_EQ(table.Find(name), -1) << name;
    }
    // After the last clear tmp1 takes the first number, 76, and Tmp1 matches it; NameOf still
    // gives the lowercase spelling.
    EXPECT_EQ(table.Intern("tmp1"), 76);
    EXPECT_EQ(table.Intern("Tmp1"), 76);
    EXPECT_EQ(table.NameOf(76), "tmp1");
}

}  // namespace
