// C++ emission throughput, single thread, in nanoseconds per guest instruction over every function
// of the guest fixture program, next to lifting the same instructions:
//  - Emit: CxxLinearCodeGenerator::EmitWithFacts on each function's SSA (prepared once up front by
//    the per-function translator, with its classification and representations);
//  - Lift: the lifter over the same functions' walked instructions, as the yardstick.

#include "core/codegen/CxxLinearCodeGenerator.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/lifting/PpcLifter.h"
#include "core/driver/FunctionTranslator.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

namespace {

using namespace kavrel::core;

const std::filesystem::path kGuestDir = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest";

// Functions holds one translation result per map entry. KnownEntries is the same address set in
// the form the lifter takes. InstructionCount is their walked instructions summed, the divisor for
// both benchmarks.
struct Prepared {
    std::vector<translation::FunctionTranslationResult> Functions;
    lifting::AddressSet KnownEntries;
    std::size_t InstructionCount = 0;
};

const Prepared& Guest() {
    // Built once on first use. Without the fixture it stays empty, and both benchmarks skip.
    static const Prepared prepared = [] {
        Prepared p;
        if (!std::filesystem::exists(kGuestDir / "guest.dol")) {
            return p;
        }
        auto image = std::make_shared<const image::ProgramImage>(
            image::ProgramImageBuilder::Build(image::DolFile::Load(kGuestDir / "guest.dol"), 0x80000000, 0x20000));
        const auto map = image::FunctionMap::Load(kGuestDir / "guest.map");
        auto known = std::make_shared<translation::TranslationOptions::AddressSet>(map.Addresses().begin(),
                                                                                   map.Addresses().end());
        p.KnownEntries.insert(known->begin(), known->end());
        translation::TranslationOptions options;
        options.KnownFunctionEntryPoints = known;
        // Unsupported instructions are allowed, so a function containing one still yields a
        // result. C++ generation is turned off during preparation, and emission is timed
        // separately in BM_Emit.
        options.AllowUnsupportedInstructions = true;
        options.GenerateCxx = false;
        const driver::FunctionTranslator translator(image);
        // The std::set sorts and deduplicates the entries, so functions are prepared once each, in
        // ascending address order.
        const std::set<std::uint32_t> entries(known->begin(), known->end());
        for (const std::uint32_t entry : entries) {
            p.Functions.push_back(translator.Translate(entry, &options));
            p.InstructionCount += p.Functions.back().Instructions->size();
        }
        return p;
    }();
    return prepared;
}

void PerInstruction(benchmark::State& state, std::size_t instructions) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(instructions));
    // An inverted rate over iterations × instructions reports time per instruction, not
    // instructions per second.
    state.counters["ns_per_instruction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(instructions),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["instructions"] = static_cast<double>(instructions);
}

void BM_Emit(benchmark::State& state) {
    const auto& guest = Guest();
    if (guest.Functions.empty()) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    const codegen::CxxLinearCodeGenerator generator;
    const codegen::EmissionOptions options;
    for (auto _ : state) {
        for (const auto& function : guest.Functions) {
            // Each call uses the SSA, ABI classification and representations stored by the
            // preparation step, so only emission itself is timed.
            auto result = generator.EmitWithFacts(function.EntryPoint, *function.Ssa, function.AbiClassification,
                                                  *function.Representations, options);
            benchmark::DoNotOptimize(result.Code.data());
        }
    }
    PerInstruction(state, guest.InstructionCount);
}
BENCHMARK(BM_Emit)->Unit(benchmark::kMicrosecond);

void BM_Lift(benchmark::State& state) {
    const auto& guest = Guest();
    if (guest.Functions.empty()) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    const lifting::PpcLifter lifter;
    for (auto _ : state) {
        for (const auto& function : guest.Functions) {
            // The lifter receives the same walked instructions and known entry set, so both
            // benchmarks share the same per-instruction divisor.
            auto lifted = lifter.Lift(*function.Instructions, true, function.EntryPoint, &guest.KnownEntries);
            benchmark::DoNotOptimize(lifted.data());
        }
    }
    PerInstruction(state, guest.InstructionCount);
}
BENCHMARK(BM_Lift)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
