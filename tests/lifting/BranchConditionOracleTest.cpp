// The C++ condition texts of raw conditional branches, compiled with g++ against a tiny mock of
// the runtime's context and GetCRBit, and run over every (BO, BI, counter-allowed) combination,
// CR values that set and clear every bit, and CTR zero and non-zero. The result must match the
// architecture's branch-taken rule written here independently of the text builder.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/lifting/PpcLifter.h"
#include "support/ProcessRunner.h"

namespace kavrel::core::lifting {
namespace {

std::vector<std::uint32_t> CrValues() {
    std::vector<std::uint32_t> values{0u, 0xFFFFFFFFu};
    for (unsigned bit = 0; bit < 32; ++bit) {
        values.push_back(0x80000000u >> bit);
        values.push_back(~(0x80000000u >> bit));
    }
    return values;
}

const std::vector<std::uint32_t> kCtrValues{0u, 1u, 0xFFFFFFFFu};

// BO bits numbered as the architecture does, BO0 the most significant of five.
bool BoBit(std::uint32_t bo, unsigned i) { return ((bo >> (4 - i)) & 1u) != 0; }

// bc: ctr_ok = BO2 | ((CTR != 0) ^ BO3); cond_ok = BO0 | (CR[BI] == BO1). The branches through CTR
// cannot test the counter, so without it only the condition counts. CTR is the already
// decremented value (the lifter decrements before the branch).
bool Taken(std::uint32_t bo, std::uint32_t bi, bool counterAllowed, std::uint32_t cr, std::uint32_t ctr) {
    const bool ctrOk = !counterAllowed || BoBit(bo, 2) || ((ctr != 0) != BoBit(bo, 3));
    const bool crBit = ((cr << bi) & 0x80000000u) != 0;
    const bool condOk = BoBit(bo, 0) || (crBit == BoBit(bo, 1));
    return ctrOk && condOk;
}

TEST(BranchConditionOracleTest, GeneratedTextsMatchTheArchitectureRule) {
    if (!kavrel::testing::FindOnPath("g++")) {
        GTEST_SKIP() << "g++ not available";
    }
    const auto crValues = CrValues();
    std::string source =
        "#include <cstdint>\n#include <cstdio>\n"
        "struct Context { std::uint32_t ctr; std::uint32_t cr; };\n"
        "static bool GetCRBit(const Context* ctx, int field, int bit) {\n"
        "    return ((ctx->cr >> (31 - (field * 4 + bit))) & 1u) != 0;\n}\n";
    std::string table = "static bool (*const kConditions[])(const Context*) = {\n";
    std::string expected;
    for (std::uint32_t bo = 0; bo < 32; ++bo) {
        for (std::uint32_t bi = 0; bi < 32; ++bi) {
            for (const bool counterAllowed : {true, false}) {
                const std::string name =
                    "C" + std::to_string(bo) + "_" + std::to_string(bi) + (counterAllowed ? "_1" : "_0");
                source += "static bool " + name + "([[maybe_unused]] const Context* ctx) { return " +
                          PpcLifter::BuildBoConditionExpression(bo, bi, counterAllowed) + "; }\n";
                table += "    " + name + ",\n";
                for (const std::uint32_t cr : crValues) {
                    for (const std::uint32_t ctr : kCtrValues) {
                        expected += Taken(bo, bi, counterAllowed, cr, ctr) ? '1' : '0';
                    }
                }
                expected += '\n';
            }
        }
    }
    source += table + "};\n";
    source += "static const std::uint32_t kCr[] = {";
    for (const std::uint32_t cr : crValues) {
        source += std::to_string(cr) + "u, ";
    }
    source += "};\nstatic const std::uint32_t kCtr[] = {0u, 1u, 4294967295u};\n"
              "int main() {\n"
              "    for (auto condition : kConditions) {\n"
              "        for (std::uint32_t cr : kCr) {\n"
              "            for (std::uint32_t ctr : kCtr) {\n"
              "                const Context context{ctr, cr};\n"
              "                std::putchar(condition(&context) ? '1' : '0');\n"
              "            }\n"
              "        }\n"
              "        std::putchar('\\n');\n"
              "    }\n"
              "    return 0;\n}\n";

    const kavrel::testing::TempDirectory directory("kavrel-bo-oracle");
    const auto cpp = directory.Path() / "conditions.cpp";
    const auto exe = directory.Path() / "conditions";
    kavrel::testing::WriteTextFile(cpp, source);
    const auto compiled = kavrel::testing::RunProcess(
        {"g++", "-std=c++20", "-O0", "-Wall", "-Wextra", "-Werror", "-Wno-unused-function", cpp.string(), "-o",
         exe.string()});
    ASSERT_EQ(compiled.ExitCode, 0) << compiled.StdErr;
    const auto run = kavrel::testing::RunProcess({exe.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.StdErr;
    ASSERT_EQ(run.StdOut.size(), expected.size());
    // Report the first differing condition rather than a 400 KB diff.
    std::size_t line = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == '\n') {
            ++line;
            start = i + 1;
        } else if (run.StdOut[i] != expected[i]) {
            const std::uint32_t bo = static_cast<std::uint32_t>(line / 64);
            const std::uint32_t bi = static_cast<std::uint32_t>((line / 2) % 32);
            FAIL() << "BO " << bo << " BI " << bi << " counter " << (line % 2 == 0) << " sample " << (i - start)
                   << ": " << PpcLifter::BuildBoConditionExpression(bo, bi, line % 2 == 0);
        }
    }
}

}  // namespace
}  // namespace kavrel::core::lifting
