/*
 * Computes SHA-256 through OpenSSL's EVP interface. It works either in one call over a whole
 * buffer or incrementally through Stream, which owns an EVP context released by its deleter. A
 * Stream is constructed, fed through Update, and finished once.
 */
#include "core/output/BundleDigest.h"

#include "core/Errors.h"

#include <openssl/evp.h>

namespace kavrel::core::output {

std::array<std::uint8_t, 32> BundleDigest::Sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // The reported length is checked as well as the status, so a digest of any other size is
    // refused rather than returned partly filled.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw InvalidOperationError("SHA-256 is not available from the crypto library.");
    }
    return digest;
}

void BundleDigest::Stream::Free::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

BundleDigest::Stream::Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw InvalidOperationError("SHA-256 is not available from the crypto library.");
    }
}

void BundleDigest::Stream::Update(const void* data, std::size_t size) {
    // Empty pieces are skipped, so a null data pointer with size zero never reaches the library.
    if (size != 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) {
        throw InvalidOperationError("SHA-256 update failed.");
    }
}

std::array<std::uint8_t, 32> BundleDigest::Stream::Finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw InvalidOperationError("SHA-256 finalisation failed.");
    }
    return digest;
}

}  // namespace kavrel::core::output
