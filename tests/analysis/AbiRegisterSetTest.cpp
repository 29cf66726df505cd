#include "core/analysis/abi/AbiRegisterSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::core::analysis::abi {
namespace {

TEST(AbiRegisterSetTest, NamesAreFoundIgnoringCaseAndKeptApartOtherwise) {
    struct Case {
        std::vector<std::string> Inserted;
        std::vector<std::string> Listed;
        std::vector<std::string> Found;
        std::vector<std::string> Missing;
    };
    const Case cases[] = {
        // Registers list in bit order whatever the order of insertion.
        {{"f13", "r10", "f0", "r0", "r31", "f31"},
         {"r0", "r10", "r31", "f0", "f13", "f31"},
         {"R0", "r10", "F13", "f31", "R31"},
         {"r1", "f1", "r13", "f10", "r", "f"}},
        // Another letter case keeps its spelling, and either spelling finds the other.
        {{"R3", "r3", "f2", "F2", "F7"}, {"f2", "R3", "F7"}, {"r3", "R3", "f7", "F7", "F2"}, {"r7", "f3"}},
        // Zero-padded and out-of-range numbers are other names, not registers.
        {{"r03", "f32", "r100"}, {"r03", "f32", "r100"}, {"R03", "F32", "r100"}, {"r3", "f3", "r0", "r10", "f0"}},
        // Names that are no GPR or FPR.
        {{"lr", "CTR", "cr0", "sp"}, {"lr", "CTR", "cr0", "sp"}, {"LR", "ctr", "CR0"}, {"r0", "cr1", "s"}},
        {{}, {}, {}, {"r0", "f0", ""}},
    };
    for (const Case& c : cases) {
        AbiRegisterSet set;
        for (const std::string& name : c.Inserted) set.Insert(name);
        const std::vector<std::string> listed(set.begin(), set.end());
        EXPECT_EQ(listed, c.Listed) << c.Inserted.size();
        EXPECT_EQ(set.size(), c.Listed.size());
        EXPECT_EQ(set.empty(), c.Listed.empty());
        for (const std::string& name : c.Found) EXPECT_TRUE(set.contains(name)) << name;
        for (const std::string& name : c.Missing) EXPECT_FALSE(set.contains(name)) << name;
    }
}

}  // namespace
}  // namespace kavrel::core::analysis::abi
