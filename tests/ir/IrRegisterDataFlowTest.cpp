/*
 * Checks which register names each IR instruction reads (uses) and writes (definitions), in
 * visiting order with repeats kept. A shared case table drives one test. That test compares both
 * the owning Uses/Definitions vectors and the ForEachUse/ForEachDefinition callbacks against the
 * same expected lists, and it fails when any instruction kind has no row. Smaller tests pin the
 * decimal text of numbered names at the ends of their integer ranges and the operand test
 * TryRegister. A last test checks that the callback visitors make no heap allocation while the
 * owning forms do.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/IrText.h"
#include "ir/AllocationCounter.h"

namespace kavrel::core::ir {
namespace {

using Names = std::vector<std::string>;

// Shorthand operand builders so each table row fits on one line.
IrValue FlowReg(const char* name) { return IrValue::Register(name); }
IrValue FlowImm(std::int64_t value) { return IrValue::Imm(value); }

// One row holds the instruction plus the exact names expected from each query, in order, so a
// register read twice (both IrBinary operands "r4") appears twice.
struct DataFlowCase {
    const char* Name;
    IrInstruction Instruction;
    Names Uses;
    Names Definitions;
};

// Returns the rows by value; the allocation test builds them once before it starts counting.
std::vector<DataFlowCase> Cases() {
    // This value's kind is spelled "Register" with a capital letter, and the row using it expects
    // no use, so the kind comparison is case-sensitive.
    const IrValue otherKind = IrValue::Make("Register", std::string("r9"), std::nullopt);
    // The rows encode these rules. Only a register operand with a non-empty name is a use. An
    // IrBinary destination is reported verbatim even when blank, while an IrCall destination made
    // of blanks is not. A guest call reports the 21 ABI argument registers r3–r10 and f1–f13. A
    // CR-field set also reads xer and defines "cr" plus the field number. A resolved paired-single
    // access reads "gqr" plus its index except when the GQR value is known and the guard flag is
    // false. A raw branch reports nothing even when its text names a register.
    return {
        {"assign register", IrAssign{"r3", FlowReg("r4")}, {"r4"}, {"r3"}},
        {"assign constant", IrAssign{"r3", FlowImm(4)}, {}, {"r3"}},
        {"assign other kind", IrAssign{"r3", otherKind}, {}, {"r3"}},
        {"assign empty register name", IrAssign{"r3", FlowReg("")}, {}, {"r3"}},
        {"assign absent register name", IrAssign{"r3", IrValue::Make("register", std::nullopt, 1)}, {}, {"r3"}},
        {"binary same register twice", IrBinary{"r3", FlowReg("r4"), FlowReg("r4"), "add"}, {"r4", "r4"}, {"r3"}},
        {"binary constant right", IrBinary{"r3", FlowReg("r4"), FlowImm(1), "shl"}, {"r4"}, {"r3"}},
        {"binary blank destination kept", IrBinary{" ", FlowReg("r4"), FlowReg("r5"), "or"}, {"r4", "r5"}, {" "}},
        {"load", IrLoad{"r3_ea", IrAddress{"r1_5", 8}, 4}, {"r1_5"}, {"r3_ea"}},
        {"load empty base kept", IrLoad{"r3", IrAddress{"", 8}, 4}, {""}, {"r3"}},
        {"store", IrStore{IrAddress{"r1", -4}, FlowReg("r31"), 4}, {"r1", "r31"}, {}},
        {"store constant", IrStore{IrAddress{"addr_stw_80000000_loc", 0}, FlowImm(0), 4}, {"addr_stw_80000000_loc"}, {}},
        {"call helper without result",
         IrCall{"", "PPC_Helper", MakeIrValueList({FlowReg("r3"), FlowImm(0)})}, {"r3"}, {}},
        {"call with result", IrCall{"f1", "PPC_Frsqrte", MakeIrValueList({FlowReg("f2")})}, {"f2"}, {"f1"}},
        {"call blank destination", IrCall{" \t", "PPC_X", EmptyIrValueList()}, {}, {}},
        {"guest call",
         IrCall{"", "0x80001000", AbiCallArguments()},
         {"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10",
          "f11", "f12", "f13"},
         {}},
        {"indirect call", IrIndirectCall{"r3", FlowReg("ctr"), MakeIrValueList({FlowReg("r3"), FlowImm(2), FlowReg("f1")})},
         {"ctr", "r3", "f1"}, {"r3"}},
        {"indirect call constant target", IrIndirectCall{"", FlowImm(0x80000000LL), EmptyIrValueList()}, {}, {}},
        {"set cr field", IrSetCrField{6, FlowReg("r3"), FlowImm(0), false}, {"r3", "xer"}, {"cr6"}},
        {"set cr field two registers", IrSetCrField{0, FlowReg("r3"), FlowReg("r4"), true}, {"r3", "r4", "xer"}, {"cr0"}},
        {"phi", IrPhi{"r3_3", MakeIrPhiSources({{"0x80000010", "r3_1"}, {"0x80000000", "r3_2"}})},
         {"r3_1", "r3_2"}, {"r3_3"}},
        {"branch on cr0", IrBranch{"beq", "0x80000010", "0x80000014", "cr0"}, {"cr0"}, {}},
        {"branch on ctr", IrBranch{"bdnz", "0x80000010", "0x80000014", "ctr"}, {"ctr"}, {}},
        {"branch on versioned cr", IrBranch{"bne", "a", "b", "cr1_4"}, {"cr1_4"}, {}},
        {"raw branch", IrBranch{"raw", "a", "b", "(ctx->cr & 0x1) != 0"}, {}, {}},
        {"raw branch naming a register", IrBranch{"raw", "a", "b", "cr0 "}, {}, {}},
        {"jump", IrJump{"0x80000010"}, {}, {}},
        {"indirect jump", IrIndirectJump{FlowReg("ctr")}, {"ctr"}, {}},
        {"jump table", IrJumpTable{"ctr", MakeIrJumpTableCaseList({{0x80000010u, "0x80000010"}})}, {"ctr"}, {}},
        {"return without value", IrReturn{}, {}, {}},
        {"return register", IrReturn{FlowReg("r3")}, {"r3"}, {}},
        {"return constant", IrReturn{FlowImm(1)}, {}, {}},
        {"comment", IrComment{"r3"}, {}, {}},
        {"trace", IrTracePpc{0x80000000u, "addi r3, r3, 1", "0x38630001"}, {}, {}},
        {"undefined", IrUndefined{0x80000000u, 0u, "opc_0", std::string("bad")}, {}, {}},
        {"resolve range", IrResolveGuestMemoryRange{"range0", FlowReg("r1"), -8, 16, true, true}, {"r1"}, {"range0"}},
        {"resolve range constant base", IrResolveGuestMemoryRange{"range0", FlowImm(0), 0, 4, true, false}, {}, {"range0"}},
        {"resolved load", IrResolvedLoad{"r3", "range0", IrAddress{"r1", 8}, 16, 4}, {"r1"}, {"r3"}},
        {"resolved store", IrResolvedStore{"range0", IrAddress{"r1", 8}, 16, FlowReg("r3"), 4}, {"r1", "r3"}, {}},
        {"psq load unknown gqr", IrResolvedPsqLoad{"f1", "range0", FlowReg("r5"), 0, 0, 2, std::nullopt, false},
         {"r5", "gqr2"}, {"f1"}},
        {"psq load unknown gqr guarded flag", IrResolvedPsqLoad{"f1", "range0", FlowReg("r5"), 0, 0, 2, std::nullopt, true},
         {"r5", "gqr2"}, {"f1"}},
        {"psq load known guarded gqr", IrResolvedPsqLoad{"f1", "range0", FlowReg("r5"), 0, 0, 2, 0x00040004u, true},
         {"r5", "gqr2"}, {"f1"}},
        {"psq load known unguarded gqr", IrResolvedPsqLoad{"f1", "range0", FlowReg("r5"), 0, 0, 2, 0x00040004u, false},
         {"r5"}, {"f1"}},
        {"psq store unknown gqr", IrResolvedPsqStore{"range0", FlowReg("r5"), 0, FlowReg("f1"), 1, 7, std::nullopt, false},
         {"r5", "f1", "gqr7"}, {}},
        {"psq store known unguarded gqr", IrResolvedPsqStore{"range0", FlowImm(0), 0, FlowReg("f1"), 1, 7, 0u, false}, {"f1"}, {}},
        {"load pair", IrResolvedLoadPair{"r3", "r4", "range0", IrAddress{"r1", 8}, IrAddress{"r2", 12}, 8, 4, false},
         {"r1", "r2"}, {"r3", "r4"}},
        {"store pair",
         IrResolvedStorePair{"range0", IrAddress{"r1", 8}, IrAddress{"r1", 12}, 8, FlowReg("r3"), FlowImm(0), 4, false},
         {"r1", "r1", "r3"}, {}},
    };
}

TEST(IrRegisterDataFlowTest, UsesAndDefinitionsByRecordKind) {
    // One flag per instruction kind, indexed by the variant's alternative index; the loop at the
    // end casts each index back to IrInstructionKind for its message, treating the two numberings
    // as the same.
    std::vector<bool> kindsSeen(IrInstructionKindCount, false);
    for (const DataFlowCase& c : Cases()) {
        // On failure, gtest prefixes each message with the case name and the instruction's text
        // form.
        SCOPED_TRACE(std::string(c.Name) + ": " + ToString(c.Instruction));
        kindsSeen[c.Instruction.index()] = true;
        // The owning forms return vectors of strings that outlive the instruction.
        EXPECT_EQ(IrRegisterDataFlow::Uses(c.Instruction), c.Uses);
        EXPECT_EQ(IrRegisterDataFlow::Definitions(c.Instruction), c.Definitions);
        // The visitors yield the same sequences.
        Names uses;
        Names definitions;
        // The visitors pass string_views, and each is copied into a string at once so these lists
        // can be compared with the owning results.
        IrRegisterDataFlow::ForEachUse(c.Instruction, [&](std::string_view name) { uses.emplace_back(name); });
        IrRegisterDataFlow::ForEachDefinition(c.Instruction,
                                              [&](std::string_view name) { definitions.emplace_back(name); });
        EXPECT_EQ(uses, c.Uses);
        EXPECT_EQ(definitions, c.Definitions);
    }
    // A new instruction kind added without a row in Cases fails here, naming the kind.
    for (std::size_t kind = 0; kind < kindsSeen.size(); ++kind) {
        EXPECT_TRUE(kindsSeen[kind]) << "no case for " << TypeName(static_cast<IrInstructionKind>(kind));
    }
}

// The field number is the most negative int, spelled as an expression because 2147483648 does not
// fit in int, and the GQR index is the largest uint32; the expected names carry the full decimal
// value, sign included.
TEST(IrRegisterDataFlowTest, NumberedNamesCoverTheWholeRange) {
    EXPECT_EQ(IrRegisterDataFlow::Definitions(IrSetCrField{-2147483647 - 1, FlowImm(0), FlowImm(0), false}),
              Names{"cr-2147483648"});
    EXPECT_EQ(IrRegisterDataFlow::Uses(IrResolvedPsqLoad{"f1", "r", FlowImm(0), 0, 0, 4294967295u, std::nullopt, false}),
              Names{"gqr4294967295"});
}

// Only a value whose kind is exactly the lowercase "register" and whose name is non-empty yields a
// name; a "const" value that happens to carry a name is refused.
TEST(IrRegisterDataFlowTest, TryRegister) {
    EXPECT_EQ(IrRegisterDataFlow::TryRegister(FlowReg("r3")), std::optional<std::string_view>("r3"));
    EXPECT_EQ(IrRegisterDataFlow::TryRegister(FlowReg("")), std::nullopt);
    EXPECT_EQ(IrRegisterDataFlow::TryRegister(FlowImm(3)), std::nullopt);
    EXPECT_EQ(IrRegisterDataFlow::TryRegister(IrValue::Make("REGISTER", std::string("r3"), std::nullopt)),
              std::nullopt);
    EXPECT_EQ(IrRegisterDataFlow::TryRegister(IrValue::Make("const", std::string("r3"), 1)), std::nullopt);
}

TEST(IrRegisterDataFlowTest, VisitorsAllocateNothing) {
    // Built before the counter exists so the table's own allocations are not counted.
    const auto cases = Cases();
    std::size_t names = 0;
    std::size_t characters = 0;
    long allocations = 0;
    {
        kavrel::testing::ScopedAllocationCount counter;
        for (const DataFlowCase& c : cases) {
            IrRegisterDataFlow::ForEachUse(c.Instruction, [&](std::string_view name) {
                ++names;
                characters += name.size();
            });
            IrRegisterDataFlow::ForEachDefinition(c.Instruction, [&](std::string_view name) {
                ++names;
                characters += name.size();
            });
        }
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0);
    // These guard the zero count: a visitor that reported nothing would also allocate nothing, so
    // the test requires more than 60 names with more characters than names in total.
    EXPECT_GT(names, 60u);
    EXPECT_GT(characters, names);

    // The counter works: the owning sequences do allocate.
    kavrel::testing::ScopedAllocationCount counter;
    // A guest call builds 21 owned strings (r3–r10 and f1–f13), so a counter that saw no
    // allocation would fail here.
    const auto uses = IrRegisterDataFlow::Uses(IrCall{"", "0x80001000", AbiCallArguments()});
    EXPECT_GT(counter.Count(), 0);
    EXPECT_EQ(uses.size(), 21u);
}

}  // namespace
}  // namespace kavrel::core::ir
