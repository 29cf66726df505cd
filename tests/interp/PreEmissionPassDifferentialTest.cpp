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
#include "interp/RandomFunctionRuns.h"

namespace kavrel::testing::interp {
namespace {

namespace ir = core::ir;
namespace cg = core::codegen;

using random_runs::Outcome;
using random_runs::StackTop;

// Frames of the fixture's functions stay well inside this.
constexpr std::uint32_t DeadStackBytes = 0x1000;
constexpr std::uint64_t Budget = 20000;
constexpr int StatesPerFunction = 3;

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
                const GuestState state = random_runs::RandomState(random);
                const GuestMemory memory = random_runs::RandomScratchMemory(random);
                const Outcome before = random_runs::Run(ssaProvider, entry, state, memory, Budget);
                Outcome after = random_runs::Run(provider, entry, state, memory, Budget);
                ++runs;
                returned += before.Stop == "returned" ? 1 : 0;
                const std::string where = passName + ": " + function.Name + " (0x" + core::FormatHex8(entry) +
                                          "), state " + std::to_string(k);
                EXPECT_EQ(before.Stop, after.Stop) << where << ": " << before.Message << " / " << after.Message;
                EXPECT_EQ(before.Message, after.Message) << where;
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
