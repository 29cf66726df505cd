// Cost of getting a guest program into memory: reading a DOL and building the 24 MiB RAM window
// (zero fill, section copies, SHA-256 of the whole window). The SHA-256 of the same number of bytes
// is the floor: the digest has to see every byte of the window.

#include "core/ChecksumUtilities.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kavrel::core::ChecksumUtilities;
using kavrel::core::image::DolFile;
using kavrel::core::image::ProgramImageBuilder;

constexpr uint32_t RamBase = 0x80000000;
constexpr int32_t RamSize = 24 * 1024 * 1024;

// Stores value big-endian at offset at. Callers only write inside the 0x100-byte header, and the
// highest word used here ends at 0xE3.
void Put(std::string& file, uint32_t at, uint32_t value) {
    file[at] = static_cast<char>(value >> 24);
    file[at + 1] = static_cast<char>(value >> 16);
    file[at + 2] = static_cast<char>(value >> 8);
    file[at + 3] = static_cast<char>(value);
}

// A DOL shaped like a mid-sized game: 3.5 MiB of code in .init/.text, 1 MiB of data over six
// data sections, 1 MiB of BSS.
std::filesystem::path SyntheticDol() {
    // Built once per process on the first call. The file name carries the process id, so
    // concurrent runs do not share it, and main removes it through the same cached path.
    static const std::filesystem::path path = [] {
        // The zeroed header is 0x100 bytes and section bodies are appended after it, so each
        // section's file offset is the file's size at the moment it is added.
        std::string file(0x100, '\0');
        uint32_t address = 0x80003100;
        auto add = [&](uint32_t tableOffsets, uint32_t tableAddresses, uint32_t tableSizes, int position,
                       uint32_t size) {
            const auto offset = static_cast<uint32_t>(file.size());
            Put(file, tableOffsets + 4 * position, offset);
            Put(file, tableAddresses + 4 * position, address);
            Put(file, tableSizes + 4 * position, size);
            for (uint32_t i = 0; i < size; ++i) {
                // Each payload byte is the top byte of i times a fixed multiplier, wrapping at 32
                // bits, so the sections are not zero-filled.
                file.push_back(static_cast<char>((i * 2654435761u) >> 24));
            }
            // The next section loads at the next 32-byte boundary. A data section of 0x100000 / 6
            // = 0x2AAAA bytes advances the address by 0x2AAC0.
            address += (size + 0x1F) & ~0x1Fu;
        };
        // The first table set gets two sections, 0x2400 bytes and the rest of 0x380000, so code
        // totals 3.5 MiB. The first section loads at 0x80003100 and the second at 0x80005500.
        add(0x00, 0x48, 0x90, 0, 0x2400);
        add(0x00, 0x48, 0x90, 1, 0x380000 - 0x2400);
        // Six equal sections go into the second table set. Because 0x100000 / 6 rounds down,
        // together they hold slightly under 1 MiB.
        for (int position = 0; position < 6; ++position) {
            add(0x1C, 0x64, 0xAC, position, 0x100000 / 6);
        }
        // The address past the last data section, the 0x100000 bytes of BSS and the first
        // section's load address fill the last header words used here.
        Put(file, 0xD8, address);
        Put(file, 0xDC, 0x100000);
        Put(file, 0xE0, 0x80003100);
        auto target = std::filesystem::temp_directory_path() / ("kavrel-image-bench-" + std::to_string(getpid()) + ".dol");
        std::ofstream(target, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        return target;
    }();
    return path;
}

// Reports the 24 MiB window per iteration, so the build reads as bytes per second next to the
// SHA-256 floor. BM_LoadDol does not call it.
void SetWindowBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * RamSize);
}

void BM_LoadDolAndBuildImage(benchmark::State& state, const std::filesystem::path& path) {
    for (auto _ : state) {
        auto image = ProgramImageBuilder::Build(DolFile::Load(path), RamBase, RamSize);
        benchmark::DoNotOptimize(image.Sha256().data());
    }
    SetWindowBytes(state);
}

void BM_LoadDol(benchmark::State& state) {
    const auto path = SyntheticDol();
    for (auto _ : state) {
        auto dol = DolFile::Load(path);
        benchmark::DoNotOptimize(dol.Sections.data());
    }
}

void BM_Sha256OfWindowSize(benchmark::State& state) {
    std::vector<uint8_t> bytes(RamSize, 0);
    // Every seventh byte gets the low byte of its index, so the input is not all zeros.
    for (std::size_t i = 0; i < bytes.size(); i += 7) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    for (auto _ : state) {
        auto digest = ChecksumUtilities::Sha256Hex(bytes);
        benchmark::DoNotOptimize(digest.data());
    }
    SetWindowBytes(state);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_LoadDolAndBuildImage/synthetic", BM_LoadDolAndBuildImage, SyntheticDol())
        ->Unit(benchmark::kMillisecond);
    const std::filesystem::path fixture = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol";
    // Registered only when the file exists, so runs without the fixture still time the synthetic
    // DOL.
    if (std::filesystem::exists(fixture)) {
        benchmark::RegisterBenchmark("BM_LoadDolAndBuildImage/guest_fixture", BM_LoadDolAndBuildImage, fixture)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_LoadDol/synthetic", BM_LoadDol)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Sha256OfWindowSize", BM_Sha256OfWindowSize)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // SyntheticDol returns the path cached at registration and does not write the file again.
    // Removal errors are ignored.
    std::filesystem::remove(SyntheticDol(), ignored);
    return 0;
}
