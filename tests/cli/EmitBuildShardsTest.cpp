// "emit-build-shards" through the entry point, with a native index supplied by the test (the
// command resolves it through the service builder): the summary lines, the second run that
// reuses the recorded boundaries, and the failures the command reports itself with exit code 1.

#include "cli/EntryPoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "output/BuildShardWorkspace.h"

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using core::analysis::native::RuntimeNativeIndex;
using kavrel::testing::ShardWorkspace;
using kavrel::testing::SmallProgram;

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

    run = Execute({"--base-functions-dir", "missing-functions"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "[kavrel] Error: emit-build-shards failed: " + (fs::current_path() / "missing-functions").string() + "\n");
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
    };
    const auto before = tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CommandRun run = Execute(c.Options);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        if (c.Prefix) {
            EXPECT_TRUE(run.Err.starts_with("[kavrel] Error: emit-build-shards failed: " + c.Error)) << run.Err;
        } else {
            EXPECT_EQ(run.Err, "[kavrel] Error: emit-build-shards failed: " + c.Error + "\n");
        }
        EXPECT_EQ(tree(), before);
        EXPECT_FALSE(fs::exists(workspace_.Output));
    }
}

}  // namespace
}  // namespace kavrel::cli
