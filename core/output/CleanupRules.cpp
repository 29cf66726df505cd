/*
 * Keeps a process-wide record of the command's input files by device and inode. It answers whether
 * a path may be deleted by comparing that path's identity against the record, under a mutex shared
 * by both calls.
 */
#include "core/output/CleanupRules.h"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>

namespace kavrel::core::output {

namespace {

struct Input {
    std::string Path;
    dev_t Device = 0;
    ino_t Inode = 0;
};

struct InputRecord {
    std::mutex Lock;
    std::vector<Input> Inputs;
};

InputRecord& RecordedInputs() {
    static InputRecord record;
    return record;
}

}  // namespace

void CleanupRules::RecordInputs(const std::vector<std::filesystem::path>& inputs) {
    std::vector<Input> recorded;
    for (const std::filesystem::path& path : inputs) {
        struct stat status {};
        // stat follows symbolic links, so the identity recorded is that of the file an input
        // resolves to; a path that cannot be stat'ed is skipped.
        if (::stat(path.c_str(), &status) == 0) recorded.push_back({path.string(), status.st_dev, status.st_ino});
    }
    InputRecord& record = RecordedInputs();
    const std::lock_guard lock(record.Lock);
    record.Inputs = std::move(recorded);
}

bool CleanupRules::MayRemove(const std::filesystem::path& path) noexcept {
    struct stat status {};
    // lstat does not follow links, so a symbolic link, folder or special file is never reported
    // removable, and neither is a path that cannot be examined.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    InputRecord& record = RecordedInputs();
    const std::lock_guard lock(record.Lock);
    for (const Input& input : record.Inputs) {
        if (input.Device != status.st_dev || input.Inode != status.st_ino) continue;
        // Still that input: an inode freed since (a test process runs many commands) may be reused.
        struct stat current {};
        if (::stat(input.Path.c_str(), &current) == 0 && current.st_dev == status.st_dev &&
            current.st_ino == status.st_ino) {
            return false;
        }
    }
    return true;
}

}  // namespace kavrel::core::output
