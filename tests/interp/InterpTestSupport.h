#pragma once

// The committed guest program loaded for the interpreter: its image, its function map as the set
// of known entries, and a fresh machine (state and memory) to run it on.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImage.h"
#include "core/image/ProgramImageBuilder.h"
#include "interp/GuestMemory.h"
#include "support/GuestFixture.h"

namespace kavrel::testing::interp {

struct GuestProgram {
    static constexpr std::uint32_t RamBase = 0x80000000u;
    static constexpr std::int32_t RamSize = 0x20000;

    std::shared_ptr<const core::image::ProgramImage> Image;
    std::unordered_set<std::uint32_t> KnownEntries;

    static const GuestProgram& Get() {
        static const GuestProgram program = [] {
            const auto dol = core::image::DolFile::Load(GuestFixture::DolPath());
            GuestProgram p{std::make_shared<const core::image::ProgramImage>(
                                core::image::ProgramImageBuilder::Build(dol, RamBase, RamSize)),
                            {}};
            for (const auto& entry : GuestFixture::Get().FunctionMap()) p.KnownEntries.insert(entry.Address);
            return p;
        }();
        return program;
    }

    GuestMemory FreshMemory() const { return GuestMemory::FromImage(*Image, RamSize); }

    // What the program wrote to its console buffer.
    static std::string ConsoleText(const GuestMemory& memory) {
        const auto& fixture = GuestFixture::Get();
        const std::uint32_t length = memory.Read32(fixture.Symbol("console_length").Address);
        const std::uint32_t buffer = fixture.Symbol("console_buffer").Address;
        std::string text;
        for (std::uint32_t i = 0; i < length && i < fixture.Symbol("console_buffer").Size; ++i) {
            text.push_back(static_cast<char>(memory.Read8(buffer + i)));
        }
        return text;
    }
};

}  // namespace kavrel::testing::interp
