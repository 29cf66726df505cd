// The console contract through the real kavrel executable: exit status and both streams as a
// user's shell sees them.

#include "cli/ConsoleCases.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sched.h>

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

// The processors a run may use are its affinity (what taskset sets), not the machine's: they are
// the default thread count and the cap of a larger --threads, which the console then names.
TEST(Executable, ThreadsFollowTheAffinity) {
    const kavrel::testing::ConsoleTableLock lock;
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The spawned process inherits this thread's mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto run = [](std::vector<std::string> options) {
        std::vector<std::string> argv{KAVREL_EXECUTABLE, "translate-recursive", "0x80003100", "--project",
                                      "tests/fixtures/manifests/tiny-walk-budget.yml"};
        argv.insert(argv.end(), options.begin(), options.end());
        return kavrel::testing::RunProcess(argv, KAVREL_SOURCE_DIR).StdOut;
    };
    const std::string byDefault = run({});
    const std::string capped = run({"--threads", "0x40"});
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_TRUE(byDefault.starts_with("[kavrel] Using up to 1 worker thread(s).\n")) << byDefault;
    EXPECT_TRUE(capped.starts_with("[kavrel] --threads 0x40 is capped at the 1 processor(s) this run may use.\n"
                                   "[kavrel] Using up to 1 worker thread(s).\n"))
        << capped;
}

#if defined(KAVREL_SANITIZER_ERRORS)
// A program a test runs that writes a sanitizer report fails that test, whatever its exit code (the
// report is what the sanitizers of this build write: the program commits each error on purpose).
TEST(Executable, SanitizerReportOfAProgramFailsTheTest) {
    const std::pair<const char*, const char*> errors[] = {
        {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
        {"use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
        {"signed-overflow", "runtime error: signed integer overflow"},
    };
    kavrel::testing::ProcessOptions options;
    options.Environment = {"ASAN_OPTIONS=detect_leaks=1"};
    for (const auto& [error, report] : errors) {
        SCOPED_TRACE(error);
        EXPECT_NONFATAL_FAILURE(kavrel::testing::RunProcess({KAVREL_SANITIZER_ERRORS, error}, options), report);
    }
    EXPECT_EQ(kavrel::testing::RunProcess({KAVREL_SANITIZER_ERRORS, "none"}, options).ExitCode, 0);
}
#endif

}  // namespace
}  // namespace kavrel::cli
