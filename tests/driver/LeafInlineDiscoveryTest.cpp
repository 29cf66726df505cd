// Leaf inlining over the committed guest program, through the discovery form of the driver: every
// function of the function map is discovered with the map's entries known, its SSA must validate,
// and every spliced leaf is checked against the symbol list built from the compiler's own output
// (the "inline leaf" comment's guest instruction count must cover the callee's whole symbol).

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Text.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/ir/IrText.h"
#include "core/driver/FunctionTranslator.h"
#include "support/GuestFixture.h"

namespace kavrel::core::driver {
namespace {

using namespace kavrel::core::translation;

using kavrel::testing::GuestFixture;
using namespace kavrel::core::ir;

// One inlined leaf as its opening comment records it: the callee's entry address and the number of
// guest instructions spliced for it.
struct Splice {
    std::uint32_t Callee = 0;
    int GuestInstructions = 0;
};

// The splices recorded in a function's linear IR by their opening comments.
std::vector<Splice> SplicesOf(const IrFunction& function) {
    // The callee is read as exactly 8 hex digits after this prefix. The count is the text between
    // " (" and the next blank. For example, "inline leaf 0x80001234 (2 ..." gives callee
    // 0x80001234 and 2 guest instructions.
    static constexpr std::string_view prefix = "inline leaf 0x";
    std::vector<Splice> splices;
    // Every block and every instruction is scanned, so a function that splices the same leaf at
    // two sites yields two entries.
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            const auto* comment = IrGetIf<IrComment>(instruction);
            if (comment == nullptr || !comment->Text.starts_with(prefix)) {
                continue;
            }
            const std::string_view text = comment->Text;
            Splice splice;
            splice.Callee = ParseHexUInt32(text.substr(prefix.size(), 8));
            const std::size_t open = text.find(" (");
            const std::size_t blank = text.find(' ', open + 2);
            splice.GuestInstructions = ParseInt32(text.substr(open + 2, blank - open - 2));
            splices.push_back(splice);
        }
    }
    return splices;
}

// The guest image, the function map's entries in address order, and options that know them.
struct LeafProgram {
    std::shared_ptr<const image::ProgramImage> Image;
    std::vector<std::uint32_t> Entries;
    TranslationOptions Options;
};

// Built once, on first use, by a function-local static; both tests share the same image, entries
// and options.
const LeafProgram& GuestProgram() {
    static const LeafProgram program = [] {
        LeafProgram p{std::make_shared<const image::ProgramImage>(image::ProgramImageBuilder::Build(
                      image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000)),
                  {},
                  TranslationOptions::Default()};
        auto known = std::make_shared<TranslationOptions::AddressSet>();
        // A std::set both removes duplicate map entries and sorts them, so Entries comes out in
        // ascending address order whatever the map's order.
        std::set<std::uint32_t> entries;
        for (const auto& entry : GuestFixture::Get().FunctionMap()) {
            known->insert(entry.Address);
            entries.insert(entry.Address);
        }
        p.Entries.assign(entries.begin(), entries.end());
        // Every discovery that uses these options treats each map address as a known function
        // entry point.
        p.Options.KnownFunctionEntryPoints = std::move(known);
        return p;
    }();
    return program;
}

TEST(LeafInlineDiscovery, EveryFunctionValidatesAndEverySpliceCoversAWholeLeaf) {
    const GuestFixture& fixture = GuestFixture::Get();
    // Only symbols of kind "func" go in, keyed by address with their byte size; a splice whose
    // callee has no such symbol fails the ASSERT below.
    std::map<std::uint32_t, std::uint32_t> symbolSize;
    for (const auto& symbol : fixture.Symbols()) {
        if (symbol.Kind == "func") {
            symbolSize[symbol.Address] = symbol.Size;
        }
    }

    const LeafProgram& program = GuestProgram();
    const FunctionTranslator translator(program.Image);
    int sites = 0;
    int guestInstructions = 0;
    int functionsWithSplices = 0;
    int multiBlockSplices = 0;
    std::set<std::uint32_t> callees;
    for (const std::uint32_t entry : program.Entries) {
        SCOPED_TRACE("0x" + FormatHex8(entry));
        const FunctionDiscoveryResult result = translator.Discover(entry, &program.Options);
        // An ASSERT here ends the whole test at the first function that returns no SSA, since the
        // use-def check would dereference it.
        ASSERT_TRUE(result.Ssa);
        EXPECT_NO_THROW(result.Ssa->ValidateUseDef());

        const std::vector<Splice> splices = SplicesOf(result.LinearIr);
        int spliced = 0;
        for (const Splice& splice : splices) {
            SCOPED_TRACE("callee 0x" + FormatHex8(splice.Callee));
            // A function must never splice itself in.
            EXPECT_NE(splice.Callee, entry);
            ASSERT_TRUE(symbolSize.contains(splice.Callee));
            // Guest instructions are 4 bytes each, so the count times 4 must equal the callee's
            // whole symbol size. For example, add2 ("add r3,r3,r4; blr") is 2 instructions and 8
            // bytes; a splice of only part of a callee fails here.
            EXPECT_EQ(4 * splice.GuestInstructions, static_cast<int>(symbolSize[splice.Callee]));
            // No spliced leaf may exceed 56 guest instructions.
            EXPECT_LE(splice.GuestInstructions, 56);
            spliced += splice.GuestInstructions;
            callees.insert(splice.Callee);
        }
        // The metrics must match the comments: call sites equal the number of splice comments, and
        // inlined guest instructions equal the sum of their counts.
        EXPECT_EQ(result.Metrics->InlinedCallSites, static_cast<int>(splices.size()));
        EXPECT_EQ(result.Metrics->InlinedGuestInstructions, spliced);
        for (const IrBasicBlock& block : *result.LinearIr.Blocks) {
            // A block labelled with the "inl" prefix and containing "_cont_" counts as one block
            // of a multi-block splice; the bool adds as 0 or 1.
            multiBlockSplices += block.Label.starts_with("inl") && block.Label.find("_cont_") != std::string::npos;
        }
        sites += result.Metrics->InlinedCallSites;
        guestInstructions += result.Metrics->InlinedGuestInstructions;
        functionsWithSplices += splices.empty() ? 0 : 1;
    }

    // The tally is printed for reading only; the expectations below check just that some splices
    // and some multi-block splices occurred.
    std::cout << "[ leaf inlining ] " << program.Entries.size() << " functions, " << sites << " call sites inlined into "
              << functionsWithSplices << " functions (" << multiBlockSplices << " multi-block), " << guestInstructions
              << " guest instructions, " << callees.size() << " distinct leaves\n";
    EXPECT_GT(sites, 0);
    EXPECT_GT(multiBlockSplices, 0);
    // add2 is "add r3,r3,r4; blr" and guest_main calls it directly.
    EXPECT_TRUE(callees.contains(fixture.Symbol("add2").Address));
}

TEST(LeafInlineDiscovery, InliningOffLeavesEveryCall) {
    // The copy keeps the same known entry points, so the only difference between the two
    // discoveries is the inlining flag.
    TranslationOptions off(GuestProgram().Options);
    off.EnableLeafInlining = false;
    const FunctionTranslator translator(GuestProgram().Image);
    const std::uint32_t main = GuestFixture::Get().Symbol("guest_main").Address;
    // The same function is discovered twice by one translator, once with the shared options and
    // once with inlining off.
    const FunctionDiscoveryResult with = translator.Discover(main, &GuestProgram().Options);
    const FunctionDiscoveryResult without = translator.Discover(main, &off);
    EXPECT_GT(with.Metrics->InlinedCallSites, 0);
    EXPECT_EQ(without.Metrics->InlinedCallSites, 0);
    EXPECT_EQ(without.Metrics->InlinedGuestInstructions, 0);
    // With inlining off, no "inline leaf" comment may appear either, not just zero counts.
    EXPECT_TRUE(SplicesOf(without.LinearIr).empty());
    EXPECT_GT(with.Metrics->IrBlockCount, 0);
}

}  // namespace
}  // namespace kavrel::core::driver
