/*
 * Holds a shared, read-only window of guest RAM and turns guest addresses into indices of it. The
 * constructor moves the bytes and text ranges into shared immutable storage and wraps the digest
 * in a Lazy. That Lazy hands back the given digest, or hashes the shared bytes on first use.
 * GetOffset accepts only ranges that Contains accepts, and its error message uses MemoryEnd as the
 * window's upper bound.
 */
#include "core/image/ProgramImage.h"

#include "core/Checked.h"
#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/Text.h"

namespace kavrel::core::image {

ProgramImage::ProgramImage(std::vector<uint8_t> memory, std::optional<std::string> sha256, uint32_t baseAddress,
                           AddressRange dolRange, std::vector<AddressRange> textRanges)
    : memory_(std::make_shared<const std::vector<uint8_t>>(std::move(memory))),
      baseAddress_(baseAddress),
      dolRange_(dolRange),
      textRanges_(std::make_shared<const std::vector<AddressRange>>(std::move(textRanges))) {
    // The lambda holds its own shared pointer to the bytes rather than this, so the digest can
    // still be computed from any copy of the image.
    sha256_ = std::make_shared<const Lazy<std::string>>(
        [sha256 = std::move(sha256), memory = memory_]() mutable {
            return sha256 ? std::move(*sha256) : ChecksumUtilities::Sha256Hex(std::span<const uint8_t>(*memory));
        });
}

uint32_t ProgramImage::MemoryEnd() const {
    return CheckedAdd(baseAddress_, CheckedNarrow<uint32_t>(memory_->size()));
}

bool ProgramImage::Contains(uint32_t address, int32_t length) const {
    if (length < 0 || address < baseAddress_) {
        return false;
    }
    // Widening to 64 bits keeps a long length from wrapping, and the subtraction cannot underflow
    // because address >= base was checked. Example: base 0x80000000, address 0x80000010 and length
    // 0x7FFFFFFF give end 0x8000000F, which is compared against the size.
    const uint64_t end = static_cast<uint64_t>(address - baseAddress_) + static_cast<uint64_t>(length);
    return end <= memory_->size();
}

int32_t ProgramImage::GetOffset(uint32_t address, int32_t length) const {
    if (Contains(address, length)) {
        return static_cast<int32_t>(address - baseAddress_);
    }
    // The length is shown as its 32-bit pattern, as hex formatting of a signed value does.
    throw ArgumentOutOfRangeError("Guest range 0x" + FormatHex8(address) + "+0x" +
                                  FormatHex(static_cast<uint32_t>(length)) + " is outside 0x" +
                                  FormatHex8(baseAddress_) + "-0x" + FormatHex8(MemoryEnd()) +
                                  ". (Parameter 'address')");
}

}  // namespace kavrel::core::image
