// Checks the runtime-source fixtures against outside tools: every snippet compiles against the
// stub runtime header (so the scans are tested on real C++), and every pattern the native scans
// use finds exactly the matches and groups that Python's `regex` module finds on them.

#include "core/analysis/native/NativeSourceParsing.h"
#include "core/Regex.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::core::analysis::native {
namespace {

namespace fs = std::filesystem;

const fs::path kSnippets = fs::path(KAVREL_FIXTURES_DIR) / "runtime_snippets";

// Returns every .cpp and every .h except runtime_stub.h, which the snippets include rather than
// being a snippet themselves. The list is sorted because directory_iterator gives no fixed order,
// so cases and failure labels come out the same on every run.
std::vector<fs::path> SnippetFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kSnippets)) {
        const auto extension = entry.path().extension();
        if (extension == ".cpp" || (extension == ".h" && entry.path().filename() != "runtime_stub.h")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(RuntimeNativeSnippetOracleTest, EverySnippetCompilesAgainstTheStubRuntime) {
    // A missing compiler skips this test instead of failing it.
    if (!testing::FindOnPath("g++")) {
        GTEST_SKIP() << "g++ is not installed";
    }
    const auto files = SnippetFiles();
    // Requiring at least five snippets keeps a wrong or empty fixture directory from passing with
    // nothing checked.
    ASSERT_GE(files.size(), 5u);
    for (const fs::path& file : files) {
        const auto result = testing::RunProcess(
            {"g++", "-std=c++20", "-fsyntax-only", "-Wall", "-Wno-pragma-once-outside-header", "-x", "c++",
             "-I" + kSnippets.string(), file.string()});
        EXPECT_EQ(result.ExitCode, 0) << file << "\n" << result.StdErr;
    }
}

// A Python interpreter that has the `regex` module (the system one first: scripts/setup installs
// python3-regex for it).
std::optional<std::string> PythonWithRegex() {
    // An absolute candidate is checked for existence and a bare name is looked up on PATH. A
    // candidate whose "import regex" fails is passed over for the next, and nullopt means neither
    // worked.
    for (const std::string candidate : {"/usr/bin/python3", "python3"}) {
        if (candidate.front() == '/' ? !fs::exists(candidate) : !testing::FindOnPath(candidate)) {
            continue;
        }
        if (testing::RunProcess({candidate, "-c", "import regex"}).ExitCode == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Groups names the groups whose spans are compared. Label is used only in failure messages and is
// never sent to the script.
struct PatternCase {
    std::string Pattern;
    bool Singleline;
    std::vector<std::string> Groups;
    std::string Subject;
    std::string Label;
};

// Runs the case through the project's Regex and renders each match as index, length and a group
// map. A group that did not take part becomes null. For example, a match at 10 of length 5 whose
// symbol group spans 12..14 gives {"index":10,"length":5,"groups":{"symbol":[12,3]}}.
nlohmann::json OurMatches(const PatternCase& c) {
    const Regex regex(c.Pattern, c.Singleline ? RegexOptions::Singleline : RegexOptions::None);
    nlohmann::json matches = nlohmann::json::array();
    for (const RegexMatch& match : regex.Matches(c.Subject)) {
        nlohmann::json groups = nlohmann::json::object();
        for (const std::string& name : c.Groups) {
            const RegexGroup group = match.Group(name);
            groups[name] = group.Success() ? nlohmann::json::array({group.Index(), group.Length()}) : nlohmann::json();
        }
        matches.push_back({{"index", match.Index()}, {"length", match.Length()}, {"groups", groups}});
    }
    return matches;
}

TEST(RuntimeNativeSnippetOracleTest, PatternMatchesAgreeWithPythonRegex) {
    const auto python = PythonWithRegex();
    // This asserts rather than skips, so a machine without the module fails the test.
    ASSERT_TRUE(python.has_value()) << "no python3 with the regex module; run scripts/setup (python3-regex)";

    using P = RuntimeNativePatterns;
    std::vector<PatternCase> cases;
    std::size_t registrationMatches = 0;
    std::size_t asGroupMatches = 0;
    for (const fs::path& file : SnippetFiles()) {
        // Patterns run on the comment- and literal-stripped text, the same form the analyzer
        // scans.
        const std::string content = NativeSourceParsing::StripCommentsAndLiterals(testing::ReadTextFile(file));
        // Iterating as unsigned char keeps high bytes from turning negative. Offsets counted in
        // characters and in bytes agree only while every byte is below 0x80.
        for (const unsigned char c : content) {
            ASSERT_LT(c, 0x80) << file << " must stay ASCII so that offsets compare directly";
        }
        const std::string label = file.filename().string();
        // Each case copies the whole stripped file text as its subject.
        const auto add = [&](std::string pattern, bool singleline, std::vector<std::string> groups,
                             std::string what) {
            cases.push_back({std::move(pattern), singleline, std::move(groups), content, label + ": " + what});
        };
        // Override and void-stub signatures span lines, so they run with Singleline and '.'
        // matches newlines.
        add(std::string(P::OverrideSignature), true, {"void", "address", "symbol", "tail"}, "override");
        add(std::string(P::NativeRegistration), false, {"as", "address", "symbol"}, "registration");
        add(std::string(P::FatalStub), false, {"address"}, "fatal stub");
        add(std::string(P::VoidStub), true, {"addr", "args"}, "void stub");
        add(std::string(P::ContextParameter), false, {"name"}, "context parameter");
        add(std::string(P::ContextWords), false, {}, "context words");
        add(std::string(P::ReentryWords), false, {}, "re-entry words");
        add(std::string(P::SchedulerWords), false, {}, "scheduler words");
        add(std::string(P::ThreadSwitchWords), false, {}, "thread switch words");
        const auto access = P::ContextAccessPatterns("ctx");
        add(access.Gpr, false, {}, "gpr");
        add(access.Fpr, false, {}, "fpr");
        // Each scalar pattern is labelled with its own text.
        for (const std::string& scalar : access.Scalars) {
            add(scalar, false, {}, scalar);
        }
        add(access.OtherMember, false, {}, "other member");
        add(access.PassedOn, false, {}, "passed on");
        add(access.Copied, false, {}, "copied");
        add(access.WholeArray, false, {}, "whole array");
        add(access.AnyUse, false, {}, "any use");

        // The definition pattern of every symbol the file registers or overrides.
        const Regex registration(P::NativeRegistration);
        const Regex override(P::OverrideSignature, RegexOptions::Singleline);
        // This name is expected to have no definition, so an empty match list is compared too.
        std::vector<std::string> symbols{"NoSuchFunction"};
        for (const RegexMatch& m : registration.Matches(content)) {
            symbols.push_back(m.Group("symbol").ValueString());
            ++registrationMatches;
            // Counts registrations whose optional "as" group matched.
            asGroupMatches += m.Group("as").Success() ? 1 : 0;
        }
        for (const RegexMatch& m : override.Matches(content)) {
            symbols.push_back(m.Group("symbol").ValueString());
        }
        for (const std::string& symbol : symbols) {
            add(P::FunctionDefinition(symbol), false, {"return", "args"}, "definition of " + symbol);
        }
    }
    // The fixtures exercise both copies of the duplicate group name and its absence.
    EXPECT_GE(asGroupMatches, 3u);
    // Strictly greater means at least one registration matched without the "as" group.
    EXPECT_GT(registrationMatches, asGroupMatches);

    // All cases go into one JSON file so the script runs once.
    nlohmann::json input = {{"cases", nlohmann::json::array()}};
    for (const PatternCase& c : cases) {
        input["cases"].push_back(
            {{"pattern", c.Pattern}, {"singleline", c.Singleline}, {"groups", c.Groups}, {"subject", c.Subject}});
    }
    const testing::TempDirectory temp("kavrel-regex-oracle");
    const fs::path inputPath = temp.Path() / "cases.json";
    testing::WriteTextFile(inputPath, input.dump());
    const auto result = testing::RunProcess({*python, (kSnippets / "match_patterns.py").string(), inputPath.string()});
    ASSERT_EQ(result.ExitCode, 0) << result.StdErr;
    const nlohmann::json expected = nlohmann::json::parse(result.StdOut);
    // Equal sizes are required because the loop below pairs cases[i] with expected[i] by position.
    ASSERT_EQ(expected.size(), cases.size());

    std::size_t totalMatches = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const nlohmann::json ours = OurMatches(cases[i]);
        totalMatches += ours.size();
        EXPECT_EQ(ours, expected[i]) << cases[i].Label << "\npattern: " << cases[i].Pattern;
    }
    // A floor on total matches keeps both engines from agreeing only on empty results.
    EXPECT_GT(totalMatches, 100u);
}

}  // namespace
}  // namespace kavrel::core::analysis::native
