// The inferred guest ABI provider over hand-written programs: its front end is replaced by a
// table of IR functions by address (counting how often each is built), except where the real walk
// and lifter are the point.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "analysis/IrBuild.h"
#include "core/Errors.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/analysis/abi/InferredGuestFunctionAbiProvider.h"
#include "core/lifting/PpcLifter.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/InMemoryIrFunctionMap.h"
#include "support/Sanitizers.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::analysis::contracts;
using namespace kavrel::core::analysis::abi;
using kavrel::core::ir::ICanonicalIrProvider;

using namespace kavrel::testing::irb;
using Provider = InferredGuestFunctionAbiProvider;
using AbiPtr = std::shared_ptr<const GuestFunctionAbi>;

using kavrel::testing::RepeatCount;
using kavrel::testing::ThreadSanitizerBuild;

// The image covers DolStart up to but not including DolEnd: the targets test resolves DolEnd - 4
// and rejects DolEnd.
constexpr std::uint32_t DolStart = 0x80000000;
constexpr std::uint32_t DolEnd = 0x80100000;

// Packs the words big-endian from DolStart, so 0x4E800020 becomes the bytes 4E 80 00 20; the
// address range is always the whole DolStart..DolEnd span, however few bytes there are.
image::ProgramImage ImageOf(std::vector<std::uint32_t> words = {}) {
    // At least 0x100 bytes: five words give 20 bytes, which are padded with zeros to 256.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(0x100, words.size() * 4));
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
    }
    return image::ProgramImage(std::move(bytes), "", DolStart, image::AddressRange{DolStart, DolEnd});
}

// The block label the provider expects for an address; the predicates test shows 0xABC giving
// "0x00000ABC".
std::string Label(std::uint32_t address) { return Provider::LabelFor(address); }

// A guest call as the lifter writes it: no destination, the shared r3..r10, f1..f13 list.
ir::IrInstruction GuestCall(std::uint32_t target) { return ir::IrCall{"", Label(target), ir::AbiCallArguments()}; }

// Functions by address, built on demand like the real front end.
class Program {
public:
    // Every body gets a trailing return and becomes one block labelled by its address, so a test
    // lists only the instructions that matter.
    void Add(std::uint32_t address, std::vector<ir::IrInstruction> body) {
        body.push_back(Ret());
        functions_[address] = ir::IrFunction{Provider::FunctionTargetName(address), Label(address),
                                             ir::MakeIrBlockList({Block(Label(address), std::move(body))})};
    }
    // Stored as given, with no return appended, for multi-block functions that end in their own
    // Ret.
    void AddFunction(std::uint32_t address, ir::IrFunction function) { functions_[address] = std::move(function); }
    // A failing address throws even if Add also registered it, because the builder checks failing_
    // before functions_.
    void Fail(std::uint32_t address) { failing_.insert(address); }

    // The lambda captures this, so the Program must outlive every provider built from it. Each
    // call is counted, failing ones included, under the mutex because a parallel prewarm builds
    // from several threads.
    Provider::LinearIrBuilder Builder() {
        return [this](std::uint32_t address) {
            {
                std::lock_guard lock(*mutex_);
                ++builds_[address];
            }
            // A listed failure throws InvalidOperationError and an unknown address throws
            // KeyNotFoundError; otherwise a copy of the stored function is returned.
            if (failing_.contains(address)) throw InvalidOperationError("cannot lift 0x" + FormatHex8(address));
            const auto found = functions_.find(address);
            if (found == functions_.end()) throw KeyNotFoundError("no function at 0x" + FormatHex8(address));
            return found->second;
        };
    }
    // Addresses that were never built count 0, so a test can prove a build was skipped.
    int Builds(std::uint32_t address) const {
        std::lock_guard lock(*mutex_);
        const auto found = builds_.find(address);
        return found == builds_.end() ? 0 : found->second;
    }
    // Stored functions in ascending order, then failing ones; an address both added and failed
    // would appear twice, which RandomProgram avoids by skipping the Add after a Fail.
    std::vector<std::uint32_t> Addresses() const {
        std::vector<std::uint32_t> result;
        for (const auto& entry : functions_) result.push_back(entry.first);
        for (const std::uint32_t address : failing_) result.push_back(address);
        return result;
    }

private:
    std::map<std::uint32_t, ir::IrFunction> functions_;
    std::set<std::uint32_t> failing_;
    // Held through a pointer because std::mutex cannot be moved, and CycleProgram and
    // RandomProgram return a Program by value.
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    // Guarded by mutex_, since Builder's lambda increments it from any thread.
    std::map<std::uint32_t, int> builds_;
};

// Names must be a letter followed by a number, or stoi throws. 'r' sorts above 'f', so {f10, r3,
// f2} becomes r3 f2 f10, and numbers compare as integers, so f9 precedes f10.
std::vector<std::string> Sorted(const auto& set) {
    std::vector<std::string> names(set.begin(), set.end());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // r before f, then by number, so that expectations read naturally.
        if (a[0] != b[0]) return a[0] > b[0];
        return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
    });
    return names;
}

// Single spaces between names and none at either end; an empty list gives "".
std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// One line per ABI, for example "args={r3} scalar={} float=1 paired=1", so expectations compare
// whole answers at once.
std::string Describe(const GuestFunctionAbi& abi) {
    return "args={" + Join(Sorted(abi.ArgumentRegisters())) + "} scalar={" + Join(Sorted(abi.ScalarFloatArgumentRegisters())) +
           "} float=" + (abi.ReturnsFloat() ? "1" : "0") + " paired=" + (abi.ReturnsPairedScalarFloat() ? "1" : "0");
}

// "r3 r4 ... r10 f1 ... f13" minus the given names.
std::string AllArgumentsBut(const std::set<std::string>& excluded, std::vector<std::string> extra = {}) {
    // The extra names go in first and are filtered by the same exclusions; a name already among
    // r3..r10 or f1..f13, such as an extra f9, collapses into one entry in the set.
    std::vector<std::string> names = std::move(extra);
    for (int n = 3; n <= 10; ++n) names.push_back("r" + std::to_string(n));
    for (int n = 1; n <= 13; ++n) names.push_back("f" + std::to_string(n));
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (!excluded.contains(name)) kept.push_back(name);
    }
    // The set removes duplicates before Sorted orders them, so an extra r29 lands after r10 and
    // before f1.
    IgnoreCaseOrderedSet set(kept.begin(), kept.end());
    return Join(Sorted(set));
}

// Ignores whether the lookup succeeded and prints the argument set of whatever ABI it left behind.
std::string Args(const Provider& provider, std::uint32_t address) {
    AbiPtr abi;
    provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(address), abi);
    return Join(Sorted(abi->ArgumentRegisters()));
}

// The whole cache as text, one line per address.
std::vector<std::string> ProviderCacheText(const Provider& provider) {
    // Lines follow the order CachedAbis returns, and the determinism tests compare them one by
    // one; FormatHex8 gives eight digits with no prefix, such as "80000100".
    std::vector<std::string> lines;
    for (const auto& [address, abi] : provider.CachedAbis()) lines.push_back(FormatHex8(address) + " " + Describe(*abi));
    return lines;
}

// ---- Argument registers ------------------------------------------------------------------------

TEST(InferredGuestFunctionAbiProviderTest, ArgumentRegisters) {
    // Each function sits 0x100 apart, inside the image range, so every call between them resolves
    // as a guest call.
    constexpr std::uint32_t Leaf = 0x80000100, WritesFirst = 0x80000200, Callee = 0x80000300, Caller = 0x80000400,
                            CallsUnknown = 0x80000500, Nothing = 0x80000600, CallsNothing = 0x80000700,
                            OnePath = 0x80000800, Versioned = 0x80000900;
    Program program;
    // r3 and f1 are read before any write, so both are arguments.
    program.Add(Leaf, {Bin("r3", R("r3"), "add", R("f1"))});
    // r4 is written before it is read, so only r3 remains live at entry.
    program.Add(WritesFirst, {Assign("r4", C(1)), Bin("r3", R("r3"), "add", R("r4"))});
    program.Add(Callee, {Bin("r3", R("r3"), "add", C(1))});
    // r3 is written from r5 before the call, so the callee's r3 demand turns into r5; the read of
    // r3 after the call sees the call's result, not the entry value.
    program.Add(Caller, {Assign("r3", R("r5")), GuestCall(Callee), Bin("r3", R("r3"), "add", C(1))});
    // 0x90000000 lies outside the image range, so the call counts as unknown and reads every
    // argument register except r4 and f2, which were written before it; f9 is read anyway.
    program.Add(CallsUnknown, {Assign("r4", C(0)), Assign("f2", R("f9")), ir::IrCall{"", "0x90000000", ir::AbiCallArguments()}});
    program.Add(Nothing, {});
    // The callee has an empty body, and the expectation below shows this is treated like an
    // unknown callee: everything except r10, which was written first.
    program.Add(CallsNothing, {Assign("r10", C(0)), GuestCall(Nothing)});
    // r6 is written only on the branch to 0x10, so the read in 0x20 may still see the entry value;
    // f31 is outside the convention yet is reported as a read at entry.
    program.AddFunction(OnePath, Function(Label(OnePath), {Block(Label(OnePath), {Cmp(0, R("r3"), C(0)), Br("0x10", "0x20")}),
                                                          Block("0x10", {Assign("r6", C(1)), Jmp("0x20")}),
                                                          Block("0x20", {Bin("r7", R("r6"), "add", R("f31")), Ret()})}));
    // SSA-numbered names count as their register, with _0 meaning the entry value; lr_0 is not a
    // GPR or FPR, so it does not appear among the arguments.
    program.Add(Versioned, {Bin("r3_1", R("r3_0"), "add", R("r4_0")), Bin("f2_1", R("f2_0"), "fadd", R("lr_0"))});
    const Provider provider(ImageOf(), nullptr, program.Builder());

    struct Row {
        std::uint32_t Address;
        std::string Expected;
    };
    const std::vector<Row> rows = {
        {Leaf, "r3 f1"},
        {WritesFirst, "r3"},
        {Callee, "r3"},
        {Caller, "r5"},  // the callee reads r3 only, which is set from r5
        {CallsUnknown, AllArgumentsBut({"r4", "f2"}, {"f9"})},
        {CallsNothing, AllArgumentsBut({"r10"})},  // no argument registers: as unknown
        {OnePath, "r3 r6 f31"},
        {Versioned, "r3 r4 f2"},
    };
    // Rows are queried in order, so Callee is cached before Caller's analysis needs it; every
    // address is still built exactly once.
    for (const Row& row : rows) {
        SCOPED_TRACE("0x" + FormatHex8(row.Address));
        EXPECT_EQ(Args(provider, row.Address), row.Expected);
        EXPECT_EQ(program.Builds(row.Address), 1);
    }
}

TEST(InferredGuestFunctionAbiProviderTest, SaveAndRestoreThunkCalls) {
    // Each range covers registers 14..31 at four bytes per register, so the r29 entry of the GPR
    // save is 0x80008000 + 4 * 15 = 0x8000803C.
    GuestSaveRestoreThunks thunks;
    thunks.SaveGpr = GuestSaveRestoreThunkRange{0x80008000, 14, 31};
    thunks.RestoreGpr = GuestSaveRestoreThunkRange{0x80008100, 14, 31};
    thunks.SaveFpr = GuestSaveRestoreThunkRange{0x80008200, 14, 31};
    thunks.RestoreFpr = GuestSaveRestoreThunkRange{0x80008300, 14, 31};
    // Installed globally for this test and cleared at its end so later tests see no thunks.
    GuestSaveRestoreThunks::Install(thunks);
    const auto entry = [](std::uint32_t base, int reg) { return base + 4 * static_cast<std::uint32_t>(reg - 14); };

    Program program;
    for (int reg = 14; reg <= 31; ++reg) {
        // Save entries store the register through r11 and restore entries load it back, one entry
        // per register.
        program.Add(entry(0x80008000, reg), {Store("r11", R("r" + std::to_string(reg)))});
        program.Add(entry(0x80008100, reg), {Load("r" + std::to_string(reg), "r11")});
        program.Add(entry(0x80008200, reg), {Store("r11", R("f" + std::to_string(reg)))});
        program.Add(entry(0x80008300, reg), {Load("f" + std::to_string(reg), "r11")});
    }
    constexpr std::uint32_t SavesGprs = 0x80000100, SavesFprs = 0x80000200, RestoresGprs = 0x80000300,
                            RestoresFprs = 0x80000400, Between = 0x80000500;
    // The save reads none of r3, r4, f1 and f2, and it clobbers none of them, so all four stay
    // arguments.
    program.Add(SavesGprs, {GuestCall(entry(0x80008000, 29)), Bin("r3", R("r3"), "add", R("r4")),
                            Bin("f1", R("f1"), "fadd", R("f2"))});
    program.Add(SavesFprs, {GuestCall(entry(0x80008200, 30)), Bin("f1", R("f1"), "fadd", R("f2"))});
    // The restore entry for r29 brings back r29..r31 but not r28, so the read of r28 is a read at
    // entry.
    program.Add(RestoresGprs, {GuestCall(entry(0x80008100, 29)), Bin("r3", R("r28"), "add", R("r29")),
                               Bin("r3", R("r30"), "add", R("r31")), Bin("r3", R("r3"), "add", R("r4")),
                               Bin("f1", R("f1"), "fadd", R("f2"))});
    // f30 and f31 come from the restore run while f29 lies below it; f1, read after the restore,
    // counts as written, as in the row above.
    program.Add(RestoresFprs, {GuestCall(entry(0x80008300, 30)), Bin("f3", R("f29"), "fadd", R("f30")),
                               Bin("f3", R("f31"), "fadd", R("f1"))});
    // Between two entries of the run: an ordinary callee.
    program.Add(0x80008102, {});
    program.Add(Between, {ir::IrCall{"", "0x80008102", ir::AbiCallArguments()}, Bin("r3", R("r3"), "add", R("r29"))});
    const Provider provider(ImageOf(), nullptr, program.Builder());

    EXPECT_EQ(Args(provider, SavesGprs), "r3 r4 f1 f2");  // the save reads no argument and clobbers none
    EXPECT_EQ(Args(provider, SavesFprs), "f1 f2");
    EXPECT_EQ(Args(provider, RestoresGprs), "r28 f2");  // r29..r31 restored, r3, r4, f1 written
    EXPECT_EQ(Args(provider, RestoresFprs), "f29");
    EXPECT_EQ(Args(provider, Between), AllArgumentsBut({}, {"r29"}));
    GuestSaveRestoreThunks::Install({});
}

// ---- Targets -------------------------------------------------------------------------------------

TEST(InferredGuestFunctionAbiProviderTest, TargetsResolveOnceAndOnlyInsideTheDolRange) {
    // Functions at both edges of the range and one just past it, to pin down where the range ends.
    Program program;
    program.Add(0x80000100, {Bin("r3", R("r3"), "add", C(1))});
    program.Add(DolStart, {});
    program.Add(DolEnd - 4, {});
    program.Add(DolEnd, {});
    const Provider provider(ImageOf(), nullptr, program.Builder());

    AbiPtr first;
    ASSERT_TRUE(provider.TryGetGuestFunctionAbi("0x80000100", first));
    // The func_ prefix, either letter case, an uppercase X and surrounding blanks all reach the
    // same cached ABI pointer without a second build.
    for (const char* target : {"func_80000100", "FUNC_80000100", "0X80000100", " 0x80000100 "}) {
        AbiPtr abi;
        EXPECT_TRUE(provider.TryGetGuestFunctionAbi(target, abi)) << target;
        EXPECT_EQ(abi, first) << target;
    }
    EXPECT_EQ(program.Builds(0x80000100), 1);
    AbiPtr abi;
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x80000000", abi));
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x800FFFFC", abi));
    // Rejected: outside the range, a foreign prefix, no prefix, blank text, no digits, or a value
    // above 32 bits. Each failure hands back the shared Empty ABI.
    for (const char* target : {"0x80100000", "0x7FFFFFFC", "sub_80000100", "80000100", "", "  ", "PPC_Fadds", "0x",
                               "func_", "0x100000000"}) {
        abi = nullptr;
        EXPECT_FALSE(provider.TryGetGuestFunctionAbi(target, abi)) << target;
        EXPECT_EQ(abi, GuestFunctionAbi::Empty()) << target;
    }
    // The range check comes before any build, so the function at DolEnd is never lifted.
    EXPECT_EQ(program.Builds(DolEnd), 0);
}

TEST(InferredGuestFunctionAbiProviderTest, NamePredicates) {
    // Only the prefix is checked here: "0x" and "func_zz" pass although TryGetGuestFunctionAbi
    // still rejects a target with no valid hex digits.
    for (const char* target : {"0x80003100", "func_80003100", "FUNC_80003100", "0x", " 0Xzz", "func_zz", "Func_"}) {
        EXPECT_TRUE(Provider::IsGuestCallTarget(target)) << target;
    }
    for (const char* target : {"", " ", "PPC_Fadds", "sub_80003100", "80003100", "func", "funcx1", "x0"}) {
        EXPECT_FALSE(Provider::IsGuestCallTarget(target)) << target;
    }
    // Lowercase r or f, a number up to 31 with leading zeros allowed, and an optional _N version
    // suffix.
    for (const char* name : {"r0", "r31", "f0", "f31", "r3_12", "f09", "r03"}) EXPECT_TRUE(ir::GuestRegisterNames::IsGprOrFprStrict(name)) << name;
    for (const char* name : {"R3", "F1", "r32", "f100", "r", "cr0", "r3a", "ra", "r+1"}) {
        EXPECT_FALSE(ir::GuestRegisterNames::IsGprOrFprStrict(name)) << name;
    }
    // The wider predicate also takes condition, link, count and status registers in either case,
    // but uppercase R3 and cr8 fail.
    for (const char* name : {"r3", "f1_2", "cr0", "CR7", "cr", "LR", "ctr_4", "xer", "FPSCR"}) {
        EXPECT_TRUE(ir::GuestRegisterNames::IsGuestRegisterName(name)) << name;
    }
    for (const char* name : {"", "cr8", "gqr0", "msr", "t1", "ctx->gpr[3] != 0", "R3"}) {
        EXPECT_FALSE(ir::GuestRegisterNames::IsGuestRegisterName(name)) << name;
    }
    // FunctionTargetName uses a lowercase func_ prefix, while LabelFor gives 0x and eight
    // zero-padded digits.
    EXPECT_EQ(Provider::FunctionTargetName(0x80003100), "func_80003100");
    EXPECT_EQ(Provider::LabelFor(0xABC), "0x00000ABC");
}

// ---- Recursion -----------------------------------------------------------------------------------

constexpr std::uint32_t A = 0x80000100, B = 0x80000200, C3 = 0x80000300, Self = 0x80000400, Leaf = 0x80000500;

// A and B call each other; C3 calls A; Self calls itself; Leaf reads r3.
Program CycleProgram() {
    // A writes r5, B reads r4 in the compare, C3 writes r6, Self writes r7; each then makes its
    // call.
    Program program;
    program.Add(A, {Assign("r5", C(0)), GuestCall(B)});
    program.Add(B, {Cmp(0, R("r4"), C(0)), GuestCall(A)});
    program.Add(C3, {Assign("r6", C(0)), GuestCall(A)});
    program.Add(Self, {Assign("r7", C(0)), GuestCall(Self)});
    program.Add(Leaf, {Bin("r3", R("r3"), "add", C(1))});
    return program;
}

// In untracked mode a query that meets a function already being analysed on its own stack cuts the
// call and caches the partial answer.
TEST(InferredGuestFunctionAbiProviderTest, UntrackedRecursionCachesWithTheCutCalleeUnknown) {
    Program program = CycleProgram();
    const Provider provider(ImageOf(), nullptr, program.Builder());
    AbiPtr abi;
    // A asks for B, which asks for A: cut, so B sees A as unknown and A sees B's (full) registers.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(A), abi));
    // Only A and B are reached; B sees A as unknown, so it takes every argument register, and A
    // takes that set minus r5.
    const std::vector<std::string> cache = ProviderCacheText(provider);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0], "80000100 args={" + AllArgumentsBut({"r5"}) + "} scalar={} float=0 paired=0");
    EXPECT_EQ(cache[1], "80000200 args={" + AllArgumentsBut({}) + "} scalar={} float=0 paired=0");
    // Despite the cycle, each function is lifted once.
    EXPECT_EQ(program.Builds(A), 1);
    EXPECT_EQ(program.Builds(B), 1);
    // A direct self-call is cut the same way.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(Self), abi));
    // The self-call is unknown to itself, so Self takes everything except the r7 it wrote first.
    EXPECT_EQ(Join(Sorted(abi->ArgumentRegisters())), AllArgumentsBut({"r7"}));
}

// Tracked mode marks functions whose answer depended on a cut cycle instead of caching them.
TEST(InferredGuestFunctionAbiProviderTest, TrackedRecursionStaysOutOfTheCache) {
    Program program = CycleProgram();
    const Provider provider(ImageOf(), nullptr, program.Builder());
    Provider::TaintMap taints;
    // True when the map holds an entry for the address.
    const auto tainted = [&](std::uint32_t address) {
        Provider::TaintMap::const_accessor accessor;
        return taints.find(accessor, address);
    };
    // A and B cut each other, so both are tainted and neither is cached.
    provider.PrewarmTracked(A, taints);
    EXPECT_TRUE(provider.CachedAbis().empty());
    EXPECT_TRUE(tainted(A));
    EXPECT_TRUE(tainted(B));

    // A caller of a tainted function is tainted in turn, without analysing A again.
    provider.PrewarmTracked(C3, taints);
    EXPECT_TRUE(provider.CachedAbis().empty());
    EXPECT_TRUE(tainted(C3));
    EXPECT_EQ(program.Builds(A), 1);

    // A direct self-call and a leaf depend on no cycle.
    provider.PrewarmTracked(Self, taints);
    provider.PrewarmTracked(Leaf, taints);
    EXPECT_FALSE(tainted(Self));
    EXPECT_EQ(ProviderCacheText(provider).size(), 2u);
    AbiPtr abi;
    EXPECT_TRUE(provider.TryGetCachedAbi(Self, abi));
    EXPECT_EQ(Join(Sorted(abi->ArgumentRegisters())), AllArgumentsBut({"r7"}));

    // Tracked mode ends with the query: the same thread now caches A and B.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(A), abi));
    EXPECT_EQ(ProviderCacheText(provider).size(), 4u);
}

TEST(InferredGuestFunctionAbiProviderTest, PrewarmOfACycleComputesTheLowerAddressInTheSequentialPhase) {
    Program reference = CycleProgram();
    const Provider untracked(ImageOf(), nullptr, reference.Builder());
    AbiPtr abi;
    // The reference: an untracked query of A, which caches A and B.
    untracked.TryGetGuestFunctionAbi(Provider::FunctionTargetName(A), abi);

    Program program = CycleProgram();
    const Provider provider(ImageOf(), nullptr, program.Builder());
    // Duplicates count once, so AddressCount is 2. Both are tainted in the parallel phase; the
    // sequential phase then computes A, the lower address, which caches B along the way, so
    // PhaseBComputedCount is 1.
    const std::uint32_t addresses[] = {B, A, B};
    const GuestAbiPrewarmReport report = provider.Prewarm(addresses, 2);
    EXPECT_EQ(report.AddressCount, 2);
    EXPECT_EQ(report.PhaseBComputedCount, 1);
    EXPECT_GE(report.PhaseASeconds, 0);
    EXPECT_GE(report.PhaseBSeconds, 0);
    EXPECT_EQ(ProviderCacheText(provider), ProviderCacheText(untracked));

    // Both are cached already, so nothing is computed, though the distinct-address count stays 2.
    const GuestAbiPrewarmReport again = provider.Prewarm(addresses, 2);
    EXPECT_EQ(again.AddressCount, 2);
    EXPECT_EQ(again.PhaseBComputedCount, 0);
}

TEST(InferredGuestFunctionAbiProviderTest, PrewarmWithoutParallelPhase) {
    Program program = CycleProgram();
    const Provider provider(ImageOf(), nullptr, program.Builder());
    // No addresses give a default report and leave the cache empty.
    EXPECT_EQ(provider.Prewarm({}, 8), GuestAbiPrewarmReport{});
    EXPECT_TRUE(provider.CachedAbis().empty());

    AbiPtr abi;
    provider.TryGetGuestFunctionAbi(Provider::FunctionTargetName(Leaf), abi);
    // Three distinct addresses; C3 computes A and B as well, so the cache holds Leaf, Self, C3, A
    // and B.
    const std::uint32_t addresses[] = {Leaf, Self, C3, Leaf};
    const GuestAbiPrewarmReport report = provider.Prewarm(addresses, 1);
    EXPECT_EQ(report.AddressCount, 3);
    EXPECT_EQ(report.PhaseBComputedCount, 2);  // Leaf was cached before
    EXPECT_EQ(ProviderCacheText(provider).size(), 5u);  // C3 brought A and B along

    const std::uint32_t single[] = {0x80000600};
    // The function is added after the earlier provider was built, which is fine because each
    // Builder lambda reads the Program at call time.
    program.Add(0x80000600, {});
    // A single address is computed in the sequential phase even with degree 8.
    const GuestAbiPrewarmReport one = Provider(ImageOf(), nullptr, program.Builder()).Prewarm(single, 8);
    EXPECT_EQ(one.AddressCount, 1);
    EXPECT_EQ(one.PhaseBComputedCount, 1);
}

// ---- Failures ------------------------------------------------------------------------------------

TEST(InferredGuestFunctionAbiProviderTest, AFailedAnalysisIsCachedAsEmpty) {
    Program program;
    program.Fail(0x80000100);
    // f1 is written from f2 before the failing call and read after it, then combined with f4.
    program.Add(0x80000200, {Assign("f1", R("f2")), GuestCall(0x80000100), Bin("f3", R("f1"), "fadd", R("f4"))});
    const Provider provider(ImageOf(), nullptr, program.Builder());
    AbiPtr abi;
    EXPECT_FALSE(provider.TryGetGuestFunctionAbi("0x80000100", abi));
    EXPECT_EQ(abi, GuestFunctionAbi::Empty());
    // Cached: later questions answer true with the same Empty, and nothing is built again.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("func_80000100", abi));
    EXPECT_EQ(abi, GuestFunctionAbi::Empty());
    EXPECT_EQ(program.Builds(0x80000100), 1);

    // A caller analysed first meets the failure as unknown in its argument inference and as the
    // cached Empty (which returns no float) in its scalar-float inference.
    Program fresh;
    fresh.Fail(0x80000100);
    fresh.Add(0x80000200, {Assign("f1", R("f2")), GuestCall(0x80000100), Bin("f3", R("f1"), "fadd", R("f4"))});
    // A new program and provider, so the failure is not cached yet when the caller is analysed
    // first.
    const Provider second(ImageOf(), nullptr, fresh.Builder());
    EXPECT_TRUE(second.TryGetGuestFunctionAbi("0x80000200", abi));
    EXPECT_EQ(Describe(*abi), "args={" + AllArgumentsBut({"f1"}) + "} scalar={f2 f4} float=0 paired=0");
}

TEST(InferredGuestFunctionAbiProviderTest, AWalkOverBudgetIsCachedAsEmpty) {
    // 0x2001 straight-line no-ops before the return: one instruction over the walk's budget.
    std::vector<std::uint32_t> words(0x2001, 0x60000000);
    words.push_back(0x4E800020);
    words.push_back(0x4E800020);  // a second function right after: just a return
    // Built with just an image, so the walk and lifter are the real ones.
    const Provider provider(ImageOf(words));
    AbiPtr abi;
    EXPECT_FALSE(provider.TryGetGuestFunctionAbi("0x80000000", abi));
    EXPECT_EQ(abi, GuestFunctionAbi::Empty());
    // Only the failed function is cached, and its entry is the shared Empty.
    ASSERT_EQ(provider.CachedAbis().size(), 1u);
    EXPECT_EQ(provider.CachedAbis()[0].second, GuestFunctionAbi::Empty());
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x80000000", abi));
    // Index 0x2001 holds the first return and index 0x2002 the second, so the second function
    // starts at DolStart + 0x8008 and resolves normally.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi(Provider::LabelFor(DolStart + 0x2002 * 4), abi));
}

// ---- The front end --------------------------------------------------------------------------------

TEST(InferredGuestFunctionAbiProviderTest, LinearIrOfRealCode) {
    // cmpwi r3,0 / beqlr / addi r3,r4,1 / beqctrl / blr
    const Provider provider(ImageOf({0x2C030000, 0x4D820020, 0x38640001, 0x4D820421, 0x4E800020}));
    // The entry is the first word; the beqctrl at index 3 (0x8000000C) falls through to
    // 0x80000010, which names the two marker blocks below.
    const ir::IrFunction function = provider.BuildLinearIr(DolStart);
    EXPECT_EQ(function.Name, "func_80000000");
    EXPECT_EQ(function.EntryLabel, "0x80000000");
    std::vector<std::string> labels;
    for (const ir::IrBasicBlock& block : *function.Blocks) labels.push_back(block.Label);
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels.front(), "0x80000000");
    // The lifter's special labels have no block of the walk: "return" gets a bare return, the
    // conditional call through CTR and its linking fall-through get markers.
    EXPECT_EQ(BlockLines(function, "return"), std::vector<std::string>{"return"});
    EXPECT_EQ(BlockLines(function, "call_ctr_8000000C_80000010"), std::vector<std::string>{"comment"});
    EXPECT_EQ(BlockLines(function, "link_branch_80000010_80000010"), std::vector<std::string>{"comment"});
    // The marker block comes last, and its single comment carries this text.
    const auto* marker = ir::IrGetIf<ir::IrComment>(function.Blocks->back().Instructions->front());
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->Text, "synthetic missing target");
    // No trace records: the IR lists of the instructions, concatenated.
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) EXPECT_FALSE(ir::IrIs<ir::IrTracePpc>(instruction));
    }
    AbiPtr abi;
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x80000000", abi));
    // cmpwi reads r3 and addi reads r4, both before any write.
    EXPECT_TRUE(abi->TakesArgument("r3"));
    EXPECT_TRUE(abi->TakesArgument("r4"));
}

TEST(InferredGuestFunctionAbiProviderTest, MissingReferencedBlocks) {
    // Labels are referenced by branches, a jump and a table in differing cases; a blank label and
    // labels that match existing blocks case-insensitively add nothing.
    std::vector<ir::IrBasicBlock> blocks = {
        Block("0x10", {Jmp("0x40"), Br("0x30", "RETURN")}),
        Block("0x20", {Table("r3", {"0x50", "0x10", "0X50"}), Jmp("0X30"), Br("0x10", "  ")}),
        Block("0x30", {Br("0x60", "0x20")}),
    };
    // Appends one block per missing label, after the three given ones.
    Provider::AddMissingReferencedBlocks(blocks);
    std::vector<std::string> added;
    // Each added block holds exactly one instruction: a return for RETURN, a comment otherwise.
    for (std::size_t i = 3; i < blocks.size(); ++i) {
        added.push_back(blocks[i].Label + ": " + Text(blocks[i].Instructions->front()));
        EXPECT_EQ(blocks[i].Instructions->size(), 1u);
    }
    // Branch labels first (in block order), then jump targets, then table cases; first spelling kept.
    EXPECT_EQ(added, (std::vector<std::string>{"RETURN: return", "0x60: comment", "0x40: comment", "0x50: comment"}));
}

// ---- Stored SSA and the return stage ------------------------------------------------------------

class FakeStore final : public ICanonicalIrProvider {
public:
    // Functions in SSA form, answered as if from a stored canonical IR.
    std::map<std::uint32_t, ir::IrFunction> Functions;
    std::set<std::uint32_t> Corrupt;
    // Atomic and mutable because TryGet is const and a parallel prewarm may call it from several
    // threads.
    mutable std::atomic<int> Reads{0};
    bool TryGet(std::uint32_t address, std::optional<ir::IrFunction>& function) const override {
        ++Reads;
        // Cleared first, so a throw or a miss leaves no function behind.
        function.reset();
        if (Corrupt.contains(address)) throw InvalidDataError("corrupt payload");
        const auto found = Functions.find(address);
        if (found == Functions.end()) return false;
        function = found->second;
        return true;
    }
};

// The first SSA function passes the check and returns a paired value in f1.
void AddPairedReturns(FakeStore& store) {
    // A paired-single result in f1, in SSA form.
    store.Functions[0x80000100] =
        Function("0x80000100", {Block("0x80000100", {Call("f1_1", "PPC_PsqL", {R("r3_0"), C(0), C(0)}), Ret()})});
    // The same with a later use of a temporary that nothing defines: the SSA check fails.
    store.Functions[0x80000200] = Function(
        "0x80000200", {Block("0x80000200", {Call("f1_1", "PPC_PsqL", {R("r3_0"), C(0), C(0)}), Jmp("0x10")}),
                       Block("0x10", {Bin("f2_1", R("t9_3"), "fadd", R("f2_0")), Ret()})});
}

TEST(InferredGuestFunctionAbiProviderTest, StoredSsaIsPreferredAndTheReturnStageIsGuarded) {
    // Corrupt entries throw from TryGet, which the provider must turn into a failed, Empty answer.
    auto store = std::make_shared<FakeStore>();
    AddPairedReturns(*store);
    store->Corrupt.insert(0x80000300);
    Program program;
    program.Add(0x80000400, {Call("f1", "PPC_PsMul", {R("f2"), R("f3")})});
    program.Add(0x80000100, {});
    const Provider provider(ImageOf(), store, program.Builder());

    AbiPtr abi;
    // The stored SSA wins over the program's own body for the same address, so no build happens.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x80000100", abi));
    EXPECT_EQ(Describe(*abi), "args={r3} scalar={} float=1 paired=1");
    EXPECT_EQ(program.Builds(0x80000100), 0);
    // Once the SSA check fails the return stage gives no float return; the argument inference
    // still finds r3 and f2, and the fadd makes f2 a scalar.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x80000200", abi));
    EXPECT_EQ(Describe(*abi), "args={r3 f2} scalar={f2} float=0 paired=0");
    EXPECT_FALSE(provider.TryGetGuestFunctionAbi("0x80000300", abi));
    EXPECT_EQ(abi, GuestFunctionAbi::Empty());
    // Not stored: built, converted to SSA here.
    EXPECT_TRUE(provider.TryGetGuestFunctionAbi("0x80000400", abi));
    EXPECT_EQ(Describe(*abi), "args={f2 f3} scalar={} float=1 paired=1");
    EXPECT_EQ(program.Builds(0x80000400), 1);
}

// A prewarm handed the caller's decoded functions reads them as stored SSA (a paired return, and a
// function whose SSA check fails, answer as from the store), does not ask the store for them, and
// forgets the map when it returns (a later query reads the store).
TEST(InferredGuestFunctionAbiProviderTest, PrewarmReadsDecodedFunctionsAsTheStoredSsa) {
    auto store = std::make_shared<FakeStore>();
    AddPairedReturns(*store);
    // 0x80000300 calls the paired function; 0x80000400 is not reached by the prewarm.
    store->Functions[0x80000300] =
        Function("0x80000300", {Block("0x80000300", {Call("", "0x80000100", {R("r4_0")}), Ret()})});
    store->Functions[0x80000400] = Function("0x80000400", {Block("0x80000400", {Assign("r3_1", R("r5_0")), Ret()})});
    const std::uint32_t addresses[] = {0x80000100, 0x80000200, 0x80000300};
    Program none;

    // The reference prewarms through the store, then answers 0x80000400 with a query, giving four
    // cache lines.
    const Provider reference(ImageOf(), store, none.Builder());
    reference.Prewarm(addresses, 2);
    AbiPtr abi;
    reference.TryGetGuestFunctionAbi("0x80000400", abi);
    const std::vector<std::string> expected = ProviderCacheText(reference);
    ASSERT_EQ(expected.size(), 4u);

    // Holds 0x80000400 too, which the prewarm does not reach.
    const ir::InMemoryIrFunctionMap decoded(store->Functions);
    // For each degree: no store reads during the prewarm, exactly one for the later query, and the
    // same cache as the reference.
    for (const int degree : {1, 2}) {
        SCOPED_TRACE(degree);
        store->Reads = 0;
        const Provider provider(ImageOf(), store, none.Builder());
        provider.Prewarm(addresses, degree, &decoded);
        EXPECT_EQ(store->Reads, 0);
        provider.TryGetGuestFunctionAbi("0x80000400", abi);
        EXPECT_EQ(store->Reads, 1);
        EXPECT_EQ(ProviderCacheText(provider), expected);
    }
}

// ---- Depth and determinism ---------------------------------------------------------------------

// Each function of a long chain calls the next and passes r3 on. Every link costs a few KiB of
// native stack, so the chain needs more than a default thread stack (8 MiB for the main thread,
// 4 MiB for TBB workers).
TEST(InferredGuestFunctionAbiProviderTest, DeepCallChains) {
    // ThreadSanitizer's bookkeeping grows steeply with stack depth; there the chain only checks
    // the threading, not the stack size.
    constexpr int Depth = ThreadSanitizerBuild ? 200 : 6000;
    // Function i calls i + 1 and the last reads r3, so r3 flows back up to the head of the chain.
    Program program;
    for (int i = 0; i < Depth; ++i) {
        const std::uint32_t address = DolStart + 4 * static_cast<std::uint32_t>(i);
        if (i + 1 < Depth) {
            program.Add(address, {GuestCall(address + 4)});
        } else {
            program.Add(address, {Bin("r3", R("r3"), "add", C(1))});
        }
    }
    const auto check = [&](const Provider& provider) {
        EXPECT_EQ(provider.CachedAbis().size(), static_cast<std::size_t>(Depth));
        AbiPtr abi;
        ASSERT_TRUE(provider.TryGetCachedAbi(DolStart, abi));
        EXPECT_EQ(Join(Sorted(abi->ArgumentRegisters())), "r3");
    };
    // The head of the chain and its tail.
    const std::uint32_t addresses[] = {DolStart, DolStart + 4 * (Depth - 1)};
    // One address: the whole chain in the sequential phase; two: in the parallel phase.
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        const Provider provider(ImageOf(), nullptr, program.Builder());
        provider.Prewarm(std::span(addresses, count), 8);
        check(provider);
    }
    // Ordinary queries from two threads at once: TBB workers (tasks handed to an arena run on
    // workers only, with the stack the provider asks TBB for), or under ThreadSanitizer, which
    // cannot see how uninstrumented TBB hands a task over, plain threads.
    const Provider provider(ImageOf(), nullptr, program.Builder());
    if constexpr (ThreadSanitizerBuild) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { Args(provider, DolStart); });
        for (auto& thread : threads) thread.join();
    } else {
        std::atomic<int> done{0};
        // Two slots with none reserved for the calling thread, so the enqueued tasks run on
        // workers.
        tbb::task_arena arena(2, 0);
        for (int i = 0; i < 2; ++i) {
            arena.enqueue([&] {
                Args(provider, DolStart);
                done.fetch_add(1);
            });
        }
        while (done.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(provider);
}

// A random program with cycles, self-calls, failures and float code.
Program RandomProgram(std::uint32_t seed, int count) {
    // Functions 0x100 apart from DolStart + 0x100; about one in 23 fails to build, and a call may
    // target a failing function.
    std::mt19937 random(seed);
    Program program;
    const auto address = [](int i) { return DolStart + 0x100 * static_cast<std::uint32_t>(i + 1); };
    for (int i = 0; i < count; ++i) {
        if (random() % 23 == 0) {
            program.Fail(address(i));
            continue;
        }
        std::vector<ir::IrInstruction> body;
        // Zero to three calls, each after an r3..r10 write and optional float work.
        const int calls = static_cast<int>(random() % 4);
        for (int k = 0; k < calls; ++k) {
            const int reg = 3 + static_cast<int>(random() % 8);
            const int freg = 1 + static_cast<int>(random() % 13);
            body.push_back(Assign("r" + std::to_string(reg), C(k)));
            if (random() % 2) body.push_back(Bin("f" + std::to_string(freg), R("f" + std::to_string(1 + random() % 13)), "fadd", R("f2")));
            if (random() % 3 == 0) body.push_back(Call("f" + std::to_string(freg), "PPC_PsAdd", {R("f3"), R("f4")}));
            // Mostly forward calls, some backward (cycles) and some to itself.
            const int target = random() % 5 == 0 ? static_cast<int>(random() % static_cast<std::uint32_t>(count))
                                                 : std::min(count - 1, i + 1 + static_cast<int>(random() % 6));
            body.push_back(GuestCall(address(target)));
        }
        // Half the functions end with an f1 result that is either paired (PPC_PsqL) or scalar
        // (PPC_Fsqrt).
        if (random() % 2) body.push_back(Call("f1", random() % 2 ? "PPC_PsqL" : "PPC_Fsqrt", {R("f" + std::to_string(1 + random() % 13))}));
        program.Add(address(i), std::move(body));
    }
    return program;
}

TEST(InferredGuestFunctionAbiProviderTest, PrewarmIsIndependentOfThreadTimingAndInputOrder) {
    // The count includes failing functions; each is still cached, as Empty.
    constexpr int Count = 240;
    Program program = RandomProgram(7, Count);
    std::vector<std::uint32_t> addresses = program.Addresses();
    const Provider sequential(ImageOf(), nullptr, program.Builder());
    const GuestAbiPrewarmReport reference = sequential.Prewarm(addresses, 1);
    // Addresses are distinct, so every one counts.
    EXPECT_EQ(reference.AddressCount, Count);
    const std::vector<std::string> expected = ProviderCacheText(sequential);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(Count));

    std::mt19937 shuffle(11);
    int phaseBTotal = 0;
    const int runs = RepeatCount(50);
    for (int run = 0; run < runs; ++run) {
        std::shuffle(addresses.begin(), addresses.end(), shuffle);
        const Provider parallel(ImageOf(), nullptr, program.Builder());
        const GuestAbiPrewarmReport report = parallel.Prewarm(addresses, 8);
        phaseBTotal += report.PhaseBComputedCount;
        ASSERT_EQ(ProviderCacheText(parallel), expected) << "run " << run;
    }
    // The cycles leave work for the sequential phase, but not everything.
    EXPECT_GT(phaseBTotal, 0);
    // Cycles leave some work for the sequential phase, but not every address in every run.
    EXPECT_LT(phaseBTotal, runs * Count);
}

TEST(InferredGuestFunctionAbiProviderTest, ConcurrentQueriesOfAnAcyclicProgramAgree) {
    Program program;
    constexpr int Count = 200;
    std::mt19937 random(3);
    for (int i = 0; i < Count; ++i) {
        std::vector<ir::IrInstruction> body;
        // Calls go only forward, to i + k + 1 up to three more, so the program has no cycles; its
        // targets reach Count + 3.
        for (int k = 0; k < 3 && i + k + 1 < Count; ++k) {
            body.push_back(Assign("r" + std::to_string(3 + random() % 8), C(0)));
            body.push_back(GuestCall(DolStart + 0x10 * static_cast<std::uint32_t>(i + k + 1 + random() % 4)));
        }
        body.push_back(Bin("f1", R("f" + std::to_string(1 + random() % 13)), "fmul", R("r5")));
        program.Add(DolStart + 0x10 * static_cast<std::uint32_t>(i), std::move(body));
    }
    // Four empty functions give the highest call targets a body.
    for (std::uint32_t i = Count; i < Count + 4; ++i) program.Add(DolStart + 0x10 * i, {});
    const Provider sequential(ImageOf(), nullptr, program.Builder());
    // Queried from the highest address down, so each callee is cached before its caller is
    // analysed.
    for (int i = Count + 3; i >= 0; --i) Args(sequential, DolStart + 0x10 * static_cast<std::uint32_t>(i));
    const Provider concurrent(ImageOf(), nullptr, program.Builder());
    // Eight workers query every address in any order; without cycles the cache must come out the
    // same.
    ParallelFor(Count + 4, 8, [&](std::size_t i) { Args(concurrent, DolStart + 0x10 * static_cast<std::uint32_t>(i)); });
    EXPECT_EQ(ProviderCacheText(concurrent), ProviderCacheText(sequential));
}

// ---- The report -----------------------------------------------------------------------------------

TEST(InferredGuestFunctionAbiProviderTest, PrewarmReportTextAndEquality) {
    struct Row {
        GuestAbiPrewarmReport Report;
        std::string Text;
    };
    // Seconds print in the shortest form that round-trips, with an uppercase, signed, two-digit
    // exponent, as 1E-05 and 1E+15 show.
    const std::vector<Row> rows = {
        {{}, "GuestAbiPrewarmReport { AddressCount = 0, PhaseASeconds = 0, PhaseBSeconds = 0, PhaseBComputedCount = 0 }"},
        {{3, 0.25, 1e-05, 1},
         "GuestAbiPrewarmReport { AddressCount = 3, PhaseASeconds = 0.25, PhaseBSeconds = 1E-05, PhaseBComputedCount = 1 }"},
        {{1, 0.0001, 123456789.5, 0},
         "GuestAbiPrewarmReport { AddressCount = 1, PhaseASeconds = 0.0001, PhaseBSeconds = 123456789.5, PhaseBComputedCount = 0 }"},
        {{1, 1e15, 1.5e-7, 0},
         "GuestAbiPrewarmReport { AddressCount = 1, PhaseASeconds = 1E+15, PhaseBSeconds = 1.5E-07, PhaseBComputedCount = 0 }"},
        {{1, 0.1 + 0.2, 100, 0},
         "GuestAbiPrewarmReport { AddressCount = 1, PhaseASeconds = 0.30000000000000004, PhaseBSeconds = 100, PhaseBComputedCount = 0 }"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.Report.ToString(), row.Text);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Reports with NaN fields compare equal, unlike a plain == on the double, and NaN and -NaN
    // hash alike.
    EXPECT_EQ((GuestAbiPrewarmReport{1, nan, 0, 0}), (GuestAbiPrewarmReport{1, nan, 0, 0}));
    EXPECT_EQ(HashValue(GuestAbiPrewarmReport{1, nan, 0, 0}), HashValue(GuestAbiPrewarmReport{1, -nan, 0, 0}));
    // Any single differing field, counts or seconds, makes reports unequal.
    EXPECT_NE((GuestAbiPrewarmReport{1, 0.5, 0, 0}), (GuestAbiPrewarmReport{1, 0.5, 0, 1}));
    EXPECT_NE((GuestAbiPrewarmReport{1, 0.5, 0, 0}), (GuestAbiPrewarmReport{1, 0.25, 0, 0}));
}

}  // namespace
