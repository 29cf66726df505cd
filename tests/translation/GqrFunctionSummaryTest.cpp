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
        {"helper result and load are kills", {Call("PPC_Cntlzw", "r4_1"), Load("r5_1")}, 0x00, {}, false,
         {Op::Kill, Op::Kill}},
        // Helpers that may change GQRs write them as the function's own writes, as the local
        // propagation has them: the system call and any helper with boundary flags (or unknown to
        // the effect catalog) all of them and every other fact, an mtspr the one its SPR names.
        {"system call", {Call("OSSystemCall")}, 0xFF, {}, false, {Op::Fence}},
        {"helper unknown to the catalog", {Call("PPC_SomethingNew", "r3_1")}, 0xFF, {}, false, {Op::Fence, Op::Kill}},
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
        ASSERT_EQ(summary->Blocks().size(), 1u);
        std::vector<GqrSummaryOperation> operations;
        for (const auto& instruction : *summary->Blocks()[0].Instructions) operations.push_back(instruction.Operation);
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
    const auto& instructions = *summary->Blocks()[0].Instructions;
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
    ASSERT_EQ(summary->Blocks().size(), 3u);
    EXPECT_EQ(*summary->Blocks()[0].Predecessors, std::vector<std::int32_t>{2});
    EXPECT_EQ(*summary->Blocks()[1].Predecessors, (std::vector<std::int32_t>{0, 2}));
    EXPECT_TRUE(summary->Blocks()[2].Predecessors->empty());
    const auto& phi = (*summary->Blocks()[1].Instructions)[0];
    EXPECT_EQ(phi.Operation, GqrSummaryOperation::Phi);
    EXPECT_EQ(phi.Destination, 8);
    ASSERT_EQ(phi.PhiSources->size(), 3u);
    EXPECT_EQ((*phi.PhiSources)[0], (translation::GqrPhiSource{0, 9}));
    EXPECT_EQ((*phi.PhiSources)[1], (translation::GqrPhiSource{2, 1}));
    EXPECT_EQ((*phi.PhiSources)[2], (translation::GqrPhiSource{-1, 10}));
    EXPECT_EQ(summary->VariableGqrIndices(), (std::vector<std::int8_t>{0, 1, 2, 3, 4, 5, 6, 7, 1, 1, -1}));

    // No block carries the entry label: block 0 is the entry.
    const auto orphan = GqrFunctionSummary::Create(
        ir::IrFunction{"f", "0x90000000", ir::MakeIrBlockList({Block("0x80001000", {Return()})})});
    EXPECT_EQ(orphan->EntryBlock(), 0);
}

}  // namespace
