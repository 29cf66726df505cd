#pragma once

// Reading an input file that must be a regular file. A FIFO, a device or a socket named where a
// file is expected would block the open or the reads forever (a FIFO without a writer) or never
// end (/dev/zero); they are refused before a byte is read, like a directory. Read errors carry the
// file's name and the system's reason instead of a library's generic text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::core {

class RegularFile {
public:
    // Opens `path` for reading. A missing file (or a missing directory on the way) is a
    // FileNotFoundError "Could not find file '<path>'."; anything but a regular file is an IoError
    // "Cannot open file '<path>': Is a directory." or "...: not a regular file."; other failures an
    // IoError "Cannot open file '<path>': <reason>." (a name too long is quoted cut short).
    static RegularFile Open(const std::filesystem::path& path);

    // Checks that `path` opens as a regular file (it is opened and closed again), for an input that
    // must be there before any work. Nothing there, or a missing folder on the way, is a
    // FileNotFoundError `missingMessage` whose inner error is "Could not find file '<path>'.";
    // anything else that stops the open (a folder, a name too long, no permission, a FIFO or a
    // device) is an IoError "<unreadable>: " + Open's message, which says why (Open's error is the
    // inner error).
    static void RequireReadable(const std::filesystem::path& path, const std::string& missingMessage,
                                const std::string& unreadable);

    // The whole file. More than `maxBytes` bytes is an InvalidDataError "'<path>' is larger than
    // <what>." (the file is not read past the limit).
    static std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path,
                                             std::uint64_t maxBytes = UINT64_MAX, const std::string& what = "");
    static std::string ReadAllText(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // Up to `size` bytes at the current position; 0 only at the end. A failed read is an IoError
    // "Cannot read file '<path>': <reason>.".
    std::size_t Read(void* destination, std::size_t size);
    // The size when the file was opened.
    std::uint64_t Size() const noexcept { return size_; }
    int Descriptor() const noexcept { return fd_; }
    const std::string& PathText() const noexcept { return path_; }

private:
    RegularFile(int fd, std::string path, std::uint64_t size) noexcept : fd_(fd), path_(std::move(path)), size_(size) {}

    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
};

}  // namespace kavrel::core
