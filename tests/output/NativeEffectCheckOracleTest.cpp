// The check the build graph puts around each direct call of a native function whose effects the
// native index calls precise, built as a port builds it: the graph's function shards, registration
// sources and check source, compiled by g++ and clang++ with the port runtime of
// tests/fixtures/port_runtime (the README's contract and nothing of the test runtime) and the port's
// runtime sources, and run.
//
// Each row is a body of Twice (0x80000010, tripling r3) whose write of r3 an earlier scan did not
// see, with the index that scan wrote: precise, writing no register. The caller (0x80003000) keeps
// its r3 across the call, as a translation does for a callee that writes none, and hands it back,
// so without a check the program prints the r3 it held (0x26) and ends with 0. Built without
// NDEBUG, the checked call stops the program in one line naming Twice, its registration and r3,
// before anything is printed; built with NDEBUG, or with ZUL_NO_NATIVE_EFFECT_CHECK on the compile of
// the function shards, the call is the plain one and the program is what it was. (The scan of today reads each of these bodies as having the complete effect: the rows
// check that too, so nothing is checked in the build it indexes.)

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BuildShardWorkspace.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/TranslatedBuildShardEmitter.h"
#include "support/ProcessRunner.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using core::analysis::native::RuntimeNativeIndex;
using core::output::RuntimeNativeIndexBuilder;
using core::output::TranslatedBuildShardEmitter;

const fs::path PortRuntime = fs::path(KAVREL_FIXTURES_DIR) / "port_runtime";

// The caller: holds r3 in a local across the calls, reloads it after Keep (complete effect) and
// not after Twice (which the index says writes no register), and hands it back at its return.
constexpr std::string_view CallerBody =
    "    uint32_t r3 = ctx->gpr[3] + 1;\r\n"
    "    ctx->gpr[3] = r3;\r\n"
    "    InvokeDirectCpu<0x80000020u>(ctx);\r\n"
    "    r3 = ctx->gpr[3];\r\n"
    "    InvokeDirectCpu<0x80000010u>(ctx);\r\n"
    "    ctx->gpr[3] = r3;\r\n";

// What the scan that misread these bodies wrote: Twice precise, reading r3 and writing nothing;
// Keep, which hands a register's address on or does nothing, complete.
RuntimeNativeIndex MisreadIndex() {
    RuntimeNativeIndex index;
    index.Registrations = {{0x80000010u, "Twice", "twice.cpp", false, true},
                           {0x80000020u, "Keep", "keep.cpp", false, true}};
    core::analysis::contracts::GuestAbiContract twice;
    twice.GprReadBeforeWriteMask = 0x8;
    index.Effects = {
        {0x80000010u, twice, true},
        {0x80000020u, core::analysis::native::RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(
                          core::analysis::contracts::GuestCallBoundaryFlags::None),
         false}};
    return index;
}

struct Row {
    const char* Name;
    // twice.cpp's lines 2 to 4 (its registration stands on line 5) and keep.cpp's body.
    std::string Twice;
    std::string Keep = "(void)c;";
    // Built by clang++ too (g++ builds every row).
    bool Clang = false;
};

std::vector<std::string> Files(const fs::path& directory, std::string_view extension) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.path().extension() == extension) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(NativeEffectCheck, StopsAPortsProgramAtTheCallOfABodyTheIndexMisread) {
    const Row rows[] = {
        {"DollarInADeclarator", "\n\nvoid Twice(CpuContext* ctx) { uint32_t& r$ = ctx->gpr[3]; r$ *= 3; }", "(void)c;",
         true},
        {"Utf8LetterInADeclarator",
         "\n\nvoid Twice(CpuContext* ctx) { uint32_t& r\xC3\xA9 = ctx->gpr[3]; r\xC3\xA9 *= 3; }"},
        {"UniversalCharacterNameInADeclarator",
         "\n\nvoid Twice(CpuContext* ctx) { uint32_t& r\\u00e9 = ctx->gpr[3]; r\\u00e9 *= 3; }"},
        {"DollarInAMacroName", "#define R$ ctx->gpr[3]\n\nvoid Twice(CpuContext* ctx) { R$ *= 3; }"},
        {"Utf8LetterInAMacroName", "#define R\xC3\xA9 ctx->gpr[3]\n\nvoid Twice(CpuContext* ctx) { R\xC3\xA9 *= 3; }"},
        {"UniversalCharacterNameInAMacroName",
         "#define R\\u00e9 ctx->gpr[3]\n\nvoid Twice(CpuContext* ctx) { R\\u00e9 *= 3; }"},
        {"MemberAddressKeptByAnotherFile", "extern uint32_t* g_reg;\n\nvoid Twice(CpuContext* ctx) { (void)ctx; *g_reg *= 3; }",
         "g_reg = &c->gpr[3];", true},
    };
    std::vector<std::string> compilers;
    for (const std::string compiler : {"g++", "clang++"}) {
        if (FindOnPath(compiler)) compilers.push_back(compiler);
    }
    if (compilers.empty()) GTEST_SKIP() << "neither g++ nor clang++ is installed";

    ShardWorkspace workspace;
    workspace.Write({{.Entry = 0x80003000u, .Body = std::string(CallerBody)}});
    const fs::path sources = workspace.Root() / "runtime" / "src";
    fs::create_directories(sources);
    const auto writeSources = [&](const Row& row) {
        WriteTextFile(sources / "twice.cpp", "#include \"guest_abi/guest_abi.h\"\n" + row.Twice +
                                                 "\nREGISTER_NATIVE_FUNCTION(0x80000010, Twice);\n");
        WriteTextFile(sources / "keep.cpp", "#include \"guest_abi/guest_abi.h\"\nuint32_t* g_reg;\nvoid Keep(CpuContext* c) { " +
                                                row.Keep + " }\nREGISTER_NATIVE_FUNCTION(0x80000020, Keep);\n");
    };
    // Every row's graph is the same (its lines count on twice.cpp's registration at line 5).
    writeSources(rows[0]);
    TranslatedBuildShardEmitter::Emit(workspace.Options(MisreadIndex()));
    const std::vector<std::string> generated = Files(workspace.Output, ".cpp");
    const std::string line =
        "Twice (twice.cpp:5), a native function whose effects the native index of the runtime's sources " +
        fs::absolute(sources).lexically_normal().string() +
        " calls precise, wrote r3, which those effects do not list, so its callers would go on with the r3 they held "
        "before the call: kavrel emit-native-index misread its body; report the body to kavrel's developers, and "
        "meanwhile give the function the complete effect (callers then hand over and take back every register): "
        "write (void)sizeof(CpuContext); in its body, then run kavrel emit-native-index, then kavrel "
        "translate-recursive with --output-metadata and kavrel emit-build-shards, then build\n";

    // How the generated files and the runtime are built: checked; with NDEBUG, as a release build;
    // with ZUL_NO_NATIVE_EFFECT_CHECK on the compile of the function shards alone, as the README
    // gives it. Only the first is checked.
    struct Build {
        std::string_view Name;
        std::string_view Define;
        bool ShardsOnly;
    };
    const std::vector<Build> builds{{"checked", "", false},
                                    {"release", "-DNDEBUG", false},
                                    {"unchecked", "-DZUL_NO_NATIVE_EFFECT_CHECK", true}};
    // The generated files and the runtime, once per compiler and build, warning-free.
    const fs::path objects = workspace.Root() / "objects";
    const auto objectsOf = [&](const std::string& compiler, const Build& build) {
        const fs::path folder = objects / (compiler + "-" + std::string(build.Name));
        if (fs::exists(folder)) return folder;
        fs::create_directories(folder);
        std::vector<std::string> units = generated;
        units.push_back((PortRuntime / "port_runtime.cpp").string());
        for (std::size_t i = 0; i < units.size(); ++i) {
            std::vector<std::string> command{compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                                             "-Wno-unused-label", "-Wno-unused-parameter", "-I" + PortRuntime.string(),
                                             "-c", units[i], "-o", (folder / (std::to_string(i) + ".o")).string()};
            const bool shard = fs::path(units[i]).filename().string().starts_with("shard_");
            if (!build.Define.empty() && (shard || !build.ShardsOnly)) {
                command.insert(command.begin() + 2, std::string(build.Define));
            }
            const ProcessResult result = RunProcess(command);
            EXPECT_EQ(result.ExitCode, 0) << compiler << " " << units[i] << "\n" << result.StdErr;
        }
        return folder;
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        writeSources(row);
        // The scan of today gives Twice the complete effect: nothing would be checked.
        const RuntimeNativeIndex scanned = RuntimeNativeIndexBuilder::Build(sources);
        for (const auto& effect : scanned.Effects) {
            if (effect.Address == 0x80000010u) {
                EXPECT_FALSE(effect.IsPrecise);
            }
        }
        for (const std::string& compiler : compilers) {
            if (compiler == "clang++" && !row.Clang) continue;
            for (const Build& build : builds) {
                SCOPED_TRACE(compiler + " " + std::string(build.Name) + " " + std::string(build.Define));
                const bool release = !build.Define.empty();
                const fs::path folder = objectsOf(compiler, build);
                const fs::path program = folder / (std::string(row.Name) + ".out");
                std::vector<std::string> command{compiler, "-std=c++20", "-O2", "-I" + PortRuntime.string(),
                                                 (sources / "twice.cpp").string(), (sources / "keep.cpp").string()};
                for (const std::string& object : Files(folder, ".o")) command.push_back(object);
                command.insert(command.end(), {"-o", program.string()});
                const ProcessResult built = RunProcess(command);
                ASSERT_EQ(built.ExitCode, 0) << built.StdErr;
                const ProcessResult run = RunProcess({program.string(), "80003000"});
                if (release) {
                    EXPECT_EQ(run.ExitCode, 0) << run.StdErr;
                    EXPECT_EQ(run.StdOut, "r3 00000026\n");
                    EXPECT_EQ(run.StdErr, "");
                } else {
                    EXPECT_EQ(run.ExitCode, 128 + 6) << run.StdErr;  // SIGABRT
                    EXPECT_EQ(run.StdOut, "");
                    EXPECT_EQ(run.StdErr, line);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kavrel::testing
