#include "core/image/InputFile.h"

#include "core/Errors.h"
#include "core/RegularFile.h"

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
    // Refuses what is not a regular file before the stream could block on it (a FIFO) or read
    // forever (a device).
    RegularFile::Open(path);
    errno = 0;
    auto stream = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    if (!stream->is_open()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw FileNotFoundError("Could not find file '" + path.string() + "'.");
        }
        throw IoError("Cannot open file '" + path.string() + "': " + std::strerror(error != 0 ? error : EACCES) + ".");
    }
    return stream;
}

}  // namespace kavrel::core::image
