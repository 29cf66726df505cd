// The state-free planner on small hand-built programs: which components stay closed, which
// functions become candidates, how contracts are planned and refined, and which compact call-site
// variants are derived.

#include "core/program/StateFreePlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <span>

#include "analysis/IrBuild.h"
#include "codegen/EmitterTestSupport.h"
#include "core/Errors.h"
#include "core/ir/InMemoryIrFunctionMap.h"
#include "core/translation/CanonicalIrStore.h"

namespace kavrel::core::program {
namespace {

using namespace kavrel::testing::irb;
using core::analysis::contracts::GuestStateMask;

constexpr std::uint32_t FnA = 0x80001000u;
constexpr std::uint32_t FnB = 0x80002000u;
constexpr std::uint32_t FnC = 0x80003000u;
constexpr std::uint32_t FnD = 0x80004000u;
constexpr std::uint32_t FnE = 0x80005000u;
constexpr std::uint32_t FnF = 0x80006000u;
constexpr std::uint32_t FnG = 0x80007000u;
constexpr std::uint32_t NotRetained = 0x80009000u;

std::string Hex(std::uint32_t address) { return "0x" + core::FormatHex8(address); }

core::ir::IrFunction Leaf(std::uint32_t address, std::vector<core::ir::IrInstruction> body) {
    return OneBlock(std::move(body), Hex(address));
}

StateFreePlan MakePlan(const std::map<std::uint32_t, core::ir::IrFunction>& functions, int threads) {
    std::vector<std::uint32_t> addresses;
    for (const auto& [address, function] : functions) addresses.push_back(address);
    return StateFreePlan(std::make_shared<const core::ir::InMemoryIrFunctionMap>(functions), addresses, threads);
}

// Lowers a function with the real emitter, as the driver's emission options would.
StateFreePlan::Lowering EmitterLowering(const std::map<std::uint32_t, core::ir::IrFunction>& functions,
                                        const StateFreePlan& plan) {
    return [&functions, &plan](std::uint32_t address, const std::shared_ptr<const StateFreePlan::ContractMap>& contracts) {
        core::codegen::EmissionOptions options;
        options.GuestAbiContracts = plan.SharedContracts();
        options.EmitStateFreeLeafVariant = true;
        options.StateFreeAbiContracts = contracts;
        options.StateFreeCallSymbols = plan.Symbols();
        return kavrel::testing::codegen::Emit(functions.at(address), "f_" + core::FormatHex8(address), address, options)
            .StateFree;
    };
}

TEST(StateFreePlan, OnlyClosedComponentsStayAndOnlyDirectlyCalledMembersBecomeCandidates) {
    std::map<std::uint32_t, core::ir::IrFunction> functions{
        // FnA calls FnB; FnA itself is called by nobody, so it is eligible whatever its interface.
        {FnA, Leaf(FnA, {Call("", Hex(FnB)), Bin("r5", R("r3"), "add", R("r6")), Bin("r6", R("r7"), "add", R("r8")),
                     Bin("r9", R("r10"), "add", R("r11"))})},
        {FnB, Leaf(FnB, {Bin("r3", R("r3"), "add", C(1))})},
        // FnC calls FnD, which reads five registers: FnD is not eligible, and FnC loses it by the closure.
        {FnC, Leaf(FnC, {Call("", Hex(FnD))})},
        {FnD, Leaf(FnD, {Bin("r3", R("r3"), "add", R("r4")), Bin("r3", R("r3"), "add", R("r5")),
                     Bin("r3", R("r3"), "add", R("r6")), Bin("r3", R("r3"), "add", R("r7"))})},
        // FnE calls an address that is not retained.
        {FnE, Leaf(FnE, {Call("", Hex(NotRetained))})},
        // FnF calls FnG, which the runtime replaces.
        {FnF, Leaf(FnF, {Call("", Hex(FnG))})},
        {FnG, Leaf(FnG, {Assign("r3", C(0))})},
    };
    for (const int threads : {1, 8}) {
        StateFreePlan plan = MakePlan(functions, threads);
        plan.BuildLocalContracts();
        const auto [components, recursive] = plan.BuildContracts({});
        EXPECT_EQ(components, 7u);
        EXPECT_EQ(recursive, 0u);
        plan.BuildLiveness();
        plan.Select({FnG}, [](std::uint32_t address) { return "fn_" + core::FormatHex8(address); });
        EXPECT_EQ(plan.Candidates(), (std::set<std::uint32_t>{FnB})) << threads;
        EXPECT_EQ(plan.EligibleComponentCount(), 2u) << threads;
        EXPECT_EQ(plan.Symbols()->at(FnB), "fn_80002000_statefree");
        // FnB's result is live after the call in FnA (FnA's exit keeps what FnA may write).
        const auto planned = plan.PlannedContract(FnB);
        EXPECT_EQ(planned.GprReadBeforeWriteMask, 0x8u);
        EXPECT_EQ(planned.GprPossibleWriteMask, 0x8u);
    }
}

// Functions whose leaving is checked keep their context form, in the form the buffered mode holds
// them: SSA names, and no comments (so a marker is gone, and only its entry's record is left).
TEST(StateFreePlan, FunctionsWhoseLeavingIsCheckedAreNoCandidates) {
    const std::string entryLr = "entry_lr_" + core::FormatHex8(FnB) + "_loc_0";
    const std::string entrySp = "entry_sp_" + core::FormatHex8(FnB) + "_loc_0";
    struct Case {
        const char* Name;
        std::vector<core::ir::IrInstruction> Body;
    };
    // The entry takes what it was handed: records that read r1 and LR (and the runtime's slot).
    const auto takeSp = Call(entrySp, "PPC_HandedSp", {C(static_cast<std::int32_t>(FnB)), R("r1_0")});
    const auto takeLr = Call(entryLr, "PPC_HandedLr", {C(static_cast<std::int32_t>(FnB)), R("lr_0")});
    const std::vector<Case> cases{
        // A leaf keeping its link in r0 over a call of its subroutine: its blr's marker was dropped.
        {"marked return after a call",
         {takeSp, takeLr, Assign("r0_0", R("lr_0")), Call("", Hex(FnC)), Assign("lr_1", R("r0_1")), Ret()}},
        // A leaf whose link comes back from memory: the check is a call that reads r1 and LR.
        {"checked return of a leaf",
         {takeSp, takeLr, Load("r0_0", "r3_0", 0), Assign("lr_1", R("r0_0")),
          Call("", "PPC_CheckReturn", {C(static_cast<std::int32_t>(FnB)), R("lr_1"), R(entrySp), R(entryLr), R("r1_0"),
                                       R("lr_1")}),
          Ret()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::map<std::uint32_t, core::ir::IrFunction> functions{
            {FnA, Leaf(FnA, {Call("", Hex(FnB)), Call("", Hex(FnC))})},
            {FnB, Leaf(FnB, c.Body)},
            // The subroutine, whose r0 the checked function cannot know.
            {FnC, Leaf(FnC, {Bin("r0_1", R("r0_0"), "add", C(0))})},
        };
        StateFreePlan plan = MakePlan(functions, 1);
        plan.BuildLocalContracts();
        plan.BuildContracts({});
        plan.BuildLiveness();
        plan.Select({}, [](std::uint32_t address) { return "fn_" + core::FormatHex8(address); });
        EXPECT_EQ(plan.Candidates(), (std::set<std::uint32_t>{FnC}));
    }
}

// A map that makes a fresh copy of a function on every read, as the bounded mode's view over the
// canonical store decodes one, and counts how many copies are alive at once.
class CopyingFunctionMap final : public core::ir::IIrFunctionMap {
public:
    explicit CopyingFunctionMap(std::map<std::uint32_t, core::ir::IrFunction> functions)
        : functions_(std::move(functions)) {
        for (const auto& [address, function] : functions_) keys_.push_back(address);
    }
    std::size_t Count() const override { return keys_.size(); }
    std::span<const std::uint32_t> Keys() const override { return keys_; }
    bool ContainsKey(std::uint32_t address) const override { return functions_.contains(address); }
    core::ir::IrFunction At(std::uint32_t address) const override {
        core::ir::IrFunction copy = functions_.at(address);
        const std::size_t alive = ++counts_->Alive;
        for (std::size_t most = counts_->MostAlive.load(); alive > most && !counts_->MostAlive.compare_exchange_weak(most, alive);) {
        }
        copy.Blocks = core::ir::IrBlockList(new std::vector<core::ir::IrBasicBlock>(*copy.Blocks),
                                            [counts = counts_](const std::vector<core::ir::IrBasicBlock>* blocks) {
                                                --counts->Alive;
                                                delete blocks;
                                            });
        return copy;
    }
    std::size_t MostAlive() const { return counts_->MostAlive.load(); }

private:
    struct Counts {
        std::atomic<std::size_t> Alive{0};
        std::atomic<std::size_t> MostAlive{0};
    };
    std::map<std::uint32_t, core::ir::IrFunction> functions_;
    std::vector<std::uint32_t> keys_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Over a map that decodes on every read (the bounded mode), the whole-program phases hold one
// function per worker, never the whole program.
TEST(StateFreePlan, PhasesOverADecodingMapHoldOneFunctionPerWorker) {
    std::map<std::uint32_t, core::ir::IrFunction> functions;
    for (const std::uint32_t f : {FnA, FnB, FnC, FnD, FnE, FnF}) {
        functions.emplace(f, Leaf(f, {Call("", Hex(f == FnF ? FnA : f + 0x1000u)), Bin("r3", R("r3"), "add", C(1))}));
    }
    const auto map = std::make_shared<const CopyingFunctionMap>(functions);
    StateFreePlan plan(map, std::vector<std::uint32_t>(map->Keys().begin(), map->Keys().end()), 1);
    plan.BuildLocalContracts();
    plan.BuildContracts({});
    plan.BuildLiveness();
    EXPECT_EQ(map->MostAlive(), 1u);
}

TEST(StateFreePlan, RefinementAndOneVariantPerOutputMask) {
    // FnB writes r3 and r4; one caller needs only r3 after the call, another only r4.
    std::map<std::uint32_t, core::ir::IrFunction> functions{
        {FnA, Leaf(FnA, {Call("", Hex(FnB)), Assign("r4", C(0)), Bin("r5", R("r3"), "add", C(1))})},
        {FnC, Leaf(FnC, {Call("", Hex(FnB)), Assign("r3", C(0)), Bin("r5", R("r4"), "add", C(1))})},
        {FnB, Leaf(FnB, {Bin("r3", R("r3"), "add", C(1)), Bin("r4", R("r4"), "add", C(2))})},
    };
    StateFreePlan plan = MakePlan(functions, 3);
    plan.BuildLocalContracts();
    plan.BuildContracts({});
    plan.BuildLiveness();
    plan.Select({}, [](std::uint32_t address) { return "fn_" + core::FormatHex8(address); });
    ASSERT_EQ(plan.Candidates(), (std::set<std::uint32_t>{FnB}));
    // The plan's map shares the blocks of `functions`: once it keeps only the candidates (decoded
    // again from the store), the callers' blocks are held here alone, and variant derivation below
    // still finds FnB's.
    const auto store = std::make_shared<core::translation::CanonicalIrStore>();
    for (const auto& [address, function] : functions) store->Put(address, function);
    plan.KeepOnlyCandidateFunctions(store);
    EXPECT_EQ(functions.at(FnA).Blocks.use_count(), 1);
    EXPECT_EQ(functions.at(FnC).Blocks.use_count(), 1);
    plan.Refine(EmitterLowering(functions, plan));
    const auto& refined = plan.StateFreeContracts()->at(FnB);
    EXPECT_EQ(refined.GprReadBeforeWriteMask, 0x18u);
    EXPECT_EQ(refined.GprPossibleWriteMask, 0x18u);

    EXPECT_EQ(plan.DeriveVariants(), 2u);
    const auto variants = plan.EntryVariants(FnB);
    ASSERT_TRUE(variants);
    ASSERT_EQ(variants->size(), 2u);
    // Masks of equal frequency go by their sort key: r3 ("00000008:...") before r4.
    EXPECT_EQ((*variants)[0].Symbol, "fn_80002000_statefree_v0");
    EXPECT_EQ((*variants)[0].Contract.GprPossibleWriteMask, 0x8u);
    EXPECT_EQ((*variants)[1].Contract.GprPossibleWriteMask, 0x10u);
    const auto sitesOfA = plan.CallSiteVariants(FnA);
    ASSERT_TRUE(sitesOfA);
    ASSERT_EQ(sitesOfA->size(), 1u);
    EXPECT_EQ(sitesOfA->begin()->first, (core::analysis::contracts::GuestStateFreeCallSiteKey{Hex(FnA), FnB, 0}));
    EXPECT_EQ(sitesOfA->begin()->second.Symbol, "fn_80002000_statefree_v0");
    EXPECT_EQ(plan.CallSiteVariants(FnC)->begin()->second.Symbol, "fn_80002000_statefree_v1");
    EXPECT_EQ(plan.CallSiteVariants(FnB), nullptr);
}

TEST(StateFreePlan, RefinementNeedsTheVariantFacts) {
    std::map<std::uint32_t, core::ir::IrFunction> functions{{FnA, Leaf(FnA, {Call("", Hex(FnB))})},
                                                             {FnB, Leaf(FnB, {Bin("r3", R("r3"), "add", C(1))})}};
    StateFreePlan plan = MakePlan(functions, 1);
    plan.BuildLocalContracts();
    plan.BuildContracts({});
    plan.BuildLiveness();
    plan.Select({}, [](std::uint32_t) { return std::string("fn"); });
    try {
        plan.Refine([](std::uint32_t, const auto&) { return std::nullopt; });
        FAIL() << "no error";
    } catch (const core::InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Missing state-free ABI metadata for 0x80002000.");
    }
}

TEST(StateFreePlan, RefinementStopsAfterSixtyFourPassesThatChangeSomething) {
    // FnB's lowering reports a different GPR input mask on each of its first `changes` lowerings and
    // then keeps the last one: 63 changes settle on the 64th pass, 64 changes exceed the limit.
    const std::map<std::uint32_t, core::ir::IrFunction> functions{
        {FnA, Leaf(FnA, {Call("", Hex(FnB))})}, {FnB, Leaf(FnB, {Bin("r3", R("r3"), "add", C(1))})}};
    struct Case {
        int Changes;
        bool Converges;
    };
    for (const Case& test : {Case{1, true}, Case{63, true}, Case{64, false}, Case{1000, false}}) {
        StateFreePlan plan = MakePlan(functions, 1);
        plan.BuildLocalContracts();
        plan.BuildContracts({});
        plan.BuildLiveness();
        plan.Select({}, [](std::uint32_t address) { return "fn_" + core::FormatHex8(address); });
        ASSERT_EQ(plan.Candidates(), (std::set<std::uint32_t>{FnB}));
        ASSERT_EQ(plan.PlannedContract(FnB).GprReadBeforeWriteMask, 0x8u);
        int lowerings = 0;
        const auto lower = [&](std::uint32_t address, const auto&) {
            ++lowerings;
            core::translation::GuestStateFreeEmissionFacts facts;
            facts.EntryPoint = address;
            facts.Contract = plan.PlannedContract(address);
            // Odd lowerings report r4, even ones r3 (the planned mask), so every one up to the
            // last change differs from the stored contract.
            facts.GprInputMask = std::min(lowerings, test.Changes) % 2 == 1 ? 0x10u : 0x8u;
            facts.Contract.GprReadBeforeWriteMask = facts.GprInputMask;
            return std::optional(facts);
        };
        if (test.Converges) {
            plan.Refine(lower);
            EXPECT_EQ(lowerings, test.Changes + 1) << test.Changes;
            EXPECT_EQ(plan.StateFreeContracts()->at(FnB).GprReadBeforeWriteMask, test.Changes % 2 == 1 ? 0x10u : 0x8u);
            continue;
        }
        try {
            plan.Refine(lower);
            ADD_FAILURE() << "no error after " << test.Changes << " changes";
        } catch (const core::InvalidOperationError& error) {
            // Components are numbered by their lowest address: FnA is component 0, FnB component 1.
            EXPECT_STREQ(error.what(), "State-free ABI signatures did not converge for component 1.");
            EXPECT_EQ(lowerings, 64) << test.Changes;
        }
    }
}

TEST(StateFreePlan, RefinementOrderIsCalleesFirstAndRefusesCyclesBetweenComponents) {
    using core::analysis::contracts::GuestAbiContract;
    const auto calling = [](std::vector<std::uint32_t> targets) {
        GuestAbiContract contract;
        contract.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets(std::move(targets));
        return contract;
    };
    const std::vector<std::vector<std::uint32_t>> components{{FnA}, {FnB}, {FnC}, {FnD}};
    // FnA calls FnC, FnC calls FnB and itself and an address without a component; FnD is not eligible.
    StateFreePlan::ContractMap acyclic{{FnA, calling({FnC, FnD})},
                                       {FnB, calling({})},
                                       {FnC, calling({FnB, FnC, NotRetained})},
                                       {FnD, calling({FnA})}};
    EXPECT_EQ(StateFreePlan::RefinementOrder(components, {0, 1, 2}, acyclic), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(StateFreePlan::RefinementOrder(components, {}, acyclic), std::vector<std::size_t>{});

    // FnB calling FnA closes a cycle through FnA and FnC that the given components do not merge.
    StateFreePlan::ContractMap cyclic = acyclic;
    cyclic[FnB] = calling({FnA});
    try {
        StateFreePlan::RefinementOrder(components, {0, 1, 2}, cyclic);
        FAIL() << "no error";
    } catch (const core::InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "State-free component graph was not acyclic after SCC condensation.");
    }
    // Only eligible components count: without FnC's component the cycle is broken.
    EXPECT_EQ(StateFreePlan::RefinementOrder(components, {0, 1}, cyclic), (std::vector<std::size_t>{0, 1}));
}

TEST(StateFreePlan, StateMaskSortKey) {
    GuestStateMask mask;
    mask.Gpr = 0x18;
    mask.Fpr = 0x2;
    mask.Cr = 0x80;
    mask.Lr = true;
    mask.Gqr = 0x4;
    EXPECT_EQ(StateFreePlan::StateMaskSortKey(mask), "00000018:00000002:80:0:0:1:0:04:00");
}

}  // namespace
}  // namespace kavrel::core::program
