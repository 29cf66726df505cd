// Whether every return leaves a paired-single value in f1, over small hand-written SSA functions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "analysis/TimeoutGuard.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/abi/PairedReturnInference.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::ssa;
using namespace kavrel::core::analysis::representation;
using namespace kavrel::core::analysis::abi;

using namespace kavrel::testing::irb;

// Builds the control-flow graph from the same function it then hands to the inference, and wraps
// the return representation in a classification named "func_test"; the Float default lets most
// rows vary only the code.
bool Infer(const ir::IrFunction& function, const ValueRepresentation& returns = ValueRepresentation::Float()) {
    const auto graph = IrCfg::Build(function);
    return PairedReturnInference::Infer(function, *graph, FunctionAbiClassification{"func_test", returns});
}

// Two return paths; `left` and `right` compute f1 on each.
ir::IrFunction TwoPaths(ir::IrInstruction left, ir::IrInstruction right) {
    // The entry compares r3 with 0 and branches to 0x110 or 0x120, each of which runs its own
    // instruction and returns, so the answer is true only when both instructions leave f1 paired.
    return Function("0x100", {Block("0x100", {Cmp(0, R("r3"), C(0)), Br("0x110", "0x120")}),
                              Block("0x110", {std::move(left), Ret()}), Block("0x120", {std::move(right), Ret()})});
}

// Each row pairs a hand-built function with the expected answer; the row's name is attached as a
// trace so a failing expectation says which case broke.
TEST(PairedReturnInferenceTest, Cases) {
    struct Case {
        std::string Name;
        ir::IrFunction Function;
        bool Expected;
    };
    // A quantised load writing f1 from r3 with two zero operands; it is reused by several rows, so
    // each function holds its own copy.
    const ir::IrInstruction psqL = Call("f1", "PPC_PsqL", {R("r3"), C(0), C(0)});
    // Pairedness follows copies and phis: an Assign of a value a paired helper produced keeps f1
    // paired, and a phi is paired only when every source is, so one fadd source makes the whole
    // phi scalar.
    const std::vector<Case> cases = {
        {"a quantised load", OneBlock({psqL}), true},
        {"any paired helper", OneBlock({Call("f1_2", "PPC_PsMadd", {R("f2"), R("f3"), R("f4")})}), true},
        {"PPC_Fres", OneBlock({Call("f1", "PPC_Fres", {R("f1")})}), true},
        {"not the conversion to a scalar", OneBlock({Call("f1", "PPC_PsToScalar", {R("f2")})}), false},
        {"a paired value copied into f1", OneBlock({Call("f5", "PPC_PsAdd", {R("f2"), R("f3")}), Assign("f1", R("f5"))}), true},
        {"a scalar value copied into f1", OneBlock({Bin("f5", R("f2"), "fadd", R("f3")), Assign("f1", R("f5"))}), false},
        {"paired on both paths", TwoPaths(psqL, Call("f1", "PPC_PsMul", {R("f2"), R("f3")})), true},
        {"arithmetic on one path", TwoPaths(psqL, Bin("f1", R("f2"), "fadd", R("f3"))), false},
        {"a guest call's f1 is never paired", OneBlock({psqL, Call("", "0x80001000", {R("f1")})}), false},
        {"even a guest call with f1 as its destination", OneBlock({Call("f1", "func_80001000", {})}), false},
        {"an indirect call clobbers f1",
         OneBlock({psqL, ir::IrIndirectCall{"", R("ctr"), ir::MakeIrValueList({R("f1")})}}),
         false},
        {"a load clobbers f1", OneBlock({psqL, Load("f1", "r1")}), false},
        {"the argument f1 is not known to be paired", OneBlock({}), false},
        {"no return at all", Function("0x100", {Block("0x100", {psqL, Jmp("0x100")})}), false},
        {"phi of paired values",
         Function("0x100", {Block("0x100", {Cmp(0, R("r3_0"), C(0)), Br("0x110", "0x120")}),
                            Block("0x110", {Call("f1_1", "PPC_PsqL", {R("r3_0"), C(0), C(0)}), Jmp("0x130")}),
                            Block("0x120", {Call("f1_2", "PPC_PsSub", {R("f2_0"), R("f3_0")}), Jmp("0x130")}),
                            Block("0x130", {ir::IrPhi{"f1_3", ir::MakeIrPhiSources({{"0x110", "f1_1"}, {"0x120", "f1_2"}})},
                                            Ret()})}),
         true},
        {"phi with a scalar source",
         Function("0x100", {Block("0x100", {Cmp(0, R("r3_0"), C(0)), Br("0x110", "0x120")}),
                            Block("0x110", {Call("f1_1", "PPC_PsqL", {R("r3_0"), C(0), C(0)}), Jmp("0x130")}),
                            Block("0x120", {Bin("f1_2", R("f2_0"), "fadd", R("f3_0")), Jmp("0x130")}),
                            Block("0x130", {ir::IrPhi{"f1_3", ir::MakeIrPhiSources({{"0x110", "f1_1"}, {"0x120", "f1_2"}})},
                                            Ret()})}),
         false},
        {"a loop keeps a paired value paired",
         Function("0x100", {Block("0x100", {psqL, Jmp("0x110")}),
                            Block("0x110", {Call("f2", "PPC_PsAdd", {R("f2"), R("f1")}), Cmp(0, R("r3"), C(0)),
                                            Br("0x110", "0x120")}),
                            Block("0x120", {Ret()})}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every row is checked with the default Float return representation.
        EXPECT_EQ(Infer(c.Function), c.Expected);
    }
}

// The entry starts from the caller's state (nothing known paired) and joins its back edges,
// wherever it is laid out. Both fixtures once looped for ever or answered wrongly, so they run
// under a time limit.
TEST(PairedReturnInferenceTest, EntryStateDoesNotDependOnLayoutAndJoinsBackEdges) {
    // Runs the fixtures under a 20-second limit; a wrong answer ends the process at once with
    // status 3 rather than through an EXPECT, and a hang is caught by the time limit.
    kavrel::testing::ExpectFinishesWithin(std::chrono::seconds(20), [] {
        // The same paired load as in the table, rebuilt inside the lambda.
        const ir::IrInstruction psqL = Call("f1", "PPC_PsqL", {R("r3"), C(0), C(0)});
        // The entry laid out after its loop; every return still leaves a paired f1.
        const ir::IrFunction entryLast =
            Function("0x100", {Block("0x110", {Call("f2", "PPC_PsAdd", {R("f2"), R("f1")}), Cmp(0, R("r3"), C(0)),
                                               Br("0x110", "0x120")}),
                               Block("0x120", {Ret()}),
                               Block("0x100", {psqL, Jmp("0x110")})});
        // The same with a scalar f1 from the entry.
        const ir::IrFunction entryLastScalar =
            Function("0x100", {Block("0x110", {Call("f2", "PPC_PsAdd", {R("f2"), R("f1")}), Cmp(0, R("r3"), C(0)),
                                               Br("0x110", "0x120")}),
                               Block("0x120", {Ret()}),
                               Block("0x100", {Bin("f1", R("f2"), "fadd", R("f3")), Jmp("0x110")})});
        // On the path entry -> return, f1 is still the caller's value.
        const ir::IrFunction backEdge =
            Function("0x100", {Block("0x100", {Cmp(0, R("r3"), C(0)), Br("0x110", "0x120")}),
                               Block("0x110", {psqL, Jmp("0x100")}),
                               Block("0x120", {Ret()})});
        // Block 0x100 is the entry though it is listed last; it loads a paired f1, and the loop
        // body writes only f2, so both the first arrival and the back edge bring a paired f1 to
        // the return.
        if (!Infer(entryLast)) std::_Exit(3);
        // Here the entry's f1 comes from a scalar fadd, and the loop never rewrites f1, so the
        // return must not be called paired.
        if (Infer(entryLastScalar)) std::_Exit(3);
        // The path 0x100 -> 0x120 returns with the caller's f1, which is not known paired, so the
        // answer is false although 0x110 loads a paired value and loops back.
        if (Infer(backEdge)) std::_Exit(3);
    });
}

// The same paired load is judged only for floating returns: true for Float, which the table rows
// use, and for Double, but false for Int32 and Void.
TEST(PairedReturnInferenceTest, OnlyFloatReturns) {
    const ir::IrFunction function = OneBlock({Call("f1", "PPC_PsqL", {R("r3"), C(0), C(0)})});
    EXPECT_TRUE(Infer(function, ValueRepresentation::Double()));
    EXPECT_FALSE(Infer(function, ValueRepresentation::Int32()));
    EXPECT_FALSE(Infer(function, ValueRepresentation::Void()));
}

}  // namespace
