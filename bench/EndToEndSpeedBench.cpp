// The speed of translated code: whole guest programs run through the translated C++ (the program
// scripts/run-guest builds, Release), the IR interpreter (tests/interp, in this process, linear IR
// with leaf inlining, functions discovered before timing) and qemu-ppc (the same program built for
// Linux), then the ratios. The programs are prepared by scripts/speed-benchmark, which passes them
// as KAVREL_SPEED_PROGRAMS="name|dol|map|translated program|linux elf;...".
//
// The translated program and QEMU are timed as whole processes (start-up, image load and the run);
// the translated program also reports its run alone, which is compared with the interpreter's run
// from the entry to the park.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "interp/GuestFunctionSource.h"
#include "interp/GuestMemory.h"
#include "interp/GuestState.h"
#include "interp/IrInterpreter.h"

extern char** environ;

namespace {

namespace interp = kavrel::testing::interp;
namespace image = kavrel::core::image;

struct Program {
    std::string Name, Dol, Map, Translated, Linux;
};

std::vector<Program> Programs() {
    std::vector<Program> programs;
    const char* text = std::getenv("KAVREL_SPEED_PROGRAMS");
    std::string all = text == nullptr ? "" : text;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::vector<std::string> fields;
        std::size_t field = start;
        for (std::size_t i = start; i <= end; ++i) {
            if (i == end || all[i] == '|') {
                fields.push_back(all.substr(field, i - field));
                field = i + 1;
            }
        }
        if (fields.size() == 5) programs.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
        start = end + 1;
    }
    return programs;
}

// Seconds per run of each (program, engine), filled by the benchmarks, read for the ratios.
std::map<std::string, std::map<std::string, double>>& Seconds() {
    static std::map<std::string, std::map<std::string, double>> seconds;
    return seconds;
}

// Runs a program with its output discarded; false when it could not start or failed.
bool RunProcess(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The translated program reports its run alone (without start-up and image load) to this file.
std::string RunTimeFile() { return "/tmp/kavrel-speed-run-time-" + std::to_string(getpid()); }

void TimeProcess(benchmark::State& state, const std::string& program, const std::string& engine,
                 const std::vector<std::string>& arguments) {
    double total = 0;
    double runs = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (!RunProcess(arguments)) {
            state.SkipWithError((arguments[0] + " failed").c_str());
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (engine == "translated") {
            if (std::FILE* in = std::fopen(RunTimeFile().c_str(), "r")) {
                double seconds = 0;
                if (std::fscanf(in, "%lf", &seconds) == 1) runs += seconds;
                std::fclose(in);
            }
        }
    }
    Seconds()[program][engine] = total / static_cast<double>(state.iterations());
    if (engine == "translated") Seconds()[program]["translated run"] = runs / static_cast<double>(state.iterations());
}

void Interpret(benchmark::State& state, const Program& program) {
    const auto dol = image::DolFile::Load(program.Dol);
    constexpr std::int32_t RamSize = 0x1800000;
    const auto programImage =
        std::make_shared<const image::ProgramImage>(image::ProgramImageBuilder::Build(dol, 0x80000000u, RamSize));
    interp::GuestFunctionSource::AddressSet entries;
    const auto map = image::FunctionMap::Load(program.Map);
    for (const std::uint32_t address : map.Addresses()) entries.insert(address);
    interp::GuestFunctionSource source(programImage, entries, true);
    const auto runOnce = [&]() {
        interp::GuestState guest;
        interp::GuestMemory memory = interp::GuestMemory::FromImage(*programImage, RamSize);
        // The default budget guards tests against runaway loops; a whole program runs far longer.
        interp::InterpreterOptions options;
        options.MaxGuestInstructions = 1'000'000'000'000;
        interp::IrInterpreter interpreter(guest, memory, source.Provider(interp::IrForm::Linear), options);
        const auto started = std::chrono::steady_clock::now();
        const auto stop = interpreter.Run(dol.EntryPoint);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return std::make_pair(stop, seconds);
    };
    const interp::StopReason firstStop = runOnce().first;  // discovers every function it reaches
    if (firstStop != interp::StopReason::Parked) {
        state.SkipWithError(firstStop == interp::StopReason::Returned
                                ? "the interpreter returned from the entry instead of reaching the park loop"
                                : "the interpreter ran out of its instruction budget before the park loop");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto [stop, seconds] = runOnce();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    Seconds()[program.Name]["interpreter"] = total / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    const auto programs = Programs();
    setenv("KAVREL_GUEST_RUN_TIME_FILE", RunTimeFile().c_str(), 1);
    if (programs.empty()) {
        std::fprintf(stderr, "EndToEndSpeedBench: run it through scripts/speed-benchmark (KAVREL_SPEED_PROGRAMS is empty)\n");
        return 0;
    }
    for (const Program& program : programs) {
        benchmark::RegisterBenchmark(("Translated/" + program.Name).c_str(), [program](benchmark::State& state) {
            TimeProcess(state, program.Name, "translated", {program.Translated});
        })->Unit(benchmark::kMillisecond)->MinTime(1.0);
        benchmark::RegisterBenchmark(("Interpreter/" + program.Name).c_str(), [program](benchmark::State& state) {
            Interpret(state, program);
        })->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
        benchmark::RegisterBenchmark(("Qemu/" + program.Name).c_str(), [program](benchmark::State& state) {
            TimeProcess(state, program.Name, "qemu", {"qemu-ppc", program.Linux});
        })->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& programSeconds : Seconds()) {
        const std::string& name = programSeconds.first;
        const auto& engines = programSeconds.second;
        const auto find = [&](const char* engine) {
            const auto it = engines.find(engine);
            return it == engines.end() ? 0.0 : it->second;
        };
        const double translated = find("translated"), run = find("translated run"), interpreter = find("interpreter"),
                     qemu = find("qemu");
        if (translated > 0 && run > 0 && interpreter > 0 && qemu > 0) {
            // qemu-ppc's process against the translated run is the fair speed figure once the
            // program runs long enough (QEMU's own start-up is some tens of milliseconds).
            std::printf("%s: translated process %.1f ms (its run %.2f ms), qemu-ppc process %.1f ms, interpreter run "
                        "%.2f ms; qemu/translated %.2fx (processes), %.2fx (qemu process / translated run), "
                        "interpreter/translated %.1fx (runs)\n",
                        name.c_str(), translated * 1e3, run * 1e3, qemu * 1e3, interpreter * 1e3, qemu / translated,
                        qemu / run, interpreter / run);
        }
    }
    return 0;
}
