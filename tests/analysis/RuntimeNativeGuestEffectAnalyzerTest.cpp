#include "core/Errors.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"
#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/Regex.h"
#include "core/Text.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kavrel::core::analysis::native {
namespace {

using Analyzer = RuntimeNativeGuestEffectAnalyzer;
using Flags = contracts::GuestCallBoundaryFlags;

NativeSourceFile LoadEffectSnippet(const std::string& name) {
    const auto path = std::filesystem::path(KAVREL_FIXTURES_DIR) / "runtime_snippets" / name;
    return {path.string(), name, NativeSourceParsing::StripCommentsAndLiterals(testing::ReadTextFile(path))};
}

contracts::GuestAbiContract Complete(Flags flags = Flags::None) { return Analyzer::CompleteContextContract(flags); }

struct EffectCase {
    uint32_t Address;
    contracts::GuestAbiContract Contract;
    bool Precise;
};

void ExpectEffects(const RuntimeNativeGuestEffectSet& set, const std::vector<EffectCase>& cases) {
    for (const EffectCase& c : cases) {
        const auto found = set.Contracts->find(c.Address);
        ASSERT_NE(found, set.Contracts->end()) << std::hex << c.Address;
        EXPECT_EQ(found->second, c.Contract) << std::hex << c.Address << "\n" << found->second.ToString();
        EXPECT_EQ(set.PreciseContracts->contains(c.Address), c.Precise) << std::hex << c.Address;
        EXPECT_NE(set.PreciseContracts->contains(c.Address), set.ConservativeContracts->contains(c.Address))
            << std::hex << c.Address;
    }
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, CompleteContractCoversTheWholeCarriedState) {
    const contracts::GuestAbiContract complete = Complete(Flags::SchedulerYield);
    EXPECT_EQ(complete.GprReadBeforeWriteMask, 0xFFFFFFFFu);
    EXPECT_EQ(complete.GprPossibleWriteMask, 0xFFFFFFFFu);
    EXPECT_EQ(complete.GprReturnMask, 0x18u);
    EXPECT_EQ(complete.FprReadBeforeWriteMask, 0xFFFFFFFFu);
    EXPECT_EQ(complete.FprPossibleWriteMask, 0xFFFFFFFFu);
    EXPECT_EQ(complete.FprReturnMask, 0x2u);
    EXPECT_EQ(complete.CrReadBeforeWriteMask, 0xFF);
    EXPECT_EQ(complete.CrPossibleWriteMask, 0xFF);
    EXPECT_TRUE(complete.ReadsXerBeforeWrite && complete.MayWriteXer && complete.ReadsCtrBeforeWrite &&
                complete.MayWriteCtr && complete.ReadsLrBeforeWrite && complete.MayWriteLr);
    EXPECT_EQ(complete.BoundaryFlags, Flags::FullSynchronizationFence | Flags::SchedulerYield);
    // Members the native index cannot carry stay at their defaults.
    EXPECT_FALSE(complete.MayWriteFpscr);
    EXPECT_EQ(complete.GprDefiniteWriteMask, 0u);
    EXPECT_EQ(complete.DirectCallTargets, contracts::GuestAbiContract::EmptyDirectCallTargets());
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, SignaturesWithoutContextFollowTheCallingConvention) {
    const std::vector<NativeSourceFile> files{LoadEffectSnippet("signatures.cpp")};
    const auto set = Analyzer::AnalyzeSources(files);
    ExpectEffects(set, {
        // uint32_t (uint32_t, float, uint32_t): reads r3, r4, f1; returns in r3.
        {0x80002000, {.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8,
                      .FprReadBeforeWriteMask = 0x2}, true},
        // double (...): f1 written and returned, r3 not.
        {0x80002010, {.GprReadBeforeWriteMask = 0x18, .FprReadBeforeWriteMask = 0x2, .FprPossibleWriteMask = 0x2,
                      .FprReturnMask = 0x2}, true},
        // void (...): writes nothing.
        {0x80002020, {.GprReadBeforeWriteMask = 0x18, .FprReadBeforeWriteMask = 0x2}, true},
        // Nine integers: r3..r10 and r1 for the one passed on the stack.
        {0x80002030, {.GprReadBeforeWriteMask = 0x7FA, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8}, true},
        {0x80002040, Complete(Flags::SchedulerYield), false},
        // Split over lines.
        {0x80002080, {.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8,
                      .FprReadBeforeWriteMask = 0x2}, true},
        {0x80002090, Complete(), false},
        {0x8000F0A0, Complete(), false},
    });
    // A wrapper without _AS, a commented registration and one inside a string are not found.
    EXPECT_FALSE(set.Contracts->contains(0x80002050));
    EXPECT_FALSE(set.Contracts->contains(0x80002060));
    EXPECT_FALSE(set.Contracts->contains(0x80002070));
    EXPECT_EQ(set.Contracts->size(), 8u);
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, ContextBodiesAreReadFromTheirAccesses) {
    const std::vector<NativeSourceFile> files{LoadEffectSnippet("context_bodies.cpp")};
    const auto set = Analyzer::AnalyzeSources(files);
    ExpectEffects(set, {
        // ctx->gpr[3] = ctx->gpr[4] + 1;
        {0x80003000, {.GprReadBeforeWriteMask = 0x10, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8}, true},
        // ctx->gpr[5] += 2;
        {0x80003010, {.GprReadBeforeWriteMask = 0x20, .GprPossibleWriteMask = 0x20}, true},
        // ctx->gpr[5] == 2
        {0x80003020, {.GprReadBeforeWriteMask = 0x20}, true},
        // ctx->cr = 0;
        {0x80003030, {.CrPossibleWriteMask = 0xFF}, true},
        {0x80003040, Complete(), false},  // variable index
        {0x80003050, Complete(), false},  // another member of the context
        {0x80003060, Complete(), false},  // the context handed on
        {0x80003070, Complete(), false},  // index above 31
        // <<=, >>=, %=, ^= read and write.
        {0x80003080, {.GprReadBeforeWriteMask = 0x3C0, .GprPossibleWriteMask = 0x3C0}, true},
        {0x80003090, Complete(), false},  // ++ctx->gpr[3]
        {0x800030A0, Complete(), false},  // &ctx->gpr[3]
        // ctx->fpr[1].ps[1] = value: a partial write keeps the other slot.
        {0x800030B0, {.FprReadBeforeWriteMask = 0x2, .FprPossibleWriteMask = 0x2, .FprReturnMask = 0x2}, true},
        // 0xFFu & ctx->gpr[4] is a binary and, not an address.
        {0x800030C0, {.GprReadBeforeWriteMask = 0x10, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8}, true},
        // The override form: ctx->lr = value; return ctx->xer;
        {0x800030D0, {.ReadsXerBeforeWrite = true, .MayWriteLr = true}, true},
        {0x800030E0, Complete(), false},  // *ctx copied and assigned
        {0x800030F0, Complete(), false},  // ctx->gpr used as a whole array
        // A null test is not a use of the state.
        {0x80003100, {.MayWriteCtr = true}, true},
        {0x80003110, Complete(Flags::SchedulerYield), false},
        {0x80003120, Complete(), false},  // a reference bound to ctx->gpr[5]
        // ctx->fpr[2].SetPair(...) may change f2.
        {0x80003130, {.FprReadBeforeWriteMask = 0x4, .FprPossibleWriteMask = 0x4}, true},
        // ctx->gpr[10]++
        {0x80003140, {.GprReadBeforeWriteMask = 0x400, .GprPossibleWriteMask = 0x400}, true},
    });
}

// Only a plainly named context pointer is followed through the body; any other way of holding
// the context would let accesses escape the scan, so it gives the complete contract.
TEST(RuntimeNativeGuestEffectAnalyzerTest, ContextFormsTheScanCannotFollowGiveTheCompleteContract) {
    contracts::GuestAbiContract renamed;
    renamed.GprReadBeforeWriteMask = 1u << 9;
    renamed.GprPossibleWriteMask = 1u << 8;
    contracts::GuestAbiContract constPointer;
    constPointer.GprReadBeforeWriteMask = 1u << 4;
    struct Case {
        const char* Name;
        std::string Source;
        contracts::GuestAbiContract Contract;
        bool Precise;
    };
    const Case cases[] = {
        {"Reference",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (CpuContext& ctx), (ctx));\n"
         "void F(CpuContext& ctx) { ctx.gpr[5] = ctx.gpr[6]; }\n",
         Complete(), false},
        {"RestrictQualifier",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (CpuContext* __restrict ctx), (ctx));\n"
         "void F(CpuContext* __restrict ctx) { ctx->gpr[7] = 1; }\n",
         Complete(), false},
        {"ConstPointerQualifier",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (CpuContext* const ctx), (ctx));\n"
         "void F(CpuContext* const ctx) { ctx->gpr[7] = 1; }\n",
         Complete(), false},
        {"DereferencedAccess",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (CpuContext* ctx), (ctx));\n"
         "void F(CpuContext* ctx) { (*ctx).gpr[10] = 3; }\n",
         Complete(), false},
        // The body uses the definition's own name, whatever the declaration called it.
        {"RenamedInTheDefinition",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (CpuContext* context), (context));\n"
         "void F(CpuContext* ctx) { ctx->gpr[8] = ctx->gpr[9]; }\n",
         renamed, true},
        // A context only on one side: the definition found is not the one declared.
        {"ContextOnlyInTheDeclaration",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (CpuContext* ctx), (ctx));\n"
         "void F(int value) { LogValue(value); }\n",
         Complete(), false},
        {"ConstContextIsFollowed",
         "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (const CpuContext* ctx), (ctx));\n"
         "void F(const CpuContext* ctx) { LogValue(ctx->gpr[4]); }\n",
         constPointer, true},
        {"RegisteredReference",
         "void G(CpuContext& c) { c.gpr[3] = 0; }\nREGISTER_NATIVE_FUNCTION(0x80000010, G);\n", Complete(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<NativeSourceFile> files{{"/x/a.cpp", "a.cpp", NativeSourceParsing::StripCommentsAndLiterals(c.Source)}};
        ExpectEffects(Analyzer::AnalyzeSources(files), {{0x80000010, c.Contract, c.Precise}});
    }
}

// Beyond f13 floating-point arguments go to the stack, read through r1 like integers beyond r10;
// a type that merely mentions float is an integer-class argument.
TEST(RuntimeNativeGuestEffectAnalyzerTest, SignatureFloatsBeyondF13ReadTheStackPointer) {
    std::string parameters;
    for (int i = 0; i < 14; ++i) parameters += (i ? ", float a" : "float a") + std::to_string(i);
    const std::string source = "PPC_NATIVE_OVERRIDE_VOID(80000010, F, (" + parameters + "), ());\nvoid F(" + parameters +
                               ") { }\n"
                               "PPC_NATIVE_OVERRIDE_VOID(80000020, G, (std::vector<float> v, double d), (v, d));\n"
                               "void G(std::vector<float> v, double d) { }\n";
    const std::vector<NativeSourceFile> files{{"/x/a.cpp", "a.cpp", NativeSourceParsing::StripCommentsAndLiterals(source)}};
    contracts::GuestAbiContract fourteen;
    fourteen.GprReadBeforeWriteMask = 1u << 1;
    fourteen.FprReadBeforeWriteMask = 0x3FFEu;
    contracts::GuestAbiContract vector;
    vector.GprReadBeforeWriteMask = 1u << 3;
    vector.FprReadBeforeWriteMask = 1u << 1;
    ExpectEffects(Analyzer::AnalyzeSources(files), {{0x80000010, fourteen, true}, {0x80000020, vector, true}});
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, OverridesAndRegistrationsOfOneAddressMerge) {
    const std::vector<NativeSourceFile> files{LoadEffectSnippet("merge_first.cpp"), LoadEffectSnippet("merge_second.cpp")};
    const auto set = Analyzer::AnalyzeSources(files);
    ExpectEffects(set, {
        // Both sides precise: the union stays precise.
        {0x80004000, {.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8}, true},
        // One side complete: the merge is complete and conservative.
        {0x80004010, Complete(), false},
    });

    // The same-file registration is ignored: the override alone decides.
    const std::vector<NativeSourceFile> first{LoadEffectSnippet("merge_first.cpp")};
    ExpectEffects(Analyzer::AnalyzeSources(first),
                  {{0x80004000, {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8},
                    true}});
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, AccessesAreClassifiedByTheTextAroundThem) {
    struct Case {
        const char* Body;  // the access is the first "ctx->gpr[3]"
        Analyzer::Access Expected;
    };
    const Analyzer::Access read{true, false, false};
    const Analyzer::Access write{false, true, false};
    const Analyzer::Access readWrite{true, true, false};
    const Analyzer::Access escapes{true, true, true};
    const Case cases[] = {
        {"ctx->gpr[3] = 1;", write},
        {"ctx->gpr[3]   =1;", write},
        {"ctx->gpr[3] == 1;", read},
        {"ctx->gpr[3] != 1;", read},
        {"ctx->gpr[3] <= 1;", read},
        {"ctx->gpr[3]", read},
        {"ctx->gpr[3] += 1;", readWrite},
        {"ctx->gpr[3] -= 1;", readWrite},
        {"ctx->gpr[3] *= 1;", readWrite},
        {"ctx->gpr[3] /= 1;", readWrite},
        {"ctx->gpr[3] |= 1;", readWrite},
        {"ctx->gpr[3] &= 1;", readWrite},
        {"ctx->gpr[3] ^= 1;", readWrite},
        {"ctx->gpr[3] %= 3;", readWrite},
        {"ctx->gpr[3] <<= 1;", readWrite},
        {"ctx->gpr[3] >>= 1;", readWrite},
        {"ctx->gpr[3]++;", readWrite},
        {"ctx->gpr[3]--;", readWrite},
        {"x = ++ctx->gpr[3];", escapes},
        {"x = -- ctx->gpr[3];", escapes},
        {"Use(&ctx->gpr[3]);", escapes},
        {"return &ctx->gpr[3];", escapes},
        {"x = mask & ctx->gpr[3];", read},
        {"x = (a) & ctx->gpr[3];", read},
        {"x = a && ctx->gpr[3];", read},
        {"uint32_t& alias = ctx->gpr[3];", escapes},
        {"x = ctx->gpr[3];", read},
        {"x == ctx->gpr[3];", read},
        {"ctx->gpr[3].ps[1] = v;", readWrite},
        {"ctx->gpr[3] [0] = v;", readWrite},
        {"ctx->gpr[3]->low = v;", readWrite},
        {"ctx->gpr[3].ps[1] == v;", read},
        {"ctx->gpr[3].Set(v);", readWrite},
    };
    for (const Case& c : cases) {
        const std::string_view body = c.Body;
        const std::size_t start = body.find("ctx->gpr[3]");
        ASSERT_NE(start, std::string_view::npos) << c.Body;
        EXPECT_EQ(Analyzer::ClassifyAccess(body, start, start + 11), c.Expected) << c.Body;
    }
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, StubTailsGiveReturnTypeAndParameters) {
    struct Case {
        const char* Tail;
        bool IsVoid;
        std::optional<Analyzer::StubSignature> Expected;
    };
    const Case cases[] = {
        {"uint32_t, (uint32_t a, float b), (a, b)", false, Analyzer::StubSignature{"uint32_t", "uint32_t a, float b"}},
        {"std::pair<int, int> , ( int (*f)(int), int b ), (f, b)", false,
         Analyzer::StubSignature{"std::pair<int, int>", " int (*f)(int), int b "}},
        {"(uint32_t a), (a)", true, Analyzer::StubSignature{"void", "uint32_t a"}},
        {"  \n(void)", true, Analyzer::StubSignature{"void", "void"}},
        {"uint32_t (uint32_t a)", false, std::nullopt},  // no top-level comma
        {"uint32_t, uint32_t a", false, std::nullopt},   // no parenthesis
        {"uint32_t, (uint32_t a", false, std::nullopt},  // unclosed
        {"", true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Analyzer::TryParseStubTail(c.Tail, c.IsVoid), c.Expected) << c.Tail;
    }
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, DefinitionsAreFoundByTheirClosingBrace) {
    const std::string content =
        "uint32_t Unclosed(uint32_t a) { return a;\n"
        "static inline uint32_t Target(CpuContext* ctx, uint32_t a) noexcept { if (a) { return 1; } return 2; }\n"
        "float Target2(float x) { return x; }\n";
    const auto target = Analyzer::TryExtractFunction(content, "Target");
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->ReturnRepresentation, "static inline uint32_t");
    EXPECT_EQ(target->Arguments, "CpuContext* ctx, uint32_t a");
    EXPECT_EQ(target->Body, " if (a) { return 1; } return 2; ");
    EXPECT_EQ(target->ContextName, "ctx");
    // The first candidate's brace never closes, so nothing is found for it.
    EXPECT_FALSE(Analyzer::TryExtractFunction(content, "Unclosed").has_value());
    EXPECT_FALSE(Analyzer::TryExtractFunction(content, "Missing").has_value());
    // Symbols are escaped before they enter the pattern.
    EXPECT_FALSE(Analyzer::TryExtractFunction(content, "Target.*").has_value());
}

// The definition a symbol's lookup finds is the first match of its own definition pattern whose
// body closes: the lookup through the per-file index must agree with running that pattern, for
// every name of the snippet fixtures and of texts made to trip the index (heads inside another
// head's parameter list, a return type cut by punctuation, repeated and unclosed definitions,
// white space outside ASCII).
TEST(RuntimeNativeGuestEffectAnalyzerTest, DefinitionLookupAgreesWithTheDefinitionPattern) {
    const auto reference = [](std::string_view content, std::string_view symbol)
        -> std::optional<Analyzer::FunctionDefinition> {
        const Regex definition(RuntimeNativePatterns::FunctionDefinition(symbol), RegexOptions::CultureInvariant);
        for (const RegexMatch& match : definition.Matches(content)) {
            const std::size_t open = match.Index() + match.Length() - 1;
            int depth = 0;
            std::size_t close = std::string_view::npos;
            for (std::size_t i = open; i < content.size() && close == std::string_view::npos; ++i) {
                if (content[i] == '{') ++depth;
                if (content[i] == '}' && --depth == 0) close = i;
            }
            if (close == std::string_view::npos) continue;
            Analyzer::FunctionDefinition result;
            result.ReturnRepresentation = std::string(TrimView(match.Group("return").Value()));
            result.Arguments = match.Group("args").ValueString();
            result.Body = std::string(content.substr(open + 1, close - open - 1));
            return result;
        }
        return std::nullopt;
    };
    std::vector<std::string> contents = {
        "int f(a other(b) { }\nint other(c) { return 1; }\n",
        "void g(int x) { x = 1;\nstatic void g(int y) { }\n",
        "a::b<T> * & h () noexcept {}\n1h(x) {}\n_h(x) {}\nh(x){}",
        "x = (y) int k(z) {\n} int k(w) {}",
        "int\xC2\xA0m(int a) { }\nint\xE3\x80\x80n(int a) { }\n\xC3\xA9p(int a) { }\nq\xC3\xA9(int a) { }",
        "int r(int a) { }  int r(int b) { }\nvoid s(int a) }{ }\nvoid s(int b) { }",
        "extern void t(int a) {} ; :: u (int) {}",
    };
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KAVREL_FIXTURES_DIR) /
                                                                 "runtime_snippets")) {
        contents.push_back(NativeSourceParsing::StripCommentsAndLiterals(testing::ReadTextFile(entry.path())));
    }
    const Regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    std::size_t found = 0;
    for (const std::string& content : contents) {
        std::set<std::string> symbols;
        for (const RegexMatch& match : identifier.Matches(content)) symbols.insert(match.ValueString());
        for (const std::string& symbol : symbols) {
            const auto expected = reference(content, symbol);
            const auto actual = Analyzer::TryExtractFunction(content, symbol);
            found += expected ? 1 : 0;
            ASSERT_EQ(actual.has_value(), expected.has_value()) << symbol << " in\n" << content;
            if (!expected) continue;
            EXPECT_EQ(actual->ReturnRepresentation, expected->ReturnRepresentation) << symbol << " in\n" << content;
            EXPECT_EQ(actual->Arguments, expected->Arguments) << symbol;
            EXPECT_EQ(actual->Body, expected->Body) << symbol;
        }
    }
    EXPECT_GT(found, 40u);
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, BoundaryWordsImplyTheirFlags) {
    struct Case {
        const char* Body;
        Flags Expected;
    };
    const Case cases[] = {
        {"LogValue(1);", Flags::None},
        {"auto* c = CurrentCpuContext();", Flags::FullSynchronizationFence},
        {"InvokeDirectCpu(c, 0x80001000);", Flags::FullSynchronizationFence | Flags::GuestReentry},
        {"WaitFor(event);", Flags::FullSynchronizationFence | Flags::SchedulerYield},
        {"SwitchTo(next); YieldToScheduler();",
         Flags::FullSynchronizationFence | Flags::SchedulerYield | Flags::GuestThreadSwitch},
        {"WaitForever(); MySwitchTo();", Flags::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Analyzer::AnalyzeBoundaryFlags(c.Body), c.Expected) << c.Body;
    }
}

TEST(RuntimeNativeGuestEffectAnalyzerTest, IndexEffectsBecomeTheSameSet) {
    const std::vector<NativeSourceFile> files{LoadEffectSnippet("context_bodies.cpp")};
    const auto analysed = Analyzer::AnalyzeSources(files);
    RuntimeNativeIndex index;
    for (const auto& [address, contract] : *analysed.Contracts) {
        index.Effects.push_back({address, contract, analysed.PreciseContracts->contains(address)});
    }
    const auto rebuilt = index.ToGuestEffectSet();
    EXPECT_EQ(*rebuilt.Contracts, *analysed.Contracts);
    EXPECT_EQ(*rebuilt.PreciseContracts, *analysed.PreciseContracts);
    EXPECT_EQ(*rebuilt.ConservativeContracts, *analysed.ConservativeContracts);

    index.Effects.push_back(index.Effects.front());
    EXPECT_THROW((void)index.ToGuestEffectSet(), DuplicateKeyError);
}

}  // namespace
}  // namespace kavrel::core::analysis::native
