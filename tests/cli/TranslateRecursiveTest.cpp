// "translate-recursive" end to end over the guest fixture program: what it writes (function
// files, metadata, source bundle), that every output is the same at 1 and 8 threads, that a second
// run touches nothing, that stale pruning removes exactly what a changed map no longer produces
// and nothing it cannot prove unedited, that a failure leaves neither a bundle nor a temporary file
// behind, that a kill, a signal or a failed rename at any point leaves one whole translation, that
// an interrupted run keeps what it printed, that a second run on the same folder is refused while
// one is writing, and the whole console of the example project, line for line, against a golden
// file.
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
#include "support/ErrorAssertions.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"
#include "support/Sanitizers.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// A manifest in `directory` over the guest fixture (or a copy of its DOL), with the given function
// map (none: no map).
fs::path WriteManifest(const fs::path& directory, const std::optional<fs::path>& map,
                       const std::string& entry = "0x80003100", const fs::path& dol = GuestFixture::DolPath()) {
    std::string text =
        "schema_version: 1\n"
        "workspace_root: .\n"
        "project:\n  id: dovra\n  display_name: Dovra guest test program\n"
        "memory:\n  base: 0x80000000\n  size: 0x1800000\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
        "inputs:\n  dol:\n    path: " +
        dol.string() +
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

std::map<std::string, fs::file_time_type> Times(const fs::path& root) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) times[fs::relative(entry.path(), root).generic_string()] = entry.last_write_time();
    }
    return times;
}

// The lines a run asked for `requested` threads opens with: the threads it may use (this process's
// CPU affinity, which the executables run here inherit), after a line saying so where it asked for
// more.
std::string ThreadLines(int requested) {
    const int processors = core::ProcessorCount();
    std::string lines;
    if (requested > processors) {
        lines = "[kavrel] --threads " + std::to_string(requested) + " is capped at the " + std::to_string(processors) +
                " processor(s) this run may use.\n";
    }
    return lines + "[kavrel] Using up to " + std::to_string(std::min(requested, processors)) + " worker thread(s).\n";
}

// The console without what legitimately differs between runs: times of day, durations, the
// thread count (and the line saying it was capped, on a machine with fewer processors) and the
// output root.
std::string Stable(std::string text, const fs::path& root) {
    const std::string rootText = root.string();
    for (std::size_t at = text.find(rootText); at != std::string::npos; at = text.find(rootText, at)) {
        text.replace(at, rootText.size(), "<root>");
    }
    text = std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "<time>");
    text = std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+s"), "<s>");
    text = std::regex_replace(text, std::regex("time: [0-9]+\\.[0-9]+ seconds"), "time: <t> seconds");
    text = std::regex_replace(text, std::regex("\\[kavrel\\] --threads [^\n]* is capped at [^\n]*\n"), "");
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

// What every translation of the guest program says on standard error: the indirect jump whose
// targets the walk could not determine, apply's tail call through a pointer (ProgramTranslatorTest
// has it alone).
const std::string ExampleJumpWarning =
    "[kavrel] Warning: 1 indirect jump(s) through CTR with targets the walk could not determine: func_80003C20 at "
    "0x80003C2C. A switch among them needs its cases in the function map (see \"Troubleshooting\" in the "
    "README).\n";

class TranslateRecursive : public ::testing::Test {
protected:
    TempDirectory temp_{"kavrel-translate"};
    fs::path manifest_ = WriteManifest(temp_.Path(), GuestFixture::FunctionMapPath());
};

// Returns and jumps that may leave a function with another stack pointer or link than it was called
// with are checked when they run, and named in no warning (tests/fixtures/nonlocal_return, the
// addresses its guest.syms'): hand_longjmp's return, reloading r1 and LR from a buffer, is checked;
// the leaf hand_setjmp is not; the only warning left is the one naming the jumps whose targets the
// walk could not determine. The same at one and four threads.
TEST_F(TranslateRecursive, ReturnsThatMayLeaveElsewhereAreCheckedWithoutAWarning) {
    const fs::path fixture = fs::path(KAVREL_FIXTURES_DIR) / "nonlocal_return";
    std::string text = ReadTextFile(fixture / "recomp.yml");
    text.replace(text.find("path: guest.dol"), 15, "path: " + (fixture / "guest.dol").string());
    text.replace(text.find("path: guest.map"), 15, "path: " + (fixture / "guest.map").string());
    WriteTextFile(temp_.Path() / "recomp.yml", text);
    std::vector<std::map<std::string, std::string>> trees;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        const fs::path root = temp_.Path() / std::to_string(threads);
        const RunResult result = RunKavrel(FullRun(temp_.Path() / "recomp.yml", root, threads));
        ASSERT_EQ(result.ExitCode, 0) << result.Error << result.Err;
        const std::vector<std::string> warnings = Lines(result.Err);
        ASSERT_EQ(warnings.size(), 1u) << result.Err;
        EXPECT_TRUE(warnings[0].starts_with("[kavrel] Warning: 8 indirect jump(s) through CTR")) << warnings[0];
        EXPECT_NE(ReadTextFile(root / "functions" / "func_8000473C.cpp").find("PPC_CheckReturn("), std::string::npos);
        EXPECT_EQ(ReadTextFile(root / "functions" / "func_8000471C.cpp").find("PPC_CheckReturn("), std::string::npos);
        trees.push_back(kavrel::testing::ReadTree(root / "functions"));
    }
    EXPECT_EQ(trees[0], trees[1]);
}

TEST_F(TranslateRecursive, ExampleProjectIsTheSameAtOneAndEightThreads) {
    const fs::path one = temp_.Path() / "one";
    const fs::path eight = temp_.Path() / "eight";
    const RunResult first = RunKavrel(FullRun(manifest_, one, 1));
    const RunResult second = RunKavrel(FullRun(manifest_, eight, 8));
    ASSERT_EQ(first.ExitCode, 0) << first.Error << first.Out;
    ASSERT_EQ(second.ExitCode, 0) << second.Error << second.Out;
    EXPECT_EQ(first.Err, ExampleJumpWarning);
    // Eight threads, or as many as this run may use (said first): on two processors one thread is
    // compared with two, on one two sequential runs.
    EXPECT_TRUE(first.Out.starts_with(ThreadLines(1))) << first.Out;
    EXPECT_TRUE(second.Out.starts_with(ThreadLines(8))) << second.Out;

    const auto filesOne = kavrel::testing::ReadTree(one);
    EXPECT_EQ(filesOne, kavrel::testing::ReadTree(eight));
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

// A second run that changes nothing leaves every output folder as it was: the same names (no
// temporary), bytes, files (inodes) and modification times.
TEST_F(TranslateRecursive, SecondRunChangesNothingAndTouchesNothing) {
    const fs::path root = temp_.Path() / "out";
    ASSERT_EQ(RunKavrel(FullRun(manifest_, root, 8)).ExitCode, 0);
    const auto snapshot = [&] {
        std::map<std::string, std::pair<std::string, std::uintmax_t>> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            files[fs::relative(entry.path(), root).generic_string()] = {
                entry.is_regular_file() ? ReadTextFile(entry.path()) : std::string(), status.st_ino};
        }
        return files;
    };
    const auto before = snapshot();
    const auto times = Times(root);
    const RunResult again = RunKavrel(FullRun(manifest_, root, 8));
    ASSERT_EQ(again.ExitCode, 0) << again.Error;
    const auto functionCount = Times(root / "functions").size();
    EXPECT_TRUE(HasLine(again.Out, "[kavrel] File writes: 0 updated, " + std::to_string(functionCount) + " unchanged."));
    EXPECT_TRUE(HasLine(again.Out, "[kavrel] Base translation metadata unchanged: " +
                                       (root / "base_translation_output.json").string()));
    const auto after = snapshot();
    std::vector<std::string> changed;  // the names only: the contents are long
    for (const auto& [name, file] : after) {
        if (!before.contains(name) || before.at(name) != file) changed.push_back(name);
    }
    for (const auto& [name, file] : before) {
        if (!after.contains(name)) changed.push_back(name);
    }
    EXPECT_EQ(changed, std::vector<std::string>{});
    EXPECT_TRUE(Times(root) == times);
}

// The command's own earlier outputs, known by their first lines: of an earlier format version, or
// re-encoded by a checkout or an editor (the other line end, a byte-order mark), each is replaced
// like any other.
TEST_F(TranslateRecursive, ItsOwnEarlierOutputsOfAnyVersionOrEncodingAreReplaced) {
    const fs::path root = temp_.Path() / "out";
    ASSERT_EQ(RunKavrel(FullRun(manifest_, root, 4)).ExitCode, 0);
    const fs::path metadata = root / "base_translation_output.json";
    const fs::path header = temp_.Path() / "generated" / "RuntimeConfig.h";
    const std::string version = "\"formatVersion\":2,";
    ASSERT_EQ(ReadTextFile(metadata).find(version), 40u) << ReadTextFile(metadata).substr(0, 80);
    const auto withLf = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* Name;
        fs::path File;
        std::function<std::string(const std::string&)> Change;
    };
    const Case cases[] = {
        {"metadata of an earlier version", metadata,
         [&version](std::string text) { return text.replace(40, version.size(), "\"formatVersion\":1,"); }},
        {"metadata with a byte-order mark", metadata, [&bom](const std::string& text) { return bom + text; }},
        {"header with a byte-order mark", header, [&bom](const std::string& text) { return bom + text; }},
        {"header with a byte-order mark and LF", header,
         [&](const std::string& text) { return bom + withLf(text); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string current = ReadTextFile(c.File);
        WriteTextFile(c.File, c.Change(current));
        const RunResult again = RunKavrel(FullRun(manifest_, root, 4));
        EXPECT_EQ(again.ExitCode, 0) << again.Error << again.Err;
        if (c.File == metadata) {
            EXPECT_TRUE(HasLine(again.Out, "[kavrel] Updated base translation metadata: " + metadata.string()))
                << again.Out;
        }
        EXPECT_EQ(ReadTextFile(c.File), current);
    }
}

TEST_F(TranslateRecursive, PruneStaleRemovesWhatAChangedMapNoLongerProducesAndNothingElse) {
    // Functions that only the map seeds: those a run without a map does not produce.
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt);
    ASSERT_EQ(RunKavrel(FullRun(noMapManifest, temp_.Path() / "nomap", 4)).ExitCode, 0);
    const auto reached = kavrel::testing::ReadTree(temp_.Path() / "nomap" / "functions");

    const fs::path root = temp_.Path() / "out";
    ASSERT_EQ(RunKavrel(FullRun(manifest_, root, 4)).ExitCode, 0);
    const auto full = kavrel::testing::ReadTree(root / "functions");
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
    EXPECT_EQ(kavrel::testing::ReadTree(root / "functions"), expected);
}

// Without the previous run's metadata nothing records what a function file held when it was
// generated, so nothing proves it unedited: "--prune-stale" deletes nothing, says how many files it
// kept and names the first, and a file the user changed is still there as the user left it.
TEST_F(TranslateRecursive, PruneStaleWithoutPreviousMetadataDeletesNothing) {
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt);
    const auto withoutMetadata = [](const fs::path& manifest, const fs::path& root, std::vector<std::string> extra) {
        std::vector<std::string> arguments{"translate-recursive", "0x80003100",      "--project", manifest.string(),
                                           "--outdir",            (root).string(), "--threads", "4"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    ASSERT_EQ(RunKavrel(withoutMetadata(noMapManifest, temp_.Path() / "nomap" / "functions", {})).ExitCode, 0);
    const auto reached = kavrel::testing::ReadTree(temp_.Path() / "nomap" / "functions");
    const fs::path root = temp_.Path() / "functions";
    ASSERT_EQ(RunKavrel(withoutMetadata(manifest_, root, {})).ExitCode, 0);
    const auto full = kavrel::testing::ReadTree(root);
    std::vector<std::string> seededOnly;
    for (const auto& [name, text] : full) {
        if (!reached.contains(name)) seededOnly.push_back(name);
    }
    ASSERT_GE(seededOnly.size(), 2u);

    // The user fixes one of two functions by hand; a changed map then no longer produces either.
    const std::string edited = seededOnly[1];
    WriteTextFile(root / edited, full.at(edited) + "// my fix\r\n");
    std::string map;
    for (const std::string& line : Lines(ReadTextFile(GuestFixture::FunctionMapPath()))) {
        if (!core::StartsWithOrdinalIgnoreCase(line, seededOnly[0].substr(5, 8)) &&
            !core::StartsWithOrdinalIgnoreCase(line, edited.substr(5, 8))) {
            map += line + "\n";
        }
    }
    fs::create_directories(temp_.Path() / "changed");
    WriteTextFile(temp_.Path() / "changed" / "guest.map", map);
    const fs::path changed = WriteManifest(temp_.Path() / "changed", temp_.Path() / "changed" / "guest.map");

    const RunResult pruned = RunKavrel(withoutMetadata(changed, root, {"--prune-stale"}));
    ASSERT_EQ(pruned.ExitCode, 0) << pruned.Error << pruned.Out;
    EXPECT_TRUE(HasLine(pruned.Out, "[kavrel] Pruned 0 stale generated file(s).")) << pruned.Out;
    EXPECT_EQ(pruned.Err, "[kavrel] Warning: kept 2 file(s) that look generated but that this run did not write, "
                          "first " +
                              (root / seededOnly[0]).string() +
                              ": without the previous run's metadata nothing proves them unedited, so only files "
                              "listed in it (--output-metadata) are pruned\n" + ExampleJumpWarning);
    EXPECT_EQ(ReadTextFile(root / edited), full.at(edited) + "// my fix\r\n");
    EXPECT_EQ(ReadTextFile(root / seededOnly[0]), full.at(seededOnly[0]));
}

// Without metadata and without pruning, a function removed from the map keeps its file, which a
// build graph from metadata that lists it still compiles: the run says so in one warning counting
// such files and naming the first (the same at any thread count), and deletes nothing. A user's own
// file is not counted, nor a copy of a function file in a subfolder (a backup), which no metadata of
// a translation lists; with the metadata (the control) the run says nothing new.
TEST_F(TranslateRecursive, RunWithoutMetadataNamesTheGeneratedFilesItDidNotWrite) {
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt);
    const fs::path seed = temp_.Path() / "seed";
    const auto withoutMetadata = [](const fs::path& manifest, const fs::path& functions, int threads) {
        return std::vector<std::string>{"translate-recursive", "0x80003100", "--project", manifest.string(),
                                        "--outdir", functions.string(), "--threads", std::to_string(threads)};
    };
    ASSERT_EQ(RunKavrel(withoutMetadata(noMapManifest, temp_.Path() / "nomap" / "functions", 4)).ExitCode, 0);
    const auto reached = kavrel::testing::ReadTree(temp_.Path() / "nomap" / "functions");
    const RunResult full = RunKavrel(withoutMetadata(manifest_, seed, 4));
    ASSERT_EQ(full.ExitCode, 0) << full.Error << full.Out;
    ASSERT_EQ(full.Err, ExampleJumpWarning);
    std::vector<std::string> seededOnly;
    for (const auto& [name, text] : kavrel::testing::ReadTree(seed)) {
        if (!reached.contains(name)) seededOnly.push_back(name);
    }
    ASSERT_GE(seededOnly.size(), 2u);
    // A map without the first two functions only it seeds, and a file of the user's beside them.
    std::string map;
    for (const std::string& line : Lines(ReadTextFile(GuestFixture::FunctionMapPath()))) {
        if (!core::StartsWithOrdinalIgnoreCase(line, seededOnly[0].substr(5, 8)) &&
            !core::StartsWithOrdinalIgnoreCase(line, seededOnly[1].substr(5, 8))) {
            map += line + "\n";
        }
    }
    fs::create_directories(temp_.Path() / "changed");
    WriteTextFile(temp_.Path() / "changed" / "guest.map", map);
    const fs::path changed = WriteManifest(temp_.Path() / "changed", temp_.Path() / "changed" / "guest.map");
    WriteTextFile(seed / "notes.cpp", "// my own notes\n");
    const std::string backup = "backup/" + seededOnly[0];
    fs::create_directories(seed / "backup");
    fs::copy_file(seed / seededOnly[0], seed / backup);
    const auto before = kavrel::testing::ReadTree(seed);

    const auto warning = [&](const fs::path& functions) {
        return "[kavrel] Warning: left 2 file(s) that look generated but that this run did not write, first " +
               (functions / seededOnly[0]).string() +
               ": a build graph emitted from metadata that lists them still compiles them; to delete them, run "
               "again with --output-metadata naming that metadata and --prune-stale (only files it lists are "
               "pruned; delete others by hand)\n";
    };
    struct Case {
        const char* Name;
        fs::path Manifest;
        std::vector<std::string> Extra;
        int Threads;
        bool Warns;
    };
    const std::vector<Case> cases{
        {"a function removed from the map, one thread", changed, {}, 1, true},
        {"a function removed from the map, eight threads", changed, {}, 8, true},
        // Controls: every generated file written by the run; the metadata lists what the run wrote.
        {"every file written by the run", manifest_, {}, 4, false},
        {"with --output-metadata", changed, {"--output-metadata", "metadata.json"}, 4, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path functions = temp_.Path() / ("row" + std::to_string(index++)) / "functions";
        fs::create_directories(functions.parent_path());
        fs::copy(seed, functions, fs::copy_options::recursive);
        auto arguments = withoutMetadata(c.Manifest, functions, c.Threads);
        for (const std::string& extra : c.Extra) {
            arguments.push_back(extra == "metadata.json" ? (functions.parent_path() / extra).string() : extra);
        }
        const RunResult run = RunKavrel(arguments);
        ASSERT_EQ(run.ExitCode, 0) << run.Error << run.Out;
        EXPECT_EQ(run.Err, (c.Warns ? warning(functions) : "") + ExampleJumpWarning);
        // Nothing is deleted.
        for (const std::string& name : {seededOnly[0], seededOnly[1], std::string("notes.cpp"), backup}) {
            EXPECT_EQ(ReadTextFile(functions / name), before.at(name)) << name;
        }
    }
}

// The runtime's sources registering one address twice end the run before any output, whether no
// index was written yet or the index predates the second registration (rescanned as stale), with
// emit-native-index's line.
TEST_F(TranslateRecursive, AnAddressTheRuntimesSourcesRegisterTwiceEndsTheRunBeforeAnyOutput) {
    const fs::path sources = temp_.Path() / "runtime" / "src";
    fs::create_directories(sources);
    WriteTextFile(sources / "a.cpp", "REGISTER_NATIVE_FUNCTION(0x80003400, F);\n");
    const std::string error = "[kavrel] Error: guest address 0x80003400 is registered twice by the runtime's sources in " +
                              sources.string() +
                              ": F (a.cpp:1) and G (b.cpp:1), which the build compiles together: which one runs "
                              "would depend on the order the program starts them in; keep one of the two, or put "
                              "them in the branches of one #if (#ifdef X ... #else ... #endif) so that only one is "
                              "compiled.";
    const fs::path index = temp_.Path() / "runtime" / "native-index.json";
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a stale index" : "no index");
        if (stale) {
            fs::remove(sources / "b.cpp");
            const auto written = kavrel::testing::RunProcess(
                {KAVREL_EXECUTABLE, "emit-native-index", "--project", manifest_.string(), "--out", index.string()},
                temp_.Path());
            ASSERT_EQ(written.ExitCode, 0) << written.StdErr;
        }
        WriteTextFile(sources / "b.cpp", "REGISTER_NATIVE_FUNCTION(0x80003400, G);\n");
        const auto before = kavrel::testing::ReadTree(temp_.Path());
        const auto result = kavrel::testing::RunProcess(
            {KAVREL_EXECUTABLE, "translate-recursive", "0x80003100", "--project", manifest_.string(), "--output-metadata",
             (temp_.Path() / "generated" / "m.json").string()},
            temp_.Path());
        EXPECT_EQ(result.ExitCode, 3);
        // The error line once, where the failed run's own lines end, and not again on standard error.
        EXPECT_EQ(result.StdErr, stale ? "[kavrel] ignoring native index " + index.string() +
                                             " (native sources changed); scanning " + sources.string() + "\n"
                                       : std::string());
        EXPECT_TRUE(result.StdOut.ends_with(error + "\n")) << result.StdOut;
        EXPECT_EQ(result.StdOut.find(error), result.StdOut.rfind(error)) << result.StdOut;
        EXPECT_EQ(kavrel::testing::ReadTree(temp_.Path()), before);
    }
}

TEST_F(TranslateRecursive, FailedEmissionLeavesNoBundleNoTemporaryAndTheOldMetadata) {
    const fs::path root = temp_.Path() / "out";
    fs::create_directories(root / "functions" / "func_80003400.cpp");  // a directory where a file must go
    // An earlier run's outputs, as far as their first bytes tell (another file is refused first).
    const std::string oldBundle = "ZULSRC01 old bundle";
    const std::string oldMetadata = "{\"format\":\"zul-base-translation-output\", old metadata";
    WriteTextFile(root / "bundle.bin", oldBundle);
    WriteTextFile(root / "base_translation_output.json", oldMetadata);
    const RunResult failed = RunKavrel(FullRun(manifest_, root, 8));
    EXPECT_TRUE(failed.Threw);
    const auto lines = Lines(failed.Out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("[kavrel] Translation failed at ")) << failed.Out;
    EXPECT_TRUE(lines.back().starts_with("[kavrel] Error: ")) << failed.Out;
    EXPECT_EQ(ReadTextFile(root / "bundle.bin"), oldBundle);
    EXPECT_EQ(ReadTextFile(root / "base_translation_output.json"), oldMetadata);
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
    EXPECT_EQ(kavrel::testing::ReadTree(temp_.Path() / "buffered"), kavrel::testing::ReadTree(temp_.Path() / "bounded"));
}

// A start outside the program's code, an output that would replace an input or another output, or
// one that cannot be written, fails before anything is discovered: one error line naming the paths
// and where they came from, every input byte for byte as it was, and nothing written, the function
// folder not even made.
TEST_F(TranslateRecursive, StartAndOutputsAreCheckedFirst) {
    const fs::path root = temp_.Path() / "out";
    const fs::path file = temp_.Path() / "file";
    WriteTextFile(file, "");
    // A project of its own over copies of the program and its map, which the cases try to replace.
    const fs::path own = temp_.Path() / "own";
    fs::create_directories(own);
    const fs::path dol = own / "guest.dol";
    const fs::path map = own / "guest.map";
    fs::copy_file(GuestFixture::DolPath(), dol);
    fs::copy_file(GuestFixture::FunctionMapPath(), map);
    const fs::path ownManifest = WriteManifest(own, map, "0x80003100", dol);
    fs::create_hard_link(dol, own / "hard.json");
    fs::create_symlink(dol, own / "link.json");
    fs::create_directory_symlink(own, own / "alias");
    // A link to a folder two below own: its "../.." is own, where ".." taken as text climbs above own.
    fs::create_directories(own / "deep" / "inner");
    fs::create_directory_symlink(own / "deep" / "inner", own / "inner-link");
    // A link named like a function file in a function folder of its own, to a file of the user's.
    WriteTextFile(own / "notes.txt", "my notes\n");
    fs::create_directories(own / "funcs");
    fs::create_symlink(own / "notes.txt", own / "funcs" / "func_80003100.cpp");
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
    // A map line, unlike an address given on the command line, is the porter's to mend.
    const std::string fixLine = " Fix that line of the map, or remove it.";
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
    // Special files as outputs: each would be replaced by a regular file (a device too, as root).
    using kavrel::testing::SpecialFile;
    const fs::path special = temp_.Path() / "special";
    fs::create_directories(special);
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(special / "fifo", SpecialFile::Fifo));
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(special / "socket", SpecialFile::Socket));
    const bool device = kavrel::testing::MakeSpecialFile(special / "device", SpecialFile::CharacterDevice);
    fs::create_symlink(special / "fifo", special / "fifo-link");
    const fs::path fifoHeaderManifest = temp_.Path() / "fifo-header" / "recomp.yml";
    fs::create_directories(fifoHeaderManifest.parent_path());
    std::string fifoHeaderText = ReadTextFile(manifest_);
    fifoHeaderText.replace(fifoHeaderText.find("RuntimeConfig.h"), 15, (special / "fifo").string());
    WriteTextFile(fifoHeaderManifest, fifoHeaderText);
    // A map named like a temporary of a function file, in the function folder: the run would remove
    // it as a killed run's leftover.
    const fs::path temporaryNamed = own / "tmpfuncs" / "func_80003100.cpp.tmp.0123456789abcdef0123456789abcdef";
    fs::create_directories(temporaryNamed.parent_path());
    fs::copy_file(GuestFixture::FunctionMapPath(), temporaryNamed);
    const fs::path temporaryNamedManifest = WriteManifest(temp_.Path() / "tmpmap", temporaryNamed);
    // Files where an output goes that are not what the run writes there: a user's, or another
    // format of ours (an empty bundle: the magic, version 1, no entries; a metadata head).
    const fs::path emptyBundle = own / "empty-bundle.bin";
    WriteTextFile(emptyBundle, std::string("ZULSRC01\x01\0\0\0\0\0\0\0", 16));
    const fs::path metadataHead = own / "meta.json";
    WriteTextFile(metadataHead, "{\"format\":\"zul-base-translation-output\",\"formatVersion\":2}\r\n");
    const fs::path userHeader = temp_.Path() / "user" / "config.h";
    fs::create_directories(userHeader.parent_path());
    WriteTextFile(userHeader, "#pragma once\n#define MINE 1\n");
    const fs::path userHeaderManifest = temp_.Path() / "user" / "recomp.yml";
    std::string userHeaderText = ReadTextFile(manifest_);
    userHeaderText.replace(userHeaderText.find("RuntimeConfig.h"), 15, userHeader.string());
    WriteTextFile(userHeaderManifest, userHeaderText);
    // A user's header that opens as many generators' files do, and as the runtime header does.
    const fs::path lookalikeHeader = temp_.Path() / "lookalike" / "audio.h";
    fs::create_directories(lookalikeHeader.parent_path());
    WriteTextFile(lookalikeHeader, "// AUTO-GENERATED for the audio engine by mkaudio.py\n// Hand-tuned below.\n"
                                   "#pragma once\n#define MIX_GAIN 3\n");
    const fs::path lookalikeHeaderManifest = temp_.Path() / "lookalike" / "recomp.yml";
    std::string lookalikeHeaderText = ReadTextFile(manifest_);
    lookalikeHeaderText.replace(lookalikeHeaderText.find("RuntimeConfig.h"), 15, lookalikeHeader.string());
    WriteTextFile(lookalikeHeaderManifest, lookalikeHeaderText);
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;  // the start address, then options
        std::string Error;
        fs::path Manifest;
        // Only the start of the message: the reason a system folder refuses depends on the user.
        bool Prefix = false;
    };
    const auto same = [](const std::string& output, const fs::path& path, const std::string& input,
                         const fs::path& inputPath, const std::string& noun = "file") {
        return output + " '" + path.string() + "' is the same " + noun + " as " + input + " '" + inputPath.string() +
               "'; choose another path.";
    };
    const std::string functions = (root / "functions").string();
    const auto notAFile = [](const std::string& option, const fs::path& path, const std::string& kind) {
        return option + " '" + path.string() + "' cannot be written: it is a " + kind + ", not a regular file.";
    };
    const auto tooLong = [](const std::string& option, const fs::path& path, int bytes) {
        return option + " '" + path.string() + "' cannot be written: the names the run creates beside it, of up to " +
               std::to_string(bytes) + " bytes, are too long there (File name too long).";
    };
    const auto notWritten = [](const std::string& option, const fs::path& path, const std::string& format) {
        return option + " '" + path.string() + "' exists and is not " + format + "; choose another path.";
    };
    const fs::path longMetadata = root / std::string(240, 'm');
    const fs::path longBundle = root / std::string(230, 'b');
    std::vector<Case> cases = {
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
        {"MapEntryInTheData", {"0x80003100"}, "Function map entry 0x80006E20 at " + dataMap + ":4" + text + fixLine,
         dataManifest},
        {"MapEntryInTheBss", {"0x80003100"}, "Function map entry 0x80006EA0 at " + bssMap + ":5" + text + fixLine,
         bssManifest},
        {"MapEntryMisaligned", {"0x80003100"},
         "Function map entry 0x80003401 at " + misalignedMap + ":4" + misaligned + fixLine, misalignedMapManifest},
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
        // Inputs given as outputs.
        {"MetadataIsTheDol", {"0x80003100", "--output-metadata", dol.string()},
         same("--output-metadata", dol, "inputs.dol.path", dol), ownManifest},
        {"MetadataIsTheManifest", {"0x80003100", "--output-metadata", ownManifest.string()},
         same("--output-metadata", ownManifest, "--project", ownManifest), ownManifest},
        {"BundleIsTheFunctionMap", {"0x80003100", "--production-source-bundle", map.string()},
         same("--production-source-bundle", map, "translation.function_map.path", map), ownManifest},
        {"MetadataIsTheNativeIndex", {"0x80003100", "--output-metadata", (own / "runtime/native-index.json").string()},
         same("--output-metadata", own / "runtime/native-index.json", "runtime.native_index",
              own / "runtime/native-index.json"),
         ownManifest},
        {"FunctionFolderIsTheNativeSources", {"0x80003100", "--outdir", (own / "runtime/src").string()},
         same("--outdir", own / "runtime/src", "runtime.native_registration_root", own / "runtime/src", "folder"),
         ownManifest},
        {"MetadataIsAHardLinkToTheDol", {"0x80003100", "--output-metadata", (own / "hard.json").string()},
         same("--output-metadata", own / "hard.json", "inputs.dol.path", dol), ownManifest},
        {"MetadataIsASymbolicLinkToTheDol", {"0x80003100", "--output-metadata", (own / "link.json").string()},
         same("--output-metadata", own / "link.json", "inputs.dol.path", dol), ownManifest},
        {"MetadataIsTheDolThroughALinkedFolder",
         {"0x80003100", "--output-metadata", (own / "alias" / "sub" / ".." / "guest.dol").string()},
         same("--output-metadata", own / "alias" / "guest.dol", "inputs.dol.path", dol), ownManifest},
        {"MetadataIsTheDolThroughALinkAndItsParents",
         {"0x80003100", "--output-metadata", (own / "inner-link" / ".." / ".." / "guest.dol").string()},
         same("--output-metadata", dol, "inputs.dol.path", dol), ownManifest},
        // Outputs on each other.
        {"MetadataIsTheBundle",
         {"0x80003100", "--output-metadata", (root / "x").string(), "--production-source-bundle", (root / "x").string()},
         same("--production-source-bundle", root / "x", "--output-metadata", root / "x"), ownManifest},
        {"MetadataInsideTheBundle",
         {"0x80003100", "--output-metadata", (root / "x" / "meta.json").string(), "--production-source-bundle",
          (root / "x").string()},
         "--output-metadata '" + (root / "x" / "meta.json").string() + "' lies inside --production-source-bundle '" +
             (root / "x").string() + "', which this run writes as a file; choose another path.",
         ownManifest},
        {"MetadataIsTheFunctionFolder", {"0x80003100", "--output-metadata", functions},
         same("--output-metadata", functions, "--outdir", functions, "path"), ownManifest},
        {"BundleNamedLikeAFunctionFile",
         {"0x80003100", "--production-source-bundle", (root / "functions" / "func_80003100.cpp").string()},
         "--production-source-bundle '" + functions + "/func_80003100.cpp' has a name that --outdir '" + functions +
             "' writes or removes (func_XXXXXXXX.cpp); choose another path.",
         ownManifest},
        {"MetadataIsALinkNamedLikeAFunctionFile",
         {"0x80003100", "--outdir", (own / "funcs").string(), "--output-metadata",
          (own / "funcs" / "func_80003100.cpp").string()},
         "--output-metadata '" + (own / "funcs" / "func_80003100.cpp").string() + "' has a name that --outdir '" +
             (own / "funcs").string() + "' writes or removes (func_XXXXXXXX.cpp); choose another path.",
         ownManifest},
        {"MetadataNamedLikeTheBundlesCopy",
         {"0x80003100", "--output-metadata", (root / "bundle.bin.0123456789abcdef").string(),
          "--production-source-bundle", (root / "bundle.bin").string()},
         "--output-metadata '" + (root / "bundle.bin.0123456789abcdef").string() +
             "' has a name that --production-source-bundle '" + (root / "bundle.bin").string() +
             "' writes or removes (bundle.bin.<16 hex digits>); choose another path.",
         ownManifest},
        // Places where no file can be made, found by a probe before the work.
        {"MetadataUnderProc", {"0x80003100", "--output-metadata", "/proc/kavrel-no-such/meta.json"},
         "--output-metadata '/proc/kavrel-no-such/meta.json' cannot be written: ", ownManifest, true},
        {"MetadataInSys", {"0x80003100", "--output-metadata", "/sys/kavrel-meta.json"},
         "--output-metadata '/sys/kavrel-meta.json' cannot be written: ", ownManifest, true},
        {"FunctionFolderUnderSys", {"0x80003100", "--outdir", "/sys/kavrel-no-such/functions"},
         "--outdir '/sys/kavrel-no-such/functions' cannot be written: ", ownManifest, true},
        // Special files where an output goes.
        {"MetadataIsAFifo", {"0x80003100", "--output-metadata", (special / "fifo").string()},
         notAFile("--output-metadata", special / "fifo", "FIFO"), ownManifest},
        {"MetadataIsALinkToAFifo", {"0x80003100", "--output-metadata", (special / "fifo-link").string()},
         notAFile("--output-metadata", special / "fifo-link", "FIFO"), ownManifest},
        {"BundleIsASocket", {"0x80003100", "--production-source-bundle", (special / "socket").string()},
         notAFile("--production-source-bundle", special / "socket", "socket"), ownManifest},
        {"RuntimeHeaderIsAFifo", {"0x80003100"}, notAFile("output.runtime_config", special / "fifo", "FIFO"),
         fifoHeaderManifest},
        {"FunctionFolderIsAFifo", {"0x80003100", "--outdir", (special / "fifo").string()},
         "--outdir '" + (special / "fifo").string() + "' cannot be written: '" + (special / "fifo").string() +
             "' is a FIFO, not a folder.",
         ownManifest},
        // A file's path ending in '/' names a folder.
        {"MetadataEndsInASlash", {"0x80003100", "--output-metadata", (root / "newdir").string() + "/"},
         "--output-metadata '" + (root / "newdir").string() + "/' cannot be written: a file's path cannot end in '/'.",
         ownManifest},
        {"BundleEndsInASlash", {"0x80003100", "--production-source-bundle", (root / "newb").string() + "/"},
         "--production-source-bundle '" + (root / "newb").string() +
             "/' cannot be written: a file's path cannot end in '/'.",
         ownManifest},
        {"MetadataIsTheFunctionFolderWithASlash",
         {"0x80003100", "--outdir", (root / "x").string(), "--output-metadata", (root / "x").string() + "/"},
         "--output-metadata '" + (root / "x").string() + "/' cannot be written: a file's path cannot end in '/'.",
         ownManifest},
        // Names the file system takes, but not with the 37 bytes more of a temporary beside them.
        {"MetadataNameTooLongForItsTemporary", {"0x80003100", "--output-metadata", longMetadata.string()},
         tooLong("--output-metadata", longMetadata, 277), ownManifest},
        {"BundleNameTooLongForItsTemporary",
         {"0x80003100", "--output-metadata", (root / "meta.json").string(), "--production-source-bundle",
          longBundle.string()},
         tooLong("--production-source-bundle", longBundle, 267), ownManifest},
        // The metadata records the bundle's path with '/' for separators, a backslash too.
        {"BundleWithABackslash",
         {"0x80003100", "--output-metadata", (root / "meta.json").string(), "--production-source-bundle",
          (root / "a\\b.cpp").string()},
         "--production-source-bundle '" + (root / "a\\b.cpp").string() +
             "' has a backslash where --output-metadata records its path ('a\\b.cpp.<16 hex digits>'), which "
             "readers of the metadata take for a folder separator; choose another path.",
         ownManifest},
        // A file the run did not write where an output goes (only its first bytes are read).
        {"MetadataIsAUsersFile", {"0x80003100", "--output-metadata", (own / "notes.txt").string()},
         notWritten("--output-metadata", own / "notes.txt", "translation metadata"), ownManifest},
        {"MetadataIsABundle", {"0x80003100", "--output-metadata", emptyBundle.string()},
         notWritten("--output-metadata", emptyBundle, "translation metadata"), ownManifest},
        // With --prune-stale, which reads the previous metadata: no warning about it comes first.
        {"MetadataIsAnEmptyFile", {"0x80003100", "--output-metadata", file.string(), "--prune-stale"},
         "--output-metadata '" + file.string() + "' is an empty file, not translation metadata; choose another path.",
         ownManifest},
        {"BundleIsAUsersFile", {"0x80003100", "--production-source-bundle", (own / "notes.txt").string()},
         notWritten("--production-source-bundle", own / "notes.txt", "a source bundle"), ownManifest},
        {"BundleIsMetadata", {"0x80003100", "--production-source-bundle", metadataHead.string()},
         notWritten("--production-source-bundle", metadataHead, "a source bundle"), ownManifest},
        {"RuntimeHeaderIsAUsersHeader", {"0x80003100"},
         notWritten("output.runtime_config", userHeader, "a runtime configuration header"), userHeaderManifest},
        {"RuntimeHeaderOnlyOpensLikeOne", {"0x80003100"},
         notWritten("output.runtime_config", lookalikeHeader, "a runtime configuration header"),
         lookalikeHeaderManifest},
        // An input named like a temporary of a function file, which the run would take for a
        // killed run's leftover.
        {"MapNamedLikeAFunctionFilesTemporary", {"0x80003100", "--outdir", temporaryNamed.parent_path().string()},
         "translation.function_map.path '" + temporaryNamed.string() + "' has a name that --outdir '" +
             temporaryNamed.parent_path().string() + "' writes or removes (func_XXXXXXXX.cpp); choose another path.",
         temporaryNamedManifest},
    };
    if (device) {
        cases.push_back({"MetadataIsADevice", {"0x80003100", "--output-metadata", (special / "device").string()},
                         notAFile("--output-metadata", special / "device", "character device"), ownManifest});
    }
    const auto before = kavrel::testing::ReadTree(temp_.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv{KAVREL_EXECUTABLE, "translate-recursive", c.Arguments.front(), "--project",
                                      c.Manifest.string()};
        argv.insert(argv.end(), c.Arguments.begin() + 1, c.Arguments.end());
        if (std::find(argv.begin(), argv.end(), "--outdir") == argv.end()) {
            argv.insert(argv.end(), {"--outdir", (root / "functions").string()});
        }
        const auto result = kavrel::testing::RunProcess(argv, temp_.Path());
        EXPECT_EQ(result.ExitCode, 3);
        EXPECT_EQ(result.StdOut, "");
        EXPECT_TRUE(kavrel::testing::IsOneLine(result.StdErr, "[kavrel] Error: " + c.Error, c.Prefix));
        EXPECT_FALSE(fs::exists(root));
        // Every input as it was, and nothing else written (the runtime header included).
        EXPECT_EQ(kavrel::testing::ReadTree(temp_.Path()), before);
    }
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(special / "fifo", SpecialFile::Fifo));
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(special / "socket", SpecialFile::Socket));
    EXPECT_TRUE(!device || kavrel::testing::IsSpecialFile(special / "device", SpecialFile::CharacterDevice));
}

// A path with ".." after a symbolic link names what the system finds there: with fl a link to
// generated/functions, fl/.. is generated, not the folder holding the link. Every command writes
// (and reads) there, for a path option as for a manifest path. The rows run in this order: the
// graph's row reads the metadata of the first.
TEST_F(TranslateRecursive, PathsThroughALinkAndDotDotAreWhereTheSystemFindsThem) {
    const fs::path root = temp_.Path() / "sys";
    const fs::path generated = root / "generated";
    fs::create_directories(generated / "functions");
    fs::create_directories(root / "runtime" / "src");
    const fs::path link = root / "fl";
    fs::create_directory_symlink(generated / "functions", link);
    const fs::path manifest = WriteManifest(root, GuestFixture::FunctionMapPath());
    std::string text = ReadTextFile(manifest);
    const std::string outputRoot = "  root: generated\n";
    text.replace(text.find(outputRoot), outputRoot.size(), "  root: fl/..\n");
    const std::string header = "runtime_config: RuntimeConfig.h";
    text.replace(text.find(header), header.size(), "runtime_config: Linked.h");
    const fs::path linkedManifest = root / "linked.yml";
    WriteTextFile(linkedManifest, text);
    const std::string through = (link / "..").string();  // ".../sys/fl/..": ".../sys/generated"
    const std::vector<std::string> translate{"translate-recursive", "0x80003100", "--project", manifest.string(),
                                             "--threads", "2"};
    const auto with = [](std::vector<std::string> arguments, const std::vector<std::string>& extra) {
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        fs::path Written;  // what the run writes, below generated
    };
    const Case cases[] = {
        {"--output-metadata", with(translate, {"--output-metadata", through + "/m.json"}), "m.json"},
        {"--production-source-bundle", with(translate, {"--production-source-bundle", through + "/b.bin"}), "b.bin"},
        {"--outdir", with(translate, {"--outdir", through + "/other"}), "other/func_80003100.cpp"},
        {"output.root", {"translate-recursive", "0x80003100", "--project", linkedManifest.string(), "--threads", "2"},
         "Linked.h"},
        {"emit-build-shards --base-metadata, --out",
         {"emit-build-shards", "--project", manifest.string(), "--base-metadata", through + "/m.json",
          "--base-functions-dir", (generated / "functions").string(), "--out", through + "/shards"},
         "shards/shards.cmake"},
        {"emit-native-index --out",
         {"emit-native-index", "--native-source-dir", (root / "runtime" / "src").string(), "--out",
          through + "/index.json"},
         "index.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const RunResult run = RunKavrel(c.Arguments);
        EXPECT_EQ(run.ExitCode, 0) << run.Error << run.Out << run.Err;
        EXPECT_TRUE(fs::exists(generated / c.Written)) << (generated / c.Written);
        // Nothing where ".." taken as text would have put it, beside the link.
        EXPECT_FALSE(fs::exists(root / c.Written)) << (root / c.Written);
    }
}

// A FIFO in an output folder is neither read nor removed, whatever its name: named like a
// temporary of a function file, or like the target of a temporary (a killed run's temporary is
// told by what it or its target begins with; reading a FIFO blocks).
TEST_F(TranslateRecursive, AFifoInAnOutputFolderIsNeitherReadNorRemoved) {
    using kavrel::testing::SpecialFile;
    const fs::path root = temp_.Path() / "out";
    fs::create_directories(root / "functions");
    const std::string identifier = ".tmp.0123456789abcdef0123456789abcdef";
    const fs::path fifos[] = {root / "functions" / ("func_80003100.cpp" + identifier), root / "notes"};
    for (const fs::path& fifo : fifos) ASSERT_TRUE(kavrel::testing::MakeSpecialFile(fifo, SpecialFile::Fifo));
    WriteTextFile(root / ("notes" + identifier), "mine\n");
    const RunResult run = RunKavrel(FullRun(manifest_, root, 2));
    EXPECT_EQ(run.ExitCode, 0) << run.Error << run.Err;
    for (const fs::path& fifo : fifos) EXPECT_TRUE(kavrel::testing::IsSpecialFile(fifo, SpecialFile::Fifo)) << fifo;
    EXPECT_EQ(ReadTextFile(root / ("notes" + identifier)), "mine\n");
}

// The longest names the checks let through (218 bytes, whose temporaries have 255) work on every
// run, also on runs that replace the metadata and the bundle.
TEST_F(TranslateRecursive, NamesAtTheLengthLimitWorkOnEveryRun) {
    const fs::path root = temp_.Path() / "out";
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt);
    for (const fs::path& manifest : {noMapManifest, manifest_, noMapManifest}) {
        const RunResult run = RunKavrel({"translate-recursive", "0x80003100", "--project", manifest.string(),
                                         "--outdir", (root / "functions").string(), "--output-metadata",
                                         (root / std::string(218, 'm')).string(), "--production-source-bundle",
                                         (root / std::string(218, 'b')).string(), "--threads", "2"});
        EXPECT_EQ(run.ExitCode, 0) << run.Error << run.Err;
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
    EXPECT_EQ(result.StdErr, ExampleJumpWarning);
    // Not a terminal: plain lines only, no progress redrawing.
    EXPECT_EQ(result.StdOut.find('\r'), std::string::npos);
    EXPECT_TRUE(result.StdOut.find("[kavrel] Translation completed at ") != std::string::npos);
    const auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(root / "base_translation_output.json");
    EXPECT_EQ(core::output::TranslationSourceBundle::Read(root / "bundle.bin").Entries().size(), metadata.Functions.size());
    EXPECT_EQ(kavrel::testing::ReadTree(root / "functions").size(), metadata.Functions.size());
}

// The console of the example project as a user sees it (the real executable, from the repository
// root), a first run and a second one that finds everything in place, with the times of day, the
// durations and the thread count masked and the paths written as {source} and {out}. The runs ask
// for 4 threads, or for the processors they may use where those are fewer, so that the console is
// the same on every machine (a larger count adds the line saying it was capped).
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
    const std::string threads = std::to_string(std::min(4, core::ProcessorCount()));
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
                                            threads,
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

// The names of the files whose content differs between two trees, or that only one holds (the
// names only: printing the contents is slow).
std::vector<std::string> DifferingNames(const std::map<std::string, std::string>& a,
                                        const std::map<std::string, std::string>& b) {
    std::vector<std::string> names;
    for (const auto& [name, text] : a) {
        if (!b.contains(name) || b.at(name) != text) names.push_back(name);
    }
    for (const auto& [name, text] : b) {
        if (!a.contains(name)) names.push_back(name);
    }
    return names;
}

bool HasTemporary(const fs::path& root) {
    if (!fs::exists(root)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) return true;
    }
    return false;
}

// A run stopped at its n-th rename, for every rename of a run that changes a function file, adds
// one, leaves one stale (pruned), and changes the bundle and the metadata, and for every way to
// stop it (killed, interrupted, terminated, or the rename failing with EIO):
//  - a failure or a signal leaves every output exactly as it was: names and bytes, no temporary;
//  - whatever is left, "emit-build-shards" builds one whole translation, the previous run's or the
//    new one's (its shards are those of a clean run of either), and the metadata, the bundle it
//    names, the plain bundle path and the function files it lists are that translation; only a
//    kill between the metadata's rename and the commit's last rename leaves the plain bundle or a
//    changed function file still at the previous run's bytes;
//  - the next run, whatever its options (here: no bundle, no pruning, one thread), removes every
//    temporary a kill left, and a run with the original options then ends with exactly the outputs
//    of an uninterrupted one.
// And once the outputs are final (right after the commit, and during the pruning), a signal waits
// for the pruning, then ends the run saying the new outputs are kept, which they are, pruned; a
// kill there leaves the new translation, and at most the stale file.
// The rows run in parallel, each in a folder of its own.
TEST_F(TranslateRecursive, EveryRenamePointLeavesOneWholeTranslation) {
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
    // The runs writing into a root write their runtime configuration header there too: a copy of
    // their manifest beside it has its output root there.
    const auto writingInto = [](const fs::path& manifest, const fs::path& root) {
        std::string text = ReadTextFile(manifest);
        const std::string outputRoot = "  root: generated\n";
        text.replace(text.find(outputRoot), outputRoot.size(), "  root: " + root.string() + "\n");
        const fs::path copy = manifest.parent_path() / (root.filename().string() + ".yml");
        WriteTextFile(copy, text);
        return copy;
    };

    // Two functions that only the map seeds: the previous run lacks one, the next run the other.
    const fs::path noMapManifest = WriteManifest(temp_.Path() / "nomap", std::nullopt, entry);
    ASSERT_EQ(RunKavrel(run(noMapManifest, temp_.Path() / "nomap")).ExitCode, 0);
    const auto reached = kavrel::testing::ReadTree(temp_.Path() / "nomap" / "functions");
    ASSERT_EQ(RunKavrel(run(withMap(fullMap, "fullmap"), temp_.Path() / "full")).ExitCode, 0);
    std::vector<std::string> seededOnly;
    for (const auto& [name, text] : kavrel::testing::ReadTree(temp_.Path() / "full" / "functions")) {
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
    fs::create_directories(temp_.Path() / "next" / "runtime" / "src");
    // The next translation has another label, so that its runtime configuration header changes too.
    {
        std::string text = ReadTextFile(nextManifest);
        const std::string label = "display_name: Dovra guest test program\n";
        text.replace(text.find(label), label.size(), "display_name: Dovra, the next translation\n");
        WriteTextFile(nextManifest, text);
    }

    const fs::path previous = temp_.Path() / "previous-out";
    ASSERT_EQ(RunKavrel(run(writingInto(previousManifest, previous), previous)).ExitCode, 0);
    const auto previousTree = kavrel::testing::ReadTree(previous);
    const auto execute = [&](const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
        std::vector<std::string> argv{KAVREL_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        kavrel::testing::ProcessOptions options;
        options.WorkingDirectory = temp_.Path();
        options.Environment = std::move(environment);
        return kavrel::testing::RunProcess(argv, options);
    };
    const auto nextArguments = [&](const fs::path& root) {
        return run(writingInto(nextManifest, root), root, {"--prune-stale"});
    };
    const fs::path reference = temp_.Path() / "reference-out";
    fs::copy(previous, reference, fs::copy_options::recursive);
    const auto uninterrupted = execute(nextArguments(reference));
    ASSERT_EQ(uninterrupted.ExitCode, 0) << uninterrupted.StdOut << uninterrupted.StdErr;
    ASSERT_TRUE(HasLine(uninterrupted.StdOut, "[kavrel] Pruned 1 stale generated file(s).")) << uninterrupted.StdOut;
    const auto nextTree = kavrel::testing::ReadTree(reference);
    ASSERT_NE(nextTree.at("base_translation_output.json"), previousTree.at("base_translation_output.json"));
    ASSERT_NE(nextTree.at("bundle.bin"), previousTree.at("bundle.bin"));
    ASSERT_NE(nextTree.at("RuntimeConfig.h"), previousTree.at("RuntimeConfig.h"));
    if (!slice) {
        ASSERT_NE(nextTree.at("functions/func_80003100.cpp"), previousTree.at("functions/func_80003100.cpp"));
    }

    // The build shards of what a root holds (their folder beside it), with the root's folder in the
    // CMake fragment made neutral, and the other files of the function folder it records left out
    // (a stale file a stopped run kept is one of them).
    const auto shardsOf = [&](const fs::path& root, kavrel::testing::ProcessResult& result) {
        const fs::path out = root.string() + "-shards";
        result = execute({"emit-build-shards", "--project", nextManifest.string(), "--base-metadata",
                          (root / "base_translation_output.json").string(), "--base-functions-dir",
                          (root / "functions").string(), "--out", out.string()});
        if (result.ExitCode != 0) return std::map<std::string, std::string>{};
        auto tree = kavrel::testing::ReadTree(out);
        std::string& cmake = tree["shards.cmake"];
        const std::string rootFromShards = "/../" + root.filename().string() + "/";
        for (std::size_t at = cmake.find(rootFromShards); at != std::string::npos;
             at = cmake.find(rootFromShards, at)) {
            cmake.replace(at, rootFromShards.size(), "/<root>/");
        }
        const std::string others = "set(ZUL_BASE_FUNCTIONS_DIRECTORY_OTHER_FILES\r\n";
        if (const std::size_t at = cmake.find(others); at != std::string::npos) {
            cmake.erase(at + others.size(), cmake.find("\r\n)\r\n", at) + 2 - (at + others.size()));
        }
        fs::remove_all(out);
        return tree;
    };
    kavrel::testing::ProcessResult shardRun;
    const auto previousShards = shardsOf(previous, shardRun);
    ASSERT_EQ(shardRun.ExitCode, 0) << shardRun.StdOut << shardRun.StdErr;
    const auto nextShards = shardsOf(reference, shardRun);
    ASSERT_EQ(shardRun.ExitCode, 0) << shardRun.StdOut << shardRun.StdErr;
    ASSERT_NE(previousShards, nextShards);

    // The names whose content differs from the uninterrupted run's (not the contents: printing
    // those is slow). A stale file of the previous run may stay when a kill left the new metadata
    // behind before the pruning: the metadata no longer lists it, so it is kept as a file this
    // tool cannot tell from the user's.
    const auto differences = [&](const fs::path& root) {
        std::vector<std::string> names;
        const auto tree = kavrel::testing::ReadTree(root);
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

    struct Action {
        const char* Name;
        int ExitCode;
    };
    const Action actions[] = {{"eio", 3}, {"kill", 128 + 9}, {"interrupt", 130}, {"terminate", 143}};

    // One row: the run stopped at rename `at`, or with `afterCommit` at the `at`-th step once its
    // outputs are final (the commit kept, then each file the pruning removes); true when it ran to
    // its end instead.
    const auto row = [&](const Action& action, int at, bool afterCommit = false) {
        const std::string point = (afterCommit ? "step " : "rename ") + std::to_string(at);
        const std::string name = std::string(action.Name) + (afterCommit ? "-final-" : "-") + std::to_string(at);
        SCOPED_TRACE(std::string(action.Name) + " at " + point);
        const fs::path root = temp_.Path() / name;
        fs::copy(previous, root, fs::copy_options::recursive);
        const std::string fault = afterCommit ? "KAVREL_FAULT_AFTER_COMMIT=" : "KAVREL_FAULT_AT_RENAME=";
        const auto stopped = execute(nextArguments(root), {fault + std::to_string(at) + ":" + action.Name});
        if (stopped.ExitCode == 0) {
            EXPECT_FALSE(afterCommit) << "the run went on to its end";
            EXPECT_EQ(differences(root), std::vector<std::string>{});
            fs::remove_all(root);
            return true;
        }
        const bool kill = std::string(action.Name) == "kill";
        EXPECT_EQ(stopped.ExitCode, action.ExitCode) << stopped.StdOut << stopped.StdErr;
        if (afterCommit && !kill) {
            // Once final, the outputs stay and the stale file is pruned before the run ends; the
            // last lines say so, after the run's own summary and warnings.
            EXPECT_NE(stopped.StdOut.find("\n[kavrel] Pruned 1 stale generated file(s).\n[kavrel] File writes: "),
                      std::string::npos)
                << stopped.StdOut;
            EXPECT_EQ(stopped.StdOut.find("[kavrel] Translation completed at "), std::string::npos) << stopped.StdOut;
            EXPECT_EQ(stopped.StdErr, uninterrupted.StdErr + "[kavrel] interrupted: new outputs kept\n");
            EXPECT_EQ(DifferingNames(kavrel::testing::ReadTree(root), nextTree), std::vector<std::string>{});
            EXPECT_FALSE(HasTemporary(root));
            fs::remove_all(root);
            return false;
        }
        if (std::string(action.Name) == "eio") {
            EXPECT_NE(stopped.StdOut.find("Input/output error."), std::string::npos) << stopped.StdOut;
        } else if (!kill) {
            // What was printed before the signal is all there, and the last line says so.
            EXPECT_NE(stopped.StdOut.find("\n[kavrel] phase 'state-free refinement': "), std::string::npos)
                << stopped.StdOut;
            EXPECT_TRUE(stopped.StdErr.ends_with("[kavrel] interrupted: earlier outputs kept\n")) << stopped.StdErr;
        }
        if (!kill) {
            // A failure or a signal puts every output back: the folder is as it was.
            EXPECT_EQ(DifferingNames(kavrel::testing::ReadTree(root), previousTree), std::vector<std::string>{});
            EXPECT_FALSE(HasTemporary(root));
        }

        // One whole translation for every reader.
        const std::string metadataText = ReadTextFile(root / "base_translation_output.json");
        const bool isNext = metadataText == nextTree.at("base_translation_output.json");
        EXPECT_TRUE(isNext || metadataText == previousTree.at("base_translation_output.json"));
        const auto& tree = isNext ? nextTree : previousTree;
        const auto metadata =
            core::output::BaseTranslationOutputMetadataFile::Read(root / "base_translation_output.json");
        if (!metadata.SourceBundlePath) {
            ADD_FAILURE() << "the metadata names no bundle";
            return false;
        }
        EXPECT_EQ(ReadTextFile(root / *metadata.SourceBundlePath), tree.at(*metadata.SourceBundlePath));
        // The plain bundle path and the function files: that translation, or, for a kill after the
        // metadata's rename, still the previous run's until the rest of the commit's renames.
        const bool window = kill && isNext;
        // emit-build-shards builds that one translation. In the window a function file may still
        // hold the previous text, which it cannot tell from a file the user edited: it refuses
        // that, naming the file and saying what repairs it (the rerun below).
        kavrel::testing::ProcessResult shards;
        const auto built = shardsOf(root, shards);
        const bool stale = window && shards.ExitCode == 1 &&
                           shards.StdErr.find("does not match the translation metadata (size or SHA-256 differs); "
                                              "run the translation again.") != std::string::npos;
        if (!stale) {
            EXPECT_EQ(shards.ExitCode, 0) << shards.StdOut << shards.StdErr;
            EXPECT_EQ(DifferingNames(built, isNext ? nextShards : previousShards), std::vector<std::string>{});
        }
        const std::string plain = ReadTextFile(root / "bundle.bin");
        EXPECT_TRUE(plain == tree.at("bundle.bin") || (window && plain == previousTree.at("bundle.bin")));
        for (const auto& function : metadata.Functions) {
            const std::string relative = "functions/" + function.RelativePath;
            if (!fs::exists(root / relative)) {
                ADD_FAILURE() << relative << " is missing";
                continue;
            }
            const std::string text = ReadTextFile(root / relative);
            EXPECT_TRUE(text == tree.at(relative) ||
                        (window && previousTree.contains(relative) && text == previousTree.at(relative)))
                << relative;
        }

        if (kill) {
            // The next run writing there, with other options, removes what the kill left.
            const auto other = execute({"translate-recursive", entry, "--project",
                                        writingInto(nextManifest, root).string(), "--outdir",
                                        (root / "functions").string(), "--output-metadata",
                                        (root / "base_translation_output.json").string(), "--threads", "1"});
            EXPECT_EQ(other.ExitCode, 0) << other.StdOut << other.StdErr;
            EXPECT_FALSE(HasTemporary(root));
            const auto rerun = execute(nextArguments(root));
            EXPECT_EQ(rerun.ExitCode, 0) << rerun.StdOut << rerun.StdErr;
            EXPECT_EQ(differences(root), std::vector<std::string>{});
        }
        fs::remove_all(root);
        return false;
    };

    // Rows in the order of their rename, every action at each, until the rename count is known: the
    // first row that runs to its end is one beyond the last rename (the count is the same for every
    // action, as the run is the same up to its stop).
    constexpr int Actions = 4;
    std::atomic<int> renames{200};
    std::atomic<int> taken{0};
    std::mutex lock;
    std::vector<std::pair<int, bool>> ended;  // (rename, ran to its end) of every row
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&] {
            for (int i = taken++;; i = taken++) {
                const int at = i / Actions + 1;
                if (at > renames + 1) break;
                const bool normal = row(actions[i % Actions], at);
                if (normal) {
                    for (int count = renames; at - 1 < count && !renames.compare_exchange_weak(count, at - 1);) {
                    }
                }
                const std::lock_guard guard(lock);
                ended.emplace_back(at, normal);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    ASSERT_LT(renames, 200) << "the run never ends";
    // The function files, the bundle under its content name, the runtime configuration header, the
    // metadata and the plain bundle.
    EXPECT_GE(renames, slice ? 5 : 6);
    for (const auto& [at, normal] : ended) EXPECT_EQ(normal, at > renames) << "rename " << at;
    EXPECT_GE(std::count_if(ended.begin(), ended.end(), [&](const auto& e) { return e.first == renames + 1; }),
              Actions);

    // A signal or a kill once the outputs are final: right after the commit, and during the pruning
    // (before the one stale file goes).
    std::vector<std::thread> finalRows;
    for (const int step : {1, 2}) {
        for (const Action& action : {actions[1], actions[2], actions[3]}) {
            finalRows.emplace_back([&row, action, step] { row(action, step, true); });
        }
    }
    for (std::thread& finalRow : finalRows) finalRow.join();

    // A run that fails before its outputs go in place (a function longer than the walk budget)
    // leaves them as they were, the runtime configuration header included, byte for byte; where no
    // output folder was, it leaves none.
    const fs::path budgetManifest = temp_.Path() / "next" / "budget.yml";
    {
        std::string text = ReadTextFile(nextManifest);
        const std::string section = "translation:\n";
        text.replace(text.find(section), section.size(), section + "  max_function_instructions: 1\n");
        WriteTextFile(budgetManifest, text);
    }
    for (const bool fresh : {false, true}) {
        const fs::path root = temp_.Path() / (fresh ? "budget-new" : "budget-previous");
        SCOPED_TRACE(root.filename().string());
        if (!fresh) fs::copy(previous, root, fs::copy_options::recursive);
        const auto failed = execute(run(writingInto(budgetManifest, root), root, {"--prune-stale"}));
        EXPECT_EQ(failed.ExitCode, 3) << failed.StdOut << failed.StdErr;
        EXPECT_NE(failed.StdOut.find("Disassembly budget exhausted"), std::string::npos) << failed.StdOut;
        if (fresh) {
            EXPECT_FALSE(fs::exists(root));
        } else {
            EXPECT_EQ(DifferingNames(kavrel::testing::ReadTree(root), previousTree), std::vector<std::string>{});
        }
    }

    // Into a root that did not exist, a failure or a signal at any rename, the header's and the
    // ones after it included, leaves nothing there: no output, no lock file beside the header, no
    // folder. (A few functions, from put_name: one row per rename.)
    const fs::path freshManifest = WriteManifest(temp_.Path() / "fresh", std::nullopt, "0x80003400");
    bool freshEnded = false;
    for (int at = 1; !freshEnded && at < 100; ++at) {
        for (const Action& action : {actions[0], actions[3]}) {
            SCOPED_TRACE(std::string(action.Name) + " at rename " + std::to_string(at) + " into a new root");
            const fs::path root = temp_.Path() / ("fresh-" + std::to_string(at) + "-" + action.Name);
            const auto stopped =
                execute(FullRun(writingInto(freshManifest, root), root, 4, {}, "0x80003400"),
                        {"KAVREL_FAULT_AT_RENAME=" + std::to_string(at) + ":" + action.Name});
            if (stopped.ExitCode == 0) {
                EXPECT_TRUE(fs::exists(root / "RuntimeConfig.h"));
                freshEnded = true;
                break;
            }
            EXPECT_EQ(stopped.ExitCode, action.ExitCode) << stopped.StdOut << stopped.StdErr;
            EXPECT_FALSE(fs::exists(root));
        }
    }
    EXPECT_TRUE(freshEnded) << "the run never ends";
}

// Ctrl-C (or SIGTERM) with standard output redirected to a file: every line printed before the
// signal is in the file, standard error says the run was interrupted, the status is the shell's
// for the signal, and nothing the run began is left, not even the folders it made.
TEST_F(TranslateRecursive, InterruptKeepsWhatWasPrintedAndSaysSo) {
    const fs::path manifest = WriteManifest(temp_.Path() / "slice", std::nullopt, "0x80003400");
    // The runtime configuration header is in place from here on, so the first file the runs below
    // put in place is a function file.
    ASSERT_EQ(RunKavrel(FullRun(manifest, temp_.Path() / "first", 4, {}, "0x80003400")).ExitCode, 0);
    for (const auto& [action, status] : {std::pair{"interrupt", 130}, std::pair{"terminate", 143}}) {
        SCOPED_TRACE(action);
        const fs::path root = temp_.Path() / action;
        const fs::path console = temp_.Path() / (std::string(action) + ".txt");
        kavrel::testing::ProcessOptions options;
        options.WorkingDirectory = temp_.Path();
        // The signal comes at the first file the run puts in place, after every phase line.
        options.Environment = {"KAVREL_FAULT_AT_RENAME=1:" + std::string(action)};
        options.StdOutFile = console;
        std::vector<std::string> argv{KAVREL_EXECUTABLE};
        for (const std::string& argument : FullRun(manifest, root, 4, {}, "0x80003400")) argv.push_back(argument);
        const auto stopped = kavrel::testing::RunProcess(argv, options);
        EXPECT_EQ(stopped.ExitCode, status) << stopped.StdErr;
        EXPECT_EQ(stopped.StdErr, "[kavrel] interrupted: earlier outputs kept\n");
        const std::string printed = ReadTextFile(console);
        EXPECT_TRUE(printed.starts_with(ThreadLines(4))) << printed;
        EXPECT_NE(printed.find("\n[kavrel] phase 'state-free refinement': "), std::string::npos) << printed;
        EXPECT_FALSE(fs::exists(root));
    }
}

// A second run that shares any output folder with a run that is writing (here the test holds that
// run's lock) stops at once and says so, naming the process that holds it, whichever folder it is:
// the function folder, or only the metadata's or the bundle's with a function folder of its own. It
// writes nothing, and the folders it made before it met the lock are gone again.
TEST_F(TranslateRecursive, SecondRunOnTheSameFolderIsRefused) {
    const fs::path root = temp_.Path() / "out";
    struct Case {
        const char* Name;
        fs::path Held;
        std::vector<std::string> Outputs;  // in place of the default metadata or bundle path
    };
    const Case cases[] = {
        {"FunctionFolder", root / "functions", {}},
        {"MetadataFolder", root / "meta", {"--output-metadata", (root / "meta" / "base.json").string()}},
        {"BundleFolder", root / "bundle", {"--production-source-bundle", (root / "bundle" / "bundle.bin").string()}},
    };
    // The holder as the system names it (this process).
    std::string processName;
    std::getline(std::ifstream("/proc/self/comm"), processName);
    std::set<fs::path> made;  // the folders the test made
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::create_directories(c.Held);
        made.insert(c.Held);
        const core::output::OutputLock held(c.Held);
        // Its own function folder, unless that is the shared one.
        std::vector<std::string> arguments{"--outdir", (root / "functions").string()};
        if (!c.Outputs.empty()) arguments = {"--outdir", (root / (std::string(c.Name) + "-functions")).string()};
        arguments.insert(arguments.end(), c.Outputs.begin(), c.Outputs.end());
        const auto given = [&c](const char* option) {
            return std::find(c.Outputs.begin(), c.Outputs.end(), option) != c.Outputs.end();
        };
        if (!given("--output-metadata")) {
            arguments.insert(arguments.end(), {"--output-metadata", (root / "base_translation_output.json").string()});
        }
        if (!given("--production-source-bundle")) {
            arguments.insert(arguments.end(), {"--production-source-bundle", (root / "bundle.bin").string()});
        }
        std::vector<std::string> run{"translate-recursive", "0x80003100", "--project", manifest_.string(), "--threads",
                                     "4"};
        run.insert(run.end(), arguments.begin(), arguments.end());
        const auto refused = RunExecutable(run, temp_.Path());
        EXPECT_EQ(refused.ExitCode, 3);
        // Once, after the failure time on standard output, as every failure after the start.
        EXPECT_TRUE(refused.StdOut.ends_with("[kavrel] Error: another kavrel run is writing " + c.Held.string() +
                                             " (process " + std::to_string(::getpid()) + ", " + processName + ")\n"))
            << refused.StdOut << refused.StdErr;
        EXPECT_EQ(refused.StdErr.find("[kavrel] Error: "), std::string::npos) << refused.StdErr;
        std::set<fs::path> folders;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            EXPECT_TRUE(entry.is_directory()) << entry.path();
            folders.insert(entry.path());
        }
        EXPECT_EQ(folders, made);
    }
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
    // Nothing left, not even the folders the run made for its outputs.
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace kavrel::cli
