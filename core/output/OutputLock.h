#pragma once

// An advisory lock (flock) on an output folder itself, held while a run writes there. Each run
// removes the temporaries a killed run left in its folders, so two runs on one folder would delete
// each other's live temporaries; the second one fails at once instead, with one line naming the
// folder and, when the system tells (/proc/locks), the process that holds it. Locking the folder's
// own descriptor leaves no lock file among the outputs, and the kernel drops the lock with the
// process however it ends. Where the file system has no such locks, the run goes on unlocked.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <vector>

namespace kavrel::core::output {

class OutputCommit;

class OutputLock {
public:
    // Locks `folder` (which must exist). An IoError "another kavrel run is writing <folder>" when
    // another process holds the lock, followed by " (process <pid>, <name>)" when it is known; an
    // IoError naming the folder when it cannot be opened.
    explicit OutputLock(const std::filesystem::path& folder);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    // True while an OutputLock of this process holds the folder with this device and inode (a
    // second lock of it in this process would be refused, as another process's).
    static bool HeldByThisProcess(dev_t device, ino_t inode) noexcept;

private:
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The locks of all the folders one run locks, taken in one fixed order: ascending by the folder's
// path with symbolic links resolved, each folder once (two locks of one folder in one process would
// refuse each other). Two runs that share any of their folders thus meet first at the same one, and
// one of them goes on with all of its folders. Each folder must exist.
class OutputLocks {
public:
    explicit OutputLocks(const std::vector<std::filesystem::path>& folders);

private:
    std::vector<std::unique_ptr<OutputLock>> locks_;
};

// A lock for one file that several commands write (the runtime configuration header, written with
// the other outputs of generate-data-init and of translate-recursive), held only while a command
// cleans up after a killed writer of the file and writes it: each removes the file's abandoned
// temporaries, so two writers at once would remove each other's live one. Unlike OutputLock it
// waits for the other writer, whose turn is short, instead of refusing: the file's folder is often
// the folder another lock of the same run holds for the whole run; a writer that has to wait says
// so once, so that a stopped holder does not leave it hanging without a word.
//
// The lock is on a file beside the target, "<name>.lock" (LockPath), made when missing and, once a
// run that made it succeeds, left in place. A run that fails takes away the one it made, while it
// still holds it (OutputCommit): a writer that was waiting on it finds it gone once it holds it,
// and locks the file in its place anew, so that two writers never hold two different files.
class FileWriteLock {
public:
    // Waits for the lock; when another process holds it, first writes to `waiting` (when given) the
    // line "[kavrel] waiting: another kavrel run is writing <target>", followed by
    // " (process <pid>, <name>)" when the system tells. With `commit` (open), a lock file this lock
    // makes is one of the commit's new files: removed when the commit is put back, which must
    // happen while this lock is held. An IoError naming the lock file when it cannot be opened or
    // is not a regular file.
    explicit FileWriteLock(const std::filesystem::path& target, std::ostream* waiting = nullptr,
                           OutputCommit* commit = nullptr);
    ~FileWriteLock();
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

    static std::filesystem::path LockPath(const std::filesystem::path& target);

private:
    int fd_ = -1;
};

}  // namespace kavrel::core::output
