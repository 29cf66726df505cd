// The inferred ABI of every function of the committed guest program, against the prototype list
// generated from its C sources: the argument registers the calling convention assigns (r3..r10
// and f1..f13; 64-bit integers in an aligned GPR pair), the float arguments used as scalars and
// the float return.
//
// Inference sees registers, not declarations, so it is held to what it can know: among r3..r10
// and f1..f13 exactly the prototype's registers (other registers live at the entry, such as r1,
// r2, r13 or the non-volatile registers a prologue saves, are genuine reads and are ignored here).
// The few functions that cannot match are listed with the reason and their exact current answer,
// so that any change in either direction shows up here.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "support/GuestFixture.h"
#include "support/Sanitizers.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::contracts;
using namespace kavrel::core::analysis::abi;

using kavrel::testing::GuestFixture;
using kavrel::testing::GuestPrototype;
using kavrel::testing::GuestValueClass;
using Provider = InferredGuestFunctionAbiProvider;

struct KnownMiss {
    std::string Name;
    std::string Arguments;  // the convention's registers found, or "" when they match
    std::string Reason;
};

const std::vector<KnownMiss>& ArgumentMisses() {
    static const std::vector<KnownMiss> misses = {
        {"fold_ops", "r3 r4 r5 r6 r7 r8 r10 f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13",
         "calls through function pointers, which read every argument register"},
        {"fib", "r3 r5 f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13",
         "calls itself: the inner query is cut, so the call reads every argument register not yet written"},
        {"guest_main", "r3 r7 r8 r10 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13",
         "calls fib and fold_ops, whose argument registers include every unwritten one"},
    };
    return misses;
}

const std::vector<KnownMiss>& ScalarMisses() {
    static const std::vector<KnownMiss> misses = {
        {"fold_ops", "f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13", "an indirect call uses every FPR argument"},
        {"guest_main", "f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13", "calls fold_ops"},
    };
    return misses;
}

const std::vector<KnownMiss>& ReturnMisses() {
    static const std::vector<KnownMiss> misses = {
        {"s64_to_double", "", "f1 is written by a called libgcc helper; a guest call names no result"},
        {"sum_floats", "", "the loop exit meets a phi of r4 before the f1 write; r4 and f1 merge to int32"},
    };
    return misses;
}

const KnownMiss* FindMiss(const std::vector<KnownMiss>& misses, const std::string& name) {
    const auto found = std::find_if(misses.begin(), misses.end(), [&](const KnownMiss& m) { return m.Name == name; });
    return found == misses.end() ? nullptr : &*found;
}

// r3..r10 then f1..f13, in that order: the registers of the convention that the set holds.
std::string ConventionRegisters(const auto& set) {
    std::string text;
    const auto add = [&](const std::string& name) {
        if (set.contains(name)) text += (text.empty() ? "" : " ") + name;
    };
    for (int n = 3; n <= 10; ++n) add("r" + std::to_string(n));
    for (int n = 1; n <= 13; ++n) add("f" + std::to_string(n));
    return text;
}

// The registers the calling convention assigns to a prototype's arguments.
IgnoreCaseOrderedSet ExpectedArguments(const GuestPrototype& prototype, bool floatsOnly) {
    IgnoreCaseOrderedSet set;
    int gpr = 3;
    int fpr = 1;
    for (const GuestValueClass argument : prototype.Arguments) {
        switch (argument) {
            case GuestValueClass::Integer:
                if (!floatsOnly) set.insert("r" + std::to_string(gpr));
                ++gpr;
                break;
            case GuestValueClass::Integer64:
                if (gpr % 2 == 0) ++gpr;  // an aligned pair: r3:r4, r5:r6, ...
                if (!floatsOnly) {
                    set.insert("r" + std::to_string(gpr));
                    set.insert("r" + std::to_string(gpr + 1));
                }
                gpr += 2;
                break;
            case GuestValueClass::Float:
            case GuestValueClass::Double:
                set.insert("f" + std::to_string(fpr++));
                break;
            case GuestValueClass::Void:
                break;
        }
    }
    return set;
}

image::ProgramImage GuestImage() {
    return image::ProgramImageBuilder::Build(image::DolFile::Load(GuestFixture::DolPath()), 0x80000000, 0x10000);
}

class InferredAbiFixtureTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuestSaveRestoreThunks::Install(
            GuestSaveRestoreThunks::FromFunctionMap(image::FunctionMap::Load(GuestFixture::FunctionMapPath())));
    }
    void TearDown() override { GuestSaveRestoreThunks::Install({}); }
};

TEST_F(InferredAbiFixtureTest, EveryCFunctionMatchesItsPrototype) {
    const GuestFixture& fixture = GuestFixture::Get();
    const Provider provider(GuestImage());
    ASSERT_GT(fixture.Prototypes().size(), 50u);
    int floatFunctions = 0;
    for (const GuestPrototype& prototype : fixture.Prototypes()) {
        SCOPED_TRACE(prototype.Name + " at 0x" + FormatHex8(prototype.Address));
        std::shared_ptr<const GuestFunctionAbi> abi;
        ASSERT_TRUE(provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(prototype.Address), abi));

        const std::string arguments = ConventionRegisters(abi->ArgumentRegisters());
        const KnownMiss* argumentMiss = FindMiss(ArgumentMisses(), prototype.Name);
        EXPECT_EQ(arguments, argumentMiss ? argumentMiss->Arguments : ConventionRegisters(ExpectedArguments(prototype, false)))
            << (argumentMiss ? argumentMiss->Reason : "");

        const std::string scalars = ConventionRegisters(abi->ScalarFloatArgumentRegisters());
        const KnownMiss* scalarMiss = FindMiss(ScalarMisses(), prototype.Name);
        EXPECT_EQ(scalars, scalarMiss ? scalarMiss->Arguments : ConventionRegisters(ExpectedArguments(prototype, true)))
            << (scalarMiss ? scalarMiss->Reason : "");

        const bool returnsFloat = prototype.Return == GuestValueClass::Float || prototype.Return == GuestValueClass::Double;
        const KnownMiss* returnMiss = FindMiss(ReturnMisses(), prototype.Name);
        EXPECT_EQ(abi->ReturnsFloat(), returnMiss ? !returnsFloat : returnsFloat) << (returnMiss ? returnMiss->Reason : "");
        // No C function returns a paired-single value.
        EXPECT_FALSE(abi->ReturnsPairedScalarFloat());
        EXPECT_FALSE(abi->IsExact());
        EXPECT_TRUE(abi->IsConservative());
        if (abi->ReturnsFloat() || !abi->ScalarFloatArgumentRegisters().empty()) ++floatFunctions;
    }
    std::cout << floatFunctions << " of " << fixture.Prototypes().size() << " functions take or return floats\n";
    for (const auto* list : {&ArgumentMisses(), &ScalarMisses(), &ReturnMisses()}) {
        for (const KnownMiss& miss : *list) EXPECT_NE(fixture.FindPrototype(miss.Name), nullptr) << miss.Name;
    }
}

TEST_F(InferredAbiFixtureTest, AssemblyFunctions) {
    const GuestFixture& fixture = GuestFixture::Get();
    const Provider provider(GuestImage());
    struct Row {
        std::string Name;
        std::string Arguments;
        std::string Scalars;
    };
    const std::vector<Row> rows = {
        {"set_gqrs", "", ""},
        {"ps_arith", "r3 r4 r5", ""},  // its FPRs are loaded as pairs, never read on entry
        {"gx_fifo_burst", "r3 f1", "f1"},  // the float is stored to the pipe as a single
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::shared_ptr<const GuestFunctionAbi> abi;
        ASSERT_TRUE(provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(fixture.Symbol(row.Name).Address), abi));
        EXPECT_EQ(ConventionRegisters(abi->ArgumentRegisters()), row.Arguments);
        EXPECT_EQ(ConventionRegisters(abi->ScalarFloatArgumentRegisters()), row.Scalars);
        EXPECT_FALSE(abi->ReturnsFloat());
    }
}

std::vector<std::string> CacheText(const Provider& provider) {
    std::vector<std::string> lines;
    for (const auto& [address, abi] : provider.CachedAbis()) {
        std::string line = FormatHex8(address) + " args:";
        for (const std::string& name : abi->ArgumentRegisters()) line += " " + name;
        line += " scalar:";
        for (const std::string& name : abi->ScalarFloatArgumentRegisters()) line += " " + name;
        line += abi->ReturnsFloat() ? " float" : "";
        line += abi->ReturnsPairedScalarFloat() ? " paired" : "";
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST_F(InferredAbiFixtureTest, PrewarmGivesTheSameCacheForAnyDegreeAndOrder) {
    const GuestFixture& fixture = GuestFixture::Get();
    const image::ProgramImage image = GuestImage();
    std::vector<std::uint32_t> addresses;
    for (const auto& entry : fixture.FunctionMap()) addresses.push_back(entry.Address);

    const Provider sequential(image);
    const GuestAbiPrewarmReport reference = sequential.Prewarm(addresses, 1);
    // Sequentially, an address is computed unless an earlier one's call tree reached it.
    EXPECT_GT(reference.PhaseBComputedCount, 0);
    EXPECT_LT(reference.PhaseBComputedCount, reference.AddressCount);
    const std::vector<std::string> expected = CacheText(sequential);
    ASSERT_GE(expected.size(), static_cast<std::size_t>(reference.AddressCount));

    std::mt19937 random(5);
    for (int run = 0; run < kavrel::testing::RepeatCount(50); ++run) {
        std::shuffle(addresses.begin(), addresses.end(), random);
        const Provider parallel(image);
        const GuestAbiPrewarmReport report = parallel.Prewarm(addresses, 8);
        EXPECT_EQ(report.AddressCount, reference.AddressCount);
        ASSERT_EQ(CacheText(parallel), expected) << "run " << run;
    }
}

}  // namespace
