// Generated code with helpers inline and flags elided against the same functions with every helper
// called and every flag instruction written: each snippet of InlineSnippets.h, compiled both
// ways, called in a loop from one state. The ratio of the two times is the gain of the two
// passes on that shape (the test runtime's helpers are inline functions too, so the gain is what
// the emitted text saves, not a call instruction).

#include <benchmark/benchmark.h>

#include <bit>
#include <iterator>
#include <string>

#include "codegen/inline_differential/InlineSnippets.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/InterpTestSupport.h"
#include "support/GuestFixture.h"

namespace {

using namespace kavrel;
using testing::codegen::InlineSnippet;

void RunSnippet(benchmark::State& state, const InlineSnippet* snippet, bool inlineForm) {
    testing::interp::GuestState start;
    start.Gpr[1] = 0x80008000u;
    start.Gpr[3] = 0x80001000u;
    start.Gpr[4] = 0x80001008u;
    start.Gpr[5] = 0x80001010u;
    start.Gpr[6] = 0x80001100u;
    start.Xer() = 0x20000000u;
    start.Cr = 0x5A5A5A5Au;
    for (std::uint32_t i = 1; i < 4; ++i) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(1.0 + 0.25 * i);
        start.Fpr[i] = {bits, bits};
    }
    testing::interp::GuestMemory memory(0x80000000u, 0x10000u);
    for (std::uint32_t k = 0; k < 8; ++k) memory.Write(0x80001000u + 4 * k, 4, 0x3F800000u + 0x100000u * k);
    CpuContext context = guest_abi::MakeContext();
    guest_abi::LoadContext(context, start);
    const std::uint32_t address = snippet->Address + (inlineForm ? 0 : testing::codegen::CalledOffset);
    const guest_abi::TranslatedFunction function = guest_abi::RegisteredFunction(address);
    if (function == nullptr) {
        state.SkipWithError(("no function at " + std::to_string(address)).c_str());
        return;
    }
    guest_abi::Session session(context, memory);
    // No reset between calls: every snippet reads only registers it does not write (or sets them
    // itself), so each call does the same work.
    for (auto _ : state) {
        function(&context);
        benchmark::DoNotOptimize(context.gpr[6]);
        benchmark::ClobberMemory();
    }
}

// A hot loop of the fixture program, from the arguments it is given (memory from the program
// image, with 1024 words of data at 0x80014000).
void RunHotLoop(benchmark::State& state, const testing::codegen::HotLoop* hot, bool inlineForm, std::uint32_t r3,
                std::uint32_t r4) {
    constexpr std::uint32_t DataAddress = 0x80014000u;
    testing::interp::GuestMemory memory = testing::interp::GuestProgram::Get().FreshMemory();
    for (std::uint32_t i = 0; i < 1024; ++i) memory.Write(DataAddress + 4 * i, 4, i * 2654435761u);
    CpuContext context = guest_abi::MakeContext();
    context.gpr[1] = DataAddress - 0x100;
    context.gpr[2] = testing::GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    context.gpr[13] = testing::GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    const guest_abi::TranslatedFunction function =
        guest_abi::RegisteredFunction(hot->Address + (inlineForm ? 0 : testing::codegen::CalledOffset));
    if (function == nullptr) {
        state.SkipWithError("no function registered");
        return;
    }
    guest_abi::Session session(context, memory);
    std::uint64_t check = 0;
    for (auto _ : state) {
        context.gpr[3] = r3;
        context.gpr[4] = r4;
        function(&context);
        check += context.gpr[3];
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(check);
}

const bool registered = [] {
    // Arguments: collatz_steps(27) takes 111 steps; gcd of consecutive Fibonacci numbers is the
    // longest chain of divisions; sum_array over 1024 words; a CRC-32 over 4 KiB.
    const std::uint32_t arguments[][2] = {{27, 0}, {1836311903u, 1134903170u}, {0x80014000u, 1024}, {0x80014000u, 4096}};
    for (std::size_t k = 0; k < std::size(testing::codegen::HotLoops); ++k) {
        for (const bool inlineForm : {true, false}) {
            benchmark::RegisterBenchmark((std::string("fixture_") + testing::codegen::HotLoops[k].Name +
                                          (inlineForm ? "/inline" : "/called"))
                                             .c_str(),
                                         RunHotLoop, &testing::codegen::HotLoops[k], inlineForm, arguments[k][0],
                                         arguments[k][1]);
        }
    }
    for (const InlineSnippet& snippet : testing::codegen::InlineSnippets()) {
        if (snippet.Address == testing::codegen::CrReaderAddress) continue;
        for (const bool inlineForm : {true, false}) {
            benchmark::RegisterBenchmark((snippet.Name + (inlineForm ? "/inline" : "/called")).c_str(), RunSnippet,
                                         &snippet, inlineForm);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
