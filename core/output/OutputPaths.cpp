/*
 * Turns user paths into absolute, normalized strings, and tests root containment by plain string
 * comparison. Before any write, it checks that a file or folder path can be written. An existing
 * path that is not a regular file is refused, and the nearest existing ancestor must be a folder
 * this process may write and search. Each failure throws an IoError that combines the caller's
 * noun with the path exactly as the caller named it.
 */
#include "core/output/OutputPaths.h"

#include "core/Errors.h"
#include "core/SystemPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavrel::core::output {

std::string OutputPaths::Absolute(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error) {
        throw IoError("Cannot resolve the path '" + path.string() + "': " + error.message() + ".");
    }
    return SystemPath::Normal(absolute).string();
}

std::string OutputPaths::AbsoluteRoot(const std::filesystem::path& path) {
    std::string root = Absolute(path);
    // Trailing separators are stripped, so "/out/" becomes "/out"; the root "/" becomes an empty
    // string.
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) {
        root.pop_back();
    }
    return root;
}

bool OutputPaths::IsBelow(std::string_view absolutePath, std::string_view root) noexcept {
    // With root "/out": "/out/a" is below it, "/outer" fails because the character after the
    // prefix is 'e', and "/out/" fails the length test. With an empty root, any path starting with
    // '/' counts as below.
    return absolutePath.size() > root.size() + 1 && absolutePath.starts_with(root) &&
           absolutePath[root.size()] == '/';
}

namespace {

[[noreturn]] void FailUnwritable(const std::filesystem::path& path, std::string_view what, const std::string& reason) {
    throw IoError(std::string(what) + " '" + path.string() + "' cannot be written: " + reason + ".");
}

// The folder itself when it exists, else its nearest existing ancestor, must be a folder this
// process may create files in.
void RequireWritableAncestor(const std::filesystem::path& absolute, const std::filesystem::path& named,
                             std::string_view what) {
    std::filesystem::path existing = absolute;
    for (;;) {
        std::error_code error;
        const auto status = std::filesystem::status(existing, error);
        if (std::filesystem::exists(status)) break;
        // Missing, or below a file (reported when the walk reaches the file).
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            FailUnwritable(named, what, "'" + existing.string() + "' cannot be reached (" + error.message() + ")");
        }
        // The filesystem root has no relative part, so the walk ends there even if it does not
        // exist.
        if (!existing.has_relative_path()) break;
        existing = existing.parent_path();
    }
    struct stat status {};
    if (::stat(existing.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        const std::string kind(OutputPaths::KindOf(status.st_mode));
        FailUnwritable(named, what,
                       "'" + existing.string() + "' is " + (kind.empty() ? "" : "a " + kind + ", ") + "not a folder");
    }
    // W_OK is needed to create an entry in the folder and X_OK to reach it.
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        const std::string reason = std::error_code(errno, std::system_category()).message();
        FailUnwritable(named, what, "the folder '" + existing.string() + "' is not writable (" + reason + ")");
    }
}

}  // namespace

void OutputPaths::RequireWritableFile(const std::filesystem::path& path, std::string_view what) {
    const std::filesystem::path absolute = Absolute(path);
    struct stat status {};
    // stat follows symbolic links, so a link to a FIFO is refused like the FIFO itself.
    if (::stat(absolute.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // Writing would replace it by a regular file: a FIFO the user reads from, a device
        // (/dev/null as root), a socket.
        FailUnwritable(path, what, S_ISDIR(status.st_mode) ? "it is a folder" : "it is " + NotARegularFile(absolute));
    }
    // "generated/newdir/" names a folder, which the write would only find out at the end.
    if (!absolute.has_filename()) FailUnwritable(path, what, "a file's path cannot end in '/'");
    // The check starts at the parent folder, since the file itself may not exist yet.
    RequireWritableAncestor(absolute.parent_path(), path, what);
}

void OutputPaths::RequireWritableFolder(const std::filesystem::path& path, std::string_view what) {
    RequireWritableAncestor(Absolute(path), path, what);
}

std::string_view OutputPaths::KindOf(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
        case S_IFREG: return "";
        case S_IFDIR: return "folder";
        case S_IFIFO: return "FIFO";
        case S_IFSOCK: return "socket";
        case S_IFCHR: return "character device";
        case S_IFBLK: return "block device";
        case S_IFLNK: return "symbolic link";
        default: return "special file";
    }
}

std::string OutputPaths::NotARegularFile(const std::filesystem::path& path) {
    struct stat status {};
    // Gives an empty string when stat fails or the path is a regular file, so callers get no text
    // for those cases.
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return {};
    return "a " + std::string(KindOf(status.st_mode)) + ", not a regular file";
}

}  // namespace kavrel::core::output
