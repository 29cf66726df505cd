// The whole "translate-recursive" command, as a build step runs it (the real kavrel executable,
// writing function files, metadata and the source bundle into a fresh folder), over the large
// generated guest program of tests/fixtures/large (KAVREL_BENCH_FUNCTIONS generated functions,
// default 4000, about 6,000 functions in all), on 1, 4 and 8 threads and on every processor.
// Reported per run: wall time, functions per second, the ratio to "powerpc-linux-gnu-objdump -d"
// of the same program timed in the same run, and the two figures of the large-program goals:
//   peak_B_per_insn  the child's peak resident memory above the fixed base (the peak of the same
//                    command over the small example project) per guest instruction of the program
//                    (the instructions objdump disassembles);
//   wave_s, wave_x   the emission wave's own phase time (from its phase line, 0.1 s steps: use a
//                    large KAVREL_BENCH_FUNCTIONS for scaling) and its speed-up over one thread.
//
// The program is built once per run with powerpc-linux-gnu-gcc (a minute or two); without the
// cross compiler the benchmarks are skipped.

#include "core/Parallel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
    bool Ok = false;
    double Seconds = 0;
    double PeakMegabytes = 0;
};

// Runs argv with standard output sent to `output` (default /dev/null) and standard error to
// /dev/null; wall time and peak RSS of the child.
ChildRun Spawn(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ChildRun run;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.PeakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

struct LargeProgram {
    fs::path Directory;
    std::int64_t Functions = 0;
    std::int64_t Instructions = 0;
    double ObjdumpSeconds = 0;
    // Peak resident memory of the same command over the small example project.
    double BasePeakMegabytes = 0;
    std::string Error;
};

fs::path KavrelExecutable() {
    // bench/bench_TranslateRecursiveBench -> kavrel in the build directory above it.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavrel";
}

const LargeProgram& Program() {
    static const LargeProgram program = [] {
        LargeProgram p;
        const char* size = std::getenv("KAVREL_BENCH_FUNCTIONS");
        const std::string functions = size != nullptr ? size : "4000";
        p.Directory = fs::temp_directory_path() / ("kavrel-bench-large-" + functions);
        if (!fs::exists(p.Directory / "recomp.yml")) {
            const ChildRun built = Spawn({"bash", std::string(KAVREL_SOURCE_DIR) + "/tests/fixtures/large/build.sh",
                                          p.Directory.string(), functions, "1"});
            if (!built.Ok) {
                p.Error = "building the large program failed (is powerpc-linux-gnu-gcc installed?)";
                return p;
            }
        }
        std::ifstream map(p.Directory / "large.map");
        for (std::string line; std::getline(map, line);) {
            if (!line.empty() && line[0] != '#') ++p.Functions;
        }
        // The peer: the best of three disassemblies of the same program; the last one is kept to
        // count the program's instructions (objdump's "address:" lines).
        double best = 0;
        const fs::path listing = p.Directory / "objdump.txt";
        for (int i = 0; i < 3; ++i) {
            const ChildRun objdump =
                Spawn({"powerpc-linux-gnu-objdump", "-d", (p.Directory / "large.elf").string()}, listing.string());
            if (!objdump.Ok) {
                p.Error = "powerpc-linux-gnu-objdump failed";
                return p;
            }
            best = i == 0 ? objdump.Seconds : std::min(best, objdump.Seconds);
        }
        std::ifstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 9 && line[8] == ':' && line[9] == '\t') ++p.Instructions;
        }
        const fs::path baseOut = p.Directory / "bench-out-base";
        const ChildRun base = Spawn({KavrelExecutable().string(), "translate-recursive", "0x80003100", "--project",
                                     std::string(KAVREL_SOURCE_DIR) + "/projects/dovra/recomp.yml", "--outdir",
                                     (baseOut / "functions").string(), "--output-metadata",
                                     (baseOut / "meta.json").string(), "--threads", "1"});
        if (!base.Ok) {
            p.Error = "kavrel translate-recursive of the example project failed";
            return p;
        }
        p.BasePeakMegabytes = base.PeakMegabytes;
        p.ObjdumpSeconds = best;
        return p;
    }();
    return program;
}

// The seconds of the emission wave's phase line in kavrel's standard output, or -1.
double WaveSeconds(const fs::path& output) {
    static constexpr std::string_view Prefix = "[kavrel] phase 'emission wave + bundle write': ";
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(Prefix)) return std::strtod(line.c_str() + Prefix.size(), nullptr);
    }
    return -1;
}

void BM_TranslateRecursive(benchmark::State& state) {
    const LargeProgram& program = Program();
    if (!program.Error.empty()) {
        state.SkipWithError(program.Error.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0)) == 0 ? kavrel::core::ProcessorCount()
                                                              : static_cast<int>(state.range(0));
    const fs::path out = program.Directory / ("bench-out-" + std::to_string(threads));
    double peak = 0;
    double total = 0;
    double wave = 0;
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove_all(out, ignored);
        const ChildRun run = Spawn({KavrelExecutable().string(), "translate-recursive", "0x80003100", "--project",
                                    (program.Directory / "recomp.yml").string(), "--outdir", (out / "functions").string(),
                                    "--output-metadata", (out / "meta.json").string(), "--production-source-bundle",
                                    (out / "bundle.bin").string(), "--threads", std::to_string(threads)},
                                   (program.Directory / ("bench-stdout-" + std::to_string(threads))).string());
        if (!run.Ok) {
            state.SkipWithError("kavrel translate-recursive failed");
            return;
        }
        state.SetIterationTime(run.Seconds);
        peak = std::max(peak, run.PeakMegabytes);
        total += run.Seconds;
        wave += WaveSeconds(program.Directory / ("bench-stdout-" + std::to_string(threads)));
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["functions"] = static_cast<double>(program.Functions);
    state.counters["functions_per_s"] = static_cast<double>(program.Functions) / mean;
    state.counters["peak_MB"] = peak;
    state.counters["objdump_s"] = program.ObjdumpSeconds;
    state.counters["x_objdump"] = mean / program.ObjdumpSeconds;
    state.counters["instructions"] = static_cast<double>(program.Instructions);
    state.counters["peak_B_per_insn"] =
        (peak - program.BasePeakMegabytes) * 1024.0 * 1024.0 / static_cast<double>(std::max<std::int64_t>(program.Instructions, 1));
    // The one-thread run comes first and gives the speed-up's base.
    static double oneThreadWave = 0;
    const double meanWave = wave / static_cast<double>(state.iterations());
    if (threads == 1) oneThreadWave = meanWave;
    state.counters["wave_s"] = meanWave;
    if (oneThreadWave > 0 && meanWave > 0) state.counters["wave_x"] = oneThreadWave / meanWave;
}
// 0 stands for every processor.
BENCHMARK(BM_TranslateRecursive)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
