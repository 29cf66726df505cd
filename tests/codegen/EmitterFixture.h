#pragma once

// The guest fixture program translated through the whole pipeline, C++ emission included: the
// program's image, options that know every function of its map (and lift
// unsupported instructions as run-time traps), and the emitted unit of any function on demand.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/image/DolFile.h"
#include "core/image/ProgramImage.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/driver/FunctionTranslator.h"
#include "core/translation/TranslationOptions.h"
#include "support/GuestFixture.h"

namespace kavrel::testing::codegen {

inline constexpr std::uint32_t GuestRamBase = 0x80000000u;
inline constexpr std::int32_t GuestRamSize = 0x20000;

struct EmitterFixture {
    std::shared_ptr<const core::image::ProgramImage> Image;
    std::shared_ptr<const core::translation::TranslationOptions::AddressSet> KnownEntries;
    core::translation::TranslationOptions Options;

    static const EmitterFixture& Get() {
        static const EmitterFixture fixture = [] {
            EmitterFixture f;
            f.Image = std::make_shared<const core::image::ProgramImage>(core::image::ProgramImageBuilder::Build(
                core::image::DolFile::Load(GuestFixture::DolPath()), GuestRamBase, GuestRamSize));
            auto entries = std::make_shared<core::translation::TranslationOptions::AddressSet>();
            for (const auto& entry : GuestFixture::Get().FunctionMap()) entries->insert(entry.Address);
            f.KnownEntries = entries;
            f.Options.KnownFunctionEntryPoints = f.KnownEntries;
            f.Options.AllowUnsupportedInstructions = true;
            return f;
        }();
        return fixture;
    }

    // Options naming the function as the function map does.
    core::translation::TranslationOptions OptionsFor(std::uint32_t entry) const {
        core::translation::TranslationOptions options = Options;
        for (const auto& mapped : GuestFixture::Get().FunctionMap()) {
            if (mapped.Address == entry) options.PreferredName = mapped.Name;
        }
        return options;
    }
};

}  // namespace kavrel::testing::codegen
