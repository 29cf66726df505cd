// The words of the floating-point, paired-single and quantised case tables are what GNU as makes
// of their assembly text, so the expected argument orders rest on the assembler's operand order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FloatLiftCases.h"
#include "support/PpcAssembler.h"

namespace kavrel::testing::lifting {
namespace {

TEST(FloatLiftOracleTest, CaseWordsMatchTheAssembler) {
    if (!PpcToolsAvailable()) {
        GTEST_SKIP() << "PowerPC cross tools not installed";
    }
    std::vector<const LiftCase*> cases;
    std::string source;
    for (const auto* table : {&FloatingCases(), &PairedCases(), &QuantizedCases()}) {
        for (const LiftCase& c : *table) {
            cases.push_back(&c);
            source += std::string(c.Asm) + "\n";
        }
    }
    const std::vector<std::uint32_t> words = AssemblePpc(source);
    ASSERT_EQ(words.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(words[i], cases[i]->Word) << cases[i]->Asm;
    }
}

}  // namespace
}  // namespace kavrel::testing::lifting
