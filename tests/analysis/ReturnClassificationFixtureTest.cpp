// Return classification of every C function of the committed guest program, against the
// prototype list generated from its sources: each function is walked, split into blocks, lifted,
// completed with the blocks its special branch labels need, converted to SSA and classified, the
// way the translation driver will do it.
//
// The rule is a heuristic over register writes, so it is held to what it can know: a float or
// double prototype must give a float representation, an integer (or 64-bit integer, in r3:r4)
// prototype an integer one. A void function may leave an argument or scratch value in r3, which no
// register rule can tell from a result; it must only never look like a float. The few functions
// whose result the rule cannot see are listed with the reason and their exact current answer, so
// that any change in either direction shows up here.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/FunctionAbiClassifier.h"
#include "core/analysis/RepresentationClassifier.h"
#include "core/analysis/SsaTransformer.h"
#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrText.h"
#include "core/lifting/PpcLifter.h"
#include "support/GuestFixture.h"

namespace {

namespace ir = kavrel::core::ir;
using namespace kavrel::core;
using namespace kavrel::core::analysis;
using kavrel::testing::GuestFixture;
using kavrel::testing::GuestValueClass;

struct KnownMiss {
    std::string Name;
    ValueRepresentation Result;
    std::string Reason;
};

const std::vector<KnownMiss>& KnownMisses() {
    static const std::vector<KnownMiss> misses = {
        {"apply", ValueRepresentation::Void(), "ends in an indirect tail call (bctr), so it has no return"},
        {"memcpy", ValueRepresentation::Void(), "returns its first argument unchanged: r3 is never written"},
        {"memset", ValueRepresentation::Void(), "returns its first argument unchanged: r3 is never written"},
        {"s64_to_double", ValueRepresentation::Void(), "f1 is written by a called helper; guest calls name no result"},
        {"spill_doubles", ValueRepresentation::Void(), "the register-restore thunk is called between the f1 write and the return"},
        {"sum_floats", ValueRepresentation::Int32(),
         "the loop exit path meets a phi of r4 before any f1 write that may count; r4 and f1 merge to int32"},
    };
    return misses;
}

std::string LabelFor(std::uint32_t address) { return "0x" + FormatHex8(address); }

bool HasUndefined(const ir::IrFunction& function) {
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (ir::IrIs<ir::IrUndefined>(instruction)) return true;
        }
    }
    return false;
}

// Blocks for labels that branches name but no block has: the shared return block, and a tail call
// for a plain guest address; other special labels only need to exist.
void AddMissingBlocks(std::vector<ir::IrBasicBlock>& blocks) {
    IgnoreCaseOrderedSet existing;
    for (const ir::IrBasicBlock& block : blocks) existing.insert(block.Label);
    std::vector<std::string> referenced;
    for (const ir::IrBasicBlock& block : blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (const auto* branch = ir::IrGetIf<ir::IrBranch>(instruction)) {
                referenced.push_back(branch->TrueLabel);
                referenced.push_back(branch->FalseLabel);
            } else if (const auto* jump = ir::IrGetIf<ir::IrJump>(instruction)) {
                referenced.push_back(jump->TargetLabel);
            } else if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(instruction)) {
                for (const ir::IrJumpTableCase& c : *table->Cases) referenced.push_back(c.TargetLabel);
            }
        }
    }
    for (const std::string& label : referenced) {
        if (IsNullOrWhiteSpace(label) || !existing.insert(label).second) continue;
        std::vector<ir::IrInstruction> instructions;
        std::uint32_t address = 0;
        if (EqualsOrdinalIgnoreCase(label, "return")) {
            instructions.push_back(ir::IrReturn{});
        } else if (StartsWithOrdinalIgnoreCase(label, "0x") && ir::GuestTargetParser::TryParseHexAddress(label, address)) {
            instructions.push_back(ir::IrCall{"", LabelFor(address), ir::AbiCallArguments()});
            instructions.push_back(ir::IrReturn{});
        } else {
            instructions.push_back(ir::IrComment{"synthetic missing target"});
        }
        blocks.push_back(ir::IrBasicBlock{label, ir::MakeIrInstructionList(std::move(instructions))});
    }
}

ir::IrFunction LiftFunction(const image::ProgramImage& image, std::uint32_t entry,
                            const std::set<std::uint32_t>& knownEntries, const lifting::AddressSet& knownEntrySet) {
    const auto instructions =
        disassembly::PpcDisassembler::DisassembleFunctionCore(image, entry, 0x2000, 0x10000, &knownEntries);
    if (!instructions) throw InvalidOperationError("walk returned nothing");
    const auto lifted = lifting::PpcLifter().Lift(*instructions, true, entry, &knownEntrySet);
    std::unordered_map<std::uint32_t, const ir::IrInstructionList*> irByAddress;
    for (const lifting::LiftedInstruction& item : lifted) irByAddress[item.Origin.Address] = &item.Ir;
    std::vector<ir::IrBasicBlock> blocks;
    const std::uint32_t leaders[] = {entry};
    for (const disassembly::BasicBlock& block : disassembly::BasicBlockBuilder::Build(*instructions, leaders)) {
        std::vector<ir::IrInstruction> body;
        for (const disassembly::PpcInstruction& instruction : block.Instructions) {
            const auto& list = *irByAddress.at(instruction.Address);
            body.insert(body.end(), list->begin(), list->end());
        }
        blocks.push_back(ir::IrBasicBlock{LabelFor(block.Start), ir::MakeIrInstructionList(std::move(body))});
    }
    AddMissingBlocks(blocks);
    return ir::IrFunction{"func_" + FormatHex8(entry), LabelFor(entry), ir::MakeIrBlockList(std::move(blocks))};
}

TEST(ReturnClassificationFixtureTest, EveryCFunctionReturnsItsPrototypesClass) {
    const GuestFixture& fixture = GuestFixture::Get();
    const image::ProgramImage image =
        image::ProgramImageBuilder::Build(image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000);
    std::set<std::uint32_t> knownEntries;
    lifting::AddressSet knownEntrySet;
    for (const auto& entry : fixture.FunctionMap()) {
        knownEntries.insert(entry.Address);
        knownEntrySet.insert(entry.Address);
    }
    ASSERT_GT(fixture.Prototypes().size(), 50u);

    std::map<std::string, int> counts;  // by result name
    int checked = 0;
    for (const auto& prototype : fixture.Prototypes()) {
        SCOPED_TRACE(prototype.Name + " at 0x" + FormatHex8(prototype.Address));
        const ir::IrFunction function = LiftFunction(image, prototype.Address, knownEntries, knownEntrySet);
        // An instruction the lifter could not handle would hide its effect on r3, r4 or f1.
        ASSERT_FALSE(HasUndefined(function)) << ir::ToListing(function);
        const SsaResult ssa = SsaTransformer().Convert(function);
        const RepresentationEnvironment environment = RepresentationClassifier().Classify(ssa.Function);
        const ValueRepresentation result = FunctionAbiClassifier::InferReturnRepresentation(ssa.Function, environment);
        SCOPED_TRACE(ir::ToListing(ssa.Function));
        ++counts[result.Name];
        const auto miss = std::find_if(KnownMisses().begin(), KnownMisses().end(),
                                       [&](const KnownMiss& m) { return m.Name == prototype.Name; });
        if (miss != KnownMisses().end()) {
            EXPECT_EQ(result, miss->Result) << result.ToString() << " (" << miss->Reason << ")";
            ++checked;
            continue;
        }
        switch (prototype.Return) {
            case GuestValueClass::Float:
            case GuestValueClass::Double:
                EXPECT_TRUE(result.IsFloat) << result.ToString();
                break;
            case GuestValueClass::Integer:
            case GuestValueClass::Integer64:
                EXPECT_FALSE(result.IsFloat) << result.ToString();
                EXPECT_NE(result, ValueRepresentation::Void()) << result.ToString();
                EXPECT_NE(result, ValueRepresentation::Unknown()) << result.ToString();
                break;
            case GuestValueClass::Void:
                EXPECT_FALSE(result.IsFloat) << result.ToString();
                break;
        }
        ++checked;
    }
    std::string tally;
    for (const auto& [name, count] : counts) tally += " " + name + "=" + std::to_string(count);
    std::cout << "checked " << checked << " of " << fixture.Prototypes().size() << " functions:" << tally << "\n";
    EXPECT_EQ(checked, static_cast<int>(fixture.Prototypes().size()));
    for (const KnownMiss& miss : KnownMisses()) EXPECT_NE(fixture.FindPrototype(miss.Name), nullptr) << miss.Name;
}

}  // namespace
