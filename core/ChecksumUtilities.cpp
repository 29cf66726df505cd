/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and writes them as lower-case hex. Each
 * public function builds a fresh Sha256, feeds it all of its input through Update and ends with
 * FinishHex. A finalised context is never reset, so one Sha256 serves one digest.
 */
#include "core/ChecksumUtilities.h"

#include "core/Errors.h"
#include "core/RegularFile.h"
#include "core/Text.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace kavrel::core {

namespace {

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
public:
    // A failed allocation and a failed digest set-up are reported as the same
    // InvalidOperationError. If only the set-up fails, the deleter still frees the allocated
    // context.
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw InvalidOperationError("SHA-256 is not available from the crypto library.");
        }
    }

    void Update(const void* data, std::size_t size) {
        // Empty input is skipped, so an empty span's data pointer is never handed to OpenSSL.
        if (size != 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) {
            throw InvalidOperationError("SHA-256 update failed.");
        }
    }

    std::string FinishHex() {
        std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        // Any length other than 32 bytes counts as failure, which keeps the hex result at 64
        // digits.
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != 32) {
            throw InvalidOperationError("SHA-256 finalisation failed.");
        }
        return ToLowerHex(std::span<const uint8_t>(digest.data(), length));
    }

private:
    MdContext context_;
};

}  // namespace

std::string ChecksumUtilities::Sha256Hex(std::span<const uint8_t> bytes) {
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.FinishHex();
}

std::string ChecksumUtilities::Sha256Hex(std::string_view text) {
    Sha256 sha;
    sha.Update(text.data(), text.size());
    return sha.FinishHex();
}

std::string ChecksumUtilities::Sha256HexOfFile(const std::filesystem::path& path) {
    RegularFile file = RegularFile::Open(path);
    Sha256 sha;
    // 64 KiB chunks: large enough that the syscall cost disappears, small enough to stay in cache.
    std::vector<uint8_t> buffer(64 * 1024);
    // A Read of 0 ends the loop. Only the n bytes actually read are hashed, so a short last chunk
    // adds no stale buffer bytes.
    for (;;) {
        const std::size_t n = file.Read(buffer.data(), buffer.size());
        if (n == 0) break;
        sha.Update(buffer.data(), n);
    }
    return sha.FinishHex();
}

}  // namespace kavrel::core
