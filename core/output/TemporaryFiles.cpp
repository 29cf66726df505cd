#include "core/output/TemporaryFiles.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/output/CleanupRules.h"
#include "core/output/FaultHook.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kavrel::core::output {

namespace {

constexpr std::string_view TemporaryInfix = ".tmp.";
constexpr std::size_t IdentifierDigits = 32;

std::array<std::uint8_t, 16> NewIdentifier() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
        return bytes;
    }
    // The crypto library's generator failed to seed: fall back to the operating system's source.
    std::random_device device;
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(device() & 0xFFu);
    }
    return bytes;
}

// A file that the open replacements put in place: `Previous` is the file it replaced, kept aside
// under a temporary name, or empty when there was none.
struct Replacement {
    std::string Target;
    std::string Previous;
};

// The files a signal must not leave behind, and the file operations in progress. The lock is held
// only to count an operation in or out and to update the paths, never across its system call:
// emission workers create and rename thousands of files, and one lock held across those calls
// made them take turns.
struct RecordedFiles {
    std::mutex Lock;
    std::condition_variable Drained;  // the last operation left while clearing
    std::unordered_set<std::string> Paths;
    std::vector<Replacement> Replaced;  // the open replacements, in the order made
    int Active = 0;         // operations between Enter and Leave
    bool Clearing = false;  // set for good by RemoveAllRecorded

    // Counts an operation in; once the record is being cleared, blocks for good (the process is
    // ending), so nothing is created or committed any more.
    void Enter() {
        std::unique_lock lock(Lock);
        Drained.wait(lock, [&] { return !Clearing; });
        ++Active;
    }

    // Counts an operation out, after `update` has changed the paths under the lock (even if it throws).
    template <typename Update>
    void Leave(Update update) {
        const std::lock_guard lock(Lock);
        struct Out {
            RecordedFiles& Record;
            ~Out() {
                if (--Record.Active == 0 && Record.Clearing) Record.Drained.notify_all();
            }
        } out{*this};
        update(Paths);
    }

    // The open replacements, taken out of the record.
    std::vector<Replacement> TakeReplaced() {
        const std::lock_guard lock(Lock);
        return std::exchange(Replaced, {});
    }
};

// rename(2), and then the source removed when it was already a second name of the target: rename
// does nothing for two names of one file and reports success, which would leave the source.
int RenameOnto(const char* path, const char* target) noexcept {
    if (::rename(path, target) != 0) return errno;
    struct stat source {};
    struct stat destination {};
    if (::lstat(path, &source) == 0 && ::lstat(target, &destination) == 0 && source.st_dev == destination.st_dev &&
        source.st_ino == destination.st_ino) {
        ::unlink(path);
    }
    return 0;
}

// Puts back replacements, the latest first: a replaced file's previous version is renamed back,
// a created one removed.
void Undo(const std::vector<Replacement>& replaced) noexcept {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        if (it->Previous.empty()) {
            ::unlink(it->Target.c_str());
        } else {
            RenameOnto(it->Previous.c_str(), it->Target.c_str());
        }
    }
}

RecordedFiles& TheRecord() {
    // Never destroyed: the signal thread may clear it while the process is ending.
    static RecordedFiles* record = new RecordedFiles();
    return *record;
}

// The test hook before every rename: true when the rename is to fail with EIO.
bool FaultBeforeRename() {
    static FaultHook hook("KAVREL_FAULT_AT_RENAME");
    const FaultHook::Action action = hook.Pass();
    if (action == FaultHook::Action::Interrupt || action == FaultHook::Action::Terminate) {
        FaultHook::Signal(action);
        // The process ends on the signal; this rename must not happen first.
        for (;;) ::pause();
    }
    FaultHook::Signal(action);
    return action == FaultHook::Action::Eio;
}

// Creates `path` as a new file (O_CREAT | O_EXCL added), one operation of the record; `made`
// records it, under the record's lock, when it was made. The descriptor, or -1 with errno set.
template <typename Made>
int CreateNew(const std::filesystem::path& path, int flags, Made made) {
    RecordedFiles& record = TheRecord();
    record.Enter();
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    const int error = errno;
    record.Leave([&](auto&) {
        if (fd >= 0) made(record);
    });
    errno = error;
    return fd;
}

}  // namespace

std::filesystem::path TemporaryFiles::NewTemporaryPath(const std::filesystem::path& target) {
    const auto identifier = NewIdentifier();
    std::string name = target.string();
    name += TemporaryInfix;
    name += ToLowerHex(std::span<const std::uint8_t>(identifier.data(), identifier.size()));
    return std::filesystem::path(name);
}

std::string_view TemporaryFiles::TargetNameOf(std::string_view fileName) noexcept {
    const std::size_t suffix = TemporaryInfix.size() + IdentifierDigits;
    if (fileName.size() <= suffix || fileName.substr(fileName.size() - suffix, TemporaryInfix.size()) != TemporaryInfix) {
        return {};
    }
    for (const char c : fileName.substr(fileName.size() - IdentifierDigits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return fileName.substr(0, fileName.size() - suffix);
}

bool TemporaryFiles::IsTemporaryNameOf(std::string_view fileName, std::string_view targetFileName) noexcept {
    return !targetFileName.empty() && TargetNameOf(fileName) == targetFileName;
}

void TemporaryFiles::RemoveAbandoned(const std::filesystem::path& directory,
                                     const std::function<bool(std::string_view targetName)>& isOwn) {
    RemoveAbandoned(directory,
                    [&isOwn](std::string_view target, const std::filesystem::path&) { return isOwn(target); });
}

void TemporaryFiles::RemoveAbandonedOf(const std::filesystem::path& target) {
    const std::filesystem::path absolute = std::filesystem::absolute(target);
    const std::string name = absolute.filename().string();
    RemoveAbandoned(absolute.parent_path(), [&name](std::string_view targetName) { return targetName == name; });
}

void TemporaryFiles::RemoveAbandoned(
    const std::filesystem::path& directory,
    const std::function<bool(std::string_view targetName, const std::filesystem::path& temporary)>& isOwn) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::string_view target = TargetNameOf(name);
        // A temporary is a regular file the writer made; anything else of that name (a FIFO, a link,
        // an input of the run) is not its to remove.
        if (target.empty() || !CleanupRules::MayRemove(it->path()) || !isOwn(target, it->path())) continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
        if (removeError) {
            throw IoError("Cannot remove the abandoned temporary file '" + it->path().string() +
                          "': " + removeError.message() + ".");
        }
    }
}

int TemporaryFiles::CreateRecorded(const std::filesystem::path& path, int flags) {
    return CreateNew(path, flags, [&path](RecordedFiles& record) { record.Paths.insert(path.string()); });
}

int TemporaryFiles::CreateUndoably(const std::filesystem::path& path, int flags) {
    return CreateNew(path, flags,
                     [&path](RecordedFiles& record) { record.Replaced.push_back({path.string(), std::string()}); });
}

int TemporaryFiles::CreateUnnamed(const std::filesystem::path& directory) {
#ifdef O_TMPFILE
    int fd = -1;
    do {
        fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)directory;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int TemporaryFiles::LinkUnnamedRecorded(int fd, const std::filesystem::path& target, bool undoable) {
    if (FaultBeforeRename()) return EIO;
    // Linking a descriptor itself needs a privilege; its /proc name does not.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    RecordedFiles& record = TheRecord();
    record.Enter();
    const int error = ::linkat(AT_FDCWD, name.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0 ? errno : 0;
    record.Leave([&](auto&) {
        if (error == 0 && undoable) record.Replaced.push_back({target.string(), std::string()});
    });
    return error;
}

int TemporaryFiles::RenameRecorded(const std::filesystem::path& path, const std::filesystem::path& target,
                                   bool stillUncommitted) {
    if (FaultBeforeRename()) return EIO;
    RecordedFiles& record = TheRecord();
    record.Enter();
    const int error = RenameOnto(path.c_str(), target.c_str());
    record.Leave([&](auto& paths) {
        if (error != 0) return;
        paths.erase(path.string());
        if (stillUncommitted) paths.insert(target.string());
    });
    return error;
}

int TemporaryFiles::ReplaceUndoably(const std::filesystem::path& path, const std::filesystem::path& target) {
    if (FaultBeforeRename()) return EIO;
    RecordedFiles& record = TheRecord();
    record.Enter();
    // The file in place gets a second name first, so that it never goes missing from its own.
    std::string previous = NewTemporaryPath(target).string();
    int error = 0;
    const int linkError = ::link(target.c_str(), previous.c_str()) == 0 ? 0 : errno;
    bool kept = linkError == 0;
    if (linkError != 0 && linkError != ENOENT) {
        struct stat status {};
        if (::lstat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            error = EISDIR;  // what the rename itself would say
        } else {
            // A file system without hard links: a copy does.
            std::error_code copyError;
            kept = std::filesystem::copy_file(target, previous, copyError);
            if (!kept) error = copyError ? copyError.value() : EIO;
        }
    }
    if (error == 0) error = RenameOnto(path.c_str(), target.c_str());
    if (error != 0 && kept) ::unlink(previous.c_str());
    record.Leave([&](auto& paths) {
        if (error != 0) return;
        paths.erase(path.string());
        record.Replaced.push_back({target.string(), kept ? std::move(previous) : std::string()});
    });
    return error;
}

void TemporaryFiles::KeepReplaced() noexcept {
    RecordedFiles& record = TheRecord();
    record.Enter();
    const std::vector<Replacement> replaced = record.TakeReplaced();
    for (const Replacement& replacement : replaced) {
        if (!replacement.Previous.empty()) ::unlink(replacement.Previous.c_str());
    }
    record.Leave([](auto&) {});
}

void TemporaryFiles::RestoreReplaced() noexcept {
    RecordedFiles& record = TheRecord();
    record.Enter();
    const std::vector<Replacement> replaced = record.TakeReplaced();
    Undo(replaced);
    record.Leave([](auto&) {});
}

int TemporaryFiles::LinkRecorded(const std::filesystem::path& existing, const std::filesystem::path& path) {
    RecordedFiles& record = TheRecord();
    record.Enter();
    const int error = ::link(existing.c_str(), path.c_str()) != 0 ? errno : 0;
    record.Leave([&](auto& paths) {
        if (error == 0) paths.insert(path.string());
    });
    return error;
}

void TemporaryFiles::RemoveRecorded(const std::filesystem::path& path) noexcept {
    RecordedFiles& record = TheRecord();
    record.Enter();
    bool recorded = false;
    {
        const std::lock_guard lock(record.Lock);
        recorded = record.Paths.erase(path.string()) != 0;
    }
    if (recorded) ::unlink(path.c_str());
    record.Leave([](auto&) {});
}

void TemporaryFiles::RemoveAllRecorded() noexcept {
    RecordedFiles& record = TheRecord();
    std::unique_lock lock(record.Lock);
    // For good: the process ends right after, and nothing may be created or committed first. The
    // operations already in their system calls finish and record what they did.
    record.Clearing = true;
    record.Drained.wait(lock, [&] { return record.Active == 0; });
    Undo(record.Replaced);
    record.Replaced.clear();
    for (const std::string& path : record.Paths) ::unlink(path.c_str());
    record.Paths.clear();
    lock.release();
}

}  // namespace kavrel::core::output
