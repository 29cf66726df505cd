// Canonical SSA codec throughput: encode and decode MB/s over a corpus of realistic generated SSA
// functions (guest-shaped blocks, traces, calls with 21 arguments, phis), plus payload bytes per IR
// instruction, and the store's Put/TryGet round trip on one and several threads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/translation/CanonicalIrBinaryCodec.h"
#include "core/translation/CanonicalIrStore.h"
#include "tests/translation/CanonicalSsaTestFunctions.h"

namespace {

using kavrel::core::ir::IrFunction;
using kavrel::core::translation::CanonicalIrBinaryCodec;
using kavrel::core::translation::CanonicalIrStore;

struct Corpus {
    std::vector<IrFunction> functions;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::size_t bytes = 0;
    std::size_t instructions = 0;
};

// About 400 functions of 1 to 60 blocks, the spread of a mid-sized game's code.
const Corpus& GetCorpus() {
    static const Corpus corpus = [] {
        Corpus c;
        for (std::uint64_t seed = 1; seed <= 400; ++seed) {
            kavrel::testing::SsaFunctionGenerator generator(seed);
            const int blocks = 1 + static_cast<int>((seed * 37) % 60);
            const int perBlock = 2 + static_cast<int>((seed * 11) % 9);
            c.functions.push_back(generator.Make(0x80004000u + static_cast<std::uint32_t>(seed) * 0x1000, blocks, perBlock));
            c.payloads.push_back(CanonicalIrBinaryCodec::Encode(c.functions.back()));
            c.bytes += c.payloads.back().size();
            c.instructions += kavrel::testing::CountInstructions(c.functions.back());
        }
        return c;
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

void BM_Encode(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    for (auto _ : state) {
        for (const IrFunction& function : corpus.functions) {
            auto payload = CanonicalIrBinaryCodec::Encode(function);
            benchmark::DoNotOptimize(payload.data());
        }
    }
    SetCounters(state, corpus);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    for (auto _ : state) {
        for (const auto& payload : corpus.payloads) {
            auto function = CanonicalIrBinaryCodec::Decode(payload);
            benchmark::DoNotOptimize(function.Blocks.get());
        }
    }
    SetCounters(state, corpus);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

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
