// Hot loops of the guest fixture program translated with register residency and without it
// (every register access through the CPU context), run from the same state a fixed number of
// times. The ratio of the two times is what residency buys.
//
//   build/tests/codegen/differential/codegen_residency_bench --benchmark_min_time=0.5
//
// Each benchmark runs one translated call per iteration; the state is reset before every call
// (the arguments only, so the reset costs the same for both forms).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "guest_abi/GuestAbiHarness.h"
#include "interp/InterpTestSupport.h"
#include "support/GuestFixture.h"

extern "C" {
void resident_collatz_steps(CpuContext* ctx);
void context_collatz_steps(CpuContext* ctx);
void resident_gcd(CpuContext* ctx);
void context_gcd(CpuContext* ctx);
void resident_sum_array(CpuContext* ctx);
void context_sum_array(CpuContext* ctx);
void resident_checksum(CpuContext* ctx);
void context_checksum(CpuContext* ctx);
}

namespace {

using kavrel::testing::interp::GuestMemory;
using kavrel::testing::interp::GuestProgram;
using Translated = void (*)(CpuContext*);

constexpr std::uint32_t DataAddress = 0x80014000u;
constexpr std::uint32_t DataWords = 1024;

struct Machine {
    CpuContext Context = kavrel::guest_abi::MakeContext();
    GuestMemory Memory = GuestProgram::Get().FreshMemory();

    Machine() {
        for (std::uint32_t i = 0; i < DataWords; ++i) Memory.Write(DataAddress + 4 * i, 4, i * 2654435761u);
        Context.gpr[1] = DataAddress - 0x100;
        // The small-data bases the fixture's code addresses its globals from.
        Context.gpr[2] = kavrel::testing::GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
        Context.gpr[13] = kavrel::testing::GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    }
};

void Run(benchmark::State& state, Translated function, std::uint32_t r3, std::uint32_t r4) {
    Machine machine;
    kavrel::guest_abi::Session session(machine.Context, machine.Memory);
    std::uint64_t check = 0;
    for (auto _ : state) {
        machine.Context.gpr[3] = r3;
        machine.Context.gpr[4] = r4;
        function(&machine.Context);
        check += machine.Context.gpr[3];
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(check);
    state.counters["r3"] = static_cast<double>(machine.Context.gpr[3]);
}

// collatz_steps(27): 111 steps of a register-only loop.
void CollatzResident(benchmark::State& state) { Run(state, resident_collatz_steps, 27, 0); }
void CollatzContext(benchmark::State& state) { Run(state, context_collatz_steps, 27, 0); }
// gcd of two consecutive Fibonacci numbers: the longest chain of divisions.
void GcdResident(benchmark::State& state) { Run(state, resident_gcd, 1836311903u, 1134903170u); }
void GcdContext(benchmark::State& state) { Run(state, context_gcd, 1836311903u, 1134903170u); }
// sum_array over 1024 words: a load per iteration.
void SumArrayResident(benchmark::State& state) { Run(state, resident_sum_array, DataAddress, DataWords); }
void SumArrayContext(benchmark::State& state) { Run(state, context_sum_array, DataAddress, DataWords); }
// CRC-32 over 4 KiB: a table load, shifts and xors per byte.
void ChecksumResident(benchmark::State& state) { Run(state, resident_checksum, DataAddress, 4 * DataWords); }
void ChecksumContext(benchmark::State& state) { Run(state, context_checksum, DataAddress, 4 * DataWords); }

BENCHMARK(CollatzResident);
BENCHMARK(CollatzContext);
BENCHMARK(GcdResident);
BENCHMARK(GcdContext);
BENCHMARK(SumArrayResident);
BENCHMARK(SumArrayContext);
BENCHMARK(ChecksumResident);
BENCHMARK(ChecksumContext);

}  // namespace

BENCHMARK_MAIN();
