#pragma once

// A small guest image for walk, jump-table and block tests: a zero-filled RAM window with
// assembled snippets (or data words) placed at chosen addresses.

#include "core/Errors.h"
#include "core/image/ProgramImage.h"
#include "support/ErrorAssertions.h"
#include "support/PpcAssembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::disassembly::testing {

inline constexpr uint32_t ImageBase = 0x80000000;
inline constexpr uint32_t ImageSize = 0x20000;
// Where snippets go. Tests write absolute addresses as `CODE + (label - start)` with
// `.set CODE, 0x80001000` so that tables can sit inside the snippet.
inline constexpr uint32_t CodeBase = 0x80001000;
inline constexpr std::string_view CodePrelude = ".set CODE, 0x80001000\nstart:\n";

struct Placement {
    uint32_t Address = 0;
    std::vector<uint32_t> Words;
};

inline image::ProgramImage MakeImage(const std::vector<Placement>& placements, uint32_t base = ImageBase,
                                     uint32_t size = ImageSize) {
    std::vector<uint8_t> memory(size);
    for (const auto& placement : placements) {
        uint32_t offset = placement.Address - base;
        for (uint32_t word : placement.Words) {
            if (offset > size - 4 || placement.Address < base) {
                throw ArgumentOutOfRangeError("placement outside the test image");
            }
            memory[offset] = static_cast<uint8_t>(word >> 24);
            memory[offset + 1] = static_cast<uint8_t>(word >> 16);
            memory[offset + 2] = static_cast<uint8_t>(word >> 8);
            memory[offset + 3] = static_cast<uint8_t>(word);
            offset += 4;
        }
    }
    return image::ProgramImage(std::move(memory), "", base, image::AddressRange{base, base + size});
}

// The snippet (with CodePrelude prepended) assembled and placed at CodeBase.
inline image::ProgramImage MakeCodeImage(std::string_view source, std::vector<Placement> extra = {}) {
    extra.push_back({CodeBase, kavrel::testing::AssemblePpc(std::string(CodePrelude) + std::string(source))});
    return MakeImage(extra);
}

// Also reachable through this namespace, as the walk-based tests name it.
using ::kavrel::testing::ThrowsWithMessage;

}  // namespace kavrel::core::disassembly::testing
