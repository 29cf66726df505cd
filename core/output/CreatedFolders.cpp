#include "core/output/CreatedFolders.h"

#include "core/output/OutputLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;

struct Made {
    std::string Path;
    dev_t Device = 0;
    ino_t Inode = 0;
};

struct FolderRecord {
    std::mutex Lock;
    std::condition_variable Ended;  // never notified: the process ends instead
    std::vector<Made> Folders;      // in the order made
    bool Closed = false;            // set for good on the way out of a process ending on a signal

    // The lock, once the record is open; blocks for good once it is closed.
    std::unique_lock<std::mutex> Open() {
        std::unique_lock lock(Lock);
        Ended.wait(lock, [this] { return !Closed; });
        return lock;
    }

    void Add(const fs::path& folder) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) return;
        std::error_code error;
        const fs::path absolute = fs::absolute(folder, error);
        Folders.push_back({error ? folder.string() : absolute.string(), status.st_dev, status.st_ino});
    }

    std::vector<Made> Take(bool close) {
        const std::lock_guard lock(Lock);
        if (close) Closed = true;
        return std::exchange(Folders, {});
    }
};

FolderRecord& TheRecord() {
    // Never destroyed: the signal thread may use it while the process is ending.
    static FolderRecord* record = new FolderRecord();
    return *record;
}

bool IsFolder(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes `made` if it is still that folder, empty, and no other run holds its lock (taken here
// meanwhile, so that no run takes it between the test and the removal).
void RemoveIfEmpty(const Made& made) noexcept {
    const int fd = ::open(made.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    const bool same = ::fstat(fd, &status) == 0 && status.st_dev == made.Device && status.st_ino == made.Inode;
    if (same && (OutputLock::HeldByThisProcess(status.st_dev, status.st_ino) || ::flock(fd, LOCK_EX | LOCK_NB) == 0)) {
        ::rmdir(made.Path.c_str());  // fails, as it should, when the folder is not empty
    }
    ::close(fd);
}

void RemoveAll(const std::vector<Made>& folders) noexcept {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveIfEmpty(*it);
}

}  // namespace

bool CreatedFolders::Create(const fs::path& folder, std::error_code& error) {
    error.clear();
    // Most calls find the folder in place (a writer makes the folder of every file it writes).
    if (folder.empty() || IsFolder(folder)) return false;
    FolderRecord& record = TheRecord();
    const auto lock = record.Open();
    bool made = false;
    fs::path at;
    for (const fs::path& part : folder) {
        at /= part;
        if (part.empty() || part == "." || part == ".." || !part.has_filename() || IsFolder(at)) continue;
        if (::mkdir(at.c_str(), 0777) == 0) {
            record.Add(at);
            made = true;
        } else if (const int reason = errno; reason != EEXIST || !IsFolder(at)) {
            // A file in the way is not a folder; one made meanwhile by another process is not ours.
            error = std::error_code(reason == EEXIST ? ENOTDIR : reason, std::generic_category());
            return made;
        }
    }
    return made;
}

bool CreatedFolders::Create(const fs::path& folder) {
    std::error_code error;
    const bool made = Create(folder, error);
    if (error) throw fs::filesystem_error("cannot create directories", folder, error);
    return made;
}

void CreatedFolders::Record(const fs::path& folder) {
    FolderRecord& record = TheRecord();
    const auto lock = record.Open();
    record.Add(folder);
}

void CreatedFolders::Forget() noexcept { TheRecord().Take(false); }

void CreatedFolders::RemoveEmpty() noexcept { RemoveAll(TheRecord().Take(false)); }

void CreatedFolders::RemoveEmptyForGood() noexcept { RemoveAll(TheRecord().Take(true)); }

}  // namespace kavrel::core::output
