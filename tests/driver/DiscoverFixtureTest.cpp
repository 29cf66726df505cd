// Discovery over the committed guest program: every function of its map is walked, lifted,
// inlined and converted to SSA with the map's entries known, and the results are the same on one
// thread and on eight (the shared leaf-candidate memo included).

#include "core/driver/FunctionTranslator.h"

#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/ir/IrText.h"
#include "support/GuestFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::core::driver {
namespace {

using namespace kavrel::core::translation;

using kavrel::testing::GuestFixture;

struct Guest {
    std::shared_ptr<const image::ProgramImage> Image;
    std::vector<uint32_t> Entries;  // ascending
    TranslationOptions Options;
};

const Guest& LoadGuest() {
    static const Guest guest = [] {
        Guest g{std::make_shared<const image::ProgramImage>(image::ProgramImageBuilder::Build(
                    image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000)),
                {},
                {}};
        std::set<uint32_t> entries;
        for (const auto& entry : GuestFixture::Get().FunctionMap()) entries.insert(entry.Address);
        g.Entries.assign(entries.begin(), entries.end());
        g.Options.KnownFunctionEntryPoints =
            std::make_shared<const TranslationOptions::AddressSet>(entries.begin(), entries.end());
        return g;
    }();
    return guest;
}

// The discovered function as text: metrics counts, then the SSA listing.
std::string Describe(const FunctionDiscoveryResult& result) {
    const TranslationMetrics& m = *result.Metrics;
    return result.Name + " ppc=" + std::to_string(m.PpcInstructionCount) + " bb=" + std::to_string(m.BasicBlockCount) +
           " ir=" + std::to_string(m.IrInstructionCount) + "/" + std::to_string(m.IrBlockCount) +
           " undef=" + std::to_string(m.UndefinedInstructionCount) + " inl=" + std::to_string(m.InlinedCallSites) +
           "/" + std::to_string(m.InlinedGuestInstructions) + "\n" + ir::ToListing(result.Ssa->Function);
}

std::vector<std::string> DiscoverAll(int threads) {
    const Guest& guest = LoadGuest();
    // A fresh translator per run, so that each run fills its own memo.
    const FunctionTranslator translator(guest.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
    std::vector<std::string> texts(guest.Entries.size());
    ParallelFor(guest.Entries.size(), threads, [&](std::size_t i) {
        texts[i] = Describe(translator.Discover(guest.Entries[i], &guest.Options));
    });
    return texts;
}

TEST(DiscoverFixtureTest, EveryFunctionOfTheProgramIsDiscovered) {
    const Guest& guest = LoadGuest();
    ASSERT_GT(guest.Entries.size(), 100u);
    const FunctionTranslator translator(guest.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
    int inlinedSites = 0;
    for (uint32_t entry : guest.Entries) {
        SCOPED_TRACE("function 0x" + FormatHex8(entry));
        const FunctionDiscoveryResult result = translator.Discover(entry, &guest.Options);
        ASSERT_TRUE(result.Ssa);
        EXPECT_EQ(result.EntryPoint, entry);
        EXPECT_EQ(result.Name, "func_" + FormatHex8(entry));
        EXPECT_FALSE(result.Instructions->empty());
        EXPECT_EQ(result.Instructions->front().Address, entry);
        EXPECT_EQ(result.Metrics->UndefinedInstructionCount, 0);
        EXPECT_EQ(result.LinearIr.EntryLabel, "0x" + FormatHex8(entry));
        EXPECT_EQ(result.Ssa->Function.Blocks->size(), result.LinearIr.Blocks->size());
        inlinedSites += result.Metrics->InlinedCallSites;
    }
    // The program has small leaf helpers that its callers get inlined.
    EXPECT_GT(inlinedSites, 0);
}

TEST(DiscoverFixtureTest, OneAndEightThreadsGiveTheSameResults) {
    const std::vector<std::string> sequential = DiscoverAll(1);
    const std::vector<std::string> parallel = DiscoverAll(8);
    ASSERT_EQ(sequential.size(), parallel.size());
    for (std::size_t i = 0; i < sequential.size(); ++i) {
        EXPECT_EQ(sequential[i], parallel[i]) << "function 0x" << FormatHex8(LoadGuest().Entries[i]);
    }
}

// Plain threads (visible to a thread sanitizer, unlike the worker pool) on one shared translator,
// each going through the whole program from a different starting point, so that the same callees
// are probed and memoised from several threads at once.
TEST(DiscoverFixtureTest, ThreadsSharingOneTranslatorAgreeWithOneThread) {
    const Guest& guest = LoadGuest();
    const std::vector<std::string> expected = DiscoverAll(1);
    const FunctionTranslator translator(guest.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
    constexpr std::size_t threadCount = 8;
    std::vector<std::vector<std::string>> texts(threadCount, std::vector<std::string>(guest.Entries.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t count = guest.Entries.size();
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = (k + t * count / threadCount) % count;
                texts[t][i] = Describe(translator.Discover(guest.Entries[i], &guest.Options));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < threadCount; ++t) {
        EXPECT_EQ(texts[t], expected) << "thread " << t;
    }
    EXPECT_EQ(translator.MemoContextCount(), 1u);
}

}  // namespace
}  // namespace kavrel::core::driver
