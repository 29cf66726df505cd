// The state-free calling convention as text, and the guarded call sites that use it.

#include <gtest/gtest.h>

#include <optional>

#include "codegen/EmitterTestSupport.h"
#include "core/analysis/abi/GuestFunctionAbi.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/codegen/StateFreeCallSites.h"
#include "core/Errors.h"

namespace kavrel::testing::codegen {
namespace {

using namespace irb;
using core::analysis::contracts::GuestAbiContract;
using core::analysis::contracts::GuestCallBoundaryFlags;
using core::translation::TranslationOptions;
using cg::StateFreeAbi;

// Each case gives a contract and expects an input count, an output count, a budget fit, a return
// type for the callee at 0x80001400, and the named parameter list. In these cases, five or seven
// inputs and three outputs miss the budget, while four inputs or two outputs fit. One output
// returns uint64_t, two return ZulStateFreeResult2, three use a per-address structure, and none
// returns void.
TEST(StateFreeAbi, InputsOutputsBudgetAndReturnTypes) {
    struct Case {
        const char* Name;
        GuestAbiContract Contract;
        int Inputs;
        int Outputs;
        bool Fits;
        const char* ReturnType;
        const char* Parameters;
    };
    // Masks set bit n for register n: 0x78 is r3 to r6 and 0x18 is r3 and r4. In the cr case, a
    // write under mask 0x80 also adds the whole cr as one input.
    const Case cases[] = {
        // A written FPR is also an input: a partial write needs the old value.
        {"writes f1 only", {.FprPossibleWriteMask = 0x2}, 1, 1, true, "uint64_t", "PPC_FPR native_f1"},
        {"reads r3-r6", {.GprReadBeforeWriteMask = 0x78}, 4, 0, true, "void",
         "uint32_t native_r3, uint32_t native_r4, uint32_t native_r5, uint32_t native_r6"},
        {"reads r3-r6 and ctr", {.GprReadBeforeWriteMask = 0x78, .ReadsCtrBeforeWrite = true}, 5, 0, false, "void",
         "uint32_t native_r3, uint32_t native_r4, uint32_t native_r5, uint32_t native_r6, uint32_t native_ctr"},
        {"writes r3 and r4", {.GprPossibleWriteMask = 0x18}, 0, 2, true, "ZulStateFreeResult2", ""},
        {"writes r3, r4 and cr0", {.GprPossibleWriteMask = 0x18, .CrPossibleWriteMask = 0x80}, 1, 3, false,
         "ZulStateFreeResult_80001400", "uint32_t native_cr"},
        // A written GPR is no parameter.
        {"writes r5", {.GprPossibleWriteMask = 0x20}, 0, 1, true, "uint64_t", ""},
        {"every class, canonical order",
         {.GprReadBeforeWriteMask = 0x8, .FprReadBeforeWriteMask = 0x4, .ReadsXerBeforeWrite = true,
          .MayWriteLr = true, .ReadsFpscrBeforeWrite = true, .GqrReadBeforeWriteMask = 0x4, .HidPossibleWriteMask = 0x2},
         7, 2, false, "ZulStateFreeResult2",
         "uint32_t native_r3, PPC_FPR native_f2, uint32_t native_xer, uint32_t native_lr, uint32_t native_fpscr, "
         "uint32_t native_gqr2, uint32_t native_hid1"},
    };
    // Written lr and HID registers count as inputs as well as outputs, so the last case has seven
    // inputs and two outputs.
    for (const Case& c : cases) {
        EXPECT_EQ(StateFreeAbi::InputCount(c.Contract), c.Inputs) << c.Name;
        EXPECT_EQ(StateFreeAbi::OutputCount(c.Contract), c.Outputs) << c.Name;
        EXPECT_EQ(StateFreeAbi::FitsNativeRegisterBudget(c.Contract), c.Fits) << c.Name;
        // The address only names the per-address structure, which is used when there are three
        // outputs.
        EXPECT_EQ(StateFreeAbi::ReturnType(0x80001400u, c.Contract), c.ReturnType) << c.Name;
        // Passing true gives the parameters their native_ names.
        EXPECT_EQ(StateFreeAbi::ParameterList(c.Contract, true), c.Parameters) << c.Name;
    }
}

// A contract with only the fence flag set is rejected, while one with only an r3 read is accepted.
TEST(StateFreeAbi, AFullSynchronisationFenceIsNeverCallSafe) {
    EXPECT_TRUE(StateFreeAbi::IsCallSafe({.GprReadBeforeWriteMask = 0x8}));
    EXPECT_FALSE(StateFreeAbi::IsCallSafe({.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence}));
}

TEST(StateFreeAbi, ResultStructureArgumentsDeclarationAndAbiLine) {
    // This contract has outputs r3, f1 and cr, three in all, so it needs the per-address
    // structure. Its inputs are r4, f1 (written, so also read), cr, lr, gqr0 and gqr7.
    const GuestAbiContract contract{.GprReadBeforeWriteMask = 0x10,
                                    .GprPossibleWriteMask = 0x8,
                                    .FprPossibleWriteMask = 0x2,
                                    .CrReadBeforeWriteMask = 0x1,
                                    .CrPossibleWriteMask = 0x80,
                                    .ReadsLrBeforeWrite = true,
                                    .GqrReadBeforeWriteMask = 0x81};
    std::string structure;
    // The structure's members follow the canonical order. A guard macro keyed by the address lets
    // the declaration appear more than once in a unit.
    StateFreeAbi::AppendResultDeclaration(structure, 0x80001400u, contract);
    EXPECT_EQ(structure,
              "#ifndef ZUL_STATE_FREE_RESULT_80001400_DEFINED\r\n#define ZUL_STATE_FREE_RESULT_80001400_DEFINED 1\r\n"
              "struct ZulStateFreeResult_80001400 {\r\n    uint32_t r3;\r\n    PPC_FPR f1;\r\n    uint32_t cr;\r\n};\r\n"
              "#endif\r\n");
    // GQR mask 0x81 sets bits 0 and 7, hence gqr[0] and gqr[7]. The FPR is passed whole, as
    // ctx->fpr[1].
    EXPECT_EQ(StateFreeAbi::CallArguments(contract, std::nullopt),
              "ctx->gpr[4], ctx->fpr[1], ctx->cr, ctx->lr, ctx->gqr[0], ctx->gqr[7]");
    // A known return address replaces ctx->lr with its literal, and no other argument changes.
    EXPECT_EQ(StateFreeAbi::CallArguments(contract, 0x80001234u),
              "ctx->gpr[4], ctx->fpr[1], ctx->cr, 0x80001234u, ctx->gqr[0], ctx->gqr[7]");
    // The extern lists only the parameter types, in argument order.
    EXPECT_EQ(StateFreeAbi::ExternDeclaration(0x80001400u, "leaf_sf", contract),
              "extern \"C\" ZulStateFreeResult_80001400 leaf_sf(uint32_t, PPC_FPR, uint32_t, uint32_t, uint32_t, uint32_t);");
    // The definition head adds ZUL_PPC_ALWAYS_INLINE_BODY and the native_ parameter names.
    EXPECT_EQ(StateFreeAbi::DefinitionHead(0x80001400u, "leaf_sf", contract, true),
              "extern \"C\" ZUL_PPC_ALWAYS_INLINE_BODY ZulStateFreeResult_80001400 leaf_sf(uint32_t native_r4, "
              "PPC_FPR native_f1, uint32_t native_cr, uint32_t native_lr, uint32_t native_gqr0, uint32_t native_gqr7)");
    // The line prints the masks exactly as given: GPR and FPR masks with eight hex digits, CR, GQR
    // and HID masks with two, and the single-register flags as 0 or 1. So fpr_in stays 0 even
    // though f1 is passed as an input.
    EXPECT_EQ(StateFreeAbi::AbiLine(0x80001400u, "leaf_sf", contract),
              "// RECOMP_STATE_FREE_ABI address=0x80001400 symbol=leaf_sf gpr_in=0x00000010 gpr_out=0x00000008 "
              "fpr_in=0x00000000 fpr_out=0x00000002 cr_in=0x01 cr_out=0x80 gqr_in=0x81 hid_in=0x00 hid_out=0x00 "
              "xer_in=0 ctr_in=0 lr_in=1");
    std::string none;
    // Two outputs use the shared ZulStateFreeResult2, so no per-address structure is declared.
    StateFreeAbi::AppendResultDeclaration(none, 0x80001400u, {.GprPossibleWriteMask = 0x18});
    EXPECT_EQ(none, "");
}

// ---- Call sites ----

constexpr std::uint32_t Callee = 0x80002000u;
// Inner is a state-free function that Callee itself calls in the availability-condition test.
constexpr std::uint32_t Inner = 0x80003000u;

// The maps are held through shared pointers, so a test can fill them after construction and every
// Options() result sees the entries.
struct CallSetup {
    std::shared_ptr<TranslationOptions::ContractMap> Contracts = std::make_shared<TranslationOptions::ContractMap>();
    std::shared_ptr<TranslationOptions::SymbolMap> Symbols = std::make_shared<TranslationOptions::SymbolMap>();
    std::shared_ptr<TranslationOptions::CallSiteVariantMap> Variants =
        std::make_shared<TranslationOptions::CallSiteVariantMap>();
    // Off: the context form, whose text the tests below pin.
    bool Resident = false;

    cg::EmissionOptions Options() const {
        cg::EmissionOptions options;
        options.EnableRegisterResidency = Resident;
        options.StateFreeAbiContracts = Contracts;
        options.StateFreeCallSymbols = Symbols;
        options.StateFreeCallSiteVariants = Variants;
        return options;
    }
};

// Appends a return and emits the body as the single block of the function "caller" at 0x80001000.
std::string CallerUnit(const CallSetup& setup, std::vector<ir::IrInstruction> body) {
    body.push_back(Ret());
    return Emit(OneBlock(std::move(body), "0x80001000"), "caller", 0x80001000u, setup.Options()).Code;
}

// The run-time guard that a state-free call to 0x80002000 must pass, with the target as the
// template argument of each check.
const std::string Available =
    "ZulStateFreeAbiEnabled(0x80002000u) && KnownTranslatedCpuCall<0x80002000u>::kAvailable && "
    "!KnownTranslatedCpuCall<0x80002000u>::kMustRemainDynamicallyDispatchable && "
    "IsBaseTranslatedCpuTargetActive<0x80002000u>()";

TEST(StateFreeCallSites, AGuardedCallStoresOneResultThroughTheContext) {
    // The callee reads and writes r3, so there is one input and one output, and it returns
    // uint64_t.
    CallSetup setup;
    (*setup.Symbols)[Callee] = "callee_sf";
    (*setup.Contracts)[Callee] = {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8};
    const std::string unit = CallerUnit(setup, {Call("", "0x80002000")});
    EXPECT_NE(unit.find("extern \"C\" uint64_t callee_sf(uint32_t);\r\n\r\n"), std::string::npos) << unit;
    // The site is a guarded if whose first statement declares the result variable.
    const std::size_t site = unit.find("    if (" + Available + ") {\r\n        const auto state_free_result_80002000_");
    ASSERT_NE(site, std::string::npos) << unit;
    // The name carries the statement's offset in the unit, so it is unique there.
    const std::size_t nameStart = unit.find("state_free_result_80002000_", site);
    const std::string name = unit.substr(nameStart, unit.find(' ', nameStart) - nameStart);
    // The name's suffix is the hex offset, in the unit text, of the const auto line that declares
    // the result.
    EXPECT_EQ(name, "state_free_result_80002000_" + core::FormatHex(unit.find("        const auto", site)));
    // With one output, the result variable itself is cast to 32 bits and stored in r3. The else
    // branch keeps the ordinary direct call.
    EXPECT_NE(unit.find(" = callee_sf(ctx->gpr[3]);\r\n        ctx->gpr[3] = static_cast<uint32_t>(" + name +
                        ");\r\n    } else {\r\n        InvokeDirectCpu<0x80002000u>(ctx);\r\n    }\r\n"),
              std::string::npos)
        << unit;
}

TEST(StateFreeCallSites, ResultStoresReadElementsForTwoOutputsAndMembersForThree) {
    std::string two;
    // Two outputs are indexed [0] and [1] in canonical order, and the FPR result is stored through
    // its raw bits.
    cg::StateFreeCallSites::AppendResultStores(two, "  ", {.GprPossibleWriteMask = 0x8, .FprPossibleWriteMask = 0x2}, "v");
    EXPECT_EQ(two, "  ctx->gpr[3] = static_cast<uint32_t>(v[0]);\r\n  ctx->fpr[1].raw = static_cast<uint64_t>(v[1]);\r\n");
    std::string three;
    // Four outputs use named members of the per-address structure. MayWriteCtr gives ctr, and HID
    // mask 0x4 gives hid2.
    cg::StateFreeCallSites::AppendResultStores(
        three, "", {.GprPossibleWriteMask = 0x8, .FprPossibleWriteMask = 0x2, .MayWriteCtr = true, .HidPossibleWriteMask = 0x4}, "v");
    EXPECT_EQ(three,
              "ctx->gpr[3] = static_cast<uint32_t>(v.r3);\r\nctx->fpr[1].raw = static_cast<uint64_t>(v.f1.raw);\r\n"
              "ctx->ctr = static_cast<uint32_t>(v.ctr);\r\nctx->hid2 = static_cast<uint32_t>(v.hid2);\r\n");
}

// A symbol without a contract is not enough, and a fenced contract fails IsCallSafe. Either way
// the site is the plain InvokeDirectCpu call with no guard.
TEST(StateFreeCallSites, CalleesWithoutContractOrWithAFenceAreOrdinaryCalls) {
    for (const bool fence : {false, true}) {
        CallSetup setup;
        (*setup.Symbols)[Callee] = "callee_sf";
        if (fence) {
            (*setup.Contracts)[Callee] = {.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence};
        }
        const std::string unit = CallerUnit(setup, {Call("", "0x80002000")});
        EXPECT_EQ(unit.find("ZulStateFreeAbiEnabled"), std::string::npos) << unit;
        EXPECT_NE(unit.find("    InvokeDirectCpu<0x80002000u>(ctx);\r\n"), std::string::npos) << unit;
        // A symbol without a contract declares nothing; a fenced contract still declares the callee.
        EXPECT_EQ(unit.find("callee_sf") != std::string::npos, fence) << unit;
    }
}

TEST(StateFreeCallSites, TheConditionCoversStateFreeCalleesOfTheCalleeAndIsFalseOverBudget) {
    TranslationOptions::ContractMap contracts;
    TranslationOptions::SymbolMap symbols{{Callee, "callee_sf"}, {Inner, "inner_sf"}};
    // 0x80004000 has neither a contract nor a symbol and adds nothing to the condition below.
    // Inner's three availability checks are appended.
    contracts[Callee] = {.GprReadBeforeWriteMask = 0x8,
                         .DirectCallTargets = GuestAbiContract::ShareDirectCallTargets({Inner, 0x80004000u})};
    contracts[Inner] = {.GprReadBeforeWriteMask = 0x8};
    EXPECT_EQ(cg::StateFreeCallSites::AvailabilityCondition(Callee, contracts, symbols),
              Available +
                  " && KnownTranslatedCpuCall<0x80003000u>::kAvailable && "
                  "!KnownTranslatedCpuCall<0x80003000u>::kMustRemainDynamicallyDispatchable && "
                  "IsBaseTranslatedCpuTargetActive<0x80003000u>()");
    // 0xF8 makes Inner read r3 to r7, five inputs, over the budget, so the whole condition becomes
    // the literal false.
    contracts[Inner] = {.GprReadBeforeWriteMask = 0xF8};
    EXPECT_EQ(cg::StateFreeCallSites::AvailabilityCondition(Callee, contracts, symbols), "false");
    // Inner still has a symbol but no contract, which also makes the condition false.
    contracts.erase(Inner);
    EXPECT_EQ(cg::StateFreeCallSites::AvailabilityCondition(Callee, contracts, symbols), "false");
}

// The variant is keyed by caller, callee and ordinal 1. Only the second call to the callee takes
// callee_sf_r3, so ordinals count from zero.
TEST(StateFreeCallSites, AVariantAppliesToItsOwnCallOrdinalAndAKnownReturnAddressIsPassed) {
    CallSetup setup;
    (*setup.Symbols)[Callee] = "callee_sf";
    (*setup.Contracts)[Callee] = {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x18, .ReadsLrBeforeWrite = true};
    (*setup.Variants)[{"0x80001000", Callee, 1}] = {Callee, "callee_sf_r3",
                                                    {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8,
                                                     .ReadsLrBeforeWrite = true}};
    // lr holds a known constant before the first call, so that call passes 0x80001008u. The second
    // call passes ctx->lr instead.
    const std::string unit = CallerUnit(
        setup, {Assign("lr", C(0x80001008)), Call("", "0x80002000"), Call("", "0x80002000")});
    // The base contract has two outputs and the variant one, so the two externs differ in return
    // type.
    EXPECT_NE(unit.find("extern \"C\" ZulStateFreeResult2 callee_sf(uint32_t, uint32_t);\r\n"
                        "extern \"C\" uint64_t callee_sf_r3(uint32_t, uint32_t);\r\n\r\n"),
              std::string::npos)
        << unit;
    const std::size_t first = unit.find(" = callee_sf(ctx->gpr[3], 0x80001008u);");
    const std::size_t second = unit.find(" = callee_sf_r3(ctx->gpr[3], ctx->lr);");
    ASSERT_NE(first, std::string::npos) << unit;
    ASSERT_NE(second, std::string::npos) << unit;
    EXPECT_LT(first, second);
    // The base symbol is called exactly once: no later "callee_sf(" follows the first site.
    EXPECT_EQ(unit.find("callee_sf(", first + 4), std::string::npos) << unit;
}

TEST(StateFreeCallSites, TheResidentFormMovesValuesThroughTheLocalsAndJoinsTheDirtyStatesOfBothBranches) {
    CallSetup setup;
    setup.Resident = true;
    (*setup.Symbols)[Callee] = "callee_sf";
    // Reads r3 and r4, writes r3 and f1 (f1 is an input too: a partial write needs the old value).
    (*setup.Contracts)[Callee] = {.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x8,
                                  .FprPossibleWriteMask = 0x2};
    // r1 and r4 are written before the call, so both locals are dirty when the site is emitted.
    const std::string unit =
        CallerUnit(setup, {Bin("r1", R("r1"), "add", C(-16)), Assign("r4", C(7)), Call("", "0x80002000")});
    const std::size_t site = unit.find("    if (" + Available + ") {\r\n");
    ASSERT_NE(site, std::string::npos) << unit;
    const std::size_t nameStart = unit.find("state_free_result_80002000_", site);
    const std::string name = unit.substr(nameStart, unit.find(' ', nameStart) - nameStart);
    // The name follows the same offset rule as in the context form.
    EXPECT_EQ(name, "state_free_result_80002000_" + core::FormatHex(unit.find("        const auto", site)));
    // Only r1 goes back before the test (xer is not resident); r4 stays dirty in the native branch,
    // so it is written back at the exit although the fallback branch wrote it back too.
    const std::string expected =
        "    r4 = 7;\r\n"
        "    ctx->gpr[1] = r1;\r\n"
        "    if (" + Available + ") {\r\n"
        "        const auto " + name + " = callee_sf(r3, r4, f1);\r\n"
        "        r3 = static_cast<uint32_t>(" + name + "[0]);\r\n"
        "        f1.raw = static_cast<uint64_t>(" + name + "[1]);\r\n"
        "    } else {\r\n"
        "        ctx->gpr[4] = r4;\r\n"
        "        InvokeDirectCpu<0x80002000u>(ctx);\r\n"
        "        r1 = ctx->gpr[1];\r\n"
        "        r3 = ctx->gpr[3];\r\n"
        "        r4 = ctx->gpr[4];\r\n"
        "        f1 = ctx->fpr[1];\r\n"
        "    }\r\n"
        "    ctx->gpr[3] = r3;\r\n"
        "    ctx->gpr[4] = r4;\r\n"
        "    ctx->fpr[1] = f1;\r\n"
        "    return;\r\n";
    EXPECT_NE(unit.find(expected), std::string::npos) << unit;
}

// From the contract, r3 and r5 are read, r3, f2, cr, xer, ctr, lr, fpscr, gqr1 and hid0 are
// written, and lr is also read.
TEST(StateFreeCallSites, ResidentArgumentsAndStoresUseTheLocalsOfResidentRegistersOnly) {
    // Every register class once: GPRs, an FPR (the whole register), cr, xer and ctr are resident;
    // lr, fpscr, GQRs and HIDs stay in the context.
    const GuestAbiContract contract{.GprReadBeforeWriteMask = 0x28, .GprPossibleWriteMask = 0x8,
                                    .FprPossibleWriteMask = 0x4, .CrPossibleWriteMask = 0x80, .MayWriteXer = true,
                                    .MayWriteCtr = true, .ReadsLrBeforeWrite = true, .MayWriteLr = true,
                                    .MayWriteFpscr = true, .GqrPossibleWriteMask = 0x2, .HidPossibleWriteMask = 0x1};
    struct Case {
        std::optional<std::uint32_t> ReturnAddress;
        const char* Arguments;
    };
    // A known return address replaces only the lr argument, which is passed from the context in
    // both cases.
    for (const Case& c : {Case{std::nullopt, "r3, r5, f2, cr, xer, ctr, ctx->lr, ctx->fpscr, ctx->gqr[1], ctx->hid0"},
                          Case{0x80001008u, "r3, r5, f2, cr, xer, ctr, 0x80001008u, ctx->fpscr, ctx->gqr[1], ctx->hid0"}}) {
        // The recorder notes which locals the argument text reads, for the block labelled b.
        auto residency = cg::RegisterResidency::CreateRecorder("b");
        EXPECT_EQ(cg::StateFreeCallSites::ResidentCallArguments(residency, contract, c.ReturnAddress), c.Arguments);
        // The reads are recorded, so the emitting pass declares and loads those locals.
        EXPECT_EQ(residency.UsedGprs(), 0x28u);
        EXPECT_EQ(residency.UsedFprs(), 0x4u);
        // 7 sets three bits, one for each resident special read here: cr, xer and ctr.
        EXPECT_EQ(residency.UsedSpecials(), 7);
        // Building the arguments records no writes.
        EXPECT_EQ(residency.WrittenGprs() | residency.WrittenFprs() | residency.WrittenSpecials(), 0u);
    }
    auto residency = cg::RegisterResidency::CreateRecorder("b");
    // A fresh recorder with block b begun takes the result stores.
    residency.BeginBlock("b");
    std::string stores;
    cg::StateFreeCallSites::AppendResidentResultStores(stores, "  ", residency, contract, "v");
    EXPECT_EQ(stores,
              "  r3 = static_cast<uint32_t>(v.r3);\r\n"
              "  f2.raw = static_cast<uint64_t>(v.f2.raw);\r\n"
              "  cr = static_cast<uint32_t>(v.cr);\r\n"
              "  xer = static_cast<uint32_t>(v.xer);\r\n"
              "  ctr = static_cast<uint32_t>(v.ctr);\r\n"
              "  ctx->lr = static_cast<uint32_t>(v.lr);\r\n"
              "  ctx->fpscr = static_cast<uint32_t>(v.fpscr);\r\n"
              "  ctx->gqr[1] = static_cast<uint32_t>(v.gqr1);\r\n"
              "  ctx->hid0 = static_cast<uint32_t>(v.hid0);\r\n");
    // The stores are writes of the residency: dirty until the next flush.
    EXPECT_EQ(residency.WrittenGprs(), 0x8u);
    EXPECT_EQ(residency.WrittenFprs(), 0x4u);
    EXPECT_EQ(residency.WrittenSpecials(), 7);
    // The dirty set holds the same GPR, FPR and special masks as the written sets.
    EXPECT_EQ(residency.CurrentDirty(), (cg::DirtySet{0x8u, 0x4u, 7}));
    // With one output the variable itself is the value.
    std::string one;
    // The same recorder, now with a one-output contract.
    cg::StateFreeCallSites::AppendResidentResultStores(one, "", residency, {.GprPossibleWriteMask = 0x8}, "v");
    EXPECT_EQ(one, "r3 = static_cast<uint32_t>(v);\r\n");
}

// Knows the callee 0x80002000: it reads f1 as a scalar and may leave a paired-single result in f1.
class FloatCalleeAbi final : public core::analysis::abi::IGuestFunctionAbiProvider {
public:
    // Answers only for the target 0x80002000 and reports no ABI for any other. pairedReturn_ is
    // the only argument of the built GuestFunctionAbi that varies.
    explicit FloatCalleeAbi(bool pairedReturn) : pairedReturn_(pairedReturn) {}
    bool TryGetGuestFunctionAbi(std::string_view target,
                                std::shared_ptr<const core::analysis::abi::GuestFunctionAbi>& result) const override {
        if (target != "0x80002000") return false;
        result = std::make_shared<const core::analysis::abi::GuestFunctionAbi>(
            std::vector<std::string>{"f1"}, pairedReturn_, true, std::vector<std::string>{"f1"}, true, false);
        return true;
    }

private:
    bool pairedReturn_;
};

TEST(StateFreeCallSites, ResidencyTakesTheContextFormOnlyForFloatConversions) {
    // The argument conversions address the context, so a call that needs one keeps the context form
    // (a flush of everything before, a reload after); every other call under a residency is
    // resident, also one whose callee leaves a pair in f1 (every function returns f1 as a scalar).
    struct Case {
        const char* Name;
        bool PairedArgument;
        bool PairedReturn;
        bool Resident;
    };
    // Only a paired f1 argument drops to the context form; a paired result keeps the resident one.
    const Case cases[] = {{"plain", false, false, true},
                          {"paired f1 argument", true, false, false},
                          {"paired f1 result", false, true, true}};
    for (const Case& c : cases) {
        CallSetup setup;
        setup.Resident = true;
        (*setup.Symbols)[Callee] = "callee_sf";
        (*setup.Contracts)[Callee] = {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8,
                                      .FprReadBeforeWriteMask = 0x2};
        // f1 comes either from PPC_PsAdd, giving a paired value, or from a plain copy of f2. r3 is
        // changed before the call and read after it, so residency has values to move.
        std::vector<ir::IrInstruction> body{
            c.PairedArgument ? Call("f1", "PPC_PsAdd", {R("f2"), R("f3")}) : Assign("f1", R("f2")),
            Bin("r3", R("r3"), "add", C(1)), Call("", "0x80002000", {R("f1")}), Bin("r4", R("r3"), "add", C(2)), Ret()};
        const auto function = OneBlock(std::move(body), "0x80001000");
        const FloatCalleeAbi provider(c.PairedReturn);
        // The non-owning shared_ptr with a no-op deleter wraps the stack provider, which outlives
        // the generator built below.
        const std::shared_ptr<const core::analysis::abi::IGuestFunctionAbiProvider> shared(&provider, [](auto*) {});
        // The generator's analysis inputs are built by hand (representations, a void
        // classification, and SSA over the CFG) so that this provider can be passed in.
        const auto representations = core::analysis::representation::RepresentationClassifier().Classify(function);
        const core::analysis::representation::FunctionAbiClassification classification{
            "caller", core::analysis::representation::ValueRepresentation::Void()};
        const core::analysis::ssa::SsaResult ssa{function, core::analysis::ssa::IrCfg::Build(function)};
        const std::string unit = cg::CxxLinearCodeGenerator(shared)
                                     .EmitWithFacts(0x80001000u, ssa, classification, representations, setup.Options())
                                     .Code;
        // The resident form passes the locals r3 and f1, and the context form passes the ctx
        // fields.
        EXPECT_EQ(unit.find(" = callee_sf(r3, f1);\r\n") != std::string::npos, c.Resident) << c.Name << "\n" << unit;
        EXPECT_EQ(unit.find(" = callee_sf(ctx->gpr[3], ctx->fpr[1]);\r\n") != std::string::npos, !c.Resident)
            << c.Name << "\n" << unit;
        // The context form writes everything dirty back before the test and reloads everything after
        // the statement; the resident form does that only inside its fallback branch.
        EXPECT_EQ(unit.find("\r\n    ctx->gpr[3] = r3;\r\n    ctx->fpr[1] = f1;\r\n") != std::string::npos, !c.Resident)
            << c.Name << "\n" << unit;
        // The reload of r3 sits at four spaces in the context form, after the whole statement, and
        // at eight spaces inside the fallback branch in the resident form.
        EXPECT_EQ(unit.find("\r\n    r3 = ctx->gpr[3];\r\n") != std::string::npos, !c.Resident) << c.Name << "\n" << unit;
        EXPECT_EQ(unit.find("\r\n        r3 = ctx->gpr[3];\r\n") != std::string::npos, c.Resident) << c.Name << "\n" << unit;
    }
}

// A default EmissionContext has no residency begun, so EmitResidentCall throws
// InvalidOperationError naming the callee in hex.
TEST(StateFreeCallSites, TheResidentFormNeedsAnActiveResidency) {
    cg::EmissionContext context;
    std::string body;
    try {
        cg::StateFreeCallSites::EmitResidentCall(context, body, "    ", Callee,
                                                 {"callee_sf", {.GprReadBeforeWriteMask = 0x8}}, std::nullopt);
        FAIL() << "no error";
    } catch (const core::InvalidOperationError& error) {
        EXPECT_STREQ(error.what(),
                     "Resident state-free marshalling requested for 0x80002000 without an active residency.");
    }
}

}  // namespace
}  // namespace kavrel::testing::codegen
