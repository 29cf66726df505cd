#pragma once

// The raw 32-byte SHA-256 that the source bundle stores beside each source.

#include <array>
#include <cstdint>
#include <string_view>

namespace kavrel::core::output {

class BundleDigest {
public:
    BundleDigest() = delete;

    static std::array<std::uint8_t, 32> Sha256(std::string_view bytes);
};

}  // namespace kavrel::core::output
