#include "core/image/InputFile.h"

#include "core/Errors.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kavrel::core::image {

bool InputFile::Exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::unique_ptr<std::ifstream> InputFile::Open(const std::filesystem::path& path) {
    const std::string pathText = path.string();
    std::error_code statusError;
    const auto status = std::filesystem::status(path, statusError);
    if (!std::filesystem::exists(status)) {
        throw FileNotFoundError("Could not find file '" + pathText + "'.");
    }
    // Opening a directory for reading succeeds on POSIX; only the first read would fail.
    if (std::filesystem::is_directory(status)) {
        throw IoError("Cannot open file '" + pathText + "': " + std::strerror(EISDIR) + ".");
    }
    errno = 0;
    auto stream = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    if (!stream->is_open()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw FileNotFoundError("Could not find file '" + pathText + "'.");
        }
        throw IoError("Cannot open file '" + pathText + "': " + std::strerror(error != 0 ? error : EACCES) + ".");
    }
    return stream;
}

}  // namespace kavrel::core::image
