/*
 * Runs the CLI entry point in-process, with string streams standing in for the two console
 * streams. Each shared console case goes through Main and is compared by exit code and both
 * streams. Run is checked to throw where Main would report, ErrorLine to flatten nested errors,
 * and the dispatch table to cover every known command. The table test holds the console-table lock
 * and a SourceDirectory for its whole loop.
 */
#include "cli/EntryPoint.h"

#include "cli/ConsoleCases.h"
#include "cli/ManifestTestSupport.h"
#include "core/Errors.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

namespace kavrel::cli {
namespace {

using kavrel::testing::ConsoleCase;

// Runs the body with the repository root as the current directory, as the executable test does.
class SourceDirectory {
public:
    // Saves the current directory before switching, and the destructor restores it, so later tests
    // start where they began.
    SourceDirectory() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(KAVREL_SOURCE_DIR); }
    ~SourceDirectory() { std::filesystem::current_path(previous_); }
    // Copying is deleted so exactly one object restores the saved directory.
    SourceDirectory(const SourceDirectory&) = delete;
    SourceDirectory& operator=(const SourceDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

TEST(EntryPoint, ConsoleTable) {
    const kavrel::testing::ConsoleTableLock lock;
    const SourceDirectory source;
    for (const ConsoleCase& c : kavrel::testing::ConsoleCases()) {
        SCOPED_TRACE(c.Name);
        std::ostringstream out;
        std::ostringstream err;
        const int code = EntryPoint::Main(c.Arguments, out, err);
        EXPECT_EQ(code, c.ExitCode);
        // Only standard output passes through the masks; standard error is compared after
        // placeholder expansion alone.
        EXPECT_EQ(kavrel::testing::MaskClock(kavrel::testing::MaskRuntimeLine(out.str())), kavrel::testing::ExpandConsoleText(c.StdOut));
        EXPECT_EQ(err.str(), kavrel::testing::ExpandConsoleText(c.StdErr));
    }
}

// Run itself lets failures through as errors; only Main turns them into the failure code.
TEST(EntryPoint, RunPropagatesFailures) {
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> arguments{"generate-data-init"};
    EXPECT_THROW(EntryPoint::Run(arguments, out, err), MissingInputError);
    const std::vector<std::string> manifest{"info", "--project", "missing.yml"};
    EXPECT_THROW(EntryPoint::Run(manifest, out, err), core::FileNotFoundError);
    // Both calls threw before writing, so neither stream holds anything.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST(EntryPoint, ErrorLineFollowsInnerErrorsOnOneLine) {
    const auto inner = std::make_exception_ptr(core::IoError("disk\nfull"));
    // The inner newline becomes the two characters backslash and n, and " ---> " joins outer to
    // inner, keeping one line.
    EXPECT_EQ(EntryPoint::ErrorLine(std::make_exception_ptr(core::InvalidDataError("outer", inner))),
              "[kavrel] Error: outer ---> disk\\nfull");
    EXPECT_EQ(EntryPoint::ErrorLine(std::make_exception_ptr(std::runtime_error("plain"))), "[kavrel] Error: plain");
    // An inner error the message already quotes is not repeated.
    const auto parser = std::make_exception_ptr(std::runtime_error("bad token"));
    EXPECT_EQ(EntryPoint::ErrorLine(std::make_exception_ptr(core::InvalidDataError("not YAML: bad token", parser))),
              "[kavrel] Error: not YAML: bad token");
    // A thrown value that is no exception, here an int, gets the fixed fallback text.
    EXPECT_EQ(EntryPoint::ErrorLine(std::make_exception_ptr(42)), "[kavrel] Error: Unknown error.");
}

TEST(EntryPoint, EveryKnownCommandIsDispatched) {
    for (const std::string_view command : CommandLine::KnownCommands()) {
        bool found = false;
        // The table's order does not matter; each known name only has to appear once or more.
        for (const auto& entry : EntryPoint::DispatchTable()) found = found || entry.Name == command;
        EXPECT_TRUE(found) << command;
    }
}

}  // namespace
}  // namespace kavrel::cli
