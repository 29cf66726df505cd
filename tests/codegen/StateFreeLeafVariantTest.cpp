// The leaf register cache and the state-free leaf variant cut from it (emission driver steps 15
// and 25-27): the rewrite rules, the variant text, the fallback body, and every failure.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codegen/EmitterTestSupport.h"
#include "core/Errors.h"
#include "core/codegen/LeafRegisterCache.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/codegen/StateFreeLeafVariant.h"

namespace kavrel::testing::codegen {
namespace {

using namespace irb;
using core::InvalidOperationError;
using core::analysis::contracts::GuestAbiContract;
using core::analysis::contracts::GuestCallBoundaryFlags;
using core::analysis::contracts::GuestStateFreeCallVariant;
using core::translation::TranslationOptions;
using cg::LeafRegisterCache;
using cg::LeafRegisterCacheInitializers;
using cg::LeafRegisterCacheWriter;
using cg::StateFreeLeafVariant;

constexpr std::uint32_t LeafAddress = 0x80001400u;

cg::EmissionOptions LeafOptions(std::string symbol = "leaf_sf") {
    cg::EmissionOptions options;
    options.EmitStateFreeLeafVariant = true;
    options.StateFreeCallSymbols =
        std::make_shared<const TranslationOptions::SymbolMap>(TranslationOptions::SymbolMap{{LeafAddress, std::move(symbol)}});
    return options;
}

// A state-free definition, up to its ABI line.
std::string Definition(const std::string& unit, const std::string& head) {
    const std::size_t start = unit.find(head);
    if (start == std::string::npos) return "<none>";
    return unit.substr(start, unit.find("// RECOMP_STATE_FREE_ABI", start) - start);
}

// ---- Leaf register cache ----

const std::string Head = "extern \"C\" void leaf(CpuContext* ZUL_RESTRICT ctx)";

std::string Unit(const std::string& body) { return Head + "\r\n{\r\n" + body + "}\r\n"; }

TEST(LeafRegisterCache, SetCrAloneCachesTheConditionAndExceptionRegisters) {
    const std::string text = Unit("    SetCR(ctx, 0, static_cast<int32_t>(1), 0);\r\n    return;\r\n");
    EXPECT_EQ(LeafRegisterCacheWriter::ApplyLeafRegisterCache(text, "leaf", LeafRegisterCache{}, {}),
              Unit("    uint32_t cached_cr = ctx->cr;\r\n    uint32_t cached_xer = ctx->xer;\r\n\r\n"
                   "    SetCRResident(cached_cr, cached_xer, 0, static_cast<int32_t>(1), 0);\r\n"
                   "    ctx->cr = cached_cr;\r\n    return;\r\n") +
                  "\r\n");
}

TEST(LeafRegisterCache, EachSpellingOfASpecialRegisterDecidesItsLocalAndWriteBack) {
    // Which of cr, xer and ctr get a local (loaded at entry) and a write-back before the return.
    struct Case {
        std::string Statement;
        std::string Locals;      // the registers with a local, in the order cr, xer, ctr
        std::string WrittenBack;
    };
    const Case cases[] = {
        {"x = ctx->cr;", "cr", ""},
        {"ctx->cr |= 1u;", "cr", "cr"},
        {"SetCR(ctx, 0, x, 0);", "cr xer", "cr"},
        {"SetCRFloat(ctx, 1, x, y);", "cr", "cr"},
        {"x = GetCRBit(ctx, 2);", "cr", ""},
        {"x = ctx->xer;", "xer", ""},
        {"ctx->xer ^= 1u;", "xer", "xer"},
        {"x = cached_ctr;", "ctr", ""},
        {"ctx->ctr -= 1u;", "ctr", "ctr"},
        {"ctx->ctr += ctx->cr;", "cr ctr", "ctr"},
        {"x = GetCRBits(ctx, 2) + ctx->lr;", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Statement);
        const std::string unit = LeafRegisterCacheWriter::ApplyLeafRegisterCache(
            Unit("    " + c.Statement + "\r\n    return;\r\n"), "leaf", LeafRegisterCache{}, {});
        std::string locals;
        std::string writtenBack;
        for (const std::string name : {"cr", "xer", "ctr"}) {
            if (unit.find("    uint32_t cached_" + name + " = ctx->" + name + ";\r\n") != std::string::npos) {
                locals += (locals.empty() ? "" : " ") + name;
            }
            if (unit.find("    ctx->" + name + " = cached_" + name + ";\r\n    return;") != std::string::npos) {
                writtenBack += (writtenBack.empty() ? "" : " ") + name;
            }
        }
        EXPECT_EQ(locals, c.Locals);
        EXPECT_EQ(writtenBack, c.WrittenBack);
    }
}

TEST(LeafRegisterCache, DeclarationsFlushesAndPruning) {
    // r3 is live on entry, r5 is written but not, r7 is named by the IR but folded away.
    const LeafRegisterCache cache{{3, 5, 7}, {1}, {3, 5, 7}, {}, true};
    const LeafRegisterCacheInitializers initializers{{3}, {}};
    const std::string text = Unit(
        "    ctx->gpr[5] = ctx->gpr[3];\r\n    if (ctx->gpr[3] != 0) {\r\n        return;\r\n    }\r\n"
        "    ctx->fpr[1].d = 0.0;\r\n    return; // not exactly\r\n    return;\r\n");
    EXPECT_EQ(LeafRegisterCacheWriter::ApplyLeafRegisterCache(text, "leaf", cache, initializers),
              Unit("    uint32_t cached_r3 = ctx->gpr[3];\r\n    uint32_t cached_r5 = 0;\r\n"
                   "    PPC_FPR cached_f1 = PPC_FPR{};\r\n\r\n"
                   "    cached_r5 = cached_r3;\r\n    if (cached_r3 != 0) {\r\n"
                   "    ctx->gpr[3] = cached_r3;\r\n    ctx->gpr[5] = cached_r5;\r\n        return;\r\n    }\r\n"
                   "    cached_f1.d = 0.0;\r\n    return; // not exactly\r\n"
                   "    ctx->gpr[3] = cached_r3;\r\n    ctx->gpr[5] = cached_r5;\r\n    return;\r\n") +
                  "\r\n");
}

TEST(LeafRegisterCache, NothingWrittenMeansNoFlushAndAMissingHeadOnlyRenames) {
    const LeafRegisterCache cache{{3}, {}, {}, {}, true};
    const std::string text = Unit("    foo(ctx->gpr[3]);\r\n    return;\r\n");
    EXPECT_EQ(LeafRegisterCacheWriter::ApplyLeafRegisterCache(text, "leaf", cache, {{3}, {}}),
              Unit("    uint32_t cached_r3 = ctx->gpr[3];\r\n\r\n    foo(cached_r3);\r\n    return;\r\n") + "\r\n");
    EXPECT_EQ(LeafRegisterCacheWriter::ApplyLeafRegisterCache(text, "other", cache, {{3}, {}}),
              Unit("    foo(cached_r3);\r\n    return;\r\n") + "\r\n");
    // Register 1's text never matches inside register 10's.
    EXPECT_EQ(LeafRegisterCacheWriter::ApplyLeafRegisterCache("ctx->gpr[10] = ctx->gpr[1];", "leaf",
                                                              LeafRegisterCache{{1}, {}, {}, {}, true}, {}),
              "ctx->gpr[10] = cached_r1;\r\n");
}

TEST(LeafRegisterCache, EachSlotRenamesOnlyToItsOwnRegistersLocal) {
    // Without the head only the renames apply; a slot is the number as written for the register,
    // then the bracket.
    struct Case {
        std::set<int> Gprs;
        std::set<int> Fprs;
        std::string Text;
        std::string Renamed;
    };
    const Case cases[] = {
        {{1, 10, 31}, {}, "ctx->gpr[10] = ctx->gpr[1] + ctx->gpr[31] + ctx->gpr[3];",
         "cached_r10 = cached_r1 + cached_r31 + ctx->gpr[3];\r\n"},
        {{0, 1, 10}, {}, "ctx->gpr[01] + ctx->gpr[100] + ctx->gpr[0] + ctx->gpr[1) + ctx->gpr[1",
         "ctx->gpr[01] + ctx->gpr[100] + cached_r0 + ctx->gpr[1) + ctx->gpr[1\r\n"},
        {{2}, {2, 31}, "ctx->fpr[2]ctx->gpr[2] ctx->gpr[2]; ctx->fpr[31] ctx->fpr[3]",
         "cached_f2cached_r2 cached_r2; cached_f31 ctx->fpr[3]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(LeafRegisterCacheWriter::ApplyLeafRegisterCache(c.Text, "leaf",
                                                                  LeafRegisterCache{c.Gprs, c.Fprs, {}, {}, true}, {}),
                  c.Renamed);
    }
}

TEST(LeafRegisterCache, ContainsIdentifierLooksOnlyAfterTheName) {
    struct Case {
        const char* Text;
        bool Expected;
    };
    const Case cases[] = {{"x = cached_r1;", true}, {"cached_r10 = 0;", false}, {"cached_r1_x", false},
                          {"xcached_r1", true},     {"cached_r1", true},        {"cached_r10 cached_r1", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(LeafRegisterCacheWriter::ContainsIdentifier(c.Text, "cached_r1"), c.Expected) << c.Text;
    }
}

TEST(LeafRegisterCache, CollectionAndEntryLiveness) {
    // r3 read; r4 written on one path only, so its write-back makes it live on entry; r5 written on
    // every path; f2 read by a helper argument.
    const auto function = Function(
        "0x100", {Block("0x100", {Cmp(0, R("r3"), C(0)), Br("0x110", "0x120", "cr0", "beq")}),
                  Block("0x110", {Assign("r4", C(1)), Assign("r5", C(2)), Ret()}),
                  Block("0x120", {Call("f5", "PPC_Fadds", {R("f2"), R("f2")}), Assign("r5", C(3)), Ret()})});
    const auto cache = LeafRegisterCacheWriter::CollectLeafRegisterCacheRegisters(function, nullptr);
    EXPECT_EQ(cache, (LeafRegisterCache{{3, 4, 5}, {2, 5}, {4, 5}, {5}, true})) << cache.ToString();
    const auto initializers = LeafRegisterCacheWriter::BuildLeafRegisterCacheInitializers(
        function, *core::analysis::ssa::IrCfg::Build(function), cache, nullptr);
    // f5 is written on one path only and flushed at both returns.
    EXPECT_EQ(initializers, (LeafRegisterCacheInitializers{{3, 4}, {2, 5}})) << initializers.ToString();
}

TEST(LeafRegisterCache, APhiOfATemporaryKeepsItsRegisterSourcesLiveOnEntry) {
    // t1 is no guest register, but it carries r3 into r4: r3 must be loaded at entry.
    const auto function = Function(
        "0x100", {Block("0x100", {Jmp("0x110")}),
                  Block("0x110", {core::ir::IrPhi{"t1", core::ir::MakeIrPhiSources(core::ir::IrPhiSourceMap{{"0x100", "r3"}})},
                                  Bin("r4", R("t1"), "add", C(1)), Ret()})});
    const auto cache = LeafRegisterCacheWriter::CollectLeafRegisterCacheRegisters(function, nullptr);
    EXPECT_EQ(cache, (LeafRegisterCache{{3, 4}, {}, {4}, {}, true})) << cache.ToString();
    const auto initializers = LeafRegisterCacheWriter::BuildLeafRegisterCacheInitializers(
        function, *core::analysis::ssa::IrCfg::Build(function), cache, nullptr);
    EXPECT_EQ(initializers, (LeafRegisterCacheInitializers{{3}, {}})) << initializers.ToString();
}

// ---- State-free leaf variants through the emitter ----

TEST(StateFreeLeafVariant, AnR3LeafTakesOneParameterAndReturnsItEverywhere) {
    const auto function = OneBlock({Bin("r3", R("r3"), "add", C(1)), Ret()}, "0x80001400");
    const auto result = Emit(function, "leaf", LeafAddress, LeafOptions());
    EXPECT_EQ(Definition(result.Code, "extern \"C\" ZUL_PPC_NO_INLINE"),
              "extern \"C\" ZUL_PPC_NO_INLINE uint64_t leaf_sf(uint32_t native_r3)\r\n{\r\n\r\n"
              "    uint32_t cached_r3 = native_r3;\r\n\r\n    goto loc_80001400;\r\n\r\nloc_80001400:\r\n{\r\n"
              "    cached_r3 = (cached_r3 + 1);\r\nreturn static_cast<uint64_t>(cached_r3);\r\n}\r\n\r\n"
              "\r\n    return static_cast<uint64_t>(cached_r3);\r\n}\r\n");
    ASSERT_TRUE(result.StateFree.has_value());
    EXPECT_EQ(result.StateFree->Symbol, "leaf_sf");
    EXPECT_EQ(result.StateFree->GprInputMask, 0x8u);
    EXPECT_EQ(result.StateFree->Contract.GprPossibleWriteMask, 0x8u);
    EXPECT_NE(result.Code.find("}\r\n// RECOMP_STATE_FREE_ABI address=0x80001400 symbol=leaf_sf gpr_in=0x00000008 "
                               "gpr_out=0x00000008 "),
              std::string::npos);
    // The ordinary definition gets a body without the cache: the fallback run, with the register
    // residency.
    EXPECT_EQ(BodyOf(result.Code, "leaf"),
              "{\r\n    uint32_t r3 = ctx->gpr[3];\r\n\r\n    goto loc_80001400;\r\n\r\nloc_80001400:\r\n{\r\n"
              "    r3 = (r3 + 1);\r\n    ctx->gpr[3] = r3;\r\n    return;\r\n}\r\n\r\n}\r\n");
}

TEST(StateFreeLeafVariant, AWrittenFprIsAnInputAndACallWithoutDestinationMakesLrOne) {
    const auto function =
        OneBlock({Call("f1", "PPC_Fadds", {R("f2"), R("f2")}), Call("", "PPC_Stfiwx", {R("r3"), R("f1")}), Ret()},
                 "0x80001400");
    const auto result = Emit(function, "leaf", LeafAddress, LeafOptions());
    const std::string variant = Definition(result.Code, "extern \"C\" ZUL_PPC_NO_INLINE");
    EXPECT_NE(variant.find("(uint32_t native_r3, PPC_FPR native_f1, PPC_FPR native_f2, uint32_t native_lr)"),
              std::string::npos)
        << variant;
    // f1 is an input of the convention, but its local is not read before the write, so it starts
    // empty.
    EXPECT_NE(variant.find("    PPC_FPR cached_f1 = PPC_FPR{};\r\n"), std::string::npos) << variant;
    EXPECT_NE(variant.find("return cached_f1.raw;"), std::string::npos) << variant;
    EXPECT_TRUE(result.StateFree->Contract.ReadsLrBeforeWrite);
}

TEST(StateFreeLeafVariant, EntryVariantsStandInReverseOrderBeforeTheOwnVariant) {
    auto options = LeafOptions();
    const GuestAbiContract narrow{.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8};
    options.StateFreeEntryVariants = std::make_shared<const TranslationOptions::CallVariantList>(
        TranslationOptions::CallVariantList{{LeafAddress, "leaf_first", narrow}, {LeafAddress, "leaf_second", narrow}});
    const auto function = OneBlock({Bin("r3", R("r3"), "add", R("r4")), Assign("r4", C(0)), Ret()}, "0x80001400");
    const auto result = Emit(function, "leaf", LeafAddress, options);
    const std::size_t ordinary = result.Code.find("void leaf(");
    const std::size_t second = result.Code.find("ZUL_PPC_ALWAYS_INLINE_BODY uint64_t leaf_second(");
    const std::size_t first = result.Code.find("ZUL_PPC_ALWAYS_INLINE_BODY uint64_t leaf_first(");
    const std::size_t own = result.Code.find("ZUL_PPC_NO_INLINE ZulStateFreeResult2 leaf_sf(");
    ASSERT_NE(own, std::string::npos) << result.Code;
    EXPECT_LT(ordinary, second);
    EXPECT_LT(second, first);
    EXPECT_LT(first, own);
    ASSERT_EQ(result.StateFreeEntryVariants->size(), 2u);
    EXPECT_EQ((*result.StateFreeEntryVariants)[0].Symbol, "leaf_first");
    EXPECT_EQ((*result.StateFreeEntryVariants)[1].Contract, narrow);
}

TEST(StateFreeLeafVariant, FailuresNameTheAddress) {
    const auto leaf = OneBlock({Bin("r3", R("r3"), "add", C(1)), Ret()}, "0x80001400");
    const auto message = [&](const core::ir::IrFunction& function, const cg::EmissionOptions& options) {
        try {
            Emit(function, "leaf", LeafAddress, options);
        } catch (const InvalidOperationError& error) {
            return std::string(error.what());
        }
        return std::string("<no error>");
    };
    cg::EmissionOptions noSymbol = LeafOptions();
    noSymbol.StateFreeCallSymbols = nullptr;
    EXPECT_EQ(message(leaf, noSymbol), "Missing state-free symbol for 0x80001400.");

    // What callers declare must be what the variant is: here they expect r4 as a second input.
    cg::EmissionOptions declared = LeafOptions();
    declared.StateFreeAbiContracts = std::make_shared<const TranslationOptions::ContractMap>(
        TranslationOptions::ContractMap{{LeafAddress, {.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x8}}});
    EXPECT_EQ(message(leaf, declared),
              "State-free ABI at 0x80001400 defines leaf_sf as uint64_t (uint32_t) but its callers declare "
              "uint64_t (uint32_t, uint32_t).");

    // An entry variant that promises r5 as an output the body never holds.
    cg::EmissionOptions entry = LeafOptions();
    entry.StateFreeEntryVariants = std::make_shared<const TranslationOptions::CallVariantList>(
        TranslationOptions::CallVariantList{{LeafAddress, "leaf_r5", {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x20}}});
    EXPECT_EQ(message(leaf, entry), "State-free ABI at 0x80001400 returns native_r5, which the variant does not declare.");

    // The runtime's CR helpers read the context's CR, which the variant keeps in a local.
    const auto crLogical = OneBlock({Call("cr", "PPC_CrLogical", {C(7), C(2), C(1), C(2)}), Ret()}, "0x80001400");
    EXPECT_EQ(message(crLogical, LeafOptions()),
              "State-free ABI at 0x80001400 calls PPC_CrLogical, which reaches registers the variant keeps in locals.");

    // A guest call keeps the context, even to a callee known to touch no state.
    const auto guestCall = OneBlock({Call("", "0x80002000"), Ret()}, "0x80001400");
    cg::EmissionOptions knownCallee = LeafOptions();
    knownCallee.GuestAbiContracts =
        std::make_shared<const TranslationOptions::ContractMap>(TranslationOptions::ContractMap{{0x80002000, {}}});
    EXPECT_EQ(message(guestCall, knownCallee),
              "State-free ABI at 0x80001400 retained CpuContext access: InvokeDirectCpu<0x80002000u>(ctx);");
    // A callee no contract covers may reach any state through the context.
    EXPECT_EQ(message(guestCall, LeafOptions()), "State-free ABI at 0x80001400 crosses a full-context boundary.");
}

// Which runtime helpers leave a function without a state-free form, over the whole helper effect
// catalog: those that reach registers the variant keeps in locals through the running thread's
// context (CR, XER, CTR or LR read, or written other than as the result; GPRs or FPRs the call
// does not name, as the string transfers and the system call move; the whole-context helpers),
// while the pure, FPSCR and quantised helpers keep it. A stswi leaf would store stale registers
// and an lswi leaf would return registers the variant never declares.
TEST(StateFreeLeafVariantTest, HelpersThatReachRegistersThroughTheContextRefuseTheVariant) {
    struct Case {
        const char* Target;
        std::vector<core::ir::IrValue> Arguments;
        const char* Destination;
        bool Refused;
    };
    const std::vector<Case> cases = {
        {"PPC_Lswi", {C(5), R("r9"), C(7)}, "", true},
        {"PPC_Stswi", {C(5), R("r9"), C(7)}, "", true},
        {"PPC_Lswx", {C(5), R("r9"), R("r10")}, "", true},
        {"PPC_Stswx", {C(5), R("r9"), R("r10")}, "", true},
        {"PPC_Stwcx", {R("r3"), R("r9")}, "", true},
        {"OSSystemCall", {}, "", true},
        {"PPC_SomethingNew", {R("r3")}, "r3", true},  // unknown to the catalog: the complete effect
        {"PPC_Mcrxr", {C(2)}, "", true},
        {"PPC_Mcrf", {C(1), C(2)}, "cr", true},
        {"PPC_Mcrfs", {C(1), C(2)}, "", true},
        {"PPC_CrSetBit", {C(6), C(1)}, "cr", true},
        {"PPC_CrLogical", {C(7), C(2), C(1), C(2)}, "cr", true},
        {"PPC_Fcmp", {C(2), R("f1"), R("f2")}, "", true},
        {"PPC_PsCmpu0", {C(5), R("f1"), R("f2")}, "", true},
        {"PPC_PsCmpo0", {C(5), R("f1"), R("f2")}, "", true},
        {"PPC_PsCmpu1", {C(5), R("f1"), R("f2")}, "", true},
        {"PPC_PsCmpo1", {C(5), R("f1"), R("f2")}, "", true},
        {"PPC_GetCarry", {}, "r3", true},
        {"PPC_UpdateCarryAdd", {R("r3"), R("r4"), C(0)}, "xer", true},
        {"PPC_Addo", {R("r3"), R("r4")}, "r3", true},
        {"PPC_ReadSpr", {C(1)}, "r3", true},    // XER
        {"PPC_ReadSpr", {R("r4")}, "r3", true}, // any SPR
        {"PPC_WriteSpr", {C(8), R("r3")}, "", true},  // LR
        {"PPC_ReadSpr", {C(1008)}, "r3", false},      // HID0: not a register the variant keeps
        {"PPC_Cntlzw", {R("r3")}, "r3", false},
        {"PPC_Fmadds", {R("f1"), R("f2"), R("f3")}, "f1", false},
        {"PPC_PsAdd", {R("f1"), R("f2")}, "f1", false},
        {"PPC_Lwarx", {R("r9")}, "r3", false},
        {"PPC_Mftb", {}, "r3", false},
        {"PPC_Mtfsf", {C(1), R("f30")}, "", false},
        {"PPC_PsqL", {R("r9"), C(0), C(2)}, "f1", false},
        {"PPC_PsqStKnown_00040004", {R("r9"), R("f1"), C(0), C(2)}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Target);
        const auto leaf = OneBlock({core::ir::IrCall{c.Destination, c.Target, core::ir::MakeIrValueList(c.Arguments)},
                                    Ret()}, "0x80001400");
        EXPECT_EQ(StateFreeLeafVariant::UsesImplicitRegisterHelpers(leaf), c.Refused);
    }
}

// ---- The text rules on their own ----

const GuestAbiContract R3Leaf{.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8};

std::string CachedUnit(const std::string& body) {
    return "extern \"C\" void leaf(CpuContext* ZUL_RESTRICT ctx)\r\n{\r\n" + body + "}\r\n\r\n// tail\r\n";
}

std::string VariantOf(const std::string& text, const GuestAbiContract& contract,
                      core::translation::GuestStateFreeEmissionFacts* facts = nullptr) {
    core::translation::GuestStateFreeEmissionFacts ignored;
    const std::string result = StateFreeLeafVariant::AppendStateFreeLeafVariant(
        text, "leaf", "leaf_sf", LeafAddress, contract, false, std::nullopt, facts != nullptr ? *facts : ignored);
    const std::size_t start = result.find("extern \"C\" ZUL_PPC_NO_INLINE");
    return result.substr(start, result.find("// RECOMP_STATE_FREE_ABI", start) - start);
}

TEST(StateFreeLeafVariant, TwoFlushLinesInARowFollowTheGlobalReplaceThatRestartsAfterEachMatch) {
    // The first flush line's trailing \s* takes the second line's indentation, so the second no
    // longer starts a line and only the ordinal removal takes it, leaving its line end.
    const std::string text = CachedUnit(
        "    uint32_t cached_r3 = ctx->gpr[3];\r\n    uint32_t cached_r4 = ctx->gpr[4];\r\n\r\n"
        "    cached_r3 = cached_r4;\r\n    ctx->gpr[3] = cached_r3;\r\n    ctx->gpr[4] = cached_r4;\r\n    return;\r\n");
    EXPECT_EQ(VariantOf(text, {.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x18}),
              "extern \"C\" ZUL_PPC_NO_INLINE ZulStateFreeResult2 leaf_sf(uint32_t native_r3, uint32_t native_r4)\r\n"
              "{\r\n\r\n    uint32_t cached_r3 = native_r3;\r\n    uint32_t cached_r4 = native_r4;\r\n\r\n"
              "    cached_r3 = cached_r4;\r\n\r\n"
              "    return { static_cast<uint64_t>(cached_r3), static_cast<uint64_t>(cached_r4) };\r\n}\r\n");
}

TEST(StateFreeLeafVariant, EachRegisterNumberTakesOnlyItsOwnSlot) {
    // Slots whose numbers share digits (1, 10, 19) and the last of each file: each input slot
    // becomes its parameter, each other local starts empty, and a look-alike that is no slot
    // ("ctx->gpr[01]", "ctx->gpr[100]") stays and is reported.
    const std::string body =
        "    uint32_t cached_r1 = ctx->gpr[1];\r\n    uint32_t cached_r19 = ctx->gpr[19];\r\n"
        "    PPC_FPR cached_f31 = ctx->fpr[31];\r\n\r\n"
        "    cached_r19 = ctx->gpr[10] + ctx->gpr[31] + cached_r1;\r\n    cached_f31 = cached_f31;\r\n"
        "    ctx->gpr[19] = cached_r19;\r\n    ctx->fpr[31] = cached_f31;\r\n    return;\r\n";
    const GuestAbiContract contract{.GprReadBeforeWriteMask = 0x80000402u,
                                    .GprPossibleWriteMask = 0x00080000u,
                                    .FprReadBeforeWriteMask = 0x80000000u};
    EXPECT_EQ(VariantOf(CachedUnit(body), contract),
              "extern \"C\" ZUL_PPC_NO_INLINE uint64_t leaf_sf(uint32_t native_r1, uint32_t native_r10, "
              "uint32_t native_r31, PPC_FPR native_f31)\r\n{\r\n\r\n"
              "    uint32_t cached_r1 = native_r1;\r\n    uint32_t cached_r19{};\r\n"
              "    PPC_FPR cached_f31 = native_f31;\r\n\r\n"
              "    cached_r19 = native_r10 + native_r31 + cached_r1;\r\n    cached_f31 = cached_f31;\r\n"
              "return static_cast<uint64_t>(cached_r19);\r\n\r\n    return static_cast<uint64_t>(cached_r19);\r\n}\r\n");
    for (const std::string lookalike : {"ctx->gpr[01]", "ctx->gpr[100]"}) {
        SCOPED_TRACE(lookalike);
        try {
            VariantOf(CachedUnit("    cached_r1 = " + lookalike + ";\r\n" + body), contract);
            FAIL() << "no error";
        } catch (const InvalidOperationError& error) {
            EXPECT_EQ(std::string(error.what()), "State-free ABI at 0x80001400 retained CpuContext access: cached_r1 = " +
                                                     lookalike + ";");
        }
    }
}

TEST(StateFreeLeafVariant, ContextGqrsBecomeInputsAndGuardedCallsKeepTheirNativeBranch) {
    core::translation::GuestStateFreeEmissionFacts facts;
    const std::string text = CachedUnit(
        "    uint32_t cached_r3 = ctx->gpr[3];\r\n\r\n    cached_r3 = ctx->gqr[2u] + cached_r3;\r\n"
        "    if (ZulStateFreeAbiEnabled(0x80002000u) && X) {\r\n        other_sf(cached_r3);\r\n    } else {\r\n"
        "        InvokeDirectCpu<0x80002000u>(ctx);\r\n    }\r\n    ctx->gpr[3] = cached_r3;\r\n    return;\r\n");
    const std::string variant = VariantOf(text, R3Leaf, &facts);
    EXPECT_EQ(variant,
              "extern \"C\" ZUL_PPC_NO_INLINE uint64_t leaf_sf(uint32_t native_r3, uint32_t native_gqr2)\r\n{\r\n\r\n"
              "    uint32_t cached_r3 = native_r3;\r\n\r\n    cached_r3 = native_gqr2 + cached_r3;\r\n"
              "    \r\n        other_sf(cached_r3);\r\n"
              // The flush pattern starts at the blank line the removed guard left and takes the
              // return's indentation with it.
              "return static_cast<uint64_t>(cached_r3);\r\n"
              "\r\n    return static_cast<uint64_t>(cached_r3);\r\n}\r\n");
    EXPECT_EQ(facts.Contract.GqrReadBeforeWriteMask, 0x04);
    EXPECT_NE(cg::StateFreeAbi::AbiLine(LeafAddress, "leaf_sf", facts.Contract).find(" gqr_in=0x04 "), std::string::npos);
}

TEST(StateFreeLeafVariant, EachRewriteOfTheContextFindsItsForm) {
    // One statement per rewrite the variant makes of context accesses and cache write-backs; a
    // rewrite that missed its form would leave the context in the variant, a write-back in it or
    // a quantisation register out of its parameters. A removed line takes the next line's
    // indentation with it (the patterns end in \s*).
    struct Case {
        const char* Statement;
        const char* Parameters;
        const char* Rest;  // the variant's body from the statement on
    };
    const Case cases[] = {
        {"    ctx->xer = cached_xer;\r\n", "", "return;\r\n"},
        {"    ctx->fpr[1] = cached_f1;\r\n", "", "return;\r\n"},
        {"    ctx->lr = 0x80001234u;\r\n", "", "return;\r\n"},
        {"    x = PPC_PsqLInline<0u, 2u>(ctx, y);\r\n", "uint32_t native_gqr2",
         "    x = PPC_PsqLStateInline<0u, 2u, false>(native_gqr2, y);\r\n    return;\r\n"},
        {"    x = PPC_PsqLStackInline<1u, 3u>(ctx, y);\r\n", "uint32_t native_gqr3",
         "    x = PPC_PsqLStateInline<1u, 3u, true>(native_gqr3, y);\r\n    return;\r\n"},
        {"    PPC_PsqStInline<0u, 4u>(ctx, y, x);\r\n", "uint32_t native_gqr4",
         "    PPC_PsqStStateInline<0u, 4u, false>(native_gqr4, y, x);\r\n    return;\r\n"},
        {"    PPC_PsqStStackInline<1u, 5u>(ctx, y, x);\r\n", "uint32_t native_gqr5",
         "    PPC_PsqStStateInline<1u, 5u, true>(native_gqr5, y, x);\r\n    return;\r\n"},
        {"    x = PPC_PsqLResolvedInline<0u, 6u>(ctx, p, y);\r\n", "uint32_t native_gqr6",
         "    x = PPC_PsqLResolvedStateInline<0u, 6u>(native_gqr6, p, y);\r\n    return;\r\n"},
        {"    PPC_PsqStResolvedInline<1u, 7u>(ctx, p, y, x);\r\n", "uint32_t native_gqr7",
         "    PPC_PsqStResolvedStateInline<1u, 7u>(native_gqr7, p, y, x);\r\n    return;\r\n"},
        {"    PPC_PsqStKnownInline<0x00040004u>(ctx, y, x);\r\n", "",
         "    PPC_PsqStKnownInline<0x00040004u>(nullptr, y, x);\r\n    return;\r\n"},
        {"    x = PPC_PsqLKnownStackInline<0x00040004u, true>(ctx, y);\r\n", "",
         "    x = PPC_PsqLKnownStackInline<0x00040004u, true>(nullptr, y);\r\n    return;\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Statement);
        EXPECT_EQ(VariantOf(CachedUnit(std::string("    x = 1u;\r\n") + c.Statement + "    return;\r\n"), {}),
                  std::string("extern \"C\" ZUL_PPC_NO_INLINE void leaf_sf(") + c.Parameters +
                      ")\r\n{\r\n\r\n    x = 1u;\r\n" + c.Rest + "}\r\n");
    }
}

TEST(StateFreeLeafVariant, ACallGuardedByFalseKeepsItsFallbackAndFails) {
    const std::string text = CachedUnit(
        "    if (false) {\r\n        other_sf();\r\n    } else {\r\n        InvokeDirectCpu<0x80002000u>(ctx);\r\n"
        "    }\r\n    return;\r\n");
    try {
        VariantOf(text, {});
        FAIL() << "no error";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(),
                     "State-free ABI at 0x80001400 retained CpuContext access: InvokeDirectCpu<0x80002000u>(ctx);");
    }
}

TEST(StateFreeLeafVariant, StructuralFailures) {
    struct Case {
        const char* Name;
        std::string Text;
        GuestAbiContract Contract;
        const char* Message;
    };
    const Case cases[] = {
        {"fence", CachedUnit("    return;\r\n"), {.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence},
         "State-free ABI at 0x80001400 crosses a full-context boundary."},
        {"no head", "void other()\r\n{\r\n}\r\n", {}, "State-free ABI could not find the leaf body for 0x80001400."},
        {"no brace", "extern \"C\" void leaf(CpuContext* ZUL_RESTRICT ctx);\r\n", {},
         "State-free ABI found no body for 0x80001400."},
        {"unterminated", "extern \"C\" void leaf(CpuContext* ZUL_RESTRICT ctx)\r\n{\r\n    {\r\n}\r\n", {},
         "State-free ABI found an unterminated body for 0x80001400."},
    };
    for (const Case& c : cases) {
        try {
            VariantOf(c.Text, c.Contract);
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const InvalidOperationError& error) {
            EXPECT_STREQ(error.what(), c.Message) << c.Name;
        }
    }
    EXPECT_THROW(StateFreeLeafVariant::ExtractFunctionBody("void x() {}", "leaf"), InvalidOperationError);
    EXPECT_EQ(StateFreeLeafVariant::ReplaceFunctionBody(CachedUnit("    a;\r\n"), "leaf", "{ b; }"),
              "extern \"C\" void leaf(CpuContext* ZUL_RESTRICT ctx)\r\n{ b; }\r\n\r\n// tail\r\n");
}

}  // namespace
}  // namespace kavrel::testing::codegen
