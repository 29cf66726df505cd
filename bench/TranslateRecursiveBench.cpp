// The whole "translate-recursive" command, as a build step runs it (the real kavrel executable,
// writing function files, metadata and the source bundle into a fresh folder), over the large
// generated guest program of tests/fixtures/large (KAVREL_BENCH_FUNCTIONS generated functions,
// default 4000, about 6,000 functions in all), on 1 thread and on every processor. Reported per
// run: wall time, functions per second, the child's peak resident memory, and the ratio to
// "powerpc-linux-gnu-objdump -d" of the same program timed in the same run.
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
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
    bool Ok = false;
    double Seconds = 0;
    double PeakMegabytes = 0;
};

// Runs argv with standard output and error sent to /dev/null; wall time and peak RSS of the child.
ChildRun Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
    double ObjdumpSeconds = 0;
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
        // The peer: the best of three disassemblies of the same program.
        double best = 0;
        for (int i = 0; i < 3; ++i) {
            const ChildRun objdump =
                Spawn({"powerpc-linux-gnu-objdump", "-d", (p.Directory / "large.elf").string()});
            if (!objdump.Ok) {
                p.Error = "powerpc-linux-gnu-objdump failed";
                return p;
            }
            best = i == 0 ? objdump.Seconds : std::min(best, objdump.Seconds);
        }
        p.ObjdumpSeconds = best;
        return p;
    }();
    return program;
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
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove_all(out, ignored);
        const ChildRun run = Spawn({KavrelExecutable().string(), "translate-recursive", "0x80003100", "--project",
                                    (program.Directory / "recomp.yml").string(), "--outdir", (out / "functions").string(),
                                    "--output-metadata", (out / "meta.json").string(), "--production-source-bundle",
                                    (out / "bundle.bin").string(), "--threads", std::to_string(threads)});
        if (!run.Ok) {
            state.SkipWithError("kavrel translate-recursive failed");
            return;
        }
        state.SetIterationTime(run.Seconds);
        peak = std::max(peak, run.PeakMegabytes);
        total += run.Seconds;
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["functions"] = static_cast<double>(program.Functions);
    state.counters["functions_per_s"] = static_cast<double>(program.Functions) / mean;
    state.counters["peak_MB"] = peak;
    state.counters["objdump_s"] = program.ObjdumpSeconds;
    state.counters["x_objdump"] = mean / program.ObjdumpSeconds;
}
// 0 stands for every processor.
BENCHMARK(BM_TranslateRecursive)->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
