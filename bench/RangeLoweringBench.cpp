// Guest memory range lowering on a large function: 2,000 loads and stores through two live-in
// bases and one base defined once, 300 guest calls, 600 blocks (a chain of blocks, each branching
// to a side block), offsets spread over 8 KiB so that several ranges compete for the accesses.
// Two layouts: the calls end the chain's blocks (every call separates what comes before it from
// what comes after), or they sit in side blocks that return (no call lies between two chain
// accesses, so one group of about 1,000 accesses is compatible throughout and the selection of
// ranges does the most work). Single thread, the whole pass (function-wide layer, block layer,
// pairing), with the emitter's two settings: at least two accesses per range (quantised accesses
// included) and at least eight.

#include "core/codegen/GuestMemoryRangeLowering.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kavrel::core;

ir::IrFunction LargeFunction(int blocks, int accesses, bool callsInChain) {
    std::vector<ir::IrBasicBlock> list;
    int made = 0;
    int next = 0;
    const auto offset = [&next] { return static_cast<std::int32_t>((next++ * 52) % 8192 - 4096) & ~3; };
    const auto label = [](const char* prefix, int i) { return std::string(prefix) + std::to_string(i); };
    std::vector<ir::IrInstruction> entry{ir::IrLoad{"r31_1", ir::IrAddress{"r13", -32000}, 4},
                                         ir::IrJump{label("b", 0)}};
    list.push_back(ir::IrBasicBlock{"entry", ir::MakeIrInstructionList(std::move(entry))});
    // Six accesses in each chain block (two through each base) and one in its side block.
    for (int b = 0; b < blocks; ++b) {
        std::vector<ir::IrInstruction> body;
        for (int k = 0; k < 6 && made < accesses; ++k, ++made) {
            const std::string destination = "t" + std::to_string(made);
            if (k < 2) {
                body.push_back(ir::IrLoad{destination, ir::IrAddress{"r3", offset()}, 4});
            } else if (k < 4) {
                body.push_back(ir::IrLoad{destination, ir::IrAddress{"r31_1", offset()}, 4});
            } else {
                body.push_back(ir::IrStore{ir::IrAddress{"r30", offset()}, ir::IrValue::Register("r4"), 4});
            }
        }
        if (callsInChain) {
            body.push_back(ir::IrCall{"", "0x80001000", ir::EmptyIrValueList()});
        }
        body.push_back(ir::IrSetCrField{0, ir::IrValue::Register("r3"), ir::IrValue::Imm(b), false});
        const std::string following = b + 1 < blocks ? label("b", b + 1) : "exit";
        body.push_back(ir::IrBranch{"beq", following, label("s", b), "cr0"});
        list.push_back(ir::IrBasicBlock{label("b", b), ir::MakeIrInstructionList(std::move(body))});
        std::vector<ir::IrInstruction> side;
        if (made < accesses) {
            side.push_back(ir::IrLoad{"t" + std::to_string(made++), ir::IrAddress{"r3", offset()}, 4});
        }
        if (callsInChain) {
            side.push_back(ir::IrJump{following});
        } else {
            side.push_back(ir::IrCall{"", "0x80001000", ir::EmptyIrValueList()});
            side.push_back(ir::IrReturn{});
        }
        list.push_back(ir::IrBasicBlock{label("s", b), ir::MakeIrInstructionList(std::move(side))});
    }
    list.push_back(ir::IrBasicBlock{"exit", ir::MakeIrInstructionList({ir::IrReturn{}})});
    return ir::IrFunction{"large", "entry", ir::MakeIrBlockList(std::move(list))};
}

void RunLower(benchmark::State& state, int minimum, bool callsInChain) {
    const ir::IrFunction function = LargeFunction(300, 2000, callsInChain);
    std::size_t ranges = 0;
    for (auto _ : state) {
        const ir::IrFunction lowered = codegen::GuestMemoryRangeLowering::Lower(function, minimum, true, minimum > 2);
        ranges = codegen::GuestMemoryRangeLowering::CollectRangeDeclarations(lowered).size();
        benchmark::DoNotOptimize(lowered);
    }
    state.counters["ranges"] = static_cast<double>(ranges);
    std::size_t accesses = 0;
    std::size_t calls = 0;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            accesses += ir::IrIs<ir::IrLoad>(instruction) || ir::IrIs<ir::IrStore>(instruction) ? 1 : 0;
            calls += ir::IrIs<ir::IrCall>(instruction) ? 1 : 0;
        }
    }
    state.counters["accesses"] = static_cast<double>(accesses);
    state.counters["calls"] = static_cast<double>(calls);
}

void BM_RangeLowering_CallsInChain_Minimum2(benchmark::State& state) { RunLower(state, 2, true); }
void BM_RangeLowering_CallsInChain_Minimum8(benchmark::State& state) { RunLower(state, 8, true); }
void BM_RangeLowering_CallsInExits_Minimum2(benchmark::State& state) { RunLower(state, 2, false); }
void BM_RangeLowering_CallsInExits_Minimum8(benchmark::State& state) { RunLower(state, 8, false); }

BENCHMARK(BM_RangeLowering_CallsInChain_Minimum2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeLowering_CallsInChain_Minimum8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeLowering_CallsInExits_Minimum2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeLowering_CallsInExits_Minimum8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
