// "translate-recursive" over a generated guest program compiled by powerpc-linux-gnu-gcc
// (tests/fixtures/large/build.sh, about 900 functions here; the benchmark uses the full size):
// every output byte-identical at 1 and 8 threads, and every function of the map translated.

#include "cli/EntryPoint.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;

TEST(LargeProgram, SameOutputsAtOneAndEightThreads) {
    if (!kavrel::testing::FindOnPath("powerpc-linux-gnu-gcc")) GTEST_SKIP() << "powerpc-linux-gnu-gcc is not installed";
    const TempDirectory temp{"kavrel-large"};
    const auto built = kavrel::testing::RunProcess(
        {"bash", std::string(KAVREL_SOURCE_DIR) + "/tests/fixtures/large/build.sh", temp.Path().string(), "600", "1"});
    ASSERT_EQ(built.ExitCode, 0) << built.StdErr;
    const fs::path manifest = temp.Path() / "recomp.yml";

    std::map<int, std::map<std::string, std::string>> trees;
    for (const int threads : {1, 8}) {
        const fs::path root = temp.Path() / ("out" + std::to_string(threads));
        const std::vector<std::string> arguments{"translate-recursive", "0x80003100", "--project", manifest.string(),
                                                 "--outdir", (root / "functions").string(), "--output-metadata",
                                                 (root / "meta.json").string(), "--production-source-bundle",
                                                 (root / "bundle.bin").string(), "--threads", std::to_string(threads)};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(EntryPoint::Run(arguments, out, err), 0) << out.str() << err.str();
        trees[threads] = kavrel::testing::ReadTree(root);
    }
    EXPECT_EQ(trees[1].size(), trees[8].size());
    EXPECT_TRUE(trees[1] == trees[8]);

    // Every map entry that is code became a function: 600 generated functions and their bodies,
    // the eight callbacks (reached only from a data table), the start code and guest_main.
    const fs::path root = temp.Path() / "out1";
    const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(root / "meta.json");
    EXPECT_GT(metadata.Functions.size(), 900u);
    EXPECT_EQ(core::output::TranslationSourceBundle::Read(root / "bundle.bin").Entries().size(), metadata.Functions.size());
}

}  // namespace
}  // namespace kavrel::cli
