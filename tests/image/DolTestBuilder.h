#pragma once

// Builds small DOL files byte by byte for the reader and image tests: a 0x100-byte header (the
// fields end at 0xE4) followed by the section bytes in the order they were added.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::core::image::testing {

class DolTestBuilder {
public:
    static constexpr uint32_t HeaderSize = 0x100;

    // A section whose bytes are appended to the file; its file offset is where they land.
    DolTestBuilder& Text(int position, uint32_t address, std::vector<uint8_t> bytes) {
        return Add(text_[position], address, std::move(bytes));
    }
    DolTestBuilder& Data(int position, uint32_t address, std::vector<uint8_t> bytes) {
        return Add(data_[position], address, std::move(bytes));
    }

    // Header entries only, for corrupt and hostile headers.
    DolTestBuilder& RawText(int position, uint32_t offset, uint32_t address, uint32_t size) {
        text_[position] = {offset, address, size};
        return *this;
    }
    DolTestBuilder& RawData(int position, uint32_t offset, uint32_t address, uint32_t size) {
        data_[position] = {offset, address, size};
        return *this;
    }

    DolTestBuilder& Bss(uint32_t address, uint32_t size) {
        bssAddress_ = address;
        bssSize_ = size;
        return *this;
    }
    DolTestBuilder& Entry(uint32_t entry) {
        entry_ = entry;
        return *this;
    }

    std::string Build() const {
        std::string file(HeaderSize, '\0');
        auto put = [&](uint32_t at, uint32_t value) {
            file[at] = static_cast<char>(value >> 24);
            file[at + 1] = static_cast<char>(value >> 16);
            file[at + 2] = static_cast<char>(value >> 8);
            file[at + 3] = static_cast<char>(value);
        };
        for (uint32_t i = 0; i < 7; ++i) {
            put(0x00 + 4 * i, text_[i].Offset);
            put(0x48 + 4 * i, text_[i].Address);
            put(0x90 + 4 * i, text_[i].Size);
        }
        for (uint32_t i = 0; i < 11; ++i) {
            put(0x1C + 4 * i, data_[i].Offset);
            put(0x64 + 4 * i, data_[i].Address);
            put(0xAC + 4 * i, data_[i].Size);
        }
        put(0xD8, bssAddress_);
        put(0xDC, bssSize_);
        put(0xE0, entry_);
        file.append(payload_.begin(), payload_.end());
        return file;
    }

    static std::vector<uint8_t> Bytes(std::size_t count, uint8_t seed) {
        std::vector<uint8_t> bytes(count);
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = static_cast<uint8_t>(seed + i * 7);
        }
        return bytes;
    }

private:
    struct Slot {
        uint32_t Offset = 0;
        uint32_t Address = 0;
        uint32_t Size = 0;
    };

    DolTestBuilder& Add(Slot& slot, uint32_t address, std::vector<uint8_t> bytes) {
        slot = {HeaderSize + static_cast<uint32_t>(payload_.size()), address, static_cast<uint32_t>(bytes.size())};
        // resize + copy rather than insert: g++ 12 reports a false array-bounds error on the
        // inlined range insert.
        const std::size_t at = payload_.size();
        payload_.resize(at + bytes.size());
        std::copy(bytes.begin(), bytes.end(), payload_.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }

    std::array<Slot, 7> text_{};
    std::array<Slot, 11> data_{};
    uint32_t bssAddress_ = 0;
    uint32_t bssSize_ = 0;
    uint32_t entry_ = 0;
    std::vector<uint8_t> payload_;
};

}  // namespace kavrel::core::image::testing
