// GQR handling in emitted code: which quantised accesses read their GQR at run time, which GQRs are
// hoisted into locals and when they are read again, the entry guards of guarded specialised
// accesses, the inline forms of quantised accesses, and the versioning of a function over its
// guards (the rewrite of the finished text, pinned by a golden unit).
//
// Regenerating the golden unit after an intended change:
//   KAVREL_UPDATE_GOLDEN=1 build/tests/codegen_tests --gtest_filter='GqrVersioning.Golden*'
// then review `git diff tests/codegen/golden/` by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/EmitterTestSupport.h"
#include "codegen/differential/Snippets.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/GqrFunctionVersioning.h"

namespace kavrel::testing::codegen {
namespace {

using cg::GqrEmission;
using cg::GqrEntryGuard;
using cg::GqrFunctionVersioning;
using irb::C;
using irb::R;
namespace ir = core::ir;

// Wraps a destination, a target helper name and argument values into a call instruction.
ir::IrCall CallOf(std::string destination, std::string target, std::vector<ir::IrValue> arguments) {
    return ir::IrCall{std::move(destination), std::move(target), ir::MakeIrValueList(std::move(arguments))};
}

// A quantised load call into f1 with the arguments address register, W and GQR index, so the GQR
// is argument 2.
ir::IrCall Load(std::string target, std::int64_t w, std::int64_t gqr, std::string address = "r4") {
    return CallOf("f1", std::move(target), {R(std::move(address)), C(w), C(gqr)});
}

// A quantised store call with no destination and the arguments address, source f1, W and GQR, so
// the GQR is argument 3.
ir::IrCall Store(std::string target, std::int64_t w, std::int64_t gqr, std::string address = "r4") {
    return CallOf("", std::move(target), {R(std::move(address)), R("f1"), C(w), C(gqr)});
}

struct SiteCase {
    std::string Name;
    ir::IrCall Call;
    std::optional<std::uint32_t> Gqr;  // none: no generic site
    bool IsStore = false;
};

// A generic site is a PsqL or PsqSt call, matched in any case and including guarded forms, whose W
// is the constant 0 or 1 and whose GQR is a constant from 0 to 7 at the position its kind expects;
// an unguarded known form reads no GQR and is therefore no site.
TEST(GqrEmission, GenericSitesReadTheirGqrAtRunTime) {
    const std::vector<SiteCase> cases = {
        {"plain load", Load("PPC_PsqL", 0, 3), 3u, false},
        {"load, any case", Load("ppc_psql", 1, 7), 7u, false},
        {"guarded load falls back to the generic form", Load("PPC_PsqLKnownGuarded_00040004", 0, 2), 2u, false},
        {"plain store", Store("PPC_PsqSt", 1, 5), 5u, true},
        {"guarded store", Store("PPC_PSQSTKNOWNGUARDED_1", 0, 0), 0u, true},
        {"unguarded known form reads no GQR", Load("PPC_PsqLKnown_00040004", 0, 2), std::nullopt, false},
        {"W of 2", Load("PPC_PsqL", 2, 3), std::nullopt, false},
        {"GQR 8", Load("PPC_PsqL", 0, 8), std::nullopt, false},
        {"GQR -1", Load("PPC_PsqL", 0, -1), std::nullopt, false},
        {"GQR from a register", CallOf("f1", "PPC_PsqL", {R("r4"), C(0), R("r5")}), std::nullopt, false},
        {"store without its GQR argument", CallOf("", "PPC_PsqSt", {R("r4"), R("f1"), C(0)}), std::nullopt, true},
        {"store read with load positions", CallOf("", "PPC_PsqSt", {R("r4"), C(0), C(3)}), std::nullopt, true},
        {"other helper", Load("PPC_PsAdd", 0, 3), std::nullopt, false},
    };
    for (const SiteCase& c : cases) {
        const auto site = GqrEmission::TryGetGenericGqrPsqSite(c.Call);
        ASSERT_EQ(site.has_value(), c.Gqr.has_value()) << c.Name;
        if (!site) continue;
        EXPECT_EQ(site->Index, *c.Gqr) << c.Name;
        EXPECT_EQ(site->IsStore, c.IsStore) << c.Name;
        // The site points at the call's own first argument, compared by address.
        EXPECT_EQ(site->Address, &(*c.Call.Arguments)[0]) << c.Name;
    }
}

// Only generic accesses off the stack count: gqr3 is read through r6, which is r1 plus 16; the
// plain load gives gqr5, the guarded store falls back to gqr2, and the unguarded known store gives
// nothing, so the bits are (1 << 5) | (1 << 2) = 0x24.
TEST(GqrEmission, HoistsTheGqrsOfGenericSitesOffTheStack) {
    // r1 is the entry stack pointer, r6 an address derived from it.
    const auto function = irb::OneBlock({irb::Bin("r6", R("r1"), "add", C(16)),
                                         ir::IrInstruction(Load("PPC_PsqL", 0, 3, "r6")),
                                         ir::IrInstruction(Load("PPC_PsqL", 0, 5, "r4")),
                                         ir::IrInstruction(Store("PPC_PsqStKnownGuarded_00040004", 0, 2, "r4")),
                                         ir::IrInstruction(Store("PPC_PsqStKnown_00040004", 0, 6, "r4")),
                                         irb::Ret()});
    const auto facts = core::analysis::representation::StackAddressFacts::Build(function);
    const cg::GqrIndexSet hoisted = GqrEmission::CollectHoistableGqrIndices(function, facts, true);
    EXPECT_EQ(hoisted.Bits, (1u << 5) | (1u << 2));
    // With the last argument false, nothing is hoisted whatever the accesses are.
    EXPECT_TRUE(GqrEmission::CollectHoistableGqrIndices(function, facts, false).Empty());

    // Only stack accesses: nothing hoisted, no prologue.
    const auto stackOnly = irb::OneBlock({ir::IrInstruction(Load("PPC_PsqL", 0, 3, "r1")), irb::Ret()});
    const auto stackFacts = core::analysis::representation::StackAddressFacts::Build(stackOnly);
    // An access through r1 itself is also a stack access, which leaves the set empty.
    EXPECT_TRUE(GqrEmission::CollectHoistableGqrIndices(stackOnly, stackFacts, true).Empty());
    std::string prologue;
    GqrEmission::EmitHoistedGqrPrologue(prologue, {});
    EXPECT_EQ(prologue, "");
    // The prologue declares one local per hoisted GQR in ascending index order and ends with a
    // blank line; an empty set appends nothing.
    GqrEmission::EmitHoistedGqrPrologue(prologue, hoisted);
    EXPECT_EQ(prologue,
              "    [[maybe_unused]] uint32_t zul_gqr2 = ctx->gqr[2];\r\n"
              "    [[maybe_unused]] uint32_t zul_gqr5 = ctx->gqr[5];\r\n"
              "\r\n");
}

struct ReloadCase {
    std::string Name;
    ir::IrInstruction Instruction;
    std::string Expected;
};

TEST(GqrEmission, ReloadsTheHoistedGqrsAnInstructionMayChange) {
    const cg::GqrIndexSet hoisted{static_cast<std::uint8_t>((1u << 2) | (1u << 5))};
    // Mask bit n stands for gqrn: 0x04 covers gqr2 only, 0x00 covers none, and 0x08 covers gqr3,
    // which is not hoisted.
    const core::translation::TranslationOptions::GqrWriteMaskMap masks{
        {0x80001000u, 0x04}, {0x80002000u, 0x00}, {0x80003000u, 0x08}};
    const std::string both = "  zul_gqr2 = ctx->gqr[2];\r\n  zul_gqr5 = ctx->gqr[5];\r\n";
    // Direct writes are recognised by name in any case, with an SSA suffix, or as a phi; callees
    // are looked up by address, written as hex, with a func_ prefix, or as the decimal 2147487744
    // = 0x80001000, and a callee missing from the map reloads every hoisted GQR, as do indirect
    // calls, system calls and an SPR write whose number is not a constant.
    const std::vector<ReloadCase> cases = {
        {"assignment to gqr2", irb::Assign("gqr2", R("r3")), "  zul_gqr2 = ctx->gqr[2];\r\n"},
        {"assignment to an SSA version of GQR5", irb::Assign("GQR5_3", C(7)), "  zul_gqr5 = ctx->gqr[5];\r\n"},
        {"phi of gqr5", ir::IrPhi{"gqr5_4", ir::MakeIrPhiSources(ir::IrPhiSourceMap{{"0x10", "gqr5_1"}})}, "  zul_gqr5 = ctx->gqr[5];\r\n"},
        {"assignment to a GQR that is not hoisted", irb::Assign("gqr3", R("r3")), ""},
        {"callee that writes gqr2 only", irb::Call("", "0x80001000"), "  zul_gqr2 = ctx->gqr[2];\r\n"},
        {"callee that writes no GQR", irb::Call("", "func_80002000"), ""},
        {"callee that writes an unhoisted GQR", irb::Call("", "0x80003000"), ""},
        {"callee without a mask", irb::Call("", "0x80004000"), both},
        {"decimal callee with a mask", irb::Call("", "2147487744"), "  zul_gqr2 = ctx->gqr[2];\r\n"},
        {"spr write of gqr1", irb::Call("", "PPC_WriteSpr", {C(913), R("r3")}), both},
        {"spr write of the link register", irb::Call("", "PPC_WriteSpr", {C(8), R("r3")}), ""},
        {"spr write of an unknown spr", irb::Call("", "PPC_WriteSpr", {R("r5"), R("r3")}), both},
        {"paired helper", irb::Call("f1", "PPC_PsAdd", {R("f1"), R("f2")}), ""},
        {"system call", irb::Call("", "OSSystemCall"), both},
        {"indirect call", ir::IrIndirectCall{"", R("ctr")}, both},
        {"store", irb::Store("r3", R("r4")), ""},
    };
    // The SPR write the case names gqr1 reloads both hoisted GQRs, not only a matching one, while
    // the link register's SPR number reloads none; paired helpers and plain stores never reload.
    for (const ReloadCase& c : cases) {
        std::string text;
        // Each reload line is prefixed with the given indent and appended in index order.
        GqrEmission::EmitHoistedGqrReloads(text, "  ", c.Instruction, hoisted, &masks);
        EXPECT_EQ(text, c.Expected) << c.Name;
    }
    // Without a mask map every callee may write every GQR; without hoisted GQRs nothing is read.
    std::string text;
    // A null mask map treats 0x80002000 as writing every GQR, although the map says it writes
    // none.
    GqrEmission::EmitHoistedGqrReloads(text, "  ", irb::Call("", "0x80002000"), hoisted, nullptr);
    EXPECT_EQ(text, both);
    text.clear();
    // With no hoisted GQRs, even a direct write of gqr2 emits nothing.
    GqrEmission::EmitHoistedGqrReloads(text, "  ", irb::Assign("gqr2", R("r3")), {}, &masks);
    EXPECT_EQ(text, "");
}

// Guards come from guarded known calls, whose value is the hex suffix of the name, and from
// resolved accesses whose guarded flag is set.
TEST(GqrEmission, EntryGuardsOfGuardedAccesses) {
    ir::IrResolvedPsqLoad resolvedLoad{"f1", "guest_range_0", R("r4"), 0, 0, 6, 0x00050005u, true};
    ir::IrResolvedPsqStore resolvedStore{"guest_range_0", R("r4"), 8, R("f1"), 0, 1, 0x00070007u, true};
    ir::IrResolvedPsqStore unguardedStore{"guest_range_0", R("r4"), 8, R("f1"), 0, 4, 0x00070007u, false};
    const auto function = irb::OneBlock({
        ir::IrInstruction(Load("PPC_PsqLKnownGuarded_00040004", 0, 2)),
        ir::IrInstruction(Store("PPC_PsqStKnownGuarded_40004", 0, 2)),  // the same guard, shorter spelling
        ir::IrInstruction(Load("ppc_psqlknownguarded_ 1F ", 0, 2)),
        ir::IrInstruction(Load("PPC_PsqLKnown_00040004", 0, 3)),     // unguarded: no guard
        ir::IrInstruction(Load("PPC_PsqLKnownGuarded_zz", 0, 3)),    // value unreadable
        ir::IrInstruction(Load("PPC_PsqLKnownGuarded_1", 0, 8)),     // GQR out of range
        ir::IrInstruction(Store("PPC_PsqStKnownGuarded_100000000", 0, 3)),  // value above 32 bits
        resolvedLoad,
        resolvedStore,
        unguardedStore,
        irb::Ret(),
    });
    // The result is sorted by GQR and then by value, and holds each pair once: 00040004 and 40004
    // give one guard for gqr2, and the spaced lower-case name parses as 0x1F; unreadable suffixes,
    // GQR 8 and values above 32 bits are dropped.
    const std::vector<GqrEntryGuard> expected = {{1, 0x00070007u}, {2, 0x1Fu}, {2, 0x00040004u}, {6, 0x00050005u}};
    const auto guards = GqrEmission::CollectGqrEntryGuards(function);
    EXPECT_EQ(guards, expected);
    // The name joins the GQR index with the value written as eight uppercase hex digits.
    EXPECT_EQ(GqrEmission::GqrEntryGuardName(2, 0x4u), "gqr_entry_2_00000004");
    std::string declarations;
    // Each declaration compares the live GQR with the guarded value once, before the body's first
    // block.
    GqrEmission::AppendGqrEntryGuardDeclarations(declarations, {{1, 0x00070007u}, {2, 0xABCDEF01u}});
    EXPECT_EQ(declarations,
              "    const bool gqr_entry_1_00070007 = ctx->gqr[1u] == 0x00070007u;\r\n"
              "    const bool gqr_entry_2_ABCDEF01 = ctx->gqr[2u] == 0xABCDEF01u;\r\n");
}

struct VersionCase {
    std::string Name;
    std::vector<ir::IrInstruction> Body;
    bool Expected;
};

// Three guarded accesses are enough and two are not, and a resolved guarded access counts; a GQR
// guarded with two values, or any write of a guarded GQR, rules versioning out, while writes of
// unguarded GQRs do not.
TEST(GqrVersioning, ConditionNeedsThreeGuardedAccessesAndNoWriteOfAGuardedGqr) {
    const auto guarded = [](std::int64_t gqr, const char* value = "00040004") {
        return ir::IrInstruction(Load(std::string("PPC_PsqLKnownGuarded_") + value, 0, gqr));
    };
    const ir::IrInstruction resolved = ir::IrResolvedPsqLoad{"f1", "guest_range_0", R("r4"), 0, 0, 2, 0x00040004u, true};
    const std::vector<VersionCase> cases = {
        {"three guarded accesses", {guarded(2), guarded(2), guarded(2)}, true},
        {"a resolved one counts", {guarded(2), resolved, guarded(2)}, true},
        {"two are not enough", {guarded(2), guarded(2), irb::Ret()}, false},
        {"two values for gqr2", {guarded(2), guarded(2), guarded(2, "00050005")}, false},
        {"a write of the guarded gqr2", {guarded(2), guarded(2), guarded(2), irb::Assign("gqr2_1", R("r3"))}, false},
        {"a write of an unguarded GQR", {guarded(2), guarded(2), guarded(2), irb::Assign("gqr3", R("r3"))}, true},
        {"no guards", {ir::IrInstruction(Load("PPC_PsqL", 0, 2))}, false},
    };
    for (const VersionCase& c : cases) {
        const auto function = irb::OneBlock(c.Body);
        EXPECT_EQ(GqrFunctionVersioning::CanVersionGuardedGqrFunction(function,
                                                                      GqrEmission::CollectGqrEntryGuards(function)),
                  c.Expected)
            << c.Name;
    }
}

// A unit in the emitted shape whose body holds braces in literals and comments.
std::string UnitWithBracesInLiteralsAndComments() {
    // The body mixes line and block comments, character literals that hold a brace or an escaped
    // quote, a string with an escaped quote and a digit separator; after the definition come a
    // comment with a brace and a second head for the same symbol.
    return "#include <cstdint>\r\n"
           "\r\n"
           "extern \"C\" void f(CpuContext* ZUL_RESTRICT ctx)\r\n"
           "{\r\n"
           "    const bool gqr_entry_2_00040004 = ctx->gqr[2u] == 0x00040004u;\r\n"
           "\r\n"
           "    goto loc_100;\r\n"
           "\r\n"
           "loc_100:\r\n"
           "{\r\n"
           "    // } a comment closing nothing\r\n"
           "    /* { a block comment\r\n"
           "       that spans } } lines */ ctx->gpr[3] = '}';\r\n"
           "    UNDEFINED(0x80001000u, 0x00000000u, \"x { \\\" } gqr_entry_2_00040004\");\r\n"
           "    ctx->gpr[4] = '\\'' + 1'000;\r\n"
           "    if (gqr_entry_2_00040004) PPC_PsqStKnownInline<0u, 2u, 0x00040004u>(ctx, ctx->gpr[4], x);\r\n"
           "    else PPC_PsqStInline<0u, 2u>(ctx, ctx->gpr[4], x);\r\n"
           "    return;\r\n"
           "}\r\n"
           "\r\n"
           "}\r\n"
           "\r\n"
           "// marker { with braces\r\n"
           "extern \"C\" void f(CpuContext* ZUL_RESTRICT ctx)\r\n";
}

TEST(GqrVersioning, RewriteCountsBracesOnlyInCode) {
    const std::vector<GqrEntryGuard> guards = {{2, 0x00040004u}, {5, 0x10u}};
    // The body moves into a template over gqr_entry_profile, the guard declarations are dropped,
    // and the if on the guard becomes if constexpr, while the guard name inside the string stays
    // as it is; the original head becomes a wrapper that tests every guard with its value padded
    // to eight digits, so 0x10 appears as 0x00000010.
    const std::string versioned =
        GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(UnitWithBracesInLiteralsAndComments(), "f", guards);
    EXPECT_EQ(versioned,
              "#include <cstdint>\r\n"
              "\r\n"
              "template <bool gqr_entry_profile>\r\n"
              "ZUL_PPC_NO_INLINE static void f_gqr_impl(CpuContext* ZUL_RESTRICT ctx)\r\n"
              "{\r\n"
              "\r\n"
              "    goto loc_100;\r\n"
              "\r\n"
              "loc_100:\r\n"
              "{\r\n"
              "    // } a comment closing nothing\r\n"
              "    /* { a block comment\r\n"
              "       that spans } } lines */ ctx->gpr[3] = '}';\r\n"
              "    UNDEFINED(0x80001000u, 0x00000000u, \"x { \\\" } gqr_entry_2_00040004\");\r\n"
              "    ctx->gpr[4] = '\\'' + 1'000;\r\n"
              "    if constexpr (gqr_entry_profile) PPC_PsqStKnownInline<0u, 2u, 0x00040004u>(ctx, ctx->gpr[4], x);\r\n"
              "    else PPC_PsqStInline<0u, 2u>(ctx, ctx->gpr[4], x);\r\n"
              "    return;\r\n"
              "}\r\n"
              "\r\n"
              "}\r\n"
              "\r\n"
              "extern \"C\" void f(CpuContext* ZUL_RESTRICT ctx)\r\n"
              "{\r\n"
              "    if (ctx->gqr[2u] == 0x00040004u && ctx->gqr[5u] == 0x00000010u)\r\n"
              "        f_gqr_impl<true>(ctx);\r\n"
              "    else\r\n"
              "        f_gqr_impl<false>(ctx);\r\n"
              "}\r\n"
              "\r\n"
              "// marker { with braces\r\n"
              // A second definition head after the body (a later variant) is copied, not rewritten.
              "extern \"C\" void f(CpuContext* ZUL_RESTRICT ctx)\r\n"
              // The piece after the last line break is a line of its own.
              "\r\n");
}

// When the definition head or the end of its body cannot be found, the unit comes back unchanged,
// byte for byte.
TEST(GqrVersioning, RewriteLeavesAShapeItCannotVersionUnchanged) {
    const std::vector<GqrEntryGuard> guards = {{2, 0x00040004u}};
    const std::string unit = UnitWithBracesInLiteralsAndComments();
    // No definition head for the symbol.
    EXPECT_EQ(GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(unit, "g", guards), unit);
    // A body that never closes: a brace in a literal must not close it either.
    const std::string open = "extern \"C\" void f(CpuContext* ZUL_RESTRICT ctx)\r\n{\r\n    x = \"}\"; // }\r\n";
    EXPECT_EQ(GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(open, "f", guards), open);
    // Raw strings and spliced line comments hide their braces as well.
    const std::string raw = "extern \"C\" void f(CpuContext* ZUL_RESTRICT ctx)\r\n{\r\n"
                            "    s = R\"d(}\r\n}\r\n)d\"; // \\\r\n}\r\n";
    // The backslash that ends the line comment splices the next line into it, so that line's } is
    // hidden too and the body never closes.
    EXPECT_EQ(GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(raw, "f", guards), raw);
}

// The inline forms of quantised accesses, through the body of an emitted function.
TEST(GqrEmission, QuantisedAccessFormsInTheEmittedBody) {
    cg::EmissionOptions options = ContextOptions();
    // The known load with W=1 shows W, GQR and value passed as template arguments, with the short
    // value 40004 printed as 0x00040004u.
    const auto function = irb::OneBlock({
        ir::IrInstruction(Load("PPC_PsqLKnown_40004", 1, 3)),
        ir::IrInstruction(Store("PPC_PsqStKnown_00040004", 0, 3)),
        ir::IrInstruction(Load("PPC_PsqLKnownGuarded_00040004", 0, 2)),
        ir::IrInstruction(Store("PPC_PsqStKnownGuarded_00040004", 0, 2)),
        ir::IrInstruction(Load("PPC_PsqL", 0, 6, "r1")),
        ir::IrInstruction(Store("PPC_PsqSt", 1, 6, "r1")),
        ir::IrInstruction(CallOf("", "PPC_PsqL", {R("r4"), C(0), C(2)})),  // a load without destination
        irb::Ret(),
    });
    // The layout is guard declaration, then the hoisted gqr2 local, then the entry goto; the
    // guarded load picks its form with a ternary and the guarded store with if/else, both reading
    // zul_gqr2; accesses through r1 take the stack forms, so gqr6 is not hoisted; the load without
    // a destination stays a plain call, and f1 is made scalar before return.
    const std::string body = BodyOf(Emit(function, "func_test", 0x80001000u, options).Code);
    EXPECT_EQ(body,
              "{\r\n"
              "    const bool gqr_entry_2_00040004 = ctx->gqr[2u] == 0x00040004u;\r\n"
              "\r\n"
              "    [[maybe_unused]] uint32_t zul_gqr2 = ctx->gqr[2];\r\n"
              "\r\n"
              "    goto loc_100;\r\n"
              "\r\n"
              "loc_100:\r\n"
              "{\r\n"
              "    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLKnownInline<1u, 3u, 0x00040004u>(ctx, ctx->gpr[4]));\r\n"
              "    PPC_PsqStKnownInline<0u, 3u, 0x00040004u>(ctx, ctx->gpr[4], ctx->fpr[1].d);\r\n"
              "    PpcSetPairedFprInline(ctx->fpr[1], gqr_entry_2_00040004 ? "
              "PPC_PsqLKnownInline<0u, 2u, 0x00040004u>(ctx, ctx->gpr[4]) : "
              "PPC_PsqLGqrInline<0u, 2u>(ctx, zul_gqr2, ctx->gpr[4]));\r\n"
              "    if (gqr_entry_2_00040004) PPC_PsqStKnownInline<0u, 2u, 0x00040004u>(ctx, ctx->gpr[4], ctx->fpr[1].d);\r\n"
              "    else PPC_PsqStGqrInline<0u, 2u>(ctx, zul_gqr2, ctx->gpr[4], ctx->fpr[1].d);\r\n"
              "    PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLStackInline<0u, 6u>(ctx, ctx->gpr[1]));\r\n"
              "    PPC_PsqStStackInline<1u, 6u>(ctx, ctx->gpr[1], ctx->fpr[1].d);\r\n"
              "    PPC_PsqL(ctx->gpr[4], 0, 2);\r\n"
              "    ctx->fpr[1].d = PPC_PsToScalarInline(ctx->fpr[1].d);\r\n"  // f1 leaves as a scalar
              "    return;\r\n"
              "}\r\n"
              "\r\n"
              "}\r\n");
}

// The driver specialises quantised accesses whose GQR value is known: entry constants without the
// runtime guard give the known form, with it the guarded form and its entry guard.
TEST(GqrEmission, DriverSpecialisesAccessesOfKnownGqrs) {
    const auto function = irb::OneBlock({ir::IrInstruction(Load("PPC_PsqL", 0, 2)), irb::Ret()});
    cg::EmissionOptions options = ContextOptions();
    // Entry constants are keyed by register name, here gqr2.
    options.GqrEntryConstants = std::make_shared<const core::translation::TranslationOptions::GqrConstantMap>(
        core::translation::TranslationOptions::GqrConstantMap{{"gqr2", 0x00040004u}});
    // Without the runtime guard flag the constant is taken as proven, so the known form is used
    // and no guard is declared.
    const std::string proven = Emit(function, "func_test", 0x80001000u, options).Code;
    EXPECT_NE(proven.find("PpcSetPairedFprInline(ctx->fpr[1], PPC_PsqLKnownInline<0u, 2u, 0x00040004u>(ctx, "
                          "ctx->gpr[4]));"),
              std::string::npos)
        << proven;
    EXPECT_EQ(proven.find("gqr_entry_"), std::string::npos) << proven;
    // Requiring a runtime guard turns the same constant into an entry guard and a guarded ternary.
    options.GqrConstantsRequireRuntimeGuard = true;
    const std::string guarded = Emit(function, "func_test", 0x80001000u, options).Code;
    EXPECT_NE(guarded.find("    const bool gqr_entry_2_00040004 = ctx->gqr[2u] == 0x00040004u;"), std::string::npos)
        << guarded;
    EXPECT_NE(guarded.find("gqr_entry_2_00040004 ? PPC_PsqLKnownInline"), std::string::npos) << guarded;
    // One guarded access: not versioned.
    EXPECT_EQ(guarded.find("gqr_entry_profile"), std::string::npos) << guarded;
}

// Golden units live under tests/codegen/golden in the tree named by KAVREL_SOURCE_DIR.
std::filesystem::path GoldenPath(const std::string& name) {
    return std::filesystem::path(KAVREL_SOURCE_DIR) / "tests" / "codegen" / "golden" / (name + ".cpp.golden");
}

// The versioned unit of the differential's snippet, byte for byte (CR LF line ends included).
TEST(GqrVersioning, GoldenVersionedUnit) {
    // Finds the snippet by its address; if several match, the last one wins.
    const Snippet* snippet = nullptr;
    for (const Snippet& candidate : Snippets()) {
        if (candidate.Address == VersionedGqrSnippet) snippet = &candidate;
    }
    ASSERT_NE(snippet, nullptr);
    // The snippet is emitted with its own name, address and options.
    const std::string code = Emit(snippet->Function, snippet->Name, snippet->Address, snippet->Options).Code;
    // Checks that the unit was versioned before comparing it, so a golden of an unversioned unit
    // cannot pass.
    ASSERT_NE(code.find("gqr_versioned_gqr_impl<true>(ctx);"), std::string::npos) << code;
    const char* update = std::getenv("KAVREL_UPDATE_GOLDEN");
    // Update mode writes the golden in binary, keeping the CR LF line ends, and then skips instead
    // of comparing.
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(GoldenPath("gqr_versioned"), std::ios::binary) << code;
        GTEST_SKIP() << "golden unit written to " << GoldenPath("gqr_versioned");
    }
    // Reading in binary keeps the line ends for the byte-for-byte comparison.
    std::ifstream in(GoldenPath("gqr_versioned"), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << GoldenPath("gqr_versioned");
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(code, golden.str()) << "regenerate with KAVREL_UPDATE_GOLDEN=1 and review the diff";
}

}  // namespace
}  // namespace kavrel::testing::codegen
