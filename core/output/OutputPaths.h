#pragma once

// Absolute forms of output paths and the "below the output root" test shared by the metadata and
// the pruner. Paths are made absolute against the current directory and normalised as the system
// reads them (SystemPath: "." dropped, ".." in the folder the path before it reaches; links no ".."
// follows stay as written). The containment test compares exactly, letter case included: on a
// case-sensitive file system /w/OUT/x.cpp is not below /w/out.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::core::output {

class OutputPaths {
public:
    OutputPaths() = delete;

    // The absolute, normal form. An IoError when the current directory is unknown.
    static std::string Absolute(const std::filesystem::path& path);
    // The same without trailing '/' and '\' (the root directory itself becomes "").
    static std::string AbsoluteRoot(const std::filesystem::path& path);
    // True when `absolutePath` is `root` + '/' + at least one more character.
    static bool IsBelow(std::string_view absolutePath, std::string_view root) noexcept;

    // Checks before any work that files can be written where a run will write them, so that a bad
    // path fails at once instead of after everything else was done. `what` names the path in the
    // message: "<what> '<path>' cannot be written: <reason>." (an IoError).
    // A file: not a path ending in '/', nothing but a regular file where it exists (symbolic links
    // followed: a FIFO, a socket or a device is refused like a folder), and its folder writable as
    // below.
    static void RequireWritableFile(const std::filesystem::path& path, std::string_view what);
    // A folder: writable when it exists, else creatable (its nearest existing ancestor a writable
    // folder).
    static void RequireWritableFolder(const std::filesystem::path& path, std::string_view what);

    // What a file of this mode is, as messages name it: "folder", "FIFO", "socket", "character
    // device", "block device", "symbolic link"; "" for a regular file.
    static std::string_view KindOf(mode_t mode) noexcept;
    // "a FIFO, not a regular file" (symbolic links followed) for what lies at `path` when it is not a
    // regular file; empty when it is one or nothing is there.
    static std::string NotARegularFile(const std::filesystem::path& path);
};

}  // namespace kavrel::core::output
