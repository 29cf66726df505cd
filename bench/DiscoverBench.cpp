// The discovery form of the per-function driver (walk, blocks, lifting, synthetic blocks, leaf
// inlining, SSA with its check) over every function of the guest fixture's map, in functions per
// second, on 1 and 8 threads. Each iteration uses a fresh translator, so its leaf-candidate memo
// starts empty as in one discovery batch; the variant without inlining shows what probing and
// splicing cost.
//
// BM_DiscoverLarge does the same over every function of the large generated program of
// tests/fixtures/large (KAVREL_BENCH_FUNCTIONS generated functions, default 4000: about 6,000
// functions and 180,000 instructions), on 1 thread and on every processor, next to
// "powerpc-linux-gnu-objdump -d" of the same program timed in the same run (best of five):
// ns_per_instruction, and x_objdump = discovery time / objdump time (below 1: discovery is faster
// than disassembling the program). BM_DiscoverLargeCallersFirst discovers the same functions in
// descending address order: the generated program's callers lie above their callees, so there
// callees are probed before their own discovery (in address order it is the other way round).
// BM_AnalysesLarge runs one analysis over the SSA of every function of the same program (discovered
// once, outside the timing): dominators, flag liveness, state liveness (no callee contracts,
// everything live at the exit), the guest-ABI contract (no known callees) or the argument
// registers the inferred-ABI provider finds (its cache of callee ABIs filled by the first pass), one thread, in
// ns_per_block; digest folds every answer, so that two builds can be shown to agree.
// The program is built once with powerpc-linux-gnu-gcc and cached
// in the temporary directory as kavrel-bench-large-<FUNCTIONS>; without the cross tools the
// benchmark is skipped.

#include "core/Parallel.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/liveness/GuestFlagLivenessAnalyzer.h"
#include "core/analysis/liveness/GuestStateLivenessAnalyzer.h"
#include "core/analysis/ssa/DominatorBits.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/driver/FunctionTranslator.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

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

// Runs argv with its output sent to /dev/null; the wall time in seconds, or a negative value when it failed.
double SpawnSeconds(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct LargeProgram {
    GuestProgram Program;
    double ObjdumpSeconds = 0;
    std::string Error;
};

const LargeProgram& Large() {
    static const LargeProgram large = [] {
        LargeProgram l;
        const char* size = std::getenv("KAVREL_BENCH_FUNCTIONS");
        const std::string functions = size != nullptr ? size : "4000";
        const std::filesystem::path directory =
            std::filesystem::temp_directory_path() / ("kavrel-bench-large-" + functions);
        if (!std::filesystem::exists(directory / "recomp.yml") &&
            SpawnSeconds({"bash", std::string(KAVREL_SOURCE_DIR) + "/tests/fixtures/large/build.sh", directory.string(),
                          functions, "1"}) < 0) {
            l.Error = "building the large program failed (is powerpc-linux-gnu-gcc installed?)";
            return l;
        }
        for (int i = 0; i < 5; ++i) {
            const double seconds = SpawnSeconds({"powerpc-linux-gnu-objdump", "-d", (directory / "large.elf").string()});
            if (seconds < 0) {
                l.Error = "powerpc-linux-gnu-objdump failed";
                return l;
            }
            l.ObjdumpSeconds = i == 0 ? seconds : std::min(l.ObjdumpSeconds, seconds);
        }
        GuestProgram& g = l.Program;
        g.Image = std::make_shared<const image::ProgramImage>(
            image::ProgramImageBuilder::Build(image::DolFile::Load(directory / "large.dol"), 0x80000000, 0x1800000));
        const auto map = image::FunctionMap::Load(directory / "large.map");
        g.Entries.assign(map.Addresses().begin(), map.Addresses().end());
        g.Options.KnownFunctionEntryPoints =
            std::make_shared<const TranslationOptions::AddressSet>(g.Entries.begin(), g.Entries.end());
        return l;
    }();
    return large;
}

void RunDiscoverLarge(benchmark::State& state, bool callersFirst) {
    const LargeProgram& large = Large();
    if (!large.Error.empty()) {
        state.SkipWithError(large.Error.c_str());
        return;
    }
    const GuestProgram& program = large.Program;
    const int threads = state.range(0) == 0 ? ProcessorCount() : static_cast<int>(state.range(0));
    int64_t instructions = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const FunctionTranslator translator(program.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        std::atomic<int64_t> walked = 0;
        const std::size_t count = program.Entries.size();
        ParallelFor(count, threads, [&](std::size_t i) {
            const uint32_t entry = program.Entries[callersFirst ? count - 1 - i : i];
            const FunctionDiscoveryResult result = translator.Discover(entry, &program.Options);
            walked += result.Metrics->PpcInstructionCount;
            benchmark::DoNotOptimize(result.Ssa.get());
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        instructions = walked;
    }
    const double perIteration = seconds / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["functions"] = static_cast<double>(program.Entries.size());
    state.counters["instructions"] = static_cast<double>(instructions);
    state.counters["ns_per_instruction"] = instructions > 0 ? perIteration * 1e9 / static_cast<double>(instructions) : 0;
    state.counters["objdump_ms"] = large.ObjdumpSeconds * 1e3;
    state.counters["x_objdump"] = perIteration / large.ObjdumpSeconds;
}

// The SSA of every function of the large program, discovered once.
const std::vector<std::shared_ptr<const analysis::ssa::SsaResult>>& LargeSsa() {
    static const std::vector<std::shared_ptr<const analysis::ssa::SsaResult>> ssa = [] {
        std::vector<std::shared_ptr<const analysis::ssa::SsaResult>> results;
        const LargeProgram& large = Large();
        if (!large.Error.empty()) return results;
        const FunctionTranslator translator(large.Program.Image,
                                            analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        results.resize(large.Program.Entries.size());
        ParallelFor(results.size(), ProcessorCount(), [&](std::size_t i) {
            results[i] = translator.Discover(large.Program.Entries[i], &large.Program.Options).Ssa;
        });
        return results;
    }();
    return ssa;
}

enum class LargeAnalysis { Dominators, FlagLiveness, StateLiveness, Contracts, ArgumentRegisters };

void BM_AnalysesLarge(benchmark::State& state, LargeAnalysis analysis) {
    const LargeProgram& large = Large();
    if (!large.Error.empty()) {
        state.SkipWithError(large.Error.c_str());
        return;
    }
    const auto& ssa = LargeSsa();
    int64_t blocks = 0;
    for (const auto& result : ssa) blocks += static_cast<int64_t>(result->Function.Blocks->size());
    const analysis::contracts::GuestAbiContractMap noContracts;
    // A fold of every answer, so that runs of two builds show they computed the same.
    uint64_t digest = 14695981039346656037ull;
    const auto fold = [&digest](uint64_t value) { digest = (digest ^ value) * 1099511628211ull; };
    // Argument inference asks the provider for callees' ABIs: the first pass fills its cache.
    std::unique_ptr<analysis::abi::InferredGuestFunctionAbiProvider> provider;
    if (analysis == LargeAnalysis::ArgumentRegisters) {
        provider = std::make_unique<analysis::abi::InferredGuestFunctionAbiProvider>(*large.Program.Image);
    }
    bool first = true;
    for (auto _ : state) {
        for (const auto& result : ssa) {
            switch (analysis) {
                case LargeAnalysis::Dominators: {
                    const auto bits = analysis::ssa::ComputeDominators(*result->Cfg);
                    if (first) {
                        for (std::size_t row = 0; row < bits.BlockCount(); ++row) {
                            for (std::size_t w = 0; w < bits.WordCount(); ++w) fold(bits.Word(static_cast<int>(row), w));
                        }
                    }
                    break;
                }
                case LargeAnalysis::FlagLiveness: {
                    const auto live = analysis::liveness::GuestFlagLivenessAnalyzer::Analyze(
                        result->Function, *result->Cfg, {}, analysis::liveness::GuestFlagState::All());
                    if (first) {
                        for (const auto* map : {live.LiveIn.get(), live.LiveOut.get()}) {
                            for (const auto& [label, flags] : *map) fold(std::hash<analysis::liveness::GuestFlagState>{}(flags));
                        }
                    }
                    break;
                }
                case LargeAnalysis::Contracts: {
                    const auto contract = analysis::contracts::GuestAbiContractAnalyzer::Analyze(result->Function);
                    if (first) fold(std::hash<std::string>{}(contract.ToString()));  // the record hash takes list identity
                    break;
                }
                case LargeAnalysis::ArgumentRegisters: {
                    const auto registers = provider->InferArgumentRegisters(result->Function, *result->Cfg);
                    if (first) {
                        for (const std::string& name : registers) fold(std::hash<std::string>{}(name));
                        fold(registers.size());
                    }
                    break;
                }
                case LargeAnalysis::StateLiveness: {
                    const auto live = analysis::liveness::GuestStateLivenessAnalyzer::Analyze(
                        result->Function, noContracts, analysis::contracts::GuestStateMask::Full());
                    if (first) {
                        for (const auto* map : {live.BlockLiveIn.get(), live.BlockLiveOut.get()}) {
                            for (const auto& [label, mask] : *map) fold(std::hash<analysis::contracts::GuestStateMask>{}(mask));
                        }
                    }
                    break;
                }
            }
        }
        first = false;
    }
    state.counters["digest"] = static_cast<double>(digest & 0xFFFFFFFFu);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(blocks) * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DiscoverLarge(benchmark::State& state) { RunDiscoverLarge(state, false); }
void BM_DiscoverLargeCallersFirst(benchmark::State& state) { RunDiscoverLarge(state, true); }
void BM_Discover(benchmark::State& state) { RunDiscover(state, true); }
void BM_DiscoverWithoutInlining(benchmark::State& state) { RunDiscover(state, false); }

BENCHMARK(BM_Discover)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
// 0 stands for every processor.
BENCHMARK(BM_DiscoverLarge)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalysesLarge, Dominators, LargeAnalysis::Dominators)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalysesLarge, FlagLiveness, LargeAnalysis::FlagLiveness)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalysesLarge, StateLiveness, LargeAnalysis::StateLiveness)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalysesLarge, Contracts, LargeAnalysis::Contracts)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalysesLarge, ArgumentRegisters, LargeAnalysis::ArgumentRegisters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoverLargeCallersFirst)->ArgName("threads")->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoverWithoutInlining)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
