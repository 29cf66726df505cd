#pragma once

// Paths read as the system reads them. The system takes ".." in the folder that the path before it
// reaches, symbolic links followed: with fl a link to generated/functions, fl/../m.json is
// generated/m.json, where ".." taken as text (std::filesystem's lexically_normal) gives m.json, the
// file beside the link. Whatever names a file a command writes, reads or compares goes through
// here, so that a writer and the checks before it name the same file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core {

class SystemPath {
public:
    SystemPath() = delete;

    // The segments of an absolute path (one beginning with '/'), empty ones and "." dropped and each
    // ".." taken as the system takes it: after a symbolic link, the segments of the folder above the
    // one the link leads to; after anything else (a folder, or a name that does not exist yet, which
    // a writer would make as a folder), the segment before it dropped. "/.." is "/". Links that no
    // ".." follows stay as written, so a path without ".." after a link keeps its text.
    static std::vector<std::string> Segments(std::string_view absolute);

    // The absolute path's normal form: "/" and its Segments joined by '/', with a trailing '/' when
    // it names a folder by its ending ('/', "/." or "/..") as lexically_normal keeps one. A path
    // that is not absolute is only normalised as text.
    static std::filesystem::path Normal(const std::filesystem::path& absolute);
};

}  // namespace kavrel::core
