// The differential of state-free code: every leaf of the guest fixture program, and every
// assembled leaf, that got a state-free variant runs from a table of states three ways - through
// its state-free form (called with the context's registers, its results stored back), through its
// ordinary definition (the fallback body), and in the IR interpreter - and all three must agree on
// every register and memory byte. Callers that reach leaves through guarded state-free call sites
// (StateFreeUnits.h), written in the resident and in the context call-site form, run with the
// state-free path on and off, again against the interpreter; with it on, leaves within the native
// budget must not be called through the dispatcher at all (unless they got no state-free form).

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "codegen/differential/DifferentialRuns.h"
#include "codegen/differential/StateFreeTable.h"
#include "codegen/differential/StateFreeUnits.h"
#include "core/Text.h"
#include "guest_abi/GuestAbiHarness.h"
#include "interp/GuestFunctionSource.h"
#include "interp/InterpTestSupport.h"
#include "interp/IrInterpreter.h"

namespace kavrel::testing::interp {
namespace {

using namespace differential;

void ExpectSame(const Outcome& compiled, const Outcome& interpreted, const GuestState& start, const std::string& where) {
    ASSERT_EQ(compiled.Stop, interpreted.Stop) << where << "\n interpreter: " << interpreted.Message
                                               << "\n compiled: " << compiled.Message;
    if (interpreted.Stop != "returned") return;
    EXPECT_TRUE(compiled.State == interpreted.State)
        << where << "\n" << GuestState::Difference(compiled.State, interpreted.State);
    EXPECT_TRUE(WithoutDeadStack(compiled.Memory, interpreted.Memory, start.Gpr[1]) == interpreted.Memory)
        << where << ": memory or write-gather bytes differ";
}

// The fixture's functions, and the assembled leaves in machine code.
class LeafSource {
public:
    LeafSource()
        : fixture_(GuestProgram::Get().Image, GuestProgram::Get().KnownEntries, true),
          assembled_(codegen::StateFreeAssembledLeaves().Image, codegen::StateFreeAssembledLeaves().KnownEntries,
                     false),
          fixtureProvider_(fixture_.Provider(IrForm::Ssa)) {}
    LeafSource(const LeafSource&) = delete;
    LeafSource& operator=(const LeafSource&) = delete;

    const core::ir::IrFunction& Get(std::uint32_t entry) {
        return codegen::StateFreeAssembledLeaves().Contains(entry) ? assembled_.Get(entry, IrForm::Ssa)
                                                                   : fixtureProvider_(entry);
    }

private:
    GuestFunctionSource fixture_;
    GuestFunctionSource assembled_;
    IrInterpreter::FunctionProvider fixtureProvider_;
};

bool HasStateFreeForm(std::uint32_t address) {
    for (std::size_t i = 0; i < codegen::kStateFreeLeafCount; ++i) {
        if (codegen::kStateFreeLeaves[i].Address == address) return true;
    }
    return false;
}

TEST(StateFreeDifferential, EveryLeafBehavesTheSameThroughItsStateFreeFormItsFallbackAndTheInterpreter) {
    LeafSource source;
    const IrInterpreter::FunctionProvider provider = [&source](std::uint32_t entry) -> const core::ir::IrFunction& {
        return source.Get(entry);
    };
    std::mt19937 random(20261214);
    int compared = 0;
    ASSERT_GT(codegen::kStateFreeLeafCount, 100u);
    for (std::size_t i = 0; i < codegen::kStateFreeLeafCount; ++i) {
        const auto& leaf = codegen::kStateFreeLeaves[i];
        for (const auto& [stateName, state] : FixedAndRandomStates(random)) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(provider, leaf.Address, state, memory);
            if (interpreted.Stop != "returned" && interpreted.Stop != "fault") continue;
            const std::string where = std::string(leaf.Name) + " (0x" + core::FormatHex8(leaf.Address) + "), state " + stateName;
            const Outcome stateFree = RunCompiled(leaf.CallStateFree, state, memory, interpreted.State);
            ExpectSame(stateFree, interpreted, state, where + ", state-free form");
            EXPECT_TRUE(stateFree.Calls.empty()) << where << ": the state-free form called through the dispatcher";
            const Outcome ordinary = RunCompiledAt(leaf.Address, state, memory, interpreted.State);
            ExpectSame(ordinary, interpreted, state, where + ", ordinary definition");
            ++compared;
        }
    }
    std::cout << "[ emitted  ] state-free differential: " << codegen::kStateFreeLeafCount << " leaves, " << compared
              << " states compared three ways\n";
}

TEST(StateFreeDifferential, GuardedCallSitesAgreeWithTheInterpreterOnBothPathsInBothForms) {
    LeafSource source;
    const std::uint32_t oneResult = GuestFixture::Get().Symbol(codegen::OneResultLeaf).Address;
    const std::uint32_t twoResults = GuestFixture::Get().Symbol(codegen::TwoResultLeaf).Address;
    const std::uint32_t structResult = GuestFixture::Get().Symbol(codegen::StructResultLeaf).Address;
    auto callers = codegen::StateFreeCallers(oneResult, twoResults, structResult, codegen::ResidentCallersBase);
    const std::size_t residentCount = callers.size();
    for (auto& caller : codegen::StateFreeCallers(oneResult, twoResults, structResult, codegen::ContextCallersBase)) {
        callers.push_back(std::move(caller));
    }
    const auto leaves = codegen::StateFreeHandLeaves();
    const IrInterpreter::FunctionProvider provider = [&](std::uint32_t entry) -> const core::ir::IrFunction& {
        for (const auto& caller : callers) {
            if (caller.Code.Address == entry) return caller.Code.Function;
        }
        for (const auto& leaf : leaves) {
            if (leaf.Address == entry) return leaf.Function;
        }
        return source.Get(entry);
    };
    std::mt19937 random(20261215);
    int compared = 0;
    for (std::size_t i = 0; i < callers.size(); ++i) {
        const auto& caller = callers[i].Code;
        const std::string form = i < residentCount ? ", resident form" : ", context form";
        for (const auto& [stateName, state] : FixedAndRandomStates(random)) {
            const GuestMemory memory = MemoryFor(random);
            const Outcome interpreted = Interpret(provider, caller.Address, state, memory);
            ASSERT_EQ(interpreted.Stop, "returned") << caller.Name << ", state " << stateName;
            for (const bool enabled : {true, false}) {
                guest_abi::SetStateFreeAbiEnabled(enabled);
                const Outcome compiled = RunCompiledAt(caller.Address, state, memory, interpreted.State);
                guest_abi::SetStateFreeAbiEnabled(true);
                const std::string where = caller.Name + form + ", state " + stateName +
                                          (enabled ? ", state-free path" : ", context path");
                ExpectSame(compiled, interpreted, state, where);
                // With the state-free path on, only the caller itself goes through the dispatcher
                // (unless the callee is over the native budget or has no state-free form).
                const std::uint32_t assembledLeaf = callers[i].AssembledLeaf;
                if (enabled && !callers[i].FallbackOnly && (assembledLeaf == 0 || HasStateFreeForm(assembledLeaf))) {
                    EXPECT_EQ(compiled.Calls, std::vector<std::uint32_t>{caller.Address}) << where;
                } else {
                    std::vector<std::uint32_t> expected = interpreted.Calls;
                    std::erase_if(expected, [&spliced = callers[i].Spliced](std::uint32_t address) {
                        return std::find(spliced.begin(), spliced.end(), address) != spliced.end();
                    });
                    EXPECT_EQ(compiled.Calls, expected) << where;
                }
                ++compared;
            }
        }
    }
    std::cout << "[ emitted  ] state-free call sites: " << callers.size() << " callers, " << compared
              << " runs compared with the interpreter\n";
}

}  // namespace
}  // namespace kavrel::testing::interp
