// The whole-program analyses over the guest test program: every function of its map is walked,
// lifted and put into SSA as the driver does it, then gets its interprocedural contract, guest-state
// liveness and flag liveness for every block, without error and identically at 1 and 8 threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiInterproceduralAnalyzer.h"
#include "core/analysis/liveness/GuestFlagLivenessAnalyzer.h"
#include "core/analysis/liveness/GuestStateLivenessAnalyzer.h"
#include "core/ir/InMemoryIrFunctionMap.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/analysis/ssa/SsaTransformer.h"
#include "translation/GuestLinearIr.h"
#include "support/GuestFixture.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::ssa;
using namespace kavrel::core::analysis::contracts;
using namespace kavrel::core::analysis::liveness;
using kavrel::core::ir::InMemoryIrFunctionMap;

using kavrel::testing::GuestFixture;

// The two per-function liveness results are kept together, so runs at different thread counts can
// be compared slot by slot.
struct Liveness {
    GuestStateLivenessResult State;
    GuestFlagLivenessResult Flags;
};

// Runs both liveness analyses over every function. Task i writes only results[i], so the output
// order follows program whatever order the threads finish in. The contract map is copied once into
// a shared pointer for the flag-liveness context.
std::vector<Liveness> AnalyzeLiveness(const std::vector<std::pair<uint32_t, ir::IrFunction>>& program,
                                      const GuestAbiContractMap& contracts, int degree) {
    std::vector<Liveness> results(program.size());
    const GuestFlagLivenessContext context{std::make_shared<const GuestAbiContractMap>(contracts)};
    ParallelFor(program.size(), degree, [&](std::size_t i) {
        const auto& [address, function] = program[i];
        const auto cfg = IrCfg::Build(function);
        // State liveness starts from the guest state named by this function's own contract writes;
        // flag liveness starts from all flags. contracts.at throws std::out_of_range if an address
        // has no contract.
        results[i] = {GuestStateLivenessAnalyzer::Analyze(function, contracts,
                                                          GuestStateMask::FromContractWrites(contracts.at(address))),
                      GuestFlagLivenessAnalyzer::Analyze(function, *cfg, context, GuestFlagState::All())};
    });
    return results;
}

TEST(GuestFixtureAbiAnalysisTest, ContractsAndLivenessOfEveryFunction) {
    const GuestFixture& fixture = GuestFixture::Get();
    const auto guest = translation::testing::GuestLinearIr::Load();

    std::map<uint32_t, ir::IrFunction> functions;
    for (const auto& entry : fixture.FunctionMap()) {
        SCOPED_TRACE(entry.Name + " at 0x" + FormatHex8(entry.Address));
        const auto linear = guest.Build(entry.Address);
        ASSERT_TRUE(linear.has_value());
        // Each function is lifted and put into SSA before any analysis. It is keyed by entry
        // address, so the map iterates in address order.
        functions.emplace(entry.Address, SsaTransformer().Convert(*linear).Function);
    }
    // This lower bound, and the ones at the end, keep the test from passing on a fixture that
    // lifted to almost nothing.
    ASSERT_GT(functions.size(), 100u);
    // A vector copy of the ordered map gives AnalyzeLiveness stable indexes that both runs share.
    const std::vector<std::pair<uint32_t, ir::IrFunction>> program(functions.begin(), functions.end());
    const InMemoryIrFunctionMap map(functions);

    // The two contract runs differ in thread count and in the boolean argument. Their contracts
    // must still be equivalent for every address, and their strongly connected components
    // identical.
    const auto one = GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, 1);
    const auto eight = GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, false, 8);
    ASSERT_EQ(one.Contracts->size(), functions.size());
    ASSERT_EQ(eight.Contracts->size(), functions.size());
    std::size_t calling = 0;
    for (const auto& [address, contract] : *one.Contracts) {
        EXPECT_TRUE(GuestAbiInterproceduralAnalyzer::Equivalent(contract, eight.Contracts->at(address)))
            << FormatHex8(address);
        // Counts functions with at least one direct call target, so losing call edges fails the
        // check below.
        calling += contract.DirectCallTargets->empty() ? 0 : 1;
    }
    EXPECT_GT(calling, 10u);
    EXPECT_EQ(*one.StronglyConnectedComponents, *eight.StronglyConnectedComponents);

    // Both liveness runs take the same single-threaded contracts, so any difference between them
    // comes from the liveness parallelism alone.
    const auto first = AnalyzeLiveness(program, *one.Contracts, 1);
    const auto second = AnalyzeLiveness(program, *one.Contracts, 8);
    std::size_t blocks = 0;
    std::size_t callSites = 0;
    for (std::size_t i = 0; i < program.size(); ++i) {
        const ir::IrFunction& function = program[i].second;
        // The live-in vectors must have one entry per block before the two runs are compared
        // element by element.
        ASSERT_EQ(first[i].State.BlockLiveIn->size(), function.Blocks->size());
        ASSERT_EQ(first[i].Flags.LiveIn->size(), function.Blocks->size());
        EXPECT_TRUE(*first[i].State.BlockLiveIn == *second[i].State.BlockLiveIn);
        EXPECT_TRUE(*first[i].State.BlockLiveOut == *second[i].State.BlockLiveOut);
        EXPECT_EQ(*first[i].State.DirectCalls, *second[i].State.DirectCalls);
        EXPECT_TRUE(*first[i].Flags.LiveIn == *second[i].Flags.LiveIn);
        blocks += function.Blocks->size();
        callSites += first[i].State.DirectCalls->size();
    }
    EXPECT_GT(blocks, 500u);
    EXPECT_GT(callSites, 50u);
}

}  // namespace
