/*
 * Implements big-endian guest memory as a zero-filled window at a base address, filled from a
 * program image or from a DOL's sections. Every read and write goes through Offset, which accepts
 * the window at its base or at its uncached mirror and faults otherwise; writes to the pipe
 * address skip the window and append to the log.
 */
#include "interp/GuestMemory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/Text.h"

namespace kavrel::testing::interp {

ZeroedBytes::ZeroedBytes(std::size_t size)
    : bytes_(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))), size_(size) {
    if (!bytes_) throw std::bad_alloc();
}

ZeroedBytes::ZeroedBytes(const ZeroedBytes& other) : ZeroedBytes(other.size_) {
    std::memcpy(data(), other.data(), size_);
}

ZeroedBytes& ZeroedBytes::operator=(const ZeroedBytes& other) {
    // Builds a full copy first, then move-assigns it, so a failing allocation leaves *this
    // unchanged.
    if (this != &other) *this = ZeroedBytes(other);
    return *this;
}

bool ZeroedBytes::operator==(const ZeroedBytes& other) const noexcept {
    return size_ == other.size_ && std::memcmp(data(), other.data(), size_) == 0;
}

GuestMemory::GuestMemory(std::uint32_t base, std::uint32_t size) : base_(base), bytes_(size) {}

GuestMemory GuestMemory::FromImage(const core::image::ProgramImage& image, std::uint32_t size) {
    const auto memory = image.Memory();
    // The window is never smaller than the image; a size of 0 gives exactly the image's length.
    GuestMemory result(image.BaseAddress(), std::max<std::uint32_t>(size, static_cast<std::uint32_t>(memory.size())));
    // Only pages with a non-zero byte are copied: the window is mostly zero fill, which the fresh
    // window already holds without touching it.
    constexpr std::size_t Page = 4096;
    for (std::size_t start = 0; start < memory.size(); start += Page) {
        // The last page may be short: for a 5000-byte image the pages are 0..4095 and 4096..4999
        // (904 bytes).
        const std::size_t length = std::min(Page, memory.size() - start);
        const auto page = memory.subspan(start, length);
        if (std::any_of(page.begin(), page.end(), [](std::uint8_t byte) { return byte != 0; })) {
            std::memcpy(result.bytes_.data() + start, page.data(), length);
        }
    }
    return result;
}

GuestMemory GuestMemory::FromDol(const core::image::DolFile& dol, std::uint32_t base, std::uint32_t size) {
    GuestMemory result(base, size);
    for (const core::image::DolSection& section : dol.Sections) {
        // Computed in 64 bits so that offset + Size cannot wrap and slip past the bounds check; a
        // section below base wraps here but fails the first test.
        const std::uint64_t offset = std::uint64_t{section.Address} - base;
        if (section.Address < base || offset + section.Size > size) {
            throw core::InvalidOperationError(core::image::DescribeDolSection(section) + " at 0x" +
                                              core::FormatHex8(section.Address) + " (" + std::to_string(section.Size) +
                                              " bytes) lies outside the guest RAM window 0x" +
                                              core::FormatHex8(base) + "+0x" + core::FormatHex(size));
        }
        // Later sections overwrite earlier ones where they overlap, as in the program image.
        if (section.Kind != core::image::DolSectionKind::Bss && !section.Data.empty()) {
            // At most section.Size bytes are copied; data shorter than Size leaves the rest zero.
            std::memcpy(result.bytes_.data() + offset, section.Data.data(), std::min<std::size_t>(section.Data.size(), section.Size));
        }
    }
    return result;
}

std::uint32_t GuestMemory::Offset(std::uint32_t address, std::uint32_t size, bool write) const {
    // The cached window is tried first; for base 0x80000000, address 0xC0000010 matches the mirror
    // at offset 0x10, and the 64-bit sum below makes an access straddling the window's end fault.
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
        // The lowest address becomes the most significant byte: bytes 12 34 read as 0x1234.
        value = (value << 8) | bytes_[offset + i];
    }
    return value;
}

void GuestMemory::Write(std::uint32_t address, std::uint32_t size, std::uint64_t value) {
    // Any address 0xCC008000..0xCC008003 counts as the pipe, tested before Offset, so pipe writes
    // never fault.
    if (address >= WriteGatherPipe && address < WriteGatherPipe + 4) {
        // The pipe takes any size at its one address; it keeps the bytes in order.
        for (std::uint32_t i = 0; i < size; ++i) {
            pipe_.push_back(static_cast<std::uint8_t>(value >> (8 * (size - 1 - i))));
        }
        return;
    }
    const std::uint32_t offset = Offset(address, size, true);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Stores the low size bytes of value, most significant first: Write(a, 2, 0xABCD) puts
        // 0xAB at a and 0xCD at a + 1.
        bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }
}

}  // namespace kavrel::testing::interp
