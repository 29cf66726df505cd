#pragma once

#include "core/Lazy.h"
#include "core/image/AddressRange.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::image {

// A flat copy of a window of guest RAM with the program's sections laid into it. Every later
// stage reads guest words by indexing Memory(); nothing is copied per read. The bytes are shared
// and immutable, so copies of an image are cheap.
class ProgramImage {
public:
    // Without a digest, the digest of the window is computed when first asked for (most runs never
    // ask, and hashing a window of tens of megabytes is not free).
    // `textRanges` are where the program's code lies (its DOL's text sections); an image without
    // them makes no claim about where code is.
    ProgramImage(std::vector<uint8_t> memory, std::optional<std::string> sha256, uint32_t baseAddress,
                 AddressRange dolRange, std::vector<AddressRange> textRanges = {});

    // The whole window; its first byte is guest address BaseAddress().
    std::span<const uint8_t> Memory() const { return *memory_; }
    // Lower-case hex SHA-256 of every byte of the window, zero fill included.
    const std::string& Sha256() const { return **sha256_; }
    uint32_t BaseAddress() const { return baseAddress_; }
    const AddressRange& DolRange() const { return dolRange_; }
    const AddressRange& LoadedRange() const { return dolRange_; }
    // The text sections' ranges, in the DOL's order; empty when not known.
    std::span<const AddressRange> TextRanges() const { return *textRanges_; }

    // BaseAddress + window size; OverflowError when the window reaches past 0xFFFFFFFF.
    uint32_t MemoryEnd() const;

    // True when [address, address + length) lies inside the window. A negative length or an
    // address below the base is outside; a length of 0 at MemoryEnd() is inside.
    bool Contains(uint32_t address, int32_t length) const;

    // Index of `address` in Memory(), after checking that the whole range lies inside the window
    // (ArgumentOutOfRangeError "Guest range 0x<address>+0x<length> is outside 0x<base>-0x<end>.").
    int32_t GetOffset(uint32_t address, int32_t length) const;

private:
    std::shared_ptr<const std::vector<uint8_t>> memory_;
    std::shared_ptr<const Lazy<std::string>> sha256_;
    uint32_t baseAddress_;
    AddressRange dolRange_;
    std::shared_ptr<const std::vector<AddressRange>> textRanges_;
};

}  // namespace kavrel::core::image
