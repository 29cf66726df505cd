#include "core/RegularFile.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavrel::core {

namespace {
constexpr std::size_t LongNameCharacters = 160;
}  // namespace

RegularFile RegularFile::Open(const std::filesystem::path& path) {
    std::string text = path.string();
    int fd = -1;
    do {
        // Non-blocking, so that opening a FIFO returns at once and is refused below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw FileNotFoundError("Could not find file '" + text + "'.");
        // A name too long to open can be any length; the message need not repeat all of it.
        const std::string shown = error == ENAMETOOLONG ? MessageExcerpt(text, LongNameCharacters) : text;
        throw IoError("Cannot open file '" + shown + "': " + std::strerror(error) + ".");
    }
    struct stat status {};
    const bool statFailed = ::fstat(fd, &status) != 0;
    const int statError = errno;
    if (statFailed || !S_ISREG(status.st_mode)) {
        ::close(fd);
        const std::string reason = statFailed               ? std::strerror(statError)
                                   : S_ISDIR(status.st_mode) ? std::strerror(EISDIR)
                                                             : "not a regular file";
        throw IoError("Cannot open file '" + text + "': " + reason + ".");
    }
    // Regular files ignore the flag, but the descriptor is handed on: leave it in its usual mode.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return RegularFile(fd, std::move(text), static_cast<std::uint64_t>(status.st_size));
}

void RegularFile::RequireReadable(const std::filesystem::path& path, const std::string& missingMessage,
                                  const std::string& unreadable) {
    try {
        Open(path);
    } catch (const FileNotFoundError&) {
        throw FileNotFoundError(missingMessage, std::current_exception());
    } catch (const IoError& error) {
        throw IoError(unreadable + ": " + error.what(), std::current_exception());
    }
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_) {
    other.fd_ = -1;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t RegularFile::Read(void* destination, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd_, destination, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) {
            throw IoError("Cannot read file '" + path_ + "': " + std::strerror(errno) + ".");
        }
    }
}

namespace {

// Reads the whole file into `bytes` (std::vector<uint8_t> or std::string).
template <typename Buffer>
Buffer ReadWhole(const std::filesystem::path& path, std::uint64_t maxBytes, const std::string& what) {
    RegularFile file = RegularFile::Open(path);
    const auto tooLarge = [&] { return InvalidDataError("'" + file.PathText() + "' is larger than " + what + "."); };
    if (file.Size() > maxBytes) throw tooLarge();
    Buffer bytes(static_cast<std::size_t>(file.Size()), 0);
    std::size_t length = 0;
    for (;;) {
        if (length < bytes.size()) {
            const std::size_t count = file.Read(bytes.data() + length, bytes.size() - length);
            if (count == 0) break;
            length += count;
            continue;
        }
        // Everything the size promised is in; the file may still have grown (or report no size at
        // all, as some kernel files do).
        char probe[4096];
        const std::size_t count = file.Read(probe, sizeof probe);
        if (count == 0) break;
        if (length + count > maxBytes) throw tooLarge();
        bytes.resize(std::max<std::size_t>(bytes.size() * 2, length + count));
        std::copy(probe, probe + count, bytes.begin() + static_cast<std::ptrdiff_t>(length));
        length += count;
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> RegularFile::ReadAll(const std::filesystem::path& path, std::uint64_t maxBytes,
                                               const std::string& what) {
    return ReadWhole<std::vector<std::uint8_t>>(path, maxBytes, what);
}

std::string RegularFile::ReadAllText(const std::filesystem::path& path) {
    return ReadWhole<std::string>(path, UINT64_MAX, "");
}

}  // namespace kavrel::core
