#include "core/output/BundleDigest.h"

#include "core/Errors.h"

#include <openssl/evp.h>

namespace kavrel::core::output {

std::array<std::uint8_t, 32> BundleDigest::Sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw InvalidOperationError("SHA-256 is not available from the crypto library.");
    }
    return digest;
}

}  // namespace kavrel::core::output
