// The GQR analyses on the committed guest program: every function of its map in its discovery form
// (walked, lifted, leaf callees inlined, SSA), summarised and analysed as the driver does it. The
// results for the functions that touch GQRs are checked against values worked out by hand from
// paired.S, main.c and arith.c, and the psq accesses then take their specialised helpers.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/driver/FunctionTranslator.h"
#include "core/translation/GqrConstantPropagation.h"
#include "core/translation/GqrInterproceduralAnalysis.h"
#include "support/GuestFixture.h"
#include "translation/GuestLinearIr.h"

namespace {

using namespace kavrel::core;
using kavrel::testing::GuestFixture;
using translation::GqrConstantPropagation;
using translation::GqrFunctionSummary;
using translation::GqrInterproceduralAnalysis;
using translation::GqrInterproceduralOptions;
using translation::GqrInterproceduralResult;
using translation::GqrSummaryMap;

struct GuestProgram {
    std::map<std::uint32_t, ir::IrFunction> Ssa;
    GqrSummaryMap Summaries;
};

// Every function of the map in its discovery form, as the discovery wave summarises it.
const GuestProgram& Program() {
    static const GuestProgram program = [] {
        auto guest = translation::testing::GuestLinearIr::Load();
        const driver::FunctionTranslator translator(std::make_shared<const image::ProgramImage>(guest.Image),
                                                    analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
        GuestProgram result;
        for (const auto& entry : GuestFixture::Get().FunctionMap()) {
            auto ssa = translator.Discover(entry.Address, &guest.Options).Ssa->Function;
            result.Summaries.emplace(entry.Address, GqrFunctionSummary::Create(ssa));
            result.Ssa.emplace(entry.Address, std::move(ssa));
        }
        return result;
    }();
    return program;
}

std::uint32_t At(std::string_view name) { return GuestFixture::Get().Symbol(name).Address; }

std::string EntryText(const GqrInterproceduralResult& result, std::uint32_t address) {
    std::string text;
    for (const auto& [name, value] : *result.EntryConstants->at(address)) {
        if (!text.empty()) text += ' ';
        text += name + "=" + FormatHex8(value);
    }
    return text;
}

// The proven analysis as the driver runs it: rooted at the entry and at every map function no
// known call reaches.
GqrInterproceduralResult Proven(int threads) {
    std::vector<std::uint32_t> candidates;
    for (const auto& entry : GuestFixture::Get().FunctionMap()) candidates.push_back(entry.Address);
    const std::vector<std::uint32_t> start{GuestFixture::Get().EntryPoint()};
    const auto roots = GqrInterproceduralAnalysis::SelectUnknownEntryRoots(Program().Summaries, start, candidates);
    GqrInterproceduralOptions options;
    options.MaxDegree = threads;
    return GqrInterproceduralAnalysis::Analyze(Program().Summaries, roots, options);
}

// gqr0 float; gqr2 u8; gqr3 s16 scaled by 8; gqr4 s8; gqr5 u16 (set_gqrs in paired.S).
const std::string kSetGqrs = "gqr0=00000000 gqr2=00040004 gqr3=08070807 gqr4=00060006 gqr5=00050005";

TEST(GqrGuestFixtureTest, InterproceduralResultAgainstTheHandComputedTable) {
    const auto& summaries = Program().Summaries;
    ASSERT_GT(summaries.size(), 100u);
    const auto result = Proven(1);

    struct Row {
        std::string Name;
        std::uint8_t DirectWriteMask;
        bool HasUnknownCall;
        std::uint8_t WriteMask;
        std::string Entry;
    };
    // set_gqrs (mtspr to gqr0, 2, 3, 4, 5) and the four paired functions are leaves, inlined into
    // guest_main (through the static paired_checks GCC inlined), so guest_main writes those GQRs
    // itself and the standalone functions, called from nowhere any more, are map roots. apply's
    // "return op(a, b)" is a bctr through the pointer: it may write anything, and so may its
    // callers. memset is called once, from paired_checks after set_gqrs, with only report_f32 calls
    // and GQR-free paired code in between: it is entered with set_gqrs' values. report_f32 is also
    // called long before set_gqrs, so nothing is proven for it.
    const std::vector<Row> table = {
        {"set_gqrs", 0x3D, false, 0x3D, ""},
        {"ps_arith", 0x00, false, 0x00, ""},
        {"ps_quant_load", 0x00, false, 0x00, ""},
        {"ps_quant_store", 0x00, false, 0x00, ""},
        {"gx_fifo_burst", 0x00, false, 0x00, ""},
        {"guest_main", 0x3D, false, 0xFF, ""},
        {"apply", 0x00, true, 0xFF, ""},
        {"_start", 0x00, false, 0xFF, ""},
        {"memset", 0x00, false, 0x00, kSetGqrs},
        {"report_f32", 0x00, false, 0x00, ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.Name);
        const std::uint32_t address = At(row.Name);
        EXPECT_EQ(summaries.at(address)->DirectWriteMask(), row.DirectWriteMask);
        EXPECT_EQ(summaries.at(address)->HasUnknownCall(), row.HasUnknownCall);
        EXPECT_EQ(result.WriteMasks->at(address), row.WriteMask);
        EXPECT_EQ(EntryText(result, address), row.Entry);
        EXPECT_EQ(result.ReachableFunctions->count(address), 1u);
    }
    // Nothing else writes a GQR itself, and memset is the only function with proven constants.
    std::set<std::string> writers;
    std::set<std::string> withConstants;
    for (const auto& entry : GuestFixture::Get().FunctionMap()) {
        if (summaries.at(entry.Address)->DirectWriteMask() != 0) writers.insert(entry.Name);
        if (!result.EntryConstants->at(entry.Address)->empty()) withConstants.insert(entry.Name);
    }
    EXPECT_EQ(writers, (std::set<std::string>{"guest_main", "set_gqrs"}));
    EXPECT_EQ(withConstants, std::set<std::string>{"memset"});
}

TEST(GqrGuestFixtureTest, QuantisedAccessesTakeTheirSpecialisedHelpers) {
    const auto result = Proven(1);
    auto targets = [&result](std::string_view name) {
        const std::uint32_t address = At(name);
        const auto specialised = GqrConstantPropagation::Specialize(
            Program().Ssa.at(address), result.EntryConstants->at(address).get(), result.WriteMasks.get(), false, false);
        std::vector<std::string> list;
        for (const auto& block : *specialised.Blocks) {
            for (const auto& instruction : *block.Instructions) {
                const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
                if (call != nullptr && StartsWithOrdinalIgnoreCase(call->Target, "PPC_Psq")) list.push_back(call->Target);
            }
        }
        return list;
    };
    // In guest_main, after the inlined set_gqrs: the psq forms of ps_arith (all gqr0), then
    // ps_quant_load and ps_quant_store of paired.S in order, each with the GQR it names.
    const std::string l0 = "PPC_PsqLKnown_00000000";
    const std::string s0 = "PPC_PsqStKnown_00000000";
    const std::vector<std::string> expected = {
        l0, l0, s0, s0, s0, s0, s0, s0, s0, s0,
        "PPC_PsqLKnown_00040004", s0, "PPC_PsqLKnown_08070807", s0, "PPC_PsqLKnown_00060006", s0,
        "PPC_PsqLKnown_00050005", s0, "PPC_PsqLKnown_08070807", s0,
        l0, l0, "PPC_PsqStKnown_00040004", "PPC_PsqStKnown_08070807", "PPC_PsqStKnown_00060006",
        "PPC_PsqStKnown_00050005", s0,
    };
    EXPECT_EQ(targets("guest_main"), expected);
    // The standalone functions are entered from unknown contexts and stay generic.
    EXPECT_EQ(targets("ps_quant_load"), (std::vector<std::string>{"PPC_PsqL", "PPC_PsqSt", "PPC_PsqL", "PPC_PsqSt",
                                                                  "PPC_PsqL", "PPC_PsqSt", "PPC_PsqL", "PPC_PsqSt",
                                                                  "PPC_PsqL", "PPC_PsqSt"}));
}

TEST(GqrGuestFixtureTest, FunctionsEnteredOnlyThroughPointers) {
    // Rooted at the entry alone (no function map), the functions whose translated bodies no known
    // call enters: among them sub2, whose one remaining use is the pointer guest_main hands to
    // apply (its direct calls were inlined), and the leaves inlined at every call site.
    const std::vector<std::uint32_t> start{GuestFixture::Get().EntryPoint()};
    const auto roots = GqrInterproceduralAnalysis::SelectUnknownEntryRoots(Program().Summaries, start, {});
    EXPECT_EQ(roots, std::set<std::uint32_t>{GuestFixture::Get().EntryPoint()});
    const auto result = GqrInterproceduralAnalysis::Analyze(Program().Summaries, roots);
    std::set<std::string> names;
    for (const std::uint32_t address : *result.IndirectOnlyFunctions) {
        for (const auto& entry : GuestFixture::Get().FunctionMap()) {
            if (entry.Address == address) names.insert(entry.Name);
        }
    }
    for (const char* name : {"sub2", "set_gqrs", "ps_arith", "ps_quant_load", "ps_quant_store", "gx_fifo_burst"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    for (const char* name : {"_start", "guest_main", "apply", "fold_ops", "memset", "report_f32"}) {
        EXPECT_EQ(names.count(name), 0u) << name;
    }
    EXPECT_EQ(result.IndirectOnlyFunctionCount(), names.size());
    for (const std::uint32_t address : *result.IndirectOnlyFunctions) {
        EXPECT_EQ(result.ReachableFunctions->count(address), 0u);
        EXPECT_TRUE(result.EntryConstants->at(address)->empty());
    }
}

TEST(GqrGuestFixtureTest, SameResultsAtOneAndEightThreads) {
    const auto one = Proven(1);
    const auto eight = Proven(8);
    for (const auto& [address, summary] : Program().Summaries) EXPECT_EQ(EntryText(one, address), EntryText(eight, address));
    EXPECT_EQ(*one.WriteMasks, *eight.WriteMasks);
    EXPECT_EQ(*one.ReachableFunctions, *eight.ReachableFunctions);
    EXPECT_EQ(*one.IndirectOnlyFunctions, *eight.IndirectOnlyFunctions);
}

}  // namespace
