// The interprocedural GQR analysis on small programs of SSA functions: entry constants as the meet
// over known call sites, transitive write masks, native functions, roots, reachability, functions
// entered only through function pointers, the round limit, and thread-count independence.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/translation/GqrInterproceduralAnalysis.h"
#include "support/ErrorAssertions.h"
#include "translation/GqrIrBuilders.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::translation::testing::gqr;
using translation::GqrFunctionSummary;
using translation::GqrInterproceduralAnalysis;
using translation::GqrInterproceduralOptions;
using translation::GqrInterproceduralResult;
using translation::GqrSummaryMap;

// One straight-line function per address.
GqrSummaryMap Program(const std::map<std::uint32_t, std::vector<ir::IrInstruction>>& bodies) {
    GqrSummaryMap summaries;
    for (const auto& [address, body] : bodies) {
        summaries.emplace(address, GqrFunctionSummary::Create(Straight(body, FormatAddress(address))));
    }
    return summaries;
}

// "gqr2=0x00000007 gqr3=0x00000001" (ascending register), "" when nothing is known.
std::string EntryText(const GqrInterproceduralResult& result, std::uint32_t address) {
    std::string text;
    for (const auto& [name, value] : *result.EntryConstants->at(address)) {
        if (!text.empty()) text += ' ';
        text += name + "=0x" + FormatHex8(value);
    }
    return text;
}

constexpr std::uint32_t kMain = 0x80001000;
constexpr std::uint32_t kA = 0x80002000;
constexpr std::uint32_t kB = 0x80003000;
constexpr std::uint32_t kC = 0x80004000;
constexpr std::uint32_t kD = 0x80005000;

TEST(GqrInterproceduralAnalysisTest, EntryConstantsAreWhatEveryCallSiteAgreesOn) {
    const auto summaries = Program({
        {kMain, {Assign("gqr2_1", C(7)), Assign("gqr3_1", C(1)), CallTo(kA), Assign("gqr3_2", C(2)), CallTo(kA),
                 CallTo(kB)}},
        {kA, {}},
        {kB, {Assign("gqr2_1", C(8)), CallTo(kC)}},
        {kC, {}},
    });
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(EntryText(result, kMain), "");
    EXPECT_EQ(EntryText(result, kA), "gqr2=0x00000007");  // gqr3 differs between the two calls
    EXPECT_EQ(EntryText(result, kB), "gqr2=0x00000007 gqr3=0x00000002");
    EXPECT_EQ(EntryText(result, kC), "gqr2=0x00000008 gqr3=0x00000002");  // through B's entry state
    EXPECT_EQ(*result.ReachableFunctions, (std::set<std::uint32_t>{kMain, kA, kB, kC}));
    EXPECT_EQ(result.EntryConstants->at(kA)->count("GQR2"), 1u);  // keys ignore case
}

TEST(GqrInterproceduralAnalysisTest, CalleeThatMayWriteARegisterKillsItAcrossTheCall) {
    const auto summaries = Program({
        {kMain, {Assign("gqr0_1", C(1)), Assign("gqr1_1", C(2)), Assign("gqr6_1", C(6)), CallTo(kA), CallTo(kB)}},
        {kA, {CallTo(kC)}},                  // writes gqr1 through C
        {kB, {}},
        {kC, {Assign("gqr1_1", C(9))}},
    });
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(result.WriteMasks->at(kC), 0x02);
    EXPECT_EQ(result.WriteMasks->at(kA), 0x02);
    EXPECT_EQ(result.WriteMasks->at(kMain), 0x43);
    EXPECT_EQ(EntryText(result, kB), "gqr0=0x00000001 gqr6=0x00000006");
    EXPECT_EQ(EntryText(result, kC), "gqr0=0x00000001 gqr1=0x00000002 gqr6=0x00000006");
}

// A system call may switch any GQR (a hook that changes how gqr2 quantises, say): a function whose
// only action is one writes every GQR, so nothing known before the call reaches the next callee,
// and a GQR written through the SPR helper is forgotten by itself.
TEST(GqrInterproceduralAnalysisTest, HelpersThatMayWriteGqrsKillThemAcrossTheCall) {
    const auto summaries = Program({
        {kMain, {Assign("gqr2_1", C(0x00040004)), Assign("gqr3_1", C(3)), CallTo(kA), CallTo(kC)}},
        {kA, {CallTo(kB)}},
        {kB, {Call("OSSystemCall")}},
        {kC, {Assign("gqr2_2", C(0x00040004)), Assign("r3_1", C(3)),
              ir::IrCall{"", "PPC_WriteSpr", ir::MakeIrValueList({C(914), R("r4_1")})}, Assign("gqr4_1", R("r3_1")),
              CallTo(kD)}},
        {kD, {}},
    });
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(result.WriteMasks->at(kB), 0xFF);
    EXPECT_EQ(result.WriteMasks->at(kA), 0xFF);
    EXPECT_EQ(result.WriteMasks->at(kC), 0x14);
    EXPECT_EQ(EntryText(result, kC), "");  // after A, through B's system call
    // Inside C the SPR helper forgets gqr2 only: the constant in r3 still reaches gqr4.
    EXPECT_EQ(EntryText(result, kD), "gqr4=0x00000003");
}

TEST(GqrInterproceduralAnalysisTest, UnknownCallsMakeEveryCallerWriteEverything) {
    const auto summaries = Program({
        {kMain, {CallTo(kA)}},
        {kA, {CallTo(kB)}},
        {kB, {IndirectCall()}},
        {kC, {Call("func_zz")}},
        {kD, {CallTo(0x80009000)}},  // a callee without a summary
        {0x80006000, {CallTo(0x80007000)}},
        {0x80007000, {ir::IrIndirectJump{R("ctr_1")}}},  // tail call through a pointer
    });
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    for (const std::uint32_t address : {kMain, kA, kB, kC, kD, 0x80006000u, 0x80007000u}) {
        EXPECT_EQ(result.WriteMasks->at(address), 0xFF) << address;
    }
}

// At a native function's address the summary is the guest's code, not what runs: the native
// function's mask is added there (A: every GQR, its guest code writing none; C: none, as precise
// effects say), so the call of A forgets everything known before it and only what D gets after it
// changes; and A is entered with what its caller (a wrapper beside the translation) left, so it has
// no entry constants, while its guest code's calls still count (C gets nothing, through A's).
TEST(GqrInterproceduralAnalysisTest, NativeFunctionsWriteWhatTheirMasksSayAndAreEnteredUnknown) {
    const auto summaries = Program({
        {kMain, {Assign("gqr0_1", C(1)), Assign("gqr2_1", C(7)), CallTo(kB), CallTo(kA), CallTo(kD)}},
        {kA, {CallTo(kC)}},
        {kB, {CallTo(kC)}},
        {kC, {}},
        {kD, {}},
    });
    const auto guestCode = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(guestCode.WriteMasks->at(kMain), 0x05);
    EXPECT_EQ(EntryText(guestCode, kA), "gqr0=0x00000001 gqr2=0x00000007");
    EXPECT_EQ(EntryText(guestCode, kC), "gqr0=0x00000001 gqr2=0x00000007");
    EXPECT_EQ(EntryText(guestCode, kD), "gqr0=0x00000001 gqr2=0x00000007");

    const translation::GqrNativeWriteMasks natives{{kA, 0xFF}, {kC, 0x00}, {0x80009000, 0xFF}};
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain}, natives);
    EXPECT_EQ(result.WriteMasks->at(kA), 0xFF);
    EXPECT_EQ(result.WriteMasks->at(kMain), 0xFF);
    EXPECT_EQ(result.WriteMasks->at(kB), 0x00);
    EXPECT_EQ(result.WriteMasks->at(kC), 0x00);
    EXPECT_EQ(GqrInterproceduralAnalysis::ComputeWriteMasks(summaries, natives), *result.WriteMasks);
    EXPECT_EQ(EntryText(result, kB), "gqr0=0x00000001 gqr2=0x00000007");
    EXPECT_EQ(EntryText(result, kA), "");
    EXPECT_EQ(EntryText(result, kC), "");
    EXPECT_EQ(EntryText(result, kD), "");
    EXPECT_EQ(result.IndirectOnlyFunctionCount(), 0u);
}

TEST(GqrInterproceduralAnalysisTest, RootsNeverGetEntryConstants) {
    const auto summaries = Program({
        {kMain, {Assign("gqr2_1", C(7)), CallTo(kA), CallTo(kB)}},
        {kA, {}},
        {kB, {Assign("gqr2_1", C(7)), CallTo(kA)}},
    });
    const auto asRoot = GqrInterproceduralAnalysis::Analyze(summaries, {kMain, kA});
    EXPECT_EQ(EntryText(asRoot, kA), "");
    EXPECT_EQ(EntryText(asRoot, kB), "gqr2=0x00000007");
    const auto called = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(EntryText(called, kA), "gqr2=0x00000007");
}

TEST(GqrInterproceduralAnalysisTest, UnreachableFunctionsHaveEmptyEntriesAndTheirMasks) {
    const auto summaries = Program({
        {kMain, {Assign("gqr2_1", C(7)), CallTo(kA)}},
        {kA, {}},
        {kB, {Assign("gqr4_1", C(1)), CallTo(kC)}},
        {kC, {Assign("gqr5_1", C(1))}},
    });
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain, 0x80009000});
    EXPECT_EQ(*result.ReachableFunctions, (std::set<std::uint32_t>{kMain, kA}));
    EXPECT_EQ(result.EntryConstants->size(), 4u);
    EXPECT_EQ(EntryText(result, kB), "");
    EXPECT_EQ(EntryText(result, kC), "");
    EXPECT_EQ(result.WriteMasks->at(kB), 0x30);
    EXPECT_EQ(result.WriteMasks->at(kC), 0x20);
}

TEST(GqrInterproceduralAnalysisTest, SelectUnknownEntryRoots) {
    const auto summaries = Program({
        {kMain, {CallTo(kA)}},
        {kA, {}},
        {kB, {CallTo(kC)}},   // B and C only call each other
        {kC, {CallTo(kB)}},
        {kD, {CallTo(kA)}},   // called from nowhere
    });
    const std::vector<std::uint32_t> explicitRoots{kMain, 0x80009000};
    const std::vector<std::uint32_t> candidates{kD, kC, kB, kA, kC, 0x80009100};
    EXPECT_EQ(GqrInterproceduralAnalysis::SelectUnknownEntryRoots(summaries, explicitRoots, candidates),
              (std::set<std::uint32_t>{kMain, kB, kD}));
    EXPECT_EQ(GqrInterproceduralAnalysis::SelectUnknownEntryRoots(summaries, explicitRoots, {}),
              (std::set<std::uint32_t>{kMain}));
}

// B is only ever entered through the pointer that main builds and calls; D through nothing at all.
TEST(GqrInterproceduralAnalysisTest, FunctionsEnteredOnlyThroughPointersAreCounted) {
    const auto summaries = Program({
        {kMain, {Assign("r3_1", C(static_cast<std::int32_t>(kB))), Assign("ctr_1", R("r3_1")), IndirectCall(),
                 CallTo(kA)}},
        {kA, {}},
        {kB, {CallTo(kC)}},
        {kC, {}},
        {kD, {}},
    });
    const auto result = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(*result.IndirectOnlyFunctions, (std::vector<std::uint32_t>{kB, kD}));
    EXPECT_EQ(result.IndirectOnlyFunctionCount(), 2u);
    EXPECT_EQ(EntryText(result, kB), "");
    // A root is entered from outside, not through a pointer.
    EXPECT_EQ(GqrInterproceduralAnalysis::Analyze(summaries, {kMain, kD}).IndirectOnlyFunctionCount(), 1u);
}

// Several names stand for gqr3 at the call: its own number (6, set last) and a phi'd version (5,
// from the entry). The call site must not claim the stale version's value.
TEST(GqrInterproceduralAnalysisTest, CallSiteNeverTakesAStalePhiVersion) {
    auto caller = [](std::int64_t assigned) {
        return Function({
            Block("0x80001000", {Assign("gqr3_1", C(5)), Branch("0x80001010", "0x80001020")}),
            Block("0x80001010", {Jump("0x80001030")}),
            Block("0x80001020", {Jump("0x80001030")}),
            Block("0x80001030", {Phi("gqr3_7", {{"0x80001010", "gqr3"}, {"0x80001020", "gqr3"}}),
                                 Assign("gqr3_8", C(assigned)), Jump("0x80001040")}),
            Block("0x80001040", {CallTo(kA), Return()}),
        });
    };
    for (const auto& [assigned, expected] : std::vector<std::pair<std::int64_t, std::string>>{
             {6, ""}, {5, "gqr3=0x00000005"}}) {
        GqrSummaryMap summaries;
        summaries.emplace(kMain, GqrFunctionSummary::Create(caller(assigned)));
        summaries.emplace(kA, GqrFunctionSummary::Create(Straight({}, FormatAddress(kA))));
        EXPECT_EQ(EntryText(GqrInterproceduralAnalysis::Analyze(summaries, {kMain}), kA), expected) << assigned;
    }
}

// A chain main -> f1 -> ... -> f12 hands one constant down, one function per round.
GqrSummaryMap Chain(std::size_t length) {
    std::map<std::uint32_t, std::vector<ir::IrInstruction>> bodies;
    bodies[kMain] = {Assign("gqr0_1", C(0x1234)), CallTo(kMain + 0x100)};
    for (std::size_t i = 1; i <= length; ++i) {
        const std::uint32_t address = kMain + static_cast<std::uint32_t>(0x100 * i);
        bodies[address] = i < length ? std::vector<ir::IrInstruction>{CallTo(address + 0x100)}
                                     : std::vector<ir::IrInstruction>{};
    }
    return Program(bodies);
}

TEST(GqrInterproceduralAnalysisTest, RoundLimitNamesTheLimitAndTheFunctionsStillChanging) {
    const auto summaries = Chain(12);
    const auto settled = GqrInterproceduralAnalysis::Analyze(summaries, {kMain});
    EXPECT_EQ(EntryText(settled, kMain + 0x100 * 12), "gqr0=0x00001234");

    GqrInterproceduralOptions options;
    options.RoundLimit = 3;
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<InvalidOperationError>(
        [&] { (void)GqrInterproceduralAnalysis::Analyze(summaries, {kMain}, options); },
        "Interprocedural compact GQR entry propagation did not converge. Round limit: 3; functions still "
        "changing: 1."));
}

// 40 functions calling later ones in a web of varying GQR setups: the same result on one thread and on 8.
TEST(GqrInterproceduralAnalysisTest, SameResultAtOneAndEightThreads) {
    std::map<std::uint32_t, std::vector<ir::IrInstruction>> bodies;
    const std::size_t count = 40;
    auto at = [](std::size_t i) { return kMain + static_cast<std::uint32_t>(0x40 * i); };
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<ir::IrInstruction> body;
        body.push_back(Assign("gqr" + std::to_string(i % 8) + "_1", C(static_cast<std::int64_t>(i % 3))));
        for (std::size_t k = 1; k <= 3; ++k) {
            const std::size_t callee = i + 1 + (i * 7 + k * 5) % 9;
            if (callee < count) body.push_back(CallTo(at(callee)));
            if (k == 2) body.push_back(Assign("gqr" + std::to_string((i + 3) % 8) + "_2", C(5)));
        }
        if (i % 13 == 12) body.push_back(IndirectCall());
        bodies[at(i)] = body;
    }
    const auto summaries = Program(bodies);
    GqrInterproceduralOptions one;
    one.MaxDegree = 1;
    GqrInterproceduralOptions eight;
    eight.MaxDegree = 8;
    const auto a = GqrInterproceduralAnalysis::Analyze(summaries, {at(0)}, one);
    const auto b = GqrInterproceduralAnalysis::Analyze(summaries, {at(0)}, eight);
    std::size_t known = 0;
    for (const auto& [address, summary] : summaries) {
        EXPECT_EQ(EntryText(a, address), EntryText(b, address)) << address;
        known += a.EntryConstants->at(address)->size();
    }
    EXPECT_GT(known, 0u);
    EXPECT_EQ(*a.WriteMasks, *b.WriteMasks);
    EXPECT_EQ(*a.ReachableFunctions, *b.ReachableFunctions);
    EXPECT_EQ(*a.IndirectOnlyFunctions, *b.IndirectOnlyFunctions);
}

}  // namespace
