// The GQR analyses: the interprocedural analysis over a synthetic program of 4,000 functions (a
// call DAG with diamonds and phis; the root sets every GQR and a few functions re-set some, so
// constants travel hundreds of calls deep) on 1 and 8 threads, and the per-function summary and psq specialisation over
// every function of the guest fixture in its discovery form.

#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/driver/FunctionTranslator.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/translation/GqrConstantPropagation.h"
#include "core/translation/GqrInterproceduralAnalysis.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kavrel::core;
using namespace kavrel::core::translation;
using ir::IrInstruction;
using ir::IrValue;

constexpr std::uint32_t kBase = 0x80010000;

std::uint32_t At(std::size_t i) { return kBase + static_cast<std::uint32_t>(i * 0x100); }

std::string Label(std::size_t function, int block) {
    return FormatAddress(At(function) + static_cast<std::uint32_t>(block * 0x10));
}

ir::IrBasicBlock Block(std::string label, std::vector<IrInstruction> instructions) {
    return ir::IrBasicBlock{std::move(label), ir::MakeIrInstructionList(std::move(instructions))};
}

IrInstruction CallTo(std::size_t function) {
    return ir::IrCall{"", FormatAddress(At(function)), ir::AbiCallArguments()};
}

// Function i: branches to two arms that call later functions and joins with a phi of a temporary
// and one more call. Function 0 first sets all eight GQRs; every 500th function (0 included) also
// sets one GQR to its usual value and, in one arm, another to a new value (as set-up code between
// phases of a program would).
ir::IrFunction Synthetic(std::size_t i, std::size_t count) {
    auto callee = [&](std::size_t k) { return i + 1 + (i * 7 + k * 5) % 11; };
    const std::string g = "gqr" + std::to_string(i % 8);
    const std::string h = "gqr" + std::to_string((i + 3) % 8);
    std::vector<IrInstruction> entry;
    if (i == 0) {
        for (int r = 0; r < 8; ++r) entry.push_back(ir::IrAssign{"gqr" + std::to_string(r) + "_0", IrValue::Imm(0x10001 * r)});
    }
    if (i % 500 == 0) entry.push_back(ir::IrAssign{g + "_1", IrValue::Imm(static_cast<std::int64_t>(0x10001 * (i % 8)))});
    entry.push_back(ir::IrAssign{"r3_1", IrValue::Imm(static_cast<std::int64_t>(0x10000 * ((i + 3) % 8)))});
    entry.push_back(ir::IrBinary{"r3_2", IrValue::Register("r3_1"), IrValue::Imm(9), "or"});
    entry.push_back(ir::IrBranch{"beq", Label(i, 1), Label(i, 2), "cr0_1"});
    std::vector<IrInstruction> left;
    std::vector<IrInstruction> right;
    if (i % 500 == 0) right.push_back(ir::IrAssign{h + "_2", IrValue::Register("r3_2")});
    if (callee(1) < count) left.push_back(CallTo(callee(1)));
    if (callee(2) < count) right.push_back(CallTo(callee(2)));
    left.push_back(ir::IrAssign{"r5_1", IrValue::Imm(1)});
    right.push_back(ir::IrAssign{"r5_2", IrValue::Imm(1)});
    left.push_back(ir::IrJump{Label(i, 3)});
    right.push_back(ir::IrJump{Label(i, 3)});
    std::vector<IrInstruction> join{
        ir::IrPhi{"r5_3", ir::MakeIrPhiSources(ir::IrPhiSourceMap{{Label(i, 1), "r5_1"}, {Label(i, 2), "r5_2"}})}};
    if (callee(3) < count) join.push_back(CallTo(callee(3)));
    join.push_back(ir::IrReturn{});
    return ir::IrFunction{"func_" + FormatHex8(At(i)), Label(i, 0),
                          ir::MakeIrBlockList({Block(Label(i, 0), std::move(entry)), Block(Label(i, 1), std::move(left)),
                                               Block(Label(i, 2), std::move(right)),
                                               Block(Label(i, 3), std::move(join))})};
}

const GqrSummaryMap& SyntheticProgram() {
    static const GqrSummaryMap summaries = [] {
        GqrSummaryMap map;
        const std::size_t count = 4000;
        for (std::size_t i = 0; i < count; ++i) map.emplace(At(i), GqrFunctionSummary::Create(Synthetic(i, count)));
        return map;
    }();
    return summaries;
}

void BM_GqrInterprocedural(benchmark::State& state) {
    const GqrSummaryMap& summaries = SyntheticProgram();
    GqrInterproceduralOptions options;
    options.MaxDegree = static_cast<int>(state.range(0));
    const std::set<std::uint32_t> roots{At(0)};
    std::size_t constants = 0;
    for (auto _ : state) {
        const auto result = GqrInterproceduralAnalysis::Analyze(summaries, roots, options);
        constants = 0;
        for (const auto& [address, map] : *result.EntryConstants) constants += map->size();
        benchmark::DoNotOptimize(constants);
    }
    state.counters["entry_constants"] = static_cast<double>(constants);
    state.counters["functions/s"] =
        benchmark::Counter(static_cast<double>(summaries.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GqrInterprocedural)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

struct GuestSsa {
    std::vector<ir::IrFunction> Functions;
};

const GuestSsa& Guest() {
    static const GuestSsa guest = [] {
        GuestSsa g;
        const auto dir = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest";
        if (!std::filesystem::exists(dir / "guest.dol")) return g;
        auto image = std::make_shared<const image::ProgramImage>(
            image::ProgramImageBuilder::Build(image::DolFile::Load(dir / "guest.dol"), 0x80000000, 0x10000));
        const auto map = image::FunctionMap::Load(dir / "guest.map");
        TranslationOptions options;
        options.KnownFunctionEntryPoints =
            std::make_shared<const TranslationOptions::AddressSet>(map.Addresses().begin(), map.Addresses().end());
        options.AllowUnsupportedInstructions = true;
        const driver::FunctionTranslator translator(image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        for (const std::uint32_t address : map.Addresses()) {
            g.Functions.push_back(translator.Discover(address, &options).Ssa->Function);
        }
        return g;
    }();
    return guest;
}

void BM_GqrSummaryCreateGuest(benchmark::State& state) {
    const GuestSsa& guest = Guest();
    if (guest.Functions.empty()) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    for (auto _ : state) {
        for (const auto& function : guest.Functions) benchmark::DoNotOptimize(GqrFunctionSummary::Create(function));
    }
    state.counters["functions/s"] = benchmark::Counter(
        static_cast<double>(guest.Functions.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GqrSummaryCreateGuest)->Unit(benchmark::kMillisecond);

void BM_GqrSpecializeGuest(benchmark::State& state) {
    const GuestSsa& guest = Guest();
    if (guest.Functions.empty()) {
        state.SkipWithError("guest fixture not found");
        return;
    }
    // Argument 1: the constants are assumptions, so every access is checked against its own GQR's
    // entry value alone (one more flow per assumed value).
    const bool guarded = state.range(0) != 0;
    TranslationOptions::GqrConstantMap constants;
    constants.insert_or_assign("gqr0", 0u);
    constants.insert_or_assign("gqr2", 0x00040004u);
    for (auto _ : state) {
        for (const auto& function : guest.Functions) {
            benchmark::DoNotOptimize(GqrConstantPropagation::Specialize(function, &constants, nullptr, guarded, false));
        }
    }
    state.counters["functions/s"] = benchmark::Counter(
        static_cast<double>(guest.Functions.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GqrSpecializeGuest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
