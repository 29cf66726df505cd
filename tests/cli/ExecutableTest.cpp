// The console contract through the real kavrel executable: exit status and both streams as a
// user's shell sees them.

#include "cli/ConsoleCases.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

namespace kavrel::cli {
namespace {

TEST(Executable, ConsoleTable) {
    const kavrel::testing::ConsoleTableLock lock;
    for (const kavrel::testing::ConsoleCase& c : kavrel::testing::ConsoleCases()) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv{KAVREL_EXECUTABLE};
        argv.insert(argv.end(), c.Arguments.begin(), c.Arguments.end());
        const kavrel::testing::ProcessResult result = kavrel::testing::RunProcess(argv, KAVREL_SOURCE_DIR);
        EXPECT_EQ(result.ExitCode, c.ExitCode);
        EXPECT_EQ(kavrel::testing::MaskClock(kavrel::testing::MaskRuntimeLine(result.StdOut)), kavrel::testing::ExpandConsoleText(c.StdOut));
        EXPECT_EQ(result.StdErr, kavrel::testing::ExpandConsoleText(c.StdErr));
    }
}

// A fresh clone works from any directory: the example project's paths are relative to it.
TEST(Executable, ExampleProjectFromAnotherDirectory) {
    const kavrel::testing::TempDirectory elsewhere;
    const auto result = kavrel::testing::RunProcess(
        {KAVREL_EXECUTABLE, "info", "--project", std::string(KAVREL_SOURCE_DIR) + "/projects/dovra/recomp.yml"},
        elsewhere.Path());
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_NE(result.StdOut.find(kavrel::testing::ExpandConsoleText("DOL     : {source}/tests/fixtures/guest/guest.dol\n")),
              std::string::npos);
    EXPECT_EQ(result.StdErr, "");
}

}  // namespace
}  // namespace kavrel::cli
