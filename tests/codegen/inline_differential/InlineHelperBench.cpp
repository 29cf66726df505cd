// Generated code with helpers inline and flags elided against the same functions with every helper
// called and every flag instruction written: each snippet of InlineSnippets.h, compiled both
// ways, called in a loop from one state. The ratio of the two times is the gain of the two
// passes on that shape (the test runtime's helpers are inline functions too, so the gain is what
// the emitted text saves, not a call instruction).

#include <benchmark/benchmark.h>

#include <bit>
#include <string>

#include "codegen/inline_differential/InlineSnippets.h"
#include "guest_abi/GuestAbiHarness.h"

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

const bool registered = [] {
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
