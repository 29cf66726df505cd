#pragma once

// Big-endian guest memory for the IR interpreter: one RAM window (the program image copied in),
// reachable through its cached address and its uncached mirror 0x40000000 above, and the
// write-gather pipe at 0xCC008000, whose writes are kept in order as a byte log. Any other access
// is a GuestFaultError naming the address and size.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Errors.h"
#include "core/image/ProgramImage.h"

namespace kavrel::testing::interp {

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

    std::uint32_t Base() const noexcept { return base_; }
    std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }
    std::vector<std::uint8_t>& Bytes() noexcept { return bytes_; }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }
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
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> pipe_;
};

}  // namespace kavrel::testing::interp
