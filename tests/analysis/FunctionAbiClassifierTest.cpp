/*
 * Tests how a function's return representation is inferred. RepresentationClassifier first types
 * the function's names. InferReturnRepresentation then takes explicit return values when any
 * exist; otherwise it searches backward from each return for the last definition of r3, r4 or f1,
 * letting only epilogue work sit between a float definition and the return.
 * MergeReturnRepresentations combines the results of several returns. Further tests cover a seeded
 * environment, duplicate labels, a very long block chain, SSA conversion output, and the
 * classification record's text, equality and hash.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/representation/FunctionAbiClassifier.h"
#include "core/analysis/representation/RepresentationClassifier.h"
#include "core/analysis/ssa/SsaTransformer.h"

namespace {

using namespace kavrel::testing::irb;
using kavrel::core::analysis::representation::FunctionAbiClassification;
using kavrel::core::analysis::representation::FunctionAbiClassifier;
using kavrel::core::analysis::representation::RepresentationClassifier;
using kavrel::core::analysis::representation::RepresentationEnvironment;
using kavrel::core::analysis::ssa::SsaTransformer;
using kavrel::core::analysis::representation::ValueRepresentation;
using VR = ValueRepresentation;

// An 8-byte load, which the cases expect to make its destination UInt64, where the plain Load
// gives UInt32.
ir::IrInstruction Load8(std::string destination) {
    return ir::IrLoad{std::move(destination), ir::IrAddress{"r31_1", 0}, 8};
}
// An fadd of two float registers; the cases expect its destination to be Double.
ir::IrInstruction FloatOp(std::string destination) { return Bin(std::move(destination), R("f2_0"), "fadd", R("f3_0")); }
// A guest instruction trace, which counts as epilogue work in F1ThenEpilogueThenReturn.
ir::IrInstruction Trace() { return ir::IrTracePpc{0x80003000, "blr", "0x4E800020"}; }

struct ReturnCase {
    std::string Name;
    std::vector<ir::IrBasicBlock> Blocks;
    VR Expected;
};

// Prints only the case name in gtest messages.
void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.Name; }

// Each case's entry is its first block. For r3 and r4 the last definition before the return
// decides. After an f1 definition only epilogue work may follow: adjusting r1, loads based on r1
// in either letter case, moving into lr, notes, traces and an unconditional jump. A store, a call,
// a load from another base, a phi, a conditional branch or a fall-through disqualifies f1. The
// search then falls back to an earlier r3 in the block or to a predecessor.
std::vector<ReturnCase> ReturnCases() {
    // Two exits, one through r3 and one through f1, merge to Int32. An explicit constant counts as
    // Int32, and any explicit return replaces the implicit search. A loop with no definition still
    // ends, as Void.
    return {
        {"LoadIntoR3ThenReturn", {Block("0x10", {Load("r3_1", "r31_0"), Ret()})}, VR::UInt32()},
        {"EightByteLoadWidensR3", {Block("0x10", {Load8("r3_1"), Ret()})}, VR::UInt64()},
        {"R4Counts", {Block("0x10", {Load8("r4_1"), Ret()})}, VR::UInt64()},
        {"F1ThenEpilogueThenReturn",
         {Block("0x10", {FloatOp("f1_1"), Bin("r1_2", R("r1_1"), "add", C(32)), Load("r31_2", "r1_2", -4),
                         Load("r0_1", "r1_2", 4), Assign("lr_1", R("r0_1")), Note(), Trace(), Ret()})},
         VR::Double()},
        {"F1ThenStoreDoesNotCount",
         {Block("0x10", {FloatOp("f1_1"), Store("r1_1", R("f1_1"), 8), Ret()})}, VR::Void()},
        {"F1ThenStoreFallsBackToEarlierR3",
         {Block("0x10", {Load("r3_1", "r31_0"), FloatOp("f1_1"), Store("r1_1", R("f1_1"), 8), Ret()})}, VR::UInt32()},
        {"F1ThenCallDoesNotCount", {Block("0x10", {FloatOp("f1_1"), Call("", "PPC_Helper"), Ret()})}, VR::Void()},
        {"F1ThenLoadFromNonStackBaseDoesNotCount",
         {Block("0x10", {FloatOp("f1_1"), Load("r31_2", "r30_1", 8), Ret()})}, VR::Void()},
        {"F1ThenLoadFromUpperCaseR1Counts", {Block("0x10", {FloatOp("f1_1"), Load("r31_2", "R1_1", 8), Ret()})}, VR::Double()},
        {"F1FallsBackToPredecessorWhenDisqualified",
         {Block("0x10", {Load("r3_1", "r31_0")}), Block("0x20", {FloatOp("f1_1"), Store("r31_0", C(0)), Ret()})},
         VR::UInt32()},
        {"LastDefinitionInTheBlockWins", {Block("0x10", {FloatOp("f1_1"), Load("r3_1", "r31_0"), Ret()})}, VR::UInt32()},
        {"LastDefinitionInTheBlockWinsForF1", {Block("0x10", {Load("r3_1", "r31_0"), FloatOp("f1_1"), Ret()})}, VR::Double()},
        {"F1BeforeAJumpToTheReturnCounts",
         {Block("0x10", {FloatOp("f1_1"), Note(), Jmp("0x20")}), Block("0x20", {Ret()})}, VR::Double()},
        {"F1JustBeforeAJumpCounts", {Block("0x10", {FloatOp("f1_1"), Jmp("0x20")}), Block("0x20", {Ret()})}, VR::Double()},
        {"F1BeforeAConditionalBranchNeverCounts",
         {Block("0x10", {FloatOp("f1_1"), Cmp(0, R("r3_0"), C(0)), Br("0x20", "0x30")}), Block("0x20", {Ret()}),
          Block("0x30", {Ret()})},
         VR::Void()},
        {"F1InABlockThatFallsThroughNeverCounts",
         {Block("0x10", {FloatOp("f1_1")}), Block("0x20", {Ret()})}, VR::Void()},
        {"F1ThenPhiDoesNotCount",
         {Block("0x10", {FloatOp("f1_1"), ir::IrPhi{"r5_1", ir::MakeIrPhiSources({{"0x10", "r5_0"}})}, Ret()})},
         VR::Void()},
        {"ExitsThroughR3AndF1GiveInt32",
         {Block("0x10", {Cmp(0, R("r5_0"), C(0)), Br("0x20", "0x30")}), Block("0x20", {Load("r3_1", "r31_0"), Ret()}),
          Block("0x30", {FloatOp("f1_1"), Ret()})},
         VR::Int32()},
        {"TwoExitsThroughR3", {Block("0x10", {Br("0x20", "0x30")}), Block("0x20", {Load("r3_1", "r31_0"), Ret()}),
                              Block("0x30", {Assign("r3_2", R("r4_0")), Ret()})},
         VR::UInt32()},
        {"NoDefinitionIsVoid", {Block("0x10", {Store("r1_0", R("r3_0"), 8), Call("", "0x80001000"), Ret()})}, VR::Void()},
        {"CallIntoR3Counts", {Block("0x10", {Call("r3_1", "0x80001000"), Ret()})}, VR::UInt32()},
        {"BothPredecessorsWriteR3",
         {Block("0x10", {Br("0x20", "0x30")}), Block("0x20", {Assign("r3_1", C(1)), Jmp("0x40")}),
          Block("0x30", {Assign("r3_2", C(2)), Jmp("0x40")}), Block("0x40", {Ret()})},
         VR::UInt32()},
        // Predecessors are searched in block order: r4 (UInt64) is found before r3 (UInt32).
        {"FirstFoundNonFloatWins",
         {Block("0x10", {Br("0x20", "0x30")}), Block("0x20", {Load8("r4_1"), Jmp("0x40")}),
          Block("0x30", {Load("r3_1", "r31_0"), Jmp("0x40")}), Block("0x40", {Ret()})},
         VR::UInt64()},
        {"FirstFoundNonFloatWinsInOtherOrder",
         {Block("0x10", {Br("0x20", "0x30")}), Block("0x20", {Load("r3_1", "r31_0"), Jmp("0x40")}),
          Block("0x30", {Load8("r4_1"), Jmp("0x40")}), Block("0x40", {Ret()})},
         VR::UInt32()},
        {"LoopWithoutDefinitionsTerminates",
         {Block("0x10", {Jmp("0x20")}), Block("0x20", {Note(), Br("0x20", "0x30")}), Block("0x30", {Br("0x10", "0x40")}),
          Block("0x40", {Ret()})},
         VR::Void()},
        {"LoopAroundADefinition",
         {Block("0x10", {Jmp("0x20")}), Block("0x20", {Br("0x30", "0x40")}), Block("0x30", {Load("r3_1", "r31_0"), Jmp("0x20")}),
          Block("0x40", {Ret()})},
         VR::UInt32()},
        {"ExplicitConstantReturn", {Block("0x10", {Load8("r3_1"), Ret(C(0))})}, VR::Int32()},
        {"ExplicitRegisterAndConstantReturns",
         {Block("0x10", {Load8("r3_1"), Br("0x20", "0x30")}), Block("0x20", {Ret(R("r3_1"))}), Block("0x30", {Ret(C(1))})},
         VR::UInt64()},
        {"ExplicitFloatAndConstantReturnsGiveInt32",
         {Block("0x10", {Br("0x20", "0x30")}), Block("0x20", {Ret(R("f1_0"))}), Block("0x30", {Ret(C(1))})}, VR::Int32()},
        // An explicit value anywhere decides, even outside a block's last position.
        {"ExplicitReturnOverridesImplicitSearch",
         {Block("0x10", {FloatOp("f1_1"), Ret(R("r3_0")), Ret()})}, VR::UInt32()},
        {"ExplicitReturnOfANonRegisterValueIsInt32",
         {Block("0x10", {ir::IrReturn{ir::IrValue::Make("other", std::nullopt, std::nullopt)}})}, VR::Int32()},
    };
}

class FunctionAbiClassifierCases : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(FunctionAbiClassifierCases, InfersTheReturnRepresentation) {
    const ReturnCase& c = GetParam();
    // The first block's label serves as entry. The environment comes from the real classifier, so
    // each register name carries its inferred type.
    const ir::IrFunction function = Function(c.Blocks.front().Label, c.Blocks);
    const RepresentationEnvironment environment = RepresentationClassifier().Classify(function);
    EXPECT_EQ(FunctionAbiClassifier::InferReturnRepresentation(function, environment), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FunctionAbiClassifierCases, ::testing::ValuesIn(ReturnCases()),
                         [](const auto& info) { return info.param.Name; });

TEST(FunctionAbiClassifierTest, MergeReturnRepresentations) {
    struct Case {
        std::vector<VR> Input;
        VR Expected;
    };
    // Empty input gives Void. Values all integer or all float keep the first one's representation:
    // UInt32 then Int32 gives UInt32, and Float then Double gives Float. Any mix of float and
    // non-float, Void included, gives Int32. Unknown first gives Unknown.
    const std::vector<Case> cases = {
        {{}, VR::Void()},
        {{VR::UInt32()}, VR::UInt32()},
        {{VR::UInt32(), VR::UInt32()}, VR::UInt32()},
        {{VR::Double(), VR::Double()}, VR::Double()},
        {{VR::UInt32(), VR::Int32()}, VR::UInt32()},
        {{VR::Int32(), VR::UInt64()}, VR::Int32()},
        {{VR::Double(), VR::Float()}, VR::Double()},
        {{VR::Float(), VR::Double()}, VR::Float()},
        {{VR::UInt32(), VR::Double()}, VR::Int32()},
        {{VR::Double(), VR::UInt32(), VR::Double()}, VR::Int32()},
        {{VR::Unknown(), VR::UInt32()}, VR::Unknown()},
        {{VR::Void(), VR::Float()}, VR::Int32()},
        {{VR::UInt64(), VR::UInt64(), VR::Double()}, VR::Int32()},
    };
    for (const Case& c : cases) {
        std::string text;
        // The input names go into the failure message, since these cases carry no label.
        for (const VR& v : c.Input) text += v.Name + " ";
        EXPECT_EQ(FunctionAbiClassifier::MergeReturnRepresentations(c.Input), c.Expected) << text;
    }
}

// The environment decides the representation of each register found.
TEST(FunctionAbiClassifierTest, UsesTheGivenEnvironment) {
    // Both returns define f1 by fadd, so the result follows how the environment types f1.
    const ir::IrFunction function =
        Function("0x10", {Block("0x10", {Br("0x20", "0x30")}), Block("0x20", {FloatOp("f1_1"), Ret()}),
                          Block("0x30", {FloatOp("f1_2"), Ret()})});
    RepresentationEnvironment environment;
    // An empty environment still gives Double for the two fadd results.
    EXPECT_EQ(FunctionAbiClassifier::InferReturnRepresentation(function, environment), VR::Double());
    // A seed keyed by the base name f1 turns both f1_1 and f1_2 into Float.
    const RepresentationEnvironment seeded({{"f1", VR::Float()}});
    EXPECT_EQ(FunctionAbiClassifier::InferReturnRepresentation(function, seeded), VR::Float());
}

TEST(FunctionAbiClassifierTest, DuplicateLabelsFailOnlyWhenTheGraphIsNeeded) {
    // 0x10 and 0X10 count as the same label, so the implicit search, which builds the graph,
    // throws.
    const ir::IrFunction implicit = Function("0x10", {Block("0x10", {Ret()}), Block("0X10", {Ret()})});
    EXPECT_THROW(FunctionAbiClassifier::InferReturnRepresentation(implicit, RepresentationEnvironment()),
                 kavrel::core::DuplicateKeyError);
    // With an explicit return the graph is never needed, and the constant gives Int32 despite the
    // duplicate labels.
    const ir::IrFunction explicitReturn = Function("0x10", {Block("0x10", {Ret(C(1))}), Block("0X10", {Ret()})});
    EXPECT_EQ(FunctionAbiClassifier::InferReturnRepresentation(explicitReturn, RepresentationEnvironment()), VR::Int32());
}

// A long chain of blocks between the only definition and the return: the backward search must
// not depend on the depth of the native stack.
TEST(FunctionAbiClassifierTest, LongPredecessorChain) {
    // 50000 blocks: b0 defines r3 and each later block only jumps to the next, so the search walks
    // 49999 blocks back from the return.
    constexpr int count = 50000;
    std::vector<ir::IrBasicBlock> blocks;
    blocks.reserve(count);
    blocks.push_back(Block("b0", {Load("r3_1", "r31_0"), Jmp("b1")}));
    for (int i = 1; i + 1 < count; ++i) {
        blocks.push_back(Block("b" + std::to_string(i), {Note(), Jmp("b" + std::to_string(i + 1))}));
    }
    blocks.push_back(Block("b" + std::to_string(count - 1), {Ret()}));
    const ir::IrFunction function = Function("b0", std::move(blocks));
    EXPECT_EQ(FunctionAbiClassifier::InferReturnRepresentation(function, RepresentationEnvironment()), VR::UInt32());
}

// The same analyses on the output of SSA conversion, whose names carry versions.
TEST(FunctionAbiClassifierTest, ClassifiesAFunctionAfterSsaConversion) {
    // Names here carry no version; conversion adds versions. r1 is lowered on entry and raised
    // again before the return.
    const ir::IrFunction lifted = Function(
        "0x10", {Block("0x10", {Bin("r1", R("r1"), "add", C(-32)), Cmp(0, R("r3"), C(0)), Br("0x20", "0x30")}),
                 Block("0x20", {Bin("f1", R("f2"), "fmul", R("f3")), Jmp("0x40")}),
                 Block("0x30", {Load("f1", "r1", 8), Jmp("0x40")}),
                 Block("0x40", {Bin("r1", R("r1"), "add", C(32)), Ret()})});
    const ir::IrFunction ssa = SsaTransformer().Convert(lifted).Function;
    const RepresentationEnvironment environment = RepresentationClassifier().Classify(ssa);
    // The return block only holds a phi of f1 followed by the frame pop: the phi is a definition,
    // and nothing but epilogue work separates it from the return.
    EXPECT_EQ(FunctionAbiClassifier::InferReturnRepresentation(ssa, environment), VR::Double());
    // The environment also types the phi's name at the join, f1_3, as Double.
    EXPECT_EQ(environment.Get("f1_3"), VR::Double());
}

TEST(FunctionAbiClassificationTest, RecordTextEqualityAndHash) {
    const FunctionAbiClassification a{"func_80003100", VR::Void()};
    // The text form spells booleans as False and nests the representation's own text.
    EXPECT_EQ(a.ToString(),
              "FunctionAbiClassification { Name = func_80003100, ReturnRepresentation = ValueRepresentation { Name = "
              "void, Size = 0, IsFloat = False } }");
    // A record built from the literal void fields equals one built from Void() and hashes alike.
    const FunctionAbiClassification b{"func_80003100", VR{"void", 0, false}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FunctionAbiClassification>{}(a), std::hash<FunctionAbiClassification>{}(b));
    EXPECT_NE(a, (FunctionAbiClassification{"func_80003100", VR::Unknown()}));
    // Names compare with case: FUNC_80003100 differs from func_80003100.
    EXPECT_NE(a, (FunctionAbiClassification{"FUNC_80003100", VR::Void()}));
}

}  // namespace
