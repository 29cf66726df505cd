#include "core/output/GeneratedOutputPruner.h"

#include "core/codegen/GeneratedMarkers.h"
#include "core/output/GeneratedSourceRecognizer.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDirectory;

void WriteTextFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    kavrel::testing::WriteTextFile(path, text);
}

// A function file as the emitter writes it: guest-ABI marker, registration line, body.
std::string GeneratedSource(std::uint32_t entry) {
    return "// RECOMP_GUEST_ABI gpr_read=0x00000000 gpr_write=0x00000000 gpr_return=0x00000000 fpr_read=0x00000000 "
           "fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x00 xer_read=0 xer_write=0 fence=0\r\n" +
           codegen::GeneratedMarkers::BaseRegistration(entry, "func_" + FormatHex8(entry), true, 0) +
           "\r\n#include \"ppc_context.h\"\r\n\r\nvoid func(CpuContext* ctx) {}\r\n";
}

BaseTranslationOutputMetadata Previous(std::vector<std::string> relativePaths) {
    BaseTranslationOutputMetadata metadata;
    metadata.Format = "zul-base-translation-output";
    metadata.FormatVersion = 2;
    metadata.Quality = TranslationQualityMetadata{};
    std::uint32_t entry = 0x80000000u;
    for (auto& path : relativePaths) {
        BaseTranslationFunctionMetadata function;
        function.RelativePath = std::move(path);
        function.Sha256 = std::string(64, '0');
        function.EntryPoint = entry;
        entry += 4;
        metadata.Functions.push_back(std::move(function));
    }
    return metadata;
}

TEST(GeneratedSourceRecognizer, OnlyAWholeRegistrationLineAtALineStartMarksAFileAsGenerated) {
    struct Case {
        std::string Text;
        bool Generated;
    };
    const std::string line = codegen::GeneratedMarkers::BaseRegistration(0x80001234u, "func_80001234", false, 0x4000u);
    const Case cases[] = {
        {GeneratedSource(0x80001234u), true},
        {line + "\r\n", true},
        {"int a;\r\n" + line + "\r\nint b;\r\n", true},
        {"// RECOMP_REGISTRATION base 0x8000abcd _sym preserves=true fpr_mask=0x0\r\n", true},
        // Unix line end, not at a line start, inside a string, cut short, wrong symbol or word.
        {line + "\n", false},
        {line, false},
        {"  " + line + "\r\n", false},
        {"const char* s = \"" + line + "\\r\\n\";\r\n", false},
        {"// RECOMP_REGISTRATION base 0x8000123 func preserves=true fpr_mask=0x0\r\n", false},
        {"// RECOMP_REGISTRATION base 0x80001234 9func preserves=true fpr_mask=0x0\r\n", false},
        {"// RECOMP_REGISTRATION base 0x80001234 func preserves=True fpr_mask=0x0\r\n", false},
        {"// RECOMP_REGISTRATION base 0x80001234 func preserves=true fpr_mask=0x0 extra\r\n", false},
        {"// my own notes about RECOMP_REGISTRATION\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GeneratedSourceRecognizer::HasBaseRegistrationLine(c.Text), c.Generated) << c.Text;
    }
}

TEST(GeneratedOutputPruner, MissingOutputDirectoryDoesNothing) {
    TempDirectory dir;
    const auto previous = Previous({"a.cpp"});
    EXPECT_EQ(GeneratedOutputPruner::Prune(dir.Path() / "missing", {}, &previous), GeneratedOutputPruneResult::Empty());
    EXPECT_EQ(GeneratedOutputPruner::Prune(dir.Path() / "missing", {}, nullptr), GeneratedOutputPruneResult::Empty());
}

TEST(GeneratedOutputPruner, WithPreviousMetadataOnlyItsUnretainedFilesAreDeleted) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    for (const char* name : {"stale.cpp", "kept.cpp", "sub/moved.cpp", "unlisted.cpp", "Case.cpp"}) {
        WriteTextFile(out / name, "user text without markers\r\n");
    }
    const auto previous = Previous({"stale.cpp", "kept.cpp", "sub/moved.cpp", "STALE.cpp", "stale.cpp", "gone.cpp",
                                    "case.cpp"});
    IgnoreCaseOrderedSet retained;
    retained.insert((out / "kept.cpp").string());
    // Retained under another letter case: still retained.
    retained.insert((out / "CASE.CPP").string());
    const auto result = GeneratedOutputPruner::Prune(out, retained, &previous);
    EXPECT_EQ(result.RemovedFiles, 2);
    EXPECT_TRUE(result.Warnings.empty());
    EXPECT_FALSE(fs::exists(out / "stale.cpp"));
    EXPECT_FALSE(fs::exists(out / "sub/moved.cpp"));
    EXPECT_TRUE(fs::exists(out / "kept.cpp"));
    EXPECT_TRUE(fs::exists(out / "Case.cpp"));
    EXPECT_TRUE(fs::exists(out / "unlisted.cpp"));
}

TEST(GeneratedOutputPruner, PathsThatClimbOutOfTheRootAreRefusedAndNothingOutsideIsTouched) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    WriteTextFile(dir.Path() / "outside.cpp", GeneratedSource(0x80000000u));
    // A sibling whose name differs from the root only in letter case is outside it too.
    WriteTextFile(dir.Path() / "OUT" / "x.cpp", GeneratedSource(0x80000000u));
    const auto previous = Previous({"../outside.cpp", "sub/../../outside.cpp", "../OUT/x.cpp"});
    const auto result = GeneratedOutputPruner::Prune(out, {}, &previous);
    EXPECT_EQ(result.RemovedFiles, 0);
    const std::string outside = (dir.Path() / "outside.cpp").string();
    EXPECT_EQ(result.Warnings,
              (std::vector<std::string>{"refused to prune generated path outside output root: " + outside,
                                        "refused to prune generated path outside output root: " + outside,
                                        "refused to prune generated path outside output root: " +
                                            (dir.Path() / "OUT" / "x.cpp").string()}));
    EXPECT_TRUE(fs::exists(dir.Path() / "outside.cpp"));
    EXPECT_TRUE(fs::exists(dir.Path() / "OUT" / "x.cpp"));
}

TEST(GeneratedOutputPruner, SymbolicLinksAreNeitherFollowedOutOfTheRootNorDeleted) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    const fs::path elsewhere = dir.Path() / "elsewhere";
    WriteTextFile(elsewhere / "victim.cpp", GeneratedSource(0x80000000u));
    fs::create_directories(out);
    fs::create_directory_symlink(elsewhere, out / "linkdir");
    fs::create_symlink(elsewhere / "victim.cpp", out / "link.cpp");

    const auto previous = Previous({"linkdir/victim.cpp", "link.cpp"});
    const auto withMetadata = GeneratedOutputPruner::Prune(out, {}, &previous);
    EXPECT_EQ(withMetadata.RemovedFiles, 0);
    EXPECT_EQ(withMetadata.Warnings, (std::vector<std::string>{"refused to prune generated path outside output root: " +
                                                               (out / "linkdir" / "victim.cpp").string()}));
    const auto tree = GeneratedOutputPruner::Prune(out, {}, nullptr);
    EXPECT_EQ(tree.RemovedFiles, 0);
    EXPECT_TRUE(tree.Warnings.empty());
    EXPECT_TRUE(fs::exists(elsewhere / "victim.cpp"));
    EXPECT_TRUE(fs::is_symlink(out / "link.cpp"));
}

TEST(GeneratedOutputPruner, WithoutMetadataOnlyProvablyGeneratedFilesAreDeleted) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    WriteTextFile(out / "func_80000000.cpp", GeneratedSource(0x80000000u));
    WriteTextFile(out / "sub/dir/old.cpp", GeneratedSource(0x80000004u));
    WriteTextFile(out / "sub/dir/old.h", GeneratedSource(0x80000004u));
    WriteTextFile(out / "current.cpp", GeneratedSource(0x80000008u));
    WriteTextFile(out / "generated_but_named.txt", GeneratedSource(0x8000000Cu));
    // The user's own sources in the output folder.
    WriteTextFile(out / "my_hooks.cpp", "#include \"ppc_context.h\"\r\nvoid Hook() {}\r\n");
    WriteTextFile(out / "sub/notes.cpp", "// mentions // RECOMP_REGISTRATION base 0x80000000 f preserves=true "
                                         "fpr_mask=0x0\r\n");
    IgnoreCaseOrderedSet retained;
    retained.insert((out / "current.cpp").string());

    const auto result = GeneratedOutputPruner::Prune(out, retained, nullptr);
    EXPECT_EQ(result.RemovedFiles, 2);
    EXPECT_TRUE(result.Warnings.empty());
    EXPECT_FALSE(fs::exists(out / "func_80000000.cpp"));
    EXPECT_FALSE(fs::exists(out / "sub/dir/old.cpp"));
    EXPECT_TRUE(fs::exists(out / "sub/dir/old.h"));
    EXPECT_TRUE(fs::exists(out / "current.cpp"));
    EXPECT_TRUE(fs::exists(out / "generated_but_named.txt"));
    EXPECT_TRUE(fs::exists(out / "my_hooks.cpp"));
    EXPECT_TRUE(fs::exists(out / "sub/notes.cpp"));
}

TEST(GeneratedOutputPruner, AFileThatCannotBeDeletedBecomesAWarning) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    // A non-empty directory where the metadata names a file is skipped; the deletion failure path is
    // reached with a file inside a directory that refuses writes (not enforced for root, so the
    // expectation follows what the file system allowed).
    fs::create_directories(out / "dir.cpp" / "inner");
    WriteTextFile(out / "ro" / "f.cpp", GeneratedSource(0x80000000u));
    fs::permissions(out / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const auto previous = Previous({"dir.cpp", "ro/f.cpp"});
    const auto result = GeneratedOutputPruner::Prune(out, {}, &previous);
    fs::permissions(out / "ro", fs::perms::owner_all);
    if (fs::exists(out / "ro" / "f.cpp")) {
        EXPECT_EQ(result.RemovedFiles, 0);
        ASSERT_EQ(result.Warnings.size(), 1u);
        EXPECT_EQ(result.Warnings[0].rfind("failed to prune stale generated file " + (out / "ro" / "f.cpp").string() +
                                               ": ",
                                           0),
                  0u)
            << result.Warnings[0];
    } else {
        EXPECT_EQ(result.RemovedFiles, 1);
        EXPECT_TRUE(result.Warnings.empty());
    }
    EXPECT_TRUE(fs::is_directory(out / "dir.cpp" / "inner"));
}

}  // namespace
}  // namespace kavrel::core::output
