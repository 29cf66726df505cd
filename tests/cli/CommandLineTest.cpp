#include "cli/CommandLine.h"

#include "core/Errors.h"
#include "support/ErrorAssertions.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

TEST(CommandLine, UsageLinesOfEveryCommand) {
    std::ostringstream usage;
    CommandLine::WriteUsage(usage, CommandLine::KnownCommands());
    EXPECT_EQ(usage.str(),
              "Usage:\n"
              "  kavrel info\n"
              "  kavrel generate-data-init\n"
              "  kavrel translate-recursive <start_addr> [--outdir path] [--output-metadata path] "
              "[--production-source-bundle path] [--threads N] [--no-function-files] [--bounded-ir] [--prune-stale]\n"
              "  kavrel emit-build-shards [--base-metadata path] [--base-functions-dir path] [--native-source-dir "
              "path] [--native-index path] [--out generated/build_shards]\n"
              "  kavrel emit-native-index [--native-source-dir path] --out path\n"
              "Every command also accepts [--project path] [--help].\n");
    EXPECT_EQ(CommandLine::CommandUsage("--version"), "  kavrel --version");
    EXPECT_EQ(CommandLine::CommandUsage("nope"), "  kavrel nope");
}

TEST(CommandLine, CommandSpecifications) {
    EXPECT_EQ(CommandLine::CommandSpec("--info"), CommandLine::CommandSpec("info"));
    EXPECT_EQ(CommandLine::CommandSpec("--version"), (CommandSpecification{true, std::nullopt, {}}));
    EXPECT_EQ(CommandLine::CommandSpec("emit-native-index"),
              (CommandSpecification{true,
                                    std::nullopt,
                                    {{"--native-source-dir", "path", false}, {"--out", "path", true}}}));
    EXPECT_EQ(CommandLine::CommandSpec("Info"), CommandSpecification{});
    EXPECT_EQ(CommandLine::CommandSpec("help"), CommandSpecification{});
}

struct ParseCase {
    const char* Name;
    std::vector<std::string> Arguments;  // [0] is the command
    std::vector<std::pair<std::string, std::string>> Values;
    std::vector<std::string> Flags;
    std::optional<std::string> FirstArgument;
    std::optional<std::string> UnknownOption;
    bool HelpRequested = false;
};

TEST(CommandLine, ParseCommandLineOptions) {
    const ParseCase cases[] = {
        {"StartAddressFirst", {"translate-recursive", "0x80003100", "--threads", "4", "--bounded-ir"},
         {{"--threads", "4"}}, {"--bounded-ir"}, "0x80003100", std::nullopt, false},
        {"ProjectBeforeAddress", {"translate-recursive", "--project", "p.yml", "0x80003100"},
         {{"--project", "p.yml"}}, {}, "0x80003100", std::nullopt, false},
        {"OptionBeforeAddress", {"translate-recursive", "--outdir", "out", "0x80003100"},
         {{"--outdir", "out"}}, {}, "--outdir", std::nullopt, false},
        {"FirstValueWins", {"translate-recursive", "1", "--outdir", "a", "--outdir", "b"},
         {{"--outdir", "a"}}, {}, "1", std::nullopt, false},
        {"SecondProjectIsTheFirstArgument", {"info", "--project", "a", "--project", "b"},
         {{"--project", "a"}}, {}, "--project", std::nullopt, false},
        {"OnlyTheFirstUnknownOption", {"translate-recursive", "1", "--Threads", "2", "--x"},
         {}, {}, "1", "--Threads", false},
        {"HelpOption", {"translate-recursive", "--help"}, {}, {}, "--help", std::nullopt, true},
        {"HelpAsOptionValue", {"translate-recursive", "--outdir", "-?"}, {{"--outdir", "-?"}}, {}, "--outdir",
         std::nullopt, true},
        {"HelpAsFirstProjectValue", {"info", "--project", "-h"}, {{"--project", "-h"}}, {}, std::nullopt,
         std::nullopt, false},
        {"ValueOptionAtTheEndIsIgnored", {"translate-recursive", "1", "--outdir"}, {}, {}, "1", std::nullopt,
         false},
        {"FlagsOfAnotherCommandAreUnknown", {"info", "--bounded-ir"}, {}, {}, "--bounded-ir", "--bounded-ir",
         false},
        {"ExtraPositionalsAreIgnored", {"emit-native-index", "a", "b", "--out", "x"}, {{"--out", "x"}}, {}, "a",
         std::nullopt, false},
        {"UnknownCommandClearsHelpAndUnknown", {"nope", "--help", "--x", "--project", "p"},
         {{"--project", "p"}}, {}, "--help", std::nullopt, false},
        {"NoArguments", {"info"}, {}, {}, std::nullopt, std::nullopt, false},
        {"LoneDashIsAnOption", {"info", "-"}, {}, {}, "-", "-", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ParsedCommandLine parsed = CommandLine::ParseCommandLineOptions(c.Arguments.front(), c.Arguments);
        std::vector<std::pair<std::string, std::string>> values(parsed.Values.begin(), parsed.Values.end());
        EXPECT_EQ(values, c.Values);
        EXPECT_EQ(std::vector<std::string>(parsed.Flags.begin(), parsed.Flags.end()), c.Flags);
        EXPECT_EQ(parsed.FirstArgument, c.FirstArgument);
        EXPECT_EQ(parsed.UnknownOption, c.UnknownOption);
        EXPECT_EQ(parsed.HelpRequested, c.HelpRequested);
    }
}

TEST(CommandLine, AFirstProjectWithoutValueIsAnError) {
    const std::vector<std::string> arguments{"info", "--project"};
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<core::ArgumentError>(
        [&] { CommandLine::ParseCommandLineOptions("info", arguments); }, "--project requires a value."));
    const std::vector<std::string> second{"info", "--project", "a", "--project"};
    EXPECT_EQ(CommandLine::ParseCommandLineOptions("info", second).Value("--project"), "a");
}

TEST(CommandLine, HelpOptionsAreExact) {
    for (const char* text : {"--help", "-h", "-?"}) EXPECT_TRUE(CommandLine::IsHelpOption(text)) << text;
    for (const char* text : {"--HELP", "-H", "help", "--help ", "/?"}) EXPECT_FALSE(CommandLine::IsHelpOption(text)) << text;
}

TEST(CommandLine, ParseIntReadsDecimalAndHex) {
    const std::pair<const char*, int32_t> cases[] = {
        {"0", 0},          {"16", 16},          {" -5 ", -5},         {"+7", 7},
        {"0x10", 16},      {"0X10", 16},        {"0xFFFFFFFF", -1},   {"0x80000000", INT32_MIN},
        {"0x 1F ", 31},    {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(CommandLine::ParseInt(text), value) << text;
    EXPECT_THROW(CommandLine::ParseInt("0x"), core::FormatError);
    EXPECT_THROW(CommandLine::ParseInt("x10"), core::FormatError);
    EXPECT_THROW(CommandLine::ParseInt("-0x10"), core::FormatError);
    EXPECT_THROW(CommandLine::ParseInt("0"
                                       "x1FFFFFFFF"),
                 core::OverflowError);
    EXPECT_THROW(CommandLine::ParseInt("2147483648"), core::OverflowError);
}

TEST(CommandLine, ThreadCount) {
    const auto threads = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "translate-recursive");
        return CommandLine::ThreadCount(CommandLine::ParseCommandLineOptions(arguments.front(), arguments));
    };
    const std::pair<const char*, int> cases[] = {{"0", 1}, {"-4", 1}, {"1", 1}, {"2", 2}, {"0x10", 16}, {"0X10", 16},
                                                 {" 7 ", 7}, {"0xFFFFFFFF", 1}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(threads({"1", "--threads", text}), expected) << text;
    EXPECT_EQ(threads({"1", "--threads", "3", "--threads", "5"}), 3);
    EXPECT_THROW(threads({"1", "--threads", "many"}), core::FormatError);

    // Without the option: the processors in this process's affinity mask, which may be fewer than
    // the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int allowed = CPU_COUNT(&set);
    EXPECT_EQ(threads({"1"}), allowed < 2 ? 1 : allowed);
}

}  // namespace
}  // namespace kavrel::cli
