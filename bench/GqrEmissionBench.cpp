// What GQR versioning costs the emitter, single thread, on a synthetic function of N blocks, each
// with three guarded quantised accesses of gqr2, a generic one of gqr3 and some integer work:
//  - EmitGuarded: CxxLinearCodeGenerator::EmitWithFacts of the function (guards, hoisting, the
//    quantised forms and the versioning rewrite);
//  - EmitUnversioned: the same function with one more guarded access of gqr2 under another value,
//    which rules versioning out (the emission without the rewrite);
//  - VersioningRewrite: GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning alone on the
//    unversioned unit's text (bytes per second reported).

#include "core/analysis/representation/RepresentationClassifier.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/codegen/CxxLinearCodeGenerator.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/GqrFunctionVersioning.h"
#include "core/Text.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace kavrel::core;

ir::IrInstruction Call(std::string destination, std::string target, std::vector<ir::IrValue> arguments) {
    return ir::IrCall{std::move(destination), std::move(target), ir::MakeIrValueList(std::move(arguments))};
}

// Builds a straight chain of blocks in which each block jumps to the next and the last one
// returns. Labels step by 0x40 from 0x80100000, so block 3 is 0x801000C0. With conflicting set,
// the last block gets one more guarded load of GQR 2 under a second value, which is the case the
// file comment says rules versioning out.
ir::IrFunction Synthetic(int blocks, bool conflicting) {
    std::vector<ir::IrBasicBlock> list;
    const auto label = [](int b) { return "0x" + FormatHex8(0x80100000u + 0x40u * static_cast<std::uint32_t>(b)); };
    const auto r = [](const char* name) { return ir::IrValue::Register(name); };
    const auto c = [](std::int64_t value) { return ir::IrValue::Imm(value); };
    for (int b = 0; b < blocks; ++b) {
        std::vector<ir::IrInstruction> body;
        // Each block offsets the address by 16 times its index, so different blocks load from
        // different addresses. r3, r4 and r5 are never assigned and serve as inputs.
        body.push_back(ir::IrBinary{"r7", r("r3"), c(16 * b), "add"});
        body.push_back(Call("f1", "PPC_PsqLKnownGuarded_04070407", {r("r7"), c(0), c(2)}));
        body.push_back(Call("f2", "PPC_PsqLKnownGuarded_04070407", {r("r7"), c(1), c(2)}));
        body.push_back(Call("f3", "PPC_PsAdd", {r("f1"), r("f2")}));
        // The store yields no value, so it passes an empty destination.
        body.push_back(Call("", "PPC_PsqStKnownGuarded_04070407", {r("r4"), r("f3"), c(0), c(2)}));
        // This plain PsqL of GQR 3 is the generic access, not a guarded one.
        body.push_back(Call("f4", "PPC_PsqL", {r("r7"), c(0), c(3)}));
        body.push_back(ir::IrSetCrField{0, r("r5"), c(b), false});
        if (b + 1 < blocks) {
            body.push_back(ir::IrJump{label(b + 1)});
        } else {
            if (conflicting) body.push_back(Call("f5", "PPC_PsqLKnownGuarded_00050005", {r("r7"), c(0), c(2)}));
            body.push_back(ir::IrReturn{});
        }
        list.push_back(ir::IrBasicBlock{label(b), ir::MakeIrInstructionList(std::move(body))});
    }
    return ir::IrFunction{"func_80100000", label(0), ir::MakeIrBlockList(std::move(list))};
}

// Classifies value representations, builds the CFG and wraps the function as it stands as the SSA
// result, then emits it at 0x80100000 as a void function with empty extra facts. The name
// bench_guarded is the one BM_VersioningRewrite hands to the rewrite along with this unit.
std::string EmitOnce(const ir::IrFunction& function) {
    const auto representations = analysis::representation::RepresentationClassifier().Classify(function);
    const analysis::representation::FunctionAbiClassification classification{
        "bench_guarded", analysis::representation::ValueRepresentation::Void()};
    const analysis::ssa::SsaResult ssa{function, analysis::ssa::IrCfg::Build(function)};
    return codegen::CxxLinearCodeGenerator().EmitWithFacts(0x80100000u, ssa, classification, representations, {}).Code;
}

void Emit(benchmark::State& state, bool conflicting) {
    // The function is built once before the loop, so only emission is timed. unit_bytes reports
    // the size of the last unit emitted.
    const ir::IrFunction function = Synthetic(static_cast<int>(state.range(0)), conflicting);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string code = EmitOnce(function);
        bytes = code.size();
        benchmark::DoNotOptimize(code.data());
    }
    state.counters["unit_bytes"] = static_cast<double>(bytes);
}

void BM_EmitGuarded(benchmark::State& state) { Emit(state, false); }
void BM_EmitUnversioned(benchmark::State& state) { Emit(state, true); }

void BM_VersioningRewrite(benchmark::State& state) {
    // Starts from the conflicting function so the unit holds the emission without the rewrite. It
    // then times the rewrite alone against a single guard, which is GQR 2 holding the value that
    // the guarded calls name.
    const ir::IrFunction function = Synthetic(static_cast<int>(state.range(0)), true);
    const std::string unit = EmitOnce(function);
    const std::vector<codegen::GqrEntryGuard> guards = {{2, 0x04070407u}};
    for (auto _ : state) {
        const std::string versioned =
            codegen::GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(unit, "bench_guarded", guards);
        benchmark::DoNotOptimize(versioned.data());
    }
    // Counts the unit's full text once per iteration, so the rate is text rewritten per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(unit.size()));
}

// Each benchmark runs at 16 and at 256 blocks, read back through state.range(0).
BENCHMARK(BM_EmitGuarded)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitUnversioned)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VersioningRewrite)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
