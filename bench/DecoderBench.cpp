// Decode throughput, one word at a time on one thread, on the guest fixture's text and on random
// words, side by side with Capstone (PPC, 32-bit big-endian, detail off) on the same words. Capstone
// does not know the paired-single instructions, so the side-by-side sets leave those words out.
//
// `bench_DecoderBench --sweep [threads]` instead decodes every one of the 2^32 words (default 8
// threads) and checks that each gets a non-empty mnemonic and at most five operands.

#include "core/Parallel.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/image/DolFile.h"

#include <benchmark/benchmark.h>

#ifdef KAVREL_HAVE_CAPSTONE
#include <capstone/capstone.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using kavrel::core::disassembly::PpcDecoder;
using kavrel::core::disassembly::PpcInstruction;

// Words are consecutive 4-byte instructions. Base is the address given to the first, and each
// later one is assumed to sit 4 bytes after the one before.
struct WordSet {
    uint32_t Base = 0;
    std::vector<uint32_t> Words;
};

// The primary opcode is the top six bits. Any word with primary opcode 4, 56, 57, 60 or 61 is set
// aside.
bool IsPairedSingle(uint32_t word) {
    const uint32_t primary = word >> 26;
    return primary == 4 || primary == 56 || primary == 57 || primary == 60 || primary == 61;
}

WordSet WithoutPairedSingles(const WordSet& set) {
    // Base is kept while words are removed. Later words are then decoded at their position in the
    // filtered list, not at their original address.
    WordSet out{set.Base, {}};
    for (uint32_t w : set.Words) {
        if (!IsPairedSingle(w)) out.Words.push_back(w);
    }
    return out;
}

const std::filesystem::path& FixtureDol() {
    // KAVREL_FIXTURES_DIR comes from the build. The path is computed once.
    static const std::filesystem::path path = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol";
    return path;
}

// The text sections of the guest fixture, concatenated (empty when the fixture is not built).
const WordSet& FixtureText() {
    // The lambda runs once, on first use. Without the fixture file the set stays empty, and the
    // benchmarks using it skip.
    static const WordSet set = [] {
        WordSet s;
        if (!std::filesystem::exists(FixtureDol())) return s;
        const auto dol = kavrel::core::image::DolFile::Load(FixtureDol());
        for (const auto& section : dol.Sections) {
            if (section.Kind != kavrel::core::image::DolSectionKind::Text) continue;
            // Base is taken from the first text section that yields a word. Later text sections
            // are appended as if they followed it directly.
            if (s.Words.empty()) s.Base = section.Address;
            // `i + 4 <= size` drops a trailing partial word. Bytes are joined big-endian: 12 34 56
            // 78 becomes 0x12345678.
            for (std::size_t i = 0; i + 4 <= section.Data.size(); i += 4) {
                s.Words.push_back((uint32_t{section.Data[i]} << 24) | (uint32_t{section.Data[i + 1]} << 16) |
                                  (uint32_t{section.Data[i + 2]} << 8) | uint32_t{section.Data[i + 3]});
            }
        }
        return s;
    }();
    return set;
}

const WordSet& RandomWords() {
    static const WordSet set = [] {
        // 65536 random words from the fixed seed 12345, with Base 0x80003100.
        WordSet s{0x80003100, std::vector<uint32_t>(1u << 16)};
        std::mt19937 random(12345u);
        for (auto& w : s.Words) w = static_cast<uint32_t>(random());
        return s;
    }();
    return set;
}

const WordSet& FixtureTextForCapstone() {
    // Filtered once and cached, so filtering is never inside the timed loop.
    static const WordSet set = WithoutPairedSingles(FixtureText());
    return set;
}

const WordSet& RandomWordsForCapstone() {
    static const WordSet set = WithoutPairedSingles(RandomWords());
    return set;
}

void DecodeWords(benchmark::State& state, const WordSet& set) {
    // Only the fixture sets can be empty here. The random sets always hold words after filtering
    // unless every one was removed.
    if (set.Words.empty()) {
        state.SkipWithError(("no words: " + FixtureDol().string() + " is not built").c_str());
        return;
    }
    for (auto _ : state) {
        uint32_t address = set.Base;
        for (uint32_t w : set.Words) {
            // The address advances 4 per word from Base, matching the layout assumed by WordSet.
            PpcInstruction insn = PpcDecoder::Decode(address, w);
            benchmark::DoNotOptimize(insn);
            address += 4;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.Words.size()));
}

void BM_Kavrel_FixtureText(benchmark::State& state) { DecodeWords(state, FixtureTextForCapstone()); }
void BM_Kavrel_FixtureTextWithPairedSingles(benchmark::State& state) { DecodeWords(state, FixtureText()); }
void BM_Kavrel_RandomWords(benchmark::State& state) { DecodeWords(state, RandomWordsForCapstone()); }
void BM_Kavrel_RandomWordsWithPairedSingles(benchmark::State& state) { DecodeWords(state, RandomWords()); }
BENCHMARK(BM_Kavrel_FixtureText);
BENCHMARK(BM_Kavrel_FixtureTextWithPairedSingles);
BENCHMARK(BM_Kavrel_RandomWords);
BENCHMARK(BM_Kavrel_RandomWordsWithPairedSingles);

#ifdef KAVREL_HAVE_CAPSTONE
// Capstone's fastest one-instruction path: cs_disasm_iter into one preallocated record.
void CapstoneWords(benchmark::State& state, const WordSet& set) {
    if (set.Words.empty()) {
        state.SkipWithError(("no words: " + FixtureDol().string() + " is not built").c_str());
        return;
    }
    csh handle = 0;
    // When the Capstone handle cannot be opened, the run is skipped, not failed.
    if (cs_open(CS_ARCH_PPC, static_cast<cs_mode>(CS_MODE_32 | CS_MODE_BIG_ENDIAN), &handle) != CS_ERR_OK) {
        state.SkipWithError("cs_open failed");
        return;
    }
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_OFF);
    std::vector<uint8_t> bytes;
    for (uint32_t w : set.Words) {
        // Words are written back big-endian to match the mode passed to cs_open.
        bytes.insert(bytes.end(), {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                                   static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
    }
    // One instruction record, reused by every cs_disasm_iter call and freed after the loop.
    cs_insn* insn = cs_malloc(handle);
    for (auto _ : state) {
        for (std::size_t i = 0; i < set.Words.size(); ++i) {
            // code, size and address are reset for each word. cs_disasm_iter advances them only on
            // success, so the next word stays aligned even after an undecodable one.
            const uint8_t* code = bytes.data() + i * 4;
            size_t size = 4;
            uint64_t address = set.Base + i * 4;
            const bool ok = cs_disasm_iter(handle, &code, &size, &address, insn);
            benchmark::DoNotOptimize(ok);
            // Reading the mnemonic keeps the decode's text output from being elided.
            benchmark::DoNotOptimize(insn->mnemonic[0]);
        }
    }
    cs_free(insn, 1);
    cs_close(&handle);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.Words.size()));
}

void BM_Capstone_FixtureText(benchmark::State& state) { CapstoneWords(state, FixtureTextForCapstone()); }
void BM_Capstone_RandomWords(benchmark::State& state) { CapstoneWords(state, RandomWordsForCapstone()); }
BENCHMARK(BM_Capstone_FixtureText);
BENCHMARK(BM_Capstone_RandomWords);
#endif

// Decodes all 2^32 words in parallel; returns the process exit code.
int Sweep(int threads) {
    // 2^20 words per chunk gives 4096 chunks, which together cover every 32-bit word once.
    constexpr uint64_t kChunk = 1u << 20;
    constexpr uint64_t kChunks = (uint64_t{1} << 32) / kChunk;
    std::atomic<uint64_t> failures{0};
    // UINT64_MAX means no failure recorded yet. It can never be a 32-bit word.
    std::atomic<uint64_t> firstFailure{UINT64_MAX};
    const auto start = std::chrono::steady_clock::now();
    kavrel::core::ParallelFor(static_cast<std::size_t>(kChunks), threads, [&](std::size_t chunk) {
        uint64_t bad = 0;
        for (uint64_t i = 0; i < kChunk; ++i) {
            // chunk * 2^20 + i enumerates 0 through 0xFFFFFFFF exactly once across all chunks.
            const auto word = static_cast<uint32_t>(chunk * kChunk + i);
            // The word itself, with its low two bits cleared, serves as its address, so
            // address-relative operands vary across the sweep.
            const PpcInstruction insn = PpcDecoder::Decode(word & ~3u, word);
            // A word fails on an empty mnemonic, more than five operands, or more than one branch
            // target.
            if (insn.Mnemonic.empty() || insn.Operands.size() > 5 || insn.BranchTargets.size() > 1) {
                // Only the first bad word of each chunk tries to record itself. The
                // compare-exchange succeeds only from the sentinel, so the first chunk to report
                // wins, which need not be the lowest word.
                if (bad++ == 0) {
                    uint64_t expected = UINT64_MAX;
                    firstFailure.compare_exchange_strong(expected, word);
                }
            }
        }
        // The per-chunk count is added once, keeping atomic traffic to one add per chunk.
        failures += bad;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("decoded all 4294967296 words on %d threads in %.1f s (%.0f M words/s); %llu bad\n", threads,
                seconds, 4294967296.0 / seconds / 1e6, static_cast<unsigned long long>(failures.load()));
    // Any bad word makes the exit code 1 and prints the recorded word.
    if (failures.load() != 0) {
        std::printf("first bad word: 0x%08llX\n", static_cast<unsigned long long>(firstFailure.load()));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--sweep") == 0) {
        // atoi gives 0 for non-numeric text. A result of zero or less falls back to 8 threads.
        const int threads = argc >= 3 ? std::atoi(argv[2]) : 8;
        return Sweep(threads > 0 ? threads : 8);
    }
    benchmark::Initialize(&argc, argv);
    // Unrecognised options end the run with exit code 1 before any benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
