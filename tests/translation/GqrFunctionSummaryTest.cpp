// The compact GQR summary of small SSA functions: write masks, callees, unknown calls, variable
// numbering and the shape of the summary instructions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/translation/GqrFunctionSummary.h"
#include "translation/GqrIrBuilders.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::translation::testing::gqr;
using translation::GqrBinaryOperation;
using translation::GqrFunctionSummary;
using translation::GqrSummaryInstruction;
using translation::GqrSummaryOperation;
using translation::GqrSummaryValue;

struct SummaryCase {
    std::string Name;
    std::vector<ir::IrInstruction> Body;
    std::uint8_t DirectWriteMask = 0;
    std::vector<std::uint32_t> Callees;
    bool HasUnknownCall = false;
    std::vector<GqrSummaryOperation> Operations;  // of the one block
};

TEST(GqrFunctionSummaryTest, WritesCalleesAndUnknownCalls) {
    using Op = GqrSummaryOperation;
    const std::vector<SummaryCase> cases = {
        {"constant into gqr4", {Assign("r3_1", C(6)), Assign("gqr4_1", R("r3_1"))}, 0x10, {}, false,
         {Op::Assign, Op::Assign}},
        {"plain register name", {Assign("GQR7", C(1))}, 0x80, {}, false, {Op::Assign}},
        {"binary into a gqr version is no write", {Binary("gqr3_4", R("r3_1"), "add", C(0))}, 0x00, {}, false,
         {Op::Binary}},
        {"same address twice, one callee", {CallTo(0x80002000), Call("func_80001800"), CallTo(0x80002000)}, 0x00,
         {0x80001800, 0x80002000}, false, {Op::GuestCall, Op::GuestCall, Op::GuestCall}},
        {"func_ name that is no address", {Call("func_zz"), Call("0x80002000")}, 0x00, {0x80002000}, true,
         {Op::GuestCall, Op::GuestCall}},
        {"indirect call", {IndirectCall()}, 0x00, {}, true, {Op::IndirectCall}},
        // bctr without a recovered table: a tail call through a pointer.
        {"computed jump", {ir::IrIndirectJump{R("ctr_1")}}, 0x00, {}, true, {Op::IndirectCall}},
        {"helper without result leaves nothing", {Call("PPC_Mftb"), Call("PPC_Cntlzw", " ")}, 0x00, {}, false, {}},
        // Kills of values that cannot reach a GQR are left out like their other definitions.
        {"helper result and load are kills", {Call("PPC_Cntlzw", "gqr4_1"), Load("gqr5_2"), Call("PPC_Cntlzw", "r4_1"),
                                              Load("r5_1")}, 0x00, {}, false, {Op::Kill, Op::Kill}},
        // Helpers that may change GQRs write them as the function's own writes, as the local
        // propagation has them: the system call and any helper with boundary flags (or unknown to
        // the effect catalog) all of them and every other fact, an mtspr the one its SPR names.
        {"system call", {Call("OSSystemCall")}, 0xFF, {}, false, {Op::Fence}},
        {"helper unknown to the catalog", {Call("PPC_SomethingNew", "gqr3_1")}, 0xFF, {}, false, {Op::Fence, Op::Kill}},
        {"mtspr of gqr5", {ir::IrCall{"", "PPC_WriteSpr", ir::MakeIrValueList({C(917), R("r3_1")})}}, 0x20, {}, false,
         {Op::ForgetGqrs}},
        {"mtspr of an SPR that is no GQR", {ir::IrCall{"", "PPC_WriteSpr", ir::MakeIrValueList({C(1008), R("r3_1")})}},
         0x00, {}, false, {}},
        {"mtspr of an SPR that is not a constant",
         {ir::IrCall{"", "PPC_WriteSpr", ir::MakeIrValueList({R("r4_1"), R("r3_1")})}}, 0xFF, {}, false,
         {Op::ForgetGqrs}},
        {"everything else leaves nothing", {Store(), ir::IrComment{"x"},
                                            ir::IrSetCrField{0, R("r3_1"), C(0), false}},
         0x00, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto summary = GqrFunctionSummary::Create(Straight(c.Body));
        EXPECT_EQ(summary->DirectWriteMask(), c.DirectWriteMask);
        EXPECT_EQ(summary->Callees(), c.Callees);
        EXPECT_EQ(summary->HasUnknownCall(), c.HasUnknownCall);
        ASSERT_EQ(summary->BlockCount(), 1u);
        std::vector<GqrSummaryOperation> operations;
        for (const auto& instruction : summary->Block(0).Instructions) operations.push_back(instruction.Operation);
        EXPECT_EQ(operations, c.Operations);
    }
}

TEST(GqrFunctionSummaryTest, InstructionsAndVariableNumbers) {
    const auto summary = GqrFunctionSummary::Create(Straight({
        Assign("r3_1", C(-1)),                       // variable 8, constant 0xFFFFFFFF
        Binary("r3_2", R("r3_1"), "OR", C(4)),       // variable 9
        Assign("gqr2_1", R("r3_2")),                 // register 2 itself
        Binary("gqr5_3", R("gqr5"), "mulhw", R("R3_1")),  // 10 stands for gqr5; "R3_1" is 8
        CallTo(0x80002000),
    }));
    const auto instructions = summary->Block(0).Instructions;
    ASSERT_EQ(instructions.size(), 5u);
    EXPECT_EQ(instructions[0], GqrSummaryInstruction::Assign(8, GqrSummaryValue::OfConstant(0xFFFFFFFFu)));
    EXPECT_EQ(instructions[1], GqrSummaryInstruction::Binary(9, GqrSummaryValue::OfVariable(8),
                                                             GqrSummaryValue::OfConstant(4), GqrBinaryOperation::Or));
    EXPECT_EQ(instructions[2], GqrSummaryInstruction::Assign(2, GqrSummaryValue::OfVariable(9)));
    EXPECT_EQ(instructions[3], GqrSummaryInstruction::Binary(10, GqrSummaryValue::OfVariable(5),
                                                             GqrSummaryValue::OfVariable(8), GqrBinaryOperation::None));
    EXPECT_EQ(instructions[4], GqrSummaryInstruction::GuestCall(0x80002000, true));
    EXPECT_EQ(summary->VariableGqrIndices(), (std::vector<std::int8_t>{0, 1, 2, 3, 4, 5, 6, 7, -1, -1, 5}));
    EXPECT_EQ(summary->DirectWriteMask(), 0x04);
}

TEST(GqrFunctionSummaryTest, ParseBinaryOperations) {
    const std::vector<std::pair<std::string, GqrBinaryOperation>> cases = {
        {"add", GqrBinaryOperation::Add},      {"ADD_U", GqrBinaryOperation::Add},
        {"sub", GqrBinaryOperation::Subtract}, {"sub_u", GqrBinaryOperation::Subtract},
        {"or", GqrBinaryOperation::Or},        {"and", GqrBinaryOperation::And},
        {"xor", GqrBinaryOperation::Xor},      {"shl", GqrBinaryOperation::ShiftLeft},
        {"rotl", GqrBinaryOperation::RotateLeft}, {"shr", GqrBinaryOperation::ShiftRight},
        {"Shr_U", GqrBinaryOperation::ShiftRight}, {"sar", GqrBinaryOperation::None},
        {"mul", GqrBinaryOperation::None},     {"", GqrBinaryOperation::None},
    };
    for (const auto& [name, operation] : cases) EXPECT_EQ(GqrFunctionSummary::ParseBinary(name), operation) << name;
}

TEST(GqrFunctionSummaryTest, BlocksPredecessorsPhisAndEntry) {
    // The entry label names the third block; the phi names one label that is no block.
    const ir::IrFunction function{
        "func_80001000", "0x80001020",
        ir::MakeIrBlockList({
            Block("0x80001000", {Jump("0x80001010")}),
            Block("0x80001010", {Phi("gqr1_4", {{"0x80001000", "gqr1_2"}, {"0x80001020", "gqr1"}, {"0x8000FFFF", "r9_1"}}),
                                 Return()}),
            Block("0x80001020", {Branch("0x80001000", "0x80001010")}),
        })};
    const auto summary = GqrFunctionSummary::Create(function);
    EXPECT_EQ(summary->EntryBlock(), 2);
    ASSERT_EQ(summary->BlockCount(), 3u);
    const auto predecessors = [&](std::size_t b) {
        const auto list = summary->Block(b).Predecessors;
        return std::vector<std::int32_t>(list.begin(), list.end());
    };
    EXPECT_EQ(predecessors(0), std::vector<std::int32_t>{2});
    EXPECT_EQ(predecessors(1), (std::vector<std::int32_t>{0, 2}));
    EXPECT_TRUE(predecessors(2).empty());
    const auto& phi = summary->Block(1).Instructions[0];
    EXPECT_EQ(phi.Operation, GqrSummaryOperation::Phi);
    EXPECT_EQ(phi.Destination, 8);
    const auto sources = summary->PhiSources(phi);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0], (translation::GqrPhiSource{0, 9}));
    EXPECT_EQ(sources[1], (translation::GqrPhiSource{2, 1}));
    EXPECT_EQ(sources[2], (translation::GqrPhiSource{-1, 10}));
    EXPECT_EQ(summary->VariableGqrIndices(), (std::vector<std::int8_t>{0, 1, 2, 3, 4, 5, 6, 7, 1, 1, -1}));

    // No block carries the entry label: block 0 is the entry.
    const auto orphan = GqrFunctionSummary::Create(
        ir::IrFunction{"f", "0x90000000", ir::MakeIrBlockList({Block("0x80001000", {Return()})})});
    EXPECT_EQ(orphan->EntryBlock(), 0);
}

// Only definitions whose value can reach a GQR are kept, through any chain of copies, foldable
// operations and phis, in whatever order the chain is listed; an operation that does not fold
// passes nothing on, so what it reads is left out. A kept instruction reads the same variables.
TEST(GqrFunctionSummaryTest, KeepsOnlyDefinitionsThatCanReachAGqr) {
    using Op = GqrSummaryOperation;
    struct KeptInstruction {
        Op Operation;
        std::int32_t Destination;
        std::vector<std::int32_t> Reads;  // variables of Left and Right, or the phi's sources
        bool operator==(const KeptInstruction&) const = default;
    };
    struct CutCase {
        std::string Name;
        std::vector<ir::IrInstruction> Body;
        std::vector<KeptInstruction> Kept;
    };
    // Variable numbers count from 8 in order of first appearance.
    const std::vector<CutCase> cases = {
        {"a chain into a gqr, in order",
         {Assign("r3_1", C(5)), Binary("r3_2", R("r3_1"), "add", C(1)), Assign("gqr2_1", R("r3_2"))},
         {{Op::Assign, 8, {}}, {Op::Binary, 9, {8}}, {Op::Assign, 2, {9}}}},
        {"the same chain listed backwards",
         {Assign("gqr2_1", R("r3_2")), Binary("r3_2", R("r3_1"), "add", C(1)), Assign("r3_1", C(5))},
         {{Op::Assign, 2, {8}}, {Op::Binary, 8, {9}}, {Op::Assign, 9, {}}}},
        {"through a phi into a gqr version, after a phi that is left out",
         {Phi("r9_2", {{"0x80001000", "r9_1"}}), Assign("r4_1", C(3)), Phi("gqr6_2", {{"0x80001000", "r4_1"}})},
         {{Op::Assign, 10, {}}, {Op::Phi, 11, {10}}}},
        {"through a phi that reads itself",
         {Assign("r4_1", C(3)), Phi("r4_2", {{"0x80001000", "r4_1"}, {"0x80002000", "r4_2"}}),
          Assign("gqr1_1", R("r4_2"))},
         {{Op::Assign, 8, {}}, {Op::Phi, 9, {8, 9}}, {Op::Assign, 1, {9}}}},
        {"a chain that reaches no gqr",
         {Assign("r5_1", C(7)), Binary("r5_2", R("r5_1"), "add", C(1)), Load("r6_1"), Assign("r6_2", R("gqr1"))}, {}},
        {"an operation that does not fold reads nothing",
         {Assign("r6_1", C(3)), Binary("gqr1_2", R("r6_1"), "mulhw", C(2))}, {{Op::Binary, 9, {8}}}},
        {"a kill of a gqr version stays", {Assign("r7_1", C(1)), Load("gqr7_3")}, {{Op::Kill, 9, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto summary = GqrFunctionSummary::Create(Straight(c.Body));
        std::vector<KeptInstruction> kept;
        for (const auto& instruction : summary->Block(0).Instructions) {
            KeptInstruction k{instruction.Operation, instruction.Destination, {}};
            for (const auto& source : summary->PhiSources(instruction)) k.Reads.push_back(source.Variable);
            for (const auto& value : {instruction.Left, instruction.Right}) {
                if (value.Kind == GqrSummaryValue::VariableKind) k.Reads.push_back(value.Variable);
            }
            kept.push_back(std::move(k));
        }
        EXPECT_EQ(kept, c.Kept);
    }
}

}  // namespace
