// The README's "Commands" section against the commands: its usage block is what --help prints,
// and its exit-code table lists each situation once, in the row of the code the console table's
// cases for it end with. Its table of environment variables names each one scripts/run-guest
// reads and each variable of the Makefile a user sets.

#include "cli/CommandLine.h"
#include "cli/ConsoleCases.h"
#include "core/Text.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

std::string Readme() { return kavrel::testing::ReadTextFile(std::filesystem::path(KAVREL_SOURCE_DIR) / "README.md"); }

// The items of a table cell: its text split at the "; " that stand outside parentheses.
std::vector<std::string> Items(const std::string& cell) {
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const char c = cell[i];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (depth == 0 && c == ';' && i + 1 < cell.size() && cell[i + 1] == ' ') {
            items.push_back(item);
            item.clear();
            ++i;
            continue;
        }
        item += c;
    }
    items.push_back(item);
    return items;
}

struct ExitCodeRow {
    std::vector<int> Codes;
    std::vector<std::string> Situations;  // each item up to its parenthesis
};

// The table after "Exit codes:" in the "Commands" section.
std::vector<ExitCodeRow> ExitCodeTable(const std::string& readme) {
    const std::size_t section = readme.find("\n## Commands\n");
    const std::size_t start = readme.find("Exit codes:\n\n", section);
    if (section == std::string::npos || start == std::string::npos) return {};
    std::istringstream lines(readme.substr(start + 13));
    std::vector<ExitCodeRow> rows;
    std::string line;
    for (int index = 0; std::getline(lines, line) && line.starts_with("|"); ++index) {
        if (index < 2) continue;  // the header and its rule
        const std::size_t bar = line.find('|', 1);
        ExitCodeRow row;
        std::istringstream codes(line.substr(1, bar - 1));
        for (std::string code; std::getline(codes, code, ',');) row.Codes.push_back(core::ParseInt32(core::Trim(code)));
        for (const std::string& item : Items(core::Trim(line.substr(bar + 1, line.rfind('|') - bar - 1)))) {
            row.Situations.push_back(item.substr(0, item.find(" (")));
        }
        rows.push_back(row);
    }
    return rows;
}

// The names in backquotes of the first column of the table below "## Environment variables"
// (`NAME=VALUE` counts as NAME).
std::set<std::string> EnvironmentTableNames(const std::string& readme) {
    const std::size_t section = readme.find("\n## Environment variables\n");
    if (section == std::string::npos) return {};
    std::istringstream lines(readme.substr(section + 1));
    std::vector<std::string> rows;
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line) && !line.starts_with("#")) {
        if (line.starts_with("|")) {
            rows.push_back(line);
        } else if (!rows.empty()) {
            break;
        }
    }
    std::set<std::string> names;
    for (std::size_t index = 2; index < rows.size(); ++index) {  // after the header and its rule
        const std::string cell = rows[index].substr(1, rows[index].find('|', 1) - 1);
        std::size_t open = cell.find('`');
        while (open != std::string::npos) {
            const std::size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            const std::string name = cell.substr(open + 1, close - open - 1);
            names.insert(name.substr(0, name.find('=')));
            open = cell.find('`', close + 1);
        }
    }
    return names;
}

// The names a text reads between each OPEN and the next double quote.
std::set<std::string> QuotedAfter(const std::string& text, const std::string& open) {
    std::set<std::string> names;
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const std::size_t start = at + open.size();
        names.insert(text.substr(start, text.find('"', start) - start));
    }
    return names;
}

TEST(ReadmeCommands, EnvironmentTableNamesWhatRunGuestAndMakeRead) {
    const std::set<std::string> listed = EnvironmentTableNames(Readme());
    ASSERT_FALSE(listed.empty()) << "no table below \"## Environment variables\" in the README";

    const std::filesystem::path source(KAVREL_SOURCE_DIR);
    const std::string runGuest = kavrel::testing::ReadTextFile(source / "scripts" / "run-guest");
    std::set<std::string> read = QuotedAfter(runGuest, "os.environ.get(\"");
    read.merge(QuotedAfter(runGuest, "os.environ[\""));
    ASSERT_FALSE(read.empty()) << "scripts/run-guest reads no environment variable through os.environ";
    // The Makefile's variables a user sets on the command line (`NAME ?= default`); the exported ones
    // are ccache's own settings.
    std::istringstream makefile(kavrel::testing::ReadTextFile(source / "Makefile"));
    for (std::string line; std::getline(makefile, line);) {
        const std::size_t assign = line.find(" ?=");
        if (assign != std::string::npos && !line.starts_with("export ")) read.insert(core::Trim(line.substr(0, assign)));
    }
    for (const std::string& name : read) {
        EXPECT_TRUE(listed.contains(name)) << name << " is read but not in the README's table of environment variables";
    }
}

TEST(ReadmeCommands, UsageBlockIsWhatHelpPrints) {
    const std::string readme = Readme();
    const std::size_t help = readme.find("`kavrel --help`");
    ASSERT_NE(help, std::string::npos);
    const std::size_t open = readme.find("```\n", help);
    ASSERT_NE(open, std::string::npos);
    const std::size_t close = readme.find("```\n", open + 4);
    ASSERT_NE(close, std::string::npos);
    std::ostringstream usage;
    CommandLine::WriteUsage(usage, CommandLine::KnownCommands());
    EXPECT_EQ(readme.substr(open + 4, close - open - 4), usage.str());
}

TEST(ReadmeCommands, ExitCodeTableMatchesTheConsoleTable) {
    const std::vector<ExitCodeRow> rows = ExitCodeTable(Readme());
    ASSERT_FALSE(rows.empty()) << "no exit-code table after \"Exit codes:\" in the README's Commands section";

    // Each situation in one row only.
    std::map<std::string, std::vector<int>> codesOf;
    for (const ExitCodeRow& row : rows) {
        for (const std::string& situation : row.Situations) {
            EXPECT_FALSE(codesOf.contains(situation)) << "listed twice: " << situation;
            codesOf[situation] = row.Codes;
        }
    }

    // Each case shows a situation of the table, and ends with that row's code.
    std::set<std::string> shown;
    for (const kavrel::testing::ConsoleCase& c : kavrel::testing::ConsoleCases()) {
        SCOPED_TRACE(c.Name);
        const auto found = codesOf.find(c.Situation);
        if (found == codesOf.end()) {
            ADD_FAILURE() << (c.Situation.empty()
                                  ? "the case names no situation of the README's exit-code table (its Situation)"
                                  : "situation '" + c.Situation + "' is not in the README's exit-code table");
            continue;
        }
        EXPECT_NE(std::find(found->second.begin(), found->second.end(), c.ExitCode), found->second.end())
            << "exit code " << c.ExitCode << " is not the README's for '" << c.Situation << "'";
        shown.insert(c.Situation);
    }

    // Each situation the table lists has a case; the signal row (128 and above: the shell's codes
    // for a signal) is what the signal tests of the commands check, not the console table.
    for (const ExitCodeRow& row : rows) {
        if (row.Codes.front() >= 128) continue;
        for (const std::string& situation : row.Situations) {
            EXPECT_TRUE(shown.contains(situation)) << "no console case for '" << situation << "'";
        }
    }
}

}  // namespace
}  // namespace kavrel::cli
