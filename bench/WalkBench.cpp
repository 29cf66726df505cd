// Function walk plus basic blocks, single thread, counted in walked instructions per second:
//  - every function of the guest fixture's map (real compiler output, one switch table);
//  - synthetic functions of growing size with a conditional branch every four instructions, with
//    and without a bctr that the jump-table recogniser has to look at every 64 instructions, to
//    show how the cost grows with function size;
//  - synthetic functions of growing size shaped like unoptimised compiler output of long generated
//    C functions: a frame, r31 as frame pointer, pointers to locals stored into a few hundred frame
//    words, a two-way branch every eight instructions whose sides store different pointers, a loop
//    back over 120 instructions every 512, one epilogue. Every path meets at a join holding the frame's
//    words, which is what the scan for returns that may leave elsewhere follows: its cost per
//    instruction must stay flat as the function grows.

#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <vector>

namespace {

using namespace kavrel::core;
using namespace kavrel::core::disassembly;

const std::filesystem::path kGuestDir = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest";

struct GuestProgram {
    std::optional<image::ProgramImage> Image;
    std::set<uint32_t> Known;
};

const GuestProgram& Guest() {
    static const GuestProgram guest = [] {
        GuestProgram g;
        if (!std::filesystem::exists(kGuestDir / "guest.dol")) {
            return g;
        }
        const auto dol = image::DolFile::Load(kGuestDir / "guest.dol");
        g.Image = image::ProgramImageBuilder::Build(dol, 0x80000000, 0x10000);
        const auto map = image::FunctionMap::Load(kGuestDir / "guest.map");
        g.Known.insert(map.Addresses().begin(), map.Addresses().end());
        return g;
    }();
    return guest;
}

void BM_GuestProgram(benchmark::State& state) {
    const auto& guest = Guest();
    if (!guest.Image) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    int64_t instructions = 0;
    for (auto _ : state) {
        for (uint32_t entry : guest.Known) {
            const auto walked =
                PpcDisassembler::DisassembleFunctionCore(*guest.Image, entry, 0x2000, 0x10000, &guest.Known);
            const auto blocks = BasicBlockBuilder::Build(*walked, std::span<const uint32_t>(&entry, 1));
            benchmark::DoNotOptimize(blocks.data());
            instructions += static_cast<int64_t>(walked->size());
        }
    }
    state.SetItemsProcessed(instructions);
    state.counters["functions"] = static_cast<double>(guest.Known.size());
}
BENCHMARK(BM_GuestProgram)->Unit(benchmark::kMicrosecond);

constexpr uint32_t kBase = 0x80000000;

// `count` instructions in groups of four: cmpwi r3,0; beq +8; (addi r3,r3,1 | bctr); addi r3,r3,1.
image::ProgramImage SyntheticFunction(uint32_t count, bool withBctr) {
    std::vector<uint8_t> memory(static_cast<std::size_t>(count) * 4 + 0x100);
    const auto put = [&](uint32_t index, uint32_t word) {
        memory[index * 4] = static_cast<uint8_t>(word >> 24);
        memory[index * 4 + 1] = static_cast<uint8_t>(word >> 16);
        memory[index * 4 + 2] = static_cast<uint8_t>(word >> 8);
        memory[index * 4 + 3] = static_cast<uint8_t>(word);
    };
    for (uint32_t i = 0; i + 4 < count; i += 4) {
        put(i, 0x2C030000);
        put(i + 1, 0x41820008);
        put(i + 2, withBctr && i % 64 == 0 ? 0x4E800420 : 0x38630001);
        put(i + 3, 0x38630001);
    }
    put(count - 1, 0x4E800020);
    return image::ProgramImage(std::move(memory), "", kBase,
                               image::AddressRange{kBase, kBase + count * 4 + 0x100});
}

// Walks the function at kBase and splits it into blocks, counting the instructions walked.
void WalkAndBuildBlocks(benchmark::State& state, const image::ProgramImage& image) {
    int64_t instructions = 0;
    for (auto _ : state) {
        const auto walked = PpcDisassembler::DisassembleFunctionCore(image, kBase, 1 << 20, 1 << 24);
        const auto blocks = BasicBlockBuilder::Build(*walked);
        benchmark::DoNotOptimize(blocks.data());
        instructions += static_cast<int64_t>(walked->size());
    }
    state.SetItemsProcessed(instructions);
}

void SyntheticWalk(benchmark::State& state, bool withBctr) {
    WalkAndBuildBlocks(state, SyntheticFunction(static_cast<uint32_t>(state.range(0)), withBctr));
}

// `count` instructions (a multiple of 8, at least 64): the prologue, groups of eight, the epilogue.
image::ProgramImage SyntheticFrameFunction(uint32_t count) {
    std::vector<uint32_t> words = {
        0x9421FC00,  // stwu r1,-1024(r1)
        0x7C0802A6,  // mflr r0
        0x90010404,  // stw r0,1028(r1)
        0x93E103FC,  // stw r31,1020(r1)
        0x7C3F0B78,  // mr r31,r1
    };
    const uint32_t epilogue[] = {
        0x817F0000,  // lwz r11,0(r31)
        0x800B0004,  // lwz r0,4(r11)
        0x7C0803A6,  // mtlr r0
        0x83EBFFFC,  // lwz r31,-4(r11)
        0x7D615B78,  // mr r1,r11
        0x4E800020,  // blr
    };
    const auto slot = [](uint32_t n) { return 256u + 4u * (n % 180u); };
    for (uint32_t g = 0; words.size() + 8 + std::size(epilogue) <= count; ++g) {
        const bool loop = g % 64 == 63;
        words.push_back(0x393F0000u | (8u + 4u * (g % 60u)));          // addi r9,r31,local
        words.push_back(0x913F0000u | slot(g));                          // stw r9,word(r31)
        words.push_back(0x2C030000u);                                    // cmpwi r3,0
        words.push_back(0x4182000Cu);                                    // beq +12
        words.push_back(0x393F0000u | (8u + 4u * ((g + 7) % 60u)));    // addi r9,r31,other local
        words.push_back(0x913F0000u | slot(g * 7 + 3));                  // stw r9,other word(r31)
        words.push_back(0x38630001u);                                    // addi r3,r3,1
        // every 64th group: bne back 15 groups (a loop); else addi r4,r4,1
        words.push_back(loop ? 0x4082FE04u : 0x38840001u);
    }
    words.insert(words.end(), std::begin(epilogue), std::end(epilogue));
    std::vector<uint8_t> memory(words.size() * 4 + 0x100);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (int b = 0; b < 4; ++b) memory[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
    }
    const auto end = kBase + static_cast<uint32_t>(memory.size());
    return image::ProgramImage(std::move(memory), "", kBase, image::AddressRange{kBase, end});
}

void BM_SyntheticFrameLocals(benchmark::State& state) {
    WalkAndBuildBlocks(state, SyntheticFrameFunction(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(BM_SyntheticFrameLocals)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Unit(benchmark::kMicrosecond);

void BM_SyntheticBranches(benchmark::State& state) { SyntheticWalk(state, false); }
void BM_SyntheticBranchesAndBctr(benchmark::State& state) { SyntheticWalk(state, true); }
BENCHMARK(BM_SyntheticBranches)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyntheticBranchesAndBctr)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
