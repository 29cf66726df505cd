// Cost of the output files on the sizes a translation run meets: a function file of a few dozen
// kilobytes written again unchanged (the common case of a rebuild) against written fresh, the same
// with a plain std::ofstream rewrite as the yardstick, and the source bundle of a thousand functions
// written and read back.

#include "core/output/FileOutput.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/TranslationSourceBundle.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kavrel::core::output;

// Builds the directory once, on first call, and reuses it for every benchmark; the process id in
// the name keeps runs that overlap apart. main deletes it at exit.
fs::path ScratchDirectory() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("kavrel-output-bench-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// Repeats one 51-byte line until the text reaches at least `bytes`, so the result can run past it
// by up to 50 bytes. For example, 4096 needs 81 lines, which gives 4131 bytes. Zero gives an empty
// string.
std::string FunctionText(std::size_t bytes, char fill) {
    std::string text;
    while (text.size() < bytes) {
        text += "    ctx->gpr[3] = ctx->gpr[4] + 0x0000001Cu; // ";
        text += fill;
        text += "\r\n";
    }
    return text;
}

void BM_WriteIfChangedUnchanged(benchmark::State& state) {
    const fs::path target = ScratchDirectory() / "unchanged.cpp";
    const std::string text = FunctionText(static_cast<std::size_t>(state.range(0)), 'a');
    // Primes the file with the same text outside the timed loop, so every timed call takes the
    // unchanged path.
    FileOutput::WriteTextIfChanged(target, text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileOutput::WriteTextIfChanged(target, text));
    }
    // Counts the text's real size, not the requested one: 4131 bytes per iteration for Arg 4096.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteIfChangedUnchanged)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_WriteIfChangedChanged(benchmark::State& state) {
    const fs::path target = ScratchDirectory() / "changed.cpp";
    const std::string a = FunctionText(static_cast<std::size_t>(state.range(0)), 'a');
    const std::string b = FunctionText(static_cast<std::size_t>(state.range(0)), 'b');
    // Alternates the two texts so each call finds the file's content different from what it
    // writes. The first call writes `b`.
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileOutput::WriteTextIfChanged(target, flip ? a : b));
        flip = !flip;
    }
    // `a` and `b` differ only in the fill character, so they have the same size and either one
    // gives the byte count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(a.size()));
}
BENCHMARK(BM_WriteIfChangedChanged)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// The yardstick: truncate and rewrite in place, without comparison or atomic replacement.
void BM_PlainRewrite(benchmark::State& state) {
    const fs::path target = ScratchDirectory() / "plain.cpp";
    const std::string text = FunctionText(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        // Opening, truncating, writing and closing all happen inside the loop, because the stream
        // closes at the end of each iteration. The cost of the close is therefore timed too.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlainRewrite)->Arg(4096)->Arg(65536)->Arg(1 << 20);

std::vector<TranslationSourceBundleEntry> BundleEntries() {
    std::vector<TranslationSourceBundleEntry> entries;
    // Builds 1000 entries at addresses 0x40 apart, from 0x80003000 up to 0x800129C0. Their sources
    // run from 8192 to 14336 bytes in 1 KiB steps, following `i % 7`, with the fill letter cycling
    // through the 26 letters.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        entries.push_back({0x80003000u + i * 0x40u, "func_" + std::to_string(i) + ".cpp",
                           FunctionText(8192 + (i % 7) * 1024, static_cast<char>('a' + i % 26)), std::nullopt, -1});
    }
    return entries;
}

// The rate counts only source text, so bundle headers and per-entry fields do not raise the bytes
// per second.
std::int64_t TotalBytes(const std::vector<TranslationSourceBundleEntry>& entries) {
    std::int64_t total = 0;
    for (const auto& entry : entries) total += static_cast<std::int64_t>(entry.Source.size());
    return total;
}

void BM_BundleWrite1000(benchmark::State& state) {
    const auto entries = BundleEntries();
    const fs::path target = ScratchDirectory() / "bundle.bin";
    for (auto _ : state) {
        // Each iteration creates a fresh writer with the entry count declared up front, writes
        // every entry, then calls Complete.
        auto writer = TranslationSourceBundle::CreateWriter(target, static_cast<std::int64_t>(entries.size()));
        for (const auto& entry : entries) writer->Write(entry);
        writer->Complete();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TotalBytes(entries));
}
BENCHMARK(BM_BundleWrite1000)->Unit(benchmark::kMillisecond);

void BM_BundleRead1000(benchmark::State& state) {
    const auto entries = BundleEntries();
    const fs::path target = ScratchDirectory() / "bundle-read.bin";
    {
        auto writer = TranslationSourceBundle::CreateWriter(target, static_cast<std::int64_t>(entries.size()));
        for (const auto& entry : entries) writer->Write(entry);
        writer->Complete();
    }
    for (auto _ : state) {
        // Reads and decodes the whole bundle on every iteration.
        benchmark::DoNotOptimize(TranslationSourceBundle::Read(target).Entries().size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TotalBytes(entries));
}
BENCHMARK(BM_BundleRead1000)->Unit(benchmark::kMillisecond);

// The native index of one runtime file holding N registered functions, each defined above its
// registration: the time per registration should not grow with N (the definition lookup was once
// a pattern compiled and run over the whole file per symbol, quadratic in N).
void BM_NativeIndexOneFile(benchmark::State& state) {
    using kavrel::core::analysis::native::NativeSourceFile;
    using kavrel::core::analysis::native::NativeSourceParsing;
    // Places each function's definition just above its registration. Addresses step by 4 and are
    // printed as eight uppercase hex digits, so i = 3 gives 0x8000400C. The 16-byte buffer holds
    // those eight digits plus the terminator.
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::string text = "#include \"runtime.h\"\n";
    for (std::uint32_t i = 0; i < count; ++i) {
        char address[16];
        std::snprintf(address, sizeof address, "%08X", 0x80004000u + 4 * i);
        const std::string name = "Native" + std::to_string(i);
        text += "void " + name + "(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[4] + 1; }\n";
        text += "REGISTER_NATIVE_FUNCTION(0x" + std::string(address) + ", " + name + ");\n";
    }
    const std::vector<NativeSourceFile> files{
        {"/runtime/natives.cpp", "natives.cpp", NativeSourceParsing::StripCommentsAndLiterals(text)}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuntimeNativeIndexBuilder::Build(files, nullptr).Registrations.size());
    }
    // One item per registration, so the time per item can be compared between 8000 and 12000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_NativeIndexOneFile)->Arg(8000)->Arg(12000)->Unit(benchmark::kMillisecond);

}  // namespace

// main is written out instead of the usual benchmark macro so the scratch directory can be removed
// after all runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Stops with exit code 1 before running anything if an argument is not recognised.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The error_code overload means a failed removal is ignored instead of throwing.
    std::error_code error;
    fs::remove_all(ScratchDirectory(), error);
    return 0;
}
