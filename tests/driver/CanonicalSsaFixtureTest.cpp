// The canonical SSA codec and store on real front-end output: every function of the committed
// guest program is discovered (walk, lift, leaf inlining, SSA) and its SSA must survive encoding
// unchanged, re-encode to the very same bytes, and come back out of the store intact. Also reports
// the program's total payload size and bytes per IR instruction.
//
// A phi's sources are a map from predecessor label to incoming name. SSA conversion fills them in
// predecessor order, the payload holds them in label order, so a decoded phi lists the same pairs
// in label order; the comparison puts the original's sources in label order first and otherwise
// compares everything element by element.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/ir/IrText.h"
#include "core/translation/CanonicalIrBinaryCodec.h"
#include "core/translation/CanonicalIrStore.h"
#include "core/driver/FunctionTranslator.h"
#include "support/GuestFixture.h"

namespace kavrel::core::driver {
namespace {

using namespace kavrel::core::translation;

using kavrel::testing::GuestFixture;

struct FixtureSsa {
    std::uint32_t Entry = 0;
    ir::IrFunction Function;
};

const std::vector<FixtureSsa>& DiscoverFixture() {
    static const std::vector<FixtureSsa> functions = [] {
        const auto image = std::make_shared<const image::ProgramImage>(image::ProgramImageBuilder::Build(
            image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000));
        std::set<std::uint32_t> entries;
        for (const auto& entry : GuestFixture::Get().FunctionMap()) entries.insert(entry.Address);
        TranslationOptions options;
        options.KnownFunctionEntryPoints =
            std::make_shared<const TranslationOptions::AddressSet>(entries.begin(), entries.end());
        const FunctionTranslator translator(image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        std::vector<FixtureSsa> result;
        for (std::uint32_t entry : entries) result.push_back({entry, translator.Discover(entry, &options).Ssa->Function});
        return result;
    }();
    return functions;
}

// The function with every phi's sources in label order. The fixture's labels are ASCII, where
// byte order is the ordinal order the payload uses. `reordered` counts the phis that changed.
ir::IrFunction WithSortedPhiSources(const ir::IrFunction& function, std::size_t& reordered) {
    std::vector<ir::IrBasicBlock> blocks;
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        std::vector<ir::IrInstruction> instructions;
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction);
            if (phi == nullptr) {
                instructions.push_back(instruction);
                continue;
            }
            std::vector<ir::IrPhiSourceMap::Entry> entries = phi->Sources->Entries();
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            reordered += entries != phi->Sources->Entries();
            ir::IrPhiSourceMap sorted;
            for (auto& [label, name] : entries) sorted.Add(std::move(label), std::move(name));
            instructions.push_back(ir::IrPhi{phi->Destination, ir::MakeIrPhiSources(std::move(sorted))});
        }
        blocks.push_back(ir::IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(instructions))});
    }
    return ir::IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(blocks))};
}

std::size_t CountInstructions(const ir::IrFunction& function) {
    std::size_t count = 0;
    for (const ir::IrBasicBlock& block : *function.Blocks) count += block.Instructions->size();
    return count;
}

TEST(CanonicalSsaFixtureTest, EveryFunctionRoundTripsAndReencodesToTheSameBytes) {
    const std::vector<FixtureSsa>& functions = DiscoverFixture();
    ASSERT_GT(functions.size(), 100u);
    std::size_t payloadBytes = 0;
    std::size_t instructions = 0;
    std::size_t reorderedPhis = 0;
    for (const FixtureSsa& item : functions) {
        SCOPED_TRACE("function 0x" + FormatHex8(item.Entry));
        const std::vector<std::uint8_t> payload = CanonicalIrBinaryCodec::Encode(item.Function);
        const ir::IrFunction decoded = CanonicalIrBinaryCodec::Decode(payload);
        const ir::IrFunction expected = WithSortedPhiSources(item.Function, reorderedPhis);
        ASSERT_TRUE(ir::IrStructurallyEqual(decoded, expected))
            << "expected:\n" << ir::ToListing(expected) << "decoded:\n" << ir::ToListing(decoded);
        EXPECT_EQ(CanonicalIrBinaryCodec::Encode(decoded), payload);
        payloadBytes += payload.size();
        instructions += CountInstructions(item.Function);
    }
    // Real SSA has phis whose sources are not in label order, so the canonical order is exercised.
    EXPECT_GT(reorderedPhis, 0u);
    const double perInstruction = static_cast<double>(payloadBytes) / static_cast<double>(instructions);
    const std::string summary = std::to_string(functions.size()) + " functions, " + std::to_string(instructions) +
                                " IR instructions, " + std::to_string(payloadBytes) + " payload bytes, " +
                                FormatF2(perInstruction) + " bytes per IR instruction";
    std::cout << "[ size     ] guest fixture SSA: " << summary << '\n';
    RecordProperty("FixtureSsaPayload", summary);
}

TEST(CanonicalSsaFixtureTest, TheStoreGivesBackEveryFunction) {
    const std::vector<FixtureSsa>& functions = DiscoverFixture();
    CanonicalIrStore store;
    std::size_t payloadBytes = 0;
    for (const FixtureSsa& item : functions) {
        store.Put(item.Entry, item.Function);
        payloadBytes += CanonicalIrBinaryCodec::Encode(item.Function).size();
    }
    EXPECT_EQ(store.Count(), functions.size());
    EXPECT_EQ(store.PayloadBytes(), payloadBytes);
    for (const FixtureSsa& item : functions) {
        SCOPED_TRACE("function 0x" + FormatHex8(item.Entry));
        std::optional<ir::IrFunction> stored;
        ASSERT_TRUE(store.TryGet(item.Entry, stored));
        ASSERT_TRUE(stored.has_value());
        std::size_t reordered = 0;
        EXPECT_TRUE(ir::IrStructurallyEqual(*stored, WithSortedPhiSources(item.Function, reordered)));
        // Each read is a fresh copy, not shared with an earlier reader.
        std::optional<ir::IrFunction> again;
        ASSERT_TRUE(store.TryGet(item.Entry, again));
        EXPECT_NE(again->Blocks, stored->Blocks);
    }
    // The start of the image holds no function.
    std::optional<ir::IrFunction> absent;
    EXPECT_FALSE(store.TryGet(0x80000000u, absent));
    EXPECT_FALSE(absent.has_value());
}

}  // namespace
}  // namespace kavrel::core::driver
