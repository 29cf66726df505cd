/*
 * Tests for the pruner that deletes stale generated sources below an output root, and for the
 * check that finds a registration line in a source. The helpers build function files in the
 * emitter's form and previous-run metadata that records the size and SHA-256 each listed file has
 * at the moment of the call, so editing a file afterwards makes it look changed by the user. Each
 * pruner test lays out a tree in a temporary directory, calls Prune with a retained set and
 * optional metadata, then checks the removal count, the exact warnings and what is left on disk.
 */
#include "core/output/GeneratedOutputPruner.h"

#include "core/ChecksumUtilities.h"
#include "core/codegen/GeneratedMarkers.h"
#include "core/output/GeneratedSourceRecognizer.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDirectory;

// The parent chain is created first so that nested relative names such as "sub/dir/old.cpp" can be
// written in one call.
void WriteTextFileAndFolders(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    kavrel::testing::WriteTextFile(path, text);
}

// A function file as the emitter writes it: includes, body, then after an empty line the guest-ABI
// marker and the registration line.
std::string GeneratedSource(std::uint32_t entry) {
    // The symbol and the registration line both come from `entry`, not from a file name, so a test
    // can store one entry's source under another entry's name (func_80000010.cpp holding
    // 0x80000020).
    const std::string symbol = "func_" + FormatHex8(entry);
    // Every line ends in CRLF, as the recognizer requires: the same registration line ending in a
    // bare "\n" is not recognized.
    return "#include <cstdint>\r\n#include \"guest_abi/guest_abi.h\"\r\n\r\nextern \"C\" void " + symbol +
           "(CpuContext* ctx)\r\n{\r\n}\r\n\r\n// RECOMP_GUEST_ABI gpr_read=0x00000000 gpr_write=0x00000000 "
           "gpr_return=0x00000000 fpr_read=0x00000000 fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 "
           "cr_write=0x00 xer_read=0 xer_write=0 fence=0\r\n" +
           codegen::GeneratedMarkers::BaseRegistration(entry, symbol, true, 0) + "\r\n";
}

// The previous run's metadata listing `relativePaths` below `root`, with the size and SHA-256 of
// what each holds now (none for a missing file).
BaseTranslationOutputMetadata Previous(const fs::path& root, std::vector<std::string> relativePaths) {
    BaseTranslationOutputMetadata metadata;
    metadata.Format = "zul-base-translation-output";
    metadata.FormatVersion = 2;
    metadata.Quality = TranslationQualityMetadata{};
    // Entry points are handed out in list order from 0x80000000 in steps of 4, so the third path
    // gets 0x80000008; they are not matched against the file names.
    std::uint32_t entry = 0x80000000u;
    for (auto& path : relativePaths) {
        BaseTranslationFunctionMetadata function;
        const fs::path file = root / path;
        std::error_code error;
        // The error_code overload keeps a missing or unreadable path from throwing, so metadata
        // can list files that do not exist.
        if (fs::is_regular_file(file, error)) {
            const std::string text = kavrel::testing::ReadTextFile(file);
            function.Size = static_cast<std::int64_t>(text.size());
            function.Sha256 = ChecksumUtilities::Sha256Hex(std::string_view(text));
        } else {
            // A path that is not a regular file gets a SHA-256 of 64 zeros and a Size left at its
            // default, which no real file content matches.
            function.Sha256 = std::string(64, '0');
        }
        // `relativePaths` is taken by value, so each path can be moved into the metadata.
        function.RelativePath = std::move(path);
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
    // preserves=false and a non-zero fpr_mask still count as a registration line, as the second
    // case shows.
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
    // A text is generated only when a whole registration line starts a line and ends in CRLF; a
    // mention inside a comment, a string or an indented line is not.
    for (const auto& c : cases) {
        EXPECT_EQ(GeneratedSourceRecognizer::HasBaseRegistrationLine(c.Text), c.Generated) << c.Text;
    }
}

TEST(GeneratedOutputPruner, MissingOutputDirectoryDoesNothing) {
    TempDirectory dir;
    const auto previous = Previous(dir.Path(), {"a.cpp"});
    // A missing root gives the empty result both with metadata, which here lists a file that was
    // never written, and without any.
    EXPECT_EQ(GeneratedOutputPruner::Prune(dir.Path() / "missing", {}, &previous), GeneratedOutputPruneResult::Empty());
    EXPECT_EQ(GeneratedOutputPruner::Prune(dir.Path() / "missing", {}, nullptr), GeneratedOutputPruneResult::Empty());
}

// The files hold no markers at all; with metadata, matching the recorded size and hash is enough
// for deletion.
TEST(GeneratedOutputPruner, WithPreviousMetadataOnlyItsUnretainedFilesAreDeleted) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    for (const char* name : {"stale.cpp", "kept.cpp", "sub/moved.cpp", "unlisted.cpp", "Case.cpp"}) {
        WriteTextFileAndFolders(out / name, "user text without markers\r\n");
    }
    const auto previous = Previous(out, {"stale.cpp", "kept.cpp", "sub/moved.cpp", "STALE.cpp", "stale.cpp",
                                         "gone.cpp", "case.cpp"});
    IgnoreCaseOrderedSet retained;
    retained.insert((out / "kept.cpp").string());
    // Retained under another letter case: still retained.
    retained.insert((out / "CASE.CPP").string());
    // Only stale.cpp and sub/moved.cpp are removed: kept.cpp is retained, and the duplicate
    // stale.cpp entry, the missing gone.cpp and the entries in another letter case add neither a
    // removal nor a warning.
    const auto result = GeneratedOutputPruner::Prune(out, retained, &previous);
    EXPECT_EQ(result.RemovedFiles, 2);
    EXPECT_TRUE(result.Warnings.empty());
    EXPECT_FALSE(fs::exists(out / "stale.cpp"));
    EXPECT_FALSE(fs::exists(out / "sub/moved.cpp"));
    EXPECT_TRUE(fs::exists(out / "kept.cpp"));
    EXPECT_TRUE(fs::exists(out / "Case.cpp"));
    // unlisted.cpp stays because the metadata does not name it.
    EXPECT_TRUE(fs::exists(out / "unlisted.cpp"));
}

TEST(GeneratedOutputPruner, PathsThatClimbOutOfTheRootAreRefusedAndNothingOutsideIsTouched) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    WriteTextFileAndFolders(dir.Path() / "outside.cpp", GeneratedSource(0x80000000u));
    // A sibling whose name differs from the root only in letter case is outside it too.
    WriteTextFileAndFolders(dir.Path() / "OUT" / "x.cpp", GeneratedSource(0x80000000u));
    // Two entries reach the same outside file through "..", and each gets its own warning; the
    // warning names the path the entry resolves to, not the entry's text.
    const auto previous = Previous(out, {"../outside.cpp", "sub/../../outside.cpp", "../OUT/x.cpp"});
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
    WriteTextFileAndFolders(elsewhere / "victim.cpp", GeneratedSource(0x80000000u));
    fs::create_directories(out);
    fs::create_directory_symlink(elsewhere, out / "linkdir");
    fs::create_symlink(elsewhere / "victim.cpp", out / "link.cpp");

    // linkdir/victim.cpp only resolves inside the root through a directory link, so it is refused
    // as outside; link.cpp is a link to a file and is neither deleted nor reported.
    const auto previous = Previous(out, {"linkdir/victim.cpp", "link.cpp"});
    const auto withMetadata = GeneratedOutputPruner::Prune(out, {}, &previous);
    EXPECT_EQ(withMetadata.RemovedFiles, 0);
    EXPECT_EQ(withMetadata.Warnings, (std::vector<std::string>{"refused to prune generated path outside output root: " +
                                                               (out / "linkdir" / "victim.cpp").string()}));
    // The walk without metadata does not enter linkdir either: victim.cpp has a registration line,
    // yet no warning counts it.
    const auto tree = GeneratedOutputPruner::Prune(out, {}, nullptr);
    EXPECT_EQ(tree.RemovedFiles, 0);
    EXPECT_TRUE(tree.Warnings.empty());
    EXPECT_TRUE(fs::exists(elsewhere / "victim.cpp"));
    EXPECT_TRUE(fs::is_symlink(out / "link.cpp"));
}

// A file the previous run wrote but the user has changed since is kept and reported.
TEST(GeneratedOutputPruner, AnEditedFileIsKeptAndReported) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    const std::vector<std::string> names{"func_80000000.cpp", "func_80000004.cpp", "func_80000008.cpp"};
    for (std::size_t i = 0; i < names.size(); ++i) WriteTextFileAndFolders(out / names[i], GeneratedSource(0x80000000u + 4 * i));
    const auto previous = Previous(out, names);
    // The same size with one byte changed, and a line added.
    std::string edited = GeneratedSource(0x80000004u);
    // Swapping one byte keeps the size equal, so only the SHA-256 can reveal this edit.
    edited[edited.find("{")] = '(';
    WriteTextFileAndFolders(out / names[1], edited);
    // A line added at the end changes the size, the other way an edit is detected.
    WriteTextFileAndFolders(out / names[2], GeneratedSource(0x80000008u) + "// my fix\r\n");

    const auto result = GeneratedOutputPruner::Prune(out, {}, &previous);
    EXPECT_EQ(result.RemovedFiles, 1);
    EXPECT_FALSE(fs::exists(out / names[0]));
    EXPECT_EQ(kavrel::testing::ReadTextFile(out / names[1]), edited);
    EXPECT_TRUE(fs::exists(out / names[2]));
    const std::string why = ": its size or SHA-256 differs from what the previous run recorded";
    // Warnings follow the order of the metadata entries.
    EXPECT_EQ(result.Warnings, (std::vector<std::string>{"kept edited generated file " + (out / names[1]).string() + why,
                                                         "kept edited generated file " + (out / names[2]).string() + why}));
}

// Without previous metadata nothing records what a file held when it was generated, so nothing
// proves it unedited: nothing is deleted, not even a file in the emitter's exact form under its
// generated name (the user may have made it so), nor one the user added a line to. The files that
// look generated (a generated name, or a registration line) are counted in one warning that names
// the first; other sources stay silently.
TEST(GeneratedOutputPruner, WithoutMetadataNothingIsDeletedAndWhatLooksGeneratedIsCounted) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    // Removing the first include line and, below, the empty line before the guest-ABI marker shows
    // that a file still counts when it departs from the emitter's exact form.
    std::string noHead = GeneratedSource(0x80000014u);
    noHead.erase(0, noHead.find("\r\n") + 2);
    std::string noBlankLine = GeneratedSource(0x80000018u);
    noBlankLine.erase(noBlankLine.find("\r\n// RECOMP_GUEST_ABI"), 2);
    struct Case {
        const char* Path;
        std::string Text;
        bool Counted;
    };
    // A file counts by a generated name (even func_80000024.cpp, which holds no registration line)
    // or by a registration line in a .cpp file; the .h and .txt copies, the retained current.cpp
    // and a mere mention of the line do not count.
    const Case cases[] = {
        {"func_80000000.cpp", GeneratedSource(0x80000000u), true},
        {"func_8000001C.cpp", GeneratedSource(0x8000001Cu) + "// my fix\r\n", true},
        {"sub/dir/old.cpp", GeneratedSource(0x80000004u), true},
        {"backup/func_80003400.cpp", GeneratedSource(0x80003400u), true},
        {"func_80003400.orig.cpp", GeneratedSource(0x80003400u), true},
        {"func_8000000c.cpp", GeneratedSource(0x8000000Cu), true},
        {"func_80000010.cpp", GeneratedSource(0x80000020u), true},
        {"func_80000014.cpp", noHead, true},
        {"func_80000018.cpp", noBlankLine, true},
        {"func_80000024.cpp", "// emptied by hand\r\n", true},
        {"sub/dir/old.h", GeneratedSource(0x80000004u), false},
        {"generated_but_named.txt", GeneratedSource(0x80000008u), false},
        {"current.cpp", GeneratedSource(0x8000000Cu), false},
        {"my_hooks.cpp", "#include \"ppc_context.h\"\r\nvoid Hook() {}\r\n", false},
        {"sub/notes.cpp", "// mentions // RECOMP_REGISTRATION base 0x80000000 f preserves=true fpr_mask=0x0\r\n",
         false},
    };
    for (const Case& c : cases) WriteTextFileAndFolders(out / c.Path, c.Text);
    IgnoreCaseOrderedSet retained;
    retained.insert((out / "current.cpp").string());

    const auto result = GeneratedOutputPruner::Prune(out, retained, nullptr);
    // Ten cases are marked as counted, and they become the number in the single warning.
    int counted = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(kavrel::testing::ReadTextFile(out / c.Path), c.Text) << c.Path;
        counted += c.Counted ? 1 : 0;
    }
    EXPECT_EQ(result.RemovedFiles, 0);
    // The first file named is backup/func_80003400.cpp, the counted path that sorts lowest, ahead
    // of the func_ names and sub/dir/old.cpp.
    EXPECT_EQ(result.Warnings,
              (std::vector<std::string>{"kept " + std::to_string(counted) +
                                        " file(s) that look generated but that this run did not write, first " +
                                        (out / "backup/func_80003400.cpp").string() +
                                        ": without the previous run's metadata nothing proves them unedited, so "
                                        "only files listed in it (--output-metadata) are pruned"}));
}

TEST(GeneratedOutputPruner, AFileThatCannotBeDeletedBecomesAWarning) {
    TempDirectory dir;
    const fs::path out = dir.Path() / "out";
    // A non-empty directory where the metadata names a file is skipped; the deletion failure path is
    // reached with a file inside a directory that refuses writes (not enforced for root, so the
    // expectation follows what the file system allowed).
    fs::create_directories(out / "dir.cpp" / "inner");
    WriteTextFileAndFolders(out / "ro" / "f.cpp", GeneratedSource(0x80000000u));
    // With only read and search rights on "ro", a process that is not root cannot unlink f.cpp.
    fs::permissions(out / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const auto previous = Previous(out, {"dir.cpp", "ro/f.cpp"});
    const auto result = GeneratedOutputPruner::Prune(out, {}, &previous);
    // Write rights are given back before the checks so that the temporary directory can be removed
    // afterwards.
    fs::permissions(out / "ro", fs::perms::owner_all);
    if (fs::exists(out / "ro" / "f.cpp")) {
        EXPECT_EQ(result.RemovedFiles, 0);
        ASSERT_EQ(result.Warnings.size(), 1u);
        // rfind at position 0 checks for a prefix only, because the system's error text follows
        // the ": ".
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
