/*
 * Resolves ".." in absolute paths the way the system does, following a symbolic link only where a
 * ".." comes after it. Split and Join turn text into segments and back. Segments walks them as a
 * stack and asks the file system (lstat, canonical) only when it meets "..". Normal joins the
 * result and restores a trailing slash.
 */
#include "core/SystemPath.h"

#include <sys/stat.h>

#include <system_error>

namespace kavrel::core {

namespace {

// The non-empty segments of `path`, as text.
std::vector<std::string> Split(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::string Join(const std::vector<std::string>& segments) {
    std::string path;
    for (const std::string& segment : segments) {
        path += '/';
        path += segment;
    }
    // No segments at all means the root.
    return path.empty() ? std::string("/") : path;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

std::vector<std::string> SystemPath::Segments(std::string_view absolute) {
    std::vector<std::string> kept;
    for (std::string& segment : Split(absolute)) {
        if (segment == ".") continue;
        if (segment != "..") {
            kept.push_back(std::move(segment));
            continue;
        }
        // ".." at the root stays at the root, so "/../a" keeps just "a".
        if (kept.empty()) continue;
        // Only a link makes the folder above differ from the one the text names; a dangling one is
        // taken as text (the system would fail there).
        if (const std::string here = Join(kept); IsSymbolicLink(here)) {
            std::error_code error;
            const std::filesystem::path target = std::filesystem::canonical(here, error);
            if (!error) {
                // canonical resolves every link in the prefix, so the kept segments are replaced
                // by the target's parent: with /x/fl a link to /x/gen/functions, "/x/fl/.." gives
                // /x/gen.
                kept = Split(target.parent_path().string());
                continue;
            }
        }
        kept.pop_back();
    }
    return kept;
}

std::filesystem::path SystemPath::Normal(const std::filesystem::path& absolute) {
    const std::string text = absolute.string();
    if (text.empty() || text.front() != '/') return absolute.lexically_normal();
    std::string normal = Join(Segments(text));
    const bool namesFolder = text.ends_with('/') || text.ends_with("/.") || text.ends_with("/..");
    if (namesFolder && normal != "/") normal += '/';
    return normal;
}

}  // namespace kavrel::core
