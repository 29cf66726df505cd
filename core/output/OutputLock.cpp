#include "core/output/OutputLock.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/output/OutputPaths.h"
#include "core/output/TemporaryFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kavrel::core::output {

namespace {

// The folders the OutputLocks of this process hold, by device and inode.
struct HeldFolders {
    std::mutex Lock;
    std::multiset<std::pair<dev_t, ino_t>> Folders;
};

HeldFolders& Held() {
    // Never destroyed: the signal thread may ask while the process is ending.
    static HeldFolders* held = new HeldFolders();
    return *held;
}

template <typename T>
bool Parse(std::string_view text, T& value, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// " (process <pid>, <name>)" for the process holding the flock on the file open as `fd`, or "" when
// the system does not say: /proc/locks lists every flock with the holder's pid and the file's device
// (major:minor in hexadecimal) and inode, and a lock that someone waits for once more with "->".
std::string HolderOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pidText, file;
        if (!(fields >> id >> kind >> mode >> access >> pidText >> file) || kind != "FLOCK") continue;
        const std::size_t first = file.find(':');
        const std::size_t second = first == std::string::npos ? first : file.find(':', first + 1);
        if (second == std::string::npos) continue;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        int pid = 0;
        if (!Parse(std::string_view(file).substr(0, first), major, 16) ||
            !Parse(std::string_view(file).substr(first + 1, second - first - 1), minor, 16) ||
            !Parse(std::string_view(file).substr(second + 1), inode, 10) || !Parse(pidText, pid, 10)) {
            continue;
        }
        // A pid of another pid namespace reads 0.
        if (pid <= 0 || major != ::major(status.st_dev) || minor != ::minor(status.st_dev) || inode != status.st_ino) {
            continue;
        }
        std::string name;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
        return " (process " + std::to_string(pid) + (name.empty() ? "" : ", " + ConsoleText::OneLine(name)) + ")";
    }
    return {};
}

}  // namespace

OutputLock::OutputLock(const std::filesystem::path& folder) {
    const std::string folderText = OutputPaths::Absolute(folder);
    do {
        fd_ = ::open(folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        throw IoError("Cannot open the output folder '" + folderText + "': " + std::strerror(errno) + ".");
    }
    int result = 0;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK) {
        const std::string holder = HolderOf(fd_);
        ::close(fd_);
        fd_ = -1;
        throw IoError("another kavrel run is writing " + folderText + holder);
    }
    struct stat status {};
    if (::fstat(fd_, &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
        const std::lock_guard lock(Held().Lock);
        Held().Folders.emplace(device_, inode_);
    }
}

OutputLock::~OutputLock() {
    if (fd_ < 0) return;
    if (device_ != 0 || inode_ != 0) {
        const std::lock_guard lock(Held().Lock);
        const auto found = Held().Folders.find({device_, inode_});
        if (found != Held().Folders.end()) Held().Folders.erase(found);
    }
    ::close(fd_);
}

bool OutputLock::HeldByThisProcess(dev_t device, ino_t inode) noexcept {
    const std::lock_guard lock(Held().Lock);
    return Held().Folders.contains({device, inode});
}

OutputLocks::OutputLocks(const std::vector<std::filesystem::path>& folders) {
    // Ordered and told apart by the resolved path; opened and named as given.
    std::map<std::filesystem::path, std::filesystem::path> ordered;
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path absolute(OutputPaths::Absolute(folder));
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::canonical(absolute, error);
        ordered.emplace(error ? absolute : resolved, absolute);
    }
    for (const auto& [resolved, folder] : ordered) locks_.push_back(std::make_unique<OutputLock>(folder));
}

namespace {

// The lock file, made (undoably with a commit) when missing; -1 with errno set when it cannot be
// opened.
int OpenLockFile(const std::string& path, OutputCommit* commit) {
    // Not blocking on a FIFO in its place, and not following a link: anything but a regular file is
    // refused by the caller.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    for (;;) {
        int fd = -1;
        if (commit != nullptr) {
            fd = TemporaryFiles::CreateUndoably(path, flags);
        } else {
            do {
                fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            } while (fd < 0 && errno == EINTR);
        }
        if (fd >= 0 || errno != EEXIST) return fd;
        do {
            fd = ::open(path.c_str(), flags | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        // Gone between the two opens (its run failed and took it away): made anew.
        if (fd >= 0 || errno != ENOENT) return fd;
    }
}

}  // namespace

FileWriteLock::FileWriteLock(const std::filesystem::path& target, std::ostream* waiting, OutputCommit* commit) {
    const std::string path = LockPath(target).string();
    bool said = false;
    for (;;) {
        fd_ = OpenLockFile(path, commit);
        if (fd_ < 0) throw IoError("Cannot open the lock file '" + path + "': " + std::strerror(errno) + ".");
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            throw IoError("Cannot lock '" + path + "': it is not a regular file.");
        }
        // Where the file system has no such locks, the writer goes on unlocked, as with OutputLock.
        int result = 0;
        do {
            result = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && errno == EWOULDBLOCK) {
            if (waiting != nullptr && !said) {
                *waiting << "[kavrel] waiting: another kavrel run is writing " << OutputPaths::Absolute(target)
                         << HolderOf(fd_) << '\n';
                waiting->flush();
                said = true;
            }
            do {
                result = ::flock(fd_, LOCK_EX);
            } while (result != 0 && errno == EINTR);
        }
        // A run that failed took away the lock file it had made while this one waited on it: a lock
        // on a file no longer in place guards nothing.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == status.st_dev && now.st_ino == status.st_ino) return;
        ::close(fd_);
        fd_ = -1;
    }
}

FileWriteLock::~FileWriteLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path FileWriteLock::LockPath(const std::filesystem::path& target) {
    return std::filesystem::path(OutputPaths::Absolute(target) + ".lock");
}

}  // namespace kavrel::core::output
