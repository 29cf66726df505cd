// The state-free callers of the differential (StateFreeUnits.h) in the resident call-site form
// (arguments from and results into the residency's locals) next to the context form (every
// register through the CPU context), with the state-free path on, run from the same state a fixed
// number of times. The ratio of the two times is what the resident form buys at a call site.
//
//   build/tests/codegen/differential/codegen_state_free_bench --benchmark_min_time=0.5
//
// Each iteration resets the argument registers and runs one caller (one or two guarded calls).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "guest_abi/GuestAbiHarness.h"
#include "interp/InterpTestSupport.h"
#include "support/GuestFixture.h"

extern "C" {
void state_free_one_result(CpuContext* ctx);
void state_free_one_result_context(CpuContext* ctx);
void state_free_two_results(CpuContext* ctx);
void state_free_two_results_context(CpuContext* ctx);
void state_free_call_site_variant(CpuContext* ctx);
void state_free_call_site_variant_context(CpuContext* ctx);
void state_free_values_across_call(CpuContext* ctx);
void state_free_values_across_call_context(CpuContext* ctx);
void state_free_compare(CpuContext* ctx);
void state_free_compare_context(CpuContext* ctx);
void state_free_link_and_count(CpuContext* ctx);
void state_free_link_and_count_context(CpuContext* ctx);
void state_free_loop(CpuContext* ctx);
void state_free_loop_context(CpuContext* ctx);
}

namespace {

using kavrel::testing::interp::GuestMemory;
using kavrel::testing::interp::GuestProgram;
using Translated = void (*)(CpuContext*);

constexpr std::uint32_t StackTop = 0x80014000u;

void Run(benchmark::State& state, Translated function) {
    CpuContext context = kavrel::guest_abi::MakeContext();
    GuestMemory memory = GuestProgram::Get().FreshMemory();
    context.gpr[1] = StackTop - 0x100;
    context.gpr[2] = kavrel::testing::GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    context.gpr[13] = kavrel::testing::GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    kavrel::guest_abi::Session session(context, memory);
    kavrel::guest_abi::SetStateFreeAbiEnabled(true);
    std::uint64_t check = 0;
    for (auto _ : state) {
        context.gpr[3] = 1000;
        context.gpr[4] = 37;
        context.gpr[5] = 5;
        function(&context);
        check += context.gpr[3];
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(check);
    state.counters["r3"] = static_cast<double>(context.gpr[3]);
}

void OneResultResident(benchmark::State& state) { Run(state, state_free_one_result); }
void OneResultContext(benchmark::State& state) { Run(state, state_free_one_result_context); }
void TwoResultsResident(benchmark::State& state) { Run(state, state_free_two_results); }
void TwoResultsContext(benchmark::State& state) { Run(state, state_free_two_results_context); }
void CallSiteVariantResident(benchmark::State& state) { Run(state, state_free_call_site_variant); }
void CallSiteVariantContext(benchmark::State& state) { Run(state, state_free_call_site_variant_context); }
void ValuesAcrossCallResident(benchmark::State& state) { Run(state, state_free_values_across_call); }
void ValuesAcrossCallContext(benchmark::State& state) { Run(state, state_free_values_across_call_context); }
void CompareResident(benchmark::State& state) { Run(state, state_free_compare); }
void CompareContext(benchmark::State& state) { Run(state, state_free_compare_context); }
void LinkAndCountResident(benchmark::State& state) { Run(state, state_free_link_and_count); }
void LinkAndCountContext(benchmark::State& state) { Run(state, state_free_link_and_count_context); }
void LoopResident(benchmark::State& state) { Run(state, state_free_loop); }
void LoopContext(benchmark::State& state) { Run(state, state_free_loop_context); }

BENCHMARK(OneResultResident);
BENCHMARK(OneResultContext);
BENCHMARK(TwoResultsResident);
BENCHMARK(TwoResultsContext);
BENCHMARK(CallSiteVariantResident);
BENCHMARK(CallSiteVariantContext);
BENCHMARK(ValuesAcrossCallResident);
BENCHMARK(ValuesAcrossCallContext);
BENCHMARK(CompareResident);
BENCHMARK(CompareContext);
BENCHMARK(LinkAndCountResident);
BENCHMARK(LinkAndCountContext);
BENCHMARK(LoopResident);
BENCHMARK(LoopContext);

}  // namespace

BENCHMARK_MAIN();
