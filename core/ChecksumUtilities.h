#pragma once

// SHA-256 digests as 64 lower-case hexadecimal digits.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::core {

class ChecksumUtilities {
public:
    ChecksumUtilities() = delete;

    static std::string Sha256Hex(std::span<const uint8_t> bytes);
    // The UTF-8 bytes of a text.
    static std::string Sha256Hex(std::string_view text);
    // Streams the file (other readers are not disturbed). A missing file is a FileNotFoundError,
    // an unreadable one an IoError; both name the path.
    static std::string Sha256HexOfFile(const std::filesystem::path& path);
};

}  // namespace kavrel::core
