#include "core/output/FileOutput.h"

#include "core/Errors.h"
#include "core/output/CreatedFolders.h"
#include "core/output/OutputCommit.h"
#include "core/output/OutputPaths.h"
#include "core/output/TemporaryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kavrel::core::output {

namespace {

constexpr std::size_t ChunkSize = 131072;

std::string Reason(int error) { return std::strerror(error); }

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return fd_; }
    // Closes now and reports the close's own error (0 when it succeeded).
    int Close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// One comparison buffer per thread: emission workers compare thousands of files each.
std::vector<std::uint8_t>& ComparisonBuffer() {
    thread_local std::vector<std::uint8_t> buffer(ChunkSize);
    return buffer;
}

// Writes all bytes, continuing after short writes; returns 0 or the error.
int WriteAll(int fd, std::span<const std::uint8_t> bytes) noexcept {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        offset += static_cast<std::size_t>(written);
    }
    return 0;
}

// Reads the file's next bytes and compares them with `expected`: false at the first difference or
// at the end of the file.
bool NextBytesEqual(int fd, const std::filesystem::path& path, std::span<const std::uint8_t> expected) {
    auto& buffer = ComparisonBuffer();
    std::size_t offset = 0;
    while (offset < expected.size()) {
        const std::size_t request = std::min(expected.size() - offset, buffer.size());
        const ssize_t count = ::read(fd, buffer.data(), request);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw IoError("Cannot read the file '" + path.string() + "': " + Reason(errno) + ".");
        }
        if (count == 0 || std::memcmp(buffer.data(), expected.data() + offset, static_cast<std::size_t>(count)) != 0) {
            return false;
        }
        offset += static_cast<std::size_t>(count);
    }
    return true;
}

std::span<const std::uint8_t> Bytes(std::string_view text) noexcept {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Opens the file for reading, -1 with errno set when it cannot. A FIFO put in place since it was
// seen as a regular file must not block the open; the caller checks what it opened.
int OpenForComparison(const std::filesystem::path& path) noexcept {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

bool IsRegular(int fd) noexcept {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// What is in the way of a write: a file that is not a regular one is never compared, opened or
// replaced (a FIFO would block the comparison, a device as root would be replaced by a file).
[[noreturn]] void RefuseNotAFile(const std::filesystem::path& path) {
    const std::string what = OutputPaths::NotARegularFile(path);
    throw IoError("Cannot write the file '" + path.string() + "': it is " +
                  (what.empty() ? "no longer a regular file" : what) + ".");
}

}  // namespace

bool FileOutput::WriteTextIfChanged(const std::filesystem::path& target, std::string_view text,
                                    OutputCommit* commit, Placement placement) {
    return WriteBytesIfChanged(target, Bytes(text), commit, placement);
}

bool FileOutput::WriteBytesIfChanged(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                     OutputCommit* commit, Placement placement) {
    const std::filesystem::path path(OutputPaths::Absolute(target));
    const OnDisk found = Compare(path, bytes);
    if (found == OnDisk::Equal) return false;
    if (found == OnDisk::NotAFile) RefuseNotAFile(path);
    Replace(path, found, [bytes](int fd) { return WriteAll(fd, bytes); }, commit, placement);
    return true;
}

bool FileOutput::WriteTextIfChanged(const std::filesystem::path& target, const TextProducer& produce,
                                    OutputCommit* commit, Placement placement) {
    const std::filesystem::path path(OutputPaths::Absolute(target));
    const OnDisk found = Compare(path, produce);
    if (found == OnDisk::Equal) return false;
    if (found == OnDisk::NotAFile) RefuseNotAFile(path);
    Replace(
        path, found,
        [&produce](int fd) {
            int error = 0;
            produce([fd, &error](std::string_view piece) {
                if (error == 0) error = WriteAll(fd, Bytes(piece));
            });
            return error;
        },
        commit, placement);
    return true;
}

void FileOutput::Replace(const std::filesystem::path& path, OnDisk found, const std::function<int(int)>& write,
                         OutputCommit* commit, Placement placement) {
    std::error_code directoryError;
    if (path.has_parent_path()) {
        CreatedFolders::Create(path.parent_path(), directoryError);
        if (directoryError) {
            throw IoError("Cannot create the directory '" + path.parent_path().string() + "': " +
                          directoryError.message() + ".");
        }
    }

    // A new file is written unnamed and then given its name: one change to the directory instead of
    // a temporary's creation and its rename. Emission writes thousands of new files into one
    // directory, whose changes the file system makes one at a time. Where unnamed files are not
    // available, or the target appeared meanwhile, the temporary below does it.
    if (found == OnDisk::Missing && path.has_parent_path()) {
        Descriptor file(TemporaryFiles::CreateUnnamed(path.parent_path()));
        if (file.Get() >= 0 && write(file.Get()) == 0) {
            const int error = TemporaryFiles::LinkUnnamedRecorded(file.Get(), path, commit != nullptr);
            if (error == 0) {
                if (const int closeError = file.Close(); closeError != 0) {
                    throw IoError("Cannot write the file '" + path.string() + "': " + Reason(closeError) + ".");
                }
                return;
            }
            if (error == EIO) throw IoError("Cannot write the file '" + path.string() + "': " + Reason(error) + ".");
        }
    }

    const std::filesystem::path temporary = TemporaryFiles::NewTemporaryPath(path);
    Descriptor file(TemporaryFiles::CreateRecorded(temporary, O_WRONLY));
    if (file.Get() < 0) {
        throw IoError("Cannot write the file '" + path.string() + "': " + Reason(errno) + ".");
    }
    int error = 0;
    try {
        error = write(file.Get());
    } catch (...) {
        file.Close();
        TemporaryFiles::RemoveRecorded(temporary);
        throw;
    }
    const int closeError = file.Close();
    if (error == 0) error = closeError;
    if (error == 0 && commit != nullptr && placement == Placement::Staged) {
        commit->Stage(temporary, path);
        return;
    }
    if (error == 0) {
        error = commit != nullptr ? TemporaryFiles::ReplaceUndoably(temporary, path)
                                  : TemporaryFiles::RenameRecorded(temporary, path);
    }
    if (error != 0) {
        TemporaryFiles::RemoveRecorded(temporary);
        throw IoError("Cannot write the file '" + path.string() + "': " + Reason(error) + ".");
    }
}

FileOutput::OnDisk FileOutput::Compare(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? OnDisk::Missing : OnDisk::Different;
    if (!S_ISREG(status.st_mode)) return OnDisk::NotAFile;
    if (static_cast<std::uint64_t>(status.st_size) != bytes.size()) return OnDisk::Different;
    Descriptor file(OpenForComparison(path));
    if (file.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) return OnDisk::Missing;
        throw IoError("Cannot read the file '" + path.string() + "': " + Reason(error) + ".");
    }
    if (!IsRegular(file.Get())) return OnDisk::NotAFile;
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return NextBytesEqual(file.Get(), path, bytes) ? OnDisk::Equal : OnDisk::Different;
}

FileOutput::OnDisk FileOutput::Compare(const std::filesystem::path& path, const TextProducer& produce) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? OnDisk::Missing : OnDisk::Different;
    if (!S_ISREG(status.st_mode)) return OnDisk::NotAFile;
    Descriptor file(OpenForComparison(path));
    if (file.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) return OnDisk::Missing;
        throw IoError("Cannot read the file '" + path.string() + "': " + Reason(error) + ".");
    }
    if (!IsRegular(file.Get())) return OnDisk::NotAFile;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::uint64_t compared = 0;
    bool differs = false;
    // Once a piece differs, the rest are only counted off.
    produce([&](std::string_view piece) {
        if (differs || piece.size() > size - compared || !NextBytesEqual(file.Get(), path, Bytes(piece))) {
            differs = true;
            return;
        }
        compared += piece.size();
    });
    return differs || compared != size ? OnDisk::Different : OnDisk::Equal;
}

bool FileOutput::ContentEquals(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    return Compare(path, bytes) == OnDisk::Equal;
}

}  // namespace kavrel::core::output
