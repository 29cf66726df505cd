#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "EmitterTestSupport.h"
#include "core/Errors.h"
#include "core/analysis/abi/GuestFunctionAbi.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/codegen/RegisterResidency.h"

namespace kavrel::testing::codegen {
namespace {

using cg::DirtySet;
using cg::RegisterResidency;
using cg::ResidencyBoundarySync;
using core::analysis::contracts::GuestAbiContract;
using core::analysis::contracts::GuestCallBoundaryFlags;
using core::analysis::contracts::GuestHelperEffect;
using irb::C;
using irb::R;
namespace ir = core::ir;
namespace abi = core::analysis::abi;

template <class Error, class F>
std::string ThrownMessage(F&& f) {
    try {
        f();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

// Knows one callee, 0x80004000: it leaves a paired-single result in f1.
class PairedReturnAbi final : public abi::IGuestFunctionAbiProvider {
public:
    bool TryGetGuestFunctionAbi(std::string_view target, std::shared_ptr<const abi::GuestFunctionAbi>& result) const override {
        if (target != "0x80004000") return false;
        result = std::make_shared<const abi::GuestFunctionAbi>(std::vector<std::string>{}, true, true,
                                                               std::vector<std::string>{}, true, false);
        return true;
    }
};

// The body of a hand-built function emitted with register residency and the given callee contracts.
std::string ResidentBody(const ir::IrFunction& function, core::translation::TranslationOptions::ContractMap contracts = {},
                         const abi::IGuestFunctionAbiProvider* provider = nullptr) {
    cg::EmissionOptions options;
    options.GuestAbiContracts = std::make_shared<const core::translation::TranslationOptions::ContractMap>(std::move(contracts));
    std::shared_ptr<const abi::IGuestFunctionAbiProvider> shared;
    if (provider != nullptr) shared = std::shared_ptr<const abi::IGuestFunctionAbiProvider>(provider, [](auto*) {});
    const auto representations = core::analysis::representation::RepresentationClassifier().Classify(function);
    const core::analysis::representation::FunctionAbiClassification classification{
        "func_test", core::analysis::representation::ValueRepresentation::Void()};
    const core::analysis::ssa::SsaResult ssa{function, core::analysis::ssa::IrCfg::Build(function)};
    return BodyOf(cg::CxxLinearCodeGenerator(shared)
                      .EmitWithFacts(0x80001000u, ssa, classification, representations, options)
                      .Code);
}

TEST(RegisterResidencyTest, BoundarySyncsOfHelpersCalleesAndResultDestinations) {
    const GuestHelperEffect effect{.GprReadMask = 0x10, .GprWriteMask = 0x20, .FprReadMask = 0x2, .CrWriteMask = 0x80,
                                   .ReadsXer = true};
    const ResidencyBoundarySync helper = ResidencyBoundarySync::FromHelperEffect(effect);
    EXPECT_EQ(helper, (ResidencyBoundarySync{0x30, 0x2, true, false, 0x20, 0, true, false, true, false}));
    EXPECT_TRUE(ResidencyBoundarySync::FromHelperEffect(GuestHelperEffect{}).IsEmpty());

    const GuestAbiContract contract{.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x18,
                                    .FprPossibleWriteMask = 0x2, .MayWriteCtr = true};
    EXPECT_EQ(ResidencyBoundarySync::FromCalleeContract(contract),
              (ResidencyBoundarySync{0x1A, 0x2, false, true, 0x18, 0x2, false, true, true, false}));
    GuestAbiContract fenced = contract;
    fenced.BoundaryFlags = GuestCallBoundaryFlags::FullSynchronizationFence;
    EXPECT_TRUE(ResidencyBoundarySync::FromCalleeContract(fenced).IsFull());
    EXPECT_EQ(ResidencyBoundarySync::FromCalleeContract(GuestAbiContract{}).WithFpr(1),
              (ResidencyBoundarySync{0x2, 0x2, false, false, 0, 0x2, false, false, true, false}));

    struct Case {
        const char* Destination;
        ResidencyBoundarySync Expected;
    };
    const ResidencyBoundarySync full = ResidencyBoundarySync::Full;
    auto without = [&](auto edit) {
        ResidencyBoundarySync copy = full;
        edit(copy);
        return copy;
    };
    const std::vector<Case> cases = {
        {"r3_7", without([](auto& s) { s.ReloadGprMask = ~0x8u; })},
        {"F5", without([](auto& s) { s.ReloadFprMask = ~0x20u; })},
        {"CTR", without([](auto& s) { s.ReloadsCtr = false; })},
        {"xer_2", without([](auto& s) { s.ReloadsXer = false; })},
        {"cr", without([](auto& s) { s.ReloadsCr = false; })},
        {"cr0", full},
        {"r32", full},
        {"t_tmp", full},
        {" ", full},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResidencyBoundarySync::ExcludeDestinationFromReload(full, c.Destination), c.Expected) << c.Destination;
    }
}

TEST(RegisterResidencyTest, ABodyWithoutRegistersHasNoResidency) {
    EXPECT_EQ(ResidentBody(irb::OneBlock({irb::Note("nothing"), irb::Ret()})),
              "{\r\n    goto loc_100;\r\n\r\nloc_100:\r\n{\r\n    // nothing\r\n    return;\r\n}\r\n\r\n}\r\n");
}

TEST(RegisterResidencyTest, LoadsAtEntryFlushesWhatIsDirtyAndReloadsAfterCalls) {
    // r4 is only read: loaded and reloaded, never written back. r3 is written, flushed before the
    // indirect call, clean after its reload, so the exit flushes nothing of it; r5 is written after.
    const auto function = irb::OneBlock({irb::Bin("r3", R("r4"), "add", C(1)),
                                         ir::IrIndirectCall{"", R("r12"), ir::MakeIrValueList({})},
                                         irb::Bin("r5", R("r4"), "add", R("r3")), irb::Ret()});
    EXPECT_EQ(ResidentBody(function),
              "{\r\n"
              "    uint32_t r3 = ctx->gpr[3];\r\n"
              "    uint32_t r4 = ctx->gpr[4];\r\n"
              "    uint32_t r5 = ctx->gpr[5];\r\n"
              "    uint32_t r12 = ctx->gpr[12];\r\n"
              "\r\n"
              "    goto loc_100;\r\n"
              "\r\n"
              "loc_100:\r\n"
              "{\r\n"
              "    r3 = (r4 + 1);\r\n"
              "    ctx->gpr[3] = r3;\r\n"
              "    InvokeIndirectCpu(r12, ctx);\r\n"
              "    r3 = ctx->gpr[3];\r\n"
              "    r4 = ctx->gpr[4];\r\n"
              "    r5 = ctx->gpr[5];\r\n"
              "    r12 = ctx->gpr[12];\r\n"
              "    r5 = (r4 + r3);\r\n"
              "    ctx->gpr[5] = r5;\r\n"
              "    return;\r\n"
              "}\r\n"
              "\r\n"
              "}\r\n");
}

TEST(RegisterResidencyTest, ACalleeContractNarrowsTheSyncAndUnreloadedVolatilesTurnDirty) {
    // The callee reads and writes nothing: only r1 (never written here) and xer are flushed, nothing
    // is reloaded. r5 (volatile) was clean after the indirect call but may differ from the context
    // afterwards, so the exit writes it back; r14 (non-volatile) stays clean.
    const auto function =
        irb::OneBlock({irb::Assign("r5", C(1)), irb::Assign("r14", C(2)),
                       ir::IrIndirectCall{"", R("r12"), ir::MakeIrValueList({})}, irb::Call("", "0x80002000"),
                       irb::Ret()});
    core::translation::TranslationOptions::ContractMap contracts;
    contracts[0x80002000u] = GuestAbiContract{};
    const std::string body = ResidentBody(function, contracts);
    const std::string call = "    InvokeDirectCpu<0x80002000u>(ctx);\r\n";
    const std::size_t at = body.find(call);
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_EQ(body.substr(at), call +
                                   "    ctx->gpr[5] = r5;\r\n"
                                   "    return;\r\n"
                                   "}\r\n"
                                   "\r\n"
                                   "}\r\n");
    // Nothing between the indirect call's reload and the direct call.
    EXPECT_NE(body.find("    r14 = ctx->gpr[14];\r\n" + call), std::string::npos) << body;
}

TEST(RegisterResidencyTest, APairedF1IsMadeScalarBeforeTheFunctionReturns) {
    // A caller cannot know the form its callee leaves f1 in (through a pointer it does not know the
    // callee), so every function returns f1 as a scalar: the paired f1 is converted in its local
    // before the exit flush writes it back. A callee whose contract leaves f1 alone keeps the
    // caller's f1 in its local across the call, whatever the callee's inferred ABI says.
    const auto function = irb::OneBlock({irb::Call("f1", "PPC_Fadds", {R("f2"), R("f2")}), irb::Call("", "0x80004000"),
                                         irb::Call("f3", "PPC_Fadds", {R("f1"), R("f1")}),
                                         irb::Call("f1", "PPC_PsAdd", {R("f3"), R("f3")}), irb::Ret()});
    core::translation::TranslationOptions::ContractMap contracts;
    contracts[0x80004000u] = GuestAbiContract{};
    const PairedReturnAbi provider;
    const std::string body = ResidentBody(function, contracts, &provider);
    EXPECT_EQ(body.find("PPC_PsToScalarInline(ctx->fpr[1]"), std::string::npos) << body;
    EXPECT_NE(body.find("    InvokeDirectCpu<0x80004000u>(ctx);\r\n"
                        "    f3.d = PPC_Fadds(f1.d, f1.d);\r\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("    f1.d = PPC_PsToScalarInline(f1.d);\r\n"
                        "    ctx->fpr[1] = f1;\r\n"),
              std::string::npos)
        << body;
}

TEST(RegisterResidencyTest, HelperCallsSyncOnlyTheirHiddenEffectsAndKeepTheirResult) {
    // PPC_Addo reads and writes xer behind its operands: xer is flushed before and reloaded after,
    // and r3, its result, is not reloaded over. A helper without hidden effects syncs nothing.
    const auto function = irb::OneBlock({irb::Assign("xer", C(0)),
                                         irb::Call("r3", "PPC_Addo", {R("r4"), R("r5")}),
                                         irb::Call("r6", "PPC_Cntlzw", {R("r3")}), irb::Ret()});
    const std::string body = ResidentBody(function);
    EXPECT_NE(body.find("    xer = 0;\r\n"
                        "    ctx->xer = xer;\r\n"
                        "    r3 = PPC_Addo(r4, r5);\r\n"
                        "    xer = ctx->xer;\r\n"
                        "    r6 = PPC_CntlzwInline(static_cast<uint32_t>(r3));\r\n"),
              std::string::npos)
        << body;
}

TEST(RegisterResidencyTest, ConditionsAndCrFieldsUseTheResidentLocals) {
    const auto function = irb::Function(
        "0x100", {irb::Block("0x100", {irb::Cmp(6, R("r3"), C(0)), irb::Br("0x120", "0x110", "cr6", "beq")}),
                  irb::Block("0x110", {irb::Br("0x120", "0x100", "(GetCRBit(ctx, 6, 2) && (ctx->ctr != 0))", "raw")}),
                  irb::Block("0x120", {irb::Ret()})});
    const std::string body = ResidentBody(function);
    EXPECT_NE(body.find("    SetCRResident(cr, xer, 6, static_cast<int32_t>(r3), static_cast<int32_t>(0));\r\n"
                        "    if (((cr & 0x00000020u) != 0)) {\r\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("    if ((GetCRBitResident(cr, 6, 2) && (ctr != 0))) {\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    uint32_t ctr = ctx->ctr;\r\n"), std::string::npos) << body;
}

TEST(RegisterResidencyTest, DirtyStatesFollowEdgesAlternativesAndUnrecordedBlocks) {
    RegisterResidency recorder = RegisterResidency::CreateRecorder("a");
    // a: writes r3 and r14, flushes everything, then writes r4; edges to b and c.
    recorder.BeginBlock("a");
    recorder.Gpr(3, true);
    recorder.Gpr(14, true);
    std::string text;
    recorder.AppendFlush(text, "", ResidencyBoundarySync::Full, false);
    recorder.Gpr(4, true);
    recorder.BeginEdge("b");
    recorder.FprScalar(2, true);  // edge code: belongs to the edge to b only
    recorder.EndEdge();
    recorder.BeginEdge("c");
    recorder.EndEdge();
    // b: an if/else that flushes r4 in one branch only and r3 (clean anyway) in both.
    recorder.BeginBlock("b");
    recorder.BeginAlternatives();
    recorder.AppendFlush(text, "", ResidencyBoundarySync{0x10, 0, false, false, 0, 0, false, false, false, false}, false);
    recorder.NextAlternative();
    recorder.EndAlternatives();
    recorder.BeginEdge("c");
    recorder.EndEdge();
    // c: no writes. d: never reached by a recorded edge.
    recorder.BeginBlock("c");
    recorder.BeginBlock("d");
    EXPECT_TRUE(text.empty());

    RegisterResidency snapshot = recorder.Snapshot();
    const DirtySet written{0x4018, 0x4, 0};
    EXPECT_EQ(snapshot.WrittenSet(), written);
    EXPECT_EQ(snapshot.EntryState("a"), DirtySet{});
    EXPECT_EQ(snapshot.EntryState("B"), (DirtySet{0x10, 0x4, 0}));
    EXPECT_EQ(snapshot.EntryState("c"), (DirtySet{0x10, 0x4, 0}));  // r4 flushed on one path only
    EXPECT_EQ(snapshot.EntryState("d"), written);
    EXPECT_EQ(snapshot.EntryState("unknown"), written);

    // In the real pass the flush of b writes only what is dirty there.
    snapshot.BeginBlock("b");
    snapshot.AppendFlush(text, "  ", ResidencyBoundarySync::Full, false);
    EXPECT_EQ(text, "  ctx->gpr[4] = r4;\r\n  ctx->fpr[2] = f2;\r\n");
    text.clear();
    snapshot.AppendFlush(text, "  ", ResidencyBoundarySync::Full, false);
    EXPECT_EQ(text, "");
    EXPECT_EQ(snapshot.DeclaredLocalNames(), (std::vector<std::string>{"r3", "r4", "r14", "f2"}));
}

// A marking recorder's text, filled in by its snapshot, must be what the real pass writes: each
// script below runs once through the recorder and once through a snapshot as the real pass, and
// the two texts are compared.
TEST(RegisterResidencyTest, FilledMarkedTextIsTheRealPassText) {
    using Script = void (*)(RegisterResidency&, std::string&);
    static const ResidencyBoundarySync r3Only{0x8, 0, false, false, 0x8, 0, false, false, false, false};
    struct Case {
        const char* Name;
        Script Run;
    };
    const Case cases[] = {
        {"flushes see the block's writes up to them, not its later ones",
         [](RegisterResidency& r, std::string& t) {
             r.AppendEntryLoads(t);
             r.BeginBlock("a");
             r.Gpr(3, true);
             t.append("    a;\r\n");
             r.AppendFlush(t, "    ", ResidencyBoundarySync::Full, false);
             r.Gpr(4, true);
             r.Cr(true);
             r.AppendFlush(t, "    ", ResidencyBoundarySync::Full, true);
             r.AppendReload(t, "    ", ResidencyBoundarySync::Full);
             r.BeginEdge("b");
             r.EndEdge();
         }},
        {"a block's flush starts from its solved entry state, around a loop",
         [](RegisterResidency& r, std::string& t) {
             r.AppendEntryLoads(t);
             r.BeginBlock("a");
             r.Gpr(5, true);
             r.BeginEdge("b");
             r.EndEdge();
             r.BeginBlock("b");
             r.AppendFlush(t, "  ", ResidencyBoundarySync::Full, false);
             r.FprScalar(1, true);
             r.Ctr(true);
             r.BeginEdge("b");
             r.FprStorage(2, true);
             r.EndEdge();
             r.BeginEdge("c");
             r.EndEdge();
             r.BeginBlock("c");
             r.AppendFlush(t, "      ", ResidencyBoundarySync::Full, true);
             r.BeginBlock("d");  // reached by no recorded edge
             r.AppendFlush(t, "", ResidencyBoundarySync::Full, true);
         }},
        {"alternatives, partial syncs and a flush before any block",
         [](RegisterResidency& r, std::string& t) {
             r.Xer(true);
             r.AppendFlush(t, "", ResidencyBoundarySync::Full, false);
             r.AppendEntryLoads(t);
             r.BeginBlock("a");
             r.Gpr(3, true);
             r.Gpr(6, true);
             r.BeginAlternatives();
             r.AppendFlush(t, "        ", r3Only, false);
             r.AppendReload(t, "        ", r3Only);
             r.NextAlternative();
             r.AppendFlush(t, "        ", ResidencyBoundarySync::Full, false);
             r.EndAlternatives();
             r.AppendFlush(t, "    ", ResidencyBoundarySync::StackPointerXerSync, false);
             r.AppendFlush(t, "    ", ResidencyBoundarySync::Full, true);
         }},
        {"offset names take the real text's offsets, each use the same",
         [](RegisterResidency& r, std::string& t) {
             r.AppendEntryLoads(t);
             r.BeginBlock("a");
             r.Gpr(3, true);
             r.AppendFlush(t, "    ", ResidencyBoundarySync::Full, false);
             const std::string first = r.OffsetName(t, "v_", 0x100);
             t.append(first + " = " + first + ";\r\n");
             r.AppendReload(t, "    ", ResidencyBoundarySync::Full);
             const std::string second = r.OffsetName(t, "w_", 0x100);
             t.append(second + first + ";\r\n");
         }},
        {"nothing used: no entry loads and no empty line",
         [](RegisterResidency& r, std::string& t) {
             t.append("{\r\n");
             r.AppendEntryLoads(t);
             r.BeginBlock("a");
             r.AppendFlush(t, "    ", ResidencyBoundarySync::Full, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RegisterResidency recorder = RegisterResidency::CreateRecorder("a", true);
        std::string marked;
        c.Run(recorder, marked);
        RegisterResidency real = recorder.Snapshot();
        std::string expected;
        c.Run(real, expected);
        EXPECT_EQ(recorder.Snapshot().FillMarkedText(marked), std::optional<std::string>(expected));
    }
}

// Markers are found once each, in order; anything else (a copied, dropped or stray marker) gives
// no text, so the caller writes the real pass instead.
TEST(RegisterResidencyTest, MarkedTextWithMisplacedMarkersIsNotFilled) {
    RegisterResidency recorder = RegisterResidency::CreateRecorder("a", true);
    std::string marked;
    recorder.BeginBlock("a");
    recorder.Gpr(3, true);
    recorder.AppendFlush(marked, "", ResidencyBoundarySync::Full, true);
    const std::size_t second = marked.size();
    recorder.AppendFlush(marked, "", ResidencyBoundarySync::Full, false);
    const std::size_t third = marked.size();
    const std::string name = recorder.OffsetName(marked, "v_", 0);
    marked.append(name);
    const RegisterResidency snapshot = recorder.Snapshot();
    ASSERT_EQ(snapshot.FillMarkedText(marked),
              std::optional<std::string>("ctx->gpr[3] = r3;\r\nctx->gpr[3] = r3;\r\nv_26"));

    const std::string first = marked.substr(0, second);
    const std::string middle = marked.substr(second, third - second);
    const std::string rest = marked.substr(third);
    for (const std::string& bad : {first + middle, middle + first + rest, first + first + middle + rest,
                                   name + marked, marked + "\x01", "\x01x" + marked, marked + first}) {
        EXPECT_EQ(snapshot.FillMarkedText(bad), std::nullopt) << bad.size();
    }
    // A plain recorder leaves no markers and nothing to fill.
    RegisterResidency plain = RegisterResidency::CreateRecorder("a");
    std::string text;
    plain.BeginBlock("a");
    plain.Gpr(3, true);
    plain.AppendFlush(text, "", ResidencyBoundarySync::Full, false);
    plain.AppendEntryLoads(text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(plain.OffsetName(text, "v_", 0x10), "v_10");
    EXPECT_EQ(plain.Snapshot().FillMarkedText(text), std::nullopt);
}

TEST(RegisterResidencyTest, UnlocalizedAccessesAndNameCollisionsAreErrors) {
    RegisterResidency recorder = RegisterResidency::CreateRecorder("a");
    recorder.BeginBlock("a");
    recorder.Gpr(3, false);
    recorder.Cr(false);
    RegisterResidency snapshot = recorder.Snapshot();
    snapshot.BeginBlock("a");
    EXPECT_EQ(snapshot.Gpr(3, false), "r3");
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { snapshot.Gpr(3, true); }),
              "Register residency did not localize r3 for this function body.");
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { snapshot.FprScalar(12, false); }),
              "Register residency did not localize f12 for this function body.");
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { snapshot.Cr(true); }),
              "Register residency did not localize cr for this function body.");
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] { snapshot.Ctr(false); }),
              "Register residency did not localize ctr for this function body.");

    RegisterResidency::RequireResidencyNamesAreFree(snapshot, 0x80001000u, {"R3", "crx", "abi_saved_lr_1"});
    EXPECT_EQ(ThrownMessage<core::InvalidOperationError>([&] {
                  RegisterResidency::RequireResidencyNamesAreFree(snapshot, 0x8000ABCDu, {"a", "cr", "r3"});
              }),
              "Register residency local name(s) r3, cr collide with an existing local in 0x8000ABCD.");
}

}  // namespace
}  // namespace kavrel::testing::codegen

namespace kavrel::testing::codegen {
namespace {

// A loop whose body leaves a paired value in f3 while its header, entered first with f3 scalar,
// reads f3 as a scalar: the back edge converts f3. When the header does not read f3, nothing is
// converted (f3 is dead there).
TEST(PairedFlowStatesTest, TheBackEdgeOfALoopConvertsOnlyALiveDisagreeingFpr) {
    const auto loop = [](bool headerReadsF3) {
        std::vector<ir::IrInstruction> header;
        if (headerReadsF3) header.push_back(irb::Call("f4", "PPC_Fadds", {R("f3"), R("f3")}));
        header.push_back(irb::Bin("r3", R("r3"), "sub", C(1)));
        header.push_back(irb::Cmp(0, R("r3"), C(0)));
        header.push_back(irb::Br("0x130", "0x120", "cr0", "beq"));
        return irb::Function("0x100", {irb::Block("0x100", {irb::Assign("r3", C(3)), irb::Jmp("0x110")}),
                                       irb::Block("0x110", header),
                                       irb::Block("0x120", {irb::Call("f3", "PPC_PsAdd", {R("f1"), R("f1")}),
                                                            irb::Jmp("0x110")}),
                                       irb::Block("0x130", {irb::Ret()})});
    };
    const std::string live = BodyOf(Emit(loop(true)).Code);
    EXPECT_NE(live.find("    ctx->fpr[3].d = PPC_PsToScalarInline(ctx->fpr[3].d);\r\n    goto loc_110;\r\n"),
              std::string::npos)
        << live;
    EXPECT_EQ(live.find("PPC_PsToScalarInline(ctx->fpr[3].d);\r\n    goto loc_110;"),
              live.rfind("PPC_PsToScalarInline(ctx->fpr[3].d);\r\n    goto loc_110;"))
        << "only the back edge converts";
    const std::string dead = BodyOf(Emit(loop(false)).Code);
    EXPECT_EQ(dead.find("PPC_PsToScalarInline"), std::string::npos) << dead;

    // With residency the conversion goes through the resident local, on the edge.
    const std::string resident = ResidentBody(loop(true));
    EXPECT_NE(resident.find("    f3.d = PPC_PsToScalarInline(f3.d);\r\n    goto loc_110;\r\n"), std::string::npos)
        << resident;
}

}  // namespace
}  // namespace kavrel::testing::codegen
