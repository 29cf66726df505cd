/*
 * Tests the guest-helper effect catalog, which maps a helper call's target name, and for some
 * helpers its constant arguments, to the guest registers and flags the call reads and writes.
 * Names with a fixed effect are checked in three letter cases, with and without arguments. Unknown
 * names and near misses must give the complete effect from CreateComplete, which always carries
 * the full synchronization fence. The argument-dependent rules (string loads and stores, CR-field
 * and CR-bit helpers, SPR access) are pinned with worked masks, and IsKnownHelper is checked
 * alongside Analyze throughout.
 */
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"

#include "analysis/IrBuild.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavrel::core::analysis::contracts {
namespace {

using ir::IrCall;
using ir::IrValue;
using Catalog = GuestHelperEffectCatalog;

// Short name for the fence flag that every complete effect must carry.
constexpr auto CatalogFence = GuestCallBoundaryFlags::FullSynchronizationFence;

// The destination is left empty, so only the target name and the arguments reach the catalog.
IrCall Call(std::string target, std::vector<IrValue> arguments = {}) {
    return IrCall{"", std::move(target), ir::MakeIrValueList(std::move(arguments))};
}

using kavrel::testing::irb::C;
using kavrel::testing::irb::R;

// Every name of the constant table with the effect it stands for.
struct ConstantCase {
    std::string Name;
    GuestHelperEffect Expected;
};

std::vector<ConstantCase> ConstantCases() {
    std::vector<ConstantCase> cases;
    for (const char* name :
         {"memset_zero_32", "PPC_Cntlzw", "PPC_Eciwx", "PPC_Ecowx", "PPC_Lwarx", "PPC_LoadHalfwordByteReverse",
          "PPC_LoadWordByteReverse", "PPC_StoreHalfwordByteReverse", "PPC_StoreWordByteReverse", "PPC_Stfiwx",
          "PPC_Fadds", "PPC_Fdivs", "PPC_Fmadd", "PPC_Fmadds", "PPC_Fmsub", "PPC_Fmsubs", "PPC_Fmuls", "PPC_Fnmadd",
          "PPC_Fnmadds", "PPC_Fnmsub", "PPC_Fnmsubs", "PPC_Fres", "PPC_Frsqrte", "PPC_Fsel", "PPC_Fsqrt", "PPC_Fsubs",
          "PPC_PsAbs", "PPC_PsAdd", "PPC_PsDiv", "PPC_PsMadd", "PPC_PsMadds0", "PPC_PsMadds1", "PPC_PsMerge00",
          "PPC_PsMerge01", "PPC_PsMerge10", "PPC_PsMerge11", "PPC_PsMsub", "PPC_PsMul", "PPC_PsMuls0", "PPC_PsMuls1",
          "PPC_PsNabs", "PPC_PsNeg", "PPC_PsNmadd", "PPC_PsNmsub", "PPC_PsRes", "PPC_PsRsqrte", "PPC_PsSel",
          "PPC_PsSub", "PPC_PsSum0", "PPC_PsSum1", "PPC_Mftb", "PPC_Mftbu", "PPC_TrapWord",
          // FPSCR and quantised access lie outside the effect model.
          "PPC_Mffs", "PPC_Mtfsb0", "PPC_Mtfsb1", "PPC_Mtfsf", "PPC_Mtfsfi", "PPC_PsqL", "PPC_PsqSt"}) {
        // Every name in the list above has no modelled effect: an empty GuestHelperEffect.
        cases.push_back({name, {}});
    }
    for (const char* name :
         {"PPC_UpdateCarryAdd", "PPC_UpdateCarrySub", "PPC_UpdateCarryShiftRight", "PPC_Addco", "PPC_Addeo",
          "PPC_Addmeo", "PPC_Addo", "PPC_Addzeo", "PPC_Subfco", "PPC_Subfeo", "PPC_Subfmeo", "PPC_Subfo",
          "PPC_Subfzeo", "PPC_Divwo", "PPC_Divwuo", "PPC_Mullwo", "PPC_Nego"}) {
        // Carry and overflow helpers both read and write XER, and touch nothing else.
        cases.push_back({name, {.ReadsXer = true, .WritesXer = true}});
    }
    // Every mask and flag is set and the boundary flags are None; this serves only as the base for
    // the system-call entry.
    const GuestHelperEffect all{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, 0xFF, true, true,
                                true,        true,        true,        true,        GuestCallBoundaryFlags::None};
    GuestHelperEffect systemCall = all;
    // The system call keeps every bit of all but takes boundary flags 15, the same value
    // Catalog::SystemCall is checked for below.
    systemCall.BoundaryFlags = static_cast<GuestCallBoundaryFlags>(15);
    cases.push_back({"PPC_GetCarry", {.ReadsXer = true}});
    cases.push_back({"OSSystemCall", systemCall});
    cases.push_back({"PPC_Lswx", {.GprWriteMask = 0xFFFFFFFFu, .ReadsXer = true}});
    cases.push_back({"PPC_Stswx", {.GprReadMask = 0xFFFFFFFFu, .ReadsXer = true}});
    cases.push_back({"PPC_Stwcx", {.CrReadMask = 0xFF, .CrWriteMask = 0x01, .ReadsXer = true}});
    return cases;
}

TEST(GuestHelperEffectCatalogTest, ConstantTableNamesInAnyLetterCase) {
    const std::vector<ConstantCase> cases = ConstantCases();
    // 60 no-effect names, plus 17 XER names, plus 5 single entries make 82, so dropping a name
    // from any list fails here.
    ASSERT_EQ(cases.size(), 82u);
    for (const ConstantCase& c : cases) {
        // Lookup ignores letter case: the given, lower-case and upper-case spellings must give the
        // same effect.
        for (const std::string& spelling : {c.Name, ToLowerInvariant(c.Name), ToUpperInvariant(c.Name)}) {
            SCOPED_TRACE(spelling);
            EXPECT_TRUE(Catalog::IsKnownHelper(spelling));
            // Arguments never change a constant effect.
            EXPECT_EQ(Catalog::Analyze(Call(spelling)), c.Expected);
            EXPECT_EQ(Catalog::Analyze(Call(spelling, {R("r3"), C(7), R("f1")})), c.Expected);
        }
    }
}

TEST(GuestHelperEffectCatalogTest, CompleteEffectAlwaysCarriesTheFence) {
    const GuestHelperEffect complete = GuestHelperEffect::CreateComplete(GuestCallBoundaryFlags::None);
    EXPECT_EQ(complete.GprReadMask, 0xFFFFFFFFu);
    EXPECT_EQ(complete.FprWriteMask, 0xFFFFFFFFu);
    EXPECT_EQ(complete.CrWriteMask, 0xFF);
    EXPECT_TRUE(complete.ReadsLr && complete.WritesLr && complete.ReadsCtr && complete.WritesCtr);
    // Even when no boundary flags are asked for, the complete effect carries the fence.
    EXPECT_EQ(complete.BoundaryFlags, CatalogFence);
    // Flags passed in are kept alongside the fence: 14 comes back as 15.
    EXPECT_EQ(GuestHelperEffect::CreateComplete(static_cast<GuestCallBoundaryFlags>(14)).BoundaryFlags,
              static_cast<GuestCallBoundaryFlags>(15));
    EXPECT_EQ(Catalog::SystemCall.BoundaryFlags, static_cast<GuestCallBoundaryFlags>(15));
}

TEST(GuestHelperEffectCatalogTest, UnknownHelpersAndNearMissesAreComplete) {
    const GuestHelperEffect complete = GuestHelperEffect::CreateComplete(GuestCallBoundaryFlags::None);
    // Near misses: surrounding spaces are not trimmed, PPC_PsMr is not in the table, PPC_PsqLKnow
    // and PPC_PsqLKnown lack the underscore the known prefixes end in, PPC_PsqL_ is not PPC_PsqL,
    // and an address-like string is no helper.
    for (const char* name : {"PPC_SomethingNew", "", "PPC_PsMr", "PPC_PsqLKnow", "PPC_PsqLKnown", "PPC_PsqStKnown",
                             "PPC_PsqL_", "PPC_Fmadds ", " PPC_Fmadds", "0x80003100"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Catalog::IsKnownHelper(name));
        // Anything unrecognised is treated as able to touch all guest state.
        EXPECT_EQ(Catalog::Analyze(Call(name)), complete);
    }
}

TEST(GuestHelperEffectCatalogTest, KnownGqrPrefixesHaveNoEffectWhateverFollows) {
    // Text after a known-GQR prefix is not parsed, and the prefix match ignores letter case, so
    // all five names have an empty effect even with arguments.
    for (const char* name : {"PPC_PsqLKnown_", "PPC_PsqLKnown_00040004", "PPC_PsqLKnownGuarded_x",
                             "ppc_psqstknown_7", "PPC_PSQSTKNOWNGUARDED_anything at all"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Catalog::Analyze(Call(name, {R("r3"), C(0), C(7)})), GuestHelperEffect{});
    }
}

struct RuleCase {
    std::string Label;
    IrCall Call;
    GuestHelperEffect Expected;
};

// CR helpers are modelled as reading all eight fields and writing only the fields in written.
GuestHelperEffect CrFields(uint8_t written) { return {.CrReadMask = 0xFF, .CrWriteMask = written}; }

TEST(GuestHelperEffectCatalogTest, ArgumentDependentRules) {
    const GuestHelperEffect complete = GuestHelperEffect::CreateComplete(GuestCallBoundaryFlags::None);
    // mcrxr writes field 3 (0x08) and both reads and writes XER; mcrxrAll is the same effect with
    // every field written.
    GuestHelperEffect mcrxr = CrFields(0x08);
    mcrxr.ReadsXer = mcrxr.WritesXer = true;
    GuestHelperEffect mcrxrAll = CrFields(0xFF);
    mcrxrAll.ReadsXer = mcrxrAll.WritesXer = true;
    // Worked lswi cases: r30 with 8 bytes is two registers, bits 30 and 31. From r31 the second
    // register wraps to r0, giving 0x80000001. A count of 0 means 32 bytes, eight registers
    // r5..r12, 0x1FE0. 5 bytes round up to two registers, r3 and r4 (0x18). First register 35 is
    // masked to 3 (35 & 31). 128 bytes or more fill all 32. A negative count writes nothing. A
    // register or missing operand writes every GPR, not the complete effect.
    const RuleCase cases[] = {
        // String loads and stores: (first register, address, byte count), wrapping from r31 to r0.
        {"lswi r30 8 bytes", Call("PPC_Lswi", {C(30), R("r4"), C(8)}), {.GprWriteMask = 0xC0000000u}},
        {"lswi r31 wraps", Call("PPC_Lswi", {C(31), R("r4"), C(8)}), {.GprWriteMask = 0x80000001u}},
        {"lswi 0 bytes is 32", Call("PPC_Lswi", {C(5), R("r4"), C(0)}), {.GprWriteMask = 0x1FE0u}},
        {"lswi 5 bytes", Call("PPC_Lswi", {C(3), R("r4"), C(5)}), {.GprWriteMask = 0x18u}},
        {"lswi first masked", Call("PPC_Lswi", {C(35), R("r4"), C(4)}), {.GprWriteMask = 0x8u}},
        {"lswi 128 bytes", Call("PPC_Lswi", {C(0), R("r4"), C(128)}), {.GprWriteMask = 0xFFFFFFFFu}},
        {"lswi 200 bytes capped", Call("PPC_Lswi", {C(0), R("r4"), C(200)}), {.GprWriteMask = 0xFFFFFFFFu}},
        {"lswi negative count", Call("PPC_Lswi", {C(0), R("r4"), C(-4)}), {}},
        {"lswi near int32 limit", Call("PPC_Lswi", {C(0), R("r4"), C(0x7FFFFFFF)}), {.GprWriteMask = 0xFFFFFFFFu}},
        {"lswi register count", Call("PPC_Lswi", {C(30), R("r4"), R("r5")}), {.GprWriteMask = 0xFFFFFFFFu}},
        {"lswi register first", Call("PPC_Lswi", {R("r3"), R("r4"), C(8)}), {.GprWriteMask = 0xFFFFFFFFu}},
        {"lswi missing count", Call("PPC_Lswi", {C(30), R("r4")}), {.GprWriteMask = 0xFFFFFFFFu}},
        {"stswi r30 8 bytes", Call("ppc_stswi", {C(30), R("r4"), C(8)}), {.GprReadMask = 0xC0000000u}},
        {"stswi unknown", Call("PPC_Stswi", {}), {.GprReadMask = 0xFFFFFFFFu}},
        // CR-field helpers: destination field first, masked to 0..7.
        {"mcrf 2", Call("PPC_Mcrf", {C(2), C(5)}), CrFields(0x04)},
        {"mcrf 9", Call("PPC_Mcrf", {C(9), C(5)}), CrFields(0x02)},
        {"mcrf register", Call("PPC_Mcrf", {R("r3"), C(5)}), CrFields(0xFF)},
        {"mcrf no arguments", Call("PPC_Mcrf"), CrFields(0xFF)},
        {"mcrfs 7", Call("PPC_Mcrfs", {C(7), C(0)}), CrFields(0x80)},
        {"mcrxr 3", Call("PPC_Mcrxr", {C(3)}), mcrxr},
        {"mcrxr register", Call("PPC_Mcrxr", {R("r0")}), mcrxrAll},
        {"fcmp 1", Call("PPC_Fcmp", {C(1), R("f1"), R("f2"), C(0)}), CrFields(0x02)},
        {"ps_cmpo0 6", Call("PPC_PsCmpo0", {C(6), R("f1"), R("f2")}), CrFields(0x40)},
        {"ps_cmpo1 0", Call("PPC_PsCmpo1", {C(0), R("f1"), R("f2")}), CrFields(0x01)},
        {"ps_cmpu0 5", Call("PPC_PsCmpu0", {C(5), R("f1"), R("f2")}), CrFields(0x20)},
        {"ps_cmpu1 register", Call("PPC_PsCmpu1", {R("r9"), R("f1"), R("f2")}), CrFields(0xFF)},
        // CR-bit helpers: the field that holds the destination bit.
        {"crsetbit 6", Call("PPC_CrSetBit", {C(6), C(1)}), CrFields(0x02)},
        {"crsetbit 34 masked", Call("PPC_CrSetBit", {C(34), C(1)}), CrFields(0x01)},
        {"crsetbit register", Call("PPC_CrSetBit", {R("r3"), C(1)}), CrFields(0xFF)},
        {"crlogical 13", Call("PPC_CrLogical", {C(257), C(13), C(1), C(2)}), CrFields(0x08)},
        {"crlogical 31", Call("PPC_CrLogical", {C(0), C(31)}), CrFields(0x80)},
        {"crlogical missing bit", Call("PPC_CrLogical", {C(0)}), CrFields(0xFF)},
        // SPR helpers: XER, LR and CTR are modelled; other SPRs are not; an unknown SPR is anything.
        {"read xer", Call("PPC_ReadSpr", {C(1)}), {.ReadsXer = true}},
        {"read lr", Call("PPC_ReadSpr", {C(8)}), {.ReadsLr = true}},
        {"read ctr", Call("PPC_ReadSpr", {C(9)}), {.ReadsCtr = true}},
        {"read gqr", Call("PPC_ReadSpr", {C(912)}), {}},
        {"read hid0", Call("PPC_ReadSpr", {C(1008)}), {}},
        {"read no arguments", Call("PPC_ReadSpr"), complete},
        {"read register spr", Call("PPC_ReadSpr", {R("r3")}), complete},
        {"write xer", Call("PPC_WriteSpr", {C(1), R("r3")}), {.WritesXer = true}},
        {"write lr", Call("ppc_writespr", {C(8), R("r3")}), {.WritesLr = true}},
        {"write ctr", Call("PPC_WriteSpr", {C(9), R("r3")}), {.WritesCtr = true}},
        {"write gqr", Call("PPC_WriteSpr", {C(913), R("r3")}), {}},
        {"write register spr", Call("PPC_WriteSpr", {R("r4"), R("r3")}), complete},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_TRUE(Catalog::IsKnownHelper(c.Call.Target));
        // On failure the actual effect is printed next to the expected one.
        EXPECT_EQ(Catalog::Analyze(c.Call), c.Expected) << Catalog::Analyze(c.Call).ToString();
    }
}

TEST(GuestHelperEffectCatalogTest, NonConstantKindsAreNotConstants) {
    // A value of another kind (carried through from a decoded payload) counts as not constant.
    const IrCall call = Call("PPC_Mcrf", {IrValue::Make("weird", std::nullopt, 2)});
    // The value is not a constant, so the mcrf destination is unknown and every field counts as
    // written.
    EXPECT_EQ(Catalog::Analyze(call), CrFields(0xFF));
}

}  // namespace
}  // namespace kavrel::core::analysis::contracts
