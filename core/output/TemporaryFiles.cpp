#include "core/output/TemporaryFiles.h"

#include "core/Text.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace kavrel::core::output {

namespace {

constexpr std::string_view TemporaryInfix = ".tmp.";
constexpr std::size_t IdentifierDigits = 32;

std::array<std::uint8_t, 16> NewIdentifier() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
        return bytes;
    }
    // The crypto library's generator failed to seed: fall back to the operating system's source.
    std::random_device device;
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(device() & 0xFFu);
    }
    return bytes;
}

}  // namespace

std::filesystem::path TemporaryFiles::NewTemporaryPath(const std::filesystem::path& target) {
    const auto identifier = NewIdentifier();
    std::string name = target.string();
    name += TemporaryInfix;
    name += ToLowerHex(std::span<const std::uint8_t>(identifier.data(), identifier.size()));
    return std::filesystem::path(name);
}

bool TemporaryFiles::IsTemporaryNameOf(std::string_view fileName, std::string_view targetFileName) noexcept {
    if (targetFileName.empty() || fileName.size() != targetFileName.size() + TemporaryInfix.size() + IdentifierDigits ||
        !fileName.starts_with(targetFileName) || fileName.substr(targetFileName.size(), TemporaryInfix.size()) != TemporaryInfix) {
        return false;
    }
    for (const char c : fileName.substr(targetFileName.size() + TemporaryInfix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace kavrel::core::output
