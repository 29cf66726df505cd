#include "core/output/OutputPaths.h"

#include "core/Errors.h"

#include <system_error>

namespace kavrel::core::output {

std::string OutputPaths::Absolute(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error) {
        throw IoError("Cannot resolve the path '" + path.string() + "': " + error.message() + ".");
    }
    return absolute.lexically_normal().string();
}

std::string OutputPaths::AbsoluteRoot(const std::filesystem::path& path) {
    std::string root = Absolute(path);
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) {
        root.pop_back();
    }
    return root;
}

bool OutputPaths::IsBelow(std::string_view absolutePath, std::string_view root) noexcept {
    return absolutePath.size() > root.size() + 1 && absolutePath.starts_with(root) &&
           absolutePath[root.size()] == '/';
}

}  // namespace kavrel::core::output
