#pragma once

// Big-endian guest memory for the IR interpreter: one RAM window (the program image copied in),
// reachable through its cached address and its uncached mirror 0x40000000 above, and the
// write-gather pipe at 0xCC008000, whose writes are kept in order as a byte log. Any other access
// is a GuestFaultError naming the address and size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/Errors.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImage.h"

namespace kavrel::testing::interp {

// A fixed-size run of bytes that starts as zeros. calloc hands a large block out as fresh pages the
// kernel maps, already zero, on first touch, so a 24 MiB window costs nothing for the parts a
// program never uses (a vector would write every byte first). Its size never changes.
class ZeroedBytes {
public:
    explicit ZeroedBytes(std::size_t size);
    ZeroedBytes(const ZeroedBytes& other);
    ZeroedBytes(ZeroedBytes&&) noexcept = default;
    ZeroedBytes& operator=(const ZeroedBytes& other);
    ZeroedBytes& operator=(ZeroedBytes&&) noexcept = default;

    std::uint8_t* data() noexcept { return bytes_.get(); }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::uint8_t* begin() noexcept { return data(); }
    std::uint8_t* end() noexcept { return data() + size_; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    std::uint8_t& operator[](std::size_t index) noexcept { return bytes_[index]; }
    std::uint8_t operator[](std::size_t index) const noexcept { return bytes_[index]; }

    bool operator==(const ZeroedBytes& other) const noexcept;

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
};

// A guest access outside the modelled memory, a trap or another stop of the guest program.
class GuestFaultError : public core::InvalidOperationError {
public:
    using core::InvalidOperationError::InvalidOperationError;
};

class GuestMemory {
public:
    static constexpr std::uint32_t WriteGatherPipe = 0xCC008000u;
    static constexpr std::uint32_t UncachedOffset = 0x40000000u;

    GuestMemory(std::uint32_t base, std::uint32_t size);
    // The image's bytes at its base address, in a window of `size` bytes (at least the image's).
    static GuestMemory FromImage(const core::image::ProgramImage& image, std::uint32_t size);
    // The DOL's text and data sections laid into a zeroed window of `size` bytes at `base` (what
    // ProgramImageBuilder lays out, without building and fingerprinting a whole image first). A
    // section outside the window is an InvalidOperationError naming it.
    static GuestMemory FromDol(const core::image::DolFile& dol, std::uint32_t base, std::uint32_t size);

    std::uint32_t Base() const noexcept { return base_; }
    std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }
    ZeroedBytes& Bytes() noexcept { return bytes_; }
    const ZeroedBytes& Bytes() const noexcept { return bytes_; }
    const std::vector<std::uint8_t>& WriteGatherLog() const noexcept { return pipe_; }

    std::uint8_t Read8(std::uint32_t address) const { return static_cast<std::uint8_t>(Read(address, 1)); }
    std::uint16_t Read16(std::uint32_t address) const { return static_cast<std::uint16_t>(Read(address, 2)); }
    std::uint32_t Read32(std::uint32_t address) const { return static_cast<std::uint32_t>(Read(address, 4)); }
    std::uint64_t Read64(std::uint32_t address) const { return Read(address, 8); }
    // `size` bytes (1, 2, 4 or 8) as a big-endian number.
    std::uint64_t Read(std::uint32_t address, std::uint32_t size) const;
    void Write(std::uint32_t address, std::uint32_t size, std::uint64_t value);

    // The lwarx/stwcx. reservation.
    std::optional<std::uint32_t> Reservation;

    bool operator==(const GuestMemory&) const = default;

private:
    // Offset of [address, address + size) in the window, or a fault.
    std::uint32_t Offset(std::uint32_t address, std::uint32_t size, bool write) const;

    std::uint32_t base_;
    ZeroedBytes bytes_;
    std::vector<std::uint8_t> pipe_;
};

}  // namespace kavrel::testing::interp
