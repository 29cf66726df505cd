/*
 * Tests CommandLine: the usage text of the known commands, the per-command option specifications,
 * and the fields that ParseCommandLineOptions fills for a table of argument lists. Further tests
 * check the value rule of --threads, the exact help spellings, ParseCount's decimal and hex
 * reading with its cap, and ThreadCount, which caps a count by the processors this process may run
 * on. Parse results are compared field by field against each case.
 */
#include "cli/CommandLine.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

// Each known command gets one usage line, followed by a common trailer. For any other name,
// CommandUsage still formats a usage line rather than failing.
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
              "  kavrel emit-native-index [--native-source-dir path] [--out path]\n"
              "Every command also accepts [--project path] [--help].\n");
    EXPECT_EQ(CommandLine::CommandUsage("--version"), "  kavrel --version");
    EXPECT_EQ(CommandLine::CommandUsage("nope"), "  kavrel nope");
}

TEST(CommandLine, CommandSpecifications) {
    // A leading "--" on a command name is accepted as the same command.
    EXPECT_EQ(CommandLine::CommandSpec("--info"), CommandLine::CommandSpec("info"));
    EXPECT_EQ(CommandLine::CommandSpec("--version"), (CommandSpecification{true, std::nullopt, {}}));
    EXPECT_EQ(CommandLine::CommandSpec("emit-native-index"),
              (CommandSpecification{true,
                                    std::nullopt,
                                    {{"--native-source-dir", "path", false}, {"--out", "path", false}}}));
    // Lookup is case-sensitive: "Info" and the unknown "help" both give a default-constructed
    // specification.
    EXPECT_EQ(CommandLine::CommandSpec("Info"), CommandSpecification{});
    EXPECT_EQ(CommandLine::CommandSpec("help"), CommandSpecification{});
}

// Mirrors the fields of ParsedCommandLine for one row. Values and Flags are compared as ordered
// vectors, so the parser must keep them in the order given.
struct ParseCase {
    const char* Name;
    std::vector<std::string> Arguments;  // [0] is the command
    std::vector<std::pair<std::string, std::string>> Values;
    std::vector<std::string> Flags;
    // The first argument after the command. A leading --project and its value are skipped, but any
    // other option counts, as in OptionBeforeAddress.
    std::optional<std::string> FirstArgument;
    // The first unrecognised option, which is recorded even when it stands in a value's place.
    std::optional<std::string> UnknownOption;
    bool HelpRequested = false;
    // Only the first mistake is kept, as in OnlyTheFirstMistake, where "--x" adds nothing.
    std::optional<std::string> Mistake;
    // Arguments that are neither options nor consumed values. In OnlyTheFirstMistake, the "2"
    // after an unknown option becomes a positional.
    std::vector<std::string> Positionals;
};

TEST(CommandLine, ParseCommandLineOptions) {
    // Common tail of the mistake messages for translate-recursive.
    const std::string tr = " for command 'translate-recursive'";
    // Examples: in OneDashMayBeginAValue, "-3" is stored as the value of --threads but then
    // rejected as not positive. An unknown command drops help and mistakes but still takes
    // --project. A 100,002-character option is echoed as its first 160 characters plus "...", and
    // control characters are escaped.
    const ParseCase cases[] = {
        {"StartAddressFirst", {"translate-recursive", "0x80003100", "--threads", "4", "--bounded-ir"},
         {{"--threads", "4"}}, {"--bounded-ir"}, "0x80003100", std::nullopt, false, std::nullopt, {"0x80003100"}},
        {"ProjectBeforeAddress", {"translate-recursive", "--project", "p.yml", "0x80003100"},
         {{"--project", "p.yml"}}, {}, "0x80003100", std::nullopt, false, std::nullopt, {"0x80003100"}},
        // The command then finds no start address in the first place.
        {"OptionBeforeAddress", {"translate-recursive", "--outdir", "out", "0x80003100"},
         {{"--outdir", "out"}}, {}, "--outdir", std::nullopt, false, std::nullopt, {"0x80003100"}},
        {"RepeatedOption", {"translate-recursive", "1", "--outdir", "a", "--outdir", "b"},
         {{"--outdir", "a"}}, {}, "1", std::nullopt, false, "Option '--outdir'" + tr + " is given more than once.",
         {"1"}},
        {"RepeatedFlag", {"translate-recursive", "1", "--prune-stale", "--bounded-ir", "--prune-stale"},
         {}, {"--prune-stale", "--bounded-ir"}, "1", std::nullopt, false,
         "Option '--prune-stale'" + tr + " is given more than once.", {"1"}},
        {"RepeatedProject", {"info", "--project", "a", "--project", "b"},
         {{"--project", "a"}}, {}, "--project", std::nullopt, false,
         "Option '--project' for command 'info' is given more than once.", {}},
        {"OnlyTheFirstMistake", {"translate-recursive", "1", "--Threads", "2", "--x"},
         {}, {}, "1", "--Threads", false, "Unrecognized option '--Threads'" + tr + ".", {"1", "2"}},
        {"HelpOption", {"translate-recursive", "--help"}, {}, {}, "--help", std::nullopt, true, std::nullopt, {}},
        // A help option is never a value: help is asked for, whatever else is wrong.
        {"HelpInAValuesPlace", {"translate-recursive", "--outdir", "-?"}, {}, {}, "--outdir", std::nullopt, true,
         "Option '--outdir'" + tr + " requires a value before '-?'.", {}},
        {"HelpInTheProjectsPlace", {"info", "--project", "-h"}, {}, {}, "-h", std::nullopt, true,
         "Option '--project' for command 'info' requires a value before '-h'.", {}},
        {"ValueOptionAtTheEnd", {"translate-recursive", "1", "--outdir"}, {}, {}, "1", std::nullopt, false,
         "Option '--outdir'" + tr + " requires a value.", {"1"}},
        {"ProjectAtTheEnd", {"info", "--project"}, {}, {}, std::nullopt, std::nullopt, false,
         "Option '--project' for command 'info' requires a value.", {}},
        {"OptionInAValuesPlace", {"translate-recursive", "1", "--outdir", "--prune-stale"}, {}, {"--prune-stale"}, "1",
         std::nullopt, false, "Option '--outdir'" + tr + " requires a value before '--prune-stale'.", {"1"}},
        {"UnknownOptionInAValuesPlace", {"translate-recursive", "1", "--outdir", "--out"}, {}, {}, "1", "--out", false,
         "Option '--outdir'" + tr + " requires a value before '--out'.", {"1"}},
        {"OneDashMayBeginAValue", {"translate-recursive", "1", "--outdir", "-out", "--threads", "-3"},
         {{"--outdir", "-out"}, {"--threads", "-3"}}, {}, "1", std::nullopt, false,
         "Option '--threads'" + tr + " takes a positive integer, not '-3'.", {"1"}},
        {"FlagsOfAnotherCommandAreUnknown", {"info", "--bounded-ir"}, {}, {}, "--bounded-ir", "--bounded-ir", false,
         "Unrecognized option '--bounded-ir' for command 'info'.", {}},
        {"SecondStartAddress", {"translate-recursive", "0x80003100", "0x80003200"}, {}, {}, "0x80003100",
         std::nullopt, false, "Unexpected argument '0x80003200'" + tr + ".", {"0x80003100", "0x80003200"}},
        {"ArgumentOfACommandWithoutOne", {"emit-native-index", "a", "b", "--out", "x"}, {{"--out", "x"}}, {}, "a",
         std::nullopt, false, "Unexpected argument 'a' for command 'emit-native-index'.", {"a", "b"}},
        {"EmptyArgument", {"info", ""}, {}, {}, "", std::nullopt, false, "Unexpected argument '' for command 'info'.",
         {""}},
        {"UnknownCommandClearsHelpAndMistakes", {"nope", "--help", "--x", "--project", "p", "q"},
         {{"--project", "p"}}, {}, "--help", std::nullopt, false, std::nullopt, {"q"}},
        {"NoArguments", {"info"}, {}, {}, std::nullopt, std::nullopt, false, std::nullopt, {}},
        {"LoneDashIsAnOption", {"info", "-"}, {}, {}, "-", "-", false, "Unrecognized option '-' for command 'info'.",
         {}},
        {"EchoesAreShortAndOnOneLine", {"info", "--" + std::string(100000, 'a'), "x\ny"}, {}, {},
         "--" + std::string(100000, 'a'), "--" + std::string(100000, 'a'), false,
         "Unrecognized option '--" + std::string(158, 'a') + "...' for command 'info'.", {"x\ny"}},
        {"EchoedArgumentOnOneLine", {"info", "x\ny\x1b[2J"}, {}, {}, "x\ny\x1b[2J", std::nullopt, false,
         "Unexpected argument 'x\\ny\\x1B[2J' for command 'info'.", {"x\ny\x1b[2J"}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The command is passed on its own and also as the first argument, matching the layout in
        // which [0] is the command.
        const ParsedCommandLine parsed = CommandLine::ParseCommandLineOptions(c.Arguments.front(), c.Arguments);
        // Converted into a vector so the comparison also checks the order of the values.
        std::vector<std::pair<std::string, std::string>> values(parsed.Values.begin(), parsed.Values.end());
        EXPECT_EQ(values, c.Values);
        EXPECT_EQ(std::vector<std::string>(parsed.Flags.begin(), parsed.Flags.end()), c.Flags);
        EXPECT_EQ(parsed.FirstArgument, c.FirstArgument);
        EXPECT_EQ(parsed.UnknownOption, c.UnknownOption);
        EXPECT_EQ(parsed.HelpRequested, c.HelpRequested);
        EXPECT_EQ(parsed.Mistake, c.Mistake);
        EXPECT_EQ(parsed.Positionals, c.Positionals);
    }
}

// "--threads" takes a positive integer, in decimal digits or "0x" and hexadecimal digits, of any
// size (one beyond the 32-bit integers is capped like any other large count); anything else is a
// mistake that names the option.
TEST(CommandLine, ThreadsTakesAPositiveInteger) {
    // Builds "translate-recursive 1 --threads <value>" and returns only the mistake, so each value
    // is judged alone.
    const auto mistake = [](const std::string& value) {
        const std::vector<std::string> arguments{"translate-recursive", "1", "--threads", value};
        return CommandLine::ParseCommandLineOptions(arguments.front(), arguments).Mistake;
    };
    // Counts beyond 32 bits, in decimal or hex, are accepted here; ThreadCount later caps them.
    for (const std::string value : {"1", "4", "007", "0x10", "0X10", "0xa", "2147483647", "0x7FFFFFFF", "0x80000000",
                                    "0xFFFFFFFF", "0x1FFFFFFFF", "2147483648", "99999999999",
                                    "99999999999999999999", "0x000000000000000000001"}) {
        EXPECT_EQ(mistake(value), std::nullopt) << value;
    }
    // Even a thousand-digit number is not a mistake.
    EXPECT_EQ(mistake(std::string(1000, '9')), std::nullopt);
    // Zero in any spelling is rejected, as are signs, surrounding blanks, an empty value, a bare
    // "0x", non-digits and trailing text. The message quotes the value as typed.
    for (const char* value : {"0", "-3", "-0", "00", "0x00000000000000000000", "abc", "1.5", "", " ", "0x", "0x0",
                              "-0x10", " 2", "2 ", " 7 ", "+2", "+3", "0x 10", "0x10 ", "0x+10", "0xg",
                              "99999999999999999999x", "\xC2\xA0" "2"}) {
        EXPECT_EQ(mistake(value),
                  "Option '--threads' for command 'translate-recursive' takes a positive integer, not '" +
                      std::string(value) + "'.")
            << value;
    }
}

// Only these three exact spellings count as help. Case changes, trailing blanks and other
// conventions do not.
TEST(CommandLine, HelpOptionsAreExact) {
    for (const char* text : {"--help", "-h", "-?"}) EXPECT_TRUE(CommandLine::IsHelpOption(text)) << text;
    for (const char* text : {"--HELP", "-H", "help", "--help ", "/?"}) EXPECT_FALSE(CommandLine::IsHelpOption(text)) << text;
}

// Digits as typed: no sign and no blanks, which core's number parsers would take. Any number of
// digits: a count beyond the 32-bit integers is the largest one.
TEST(CommandLine, ParseCountReadsDecimalAndHex) {
    // Values clamp at INT32_MAX, so "0x80000000" and a 32-digit decimal both give INT32_MAX, while
    // "0x7ffffffe" stays one below it. Unlike --threads, "0" is accepted here.
    const std::pair<const char*, int32_t> cases[] = {
        {"0", 0},          {"16", 16},          {"0016", 16},         {"0x10", 16},
        {"0X10", 16},      {"0x1f", 31},        {"0xFFFFFFFF", INT32_MAX}, {"0x80000000", INT32_MAX},
        {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"0x1FFFFFFFF", INT32_MAX},
        {"99999999999999999999999999999999", INT32_MAX}, {"0x7FFFFFFF", INT32_MAX}, {"0x7ffffffe", INT32_MAX - 1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(CommandLine::ParseCount(text), value) << text;
    // Each rejection throws FormatError: signs, blanks, a bare or misplaced prefix, underscores
    // and trailing text are all refused.
    for (const char* text : {"", "0x", "x10", "-0x10", " -5 ", "-5", "+7", "0x 1F ", "0x1F ", " 16", "16 ",
                             "-2147483648", "1_000", "0x-1", "99999999999999999999 "}) {
        EXPECT_THROW(CommandLine::ParseCount(text), core::FormatError) << text;
    }
}

TEST(CommandLine, ThreadCount) {
    // Puts the command in front of the given arguments, then runs the parse and ThreadCount
    // together.
    const auto threads = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "translate-recursive");
        return CommandLine::ThreadCount(CommandLine::ParseCommandLineOptions(arguments.front(), arguments));
    };
    // The processors in this process's affinity mask, which may be fewer than the machine has:
    // the default, and the cap of a larger count.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 queries the calling process. If the query fails, the test stops here, because
    // every expectation below depends on the count.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int allowed = CPU_COUNT(&set);
    // A count beyond the integers counts as the largest one. The cap line quotes it as typed.
    const std::pair<const char*, int> cases[] = {
        {"1", 1},
        {"2", 2},
        {"0x10", 16},
        {"0X10", 16},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"0x80000000", INT32_MAX},
        {"0xFFFFFFFF", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"000000000000000000000000000002", 2},
    };
    for (const auto& [text, value] : cases) {
        const CommandLine::ThreadChoice choice = threads({"1", "--threads", text});
        // Example: with 8 allowed processors, "0x10" gives 8 with CappedFrom "0x10", while "2"
        // gives 2 with no cap. CappedFrom quotes the text as typed, not the number.
        EXPECT_EQ(choice.Threads, std::min(value, allowed)) << text;
        EXPECT_EQ(choice.CappedFrom, value > allowed ? std::optional<std::string>(text) : std::nullopt) << text;
    }
    const CommandLine::ThreadChoice byDefault = threads({"1"});
    // Without --threads, the count is every allowed processor, and nothing is reported as capped.
    EXPECT_EQ(byDefault.Threads, allowed);
    EXPECT_EQ(byDefault.CappedFrom, std::nullopt);
    // What the parser refuses never reaches a run.
    EXPECT_THROW(threads({"1", "--threads", "0"}), core::ArgumentError);
    EXPECT_THROW(threads({"1", "--threads", "0x000"}), core::ArgumentError);
    EXPECT_THROW(threads({"1", "--threads", "many"}), core::FormatError);
    EXPECT_THROW(threads({"1", "--threads", "+3"}), core::FormatError);
}

}  // namespace
}  // namespace kavrel::cli
