// Interprocedural contracts: propagation through call chains and cycles, outside contracts, given
// local contracts and their errors, components, the oscillating recursion that must still end,
// and thread-count independence on random call graphs.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestAbiInterproceduralAnalyzer.h"
#include "core/ir/InMemoryIrFunctionMap.h"

namespace {

using namespace kavrel::testing::irb;
using namespace kavrel::core::analysis::contracts;
using kavrel::core::ir::InMemoryIrFunctionMap;

using Components = GuestAbiInterproceduralResult::ComponentList;

// Gives a mask with only bit n set. n must lie in 0..31, or the shift is undefined.
constexpr uint32_t Bit(int n) { return 1u << n; }

// Builds the "0x"-prefixed hex text used as a Call target, so the analyzer sees a direct call to
// that address.
std::string Target(uint32_t address) { return "0x" + kavrel::core::FormatHex8(address); }

// Each test function is a single block labelled "0x10".
ir::IrFunction Body(std::vector<ir::IrInstruction> instructions) { return OneBlock(std::move(instructions), "0x10"); }

InMemoryIrFunctionMap Map(std::vector<std::pair<uint32_t, ir::IrFunction>> functions) {
    return InMemoryIrFunctionMap(std::move(functions));
}

TEST(GuestAbiInterproceduralAnalyzerTest, EmptyMapGivesNothing) {
    // A null outside map means no outside contracts exist. The final argument is the degree of
    // parallelism.
    const auto result = GuestAbiInterproceduralAnalyzer::Analyze(InMemoryIrFunctionMap(), nullptr, true, 4);
    EXPECT_TRUE(result.Contracts->empty());
    EXPECT_TRUE(result.StronglyConnectedComponents->empty());
}

TEST(GuestAbiInterproceduralAnalyzerTest, ContractsFlowUpCallChainsAndCycles) {
    GuestAbiContractMap outside;
    outside[0x90000000] = GuestAbiContract{.GprReadBeforeWriteMask = Bit(6),
                                           .BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence |
                                                            GuestCallBoundaryFlags::SchedulerYield};
    // Outside contract at an analysed address (a native function registered beside the
    // translation): its callers see the outside one, the address keeps its analysed one.
    outside[0x300] = GuestAbiContract{.GprReadBeforeWriteMask = Bit(20)};
    // The map holds a chain 0x100 → 0x200 → 0x300 → outside. 0x200 also calls itself, 0x400 is
    // standalone, and 0x500 and 0x600 call each other.
    const auto map = Map({
        {0x100, Body({Call("", Target(0x200))})},
        {0x200, Body({Call("", Target(0x300)), Call("", Target(0x200))})},
        {0x300, Body({Bin("r3_1", R("r3_0"), "add", C(1)), Call("", Target(0x90000000))})},
        {0x400, Body({Assign("r9_1", C(0))})},
        {0x500, Body({Call("", Target(0x600)), Assign("r31_1", R("r30_0"))})},
        {0x600, Body({Call("", Target(0x500))})},
    });
    const auto result = GuestAbiInterproceduralAnalyzer::Analyze(map, &outside, true, 4);
    // Six entries means the result holds only analysed addresses. The outside contract at
    // 0x90000000 is not copied in.
    ASSERT_EQ(result.Contracts->size(), 6u);
    const GuestAbiContract& own = result.Contracts->at(0x300);
    // r3 is read by the add, and r6 comes from the outside callee's read, so the reads are Bit(3)
    // | Bit(6).
    EXPECT_EQ(own.GprReadBeforeWriteMask, Bit(3) | Bit(6));
    EXPECT_EQ(own.GprPossibleWriteMask, Bit(3));
    EXPECT_EQ(own.GprDefiniteWriteMask, Bit(3));
    // 0x300's own contract takes on the boundary flags of the outside function it calls.
    EXPECT_EQ(own.BoundaryFlags, static_cast<GuestCallBoundaryFlags>(3));
    for (const uint32_t address : {0x100u, 0x200u}) {
        const GuestAbiContract& c = result.Contracts->at(address);
        // At call sites to 0x300, callers use the outside contract (read r20, no writes, no
        // flags), not 0x300's analysed r3/r6 contract.
        EXPECT_EQ(c.GprReadBeforeWriteMask, Bit(20)) << address;
        EXPECT_EQ(c.GprPossibleWriteMask, 0u) << address;
        EXPECT_EQ(c.GprDefiniteWriteMask, 0u) << address;
        EXPECT_EQ(c.BoundaryFlags, GuestCallBoundaryFlags::None) << address;
    }
    // The self-call appears in the target list. The list is ascending, so 0x200 comes before
    // 0x300.
    EXPECT_EQ(*result.Contracts->at(0x200).DirectCallTargets, (std::vector<uint32_t>{0x200, 0x300}));
    // 0x500 reads r30 and writes r31. That effect reaches 0x600 around the two-function cycle.
    EXPECT_EQ(result.Contracts->at(0x600).GprReadBeforeWriteMask, Bit(30));
    EXPECT_EQ(result.Contracts->at(0x600).GprPossibleWriteMask, Bit(31));
    // Each function is its own component except the 0x500/0x600 cycle. The self-calling 0x200
    // stays a single-member component.
    EXPECT_EQ(*result.StronglyConnectedComponents,
              (Components{{0x100}, {0x200}, {0x300}, {0x400}, {0x500, 0x600}}));
}

// 0x200 only calls 0x900 (a tail call), which is neither analysed nor given: the wrapper and its
// caller 0x100 must fence instead of promising that the call touches nothing. Once 0x900 has an
// outside contract, the contracts are exact again.
TEST(GuestAbiInterproceduralAnalyzerTest, CalleesKnownNowhereFenceTheirCallers) {
    const auto map = Map({
        {0x100, Body({Assign("r5_1", C(1)), Call("", Target(0x200)), Ret(R("r5_1"))})},
        {0x200, Body({Call("", Target(0x900)), Ret()})},
    });
    const auto unknown = GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, 2);
    for (const uint32_t address : {0x100u, 0x200u}) {
        const GuestAbiContract& c = unknown.Contracts->at(address);
        EXPECT_TRUE(c.HasFullSynchronizationFence()) << address;
        // Nothing is known about the callee, so every GPR may be written and the function must
        // fence.
        EXPECT_EQ(c.GprPossibleWriteMask, 0xFFFFFFFFu) << address;
        // A definite write must happen on every path. Only 0x100's own r5 write qualifies, because
        // the unknown call promises none.
        EXPECT_EQ(c.GprDefiniteWriteMask, address == 0x100 ? Bit(5) : 0u) << address;
    }
    EXPECT_EQ(unknown.Contracts->at(0x200).GprReadBeforeWriteMask, 0xFFFFFFFFu);
    // r5 is written before the call, so it is the one register not read first: ~Bit(5) is
    // 0xFFFFFFDF.
    EXPECT_EQ(unknown.Contracts->at(0x100).GprReadBeforeWriteMask, ~Bit(5));

    GuestAbiContractMap outside;
    outside[0x900] = GuestAbiContract{.GprReadBeforeWriteMask = Bit(4), .GprPossibleWriteMask = Bit(6)};
    const auto known = GuestAbiInterproceduralAnalyzer::Analyze(map, &outside, true, 2);
    for (const uint32_t address : {0x100u, 0x200u}) {
        const GuestAbiContract& c = known.Contracts->at(address);
        EXPECT_EQ(c.BoundaryFlags, GuestCallBoundaryFlags::None) << address;
        // 0x100's own r5 write comes before the call, so only the callee's r4 read is left.
        EXPECT_EQ(c.GprReadBeforeWriteMask, Bit(4)) << address;
    }
    EXPECT_EQ(known.Contracts->at(0x200).GprPossibleWriteMask, Bit(6));
    // Possible writes combine 0x100's own r5 with the r6 that the callee may write.
    EXPECT_EQ(known.Contracts->at(0x100).GprPossibleWriteMask, Bit(5) | Bit(6));
}

TEST(GuestAbiInterproceduralAnalyzerTest, GivenLocalContracts) {
    const auto map = Map({{0x100, Body({Call("", Target(0x200))})}, {0x200, Body({Assign("r5_1", R("r4_0"))})}});
    GuestAbiContractMap locals;
    locals[0x100] = GuestAbiContractAnalyzer::Analyze(map.At(0x100));
    locals[0x200] = GuestAbiContractAnalyzer::Analyze(map.At(0x200));
    // Supplying the locals replaces their computation. Targets may sit in separate allocations, so
    // results are compared with Equivalent, not ==.
    const auto given = GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, false, 2, &locals);
    const auto computed = GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, 2);
    for (const uint32_t address : {0x100u, 0x200u}) {
        EXPECT_TRUE(GuestAbiInterproceduralAnalyzer::Equivalent(given.Contracts->at(address),
                                                                computed.Contracts->at(address)));
    }
    // 0x100 has no reads of its own. It inherits the r4 read from 0x200.
    EXPECT_EQ(given.Contracts->at(0x100).GprReadBeforeWriteMask, Bit(4));

    auto extra = locals;
    // An extra address fails even though every analysed function has its local contract: the key
    // sets must match exactly.
    extra[0x300] = GuestAbiContract{};
    try {
        GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, 1, &extra);
        FAIL();
    } catch (const kavrel::core::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Local contracts must match the function addresses. (Parameter 'localContracts')");
    }
    auto replaced = locals;
    replaced.erase(0x100);
    // The size still matches after this swap, yet 0x100 has no contract. The error names the
    // missing address in eight-digit hex.
    replaced[0x50] = GuestAbiContract{};
    try {
        GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, 1, &replaced);
        FAIL();
    } catch (const kavrel::core::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Missing local contract for 0x00000100. (Parameter 'localContracts')");
    }
}

TEST(GuestAbiInterproceduralAnalyzerTest, EquivalenceComparesTargetsByContent) {
    const GuestAbiContract a{.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets({0x200, 0x100})};
    const GuestAbiContract b{.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets({0x100, 0x200})};
    // The two lists hold the same sorted contents but are separate objects, so == is false while
    // Equivalent is true.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(GuestAbiInterproceduralAnalyzer::Equivalent(a, b));
    GuestAbiContract flags = b;
    flags.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence;
    EXPECT_FALSE(GuestAbiInterproceduralAnalyzer::Equivalent(a, flags));
    const GuestAbiContract c{.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets({0x100})};
    // A different target set is not equivalent, even when every other member matches.
    EXPECT_FALSE(GuestAbiInterproceduralAnalyzer::Equivalent(a, c));
}

TEST(GuestAbiInterproceduralAnalyzerTest, FunctionFailureEndsTheRun) {
    // Two blocks share the label "0x10". Analysing this function throws, and Analyze passes the
    // error on rather than skipping the function.
    const auto map = Map({{0x100, Function("0x10", {Block("0x10", {Ret()}), Block("0x10", {Ret()})})}});
    EXPECT_THROW(GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, 4), kavrel::core::DuplicateKeyError);
    EXPECT_THROW(map.At(0x999), kavrel::core::KeyNotFoundError);
    // Building a map with the same address twice also throws.
    EXPECT_THROW(Map({{0x100, Body({})}, {0x100, Body({})}}), kavrel::core::DuplicateKeyError);
}

// f calls g and then h; g calls f back; h passes r5 to k, which only writes r5. h's local contract
// reads r5 (k is unknown then) and loses it once k is known, while f's definite writes grow: with
// plain rounds the read then bounces between f and g for ever.
std::vector<std::pair<uint32_t, ir::IrFunction>> OscillatingProgram() {
    return {
        {0x100, Body({Call("", Target(0x200)), Call("", Target(0x300))})},
        {0x200, Body({Call("", Target(0x100))})},
        {0x300, Body({Call("", Target(0x400), {R("r5_0")})})},
        {0x400, Body({Assign("r5_1", C(0))})},
    };
}

TEST(GuestAbiInterproceduralAnalyzerTest, OscillatingRecursionEndsWithCoveringReads) {
    const auto program = OscillatingProgram();

    // Plain rounds, every function against the previous round's contracts: the reads of f and g
    // swap from round to round.
    GuestAbiContractMap state;
    // The starting state is each function's contract with no knowledge of its callees.
    for (const auto& [address, function] : program) state[address] = GuestAbiContractAnalyzer::Analyze(function);
    std::vector<uint32_t> fReads;
    for (int round = 0; round < 12; ++round) {
        GuestAbiContractMap next;
        for (const auto& [address, function] : program) next[address] = GuestAbiContractAnalyzer::Analyze(function, state);
        state = std::move(next);
        // The XOR is nonzero exactly where the read masks of f and g disagree.
        fReads.push_back(state.at(0x100).GprReadBeforeWriteMask ^ state.at(0x200).GprReadBeforeWriteMask);
    }
    // A value of Bit(5) after round ten means f and g still disagree on r5, so plain rounds have
    // not settled.
    EXPECT_EQ(fReads[10], Bit(5)) << "the fixture no longer oscillates";
    // One more plain round still changes f's reads, so the state is not a fixed point.
    EXPECT_NE(state.at(0x100).GprReadBeforeWriteMask, GuestAbiContractAnalyzer::Analyze(program[0].second, state).GprReadBeforeWriteMask);

    for (const int degree : {1, 16}) {
        const auto map = Map(OscillatingProgram());
        const auto result = GuestAbiInterproceduralAnalyzer::Analyze(map, nullptr, true, degree);
        // Both functions in the cycle end up reading r5, which covers each state the plain rounds
        // swapped between.
        EXPECT_EQ(result.Contracts->at(0x100).GprReadBeforeWriteMask, Bit(5));
        EXPECT_EQ(result.Contracts->at(0x200).GprReadBeforeWriteMask, Bit(5));
        // Once k is known to write r5, h passes along a value k overwrites, so h reads nothing.
        EXPECT_EQ(result.Contracts->at(0x300).GprReadBeforeWriteMask, 0u);
        // f calls h, and h calls k, which always writes r5, so f definitely writes r5.
        EXPECT_EQ(result.Contracts->at(0x100).GprDefiniteWriteMask, Bit(5));
        // Sound: one more round against the result reads nothing new and changes nothing else.
        for (const auto& [address, function] : program) {
            const GuestAbiContract& final = result.Contracts->at(address);
            const GuestAbiContract again = GuestAbiContractAnalyzer::Analyze(function, *result.Contracts);
            // Except is a set difference. It must be empty, so the final reads include everything
            // a fresh round would read.
            EXPECT_EQ(GuestStateMask::FromContractReads(again).Except(GuestStateMask::FromContractReads(final)),
                      GuestStateMask{}) << address;
            EXPECT_EQ(GuestStateMask::FromContractWrites(again), GuestStateMask::FromContractWrites(final)) << address;
            EXPECT_EQ(GuestStateMask::FromContractDefiniteWrites(again),
                      GuestStateMask::FromContractDefiniteWrites(final)) << address;
        }
        EXPECT_EQ(*result.StronglyConnectedComponents, (Components{{0x100, 0x200}, {0x300}, {0x400}}));
    }
}

// Random programs: blocks of register moves, helper calls, compares and calls to other functions
// (or outside ones), with branches and loops.
std::vector<std::pair<uint32_t, ir::IrFunction>> RandomProgram(std::mt19937& random) {
    // Between 1 and 24 functions.
    const int count = 1 + static_cast<int>(random() % 24);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    // The register index lies in 0..31 and always carries the "_0" suffix.
    const auto reg = [&](const char* prefix) { return std::string(prefix) + std::to_string(pick(32)) + "_0"; };
    std::vector<std::pair<uint32_t, ir::IrFunction>> program;
    for (int f = 0; f < count; ++f) {
        const int blocks = 1 + pick(4);
        std::vector<ir::IrBasicBlock> list;
        for (int b = 0; b < blocks; ++b) {
            std::vector<ir::IrInstruction> code;
            const int length = pick(6);
            for (int k = 0; k < length; ++k) {
                switch (pick(7)) {
                    case 0: code.push_back(Assign(reg("r"), R(reg("r")))); break;
                    case 1: code.push_back(Bin(reg("f"), R(reg("f")), "fadd", R(reg("f")))); break;
                    case 2: code.push_back(Cmp(pick(8), R(reg("r")), C(0))); break;
                    case 3: code.push_back(Call(reg("r"), "PPC_Addeo", {R(reg("r"))})); break;
                    // Calls go to one of the program's own functions, which may be the caller
                    // itself, at the same addresses used when the program is built.
                    case 4: code.push_back(Call("", Target(0x80000000u + 0x100u * static_cast<uint32_t>(pick(count))),
                                                {R(reg("r"))}));
                            break;
                    // The test gives outside contracts only for 0x90000000 and 0x90000001, so a
                    // call to 0x90000002 takes the unknown-callee path.
                    case 5: code.push_back(Call("", Target(0x90000000u + static_cast<uint32_t>(pick(3))))); break;
                    default: code.push_back(Store(reg("r"), R(reg("r")))); break;
                }
            }
            // Labels are the decimal text 10, 20, … with a "0x" prefix, matching the block names
            // built below.
            const std::string next = "0x" + std::to_string(10 * (b + 2));
            // The other branch target may be any block, including this one or an earlier one,
            // which creates loops.
            const std::string other = "0x" + std::to_string(10 * (1 + pick(blocks)));
            // Only the last block returns. Every other block branches or jumps onward.
            if (b + 1 == blocks) code.push_back(Ret());
            else if (pick(2) == 0) code.push_back(Br(next, other, "cr" + std::to_string(pick(8))));
            else code.push_back(Jmp(next));
            list.push_back(Block("0x" + std::to_string(10 * (b + 1)), std::move(code)));
        }
        // Function addresses follow the same 0x80000000 + 0x100·f scheme as the call targets.
        program.emplace_back(0x80000000u + 0x100u * static_cast<uint32_t>(f), Function("0x10", std::move(list)));
    }
    return program;
}

TEST(GuestAbiInterproceduralAnalyzerTest, SameResultForAnyDegreeAndMode) {
    GuestAbiContractMap outside;
    outside[0x90000000] = GuestAbiContract{.GprReadBeforeWriteMask = Bit(3), .GprPossibleWriteMask = Bit(3)};
    outside[0x90000001] = GuestAbiContract{.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence};
    // A fixed seed makes every trial reproducible.
    std::mt19937 random(1234);
    for (int trial = 0; trial < 300; ++trial) {
        const auto program = RandomProgram(random);
        const InMemoryIrFunctionMap map(program);
        const auto one = GuestAbiInterproceduralAnalyzer::Analyze(map, &outside, true, 1);
        // The second run alternates the boolean argument between trials and runs with a degree of
        // 16.
        const auto many = GuestAbiInterproceduralAnalyzer::Analyze(map, &outside, trial % 2 == 0, 16);
        ASSERT_EQ(one.Contracts->size(), program.size());
        ASSERT_EQ(many.Contracts->size(), program.size());
        for (const auto& [address, contract] : *one.Contracts) {
            // Results from different runs may allocate target lists separately, so they are
            // compared by content with Equivalent.
            ASSERT_TRUE(GuestAbiInterproceduralAnalyzer::Equivalent(contract, many.Contracts->at(address)))
                << "trial " << trial << " address " << address;
        }
        // The components must be identical, including their order, whatever the degree.
        ASSERT_EQ(*one.StronglyConnectedComponents, *many.StronglyConnectedComponents) << trial;
    }
}

}  // namespace
