// Intraprocedural GQR constants and psq specialisation on small SSA functions: which accesses get
// their known form, what a call (guest, helper, indirect) does to the known registers, joins, and
// the one place where several names stand for one register.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/translation/GqrConstantPropagation.h"
#include "translation/GqrIrBuilders.h"

namespace {

using namespace kavrel::core;
using namespace kavrel::core::translation::testing::gqr;
using translation::GqrConstantPropagation;
using translation::TranslationOptions;

// Builds an entry-constant map from name/value pairs; insert_or_assign lets a later pair for the
// same name replace an earlier one.
std::shared_ptr<const TranslationOptions::GqrConstantMap> Constants(
    std::vector<std::pair<std::string, std::uint32_t>> entries) {
    auto map = std::make_shared<TranslationOptions::GqrConstantMap>();
    for (auto& [name, value] : entries) map->insert_or_assign(name, value);
    return map;
}

// Wraps a callee-address to write-mask map. The cases show that bit i marks gqr i as written by
// that callee: 0x20 forgets gqr5, and 0x10 forgets gqr4 but keeps gqr5.
std::shared_ptr<const TranslationOptions::GqrWriteMaskMap> Masks(std::map<std::uint32_t, std::uint8_t> masks) {
    return std::make_shared<const TranslationOptions::GqrWriteMaskMap>(std::move(masks));
}

// A PPC_WriteSpr helper call whose first argument is the SPR number and whose second is r6_1.
ir::IrInstruction WriteSpr(ir::IrValue spr) {
    return ir::IrCall{"", "PPC_WriteSpr", ir::MakeIrValueList({std::move(spr), R("r6_1")})};
}

// The quantised accesses of a function as text: a helper call by its target, a resolved record as
// "load I=<i> <value|?>[ guarded]".
std::vector<std::string> Accesses(const ir::IrFunction& function) {
    std::vector<std::string> texts;
    // Formats a known value as "0x" plus eight hex digits, or "?" when unknown, and appends "
    // guarded" when the record's guard flag is set.
    auto known = [](const std::optional<std::uint32_t>& value, bool guard) {
        return (value ? "0x" + FormatHex8(*value) : std::string("?")) + (guard ? " guarded" : "");
    };
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
                // A helper call counts only when its target starts with PPC_Psq in any case, so
                // "ppc_psql" is listed and unrelated calls are skipped.
                if (StartsWithOrdinalIgnoreCase(call->Target, "PPC_Psq")) texts.push_back(call->Target);
            } else if (const auto* load = ir::IrGetIf<ir::IrResolvedPsqLoad>(instruction)) {
                texts.push_back("load I=" + std::to_string(load->I) + " " + known(load->KnownGqr, load->GuardKnownGqr));
            } else if (const auto* store = ir::IrGetIf<ir::IrResolvedPsqStore>(instruction)) {
                texts.push_back("store I=" + std::to_string(store->I) + " " +
                                known(store->KnownGqr, store->GuardKnownGqr));
            }
        }
    }
    return texts;
}

TEST(GqrConstantPropagationTest, GqrKeyOfRegisterNamesAndTheirVersions) {
    // GqrKey accepts "gqr" plus one digit from 0 to 7 in any case, optionally followed by an
    // underscore and a version, even an empty one, and returns it lower-cased. Two digits, a
    // second underscore, a prefix or an index of 8 or more give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"gqr2", "gqr2"},  {"GQR2", "gqr2"},        {"Gqr7_12", "gqr7"}, {"gqr0_0", "gqr0"},
        {"gqr2_", "gqr2"}, {"gqr", std::nullopt},   {"gqr8", std::nullopt}, {"gqr9_1", std::nullopt},
        {"gqr2x", std::nullopt}, {"gqr2x_3", std::nullopt}, {"xgqr2", std::nullopt}, {"r3_4", std::nullopt},
        {"gqr2_3_4", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, key] : cases) {
        EXPECT_EQ(GqrConstantPropagation::GqrKey(name), key) << name;
        // GqrIndex is the digit after "gqr" in the key, for example 7 for "Gqr7_12", and -1
        // whenever GqrKey finds no key.
        EXPECT_EQ(GqrConstantPropagation::GqrIndex(name), key ? (*key)[3] - '0' : -1) << name;
    }
}

// One specialisation scenario: a straight-line body, entry constants by name, an optional callee
// mask map, whether guarded helpers are wanted, whether helper calls stay unrewritten, and the
// expected access list.
struct SpecializeCase {
    std::string Name;
    std::vector<ir::IrInstruction> Body;
    std::vector<std::pair<std::string, std::uint32_t>> EntryConstants;
    std::optional<std::map<std::uint32_t, std::uint8_t>> Masks;
    bool Guarded = false;
    bool LeaveHelperCallsAlone = false;
    std::vector<std::string> Expected;
};

TEST(GqrConstantPropagationTest, SpecializesAccessesWhoseGqrIsKnown) {
    // The callee for the mask cases; a call to "func_80002000" is matched to it by name as well as
    // through CallTo.
    const std::uint32_t callee = 0x80002000;
    // Helper names carry the value as eight hex digits, so gqr5 = 0x00050005 turns PPC_PsqL into
    // PPC_PsqLKnown_00050005, and the lis/ori case folds 0x00040000 or 4 into 0x00040004. A guest
    // call keeps a GQR only when the callee has a mask that leaves its bit clear, and it forgets
    // plain temporaries such as r7_1. Catalogued helpers that write no GQR keep everything. System
    // calls, uncatalogued helpers, indirect calls and an SPR write whose number is not constant
    // forget every name. The expectations show that SPR 917 drops gqr5 but keeps gqr4.
    const std::vector<SpecializeCase> cases = {
        {"assigned constant, load", {Assign("gqr5_1", C(0x00050005)), PsqL(C(5))}, {}, {}, false, false,
         {"PPC_PsqLKnown_00050005"}},
        {"assigned constant, guarded", {Assign("gqr5_1", C(0x00050005)), PsqL(C(5))}, {}, {}, true, false,
         {"PPC_PsqLKnownGuarded_00050005"}},
        {"entry constant, store", {PsqSt(C(2))}, {{"gqr2", 0x00040004}}, {}, false, false,
         {"PPC_PsqStKnown_00040004"}},
        {"entry constant in upper case", {PsqSt(C(2))}, {{"GQR2", 7}}, {}, false, false, {"PPC_PsqStKnown_00000007"}},
        {"unknown register", {PsqL(C(3))}, {{"gqr2", 1}}, {}, false, false, {"PPC_PsqL"}},
        {"value built by lis/ori", {Assign("r3_1", C(0x00040000)), Binary("r3_2", R("r3_1"), "or", C(4)),
                                    Assign("gqr2_1", R("r3_2")), PsqL(C(2))}, {}, {}, false, false,
         {"PPC_PsqLKnown_00040004"}},
        {"index held in a register", {Assign("gqr3_1", C(0x0807)), Assign("r7_1", C(3)), PsqL(R("r7_1"))}, {}, {},
         false, false, {"PPC_PsqLKnown_00000807"}},
        {"index out of range", {Assign("r7_1", C(8)), PsqL(R("r7_1"))}, {{"gqr0", 0}}, {}, false, false,
         {"PPC_PsqL"}},
        {"target in lower case keeps its spelling", {PsqL(C(0), "ppc_psql")}, {{"gqr0", 0}}, {}, false, false,
         {"ppc_psqlKnown_00000000"}},
        {"latest assignment wins", {Assign("gqr1_1", C(1)), Assign("gqr1_2", C(2)), PsqL(C(1))}, {}, {}, false,
         false, {"PPC_PsqLKnown_00000002"}},
        {"callee writes the register", {Assign("gqr5_1", C(9)), CallTo(callee), PsqL(C(5))}, {},
         std::map<std::uint32_t, std::uint8_t>{{callee, 0x20}}, false, false, {"PPC_PsqL"}},
        {"callee writes another register", {Assign("gqr5_1", C(9)), Assign("gqr4_1", C(8)), CallTo(callee),
                                            PsqL(C(5)), PsqL(C(4))}, {},
         std::map<std::uint32_t, std::uint8_t>{{callee, 0x10}}, false, false, {"PPC_PsqLKnown_00000009", "PPC_PsqL"}},
        {"callee through its func_ name", {Assign("gqr5_1", C(9)), Call("func_80002000"), PsqL(C(5))}, {},
         std::map<std::uint32_t, std::uint8_t>{{callee, 0x00}}, false, false, {"PPC_PsqLKnown_00000009"}},
        {"callee without a mask", {Assign("gqr5_1", C(9)), CallTo(0x80003000), PsqL(C(5))}, {},
         std::map<std::uint32_t, std::uint8_t>{{callee, 0x00}}, false, false, {"PPC_PsqL"}},
        {"no mask map at all", {Assign("gqr5_1", C(9)), CallTo(callee), PsqL(C(5))}, {}, {}, false, false,
         {"PPC_PsqL"}},
        {"guest call forgets other constants", {Assign("r7_1", C(5)), CallTo(callee), PsqL(R("r7_1"))},
         {{"gqr5", 1}}, std::map<std::uint32_t, std::uint8_t>{{callee, 0x00}}, false, false, {"PPC_PsqL"}},
        {"helper call that writes no GQR keeps everything", {Assign("gqr5_1", C(9)), Assign("r7_1", C(5)),
                                                             Call("PPC_Fadds", "f1_1"), Call("PPC_Cntlzw", "r4_1"),
                                                             PsqL(C(5)), PsqL(R("r7_1"))},
         {{"gqr5", 1}}, {}, false, false, {"PPC_PsqLKnown_00000009", "PPC_PsqLKnown_00000009"}},
        // A helper that may change any state through the context: no name keeps its value.
        {"system call forgets everything", {Assign("gqr5_1", C(9)), Assign("r7_1", C(5)), Call("OSSystemCall"),
                                            PsqL(C(5)), PsqL(R("r7_1")), PsqL(C(2))},
         {{"gqr2", 1}}, {}, false, false, {"PPC_PsqL", "PPC_PsqL", "PPC_PsqL"}},
        {"helper the effect catalog does not know forgets everything",
         {Assign("gqr5_1", C(9)), Call("PPC_Sync"), PsqL(C(5))}, {}, {}, false, false, {"PPC_PsqL"}},
        {"runtime write of a GQR's SPR forgets that GQR", {Assign("gqr5_1", C(9)), Assign("gqr4_1", C(8)),
                                                            WriteSpr(C(917)), PsqL(C(5)), PsqL(C(4))},
         {}, {}, false, false, {"PPC_PsqL", "PPC_PsqLKnown_00000008"}},
        {"runtime write of another SPR keeps the GQRs", {Assign("gqr5_1", C(9)), WriteSpr(C(1011)), PsqL(C(5))}, {},
         {}, false, false, {"PPC_PsqLKnown_00000009"}},
        {"runtime write of an SPR that is no constant forgets every GQR",
         {Assign("gqr5_1", C(9)), Assign("r7_1", C(5)), WriteSpr(R("r3_1")), PsqL(C(5)), PsqL(R("r7_1")), PsqL(C(2))},
         {{"gqr2", 1}}, {}, false, false, {"PPC_PsqL", "PPC_PsqL", "PPC_PsqL"}},
        // The emitter's guard checks the accessed GQR's entry value, so a guarded access is only
        // specialised for a value that follows from that entry value alone.
        {"copied from another GQR's entry value", {Assign("r5_1", R("gqr3")), Assign("gqr2_1", R("r5_1")), PsqL(C(2))},
         {{"gqr3", 0x0407}}, {}, false, false, {"PPC_PsqLKnown_00000407"}},
        {"copied from another GQR's entry value, guarded",
         {Assign("r5_1", R("gqr3")), Assign("gqr2_1", R("r5_1")), PsqL(C(2)), ResolvedPsqL(2), PsqL(C(3))},
         {{"gqr3", 0x0407}}, {}, true, false, {"PPC_PsqL", "load I=2 ?", "PPC_PsqLKnownGuarded_00000407"}},
        {"own entry value through a register, guarded",
         {Assign("r5_1", R("gqr2")), Assign("gqr2_1", R("r5_1")), PsqL(C(2))}, {{"gqr2", 0x0407}}, {}, true, false,
         {"PPC_PsqLKnownGuarded_00000407"}},
        {"own entry value changed", {Assign("r5_1", R("gqr2")), Binary("r5_2", R("r5_1"), "xor", C(3)),
                                     Assign("gqr2_1", R("r5_2")), PsqL(C(2))},
         {{"gqr2", 0x0407}}, {}, false, false, {"PPC_PsqLKnown_00000404"}},
        {"own entry value changed, guarded", {Assign("r5_1", R("gqr2")), Binary("r5_2", R("r5_1"), "xor", C(3)),
                                              Assign("gqr2_1", R("r5_2")), PsqL(C(2)), PsqSt(C(2))},
         {{"gqr2", 0x0407}}, {}, true, false, {"PPC_PsqL", "PPC_PsqSt"}},
        {"constant written over an assumed entry value, guarded",
         {PsqL(C(2)), Assign("gqr2_1", C(0x0505)), PsqL(C(2))}, {{"gqr2", 0x0407}}, {}, true, false,
         {"PPC_PsqLKnownGuarded_00000407", "PPC_PsqLKnownGuarded_00000505"}},
        {"index from another GQR's entry value, guarded", {Assign("r7_1", R("gqr3")), PsqL(R("r7_1"))},
         {{"gqr3", 2}, {"gqr2", 0x0407}}, {}, true, false, {"PPC_PsqL"}},
        {"helper result is forgotten", {Assign("r7_1", C(5)), Call("PPC_Read32", "r7_1"), PsqL(R("r7_1"))},
         {{"gqr5", 1}}, {}, false, false, {"PPC_PsqL"}},
        {"load result is forgotten", {Assign("r7_1", C(5)), Load("r7_1"), PsqL(R("r7_1"))}, {{"gqr5", 1}}, {},
         false, false, {"PPC_PsqL"}},
        {"indirect call forgets everything", {Assign("gqr5_1", C(9)), IndirectCall(), PsqL(C(5))}, {}, {}, false,
         false, {"PPC_PsqL"}},
        {"resolved records", {ResolvedPsqL(2), ResolvedPsqSt(3), ResolvedPsqL(4)},
         {{"gqr2", 0x00040004}, {"gqr3", 0x08070807}}, {}, true, false,
         {"load I=2 0x00040004 guarded", "store I=3 0x08070807 guarded", "load I=4 ?"}},
        {"helpers left alone", {ResolvedPsqL(2), PsqL(C(2)), PsqSt(C(2))}, {{"gqr2", 4}}, {}, false, true,
         {"load I=2 0x00000004", "PPC_PsqL", "PPC_PsqSt"}},
        {"already known record keeps its value",
         {ir::IrResolvedPsqLoad{"f2_3", "guest_range_0", R("r3_1"), 0, 0, 2, 0x11u, true}}, {{"gqr2", 4}}, {},
         false, false, {"load I=2 0x00000011 guarded"}},
    };
    // In guarded mode a value is used only when it comes from constants or from the accessed GQR's
    // own unchanged entry value. Copies from another GQR, an xor of the entry value, or an index
    // taken from another GQR's entry value all fall back to PPC_PsqL. Resolved records get
    // KnownGqr and the guard flag filled in from entry constants even when helpers are left alone,
    // but a record that already carries a value (0x11) keeps it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto function = Straight(c.Body);
        const auto constants = Constants(c.EntryConstants);
        const auto masks = c.Masks ? Masks(*c.Masks) : nullptr;
        // An empty entry list passes a null constant map rather than an empty one, and a case
        // without masks passes a null mask map, so both null inputs are exercised.
        const auto result = GqrConstantPropagation::Specialize(function, c.EntryConstants.empty() ? nullptr : constants.get(),
                                                               masks.get(), c.Guarded, c.LeaveHelperCallsAlone);
        // Besides the accesses, the rewrite must keep the function's name, entry label, block
        // count and first block label.
        EXPECT_EQ(Accesses(result), c.Expected);
        EXPECT_EQ(result.Name, function.Name);
        EXPECT_EQ(result.EntryLabel, function.EntryLabel);
        ASSERT_EQ(result.Blocks->size(), function.Blocks->size());
        EXPECT_EQ((*result.Blocks)[0].Label, (*function.Blocks)[0].Label);
    }
}

TEST(GqrConstantPropagationTest, UnchangedFunctionIsReturnedItself) {
    // Only gqr1 becomes known while the access reads gqr2, so nothing changes; giving gqr2 an
    // entry constant forces a rewritten block list.
    const auto function = Straight({Assign("gqr1_1", C(1)), PsqL(C(2))});
    const auto result = GqrConstantPropagation::Specialize(function, nullptr, nullptr, false, false);
    EXPECT_EQ(result, function);  // the very same block list
    const auto changed = GqrConstantPropagation::Specialize(function, Constants({{"gqr2", 3}}).get(), nullptr, false, false);
    EXPECT_NE(changed.Blocks, function.Blocks);
}

// entry: branch to left or right, both jump to join. The join reads gqr1 (and gqr2 set on both).
ir::IrFunction Diamond(std::int64_t left, std::int64_t right) {
    // gqr1 reaches the join only through the phi gqr1_3, so it is known there only when left
    // equals right. gqr2 is assigned 7 on both sides with no phi.
    return Function({
        Block("0x80001000", {Branch("0x80001010", "0x80001020")}),
        Block("0x80001010", {Assign("gqr1_1", C(left)), Assign("gqr2_1", C(7)), Jump("0x80001030")}),
        Block("0x80001020", {Assign("gqr1_2", C(right)), Assign("gqr2_2", C(7)), Jump("0x80001030")}),
        Block("0x80001030", {Phi("gqr1_3", {{"0x80001010", "gqr1_1"}, {"0x80001020", "gqr1_2"}}), PsqL(C(1)),
                             PsqL(C(2)), Return()}),
        Block("0x80001040", {PsqL(C(2)), Return()}),  // no path reaches it
    });
}

TEST(GqrConstantPropagationTest, JoinsKeepOnlyWhatEveryPathAgreesOn) {
    const auto differ = GqrConstantPropagation::Specialize(Diamond(1, 2), nullptr, nullptr, false, false);
    // The unreachable block's gqr2 access stays PPC_PsqL because no state flows into it.
    EXPECT_EQ(Accesses(differ), (std::vector<std::string>{"PPC_PsqL", "PPC_PsqLKnown_00000007", "PPC_PsqL"}));
    const auto agree = GqrConstantPropagation::Specialize(Diamond(3, 3), nullptr, nullptr, false, false);
    EXPECT_EQ(Accesses(agree),
              (std::vector<std::string>{"PPC_PsqLKnown_00000003", "PPC_PsqLKnown_00000007", "PPC_PsqL"}));

    // Analyze exposes the entry state of each block. The join knows gqr1, gqr2 and the gqr6 entry
    // constant, and the lookup by "GQR1" finds gqr1's value. The entry block knows only gqr6, and
    // the unreachable block knows nothing.
    const auto flow = GqrConstantPropagation::Analyze(Diamond(3, 3), Constants({{"gqr6", 6}}).get(), nullptr);
    ASSERT_EQ(flow.In->size(), 5u);
    const auto& join = flow.In->at("0x80001030");
    EXPECT_EQ(join.size(), 3u);
    EXPECT_EQ(join.at("GQR1"), 3u);
    EXPECT_EQ(join.at("gqr2"), 7u);
    EXPECT_EQ(join.at("gqr6"), 6u);
    EXPECT_TRUE(flow.In->at("0x80001040").empty());
    EXPECT_EQ(flow.In->at("0x80001000").size(), 1u);
}

TEST(GqrConstantPropagationTest, PhiTakesTheValueAllPredecessorsAgreeOn) {
    // The phi's sources are plain temporaries, known in both predecessors' exit states. Rewriting
    // has no exit states at hand, so the phi's own block does not know it; its successor does.
    auto function = [](std::int64_t right) {
        return Function({
            Block("0x80001000", {Branch("0x80001010", "0x80001020")}),
            Block("0x80001010", {Assign("r7_1", C(2)), Jump("0x80001030")}),
            Block("0x80001020", {Assign("r7_2", C(right)), Jump("0x80001030")}),
            Block("0x80001030", {Phi("r7_3", {{"0x80001010", "r7_1"}, {"0x80001020", "r7_2"}}), PsqL(R("r7_3")),
                                 Jump("0x80001040")}),
            Block("0x80001040", {PsqL(R("r7_3")), Return()}),
        });
    };
    // Only when both sides assign 2 does the successor's access resolve its index to gqr2 and read
    // the entry constant 0x22; the access in the phi's own block stays generic either way.
    const auto constants = Constants({{"gqr2", 0x22}});
    EXPECT_EQ(Accesses(GqrConstantPropagation::Specialize(function(2), constants.get(), nullptr, false, false)),
              (std::vector<std::string>{"PPC_PsqL", "PPC_PsqLKnown_00000022"}));
    EXPECT_EQ(Accesses(GqrConstantPropagation::Specialize(function(3), constants.get(), nullptr, false, false)),
              (std::vector<std::string>{"PPC_PsqL", "PPC_PsqL"}));
}

TEST(GqrConstantPropagationTest, LoopSettlesAndKeepsRegistersTheLoopLeavesAlone) {
    // entry -> head; head -> body | exit; body -> head. The body changes gqr3 and counts r5.
    const auto function = Function({
        Block("0x80001000", {Assign("gqr3_1", C(3)), Assign("r5_1", C(0)), Jump("0x80001010")}),
        Block("0x80001010", {Phi("r5_2", {{"0x80001000", "r5_1"}, {"0x80001020", "r5_3"}}), PsqL(C(2)), PsqL(C(3)),
                             Branch("0x80001020", "0x80001030")}),
        Block("0x80001020", {Binary("r5_3", R("r5_2"), "add", C(1)), Assign("gqr3_2", C(4)), Jump("0x80001010")}),
        Block("0x80001030", {PsqL(R("r5_2")), Return()}),
    });
    // The loop head keeps gqr2's entry value 2 because nothing in the loop writes it. gqr3 is 3 on
    // entry but 4 on the back edge, and the counter r5_2 changes every pass, so both of those
    // accesses stay generic.
    const auto result = GqrConstantPropagation::Specialize(function, Constants({{"gqr2", 2}}).get(), nullptr, false, false);
    EXPECT_EQ(Accesses(result), (std::vector<std::string>{"PPC_PsqLKnown_00000002", "PPC_PsqL", "PPC_PsqL"}));
}

// A register's own key and a phi'd version of it can both be known with different values: the phi
// in the join saw the entry value, the assignment after it set a new one, and the next block starts
// with both. Across a call that leaves the register alone only one value can survive; taking
// whichever entry comes last would carry the stale phi value (5) to the access. The register is
// dropped instead.
ir::IrFunction PhiThenAssign(std::int64_t assigned, std::uint32_t callee) {
    return Function({
        Block("0x80001000", {Branch("0x80001010", "0x80001020")}),
        Block("0x80001010", {Jump("0x80001030")}),
        Block("0x80001020", {Jump("0x80001030")}),
        Block("0x80001030", {Phi("gqr3_7", {{"0x80001010", "gqr3"}, {"0x80001020", "gqr3"}}),
                             Assign("gqr3_8", C(assigned)), Jump("0x80001040")}),
        Block("0x80001040", {PsqL(C(3)), CallTo(callee), PsqL(C(3)), Return()}),
    });
}

TEST(GqrConstantPropagationTest, StalePhiVersionNeverOverridesTheRegisterAcrossACall) {
    const std::uint32_t callee = 0x80002000;
    const auto constants = Constants({{"gqr3", 5}});
    const auto masks = Masks({{callee, 0x00}});
    // Before the last block the state holds the register key gqr3 = 6 from the assignment and
    // gqr3_7 = 5 from the phi over the entry value.
    const auto flow = GqrConstantPropagation::Analyze(PhiThenAssign(6, callee), constants.get(), masks.get());
    const auto& before = flow.In->at("0x80001040");
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before.at("gqr3"), 6u);
    EXPECT_EQ(before.at("gqr3_7"), 5u);

    // The access before the call uses 6. After the call, whose mask 0x00 leaves gqr3 alone, the
    // two names disagree, so gqr3 is dropped and the second access is generic.
    const auto result =
        GqrConstantPropagation::Specialize(PhiThenAssign(6, callee), constants.get(), masks.get(), false, false);
    EXPECT_EQ(Accesses(result), (std::vector<std::string>{"PPC_PsqLKnown_00000006", "PPC_PsqL"}));

    // When both names agree the register survives the call.
    const auto agreeing =
        GqrConstantPropagation::Specialize(PhiThenAssign(5, callee), constants.get(), masks.get(), false, false);
    EXPECT_EQ(Accesses(agreeing), (std::vector<std::string>{"PPC_PsqLKnown_00000005", "PPC_PsqLKnown_00000005"}));
}

TEST(GqrConstantPropagationTest, EntryConstantsReachOnlyFromTheEntryBlock) {
    // The entry label names the second block; the first is reached from it.
    ir::IrFunction function{
        "func_80001000", "0x80001010",
        ir::MakeIrBlockList({Block("0x80001000", {PsqL(C(1)), Return()}),
                             Block("0x80001010", {Assign("gqr1_1", C(0x11)), Jump("0x80001000")})})};
    // gqr1's entry constant 1 seeds only 0x80001010, the entry label, which overwrites gqr1 with
    // 0x11 before jumping. The block listed first is not treated as the entry, so its access sees
    // 0x11.
    const auto result = GqrConstantPropagation::Specialize(function, Constants({{"gqr1", 1}}).get(), nullptr, false, false);
    EXPECT_EQ(Accesses(result), std::vector<std::string>{"PPC_PsqLKnown_00000011"});
}

}  // namespace
