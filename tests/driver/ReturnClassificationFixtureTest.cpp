// Return classification of every C function of the committed guest program, against the
// prototype list generated from its sources: each function goes through the translation driver
// (walk, lifting into linear IR with its synthetic blocks, leaf inlining, SSA) up to the return
// classification it hands the emitter; emission itself is off.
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
#include <memory>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/analysis/representation/ValueRepresentation.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/ir/IrText.h"
#include "core/driver/FunctionTranslator.h"
#include "support/GuestFixture.h"

namespace {

namespace ir = kavrel::core::ir;
using namespace kavrel::core;
using namespace kavrel::core::analysis::representation;
using namespace kavrel::core::analysis::abi;

using translation::FunctionTranslationResult;
using driver::FunctionTranslator;
using translation::TranslationOptions;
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

bool HasUndefined(const ir::IrFunction& function) {
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (ir::IrIs<ir::IrUndefined>(instruction)) return true;
        }
    }
    return false;
}

TEST(ReturnClassificationFixtureTest, EveryCFunctionReturnsItsPrototypesClass) {
    const GuestFixture& fixture = GuestFixture::Get();
    const auto image = std::make_shared<const image::ProgramImage>(
        image::ProgramImageBuilder::Build(image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000));
    auto knownEntries = std::make_shared<TranslationOptions::AddressSet>();
    for (const auto& entry : fixture.FunctionMap()) knownEntries->insert(entry.Address);
    TranslationOptions options;
    options.KnownFunctionEntryPoints = knownEntries;
    options.GenerateCxx = false;
    const FunctionTranslator translator(image, EmptyGuestFunctionAbiProvider::Instance());
    ASSERT_GT(fixture.Prototypes().size(), 50u);

    std::map<std::string, int> counts;  // by result name
    int checked = 0;
    for (const auto& prototype : fixture.Prototypes()) {
        SCOPED_TRACE(prototype.Name + " at 0x" + FormatHex8(prototype.Address));
        const FunctionTranslationResult translation = translator.Translate(prototype.Address, &options);
        const ir::IrFunction& function = translation.Ssa->Function;
        // An instruction the lifter could not handle would hide its effect on r3, r4 or f1.
        ASSERT_FALSE(HasUndefined(function)) << ir::ToListing(function);
        const ValueRepresentation& result = translation.AbiClassification.ReturnRepresentation;
        SCOPED_TRACE(ir::ToListing(function));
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
