// The discovery form of the per-function driver (walk, blocks, lifting, synthetic blocks, leaf
// inlining, SSA with its check) over every function of the guest fixture's map, in functions per
// second, on 1 and 8 threads. Each iteration uses a fresh translator, so its leaf-candidate memo
// starts empty as in one discovery batch; the variant without inlining shows what probing and
// splicing cost.

#include "core/Parallel.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/driver/FunctionTranslator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace kavrel::core;
using namespace kavrel::core::translation;
using namespace kavrel::core::driver;

const std::filesystem::path kGuestDir = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest";

struct GuestProgram {
    std::shared_ptr<const image::ProgramImage> Image;
    std::vector<uint32_t> Entries;
    TranslationOptions Options;
};

const GuestProgram& Guest() {
    static const GuestProgram guest = [] {
        GuestProgram g;
        if (!std::filesystem::exists(kGuestDir / "guest.dol")) {
            return g;
        }
        g.Image = std::make_shared<const image::ProgramImage>(
            image::ProgramImageBuilder::Build(image::DolFile::Load(kGuestDir / "guest.dol"), 0x80000000, 0x10000));
        const auto map = image::FunctionMap::Load(kGuestDir / "guest.map");
        g.Entries.assign(map.Addresses().begin(), map.Addresses().end());
        g.Options.KnownFunctionEntryPoints =
            std::make_shared<const TranslationOptions::AddressSet>(g.Entries.begin(), g.Entries.end());
        return g;
    }();
    return guest;
}

void RunDiscover(benchmark::State& state, bool inlining) {
    const GuestProgram& guest = Guest();
    if (!guest.Image) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    TranslationOptions options = guest.Options;
    options.EnableLeafInlining = inlining;
    int64_t functions = 0;
    int64_t instructions = 0;
    for (auto _ : state) {
        const FunctionTranslator translator(guest.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        std::atomic<int64_t> walked = 0;
        ParallelFor(guest.Entries.size(), threads, [&](std::size_t i) {
            const FunctionDiscoveryResult result = translator.Discover(guest.Entries[i], &options);
            walked += result.Metrics->PpcInstructionCount;
            benchmark::DoNotOptimize(result.Ssa.get());
        });
        functions += static_cast<int64_t>(guest.Entries.size());
        instructions += walked;
    }
    state.counters["functions/s"] = benchmark::Counter(static_cast<double>(functions), benchmark::Counter::kIsRate);
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    state.counters["functions"] = static_cast<double>(guest.Entries.size());
}

void BM_Discover(benchmark::State& state) { RunDiscover(state, true); }
void BM_DiscoverWithoutInlining(benchmark::State& state) { RunDiscover(state, false); }

BENCHMARK(BM_Discover)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoverWithoutInlining)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
