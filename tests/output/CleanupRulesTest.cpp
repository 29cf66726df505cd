// What the cleanups of the writers may remove. Each takes files for its own by their names alone (a
// killed run's temporaries, stale blobs, shard sources and function files, a bundle's older copies),
// and a name proves nothing: a FIFO, a symbolic link or an input of the run with such a name is
// left as it is, and only a regular file of the writer's is removed.

#include "core/output/CleanupRules.h"

#include "core/ChecksumUtilities.h"
#include "core/output/AssemblyBlobWriter.h"
#include "core/output/GeneratedOutputPruner.h"
#include "core/output/TemporaryFiles.h"
#include "core/output/TranslatedBuildShardEmitter.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ReadTextFile;
using kavrel::testing::SpecialFile;
using kavrel::testing::TempDirectory;
using kavrel::testing::WriteTextFile;

// The previous run's metadata listing the files, each with the size and SHA-256 of `text`.
BaseTranslationOutputMetadata Listing(const std::array<std::string, 4>& names, const std::string& text) {
    BaseTranslationOutputMetadata metadata;
    metadata.Format = "zul-base-translation-output";
    metadata.FormatVersion = 2;
    metadata.Quality = TranslationQualityMetadata{};
    std::uint32_t entry = 0x80003100u;
    for (const std::string& name : names) {
        BaseTranslationFunctionMetadata function;
        function.RelativePath = name;
        function.Size = static_cast<std::int64_t>(text.size());
        function.Sha256 = ChecksumUtilities::Sha256Hex(std::string_view(text));
        function.EntryPoint = entry;
        entry += 4;
        metadata.Functions.push_back(std::move(function));
    }
    return metadata;
}

std::string TextOf(const fs::path& path) { return fs::exists(path) ? ReadTextFile(path) : "<removed>"; }

TEST(CleanupRules, NoCleanupRemovesASpecialFileALinkOrAnInput) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Cleanup {
        const char* Name;
        // Names (below the folder) the cleanup takes for its own: given to a stale file of the
        // writer, a FIFO, a link and an input.
        std::array<std::string, 4> Names;
        std::function<void(const fs::path& root, const std::array<std::string, 4>& names)> Run;
    };
    const Cleanup cleanups[] = {
        {"AbandonedTemporaries",
         {"a.cpp.tmp." + hex, "b.cpp.tmp." + hex, "c.cpp.tmp." + hex, "d.cpp.tmp." + hex},
         [](const fs::path& root, const auto&) {
             TemporaryFiles::RemoveAbandoned(root, [](std::string_view target) { return target.ends_with(".cpp"); });
         }},
        {"StaleBlobs",
         {"blobs/a.bin", "blobs/b.bin", "blobs/c.bin", "blobs/d.bin"},
         [](const fs::path& root, const auto&) {
             AssemblyBlobWriter::Write(root / "blobs.S", root / "blobs", root / "blobs", {}, {});
         }},
        {"StaleShardSources",
         {"base_common/shard_" + hex.substr(0, 24) + ".cpp", "base_common/shard_" + hex.substr(1, 24) + ".cpp",
          "base_common/shard_" + hex.substr(2, 24) + ".cpp", "base_common/shard_" + hex.substr(3, 24) + ".cpp"},
         [](const fs::path& root, const auto&) { TranslatedBuildShardEmitter::PruneStaleShardSources(root, {}, {}); }},
        {"OlderBundleCopies",
         {"bundle.bin." + hex.substr(0, 16), "bundle.bin." + hex.substr(1, 16), "bundle.bin." + hex.substr(2, 16),
          "bundle.bin." + hex.substr(3, 16)},
         [](const fs::path& root, const auto&) {
             TranslationSourceBundle::RemoveOtherContentNames(root / "bundle.bin.ffffffffffffffff",
                                                              root / "bundle.bin");
         }},
        {"StaleFunctionFiles",
         {"func_80003100.cpp", "func_80003104.cpp", "func_80003108.cpp", "func_8000310C.cpp"},
         [](const fs::path& root, const auto& names) {
             const BaseTranslationOutputMetadata previous = Listing(names, "stale\n");
             GeneratedOutputPruner::Prune(root, IgnoreCaseOrderedSet{}, &previous);
         }},
    };
    for (const Cleanup& cleanup : cleanups) {
        SCOPED_TRACE(cleanup.Name);
        TempDirectory dir;
        const fs::path root = dir.Path() / "out";
        const auto& [stale, fifo, link, input] = cleanup.Names;
        fs::create_directories((root / stale).parent_path());
        WriteTextFile(root / stale, "stale\n");
        ASSERT_TRUE(kavrel::testing::MakeSpecialFile(root / fifo, SpecialFile::Fifo));
        WriteTextFile(dir.Path() / "elsewhere.txt", "stale\n");
        fs::create_symlink(dir.Path() / "elsewhere.txt", root / link);
        WriteTextFile(root / input, "stale\n");
        CleanupRules::RecordInputs({root / input});

        cleanup.Run(root, cleanup.Names);
        CleanupRules::RecordInputs({});

        EXPECT_FALSE(fs::exists(root / stale));
        EXPECT_TRUE(kavrel::testing::IsSpecialFile(root / fifo, SpecialFile::Fifo));
        EXPECT_TRUE(fs::is_symlink(root / link));
        EXPECT_EQ(TextOf(dir.Path() / "elsewhere.txt"), "stale\n");
        EXPECT_EQ(TextOf(root / input), "stale\n");
    }
}

}  // namespace
}  // namespace kavrel::core::output
