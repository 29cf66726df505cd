// "emit-build-shards" through the entry point, with a native index supplied by the test (the
// command resolves it through the service builder): the summary lines, the second run that
// reuses the recorded boundaries, and the failures the command reports itself with exit code 1.

#include "cli/EntryPoint.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "output/BuildShardWorkspace.h"

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using core::analysis::native::RuntimeNativeIndex;
using kavrel::testing::ShardWorkspace;
using kavrel::testing::SmallProgram;

// A manifest over the guest fixture's program; `translation` is the body of its translation section.
std::string GuestManifest(const std::string& translation) {
    return "schema_version: 1\nworkspace_root: .\nproject:\n  id: t\n  display_name: T\n"
           "memory:\n  base: 0x80000000\n  size: 0x1800000\n  sda_base: 0x8000EE60\n  sda2_base: 0x8000EE80\n"
           "inputs:\n  dol:\n    path: " +
           (fs::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol").string() + "\ntranslation:\n" + translation;
}

struct CommandRun {
    int Code = 0;
    std::string Out;
    std::string Err;
};

class EmitBuildShardsCommand : public ::testing::Test {
protected:
    EmitBuildShardsCommand() {
        kavrel::testing::WriteTextFile(workspace_.Root() / "recomp.yml",
                                       "schema_version: 1\nworkspace_root: .\nproject:\n  id: t\n  display_name: T\n"
                                       "inputs:\n  dol:\n    path: " +
                                           (fs::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol").string() + "\n");
        fs::create_directories(workspace_.Root() / "runtime" / "src");
    }

    CommandRun Execute(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"emit-build-shards", "--project", (workspace_.Root() / "recomp.yml").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        CommandServiceBuilders builders = CommandServiceBuilders::Defaults();
        builders.ResolveNativeIndex = [this](const fs::path& sources, const fs::path& index, std::ostream&) {
            resolvedSources_ = sources;
            resolvedIndex_ = index;
            return index_;
        };
        std::ostringstream out;
        std::ostringstream err;
        CommandRun run;
        run.Code = EntryPoint::Main(arguments, out, err, builders);
        run.Out = out.str();
        run.Err = err.str();
        return run;
    }

    ShardWorkspace workspace_;
    RuntimeNativeIndex index_;
    fs::path resolvedSources_;
    fs::path resolvedIndex_;
};

TEST_F(EmitBuildShardsCommand, PrintsTheGraphAndReusesItsBoundariesOnTheNextRun) {
    workspace_.Write(SmallProgram(80));
    const fs::path out = workspace_.Output;
    CommandRun run = Execute();
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(resolvedSources_, workspace_.Root() / "runtime" / "src");
    EXPECT_EQ(resolvedIndex_, workspace_.Root() / "runtime" / "native-index.json");
    const std::string head = "[kavrel] emitted stable translated build graph\n  base functions: 80\n"
                             "  active base functions: 80\n  base shards: 72\n";
    EXPECT_TRUE(run.Out.starts_with(head + "  base_common boundaries: packed and recorded " +
                                    (out / "base_common_shard_map.json").string() + "\n  base_common weight spread: 72 shards, min "))
        << run.Out;
    EXPECT_TRUE(run.Out.ends_with("x)\n  CMake graph: " + (out / "shards.cmake").string() + "\n")) << run.Out;

    run = Execute();
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("  base_common boundaries: reused frozen table "), std::string::npos) << run.Out;
}

// The graph's own files re-encoded by a checkout or an editor (the other line end, a byte-order
// mark) are still the command's: the boundary table is reused and both are written again.
TEST_F(EmitBuildShardsCommand, ItsOwnGraphFilesReencodedAreReplaced) {
    workspace_.Write(SmallProgram(12));
    const fs::path out = workspace_.Output;
    ASSERT_EQ(Execute().Code, 0);
    const fs::path files[] = {out / "shards.cmake", out / "base_common_shard_map.json"};
    std::map<fs::path, std::string> written;
    for (const fs::path& file : files) written[file] = kavrel::testing::ReadTextFile(file);
    const auto withLf = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::pair<const char*, std::function<std::string(const std::string&)>> encodings[] = {
        {"a byte-order mark added", [&bom](const std::string& text) { return bom + text; }},
        {"a byte-order mark and LF", [&](const std::string& text) { return bom + withLf(text); }},
    };
    for (const auto& [encoding, change] : encodings) {
        SCOPED_TRACE(encoding);
        for (const auto& [file, text] : written) kavrel::testing::WriteTextFile(file, change(text));
        const CommandRun run = Execute();
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_NE(run.Out.find("  base_common boundaries: reused frozen table "), std::string::npos) << run.Out;
        for (const auto& [file, text] : written) EXPECT_EQ(kavrel::testing::ReadTextFile(file), text) << file;
    }
}

TEST_F(EmitBuildShardsCommand, OptionPathsReplaceTheDefaults) {
    workspace_.Write(SmallProgram(3));
    const fs::path moved = workspace_.Root() / "elsewhere";
    fs::rename(workspace_.Root() / "generated", moved);
    const CommandRun run = Execute({"--base-metadata", (moved / "base_translation_output.json").string(),
                             "--base-functions-dir", (moved / "functions").string(), "--out",
                             (workspace_.Root() / "graph").string(), "--native-index",
                             (workspace_.Root() / "index.json").string()});
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(resolvedIndex_, workspace_.Root() / "index.json");
    EXPECT_TRUE(fs::exists(workspace_.Root() / "graph" / "shards.cmake"));
}

TEST_F(EmitBuildShardsCommand, ReportsInputFailuresWithExitCodeOne) {
    workspace_.Write(SmallProgram(3));
    kavrel::testing::WriteTextFile(workspace_.Functions / "80003040.cpp", "edited by hand\r\n");
    CommandRun run = Execute();
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "[kavrel] Error: emit-build-shards failed: Function file '" + (workspace_.Functions / "80003040.cpp").string() +
                           "' does not match the translation metadata (size or SHA-256 differs); run the translation "
                           "again.\n");

    // A function file gone: the one line names it and what to run.
    workspace_.Write(SmallProgram(3));
    fs::remove(workspace_.Functions / "80003000.cpp");
    run = Execute();
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "[kavrel] Error: emit-build-shards failed: Function file '" +
                           (workspace_.Functions / "80003000.cpp").string() + "' that the translation metadata '" +
                           workspace_.Metadata.string() + "' lists does not exist; run kavrel translate-recursive with "
                           "--output-metadata '" + workspace_.Metadata.string() + "', then kavrel emit-build-shards.\n");

    run = Execute({"--base-functions-dir", "missing-functions"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "[kavrel] Error: emit-build-shards failed: " + (fs::current_path() / "missing-functions").string() +
                           ": no such folder; it holds the function files of translate-recursive's --outdir, and "
                           "--base-functions-dir names it where it lies elsewhere.\n");
}

// The index scanned from the runtime's sources (none written, or one older than the sources)
// refuses an address they register twice as emit-native-index does, before any graph is written.
TEST_F(EmitBuildShardsCommand, AnAddressTheRuntimesSourcesRegisterTwiceIsRefusedFirst) {
    workspace_.Write(SmallProgram(3));
    const fs::path sources = workspace_.Root() / "runtime" / "src";
    kavrel::testing::WriteTextFile(sources / "a.cpp", "GX_FATAL_STUB(80003000);\n");
    kavrel::testing::WriteTextFile(sources / "b.cpp", "REGISTER_NATIVE_WRAPPER_AS(0x80003000, W);\n");
    const std::vector<std::string> arguments{"emit-build-shards", "--project", (workspace_.Root() / "recomp.yml").string()};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(EntryPoint::Main(arguments, out, err, CommandServiceBuilders::Defaults()), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "[kavrel] Error: emit-build-shards failed: guest address 0x80003000 is registered twice by the "
                         "runtime's sources in " + sources.string() + ": GX_FATAL_STUB_80003000 (a.cpp:1) and W "
                         "(b.cpp:1), which the build compiles together: which one runs would depend on the order the "
                         "program starts them in; keep one of the two, or put them in the branches of one #if (#ifdef "
                         "X ... #else ... #endif) so that only one is compiled.\n");
    EXPECT_FALSE(fs::exists(workspace_.Output));
}

// Something other than a regular file where the metadata lists a function file is named as
// translate-recursive names it, never opened (a FIFO would block the command), and the advice
// starts by removing it (the translation will not replace it).
TEST_F(EmitBuildShardsCommand, AFunctionFileThatIsNotARegularFileIsNamed) {
    using kavrel::testing::SpecialFile;
    const fs::path file = workspace_.Functions / "80003040.cpp";
    const std::pair<const char*, std::function<bool()>> kinds[] = {
        {"a FIFO", [&file] { return kavrel::testing::MakeSpecialFile(file, SpecialFile::Fifo); }},
        {"a socket", [&file] { return kavrel::testing::MakeSpecialFile(file, SpecialFile::Socket); }},
        {"a folder", [&file] { return fs::create_directory(file); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        workspace_.Write(SmallProgram(3));
        fs::remove(file);
        ASSERT_TRUE(make());
        const CommandRun run = Execute();
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "[kavrel] Error: emit-build-shards failed: Function file '" + file.string() +
                               "' that the translation metadata '" + workspace_.Metadata.string() + "' lists is " +
                               kind + ", not a regular file; remove it, then run kavrel translate-recursive with "
                               "--output-metadata '" + workspace_.Metadata.string() + "', then kavrel emit-build-shards.\n");
        EXPECT_FALSE(fs::exists(workspace_.Output));
        fs::remove_all(file);
    }
}

// The graph is emitted for the native index the translation was made with (the content digest its
// metadata records), when the index file beside the sources holds the index the command resolved:
// "shards.cmake" then guards that file. Another index there is refused in one line naming what to
// run, as is metadata that records none; an index scanned from the sources gives a graph without
// that guard, which may replace more than the translation did (run-guest's park loops) when there
// is no index file, but must be the translation's when the file is stale (the sources were edited
// after emit-native-index): no build would compare the index again.
TEST_F(EmitBuildShardsCommand, TheGraphIsEmittedForTheIndexTheTranslationWasMadeWith) {
    RuntimeNativeIndex translated;
    translated.Registrations = {{0x80009100u, "Native", "native.cpp", false, true}};
    translated.Effects = {{0x80009100u, core::analysis::contracts::GuestAbiContract{}, true}};
    RuntimeNativeIndex later = translated;
    later.Registrations.push_back({0x80003040u, "Twice", "twice.cpp", false, true});
    later.Effects.push_back({0x80003040u, core::analysis::contracts::GuestAbiContract{}, true});
    const std::string translatedDigest = core::output::RuntimeNativeIndexFile::ComputeContentDigest(translated);
    const fs::path indexFile = workspace_.Root() / "runtime" / "native-index.json";
    const std::string metadata = workspace_.Metadata.string();
    const std::string run =
        "; run kavrel translate-recursive with --output-metadata '" + metadata + "', then kavrel emit-build-shards.\n";
    struct Case {
        const char* Name;
        std::optional<std::string> Recorded;   // by the metadata
        const RuntimeNativeIndex* Resolved;    // what the command resolves
        std::optional<std::string> File;       // the index file's text, none for no file
        std::string Error;                     // after "[kavrel] Error: emit-build-shards failed: ", or none
        bool Guarded = false;                  // shards.cmake checks the index file
    };
    const std::string serialized = core::output::RuntimeNativeIndexFile::Serialize(translated, std::string(64, '0'));
    const std::string laterSerialized = core::output::RuntimeNativeIndexFile::Serialize(later, std::string(64, '0'));
    std::string withoutDigest = serialized;
    withoutDigest.erase(withoutDigest.find("  \"contentDigest\""),
                        withoutDigest.find('\n', withoutDigest.find("  \"contentDigest\"")) + 1 -
                            withoutDigest.find("  \"contentDigest\""));
    const Case cases[] = {
        {"TheTranslationsIndex", translatedDigest, &translated, serialized, "", true},
        {"ARegistrationAddedSince", translatedDigest, &later, laterSerialized,
         "Native index '" + indexFile.string() + "' is not the one the translation metadata '" + metadata +
             "' was made with: a registration was added, removed or changed, or a function's effects changed, "
             "since" + run},
        {"ARegistrationRemovedSince", core::output::RuntimeNativeIndexFile::ComputeContentDigest(later), &translated,
         serialized,
         "Native index '" + indexFile.string() + "' is not the one the translation metadata '" + metadata +
             "' was made with: a registration was added, removed or changed, or a function's effects changed, "
             "since" + run},
        {"MetadataOfAnEarlierKavrel", std::nullopt, &translated, serialized,
         "Translation metadata '" + metadata +
             "' does not record the native index its translation was made with (an earlier kavrel wrote it)" + run},
        // Scanned from the sources: no file, a stale one, or one of an earlier kavrel.
        {"NoIndexFile", translatedDigest, &later, std::nullopt, ""},
        {"AStaleIndexFile", translatedDigest, &later, serialized,
         "The runtime's sources '" + (workspace_.Root() / "runtime" / "src").string() +
             "' changed after the native index '" + indexFile.string() + "' was written from them, and the "
             "translation metadata '" + metadata + "' was made with another index; run kavrel emit-native-index, "
             "then kavrel translate-recursive with --output-metadata '" + metadata + "', then kavrel "
             "emit-build-shards.\n"},
        {"AStaleIndexFileTheTranslationWasMadeFrom", translatedDigest, &translated, laterSerialized, ""},
        {"AStaleIndexFileAndMetadataOfAnEarlierKavrel", std::nullopt, &later, serialized,
         "The runtime's sources '" + (workspace_.Root() / "runtime" / "src").string() +
             "' changed after the native index '" + indexFile.string() + "' was written from them, and the "
             "translation metadata '" + metadata + "' was made with another index; run kavrel emit-native-index, "
             "then kavrel translate-recursive with --output-metadata '" + metadata + "', then kavrel "
             "emit-build-shards.\n"},
        {"AnIndexFileOfAnEarlierKavrel", translatedDigest, &translated, withoutDigest, ""},
        {"NoIndexFileNorDigest", std::nullopt, &translated, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(workspace_.Output);
        workspace_.NativeIndexDigest = c.Recorded;
        workspace_.Write(SmallProgram(3));
        index_ = *c.Resolved;
        fs::remove(indexFile);
        if (c.File) kavrel::testing::WriteTextFile(indexFile, *c.File);
        const CommandRun result = Execute();
        if (!c.Error.empty()) {
            EXPECT_EQ(result.Code, 1);
            EXPECT_EQ(result.Err, "[kavrel] Error: emit-build-shards failed: " + c.Error);
            EXPECT_FALSE(fs::exists(workspace_.Output));
            continue;
        }
        ASSERT_EQ(result.Code, 0) << result.Err;
        const std::string fragment = kavrel::testing::ReadTextFile(workspace_.Output / "shards.cmake");
        EXPECT_NE(fragment.find("set(ZUL_BASE_NATIVE_INDEX_DIGEST \"" + c.Recorded.value_or("") + "\")\r\n"),
                  std::string::npos);
        EXPECT_EQ(fragment.find("get_filename_component(ZUL_BASE_NATIVE_INDEX \"${zul_shard_folder}/../../runtime/"
                                "native-index.json\" ABSOLUTE)\r\n") != std::string::npos,
                  c.Guarded)
            << fragment;
    }
}

// A failure inside the parallel shard loop (here: one shard's traits header cannot be written)
// reaches the command's report as that failure.
TEST_F(EmitBuildShardsCommand, AFailureInsideTheShardLoopIsReportedAsItself) {
    workspace_.Write(SmallProgram(6));
    ASSERT_EQ(Execute({"--out", (workspace_.Root() / "first").string()}).Code, 0);
    std::vector<fs::path> headers;
    for (const auto& entry : fs::directory_iterator(workspace_.Root() / "first" / "base_common")) {
        if (entry.path().filename().string().ends_with("_traits.h")) headers.push_back(entry.path().filename());
    }
    ASSERT_GE(headers.size(), 2u);
    const fs::path blocked = workspace_.Output / "base_common" / headers.front();
    fs::create_directories(blocked / "in-the-way");
    const CommandRun run = Execute();
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(run.Err.starts_with("[kavrel] Error: emit-build-shards failed: ")) << run.Err;
    EXPECT_NE(run.Err.find(blocked.string()), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("One or more errors"), std::string::npos) << run.Err;
}

// A graph that cannot be written whole leaves nothing new: into a new --out, no file and no folder;
// over an earlier graph, that graph byte for byte. The graph stops at a file-size limit (as a full
// disk would stop it), hit after the function shards, at the dispatch table; or, through the real
// executable, at a signal at its n-th file (among the function shards).
TEST_F(EmitBuildShardsCommand, AGraphThatFailsHalfWayLeavesNothingNew) {
    struct Case {
        const char* Name;
        bool Earlier;
        const char* Signal;  // none: the file-size limit
        int AtFile;
        int ExitCode;
    };
    const Case cases[] = {
        {"into a new --out, a file-size limit", false, nullptr, 0, 1},
        {"over an earlier graph, a file-size limit", true, nullptr, 0, 1},
        {"into a new --out, SIGTERM", false, "terminate", 10, 143},
        {"over an earlier graph, SIGINT", true, "interrupt", 3, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(workspace_.Output);
        workspace_.Write(SmallProgram(80));
        if (c.Earlier) {
            ASSERT_EQ(Execute().Code, 0);
            // Another translation: other function shards, another CMake fragment.
            workspace_.Write(SmallProgram(90));
        }
        const auto before = c.Earlier ? kavrel::testing::ReadTree(workspace_.Output)
                                      : std::map<std::string, std::string>{};
        if (c.Signal) {
            kavrel::testing::ProcessOptions options;
            options.Environment = {"KAVREL_FAULT_AT_RENAME=" + std::to_string(c.AtFile) + ":" + c.Signal};
            const auto stopped = kavrel::testing::RunProcess(
                {KAVREL_EXECUTABLE, "emit-build-shards", "--project", (workspace_.Root() / "recomp.yml").string()},
                options);
            EXPECT_EQ(stopped.ExitCode, c.ExitCode) << stopped.StdOut << stopped.StdErr;
            EXPECT_EQ(stopped.StdErr, "[kavrel] interrupted: earlier outputs kept\n");
        } else {
            CommandRun run;
            {
                const kavrel::testing::FileSizeLimit limit(2048);
                run = Execute();
            }
            EXPECT_EQ(run.Code, c.ExitCode);
            EXPECT_TRUE(run.Err.starts_with("[kavrel] Error: emit-build-shards failed: Cannot write the file '" +
                                            workspace_.Output.string()))
                << run.Err;
            EXPECT_NE(run.Err.find("File too large."), std::string::npos) << run.Err;
        }
        if (c.Earlier) {
            // The names of the files that differ or that only one tree holds.
            const auto after = kavrel::testing::ReadTree(workspace_.Output);
            std::vector<std::string> differing;
            for (const auto& [name, text] : after) {
                if (!before.contains(name) || before.at(name) != text) differing.push_back(name);
            }
            for (const auto& [name, text] : before) {
                if (!after.contains(name)) differing.push_back(name);
            }
            EXPECT_EQ(differing, std::vector<std::string>{});
        } else {
            EXPECT_FALSE(fs::exists(workspace_.Output));
        }
    }
}

// A signal once the graph is final (just after it is, and before the first stale source is removed)
// waits until the stale sources are gone and the summary is printed, then ends the process saying
// that the new outputs are kept: the graph is the one an uninterrupted run leaves.
TEST_F(EmitBuildShardsCommand, ASignalOnceTheGraphIsFinalWaitsForThePruningAndTheSummary) {
    const auto command = [this](std::vector<std::string> environment) {
        kavrel::testing::ProcessOptions options;
        options.Environment = std::move(environment);
        return kavrel::testing::RunProcess(
            {KAVREL_EXECUTABLE, "emit-build-shards", "--project", (workspace_.Root() / "recomp.yml").string()},
            options);
    };
    const auto prepare = [&] {
        fs::remove_all(workspace_.Output);
        workspace_.Write(SmallProgram(80));
        ASSERT_EQ(Execute().Code, 0);
        // Another translation: other function shards, so the earlier ones are stale.
        workspace_.Write(SmallProgram(90));
    };
    prepare();
    const auto uninterrupted = command({});
    ASSERT_EQ(uninterrupted.ExitCode, 0) << uninterrupted.StdErr;
    const auto graph = kavrel::testing::ReadTree(workspace_.Output);

    struct Case {
        int Step;  // 1: the graph just made final; 2: before the first stale source is removed
        const char* Signal;
        int ExitCode;
    };
    for (const Case& c : {Case{1, "interrupt", 130}, Case{2, "terminate", 143}}) {
        SCOPED_TRACE(std::string(c.Signal) + " at step " + std::to_string(c.Step));
        prepare();
        const auto stopped = command({"KAVREL_FAULT_AFTER_COMMIT=" + std::to_string(c.Step) + ":" + c.Signal});
        EXPECT_EQ(stopped.ExitCode, c.ExitCode) << stopped.StdErr;
        EXPECT_EQ(stopped.StdOut, uninterrupted.StdOut);
        EXPECT_EQ(stopped.StdErr, "[kavrel] interrupted: new outputs kept\n");
        EXPECT_EQ(kavrel::testing::ReadTree(workspace_.Output), graph);
    }
}

// A graph that would replace one of its inputs, or cannot be written, fails before anything is
// written, with one line naming both paths and their options; every input stays as it was.
TEST_F(EmitBuildShardsCommand, AGraphThatWouldReplaceAnInputIsRefusedFirst) {
    workspace_.Write(SmallProgram(3));
    const fs::path root = workspace_.Root();
    const fs::path graph = root / "graph";
    fs::create_directories(graph);
    fs::copy_file(workspace_.Metadata, graph / "base_common_shard_map.json");
    const auto tree = [&root] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) files[entry.path().string()] = kavrel::testing::ReadTextFile(entry.path());
        }
        return files;
    };
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        std::string Error;  // after "[kavrel] Error: emit-build-shards failed: "
        bool Prefix = false;
    };
    const std::string functions = workspace_.Functions.string();
    const std::string sources = (root / "runtime" / "src").string();
    using kavrel::testing::SpecialFile;
    const fs::path fifo = root / "fifo";
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(fifo, SpecialFile::Fifo));
    // Files the command did not write where it writes its graph and its boundary table: a user's,
    // an empty one, a FIFO, and another of its formats (the metadata copied above).
    const fs::path users = root / "users";
    const fs::path empty = root / "empty";
    fs::create_directories(users);
    fs::create_directories(empty);
    kavrel::testing::WriteTextFile(users / "shards.cmake", "# my own build\n");
    kavrel::testing::WriteTextFile(empty / "shards.cmake", "");
    const fs::path fifoGraph = root / "fifo-graph";
    fs::create_directories(fifoGraph);
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(fifoGraph / "shards.cmake", SpecialFile::Fifo));
    const auto notWritten = [](const fs::path& folder, const std::string& name, const std::string& format) {
        return name + " in --out '" + (folder / name).string() + "' exists and is not " + format +
               "; choose another path.";
    };
    const Case cases[] = {
        {"OutIsTheFunctionFolder", {"--out", functions},
         "--out '" + functions + "' is the same folder as --base-functions-dir '" + functions +
             "'; choose another path."},
        {"OutIsTheNativeSources", {"--out", sources},
         "--out '" + sources + "' is the same folder as --native-source-dir '" + sources + "'; choose another path."},
        {"MetadataNamedLikeTheShardTable",
         {"--out", graph.string(), "--base-metadata", (graph / "base_common_shard_map.json").string()},
         "--base-metadata '" + (graph / "base_common_shard_map.json").string() + "' has a name that --out '" +
             graph.string() + "' writes or removes (base_common_shard_map.json); choose another path."},
        {"NativeIndexNamedLikeTheCMakeGraph",
         {"--out", graph.string(), "--native-index", (graph / "shards.cmake").string()},
         "--native-index '" + (graph / "shards.cmake").string() + "' has a name that --out '" + graph.string() +
             "' writes or removes (shards.cmake); choose another path."},
        {"OutUnderProc", {"--out", "/proc/kavrel-no-such/shards"},
         "--out '/proc/kavrel-no-such/shards' cannot be written: ", true},
        {"OutIsAFifo", {"--out", fifo.string()},
         "--out '" + fifo.string() + "' cannot be written: '" + fifo.string() + "' is a FIFO, not a folder."},
        {"GraphIsAUsersFile", {"--out", users.string()}, notWritten(users, "shards.cmake", "a shard graph")},
        {"GraphIsAnEmptyFile", {"--out", empty.string()},
         "shards.cmake in --out '" + (empty / "shards.cmake").string() +
             "' is an empty file, not a shard graph; choose another path."},
        {"GraphIsAFifo", {"--out", fifoGraph.string()},
         "shards.cmake in --out '" + (fifoGraph / "shards.cmake").string() +
             "' cannot be written: it is a FIFO, not a regular file."},
        {"BoundaryTableIsMetadata", {"--out", graph.string()},
         notWritten(graph, "base_common_shard_map.json", "a shard boundary table")},
    };
    const auto before = tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CommandRun run = Execute(c.Options);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_TRUE(kavrel::testing::IsOneLine(run.Err, "[kavrel] Error: emit-build-shards failed: " + c.Error, c.Prefix));
        EXPECT_EQ(tree(), before);
        EXPECT_FALSE(fs::exists(workspace_.Output));
    }
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(fifo, SpecialFile::Fifo));
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(fifoGraph / "shards.cmake", SpecialFile::Fifo));
}

// A real translation (spill_ints, whose text calls the state-free form of 0x8000382C, with a map
// seed that does not fit the walk budget and is skipped): the intact metadata builds, although its
// dispatching calls name the skipped function; with the state-free callee's entry removed whole,
// the graph is refused in one line naming the caller, before anything is written.
TEST_F(EmitBuildShardsCommand, AStateFreeCalleeMissingFromTheMetadataIsRefused) {
    const fs::path root = workspace_.Root();
    kavrel::testing::WriteTextFile(root / "seeds.map", "800053CC spill_ints\n80005B50 __divdi3\n");
    kavrel::testing::WriteTextFile(root / "recomp.yml",
                                   GuestManifest("  entry_points:\n    - 0x800053CC\n  function_map:\n    path: "
                                                 "seeds.map\n  max_function_instructions: 100\n"));
    const fs::path generated = root / "generated";
    const auto translate = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> arguments{"translate-recursive",       "0x800053CC",
                                           "--project",                 (root / "recomp.yml").string(),
                                           "--outdir",                  (generated / "functions").string(),
                                           "--output-metadata",         workspace_.Metadata.string(),
                                           "--threads",                 "1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(EntryPoint::Main(arguments, out, err), 0) << out.str() << err.str();
        EXPECT_NE(out.str().find("[kavrel]   skipped map entry 0x80005B50: "), std::string::npos) << out.str();
    };
    const auto withoutEntry = [&](std::uint32_t entryPoint) {
        auto metadata = core::output::BaseTranslationOutputMetadataFile::Read(workspace_.Metadata);
        std::erase_if(metadata.Functions, [entryPoint](const auto& e) { return e.EntryPoint == entryPoint; });
        core::output::BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(workspace_.Metadata, metadata);
    };
    struct Case {
        const char* Name;
        bool Bundle;
        std::optional<std::uint32_t> Removed;
    };
    const Case cases[] = {
        {"intact", false, std::nullopt},
        {"the callee's entry removed", false, 0x8000382Cu},
        {"the callee's entry removed, texts from the bundle", true, 0x8000382Cu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(generated);
        translate(c.Bundle ? std::vector<std::string>{"--production-source-bundle", (generated / "bundle.bin").string()}
                           : std::vector<std::string>{});
        if (c.Removed) withoutEntry(*c.Removed);
        const auto inputs = kavrel::testing::ReadTree(generated);
        const CommandRun run = Execute();
        if (!c.Removed) {
            EXPECT_EQ(run.Code, 0) << run.Err;
            continue;
        }
        // Where the caller's text came from: its function file, or its entry in the (content-named) bundle.
        const auto bundle = core::output::BaseTranslationOutputMetadataFile::Read(workspace_.Metadata).SourceBundlePath;
        const std::string caller = c.Bundle ? (generated / bundle.value_or("?")).string() + "' entry 'func_800053CC.cpp"
                                            : (generated / "functions" / "func_800053CC.cpp").string();
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_TRUE(kavrel::testing::IsOneLine(
            run.Err,
            "[kavrel] Error: emit-build-shards failed: Function 0x800053CC in '" + workspace_.Metadata.string() +
                "': the state-free function 'func_8000382C_statefree' it calls in '" + caller +
                "' is defined by no function the metadata lists; run the translation again.",
            false));
        EXPECT_EQ(kavrel::testing::ReadTree(generated), inputs);
    }
}

// The graph with the order of the function shards in "shards.cmake" left out: that order follows
// the shards' weights, which only the metadata knows (an estimate of each function's IR size).
std::map<std::string, std::string> WithoutShardOrder(std::map<std::string, std::string> files) {
    auto& manifest = files["shards.cmake"];
    std::vector<std::string> lines;
    std::istringstream stream(manifest);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    manifest.clear();
    for (const std::string& line : lines) manifest += line + "\n";
    return files;
}

// The native index digest a metadata text records (what follows its key; empty without one).
std::string NativeIndexDigestOf(const std::string& metadata) {
    const std::string key = "\"nativeIndexDigest\":\"";
    const std::size_t at = metadata.rfind(key);
    return at == std::string::npos ? std::string() : metadata.substr(at + key.size(), 64);
}

// The metadata of a small real translation (the guest program from spill_both, 0x80005538, without
// a function map: nine functions), damaged one bit at a time. The sample: every byte of the
// document's head and tail and of two whole function entries (the one with a non-volatile FPR mask
// and a direct call, and the first with local labels), the flipped bit cycling through all eight
// positions from byte to byte; with the source bundle and the function files beside it, and (the
// first of those entries) with the function files alone. Each damaged file is either refused in one
// line that names the translation's files, or builds exactly the graph of the intact file (but for
// the metadata's digest that the CMake fragment records); only a changed estimate of a function's
// IR size may reorder the weighted shard list.
TEST_F(EmitBuildShardsCommand, EveryFlippedMetadataBitIsRefusedOrChangesNothing) {
    const fs::path root = workspace_.Root();
    kavrel::testing::WriteTextFile(root / "recomp.yml", GuestManifest("  entry_points:\n    - 0x80005538\n"));
    const fs::path generated = root / "generated";
    {
        const std::vector<std::string> arguments{
            "translate-recursive", "0x80005538", "--project", (root / "recomp.yml").string(), "--outdir",
            (generated / "functions").string(), "--output-metadata", workspace_.Metadata.string(),
            "--production-source-bundle", (generated / "bundle.bin").string(), "--threads", "1"};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(EntryPoint::Main(arguments, out, err), 0) << out.str() << err.str();
    }
    const std::string withBundle = kavrel::testing::ReadTextFile(workspace_.Metadata);
    const std::string entryKey = "{\"relativePath\":";
    std::vector<std::size_t> entries;
    for (std::size_t at = withBundle.find(entryKey); at != std::string::npos; at = withBundle.find(entryKey, at + 1)) {
        entries.push_back(at);
    }
    ASSERT_EQ(entries.size(), 9u) << withBundle;
    const std::size_t tail = withBundle.find("],\"sourceBundlePath\":");
    const auto entryHolding = [&](const std::string& text) -> std::pair<std::size_t, std::size_t> {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const std::size_t end = k + 1 < entries.size() ? entries[k + 1] : tail;
            if (withBundle.substr(entries[k], end - entries[k]).find(text) != std::string::npos) {
                return {entries[k], end};
            }
        }
        return {0, 0};
    };
    const auto masked = entryHolding("\"preservesNonvolatileFprs\":false");
    const auto labelled = entryHolding("\"localLabelAddresses\":[2");
    ASSERT_NE(masked.second, 0u);
    ASSERT_NE(labelled.second, 0u);
    ASSERT_NE(withBundle.substr(masked.first, masked.second - masked.first).find("\"directCallDependencies\":[2"),
              std::string::npos);

    std::string withoutBundle = withBundle;
    const std::string bundleKey = "\"sourceBundlePath\":";
    const std::size_t bundleValue = withBundle.find(bundleKey) + bundleKey.size();
    withoutBundle.replace(bundleValue, withBundle.rfind('}') - bundleValue, "null");

    struct Variant {
        const char* Name;
        std::string Intact;
        std::vector<std::pair<std::size_t, std::size_t>> Ranges;
    };
    const Variant variants[] = {
        {"with the bundle", withBundle,
         {{0, entries.front()}, masked, labelled, {tail, withBundle.size()}}},
        {"with the function files alone", withoutBundle, {masked}},
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.Name);
        const std::string& intact = variant.Intact;
        kavrel::testing::WriteTextFile(workspace_.Metadata, intact);
        CommandRun run = Execute();
        ASSERT_EQ(run.Code, 0) << run.Err;
        const auto reference = kavrel::testing::ReadTree(workspace_.Output);
        ASSERT_GT(reference.size(), 20u);
        fs::remove_all(workspace_.Output);

        // The bytes of the estimates' values.
        std::vector<bool> estimate(intact.size(), false);
        const std::string estimateKey = "\"estimatedIrInstructions\":";
        for (std::size_t at = intact.find(estimateKey); at != std::string::npos; at = intact.find(estimateKey, at + 1)) {
            for (std::size_t i = at + estimateKey.size(); i < intact.size() && intact[i] != '}'; ++i) estimate[i] = true;
        }
        int flips = 0;
        int refused = 0;
        int unchanged = 0;
        int reordered = 0;
        int different = 0;
        for (const auto& [first, end] : variant.Ranges) {
            for (std::size_t i = first; i < end; ++i) {
                std::string damaged = intact;
                damaged[i] = static_cast<char>(damaged[i] ^ (1 << (i % 8)));
                kavrel::testing::WriteTextFile(workspace_.Metadata, damaged);
                run = Execute();
                ++flips;
                const std::string where =
                    "byte " + std::to_string(i) + " (" + intact.substr(i > 30 ? i - 30 : 0, 60) + ")";
                if (run.Code != 0) {
                    ++refused;
                    EXPECT_EQ(run.Code, 1) << where;
                    EXPECT_TRUE(run.Err.starts_with("[kavrel] Error: emit-build-shards failed: ")) << where << ": " << run.Err;
                    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << where << ": " << run.Err;
                    EXPECT_NE(run.Err.find(generated.string()), std::string::npos) << where << ": " << run.Err;
                } else {
                    auto graph = kavrel::testing::ReadTree(workspace_.Output);
                    // The fragment records the digest of the file it was emitted from, the damaged one.
                    std::string& fragment = graph["shards.cmake"];
                    if (const std::size_t at = fragment.find(core::ChecksumUtilities::Sha256Hex(damaged));
                        at != std::string::npos) {
                        fragment.replace(at, 64, core::ChecksumUtilities::Sha256Hex(intact));
                    }
                    // And the native index digest the damaged file records, which a build compares
                    // with its index: a damaged one only stops that build.
                    const std::string recorded = "set(ZUL_BASE_NATIVE_INDEX_DIGEST \"" + NativeIndexDigestOf(damaged);
                    if (const std::size_t at = fragment.find(recorded); at != std::string::npos) {
                        fragment.replace(at, recorded.size(),
                                         "set(ZUL_BASE_NATIVE_INDEX_DIGEST \"" + NativeIndexDigestOf(intact));
                    }
                    if (graph == reference) {
                        ++unchanged;
                    } else if (estimate[i] && WithoutShardOrder(graph) == WithoutShardOrder(reference)) {
                        ++reordered;
                    } else {
                        ++different;
                        ADD_FAILURE() << where << " was accepted and changed the build graph";
                    }
                    fs::remove_all(workspace_.Output);
                }
            }
        }
        std::cout << "[flips] " << variant.Name << ": " << flips << " flipped bits, " << refused << " refused, "
                  << unchanged << " unchanged, " << reordered << " reordered by an estimate, " << different
                  << " different\n";
    }
}

}  // namespace
}  // namespace kavrel::cli
