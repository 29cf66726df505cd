#pragma once

// The raw 32-byte SHA-256 that the source bundle stores beside each source, and the running
// digest that names a finished bundle after its content.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

struct evp_md_ctx_st;

namespace kavrel::core::output {

class BundleDigest {
public:
    BundleDigest() = delete;
    static std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

    // SHA-256 over bytes given in pieces.
    class Stream {
    public:
        Stream();
        void Update(const void* data, std::size_t size);
        // The digest of everything given; the stream cannot be used afterwards.
        std::array<std::uint8_t, 32> Finish();

    private:
        struct Free {
            void operator()(evp_md_ctx_st* context) const noexcept;
        };
        std::unique_ptr<evp_md_ctx_st, Free> context_;
    };
};

}  // namespace kavrel::core::output
