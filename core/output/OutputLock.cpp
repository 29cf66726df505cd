#include "core/output/OutputLock.h"

#include "core/Errors.h"
#include "core/output/OutputPaths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace kavrel::core::output {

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
        ::close(fd_);
        fd_ = -1;
        throw IoError("another kavrel run is writing " + folderText);
    }
}

OutputLock::~OutputLock() {
    if (fd_ >= 0) ::close(fd_);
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

}  // namespace kavrel::core::output
