// Differential check of the IR passes run before emission: every function of the guest program
// runs in SSA form and again after one pass alone, from the same random register state and memory,
// and must stop the same way and leave the same registers and memory. The stack below the entry
// stack pointer is dead once the function returns (the passes remove stores to it), so it is the
// one region not compared.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "core/Text.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/codegen/DeadPureLocalTempElision.h"
#include "core/codegen/FctiwStackLowWordElision.h"
#include "core/codegen/LeafStackFprElision.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"
#include "runtime/PpcFloatHelpers.h"

namespace kavrel::testing::interp {
namespace {

namespace ir = core::ir;
namespace cg = core::codegen;

constexpr std::uint32_t ScratchStart = 0x80014000u;
constexpr std::uint32_t ScratchSize = 0x8000u;
constexpr std::uint32_t StackTop = ScratchStart - 0x100;
// Frames of the fixture's functions stay well inside this.
constexpr std::uint32_t DeadStackBytes = 0x1000;
constexpr std::uint64_t Budget = 20000;
constexpr int StatesPerFunction = 3;

GuestState RandomState(std::mt19937& random) {
    GuestState state;
    auto word = [&] { return static_cast<std::uint32_t>(random()); };
    for (std::uint32_t i = 0; i < 32; ++i) {
        switch (word() % 3) {
            case 0: state.Gpr[i] = ScratchStart + (word() % (ScratchSize / 2)) / 8 * 8; break;
            case 1: state.Gpr[i] = word() % 64; break;
            default: state.Gpr[i] = word(); break;
        }
        const double a = static_cast<float>(std::ldexp(static_cast<double>(word() % 2000) - 1000.0, -static_cast<int>(word() % 8)));
        const double b = static_cast<float>(static_cast<std::int32_t>(word()) / 65536.0);
        state.Fpr[i] = word() % 2 == 0 ? FprValue{runtime::DoubleBits(a), runtime::DoubleBits(b)}
                                       : FprValue{runtime::DoubleBits(b * 3.14159), runtime::DoubleBits(a)};
    }
    state.Gpr[1] = StackTop;
    state.Gpr[2] = GuestFixture::Get().Symbol("_SDA2_BASE_").Address;
    state.Gpr[13] = GuestFixture::Get().Symbol("_SDA_BASE_").Address;
    state.Cr = word();
    state.Xer() = word() & 0xE000007Fu;
    state.Ctr() = word() % 16;
    state.Lr() = word();
    for (std::uint32_t i = 0; i < 8; ++i) state.Gqr(i) = word() & 0x3F073F07u;
    return state;
}

struct Outcome {
    GuestState State;
    GuestMemory Memory{0, 0};
    std::string Stop;
};

Outcome RunFunction(const std::function<const ir::IrFunction&(std::uint32_t)>& provider, std::uint32_t entry,
            const GuestState& state, const GuestMemory& memory) {
    Outcome outcome{state, memory, ""};
    InterpreterOptions options;
    options.MaxGuestInstructions = Budget;
    IrInterpreter interpreter(outcome.State, outcome.Memory, provider, options);
    try {
        switch (interpreter.Run(entry)) {
            case StopReason::Returned: outcome.Stop = "returned"; break;
            case StopReason::Parked: outcome.Stop = "parked"; break;
            case StopReason::BudgetExhausted: outcome.Stop = "budget"; break;
        }
    } catch (const SsaViolationError& error) {
        outcome.Stop = std::string("SSA violation: ") + error.what();
    } catch (const GuestFaultError& error) {
        outcome.Stop = std::string("fault: ") + error.what();
    }
    return outcome;
}

// Makes the dead stack below the entry stack pointer equal in both memories.
void ForgetDeadStack(const GuestMemory& from, GuestMemory& to) {
    for (std::uint32_t address = StackTop - DeadStackBytes; address < StackTop; ++address) {
        to.Write(address, 1, from.Read8(address));
    }
}

// The leaf elision captures a saved register in a double and restores only that, as the 8-byte
// load it replaces does (the emitted code writes ps0 alone); the interpreter copies a local into
// an FPR whole, so the second halves of f14..f31 are not comparable for that pass.
void ForgetSecondHalvesOfSavedFprs(const GuestState& from, GuestState& to) {
    for (std::size_t fpr = 14; fpr < 32; ++fpr) to.Fpr[fpr].Ps1 = from.Fpr[fpr].Ps1;
}

using Pass = std::function<ir::IrFunction(const ir::IrFunction&)>;

TEST(PreEmissionPassDifferential, EachPassAloneKeepsEveryFunctionsEffect) {
    const GuestProgram& program = GuestProgram::Get();
    GuestFunctionSource source(program.Image, program.KnownEntries, true);
    const std::vector<std::pair<std::string, Pass>> passes{
        {"leaf stack FPR save/restore",
         [](const ir::IrFunction& f) {
             core::analysis::representation::RepresentationEnvironment representations;
             return cg::LeafStackFprElision::ElideLeafStackFprSaveRestore(f, representations);
         }},
        {"overwritten psq stack loads",
         [](const ir::IrFunction& f) { return cg::LeafStackFprElision::ElideOverwrittenPsqStackLoads(f); }},
        {"fctiw stack low words",
         [](const ir::IrFunction& f) {
             core::analysis::representation::RepresentationEnvironment representations;
             return cg::FctiwStackLowWordElision::ElideFctiwStackLowWordLoads(f, representations);
         }},
        {"dead pure local temps",
         [](const ir::IrFunction& f) { return cg::DeadPureLocalTempElision::ElideDeadPureLocalTemps(f); }},
    };
    const auto ssaProvider = source.Provider(IrForm::Ssa);
    for (const auto& [passName, pass] : passes) {
        std::mt19937 random(20261213);
        int changedFunctions = 0;
        int runs = 0;
        int returned = 0;
        for (const auto& function : GuestFixture::Get().FunctionMap()) {
            // The function under test after the pass; its callees as they are.
            const ir::IrFunction& original = source.Get(function.Address, IrForm::Ssa);
            const ir::IrFunction passed = pass(original);
            if (passed == original) continue;
            ++changedFunctions;
            const std::uint32_t entry = function.Address;
            const std::function<const ir::IrFunction&(std::uint32_t)> provider =
                [&](std::uint32_t address) -> const ir::IrFunction& {
                return address == entry ? passed : ssaProvider(address);
            };
            for (int k = 0; k < StatesPerFunction; ++k) {
                const GuestState state = RandomState(random);
                GuestMemory memory = program.FreshMemory();
                for (std::uint32_t offset = 0; offset < ScratchSize; offset += 4) {
                    memory.Write(ScratchStart + offset, 4, static_cast<std::uint32_t>(random()));
                }
                const Outcome before = RunFunction(ssaProvider, entry, state, memory);
                Outcome after = RunFunction(provider, entry, state, memory);
                ++runs;
                returned += before.Stop == "returned" ? 1 : 0;
                const std::string where = passName + ": " + function.Name + " (0x" + core::FormatHex8(entry) +
                                          "), state " + std::to_string(k);
                EXPECT_EQ(before.Stop, after.Stop) << where;
                if (passName == "leaf stack FPR save/restore") ForgetSecondHalvesOfSavedFprs(before.State, after.State);
                EXPECT_TRUE(before.State == after.State) << where << "\n"
                                                         << GuestState::Difference(before.State, after.State);
                if (before.Stop == "returned") ForgetDeadStack(before.Memory, after.Memory);
                EXPECT_TRUE(before.Memory == after.Memory) << where << ": memory or write-gather bytes differ";
            }
        }
        std::cout << "[ passes   ] " << passName << ": " << changedFunctions << " functions changed, " << runs
                  << " runs, " << returned << " returned normally\n";
    }
}

}  // namespace
}  // namespace kavrel::testing::interp
