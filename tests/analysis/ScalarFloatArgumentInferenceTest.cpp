// Which FPR arguments reach a scalar use with their entry value, over small hand-written
// functions: one row per case, each a function and the expected argument set.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "analysis/FakeAbiProvider.h"
#include "analysis/IrBuild.h"
#include "analysis/TimeoutGuard.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/abi/ScalarFloatArgumentInference.h"
#include "core/ir/GuestRegisterNames.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::ssa;
using namespace kavrel::core::analysis::abi;

using namespace kavrel::testing::irb;
using kavrel::testing::FakeAbiProvider;

// Builds a store of the named register at offset 0 from base with an explicit byte size; the rows
// below expect sizes 4 and 8 to count as scalar uses and size 2 not to.
ir::IrInstruction StoreSized(std::string base, std::string source, std::int32_t size) {
    return ir::IrStore{ir::IrAddress{std::move(base), 0}, R(std::move(source)), size};
}

// Builds a fresh control-flow graph on every call and hands it, with the fake callee table, to the
// inference; the result is compared as an ordered vector, so the order in which registers are
// reported matters.
std::vector<std::string> Infer(const ir::IrFunction& function, const FakeAbiProvider& callees) {
    const auto graph = IrCfg::Build(function);
    return ScalarFloatArgumentInference::Infer(function, *graph, callees);
}

// One table row; Name is fed to SCOPED_TRACE so that a failing EXPECT_EQ names its row.
struct Case {
    std::string Name;
    ir::IrFunction Function;
    std::vector<std::string> Expected;
};

TEST(ScalarFloatArgumentInferenceTest, Cases) {
    FakeAbiProvider callees;
    // Three fake callees, keyed by target text. Per the rows below, the first returns a float and
    // so overwrites f1, and the second returns none and leaves f1 live. Only registers in the
    // second list (here f2 of the third callee) count as scalar uses of a call's arguments.
    callees.Set("0x80001000", FakeAbiProvider::Make({"r3", "f1"}, {}, /*returnsFloat*/ true));
    callees.Set("0x80002000", FakeAbiProvider::Make({"r3"}, {}, /*returnsFloat*/ false));
    callees.Set("0x80003000", FakeAbiProvider::Make({"f1", "f2"}, {"f2"}, false));

    // Order is checked. For example, the indirect call expects {"f2", "f1"}: f2 is its first
    // argument, and f1 reaches the call through the copy into f9, while the later fadd reads the
    // clobbered f1. In the merge row, f3 at 0x130 holds f1 or f2 depending on the predecessor.
    const std::vector<Case> cases = {
        {"arithmetic reads both", OneBlock({Bin("f3", R("f1"), "fadd", R("f2"))}), {"f1", "f2"}},
        {"a copy keeps the argument; a word store is a scalar use",
         OneBlock({Assign("f5", R("f1")), StoreSized("r1", "f5", 4)}),
         {"f1"}},
        {"a doubleword store is a scalar use", OneBlock({StoreSized("r1", "f4", 8)}), {"f4"}},
        {"a halfword store is not", OneBlock({StoreSized("r1", "f1", 2)}), {}},
        {"a compare reads both sides", OneBlock({Cmp(1, R("f6"), R("f7"))}), {"f6", "f7"}},
        {"SSA versions share the register's slot", OneBlock({Bin("f3_1", R("f1_0"), "fmul", R("f13_0"))}), {"f1", "f13"}},
        {"a paired helper does not use its operand as a scalar", OneBlock({Call("f2", "PPC_PsAdd", {R("f1"), R("f1")})}), {}},
        {"PPC_Fres does", OneBlock({Call("f2", "PPC_Fres", {R("f1")})}), {"f1"}},
        {"PPC_PsFromScalar does", OneBlock({Call("f2", "PPC_PsFromScalar", {R("f1")})}), {"f1"}},
        {"PPC_Frsqrte does", OneBlock({Call("f2", "ppc_frsqrte", {R("f3")})}), {"f3"}},
        {"an integer helper does not", OneBlock({Call("r3", "PPC_AddCarry", {R("f1")})}), {}},
        {"a load kills the argument value", OneBlock({Load("f1", "r3"), Bin("f3", R("f1"), "fadd", R("f1"))}), {}},
        {"an unknown callee may return anything in f1",
         OneBlock({Call("", "0x80009000", {R("f1")}), Bin("f3", R("f1"), "fadd", R("f2"))}),
         {"f2"}},
        {"a float-returning callee overwrites f1",
         OneBlock({Call("", "0x80001000", {R("f1")}), Bin("f3", R("f1"), "fadd", R("f2"))}),
         {"f2"}},
        {"a callee that returns no float leaves f1 alone",
         OneBlock({Call("", "0x80002000", {R("f1")}), Bin("f3", R("f1"), "fadd", R("f2"))}),
         {"f1", "f2"}},
        {"a callee's scalar arguments are scalar uses", OneBlock({Call("", "0x80003000", {R("f1"), R("f2")})}), {"f2"}},
        {"a copy reaches the callee's scalar argument",
         OneBlock({Assign("f2", R("f5")), Call("", "0x80003000", {R("f1"), R("f2")})}),
         {"f5"}},
        {"an indirect call uses every argument and clobbers f1",
         OneBlock({Assign("f9", R("f1")), ir::IrIndirectCall{"", R("ctr"), ir::MakeIrValueList({R("f2"), R("f9")})},
                   Bin("f3", R("f1"), "fadd", R("f1"))}),
         {"f2", "f1"}},
        {"values from two predecessors merge",
         Function("0x100", {Block("0x100", {Cmp(0, R("r3"), C(0)), Br("0x110", "0x120")}),
                            Block("0x110", {Assign("f3", R("f1")), Jmp("0x130")}),
                            Block("0x120", {Assign("f3", R("f2")), Jmp("0x130")}),
                            Block("0x130", {Bin("f4", R("f3"), "fadd", C(0)), Ret()})}),
         {"f1", "f2"}},
        {"a loop carries a copy back to its head",
         Function("0x100", {Block("0x100", {Jmp("0x110")}),
                            Block("0x110", {Bin("f12", R("f11"), "fadd", R("f11")), Cmp(0, R("r3"), C(0)),
                                            Br("0x120", "0x130")}),
                            Block("0x120", {Assign("f11", R("f5")), Jmp("0x110")}),
                            Block("0x130", {Ret()})}),
         {"f11", "f5"}},
        {"a register defined on every path holds no argument",
         Function("0x100", {Block("0x100", {Load("f1", "r3"), Jmp("0x110")}),
                            Block("0x110", {Bin("f3", R("f1"), "fadd", R("f1")), Ret()})}),
         {}},
    };
    for (const Case& c : cases) {
        // Every failure inside this iteration is tagged with the row's name, and the loop goes on
        // to the remaining rows after one fails.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Infer(c.Function, callees), c.Expected);
    }
}

// The entry takes the caller's state and also what its back edges carry, wherever it is laid out.
// Both fixtures once looped for ever or lost a use, so they run under a time limit.
TEST(ScalarFloatArgumentInferenceTest, EntryStateDoesNotDependOnLayoutAndJoinsBackEdges) {
    // The body runs under a 20-second limit; a failing comparison ends the process with status 3
    // through std::_Exit rather than through an EXPECT.
    kavrel::testing::ExpectFinishesWithin(std::chrono::seconds(20), [] {
        // An empty provider, since neither fixture calls anything.
        const FakeAbiProvider callees;
        // The entry laid out after its loop: the loop head must see the entry's own kills.
        const ir::IrFunction entryLast =
            Function("0x100", {Block("0x110", {Bin("f12", R("f11"), "fadd", R("f3")), Cmp(0, R("r3"), C(0)),
                                               Br("0x120", "0x130")}),
                               Block("0x120", {Assign("f11", R("f5")), Jmp("0x110")}),
                               Block("0x130", {Ret()}),
                               Block("0x100", {Load("f3", "r4"), Assign("f11", R("f6")), Jmp("0x110")})});
        // f20 holds nothing from the caller, but f2's entry value once the back edge is taken.
        const ir::IrFunction backEdge =
            Function("0x100", {Block("0x100", {Bin("f0", R("f20"), "fadd", R("f20")), Cmp(0, R("r3"), C(0)),
                                               Br("0x110", "0x120")}),
                               Block("0x110", {Assign("f20", R("f2")), Jmp("0x100")}),
                               Block("0x120", {Ret()})});
        // In entryLast, entry block 0x100 loads f3 and copies f6 into f11 before the loop, and the
        // back edge brings f5 in f11. The loop head's fadd therefore reaches f6 and f5 but not f3.
        // Sorting makes the check independent of reporting order.
        std::vector<std::string> first = Infer(entryLast, callees);
        std::sort(first.begin(), first.end());
        if (first != std::vector<std::string>{"f5", "f6"}) std::_Exit(3);
        // In backEdge, f20 holds no argument on entry, but once 0x110 copies f2 into it and jumps
        // back, the same fadd reads f2's entry value, so f2 is the only result.
        if (Infer(backEdge, callees) != std::vector<std::string>{"f2"}) std::_Exit(3);
    });
}

TEST(ScalarFloatArgumentInferenceTest, AliasSlotsAndRegisterNames) {
    const ir::IrFunction function =
        OneBlock({Assign("f20", R("f1")), Bin("f31_4", R("f20"), "fadd", R("f0")), Assign("r3", R("f2"))});
    // The test expects f1 through f13 to take slots 0 to 12 whether or not they occur; f13_2 maps
    // through its suffix to 12. Other float registers are numbered from 13 as they are met: f20
    // from the first copy, then f0 before f31_4 in the add, giving 16 slots. Absent registers like
    // f21 and non-float names get -1.
    const ScalarFloatArgumentInference::AliasKeys keys(function);
    EXPECT_EQ(keys.SlotOf("f1"), 0);
    EXPECT_EQ(keys.SlotOf("f13_2"), 12);
    EXPECT_EQ(keys.SlotOf("f20"), 13);
    EXPECT_EQ(keys.SlotOf("f0"), 14);
    EXPECT_EQ(keys.SlotOf("f31"), 15);
    EXPECT_EQ(keys.SlotOf("f21"), -1);
    EXPECT_EQ(keys.SlotOf("r3"), -1);
    EXPECT_EQ(keys.Count(), 16);
    // Slot 12 (f13) starts as the one-bit mask 1 << 12 for its own entry value, while f20's slot
    // starts at -1.
    EXPECT_EQ(keys.InitialState()[12], 1 << 12);
    EXPECT_EQ(keys.InitialState()[13], -1);

    // Accepted names are a lowercase f with a number from 0 to 31, leading zeros and an SSA suffix
    // allowed. Uppercase, prefixes, spaces, trailing letters and numbers above 31 are rejected.
    for (const char* name : {"f0", "f31", "f9_3", "f07"}) EXPECT_TRUE(ir::GuestRegisterNames::IsFloatRegisterStrict(name)) << name;
    for (const char* name : {"F1", "f32", "f", "f1a", "fr1", "f100", " f1", "r1"}) {
        EXPECT_FALSE(ir::GuestRegisterNames::IsFloatRegisterStrict(name)) << name;
    }
    // Although f01 is accepted, its code is expected to differ from f1's.
    EXPECT_NE(ir::GuestRegisterNames::FloatRegisterCode("f01"), ir::GuestRegisterNames::FloatRegisterCode("f1"));
}

}  // namespace
