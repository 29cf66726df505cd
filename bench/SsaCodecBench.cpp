// Canonical SSA codec throughput: encode and decode MB/s over a corpus of realistic generated SSA
// functions (guest-shaped blocks, traces, calls with 21 arguments, phis) and over the real SSA of
// every function of the committed guest program, plus payload bytes per IR instruction, the
// store's Put/TryGet round trip on one and several threads, and the IR debug text of the same
// functions.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/translation/CanonicalIrBinaryCodec.h"
#include "core/translation/CanonicalIrStore.h"
#include "core/driver/FunctionTranslator.h"
#include "core/ir/IrText.h"
#include "tests/translation/CanonicalSsaTestFunctions.h"

namespace {

using kavrel::core::ir::IrFunction;

using kavrel::core::translation::CanonicalIrBinaryCodec;
using kavrel::core::translation::CanonicalIrStore;
namespace core = kavrel::core;

struct Corpus {
    std::vector<IrFunction> functions;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::size_t bytes = 0;
    std::size_t instructions = 0;
};

Corpus MakeCorpus(std::vector<IrFunction> functions) {
    Corpus c;
    c.functions = std::move(functions);
    for (const IrFunction& function : c.functions) {
        c.payloads.push_back(CanonicalIrBinaryCodec::Encode(function));
        c.bytes += c.payloads.back().size();
        c.instructions += kavrel::testing::CountInstructions(function);
    }
    return c;
}

// About 400 functions of 1 to 60 blocks, the spread of a mid-sized game's code.
const Corpus& GetCorpus() {
    static const Corpus corpus = [] {
        std::vector<IrFunction> functions;
        for (std::uint64_t seed = 1; seed <= 400; ++seed) {
            kavrel::testing::SsaFunctionGenerator generator(seed);
            const int blocks = 1 + static_cast<int>((seed * 37) % 60);
            const int perBlock = 2 + static_cast<int>((seed * 11) % 9);
            functions.push_back(generator.Make(0x80004000u + static_cast<std::uint32_t>(seed) * 0x1000, blocks, perBlock));
        }
        return MakeCorpus(std::move(functions));
    }();
    return corpus;
}

// The discovered SSA of every function of the committed guest program, as the store holds it.
const Corpus& GetFixtureCorpus() {
    static const Corpus corpus = [] {
        const std::string directory = std::string(KAVREL_FIXTURES_DIR) + "/guest/";
        const auto image = std::make_shared<const core::image::ProgramImage>(core::image::ProgramImageBuilder::Build(
            core::image::DolFile::Load(directory + "guest.dol"), 0x80000000, 0x10000));
        const core::image::FunctionMap map = core::image::FunctionMap::Load(directory + "guest.map");
        const std::set<std::uint32_t> entries(map.Addresses().begin(), map.Addresses().end());
        core::translation::TranslationOptions options;
        options.KnownFunctionEntryPoints =
            std::make_shared<const core::translation::TranslationOptions::AddressSet>(entries.begin(), entries.end());
        const core::driver::FunctionTranslator translator(
            image, core::analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        std::vector<IrFunction> functions;
        for (std::uint32_t entry : entries) functions.push_back(translator.Discover(entry, &options).Ssa->Function);
        return MakeCorpus(std::move(functions));
    }();
    return corpus;
}

void SetCounters(benchmark::State& state, const Corpus& corpus) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
    state.counters["bytes_per_ir_instruction"] =
        static_cast<double>(corpus.bytes) / static_cast<double>(corpus.instructions);
    state.counters["ir_instructions"] = static_cast<double>(corpus.instructions);
    state.counters["ir_instructions_per_s"] = benchmark::Counter(
        static_cast<double>(corpus.instructions * state.iterations()), benchmark::Counter::kIsRate);
}

void Encode(benchmark::State& state, const Corpus& corpus) {
    for (auto _ : state) {
        for (const IrFunction& function : corpus.functions) {
            auto payload = CanonicalIrBinaryCodec::Encode(function);
            benchmark::DoNotOptimize(payload.data());
        }
    }
    SetCounters(state, corpus);
}

void Decode(benchmark::State& state, const Corpus& corpus) {
    for (auto _ : state) {
        for (const auto& payload : corpus.payloads) {
            auto function = CanonicalIrBinaryCodec::Decode(payload);
            benchmark::DoNotOptimize(function.Blocks.get());
        }
    }
    SetCounters(state, corpus);
}

void BM_Encode(benchmark::State& state) { Encode(state, GetCorpus()); }
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) { Decode(state, GetCorpus()); }
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_EncodeGuestFixture(benchmark::State& state) { Encode(state, GetFixtureCorpus()); }
BENCHMARK(BM_EncodeGuestFixture)->Unit(benchmark::kMillisecond);

void BM_DecodeGuestFixture(benchmark::State& state) { Decode(state, GetFixtureCorpus()); }
BENCHMARK(BM_DecodeGuestFixture)->Unit(benchmark::kMillisecond);

// The listing form of every function (tests compare IR through it); bytes are the codec's, so
// the rate compares with the codec's.
void BM_ListingGuestFixture(benchmark::State& state) {
    const Corpus& corpus = GetFixtureCorpus();
    std::size_t textBytes = 0;
    for (auto _ : state) {
        textBytes = 0;
        for (const IrFunction& function : corpus.functions) {
            const std::string text = kavrel::core::ir::ToListing(function);
            textBytes += text.size();
            benchmark::DoNotOptimize(text.data());
        }
    }
    SetCounters(state, corpus);
    state.counters["text_bytes"] = static_cast<double>(textBytes);
}
BENCHMARK(BM_ListingGuestFixture)->Unit(benchmark::kMillisecond);

// Every thread puts and reads back its share of the corpus under its own addresses.
void BM_StorePutTryGet(benchmark::State& state) {
    static CanonicalIrStore store;
    const Corpus& corpus = GetCorpus();
    const std::size_t threads = static_cast<std::size_t>(state.threads());
    const std::size_t me = static_cast<std::size_t>(state.thread_index());
    std::size_t myBytes = 0;
    for (std::size_t i = me; i < corpus.functions.size(); i += threads) {
        myBytes += corpus.payloads[i].size();
    }
    for (auto _ : state) {
        for (std::size_t i = me; i < corpus.functions.size(); i += threads) {
            const auto address = static_cast<std::uint32_t>(i);
            store.Put(address, corpus.functions[i]);
            std::optional<IrFunction> function;
            benchmark::DoNotOptimize(store.TryGet(address, function));
        }
    }
    // Per-thread shares add up to the whole corpus per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * myBytes));
}
BENCHMARK(BM_StorePutTryGet)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
