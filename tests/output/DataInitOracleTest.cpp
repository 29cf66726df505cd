// The generated data-section initialiser, assembled and compiled by real toolchains and run: the
// guest memory it fills must equal the guest image built from the same DOL, byte for byte.

#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/GuestSymbolTableWriter.h"
#include "core/output/RuntimeConfigGenerator.h"
#include "support/GuestFixture.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::core::output {
namespace {

using testing::ReadBinaryFile;
using testing::ReadTextFile;
using testing::RunProcess;
using testing::TempDirectory;
using testing::WriteTextFile;

constexpr uint32_t RamBase = 0x80000000u;
constexpr int32_t RamSize = 0x01800000;

// The runtime's memory interface as the initialiser expects it, over one flat window.
constexpr const char* MemoryHeader = R"(#pragma once
#include <cstddef>
#include <cstdint>
namespace Memory {
bool Contains(uint32_t address, size_t size);
uint8_t* GetPointer(uint32_t address, size_t size);
}
)";

constexpr const char* HostMain = R"(#include "memory.h"
#include "RuntimeConfig.h"
#include <cstdio>
#include <vector>
extern "C" void InitializeDataSections();
extern "C" bool IsDataSectionsInitialized();
extern "C" const uint32_t kGuestMapSymbolCount;
static std::vector<uint8_t> ram(0x01800000u);
namespace Memory {
bool Contains(uint32_t address, size_t size) {
    return address >= 0x80000000u && size <= ram.size() && address - 0x80000000u <= ram.size() - size;
}
uint8_t* GetPointer(uint32_t address, size_t) { return ram.data() + (address - 0x80000000u); }
}
int main(int argc, char** argv) {
    if (argc != 2 || IsDataSectionsInitialized()) return 2;
    InitializeDataSections();
    InitializeDataSections();
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(ram.data(), 1, ram.size(), out) != ram.size()) return 3;
    std::fclose(out);
    std::printf("sda %08X %08X symbols %u\n", RuntimeConfig::SDA1_BASE, RuntimeConfig::SDA2_BASE,
                kGuestMapSymbolCount);
    return IsDataSectionsInitialized() ? 0 : 4;
}
)";

std::string ReplaceOnce(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The README's commands that assemble the blobs on an ELF host, run from the project folder.
std::string ReadmeElfAssembly() {
    const std::string readme = ReadTextFile(std::filesystem::path(KAVREL_SOURCE_DIR) / "README.md");
    const std::string marker = "<!-- data-init: elf -->\n```sh\n";
    const auto start = readme.find(marker);
    if (start == std::string::npos) return {};
    const auto end = readme.find("```\n", start + marker.size());
    return end == std::string::npos ? std::string{} : readme.substr(start + marker.size(), end - start - marker.size());
}

// Built in a copy of the generated folder, the original gone: the assembler file names its blobs
// from its own folder, which the build gives the assembler as an include folder (-I), so a copied
// project embeds its own blobs.
TEST(DataInitOracle, InitialiserPlacesEveryDolSectionLikeTheGuestImage) {
    TempDirectory temp;
    const auto generated = temp.Path() / "generated";
    const auto dol = image::DolFile::Load(testing::GuestFixture::DolPath());
    const auto map = image::FunctionMap::Load(testing::GuestFixture::FunctionMapPath());
    DataSectionGenerator::Generate(dol, generated / "data_sections_init.cpp", "Dovra", std::nullopt);
    RuntimeConfigGenerator::GenerateConfigHeader(0x8000EE60u, 0x8000EE80u, generated / "RuntimeConfig.h", "Dovra");
    const int named = GuestSymbolTableWriter::Emit(&map, generated / "guest_symbol_table.cpp");
    const auto project = temp.Path() / "copy";
    const auto dir = project / "generated";
    std::filesystem::create_directories(project);
    std::filesystem::copy(generated, dir, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(generated);
    const auto init = dir / "data_sections_init.cpp";
    WriteTextFile(dir / "memory.h", MemoryHeader);
    WriteTextFile(dir / "main.cpp", HostMain);

    const std::string assembly = ReadTextFile(dir / "data_sections_init_blobs.S");
    // The assembler file is written for COFF targets: a Windows-targeting assembler takes it as is,
    // and an ELF one refuses its section line (what the README says of each).
    const auto assemble = [&](std::vector<std::string> command, const std::string& object) {
        command.insert(command.end(), {"-I", dir.string(), "-c", (dir / "data_sections_init_blobs.S").string(), "-o",
                                       (dir / object).string()});
        return RunProcess(command);
    };
    if (testing::FindOnPath("clang")) {
        for (const std::string target : {"x86_64-w64-windows-gnu", "x86_64-pc-windows-msvc"}) {
            const auto coff = assemble({"clang", "--target=" + target}, "blobs_coff.o");
            EXPECT_EQ(coff.ExitCode, 0) << target << coff.StdErr;
        }
        const auto elf = assemble({"clang", "--target=x86_64-linux-gnu"}, "blobs_refused.o");
        EXPECT_NE(elf.ExitCode, 0);
        EXPECT_NE(elf.StdErr.find("3:21: error: unknown flag"), std::string::npos) << elf.StdErr;
    }
    const auto gnu = assemble({"gcc"}, "blobs_refused.o");
    EXPECT_NE(gnu.ExitCode, 0);
    EXPECT_NE(gnu.StdErr.find(":3: Fatal error: bad .section directive"), std::string::npos) << gnu.StdErr;
    // ELF assemblers reject COFF section flags: the run on this host assembles the blobs as the
    // README says, which changes only that line, and the object marks its stack non-executable.
    const std::string commands = ReadmeElfAssembly();
    ASSERT_FALSE(commands.empty()) << "README.md has no block marked data-init: elf";
    const auto elf = RunProcess({"bash", "-euc", commands}, project);
    ASSERT_EQ(elf.ExitCode, 0) << commands << elf.StdErr;
    EXPECT_EQ(ReadTextFile(project / "data_sections_init_blobs_elf.S"),
              ReplaceOnce(assembly, ".section .rdata,\"dr\"", ".section .rodata,\"a\""));
    const auto blobs = project / "data_sections_init_blobs.o";
    const auto sections = RunProcess({"readelf", "-S", "-W", blobs.string()});
    EXPECT_NE(sections.StdOut.find(".note.GNU-stack"), std::string::npos) << sections.StdOut;

    const auto image = image::ProgramImageBuilder::Build(dol, RamBase, RamSize);
    for (const std::string compiler : {"g++", "clang++"}) {
        if (!testing::FindOnPath(compiler)) continue;
        SCOPED_TRACE(compiler);
        const auto exe = dir / ("host-" + compiler);
        const auto build = RunProcess({compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-I", dir.string(),
                                       init.string(), (dir / "guest_symbol_table.cpp").string(),
                                       (dir / "main.cpp").string(), blobs.string(), "-o",
                                       exe.string()});
        ASSERT_EQ(build.ExitCode, 0) << build.StdErr;
        const auto ram = dir / ("ram-" + compiler + ".bin");
        const auto run = RunProcess({exe.string(), ram.string()});
        ASSERT_EQ(run.ExitCode, 0) << run.StdErr;
        EXPECT_NE(run.StdOut.find("[runtime]   Loaded _init ("), std::string::npos) << run.StdOut;
        EXPECT_NE(run.StdOut.find("sda 8000EE60 8000EE80 symbols " + std::to_string(named) + "\n"), std::string::npos)
            << run.StdOut;
        const auto bytes = ReadBinaryFile(ram);
        const auto expected = image.Memory();
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin())) << "guest memory differs from the image";
    }
}

}  // namespace
}  // namespace kavrel::core::output
