// Throughput of the shared core helpers on the sizes kavrel meets: map lines of addresses and
// names, identifier tables keyed ignoring case, regex scans over whole source files, digests of
// executables and parallel loops over thousands of functions. Library peers (std::from_chars,
// std::map) give a yardstick where one exists.

#include "core/ChecksumUtilities.h"
#include "core/OrderedContainers.h"
#include "core/Parallel.h"
#include "core/Regex.h"
#include "core/Text.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kavrel::core;

// Builds `count` words, each a single blank, the FormatHex8 text of a random 32-bit value, then a
// single blank. The fixed seed 1 gives every run the same words. BM_FromCharsHexPeer relies on
// exactly one blank at each end.
std::vector<std::string> HexWords(std::size_t count) {
    std::mt19937 random(1);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word(" ");
        word += FormatHex8(static_cast<uint32_t>(random()));
        word += ' ';
        words.push_back(std::move(word));
    }
    return words;
}

// Cycles three prefixes by i % 3 and appends the hex text of a random value (seed 2). A repeated
// name would keep the index it was last given, so the map may hold fewer than `count` entries, but
// every name still has an entry.
std::vector<std::string> Identifiers(std::size_t count) {
    std::mt19937 random(2);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = (i % 3 == 0) ? "fn_" : (i % 3 == 1 ? "Game_Update" : "__ct__9Camera");
        name += FormatHex8(static_cast<uint32_t>(random()));
        names.push_back(name);
    }
    return names;
}

void BM_ParseHexUInt32(benchmark::State& state) {
    const auto words = HexWords(4096);
    for (auto _ : state) {
        // The sum wraps modulo 2^32. It only exists so DoNotOptimize keeps every parse live.
        uint32_t sum = 0;
        for (const auto& word : words) sum += ParseHexUInt32(word);
        benchmark::DoNotOptimize(sum);
    }
    // With 4096 words, each iteration counts as 4096 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_ParseHexUInt32);

// Peer: std::from_chars on the same words (it does no blank trimming nor .NET checks).
void BM_FromCharsHexPeer(benchmark::State& state) {
    const auto words = HexWords(4096);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (const auto& word : words) {
            uint32_t value = 0;
            // Skipping the first and last character drops the two blanks. from_chars writes
            // nothing on failure, so `value` stays 0 for a word it cannot read.
            std::from_chars(word.data() + 1, word.data() + word.size() - 1, value, 16);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_FromCharsHexPeer);

void BM_TrimUnicode(benchmark::State& state) {
    // The payload sits between ASCII tab and spaces, escaped non-ASCII bytes on both ends, and a
    // trailing CR LF. Trimming has to step over several kinds of blank on each side.
    const std::string line = "\t \xC2\xA0  80003100 main_loop__Fv   \xE3\x80\x80\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(TrimView(line));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrimUnicode);

void BM_FormatN0AndF2(benchmark::State& state) {
    // `n` increments and `seconds` grows by 0.001 each pass, so every call formats a new value.
    // Example: 1234567, then 1234568.
    int64_t n = 1234567;
    double seconds = 12.345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatN0(n++));
        benchmark::DoNotOptimize(FormatF2(seconds));
        seconds += 0.001;
    }
    // Two formatting calls per iteration.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FormatN0AndF2);

void BM_IgnoreCaseMapLookup(benchmark::State& state) {
    const auto names = Identifiers(8192);
    IgnoreCaseOrderedMap<int> map;
    for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = static_cast<int>(i);
    std::vector<std::string> probes;
    // The probes are the upper-cased names, so each lookup only succeeds through the case-ignoring
    // comparison.
    for (const auto& name : names) probes.push_back(ToUpperInvariant(name));
    for (auto _ : state) {
        int sum = 0;
        // find's result is dereferenced without an end check, so every probe must match a stored
        // name under the map's comparison.
        for (const auto& probe : probes) sum += map.find(probe)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}
BENCHMARK(BM_IgnoreCaseMapLookup);

// Peer: an ordered std::map with the ignore-case comparison.
void BM_IgnoreCaseStdMapPeer(benchmark::State& state) {
    const auto names = Identifiers(8192);
    // Same data and probes as BM_IgnoreCaseMapLookup, so the two differ only in the container.
    std::map<std::string, int, OrdinalIgnoreCaseLess> map;
    for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = static_cast<int>(i);
    std::vector<std::string> probes;
    for (const auto& name : names) probes.push_back(ToUpperInvariant(name));
    for (auto _ : state) {
        int sum = 0;
        for (const auto& probe : probes) sum += map.find(probe)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}
BENCHMARK(BM_IgnoreCaseStdMapPeer);

std::string GeneratedSource(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        text += "    ctx->r[3] = ctx->r[4] + 0x";
        text += FormatHex8(static_cast<uint32_t>(i));
        text += ";\n";
        // A GetCRBit line is added every 16 lines: 1250 of them for 20000 lines. Because i is then
        // a multiple of 16, i % 8 is always 0, so the field written is always "0". Example: i = 16
        // writes "GetCRBit(ctx, 0, 2)) goto L_16".
        if (i % 16 == 0) {
            text += "    if (GetCRBit(ctx, ";
            text += std::to_string(i % 8);
            text += ", 2)) goto L_";
            text += std::to_string(i);
            text += ";\n";
        }
    }
    return text;
}

void BM_RegexScanSource(benchmark::State& state) {
    // The \s* runs accept any spacing around the parentheses and commas. The named groups capture
    // the two decimal arguments.
    const Regex crBit(R"(GetCRBit\(\s*ctx\s*,\s*(?<field>\d+)\s*,\s*(?<bit>\d+)\s*\))");
    const std::string source = GeneratedSource(20000);
    for (auto _ : state) {
        std::size_t fields = 0;
        // Each match adds the length of its field text. With the single-digit fields produced
        // above, that adds 1 per match, 1250 per iteration.
        for (const auto& match : crBit.Matches(source)) fields += match.Group("field").Value().size();
        benchmark::DoNotOptimize(fields);
    }
    // Throughput is measured against the whole source text scanned per iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_RegexScanSource);

void BM_RegexSmallMatch(benchmark::State& state) {
    // Anchored with ^ and $, so the whole text must have this exact shape. On the sample line, the
    // polarity group captures "false".
    const Regex pattern(R"(^\(\(true\) && \(\(GetCRBit\(ctx, (?<field>\d+), (?<bit>\d+)\) == (?<polarity>true|false)\)\)\)$)");
    const std::string text = "((true) && ((GetCRBit(ctx, 6, 2) == false)))";
    for (auto _ : state) {
        const RegexMatch match = pattern.Match(text);
        benchmark::DoNotOptimize(match.Group("polarity").Value());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexSmallMatch);

void BM_Sha256(benchmark::State& state) {
    // range(0) is the buffer size: 4 << 10 = 4096 bytes and 24 << 20 = 25165824 bytes. The fill i
    // * 31 is truncated to a byte.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : state) benchmark::DoNotOptimize(ChecksumUtilities::Sha256Hex(bytes));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(4 << 10)->Arg(24 << 20);

// Cost of the loop itself: many small items, sequential versus every processor.
void BM_ParallelForSmallItems(benchmark::State& state) {
    // Arg 0 resolves to ProcessorCount(). Any other value is used directly as the degree.
    const int degree = state.range(0) == 0 ? ProcessorCount() : static_cast<int>(state.range(0));
    std::vector<uint64_t> out(20000);
    for (auto _ : state) {
        ParallelFor(out.size(), degree, [&](std::size_t i) {
            uint64_t x = i;
            // 200 rounds of a 64-bit multiply-add, wrapping modulo 2^64, give every item the same
            // small fixed cost.
            for (int k = 0; k < 200; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
            // Each index writes only its own slot, so the workers need no synchronisation.
            out[i] = x;
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
    // The label shows the resolved degree, since the Arg(0) run would otherwise show only 0.
    std::string label = "degree ";
    label += std::to_string(degree);
    state.SetLabel(label);
}
// Real time is used because the work runs on other threads, whose CPU time the main thread's clock
// would not include.
BENCHMARK(BM_ParallelForSmallItems)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
