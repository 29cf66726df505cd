#include "interp/GuestMemory.h"

#include <algorithm>

#include "core/Text.h"

namespace kavrel::testing::interp {

GuestMemory::GuestMemory(std::uint32_t base, std::uint32_t size) : base_(base), bytes_(size, 0) {}

GuestMemory GuestMemory::FromImage(const core::image::ProgramImage& image, std::uint32_t size) {
    const auto memory = image.Memory();
    GuestMemory result(image.BaseAddress(), std::max<std::uint32_t>(size, static_cast<std::uint32_t>(memory.size())));
    std::copy(memory.begin(), memory.end(), result.bytes_.begin());
    return result;
}

std::uint32_t GuestMemory::Offset(std::uint32_t address, std::uint32_t size, bool write) const {
    for (const std::uint32_t start : {base_, base_ + UncachedOffset}) {
        const std::uint64_t offset = std::uint64_t{address} - start;
        if (address >= start && offset + size <= bytes_.size()) {
            return static_cast<std::uint32_t>(offset);
        }
    }
    throw GuestFaultError(std::string(write ? "Guest write" : "Guest read") + " of " + std::to_string(size) +
                          " bytes at 0x" + core::FormatHex8(address) + " outside guest memory");
}

std::uint64_t GuestMemory::Read(std::uint32_t address, std::uint32_t size) const {
    const std::uint32_t offset = Offset(address, size, false);
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < size; ++i) {
        value = (value << 8) | bytes_[offset + i];
    }
    return value;
}

void GuestMemory::Write(std::uint32_t address, std::uint32_t size, std::uint64_t value) {
    if (address >= WriteGatherPipe && address < WriteGatherPipe + 4) {
        // The pipe takes any size at its one address; it keeps the bytes in order.
        for (std::uint32_t i = 0; i < size; ++i) {
            pipe_.push_back(static_cast<std::uint8_t>(value >> (8 * (size - 1 - i))));
        }
        return;
    }
    const std::uint32_t offset = Offset(address, size, true);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }
}

}  // namespace kavrel::testing::interp
