// Lifter throughput, single thread, counted in lifted instructions per second over every function
// of the guest fixture program (real compiler output plus the hand-written paired-single and
// quantised code), walked once up front as the translation driver walks it:
//  - Lift: the whole per-function entry point (address set, instruction map, the lifted records);
//  - LiftInstruction: only the per-instruction lifting, with the function's sets built beforehand.

#include "core/disassembly/PpcDisassembler.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/lifting/PpcLifter.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <vector>

namespace {

using namespace kavrel::core;
using disassembly::PpcInstruction;

const std::filesystem::path kGuestDir = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest";

// Holds one function as the disassembler walked it. Addresses and ByAddress are filled only after
// every function is collected, because ByAddress holds pointers into Instructions.
struct WalkedFunction {
    uint32_t Entry = 0;
    std::vector<PpcInstruction> Instructions;
    lifting::AddressSet Addresses;
    lifting::InstructionMap ByAddress;
};

// KnownEntries holds every map address. InstructionCount sums the instructions of the functions
// that walked, and both benchmarks compute their rates from it.
struct GuestProgram {
    std::vector<WalkedFunction> Functions;
    lifting::AddressSet KnownEntries;
    std::size_t InstructionCount = 0;
};

// Built once on first use and shared by both benchmarks, which keeps walking and set building out
// of the timing. Without the fixture it stays empty and each benchmark skips.
const GuestProgram& Guest() {
    static const GuestProgram guest = [] {
        GuestProgram g;
        if (!std::filesystem::exists(kGuestDir / "guest.dol")) {
            return g;
        }
        const auto dol = image::DolFile::Load(kGuestDir / "guest.dol");
        const image::ProgramImage image = image::ProgramImageBuilder::Build(dol, 0x80000000, 0x10000);
        const auto map = image::FunctionMap::Load(kGuestDir / "guest.map");
        const std::set<uint32_t> known(map.Addresses().begin(), map.Addresses().end());
        g.KnownEntries.insert(known.begin(), known.end());
        for (uint32_t entry : known) {
            auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(image, entry, 0x2000, 0x10000, &known);
            // A function the disassembler could not walk is left out and adds nothing to the
            // instruction count.
            if (!walked) {
                continue;
            }
            WalkedFunction& function = g.Functions.emplace_back();
            function.Entry = entry;
            function.Instructions = std::move(*walked);
            g.InstructionCount += function.Instructions.size();
        }
        // Pointers into each function's instructions are taken once the vector no longer moves.
        for (WalkedFunction& function : g.Functions) {
            for (const PpcInstruction& instruction : function.Instructions) {
                function.Addresses.insert(instruction.Address);
                // The pointer refers to the element inside function.Instructions, which stays put
                // as long as neither vector changes afterwards.
                function.ByAddress.emplace(instruction.Address, &instruction);
            }
        }
        return g;
    }();
    return guest;
}

void BM_Lift(benchmark::State& state) {
    const auto& guest = Guest();
    if (guest.Functions.empty()) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    const lifting::PpcLifter lifter;
    for (auto _ : state) {
        for (const WalkedFunction& function : guest.Functions) {
            // Each call builds the function's address set and instruction map again, so the gap to
            // BM_LiftInstruction is their cost.
            auto lifted = lifter.Lift(function.Instructions, false, function.Entry, &guest.KnownEntries);
            benchmark::DoNotOptimize(lifted.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(guest.InstructionCount));
    // kIsRate divides the count by elapsed time and kInvert turns the result into time per
    // instruction. For example, 10,000 instructions lifted in 1 ms reads as 100 ns.
    state.counters["ns_per_instruction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(guest.InstructionCount),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Reports the program size, which stays constant across iterations, so results from different
    // fixtures can be told apart.
    state.counters["instructions"] = static_cast<double>(guest.InstructionCount);
}
BENCHMARK(BM_Lift)->Unit(benchmark::kMicrosecond);

void BM_LiftInstruction(benchmark::State& state) {
    const auto& guest = Guest();
    if (guest.Functions.empty()) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    for (auto _ : state) {
        for (const WalkedFunction& function : guest.Functions) {
            for (const PpcInstruction& instruction : function.Instructions) {
                // Passes the prebuilt address set and map of the instruction's own function, with
                // the same false flag, entry and known entries that BM_Lift uses.
                auto ir = lifting::PpcLifter::LiftInstruction(instruction, function.Addresses, function.ByAddress,
                                                              false, function.Entry, &guest.KnownEntries);
                benchmark::DoNotOptimize(ir.get());
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(guest.InstructionCount));
    state.counters["ns_per_instruction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(guest.InstructionCount),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiftInstruction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
