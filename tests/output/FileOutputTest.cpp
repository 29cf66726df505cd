#include "core/output/FileOutput.h"

#include "core/Errors.h"
#include "core/output/JsonOutput.h"
#include "core/output/OutputCommit.h"
#include "core/output/OutputLock.h"
#include "core/output/TemporaryFiles.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;
using kavrel::testing::ThrownMessage;
using kavrel::testing::WriteTextFile;

// Names in the directory that look like a temporary of some target (".tmp." inside).
std::vector<std::string> TemporaryNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
}

// A modification time far from now, so that "unchanged" cannot be a coincidence of the clock.
const fs::file_time_type OldTime = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);

TEST(FileOutput, SecondIdenticalWriteChangesNothingAndKeepsTheModificationTime) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "f.cpp";
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, "int x;\r\n"));
    fs::last_write_time(target, OldTime);
    EXPECT_FALSE(FileOutput::WriteTextIfChanged(target, "int x;\r\n"));
    EXPECT_EQ(fs::last_write_time(target), OldTime);
    EXPECT_EQ(ReadTextFile(target), "int x;\r\n");
    EXPECT_TRUE(TemporaryNames(dir.Path()).empty());
}

TEST(FileOutput, ContentThatDiffersInTheLastByteOrInLengthIsRewrittenWithoutLeftovers) {
    const std::string old = "abcdef";
    for (const std::string replacement : {"abcdeX", "abcde", "abcdefg", ""}) {
        TempDirectory dir;
        const fs::path target = dir.Path() / "f.txt";
        WriteTextFile(target, old);
        fs::last_write_time(target, OldTime);
        EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, replacement)) << replacement;
        EXPECT_EQ(ReadTextFile(target), replacement);
        EXPECT_NE(fs::last_write_time(target), OldTime);
        EXPECT_TRUE(TemporaryNames(dir.Path()).empty()) << replacement;
    }
}

TEST(FileOutput, EmptyContentAgainstAnEmptyFileIsUnchangedAndAgainstNoFileCreatesOne) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "empty";
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, ""));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_FALSE(FileOutput::WriteTextIfChanged(target, ""));
}

TEST(FileOutput, MissingDirectoryChainIsCreatedButNothingIsCreatedForAnUnchangedFile) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "a" / "b" / "c" / "f.cpp";
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, "x"));
    EXPECT_EQ(ReadTextFile(target), "x");

    // A relative target resolves against the current directory.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.Path());
    EXPECT_FALSE(FileOutput::WriteTextIfChanged("a/b/c/f.cpp", "x"));
    EXPECT_TRUE(FileOutput::WriteTextIfChanged("rel/g.cpp", "y"));
    fs::current_path(previous);
    EXPECT_EQ(ReadTextFile(dir.Path() / "rel" / "g.cpp"), "y");
}

TEST(FileOutput, NonAsciiTextIsWrittenAsUtf8WithoutByteOrderMark) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "u.txt";
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, text));
    EXPECT_EQ(ReadTextFile(target), text);
    EXPECT_FALSE(FileOutput::WriteTextIfChanged(target, text));
}

TEST(FileOutput, LargeContentIsComparedAcrossChunkBoundaries) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "big.bin";
    std::string content(131072 * 2 + 17, 'a');
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, content));
    EXPECT_FALSE(FileOutput::WriteTextIfChanged(target, content));
    content[131072] = 'b';  // first byte of the second chunk
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, content));
    EXPECT_FALSE(FileOutput::WriteTextIfChanged(target, content));
}

// A write cut short by the file-size limit (as a full disk would) must leave the old file whole,
// create no file where there was none, and leave no temporary behind.
TEST(FileOutput, InterruptedWriteLeavesTheOldContentAndNoTemporary) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "existing target" : "new target");
        TempDirectory dir;
        const fs::path target = dir.Path() / "f.cpp";
        if (existed) WriteTextFile(target, "old content\r\n");

        std::string message;
        bool threwIo = false;
        {
            const kavrel::testing::FileSizeLimit limit(64);
            try {
                FileOutput::WriteTextIfChanged(target, std::string(4096, 'n'));
            } catch (const IoError& error) {
                threwIo = true;
                message = error.what();
            }
        }

        EXPECT_TRUE(threwIo);
        EXPECT_NE(message.find(target.string()), std::string::npos) << message;
        if (existed) {
            EXPECT_EQ(ReadTextFile(target), "old content\r\n");
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_TRUE(TemporaryNames(dir.Path()).empty());
    }
}

// New and rewritten files get the permissions an ordinary creation gives (0666 less the umask).
TEST(FileOutput, WrittenFilesHaveTheUsualPermissions) {
    TempDirectory dir;
    const fs::path reference = dir.Path() / "reference";
    WriteTextFile(reference, "r");
    const fs::perms expected = fs::status(reference).permissions();
    const fs::path target = dir.Path() / "f.cpp";
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, "new"));
    EXPECT_EQ(fs::status(target).permissions(), expected);
    EXPECT_TRUE(FileOutput::WriteTextIfChanged(target, "rewritten"));
    EXPECT_EQ(fs::status(target).permissions(), expected);
}

TEST(FileOutput, TargetThatIsADirectoryFailsWithoutLeavingATemporary) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "taken";
    fs::create_directory(target);
    WriteTextFile(target / "inside.txt", "keep");
    EXPECT_THROW(FileOutput::WriteTextIfChanged(target, "x"), IoError);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(ReadTextFile(target / "inside.txt"), "keep");
    EXPECT_TRUE(TemporaryNames(dir.Path()).empty());
}

// A target that is not a regular file (symbolic links followed) is never opened, compared or
// replaced: comparing a FIFO would block, and a device (/dev/null as root) would become a file. Every
// writer refuses it, naming it and its kind, and leaves it as it was, with no temporary beside it.
TEST(FileOutput, ATargetThatIsNotARegularFileIsRefusedAndKept) {
    using kavrel::testing::SpecialFile;
    TempDirectory dir;
    struct Writer {
        const char* Name;
        std::function<void(const fs::path&)> Write;
        std::string Message;  // before "'<path>': it is a <kind>, not a regular file."
    };
    const Writer writers[] = {
        {"Bytes", [](const fs::path& target) { FileOutput::WriteTextIfChanged(target, "x"); },
         "Cannot write the file "},
        {"Pieces",
         [](const fs::path& target) {
             FileOutput::WriteTextIfChanged(target, [](const FileOutput::TextSink& sink) { sink("x"); });
         },
         "Cannot write the file "},
        {"Bundle", [](const fs::path& target) { TranslationSourceBundle::CreateWriter(target, 0); },
         "Cannot write the translation source bundle "},
    };
    for (const SpecialFile kind : {SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::CharacterDevice}) {
        const fs::path special = dir.Path() / ("special-" + std::to_string(static_cast<int>(kind)));
        if (!kavrel::testing::MakeSpecialFile(special, kind)) {
            ASSERT_EQ(kind, SpecialFile::CharacterDevice) << "only a device may be refused (it needs root)";
            continue;
        }
        const fs::path link = dir.Path() / ("link-" + std::to_string(static_cast<int>(kind)));
        fs::create_symlink(special, link);
        for (const Writer& writer : writers) {
            for (const fs::path& target : {special, link}) {
                SCOPED_TRACE(std::string(writer.Name) + " " + target.string());
                EXPECT_EQ(ThrownMessage<IoError>([&] { writer.Write(target); }),
                          writer.Message + "'" + target.string() + "': it is a " + kavrel::testing::KindName(kind) +
                              ", not a regular file.");
                EXPECT_TRUE(kavrel::testing::IsSpecialFile(special, kind));
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_TRUE(TemporaryNames(dir.Path()).empty());
            }
        }
    }

    // Nor does the bundle take a FIFO named like its content-named copy for that copy.
    const fs::path first = dir.Path() / "first" / "bundle.bin";
    auto writer = TranslationSourceBundle::CreateWriter(first, 0);
    const std::string contentName = writer->CompleteUnderContentName().filename().string();
    writer.reset();
    const fs::path second = dir.Path() / "second";
    fs::create_directories(second);
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(second / contentName, SpecialFile::Fifo));
    writer = TranslationSourceBundle::CreateWriter(second / "bundle.bin", 0);
    EXPECT_EQ(ThrownMessage<IoError>([&] { writer->CompleteUnderContentName(); }),
              "Cannot write the translation source bundle '" + (second / contentName).string() +
                  "': it is a FIFO, not a regular file.");
    writer.reset();
    EXPECT_TRUE(kavrel::testing::IsSpecialFile(second / contentName, SpecialFile::Fifo));
    EXPECT_EQ(TemporaryNames(second), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(second / "bundle.bin"));
}

// A text handed over in pieces is compared with the file on disk piece by piece, whatever the split,
// and written whole when it differs anywhere, in length too.
TEST(FileOutput, TextInPiecesIsComparedAcrossPiecesAndChunksAndWrittenWhole) {
    struct PiecesCase {
        std::string Name;
        std::optional<std::string> Old;
        std::vector<std::string> Pieces;
        bool Written;
    };
    const std::string chunkAndMore(131072 + 5, 'a');
    const std::vector<PiecesCase> cases = {
        {"no file", std::nullopt, {"ab", "cd"}, true},
        {"same text, split elsewhere", "abcd", {"a", "", "bcd"}, false},
        {"same text across a comparison chunk", chunkAndMore, {std::string(131070, 'a'), std::string(7, 'a')}, false},
        {"last byte differs", "abcd", {"ab", "cX"}, true},
        {"a prefix of the file", "abcd", {"ab"}, true},
        {"longer than the file", "abcd", {"abcd", "e"}, true},
        {"nothing against an empty file", "", {}, false},
        {"nothing against a file", "abcd", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDirectory dir;
        const fs::path target = dir.Path() / "f.txt";
        if (c.Old) {
            WriteTextFile(target, *c.Old);
            fs::last_write_time(target, OldTime);
        }
        const bool written = FileOutput::WriteTextIfChanged(target, [&c](const FileOutput::TextSink& sink) {
            for (const std::string& piece : c.Pieces) sink(piece);
        });
        EXPECT_EQ(written, c.Written);
        std::string whole;
        for (const std::string& piece : c.Pieces) whole += piece;
        EXPECT_EQ(ReadTextFile(target), whole);
        if (c.Old) {
            EXPECT_EQ(fs::last_write_time(target) == OldTime, !c.Written);
        }
        EXPECT_TRUE(TemporaryNames(dir.Path()).empty());
    }
}

// A producer that fails while its text is being written leaves the old file, or none, and no
// temporary; the failure reaches the caller as itself.
TEST(FileOutput, TextInPiecesWhoseProducerFailsWhileWritingChangesNothing) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "existing target" : "new target");
        TempDirectory dir;
        const fs::path target = dir.Path() / "f.txt";
        if (existed) WriteTextFile(target, "old");
        // An existing file is compared first: the write is the producer's second run.
        const int failingRun = existed ? 2 : 1;
        int run = 0;
        const auto produce = [&](const FileOutput::TextSink& sink) {
            sink("new ");
            if (++run == failingRun) throw InvalidOperationError("producer failed");
            sink("text");
        };
        EXPECT_THROW(FileOutput::WriteTextIfChanged(target, produce), InvalidOperationError);
        EXPECT_EQ(run, failingRun);
        if (existed) {
            EXPECT_EQ(ReadTextFile(target), "old");
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_TRUE(TemporaryNames(dir.Path()).empty());
    }
}

TEST(FileOutput, JsonDocumentEndsWithOneCrLfAndAnEqualDocumentIsUnchanged) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "doc.json";
    EXPECT_TRUE(JsonOutput::WriteIfChanged(target, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(ReadTextFile(target), "{\n  \"a\": 1\n}\r\n");
    EXPECT_FALSE(JsonOutput::WriteIfChanged(target, "{\n  \"a\": 1\n}"));
}

TEST(TemporaryFiles, TemporaryNamesAreRecognisedExactly) {
    const fs::path temporary = TemporaryFiles::NewTemporaryPath("/w/out/bundle.bin");
    const std::string name = temporary.filename().string();
    EXPECT_TRUE(TemporaryFiles::IsTemporaryNameOf(name, "bundle.bin")) << name;
    EXPECT_EQ(temporary.parent_path(), fs::path("/w/out"));
    EXPECT_NE(TemporaryFiles::NewTemporaryPath("/w/out/bundle.bin"), temporary);

    const std::string digits = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string Name;
        bool Expected;
    };
    const Case cases[] = {
        {"bundle.bin.tmp." + digits, true},
        {"bundle.bin.tmp." + digits.substr(1), false},
        {"bundle.bin.tmp." + digits + "0", false},
        {"bundle.bin.tmp.0123456789ABCDEF0123456789abcdef", false},
        {"bundle.bin.tmp.0123456789abcdef0123456789abcdeg", false},
        {"bundle.bin.tmp.notes", false},
        {"bundle.bin.tmp.", false},
        {"other.bin.tmp." + digits, false},
        {"xbundle.bin.tmp." + digits, false},
        {"bundle.bin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemporaryFiles::IsTemporaryNameOf(c.Name, "bundle.bin"), c.Expected) << c.Name;
    }
}

ino_t Inode(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// rename(2) onto a second name of the same file does nothing and reports success: every rename of
// the writers then removes the source itself, so no temporary is left (an unchanged bundle is
// published again on every run).
TEST(TemporaryFiles, RenamingOntoASecondNameOfTheSameFileLeavesNoSource) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "bundle.bin";
    WriteTextFile(target, "bundle");
    for (const bool undoable : {false, true}) {
        const fs::path temporary = TemporaryFiles::NewTemporaryPath(target);
        ASSERT_EQ(TemporaryFiles::LinkRecorded(target, temporary), 0);
        EXPECT_EQ(undoable ? TemporaryFiles::ReplaceUndoably(temporary, target)
                           : TemporaryFiles::RenameRecorded(temporary, target),
                  0);
        if (undoable) TemporaryFiles::KeepReplaced();
        EXPECT_EQ(TemporaryNames(dir.Path()), std::vector<std::string>{}) << undoable;
        EXPECT_EQ(ReadTextFile(target), "bundle");
    }

    // Publishing a bundle onto the name that already is it changes nothing at all.
    const fs::path content = dir.Path() / "bundle.bin.0123456789abcdef";
    WriteTextFile(content, "bundle");
    TranslationSourceBundle::Publish(content, target);
    EXPECT_EQ(Inode(target), Inode(content));
    const auto time = fs::last_write_time(dir.Path());
    TranslationSourceBundle::Publish(content, target);
    EXPECT_EQ(Inode(target), Inode(content));
    EXPECT_EQ(fs::last_write_time(dir.Path()), time);
    EXPECT_EQ(TemporaryNames(dir.Path()), std::vector<std::string>{});
}

// The files written as part of a commit: a new one at once, a changed one staged until the commit
// puts it in place. Not kept, everything is as it was (the previous files back under their own
// names, the new ones gone, no temporary); kept, everything is new and nothing else is left.
TEST(OutputCommit, AnUnkeptCommitPutsEveryFileBackAndAKeptOneLeavesOnlyTheNewFiles) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        TempDirectory dir;
        const fs::path changed = dir.Path() / "changed.cpp";
        const fs::path staged = dir.Path() / "staged.cpp";
        const fs::path created = dir.Path() / "sub" / "created.cpp";
        const fs::path same = dir.Path() / "same.cpp";
        for (const fs::path& path : {changed, staged, same}) WriteTextFile(path, "old " + path.filename().string());
        const ino_t changedInode = Inode(changed);
        {
            OutputCommit commit;
            EXPECT_THROW(OutputCommit(), InvalidOperationError);
            EXPECT_TRUE(FileOutput::WriteTextIfChanged(changed, "new", &commit));
            EXPECT_TRUE(FileOutput::WriteTextIfChanged(staged, "new", &commit, FileOutput::Placement::Staged));
            EXPECT_TRUE(FileOutput::WriteTextIfChanged(created, "new", &commit, FileOutput::Placement::Staged));
            EXPECT_FALSE(FileOutput::WriteTextIfChanged(same, "old same.cpp", &commit));
            EXPECT_EQ(ReadTextFile(changed), "new");
            EXPECT_EQ(ReadTextFile(staged), "old staged.cpp");
            EXPECT_EQ(ReadTextFile(created), "new");
            commit.PutStagedInPlace();
            EXPECT_EQ(ReadTextFile(staged), "new");
            if (keep) commit.Keep();
        }
        EXPECT_EQ(ReadTextFile(changed), keep ? "new" : "old changed.cpp");
        EXPECT_EQ(ReadTextFile(staged), keep ? "new" : "old staged.cpp");
        EXPECT_EQ(fs::exists(created), keep);
        EXPECT_EQ(ReadTextFile(same), "old same.cpp");
        if (!keep) {
            EXPECT_EQ(Inode(changed), changedInode);
        }
        EXPECT_EQ(TemporaryNames(dir.Path()), std::vector<std::string>{});
        EXPECT_EQ(TemporaryNames(dir.Path() / "sub"), std::vector<std::string>{});
    }
}

// Whether the lock file at `path` is locked by someone else: its flock cannot be taken now.
bool LockedElsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// A lock file made with a commit goes with the commit when it is put back (removed while its run
// still holds it) and stays when it is kept. A writer that was waiting on the removed file then
// locks the one in its place, never the removed one, so that a third writer cannot take the lock
// as well; while it waited, it said so once, naming the holder.
TEST(FileWriteLock, ALockFileMadeWithACommitGoesWithItAndAWaiterLocksTheNextOne) {
    TempDirectory dir;
    const fs::path target = dir.Path() / "RuntimeConfig.h";
    const fs::path lockFile = FileWriteLock::LockPath(target);
    {
        OutputCommit commit;
        const FileWriteLock turn(target, nullptr, &commit);
        commit.Keep();
    }
    EXPECT_TRUE(fs::exists(lockFile));
    fs::remove(lockFile);

    auto commit = std::make_unique<OutputCommit>();
    auto turn = std::make_unique<FileWriteLock>(target, nullptr, commit.get());
    ASSERT_TRUE(fs::exists(lockFile));
    struct stat first {};
    ASSERT_EQ(::stat(lockFile.c_str(), &first), 0);
    std::ostringstream waiting;
    std::promise<void> locked;
    std::promise<void> release;
    std::thread waiter([&] {
        const FileWriteLock second(target, &waiting);
        locked.set_value();
        release.get_future().wait();
    });
    // A request waiting for a flock is listed in /proc/locks with "->", then the file's inode.
    const auto waits = [&first] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find(" -> FLOCK ") != std::string::npos &&
                line.find(":" + std::to_string(first.st_ino) + " ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    bool waited = false;
    for (int i = 0; i < 3000 && !waited; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waited = waits();
    }
    EXPECT_TRUE(waited);
    commit.reset();  // put back while still held: the lock file it made goes
    EXPECT_FALSE(fs::exists(lockFile));
    turn.reset();
    locked.get_future().wait();
    EXPECT_TRUE(fs::exists(lockFile));
    EXPECT_TRUE(LockedElsewhere(lockFile));
    release.set_value();
    waiter.join();
    EXPECT_FALSE(LockedElsewhere(lockFile));

    std::string processName;
    std::getline(std::ifstream("/proc/self/comm"), processName);
    EXPECT_EQ(waiting.str(), "[kavrel] waiting: another kavrel run is writing " + target.string() + " (process " +
                                 std::to_string(::getpid()) + ", " + processName + ")\n");
}

}  // namespace
}  // namespace kavrel::core::output
