#pragma once

// The guest fixture's program loaded as the driver loads it, with options that know every entry
// of its function map and accept unsupported instructions, and the linear IR of one function as
// the per-function driver builds it: the front end shared by the whole-program fixture tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/translation/LinearIrBuilder.h"
#include "core/translation/TranslationOptions.h"
#include "support/GuestFixture.h"

namespace kavrel::core::translation::testing {

struct GuestLinearIr {
    image::ProgramImage Image;
    TranslationOptions Options;

    static GuestLinearIr Load() {
        const kavrel::testing::GuestFixture& fixture = kavrel::testing::GuestFixture::Get();
        auto known = std::make_shared<TranslationOptions::AddressSet>();
        for (const auto& entry : fixture.FunctionMap()) known->insert(entry.Address);
        TranslationOptions options;
        options.KnownFunctionEntryPoints = known;
        options.AllowUnsupportedInstructions = true;
        return GuestLinearIr{image::ProgramImageBuilder::Build(
                                 image::DolFile::Load(kavrel::testing::GuestFixture::DolPath()), 0x80000000, 0x10000),
                             std::move(options)};
    }

    // Empty when the walk returns nothing.
    std::optional<ir::IrFunction> Build(std::uint32_t entry) const {
        std::vector<disassembly::PpcInstruction> instructions;
        std::vector<disassembly::BasicBlock> blocks;
        return LinearIrBuilder::Build(Image, entry, Options, nullptr, instructions, blocks, nullptr, false);
    }
};

}  // namespace kavrel::core::translation::testing
