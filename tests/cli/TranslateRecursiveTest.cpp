// "translate-recursive" end to end over the guest fixture program: what it writes (function
// files, metadata, source bundle), that every output is the same at 1 and 8 threads, that a second
// run touches nothing, that stale pruning removes exactly what a changed map no longer produces,
// that a failure leaves neither a bundle nor a temporary file behind, that a kill, a signal or a
// failed rename at any point leaves a consistent pair of metadata and bundle, that a second run on
// the same folder is refused while one is writing, and the whole console of the example project,
// line for line, against a golden file.
//
// Regenerating the console golden after an intended change:
//   KAVREL_UPDATE_GOLDEN=1 build/tests/cli_tests --gtest_filter='TranslateRecursive.ExampleProjectConsole*'
// then review `git diff tests/cli/golden/` by hand.

#include "cli/EntryPoint.h"
#include "cli/ManifestTestSupport.h"
#include "core/Errors.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/OutputLock.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::GuestFixture;
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;
using kavrel::testing::WriteTextFile;

struct RunResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
    bool Threw = false;
    std::string Error;
};

// A manifest in `directory` over the guest fixture, with the given function map (none: no map).
fs::path WriteManifest(const fs::path& directory, const std::optional<fs::path>& map,
                       const std::string& entry = "0x80003100") {
    std::string text =
        "schema_version: 1\n"
        "workspace_root: .\n"
        "project:\n  id: dovra\n  display_name: Dovra guest test program\n"
        "memory:\n  base: 0x80000000\n  size: 0x1800000\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
        "inputs:\n  dol:\n    path: " +
        GuestFixture::DolPath().string() +
        "\n"
        "translation:\n  entry_points:\n    - " +
        entry + "\n";
    if (map) text += "  function_map:\n    path: " + map->string() + "\n";
    text +=
        "runtime:\n  native_registration_root: runtime/src\n  native_index: runtime/native-index.json\n"
        "output:\n  root: generated\n  functions: functions\n  runtime_config: RuntimeConfig.h\n"
        "  data_initializer: data_sections_init.cpp\n";
    fs::create_directories(directory);
    const fs::path path = directory / "recomp.yml";
    WriteTextFile(path, text);
    return path;
}

RunResult RunKavrel(std::vector<std::string> arguments) {
    std::ostringstream out;
    std::ostringstream err;
    RunResult result;
    try {
        result.ExitCode = EntryPoint::Run(arguments, out, err);
    } catch (const std::exception& error) {
        result.Threw = true;
        result.Error = error.what();
    }
    result.Out = out.str();
    result.Err = err.str();
    return result;
}

// The arguments of one full run writing below `root`.
std::vector<std::string> FullRun(const fs::path& manifest, const fs::path& root, int threads,
                                 std::vector<std::string> extra = {}, const std::string& entry = "0x80003100") {
    std::vector<std::string> arguments{"translate-recursive",
                                       entry,
                                       "--project",
                                       manifest.string(),
                                       "--outdir",
                                       (root / "functions").string(),
                                       "--output-metadata",
                                       (root / "base_translation_output.json").string(),
                                       "--production-source-bundle",
                                       (root / "bundle.bin").string(),
                                       "--threads",
                                       std::to_string(threads)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Every regular file below `root`, relative path -> content.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = ReadTextFile(entry.path());
    }
    return files;
}

std::map<std::string, fs::file_time_type> Times(const fs::path& root) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) times[fs::relative(entry.path(), root).generic_string()] = entry.last_write_time();
    }
    return times;
}

// The console without what legitimately differs between runs: times of day, durations, the
// thread count and the output root.
std::string Stable(std::string text, const fs::path& root) {
    const std::string rootText = root.string();
    for (std::size_t at = text.find(rootText); at != std::string::npos; at = text.find(rootText, at)) {
        text.replace(at, rootText.size(), "<root>");
    }
    text = std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "<time>");
    text = std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+s"), "<s>");
    text = std::regex_replace(text, std::regex("time: [0-9]+\\.[0-9]+ seconds"), "time: <t> seconds");
    text = std::regex_replace(text, std::regex("Using up to [0-9]+ worker"), "Using up to <n> worker");
    text = std::regex_replace(text, std::regex("\\[kavrel\\] ABI prewarm: [^\n]*\n"), "");
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class TranslateRecursive : public ::testing::Test {
protected:
    TempDirectory temp_{"kavrel-translate"};
    fs::path manifest_ = WriteManifest(temp_.Path(), GuestFixture::FunctionMapPath());
};

TEST_F(TranslateRecursive, ExampleProjectIsTheSameAtOneAndEightThreads) {
    const fs::path one = temp_.Path() / "one";
    const fs::path eight = temp_.Path() / "eight";
    const RunResult first = RunKavrel(FullRun(manifest_, one, 1));
    const RunResult second = RunKavrel(FullRun(manifest_, eight, 8));
    ASSERT_EQ(first.ExitCode, 0) << first.Error << first.Out;
    ASSERT_EQ(second.ExitCode, 0) << second.Error << second.Out;
    EXPECT_EQ(first.Err, "");

    const auto filesOne = Tree(one);
    EXPECT_EQ(filesOne, Tree(eight));
    EXPECT_EQ(Stable(first.Out, one), Stable(second.Out, eight));

    // What the console promises is what was written.
    const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(one / "base_translation_output.json");
    const std::size_t count = metadata.Functions.size();
    EXPECT_GT(count, 150u);
    EXPECT_TRUE(HasLine(first.Out, "Recursively translated " + std::to_string(count) + " functions."));
    EXPECT_TRUE(HasLine(first.Out, "[kavrel] File writes: " + std::to_string(count) + " updated, 0 unchanged."));
    EXPECT_TRUE(HasLine(first.Out, "Translating functions on depth 0..."));
    // The metadata names the bundle by its content; the bundle path given is the same file.
    ASSERT_TRUE(metadata.SourceBundlePath.has_value());
    EXPECT_TRUE(core::output::TranslationSourceBundle::IsContentNameOf(*metadata.SourceBundlePath, "bundle.bin"))
        << *metadata.SourceBundlePath;
    EXPECT_EQ(ReadTextFile(one / *metadata.SourceBundlePath), ReadTextFile(one / "bundle.bin"));
    ASSERT_TRUE(metadata.Quality.has_value());
    EXPECT_EQ(metadata.Quality->UnsupportedInstructionCount, 0);

    // The bundle holds every function file, byte for byte, in ascending address order.
    const auto bundle = core::output::TranslationSourceBundle::Read(one / "bundle.bin");
    ASSERT_EQ(bundle.Entries().size(), count);
    for (std::size_t i = 0; i < bundle.Entries().size(); ++i) {
        const auto& entry = bundle.Entries()[i];
        if (i > 0) {
            EXPECT_LT(bundle.Entries()[i - 1].EntryPoint, entry.EntryPoint);
        }
        EXPECT_EQ(entry.VirtualPath, "func_" + core::FormatHex8(entry.EntryPoint) + ".cpp");
        EXPECT_EQ(filesOne.at("functions/" + entry.VirtualPath), entry.Source);
    }
    EXPECT_TRUE(filesOne.contains("functions/func_80003100.cpp"));
}

TEST_F(TranslateRecursive, SecondRunChangesNothingAndTouchesNothing) {
    const fs::path root = temp_.Path() / "out";
    ASSERT_EQ(RunKavrel(FullRun(manifest_, root, 8)).ExitCode, 0);
    const auto before = Times(root / "functions");
    const auto metadataTime = fs::last_write_time(root / "base_translation_output.json");
    const RunResult again = RunKavrel(FullRun(manifest_, root, 8));
    ASSERT_EQ(again.ExitCode, 0) << again.Error;
    EXPECT_TRUE(HasLine(again.Out, "[kavrel] File writes: 0 updated, " + std::to_string(before.size()) + " unchanged."));
    EXPECT_TRUE(HasLine(again.Out, "[kavrel] Base translation metadata unchanged: " +
                                       (root / "base_translation_output.json").string()));
    EXPECT_EQ(Times(root / "functions"), before);
    EXPECT_EQ(fs::last_write_time(root / "base_translation_output.json"), metadataTime);
}

TEST_F(TranslateRecursive, PruneStaleRemovesWhatAChangedMapNoLongerProducesAndNothingElse) {
    // Functions that only the map seeds: those a run without a map does not produce.
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt);
    ASSERT_EQ(RunKavrel(FullRun(noMapManifest, temp_.Path() / "nomap", 4)).ExitCode, 0);
    const auto reached = Tree(temp_.Path() / "nomap" / "functions");

    const fs::path root = temp_.Path() / "out";
    ASSERT_EQ(RunKavrel(FullRun(manifest_, root, 4)).ExitCode, 0);
    const auto full = Tree(root / "functions");
    std::string seededOnly;
    for (const auto& [name, text] : full) {
        if (!reached.contains(name)) seededOnly = name;
    }
    ASSERT_FALSE(seededOnly.empty());
    const std::string address = seededOnly.substr(5, 8);

    // The same map without that address, and a user's own file in the output folder.
    std::string map;
    for (const std::string& line : Lines(ReadTextFile(GuestFixture::FunctionMapPath()))) {
        if (!core::StartsWithOrdinalIgnoreCase(line, address)) map += line + "\n";
    }
    fs::create_directories(temp_.Path() / "changed");
    WriteTextFile(temp_.Path() / "changed" / "guest.map", map);
    const fs::path changed = WriteManifest(temp_.Path() / "changed", temp_.Path() / "changed" / "guest.map");
    WriteTextFile(root / "functions" / "notes.cpp", "// my own notes\n");

    const RunResult pruned = RunKavrel(FullRun(changed, root, 4, {"--prune-stale"}));
    ASSERT_EQ(pruned.ExitCode, 0) << pruned.Error << pruned.Out;
    EXPECT_TRUE(HasLine(pruned.Out, "[kavrel] Pruned 1 stale generated file(s).")) << pruned.Out;
    auto expected = full;
    expected.erase(seededOnly);
    expected["notes.cpp"] = "// my own notes\n";
    EXPECT_EQ(Tree(root / "functions"), expected);
}

TEST_F(TranslateRecursive, FailedEmissionLeavesNoBundleNoTemporaryAndTheOldMetadata) {
    const fs::path root = temp_.Path() / "out";
    fs::create_directories(root / "functions" / "func_80003400.cpp");  // a directory where a file must go
    WriteTextFile(root / "bundle.bin", "old bundle");
    WriteTextFile(root / "base_translation_output.json", "old metadata");
    const RunResult failed = RunKavrel(FullRun(manifest_, root, 8));
    EXPECT_TRUE(failed.Threw);
    const auto lines = Lines(failed.Out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("[kavrel] Translation failed at ")) << failed.Out;
    EXPECT_TRUE(lines.back().starts_with("[kavrel] Error: ")) << failed.Out;
    EXPECT_EQ(ReadTextFile(root / "bundle.bin"), "old bundle");
    EXPECT_EQ(ReadTextFile(root / "base_translation_output.json"), "old metadata");
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST_F(TranslateRecursive, BundleWithoutFunctionFiles) {
    const fs::path root = temp_.Path() / "out";
    const RunResult result = RunKavrel(FullRun(manifest_, root, 8, {"--no-function-files"}));
    ASSERT_EQ(result.ExitCode, 0) << result.Error;
    EXPECT_TRUE(HasLine(result.Out, "[kavrel] File writes: 0 updated, 0 unchanged."));
    EXPECT_TRUE(fs::is_empty(root / "functions"));
    const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(root / "base_translation_output.json");
    EXPECT_EQ(core::output::TranslationSourceBundle::Read(root / "bundle.bin").Entries().size(), metadata.Functions.size());
}

TEST_F(TranslateRecursive, BoundedModeWritesTheSameOutputs) {
    ASSERT_EQ(RunKavrel(FullRun(manifest_, temp_.Path() / "buffered", 4)).ExitCode, 0);
    const RunResult bounded = RunKavrel(FullRun(manifest_, temp_.Path() / "bounded", 4, {"--bounded-ir"}));
    ASSERT_EQ(bounded.ExitCode, 0);
    EXPECT_TRUE(HasLine(bounded.Out, "[kavrel] Canonical IR mode: bounded."));
    EXPECT_EQ(Tree(temp_.Path() / "buffered"), Tree(temp_.Path() / "bounded"));
}

// A start outside the program's code, or an output that cannot be written, fails before anything is
// discovered: one error line and nothing written, the function folder not even made.
TEST_F(TranslateRecursive, StartAndOutputsAreCheckedFirst) {
    const fs::path root = temp_.Path() / "out";
    const fs::path file = temp_.Path() / "file";
    WriteTextFile(file, "");
    std::string manifestText = ReadTextFile(manifest_);
    const std::string entry = "    - 0x80003100\n";
    manifestText.replace(manifestText.find(entry), entry.size(), entry + "    - 0x80006EA0\n");
    const fs::path entryManifest = temp_.Path() / "entries" / "recomp.yml";
    fs::create_directories(entryManifest.parent_path());
    WriteTextFile(entryManifest, manifestText);
    const std::string sections =
        "of " + GuestFixture::DolPath().lexically_normal().string() +
        " (.init 0x80003100-0x80003163, .text 0x80003400-0x8000678F).";
    const std::string text = " is not in a text section " + sections;
    const std::string misaligned = " is not 4-byte aligned; functions start at multiples of 4 in the text sections " +
                                   sections;
    const fs::path misalignedManifest = temp_.Path() / "misaligned" / "recomp.yml";
    fs::create_directories(misalignedManifest.parent_path());
    WriteTextFile(misalignedManifest, std::string(manifestText).replace(manifestText.find("0x80006EA0"), 10,
                                                                         "0x80003402"));
    // Maps whose bad entry follows comment and good lines: the message names the entry's line.
    const auto mapManifest = [&](const std::string& name, const std::string& entries) {
        const fs::path map = temp_.Path() / (name + ".map");
        WriteTextFile(map, "# functions\n80003100 _start\n\n" + entries);
        return std::pair{WriteManifest(temp_.Path() / name, map), map.string()};
    };
    const auto [dataManifest, dataMap] = mapManifest("data", "80006E20 weights\n");
    const auto [bssManifest, bssMap] = mapManifest("bss", "80003400 put_name\n80006EA0 zeroed\n");
    // The first bad line is named, not the lowest bad address.
    const auto [misalignedMapManifest, misalignedMap] =
        mapManifest("odd", "80003401 odd\n80003400 put_name\n80003101\n");
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;  // the start address, then options
        std::string Error;
        fs::path Manifest;
    };
    const Case cases[] = {
        {"StartBelowTheProgram", {"0x80000000"}, "Start address 0x80000000" + text, manifest_},
        {"StartJustPastATextSection", {"0x80003164"}, "Start address 0x80003164" + text, manifest_},
        {"StartInTheBss", {"0x80006EA0"}, "Start address 0x80006EA0" + text, manifest_},
        {"ManifestEntryInTheBss", {"0x80003100"},
         "Entry point 0x80006EA0 (translation.entry_points[1] in " + entryManifest.string() + ")" + text,
         entryManifest},
        {"StartMisaligned", {"0x80003101"}, "Start address 0x80003101" + misaligned, manifest_},
        {"ManifestEntryMisaligned", {"0x80003100"},
         "Entry point 0x80003402 (translation.entry_points[1] in " + misalignedManifest.string() + ")" + misaligned,
         misalignedManifest},
        {"MapEntryInTheData", {"0x80003100"}, "Function map entry 0x80006E20 at " + dataMap + ":4" + text,
         dataManifest},
        {"MapEntryInTheBss", {"0x80003100"}, "Function map entry 0x80006EA0 at " + bssMap + ":5" + text, bssManifest},
        {"MapEntryMisaligned", {"0x80003100"}, "Function map entry 0x80003401 at " + misalignedMap + ":4" + misaligned,
         misalignedMapManifest},
        {"FunctionFolderBelowAFile", {"0x80003100", "--outdir", (file / "functions").string()},
         "--outdir '" + (file / "functions").string() + "' cannot be written: '" + file.string() +
             "' is not a folder.",
         manifest_},
        {"MetadataBelowAFile", {"0x80003100", "--output-metadata", (file / "meta.json").string()},
         "--output-metadata '" + (file / "meta.json").string() + "' cannot be written: '" + file.string() +
             "' is not a folder.",
         manifest_},
        {"BundleIsAFolder", {"0x80003100", "--production-source-bundle", temp_.Path().string()},
         "--production-source-bundle '" + temp_.Path().string() + "' cannot be written: it is a folder.", manifest_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv{KAVREL_EXECUTABLE, "translate-recursive", c.Arguments.front(), "--project",
                                      c.Manifest.string()};
        argv.insert(argv.end(), c.Arguments.begin() + 1, c.Arguments.end());
        // A case's own --outdir comes first and wins.
        argv.insert(argv.end(), {"--outdir", (root / "functions").string()});
        const auto result = kavrel::testing::RunProcess(argv, temp_.Path());
        EXPECT_EQ(result.ExitCode, 3);
        EXPECT_EQ(result.StdOut, "");
        EXPECT_EQ(result.StdErr, "[kavrel] Error: " + c.Error + "\n");
        EXPECT_FALSE(fs::exists(root));
    }
}

// A thread count far beyond the machine runs on the processors there are, and says so, in memory
// that grows with the program, not with the count.
TEST_F(TranslateRecursive, HugeThreadCountRunsOnTheProcessorsThereAre) {
    const fs::path root = temp_.Path() / "exe";
    std::vector<std::string> argv{KAVREL_EXECUTABLE};
    const auto arguments = FullRun(manifest_, root, std::numeric_limits<int>::max());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = kavrel::testing::RunProcess(argv, temp_.Path());
    ASSERT_EQ(result.ExitCode, 0) << result.StdOut << result.StdErr;
    EXPECT_TRUE(HasLine(result.StdOut,
                        "[kavrel] Using up to " + std::to_string(core::ProcessorCount()) + " worker thread(s)."))
        << result.StdOut;
    const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(root / "base_translation_output.json");
    EXPECT_EQ(core::output::TranslationSourceBundle::Read(root / "bundle.bin").Entries().size(), metadata.Functions.size());
}

// The real executable, as a build step runs it.
TEST_F(TranslateRecursive, RealExecutableTranslatesTheExampleProject) {
    const fs::path root = temp_.Path() / "exe";
    std::vector<std::string> argv{KAVREL_EXECUTABLE};
    const auto arguments = FullRun(manifest_, root, 8);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = kavrel::testing::RunProcess(argv, temp_.Path());
    ASSERT_EQ(result.ExitCode, 0) << result.StdOut << result.StdErr;
    EXPECT_EQ(result.StdErr, "");
    // Not a terminal: plain lines only, no progress redrawing.
    EXPECT_EQ(result.StdOut.find('\r'), std::string::npos);
    EXPECT_TRUE(result.StdOut.find("[kavrel] Translation completed at ") != std::string::npos);
    const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(root / "base_translation_output.json");
    EXPECT_EQ(core::output::TranslationSourceBundle::Read(root / "bundle.bin").Entries().size(), metadata.Functions.size());
    EXPECT_EQ(Tree(root / "functions").size(), metadata.Functions.size());
}

// The console of the example project as a user sees it (the real executable, from the repository
// root), a first run and a second one that finds everything in place, with the times of day, the
// durations and the thread count (4, or fewer on a smaller machine) masked and the paths written as
// {source} and {out}.
TEST_F(TranslateRecursive, ExampleProjectConsoleMatchesTheGolden) {
    const fs::path source = fs::path(KAVREL_SOURCE_DIR).lexically_normal();
    const fs::path out = temp_.Path() / "example";
    const auto mask = [&](std::string text) {
        for (const auto& [path, marker] : {std::pair{out.string(), "{out}"}, std::pair{source.string(), "{source}"}}) {
            for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
                text.replace(at, path.size(), marker);
            }
        }
        text = std::regex_replace(text, std::regex("(\\[kavrel\\] phase '[^'\n]*': )[0-9]+\\.[0-9]s \\(t=[0-9]+\\.[0-9]s\\)\n"),
                                  "$1<s> (t=<s>)\n");
        text = std::regex_replace(text, std::regex("(\\[kavrel\\] (Starting translation|Translation completed) at )"
                                                   "[0-9]{2}:[0-9]{2}:[0-9]{2}"),
                                  "$1<time>");
        text = std::regex_replace(text, std::regex("(, total time: )[0-9]+\\.[0-9]{2}( seconds\n)"), "$1<s>$2");
        text = std::regex_replace(text, std::regex("(\\[kavrel\\] Using up to )[0-9]+( worker thread)"), "$1<n>$2");
        return text;
    };
    std::string console;
    for (const char* run : {"first run", "second run"}) {
        const std::vector<std::string> argv{KAVREL_EXECUTABLE,
                                            "translate-recursive",
                                            "0x80003100",
                                            "--project",
                                            "projects/dovra/recomp.yml",
                                            "--outdir",
                                            (out / "functions").string(),
                                            "--output-metadata",
                                            (out / "base_translation_output.json").string(),
                                            "--production-source-bundle",
                                            (out / "bundle.bin").string(),
                                            "--threads",
                                            "4",
                                            "--prune-stale"};
        const auto result = kavrel::testing::RunProcess(argv, source);
        ASSERT_EQ(result.ExitCode, 0) << result.StdOut << result.StdErr;
        console += std::string("== ") + run + ", standard output\n" + mask(result.StdOut);
        console += std::string("== ") + run + ", standard error\n" + mask(result.StdErr);
    }

    const fs::path golden = source / "tests" / "cli" / "golden" / "translate_recursive_console.golden";
    if (const char* update = std::getenv("KAVREL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        fs::create_directories(golden.parent_path());
        WriteTextFile(golden, console);
        GTEST_SKIP() << "console golden written to " << golden;
    }
    ASSERT_TRUE(fs::exists(golden)) << "missing " << golden;
    EXPECT_EQ(console, ReadTextFile(golden)) << "regenerate with KAVREL_UPDATE_GOLDEN=1 and review the diff";
}

// Runs the real executable with the given arguments from `directory`.
kavrel::testing::ProcessResult RunExecutable(const std::vector<std::string>& arguments, const fs::path& directory) {
    std::vector<std::string> argv{KAVREL_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return kavrel::testing::RunProcess(argv, directory);
}

bool HasTemporary(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) return true;
    }
    return false;
}

// A run stopped at its n-th rename (killed, interrupted, terminated, or the rename failing with
// EIO), for every rename of a run that changes a function file, the bundle and the metadata and
// prunes a stale file: the metadata on disk is the previous run's or the new one, the bundle it
// names and every function file it lists hold exactly that run's bytes, a signal or a failure
// leaves no temporary and no bundle that no metadata names, and the next run ends with exactly the
// outputs of an uninterrupted one (what a kill left is removed at its start).
TEST_F(TranslateRecursive, EveryRenamePointLeavesConsistentOutputs) {
    // The whole program; under AddressSanitizer, whose unoptimised runs take five times as long, a
    // slice of it: put_name as the entry, and a map of it and two functions nothing it calls reaches
    // (guest_park, memcpy). The slice has every rename point but the replacement of a changed
    // function file (_start, whose text changes with guest_park), which the other builds cover.
    const bool slice = kavrel::testing::AddressSanitizerBuild;
    const std::string entry = slice ? "0x80003400" : "0x80003100";
    std::string fullMap;
    for (const std::string& line : Lines(ReadTextFile(GuestFixture::FunctionMapPath()))) {
        if (!slice || line.starts_with("80003400 ") || line.starts_with("80003160 ") || line.starts_with("800052F4 ")) {
            fullMap += line + "\n";
        }
    }
    const auto run = [&](const fs::path& manifest, const fs::path& root, std::vector<std::string> extra = {}) {
        return FullRun(manifest, root, 4, std::move(extra), entry);
    };
    const auto withMap = [&](const std::string& map, const std::string& name) {
        fs::create_directories(temp_.Path() / name);
        WriteTextFile(temp_.Path() / name / "guest.map", map);
        return WriteManifest(temp_.Path() / name, temp_.Path() / name / "guest.map", entry);
    };

    // Two functions that only the map seeds: the previous run lacks one, the next run the other.
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt, entry);
    ASSERT_EQ(RunKavrel(run(noMapManifest, temp_.Path() / "nomap")).ExitCode, 0);
    const auto reached = Tree(temp_.Path() / "nomap" / "functions");
    ASSERT_EQ(RunKavrel(run(withMap(fullMap, "fullmap"), temp_.Path() / "full")).ExitCode, 0);
    std::vector<std::string> seededOnly;
    for (const auto& [name, text] : Tree(temp_.Path() / "full" / "functions")) {
        if (!reached.contains(name)) seededOnly.push_back(name.substr(5, 8));
    }
    ASSERT_GE(seededOnly.size(), 2u);
    const auto mapWithout = [&](const std::string& address, const std::string& name) {
        std::string map;
        for (const std::string& line : Lines(fullMap)) {
            if (!core::StartsWithOrdinalIgnoreCase(line, address)) map += line + "\n";
        }
        return withMap(map, name);
    };
    const fs::path previousManifest = mapWithout(seededOnly[0], "previous");
    const fs::path nextManifest = mapWithout(seededOnly[1], "next");

    const fs::path previous = temp_.Path() / "previous-out";
    ASSERT_EQ(RunKavrel(run(previousManifest, previous)).ExitCode, 0);
    const auto previousTree = Tree(previous);
    const auto nextRun = [&](const fs::path& root) {
        return RunExecutable(run(nextManifest, root, {"--prune-stale"}), temp_.Path());
    };
    const fs::path reference = temp_.Path() / "reference-out";
    fs::copy(previous, reference, fs::copy_options::recursive);
    const auto uninterrupted = nextRun(reference);
    ASSERT_EQ(uninterrupted.ExitCode, 0) << uninterrupted.StdOut << uninterrupted.StdErr;
    ASSERT_TRUE(HasLine(uninterrupted.StdOut, "[kavrel] Pruned 1 stale generated file(s).")) << uninterrupted.StdOut;
    const auto nextTree = Tree(reference);
    ASSERT_NE(nextTree.at("base_translation_output.json"), previousTree.at("base_translation_output.json"));

    const std::string nextBundle =
        *core::output::BaseTranslationOutputMetadataFile::Read(reference / "base_translation_output.json").SourceBundlePath;
    ASSERT_FALSE(previousTree.contains(nextBundle));

    // The names whose content differs from the uninterrupted run's (not the contents: printing
    // those is slow). A stale file of the previous run may stay when the kill came after the
    // metadata commit and before pruning: the next run's metadata no longer lists it, so it is
    // kept as a file this tool cannot tell from the user's.
    const auto differences = [&](const fs::path& root) {
        std::vector<std::string> names;
        const auto tree = Tree(root);
        for (const auto& [name, text] : tree) {
            const bool next = nextTree.contains(name) && nextTree.at(name) == text;
            const bool keptStale = !nextTree.contains(name) && name.starts_with("functions/") &&
                                   previousTree.contains(name) && previousTree.at(name) == text;
            if (!next && !keptStale) names.push_back(name);
        }
        for (const auto& [name, text] : nextTree) {
            if (!tree.contains(name)) names.push_back(name);
        }
        return names;
    };

    // The metadata is one of the two runs', and what it names is that run's.
    const auto expectConsistent = [&](const fs::path& root) {
        const std::string text = ReadTextFile(root / "base_translation_output.json");
        const bool isNext = text == nextTree.at("base_translation_output.json");
        ASSERT_TRUE(isNext || text == previousTree.at("base_translation_output.json"));
        const auto& tree = isNext ? nextTree : previousTree;
        const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(root / "base_translation_output.json");
        ASSERT_TRUE(metadata.SourceBundlePath.has_value());
        EXPECT_EQ(ReadTextFile(root / *metadata.SourceBundlePath), tree.at(*metadata.SourceBundlePath));
        // Function files are replaced one by one before the metadata (a changed one then no longer
        // matches the previous metadata, which the shard step reports), but none it lists is gone.
        for (const auto& function : metadata.Functions) {
            const std::string relative = "functions/" + fs::path(function.RelativePath).filename().string();
            ASSERT_TRUE(fs::exists(root / relative)) << relative;
            const std::string text = ReadTextFile(root / relative);
            EXPECT_TRUE(text == tree.at(relative) || (nextTree.contains(relative) && text == nextTree.at(relative)))
                << relative;
        }
    };

    struct Action {
        const char* Name;
        int ExitCode;  // 0: a failure of the run's own (any other status)
    };
    for (const Action action : {Action{"kill", 128 + 9}, Action{"eio", 0}, Action{"interrupt", 130},
                                Action{"terminate", 143}}) {
        int renames = 0;
        for (int at = 1;; ++at) {
            ASSERT_LE(at, 200) << "the run never ends";
            SCOPED_TRACE(std::string(action.Name) + " at rename " + std::to_string(at));
            const fs::path root = temp_.Path() / (std::string(action.Name) + "-" + std::to_string(at));
            fs::copy(previous, root, fs::copy_options::recursive);
            kavrel::testing::ProcessResult stopped;
            {
                const kavrel::testing::ScopedEnvironment fault("KAVREL_FAULT_AT_RENAME",
                                                               std::to_string(at) + ":" + action.Name);
                stopped = nextRun(root);
            }
            if (stopped.ExitCode == 0) {
                EXPECT_EQ(differences(root), std::vector<std::string>{});
                fs::remove_all(root);
                break;
            }
            ++renames;
            if (action.ExitCode != 0) {
                EXPECT_EQ(stopped.ExitCode, action.ExitCode) << stopped.StdOut << stopped.StdErr;
            } else {
                EXPECT_TRUE(stopped.ExitCode != 130 && stopped.ExitCode != 137 && stopped.ExitCode != 143)
                    << stopped.ExitCode;
                EXPECT_NE(stopped.StdOut.find("Input/output error."), std::string::npos) << stopped.StdOut;
            }
            expectConsistent(root);
            if (std::string(action.Name) != "kill") {
                EXPECT_FALSE(HasTemporary(root));
                // The new bundle exists only once the metadata naming it does.
                const bool committed = ReadTextFile(root / "base_translation_output.json") ==
                                       nextTree.at("base_translation_output.json");
                EXPECT_EQ(fs::exists(root / nextBundle), committed);
            }
            const auto rerun = nextRun(root);
            ASSERT_EQ(rerun.ExitCode, 0) << rerun.StdOut << rerun.StdErr;
            EXPECT_EQ(differences(root), std::vector<std::string>{});
            fs::remove_all(root);
        }
        // The function file, the bundle, the metadata and the bundle's final name at the least.
        EXPECT_GE(renames, 4) << action.Name;
    }
}

// A second run on a folder that a run is writing stops at once and says so.
TEST_F(TranslateRecursive, SecondRunOnTheSameFolderIsRefused) {
    const fs::path root = temp_.Path() / "out";
    fs::create_directories(root / "functions");
    const core::output::OutputLock held(root / "functions");
    const auto refused = RunExecutable(FullRun(manifest_, root, 4), temp_.Path());
    EXPECT_NE(refused.ExitCode, 0);
    EXPECT_NE((refused.StdOut + refused.StdErr).find("another kavrel run is writing " + (root / "functions").string()),
              std::string::npos)
        << refused.StdOut << refused.StdErr;
    EXPECT_TRUE(fs::is_empty(root / "functions"));
}

// A file size limit (ulimit -f) makes the write fail through the writer's own error path, with
// one line naming the file, instead of killing the process and leaving its temporary.
TEST_F(TranslateRecursive, FileSizeLimitIsAnErrorNamingTheFile) {
    const fs::path root = temp_.Path() / "out";
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto limited = RunExecutable(FullRun(manifest_, root, 4), temp_.Path());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(limited.ExitCode, 3) << limited.StdOut << limited.StdErr;
    EXPECT_NE(limited.StdOut.find("File too large."), std::string::npos) << limited.StdOut;
    EXPECT_FALSE(HasTemporary(root));
}

}  // namespace
}  // namespace kavrel::cli
