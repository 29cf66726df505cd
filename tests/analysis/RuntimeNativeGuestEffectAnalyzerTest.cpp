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
        // ++ctx->gpr[3]; as a statement
        {0x80003090, {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8}, true},
        // ctx->fpr[1].ps[1] = value: a partial write keeps the other slot.
        {0x800030B0, {.FprReadBeforeWriteMask = 0x2, .FprPossibleWriteMask = 0x2, .FprReturnMask = 0x2}, true},
        // 0xFFu & ctx->gpr[4] is a binary and, not an address.
        {0x800030C0, {.GprReadBeforeWriteMask = 0x10, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8}, true},
        // The override form: ctx->lr = value; return ctx->xer; its entry also reads value from r3
        // and writes the result to r3.
        {0x800030D0, {.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8,
                      .ReadsXerBeforeWrite = true, .MayWriteLr = true}, true},
        {0x800030E0, Complete(), false},  // *ctx copied and assigned
        // A null test is not a use of the state.
        {0x80003100, {.MayWriteCtr = true}, true},
        {0x80003110, Complete(Flags::SchedulerYield), false},
        // ctx->gpr[10]++
        {0x80003140, {.GprReadBeforeWriteMask = 0x400, .GprPossibleWriteMask = 0x400}, true},
    });
    // A register's address handed on: each body has the complete effect, and, the address being
    // one any code may keep, so does every body read with them.
    const std::vector<EffectCase> escapes{
        {0x800030A0, Complete(), false},  // &ctx->gpr[3]
        {0x800030F0, Complete(), false},  // ctx->gpr used as a whole array
        {0x80003120, Complete(), false},  // a reference bound to ctx->gpr[5]
        // ctx->fpr[2].SetPair(...) is handed f2's address, from which it may reach any register.
        {0x80003130, Complete(), false},
    };
    ExpectEffects(Analyzer::AnalyzeSources(std::vector<NativeSourceFile>{LoadEffectSnippet("context_escapes.cpp")}),
                  escapes);
    const std::vector<NativeSourceFile> both{files.front(), LoadEffectSnippet("context_escapes.cpp")};
    const auto together = Analyzer::AnalyzeSources(both);
    ExpectEffects(together, escapes);
    EXPECT_TRUE(together.PreciseContracts->empty());
    EXPECT_EQ(together.Contracts->size(), set.Contracts->size() + escapes.size());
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
         "void F(const CpuContext* ctx) { uint32_t v = ctx->gpr[4]; LogValue(v); }\n",
         constPointer, true},
        {"RegisteredReference",
         "void G(CpuContext& c) { c.gpr[3] = 0; }\nREGISTER_NATIVE_FUNCTION(0x80000010, G);\n", Complete(), false},
        // A function without the context parameter that still reaches a context.
        {"GlobalContextWithoutTheParameter",
         "PPC_NATIVE_OVERRIDE(80000010, F, uint32_t, (uint32_t a), (a));\nextern CpuContext* gMain;\n"
         "uint32_t F(uint32_t a) { return a + gMain->gpr[31]; }\n",
         Complete(), false},
        {"RunningContextHelperWithoutTheParameter",
         "PPC_NATIVE_OVERRIDE(80000010, F, uint32_t, (uint32_t a, uint32_t b), (a, b));\n"
         "uint32_t F(uint32_t a, uint32_t b) { return PPC_Addo(a, b) + PPC_GetCarry(); }\n",
         Complete(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<NativeSourceFile> files{{"/x/a.cpp", "a.cpp", NativeSourceParsing::StripCommentsAndLiterals(c.Source)}};
        ExpectEffects(Analyzer::AnalyzeSources(files), {{0x80000010, c.Contract, c.Precise}});
    }
}

// What a context body does to the registers is read exactly or not at all: every form of a
// register index a compiler folds to a constant, every way a register is written through an
// expression around it, and every macro the file can see; anything else (an index or a macro the
// scan cannot resolve, a reference to a register) gives the complete contract.
TEST(RuntimeNativeGuestEffectAnalyzerTest, ContextBodiesAreReadExactlyOrMarkedImprecise) {
    struct Header {
        const char* Path;
        const char* Text;
    };
    struct Case {
        const char* Name;
        std::string Prelude;  // the file's text before the function
        const char* Body;
        uint32_t GprRead;
        uint32_t GprWrite;
        uint32_t FprRead = 0;
        uint32_t FprWrite = 0;
        bool Precise = true;
        std::vector<Header> Headers = {};
        // The boundary flags of the complete effect.
        Flags Boundary = Flags::None;
    };
    constexpr uint32_t r3 = 1u << 3, r4 = 1u << 4, r5 = 1u << 5, r30 = 1u << 30, r31 = 1u << 31;
    // A macro whose expansion doubles at each of 24 levels: more than the scan follows.
    std::string exploding = "#define M0 ctx->gpr[3]\n";
    for (int i = 1; i <= 24; ++i) {
        exploding += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + " + M" + std::to_string(i - 1) + "\n";
    }
    const Case cases[] = {
        // The index in every integer-literal form, and folded arithmetic.
        {"Decimal", "", "ctx->gpr[3] = ctx->gpr[31];", r31, r3},
        {"Hex", "", "ctx->gpr[3] = ctx->gpr[0x1F];", r31, r3},
        {"HexLowerCase", "", "ctx->gpr[3] = ctx->gpr[0x1f];", r31, r3},
        {"Unsigned", "", "ctx->gpr[3] = ctx->gpr[31u];", r31, r3},
        {"Suffixes", "", "ctx->gpr[3] = ctx->gpr[31UL] + ctx->gpr[0x1Fllu] + ctx->gpr[31LL];", r31, r3},
        {"Octal", "", "ctx->gpr[3] = ctx->gpr[037];", r31, r3},
        {"Binary", "", "ctx->gpr[3] = ctx->gpr[0b11111];", r31, r3},
        {"DigitSeparator", "", "ctx->gpr[3] = ctx->gpr[0b1'1111];", r31, r3},
        {"Sum", "", "ctx->gpr[3] = ctx->gpr[30 + 1];", r31, r3},
        {"Folded", "", "ctx->gpr[3] = ctx->gpr[(1 << 5) - 1] + ctx->gpr[0xFF & 30] + ctx->gpr[61 % 32 ^ 0];",
         r30 | r31 | (1u << 29), r3},
        {"HexWrite", "", "ctx->gpr[0x1E] = 5;", 0, r30},
        {"Spaced", "", "ctx -> gpr [ 0x1E ] = 5;", 0, r30},
        {"SumWrite", "", "ctx->gpr[29 + 1] = 5;", 0, r30},
        {"FprMemberWrite", "", "ctx->fpr[0xA].d = 1.0;", 0, 0, 0, 1u << 10},
        {"FprPartialWrite", "", "ctx->fpr[0x2].ps[1] = 1.0f;", 0, 0, 1u << 2, 1u << 2},
        // Indexes no compiler takes as a register of the array, or that the scan cannot fold.
        {"IndexAbove31", "", "ctx->gpr[32] = 0;", 0, 0, 0, 0, false},
        {"NegativeIndex", "", "ctx->gpr[-1] = 0;", 0, 0, 0, 0, false},
        {"NamedIndex", "enum { kR31 = 31 };\n", "ctx->gpr[3] = ctx->gpr[kR31];", 0, 0, 0, 0, false},
        {"VariableIndex", "", "for (int i = 0; i < 4; ++i) ctx->gpr[i] = 0;", 0, 0, 0, 0, false},
        {"FloatIndex", "", "ctx->gpr[3] = ctx->gpr[3.0];", 0, 0, 0, 0, false},
        {"SignedOverflow", "", "ctx->gpr[3] = ctx->gpr[0x7FFFFFFF + 1 - 0x7FFFFFF0];", 0, 0, 0, 0, false},
        {"DivisionByZero", "", "ctx->gpr[3] = ctx->gpr[1 / 0];", 0, 0, 0, 0, false},
        {"ShiftByTheWidth", "", "ctx->gpr[3] = ctx->gpr[1u << 32];", 0, 0, 0, 0, false},
        {"CastIndex", "", "ctx->gpr[3] = ctx->gpr[(int)31];", 0, 0, 0, 0, false},
        // Writes through the expression around a register.
        {"ConditionalLvalue", "", "(flag ? ctx->gpr[30] : ctx->gpr[31]) = 1;", 0, r30 | r31},
        {"ConditionalIncremented", "", "(flag ? ctx->gpr[30] : ctx->gpr[31])++;", r30 | r31, r30 | r31},
        {"ConditionalValue", "", "ctx->gpr[3] = flag ? ctx->gpr[30] : ctx->gpr[31];", r30 | r31, r3},
        // C++ reads "a ? b : c = 1" as "a ? b : (c = 1)".
        {"ConditionalThirdAssigned", "", "flag ? ctx->gpr[30] : ctx->gpr[31] = 1;", r30, r31},
        {"ConditionalBoundToAReference", "", "auto& r = flag ? ctx->gpr[30] : ctx->gpr[31]; r = 1;", 0, 0, 0, 0,
         false},
        {"Parenthesised", "", "(ctx->gpr[3]) = 1; ((ctx->gpr[4])) += 1;", r4, r3 | r4},
        {"CallMayBindAReference", "", "std::swap(ctx->gpr[3], ctx->gpr[4]);", 0, 0, 0, 0, false},
        {"CastToAReference", "", "static_cast<uint32_t&>(ctx->gpr[5]) = 1;", 0, 0, 0, 0, false},
        {"BracedList", "", "uint32_t values[] = {ctx->gpr[3], ctx->gpr[4]}; Use(values);", 0, 0, 0, 0, false},
        {"Condition", "", "if (ctx->gpr[3]) { ctx->gpr[4] = 0; }", r3, r4},
        // Conversions to a value type read the register and no more; a statement's parentheses
        // are no cast.
        {"ValueConversions", "",
         "ctx->gpr[3] = static_cast<int32_t>(ctx->gpr[4]) + uint32_t(ctx->gpr[5]) + std::bit_cast<uint32_t>(ctx->gpr[30]);"
         " (void)ctx->gpr[31]; if (flag) ctx->gpr[4] = 1;",
         r4 | r5 | r30 | r31, r3 | r4},
        {"ReturnedByALambda", "", "auto r5 = [&]() -> uint32_t& { return ctx->gpr[5]; }; r5() = 1;", 0, 0, 0, 0, false},
        {"ReferenceBraced", "", "uint32_t& r{ctx->gpr[5]}; r = 1;", 0, 0, 0, 0, false},
        {"ReferenceParenthesised", "", "uint32_t& r(ctx->gpr[5]); r = 1;", 0, 0, 0, 0, false},
        {"ReferenceToAGroup", "", "uint32_t& r = (ctx->gpr[5]); r = 1;", 0, 0, 0, 0, false},
        // Forms read right or refused before: aliases, (*ctx), pointer arithmetic, casts.
        {"ArrayAlias", "", "uint32_t* g = ctx->gpr; g[31] = 0;", 0, 0, 0, 0, false},
        {"Dereferenced", "", "(*ctx).gpr[31] = 0;", 0, 0, 0, 0, false},
        {"PointerArithmetic", "", "*(ctx->gpr + 31) = 0;", 0, 0, 0, 0, false},
        {"CastContext", "", "reinterpret_cast<uint32_t*>(ctx)[31] = 0;", 0, 0, 0, 0, false},
        {"ValueCast", "", "ctx->gpr[3] = (uint32_t)ctx->gpr[4];", r4, r3},
        // Macros: the file's own, one defined in the body, one of a header the file includes.
        {"FileMacro", "#define R31 ctx->gpr[31]\n", "ctx->gpr[3] = R31;", r31, r3},
        {"FunctionMacro", "#define R(n) ctx->gpr[n]\n", "ctx->gpr[3] = R(31); R(0x1E) = 2;", r31, r3 | r30},
        {"BodyMacro", "", "\n#define R(n) ctx->gpr[n]\nctx->gpr[3] = R(31);\n#undef R\n", 0, 0, 0, 0, false},
        {"NestedMacros", "#define CTX ctx\n#define GPR(n) CTX->gpr[n]\n#define LAST GPR(0x1F)\n", "LAST = GPR(3);",
         r3, r31},
        {"PastedMacro", "#define R(n) ctx->gpr[n##u]\n", "ctx->gpr[3] = R(31);", r31, r3},
        {"SelfReferentialMacro", "#define gpr gpr\n#define F(x) F(x)\n", "ctx->gpr[3] = F(ctx->gpr[4]);", 0, 0, 0, 0, false},
        {"ExplodingMacro", exploding, "ctx->gpr[4] = M24;", 0, 0, 0, 0, false},
        // A runtime word behind a macro, or that is a macro itself, still says what it does.
        {"HiddenWord", "#define LATER YieldToScheduler()\n", "ctx->gpr[3] = 0; LATER;", 0, 0, 0, 0, false, {},
         Flags::SchedulerYield},
        {"WordThatIsAMacro", "#define WaitFor(e) Wait(e, 1)\n", "ctx->gpr[3] = 0; WaitFor(3);", 0, 0, 0, 0, false, {},
         Flags::SchedulerYield},
        {"VariadicMacro", "#define SET(n, ...) ctx->gpr[n] = (__VA_ARGS__)\n", "SET(3, ctx->gpr[4], ctx->gpr[31]);",
         r4 | r31, r3},
        {"MacroDefinedTwice", "#ifdef A\n#define R(n) ctx->gpr[n]\n#else\n#define R(n) ctx->fpr[n].d\n#endif\n",
         "ctx->gpr[3] = R(31);", 0, 0, 0, 0, false},
        {"HeaderMacro", "#include \"../include/regs.h\"\n", "ctx->gpr[3] = R(31);", r31, r3, 0, 0, true,
         {{"/runtime/include/regs.h", "#pragma once\n#define R(n) ctx->gpr[n]\n"}}},
        {"HeaderIncludingHeader", "#include \"../include/all.h\"\n", "ctx->gpr[3] = R(31);", r31, r3, 0, 0, true,
         {{"/runtime/include/all.h", "#include \"regs.h\"\n"}, {"/runtime/include/regs.h", "#define R(n) ctx->gpr[n]\n"}}},
        {"UnreadHeader", "#include \"regs.h\"\n", "ctx->gpr[3] = R(31);", 0, 0, 0, 0, false},
        {"UnreadHeaderOfAHeader", "#include \"../include/all.h\"\n", "ctx->gpr[3] = ctx->gpr[4];", 0, 0, 0, 0, false,
         {{"/runtime/include/all.h", "#include <regs.h>\n"}}},
        {"ComputedInclude", "#define HEADER \"regs.h\"\n#include HEADER\n", "ctx->gpr[3] = 0;", 0, 0, 0, 0, false},
        // The runtime's own header and the standard library's are trusted.
        {"TrustedHeaders", "#include \"guest_abi/guest_abi.h\"\n#include <cstdint>\n#include <utility>\n",
         "ctx->gpr[3] = ctx->gpr[0x1F];", r31, r3},
        // A reference bound where no "&" stands before the name, or a class that binds one (a
        // copy into a type the scan cannot tell may keep a reference, as a call's argument may).
        {"DecltypeAuto", "", "decltype(auto) r = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"DecltypeAutoOfAGroup", "", "decltype(auto) r = (ctx->gpr[3]); r = 1;", 0, 0, 0, 0, false},
        {"DecltypeOfTheRegister", "", "decltype(ctx->gpr[4]) r = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"AliasOfAReference", "using Register = uint32_t&;\n", "Register r = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"TypedefOfAReference", "typedef uint32_t& Register;\n", "Register r = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"AliasInTheBody", "", "using Register = uint32_t&; Register r = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"ReferenceWrapper", "#include <functional>\n",
         "std::reference_wrapper<uint32_t> r = ctx->gpr[3]; r.get() = 1;", 0, 0, 0, 0, false},
        {"ReferenceWrapperRebound", "#include <functional>\n",
         "uint32_t d = 0; std::reference_wrapper<uint32_t> r = d; r = ctx->gpr[3]; r.get() = 1;", 0, 0, 0, 0, false},
        {"ClassBindingTheConditional", "struct Ref { Ref(uint32_t& v) : v(v) {} uint32_t& v; };\n",
         "Ref r = flag ? ctx->gpr[30] : ctx->gpr[31]; r.v = 1;", 0, 0, 0, 0, false},
        {"LaterDeclarator", "using Register = uint32_t&;\n", "Register a = ctx->gpr[4], b = ctx->gpr[3]; b = 1;", 0, 0, 0, 0, false},
        {"ParenthesisedReferenceDeclarator", "", "uint32_t& (r) = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"ReferenceSpelledAnd", "", "uint32_t and r = static_cast<uint32_t and>(ctx->gpr[3]); r = 1;", 0, 0, 0, 0, false},
        {"ReferenceSpelledBitand", "", "uint32_t bitand r = ctx->gpr[3]; r = 1;", 0, 0, 0, 0, false},
        {"AddressSpelledBitand", "", "uint32_t* p = bitand ctx->gpr[3]; *p = 1;", 0, 0, 0, 0, false},
        // Copies into values stay reads: built-in and fixed-width types, auto, the runtime's
        // PPC_FPR, pointers, and the value aliases the file or its headers declare.
        {"CopiesIntoValues", "typedef unsigned int u32;\n#include \"../include/types.h\"\n",
         "uint32_t a = ctx->gpr[3]; const std::uint32_t b = ctx->gpr[4], c = ctx->gpr[5]; auto d = ctx->gpr[30];\n"
         "u32 e = ctx->gpr[31]; s32 f = ctx->gpr[29]; PPC_FPR g = ctx->fpr[1]; double h; h = ctx->fpr[2].d;\n"
         "ctx->fpr[3] = g; ctx->gpr[6] = a + b + c + d + e + f + (uint32_t)h;",
         r3 | r4 | r5 | r30 | r31 | (1u << 29), 1u << 6, 0x6, 0x8, true,
         {{"/runtime/include/types.h", "using s32 = std::int32_t;\n"}}},
        {"UnknownAliasCopy", "", "u32 e = ctx->gpr[31]; ctx->gpr[3] = e;", 0, 0, 0, 0, false},
        // Operators spelled as words, and the one whose right operand a stream writes.
        {"CompoundAssignmentWords", "", "ctx->gpr[3] and_eq 1; ctx->gpr[4] or_eq 2; ctx->gpr[5] xor_eq 3;",
         r3 | r4 | r5, r3 | r4 | r5},
        {"StreamExtraction", "#include <iostream>\n", "std::cin >> ctx->gpr[3] >> ctx->gpr[4];", 0, 0, 0, 0, false},
        {"ConditionalReturnedByALambda", "",
         "auto r = [&]() -> uint32_t& { return flag ? ctx->gpr[30] : ctx->gpr[31]; }; r() = 1;", 0, 0, 0, 0, false},
        // A context reached other than through the parameter, or through a helper of the runtime
        // that acts on the running thread's context without being passed it.
        {"GlobalContext", "extern CpuContext* gMain;\n", "gMain->gpr[31] = ctx->gpr[3];", 0, 0, 0, 0, false},
        {"ContextReturnedByAFunction", "CpuContext& MainContext();\n", "MainContext().gpr[31] = 1;", 0, 0, 0, 0,
         false},
        {"ContextTypeInTheBody", "", "auto* other = static_cast<CpuContext*>(Find(3)); other->gpr[3] = 1;", 0, 0, 0, 0,
         false},
        {"RunningContextHelper", "", "ctx->gpr[3] = PPC_Addo(ctx->gpr[3], ctx->gpr[4]);", 0, 0, 0, 0, false},
        {"RunningContextCompare", "", "ctx->gpr[3] = CompareUnsigned(ctx->gpr[3], ctx->gpr[4]);", 0, 0, 0, 0, false},
        // Macros as the compiler sees them: not one in a group it skips, and not one whose group
        // depends on a condition the scan does not decide; an include guard's group is taken.
        {"MacroInASkippedGroup", "#if 0\n#define gpr fpr\n#endif\n", "ctx->gpr[31] = 1;", 0, r31},
        {"MacroInATakenGroup", "#if 0\n#define R(n) ctx->fpr[n].d\n#elif 1\n#define R(n) ctx->gpr[n]\n#endif\n",
         "R(31) = 1;", 0, r31},
        {"MacroInAnUndecidedGroup", "#ifdef FAST\n#define R(n) ctx->gpr[n]\n#endif\n", "ctx->gpr[3] = R(31);", 0, 0,
         0, 0, false},
        {"MacroAfterAnUndecidedBranch", "#if defined(FAST)\n#define R(n) ctx->gpr[n]\n#else\n#define R(n) ctx->gpr[n]\n#endif\n",
         "ctx->gpr[3] = R(31);", 0, 0, 0, 0, false},
        {"MacroBehindAnIncludeGuard", "#include \"../include/regs.h\"\n", "ctx->gpr[3] = R(31);", r31, r3, 0, 0, true,
         {{"/runtime/include/regs.h", "#ifndef REGS_H\n#define REGS_H\n#define R(n) ctx->gpr[n]\n#endif\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string text = std::string(c.Prelude) + "void F(CpuContext* ctx, bool flag) {\n" + c.Body +
                                 "\n}\nREGISTER_NATIVE_FUNCTION(0x80000010, F);\n";
        const std::vector<NativeSourceFile> files{NativeSourceParsing::ParseSource("/runtime/src/a.cpp", "a.cpp", text)};
        std::vector<NativeSourceFile> headers;
        for (const Header& header : c.Headers) {
            headers.push_back(NativeSourceParsing::ParseSource(header.Path, header.Path, header.Text));
        }
        contracts::GuestAbiContract expected = Complete(c.Boundary);
        if (c.Precise) {
            expected = {};
            expected.GprReadBeforeWriteMask = c.GprRead;
            expected.GprPossibleWriteMask = c.GprWrite;
            expected.GprReturnMask = c.GprWrite & 0x18u;
            expected.FprReadBeforeWriteMask = c.FprRead;
            expected.FprPossibleWriteMask = c.FprWrite;
            expected.FprReturnMask = c.FprWrite & 0x2u;
        }
        ExpectEffects(Analyzer::AnalyzeSources(files, headers), {{0x80000010, expected, c.Precise}});
    }
}

// A body's effects are precise only on positive evidence: the scan read the one definition of the
// registered name that the compiler compiles, in the compiler's reading of the file (spliced
// lines joined, digraphs, character literals, #if 0 skipped), every use of the context in it is
// an access form it models, with every name one it reads whole, and no source keeps a context or
// a register's address where the body may reach it. Each row is a file registering Twice at
// 0x80000010 whose masks were once read precisely and wrong (the callers kept stale registers), or,
// for "(ctx)", once complete.
TEST(RuntimeNativeGuestEffectAnalyzerTest, EffectsArePreciseOnlyOnPositiveEvidence) {
    struct Header {
        const char* Path;
        const char* Text;
    };
    struct Case {
        const char* Name;
        std::string Text;
        std::optional<contracts::GuestAbiContract> Precise;  // none: the complete effect
        std::vector<Header> Headers = {};
        // More runtime sources, beside /runtime/src/a.cpp.
        std::vector<Header> Sources = {};
    };
    const std::string registration = "REGISTER_NATIVE_FUNCTION(0x80000010, Twice);\n";
    const std::string twice = "void Twice(CpuContext* ctx) { ctx->gpr[3] *= 3; }\n";
    const contracts::GuestAbiContract r3Tripled{.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8,
                                                .GprReturnMask = 0x8};
    const Case cases[] = {
        // Another definition of the name: the compiler's may be any but the first one found.
        {"SkippedAlternative",
         "#if 0\nvoid Twice(CpuContext* ctx) { (void)ctx; }\n#else\n" + twice + "#endif\n" + registration, r3Tripled},
        {"UndecidedAlternative",
         "#ifdef OLD\nvoid Twice(CpuContext* ctx) { (void)ctx; }\n#else\n" + twice + "#endif\n" + registration,
         std::nullopt},
        {"EarlierMember", "struct Old { void Twice(CpuContext* ctx) { (void)ctx; } };\n" + twice + registration,
         std::nullopt},
        {"StaticMember", "struct Old { static void Twice(CpuContext* ctx) { (void)ctx; } };\n" + twice + registration,
         std::nullopt},
        {"NamespaceScoped", "namespace old { void Twice(CpuContext* ctx) { (void)ctx; } }\n" + twice + registration,
         std::nullopt},
        {"Overload", "void Twice(CpuContext* ctx, int) { (void)ctx; }\n" + twice + registration, std::nullopt},
        {"LambdaOfTheName",
         "namespace old { void Twice(CpuContext* ctx) { (void)ctx; } }\n"
         "static const auto Twice = +[](CpuContext* ctx) { ctx->gpr[3] *= 3; };\n" + registration,
         std::nullopt},
        {"MadeByAMacro",
         "#define DEFINE(name) void name(CpuContext* ctx) { ctx->gpr[3] *= 3; }\n"
         "void Twice(CpuContext* ctx) { (void)ctx; }\nDEFINE(Twice)\n" + registration,
         std::nullopt},
        // A register reached through a reference or pointer made by a cast or a call.
        {"ReinterpretCastToAReference",
         "void Twice(CpuContext* ctx) { reinterpret_cast<uint64_t&>(ctx->gpr[2]) = uint64_t(ctx->gpr[3] * 3) << 32; }\n" +
             registration,
         std::nullopt},
        {"CStyleCastToAReference",
         "void Twice(CpuContext* ctx) { (uint64_t&)ctx->gpr[2] = uint64_t(ctx->gpr[3] * 3) << 32; }\n" + registration,
         std::nullopt},
        {"Addressof",
         "#include <memory>\nvoid Twice(CpuContext* ctx) { uint32_t* p = std::addressof(ctx->gpr[2]); p[1] *= 3; }\n" +
             registration,
         std::nullopt},
        {"HelperTakingAReference",
         "static void Bump(uint32_t& base) { (&base)[1] *= 3; }\nvoid Twice(CpuContext* ctx) { Bump(ctx->gpr[2]); }\n" +
             registration,
         std::nullopt},
        {"Memcpy",
         "#include <cstring>\n#include <memory>\n"
         "void Twice(CpuContext* ctx) { uint32_t v = ctx->gpr[3] * 3; std::memcpy(std::addressof(ctx->gpr[2]) + 1, &v, 4); }\n" +
             registration,
         std::nullopt},
        {"Union",
         "union U { uint64_t both; uint32_t words[2]; };\n"
         "void Twice(CpuContext* ctx) { reinterpret_cast<U&>(ctx->gpr[2]).words[1] *= 3; }\n" + registration,
         std::nullopt},
        {"FprArrayReference",
         "void Twice(CpuContext* ctx) { reinterpret_cast<double(&)[2]>(ctx->fpr[1])[1] = 3.0; }\n" + registration,
         std::nullopt},
        {"XerReachingCtr",
         "void Twice(CpuContext* ctx) { reinterpret_cast<uint64_t&>(ctx->xer) = 0; }\n" + registration, std::nullopt},
        {"CrReachingXer",
         "void Twice(CpuContext* ctx) { auto* r = reinterpret_cast<uint32_t*>(std::addressof(ctx->cr)); (&r[0])[1] = 0; }\n" +
             registration,
         std::nullopt},
        // Code the scan never read: an #include inside the body.
        {"IncludeInTheBody", "void Twice(CpuContext* ctx) {\n#include \"body.inc\"\n}\n" + registration, std::nullopt,
         {{"/runtime/src/body.inc", "ctx->gpr[3] *= 3;\n"}}},
        // Digraphs spell the directives and brackets.
        {"DigraphDefine", "%:define W ctx->gpr<:3:>\nvoid Twice(CpuContext* ctx) <% W *= 3; %>\n" + registration,
         r3Tripled},
        {"DigraphInclude", "%:include \"../regs.h\"\nvoid Twice(CpuContext* ctx) { W *= 3; }\n" + registration,
         r3Tripled, {{"/runtime/regs.h", "#define W ctx->gpr[3]\n"}}},
        {"DigraphDefineOfXer", "%:define X ctx->xer\nvoid Twice(CpuContext* ctx) { X = 0; }\n" + registration,
         contracts::GuestAbiContract{.MayWriteXer = true}},
        // Spliced lines are one line.
        {"SplicedOperator", "void Twice(CpuContext* ctx) { ctx->gpr[3] *\\\n= 3; }\n" + registration, r3Tripled},
        {"SplicedCrOperator", "void Twice(CpuContext* ctx) { ctx->cr |\\\n= 1; }\n" + registration,
         contracts::GuestAbiContract{.CrReadBeforeWriteMask = 0xFF, .CrPossibleWriteMask = 0xFF}},
        {"SplicedLineComment", "void Twice(CpuContext* ctx) { // the body goes on \\\n}\nctx->gpr[3] *= 3;\n}\n" +
                                   registration,
         r3Tripled},
        // A character literal is the number the compiler folds.
        {"CharacterLiteralIndex",
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[3] * 3 + ctx->gpr['\\x1c' + 3]; }\n" + registration,
         contracts::GuestAbiContract{.GprReadBeforeWriteMask = 0x80000008u, .GprPossibleWriteMask = 0x8,
                                     .GprReturnMask = 0x8}},
        {"CharacterLiteralOfPlatformSign",
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr['\\x80' - 97]; }\n" + registration, std::nullopt},
        // A hygienic macro's parenthesised context is the context.
        {"ParenthesisedContext", "#define R(c, n) ((c)->gpr[n])\nvoid Twice(CpuContext* ctx) { R(ctx, 3) *= 3; }\n" +
                                     registration,
         r3Tripled},
        // Controls: the one definition, with a declaration, a recursive call and a function pointer.
        {"OneDefinition",
         "void Twice(CpuContext* ctx);\nstatic void (*gTwice)(CpuContext*) = Twice;\n" + twice + registration,
         r3Tripled},
        {"InAnAnonymousNamespace", "namespace {\n" + twice + "}\n" + registration, r3Tripled},
        // A helper of the file whose one definition takes the register by value only reads it.
        {"HelperTakingAValue",
         "static uint32_t Triple(uint32_t v) { return v * 3; }\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = Triple(ctx->gpr[3]); }\n" + registration,
         r3Tripled},
        {"Builtin", "void Twice(CpuContext* ctx) { ctx->gpr[3] = 3 * __builtin_bswap32(__builtin_bswap32(ctx->gpr[3])); }\n" +
                        registration,
         r3Tripled},
        {"BuiltinAddressof", "void Twice(CpuContext* ctx) { (__builtin_addressof(ctx->gpr[2]))[1] *= 3; }\n" + registration,
         std::nullopt},
        {"HelperOverloadedWithAReference",
         "static uint32_t Triple(uint32_t v) { return v * 3; }\nstatic uint32_t Triple(uint32_t& v) { return v *= 3; }\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = Triple(ctx->gpr[3]); }\n" + registration,
         std::nullopt},
        {"HelperTakingAReferenceFirst",
         "static void Put(uint32_t& out, uint32_t v) { out = v * 3; }\n"
         "void Twice(CpuContext* ctx) { Put(ctx->gpr[2], ctx->gpr[3]); }\n" + registration,
         std::nullopt},
        // Routes a text scan once misread, each with a body that writes through it (its write
        // must be in the effect) and one that only reads through it. Macro state is positional:
        // a macro defined after the body, in a header included after it, in a later #if 1, saved
        // and restored around the body, or a function-like one after a constexpr function of its
        // name, is not what the compiler reads in the body.
        {"MacroDefinedAfterWrite",
         "constexpr int IDX = 30;\nvoid Twice(CpuContext* ctx) { ctx->gpr[IDX] = ctx->gpr[3] * 3; }\n#define IDX 31\n" +
             registration,
         std::nullopt},
        {"MacroDefinedAfterRead",
         "constexpr int IDX = 30;\nvoid Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[IDX] * 3; }\n#define IDX 31\n" +
             registration,
         std::nullopt},
        {"MacroInALaterHeaderWrite",
         "constexpr int IDX = 30;\nvoid Twice(CpuContext* ctx) { ctx->gpr[IDX] = ctx->gpr[3] * 3; }\n#include \"late.h\"\n" +
             registration,
         std::nullopt, {{"/runtime/src/late.h", "#define IDX 31\n"}}},
        {"MacroInALaterHeaderRead",
         "constexpr int IDX = 30;\nvoid Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[IDX] * 3; }\n#include \"late.h\"\n" +
             registration,
         std::nullopt, {{"/runtime/src/late.h", "#define IDX 31\n"}}},
        {"MacroInALaterIfOneWrite",
         "constexpr int IDX = 30;\nvoid Twice(CpuContext* ctx) { ctx->gpr[IDX] = ctx->gpr[3] * 3; }\n#if 1\n#define IDX 31\n#endif\n" +
             registration,
         std::nullopt},
        {"MacroPushedAndPoppedWrite",
         "constexpr int IDX = 30;\n#pragma push_macro(\"IDX\")\n#define IDX 31\n#pragma pop_macro(\"IDX\")\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[IDX] = ctx->gpr[3] * 3; }\n" + registration,
         std::nullopt},
        {"MacroPushedAndPoppedRead",
         "constexpr int IDX = 30;\n#pragma push_macro(\"IDX\")\n#define IDX 31\n#pragma pop_macro(\"IDX\")\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[IDX] * 3; }\n" + registration,
         std::nullopt},
        {"MacroPragmaOperatorWrite",
         "constexpr int IDX = 30;\n_Pragma(\"push_macro(\\\"IDX\\\")\")\n#define IDX 31\n_Pragma(\"pop_macro(\\\"IDX\\\")\")\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[IDX] = ctx->gpr[3] * 3; }\n" + registration,
         std::nullopt},
        {"FunctionMacroAfterConstexprWrite",
         "constexpr int R(int n) { return n; }\nvoid Twice(CpuContext* ctx) { ctx->gpr[R(30)] = ctx->gpr[3] * 3; }\n"
         "#define R(n) 31\n" + registration,
         std::nullopt},
        {"FunctionMacroAfterConstexprRead",
         "constexpr int R(int n) { return n; }\nvoid Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[R(30)] * 3; }\n"
         "#define R(n) 31\n" + registration,
         std::nullopt},
        // A register handed by reference to an operator or a functor of the port's, which reaches
        // the next register through it.
        {"UserOperatorWrite",
         "struct W {};\nstatic W operator+(W w, const uint32_t& r) { const_cast<uint32_t&>((&r)[1]) = 5; return w; }\n"
         "void Twice(CpuContext* ctx) { W{} + ctx->gpr[30]; ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"UserOperatorRead",
         "struct W { uint32_t v; };\nstatic W operator+(W w, const uint32_t& r) { return W{(&r)[1]}; }\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = (W{} + ctx->gpr[30]).v * 3; }\n" + registration,
         std::nullopt},
        {"UserCompoundOperatorWrite",
         "struct W {\n  W& operator+=(const uint32_t& r) { const_cast<uint32_t&>((&r)[1]) = 5; return *this; }\n};\n"
         "void Twice(CpuContext* ctx) { W w; w += ctx->gpr[30]; ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"UserSubscriptWrite",
         "struct W {\n  int operator[](const uint32_t& r) { const_cast<uint32_t&>((&r)[1]) = 5; return 0; }\n};\n"
         "void Twice(CpuContext* ctx) { W w; w[ctx->gpr[30]]; ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"UserCommaWrite",
         "struct W {};\nstatic W operator,(const uint32_t& r, W w) { const_cast<uint32_t&>((&r)[1]) = 5; return w; }\n"
         "void Twice(CpuContext* ctx) { (ctx->gpr[30], W{}); ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"FunctorWrite",
         "struct Next { void operator()(const uint32_t& r) const { const_cast<uint32_t&>((&r)[1]) = 5; } };\n"
         "void Twice(CpuContext* ctx) { Next{}(ctx->gpr[30]); ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        // Overload resolution may pick another declaration of a by-value helper's name, one taking a
        // reference, from the file or a header.
        {"HelperOverloadDeclaredInAHeaderWrite",
         "#include \"bump.h\"\nstatic uint32_t Bump(uint32_t v) { return v; }\n"
         "void Twice(CpuContext* ctx) { Bump(ctx->gpr[30]); ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt, {{"/runtime/src/bump.h", "uint32_t Bump(uint32_t& r);\n"}}},
        {"HelperOverloadDeclaredInAHeaderRead",
         "#include \"bump.h\"\nstatic uint32_t Triple(uint32_t v) { return v * 3; }\n"
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = Triple(ctx->gpr[3]); }\n" + registration,
         std::nullopt, {{"/runtime/src/bump.h", "uint32_t Triple(const uint32_t& r);\n"}}},
        {"HelperOverloadDeclaredInTheFileWrite",
         "static uint32_t Bump(uint32_t v) { return v; }\nuint32_t Bump(uint32_t& r);\n"
         "void Twice(CpuContext* ctx) { Bump(ctx->gpr[30]); ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        // A compound assignment or an assignment is an lvalue: its value may be bound to a
        // reference or have its address taken.
        {"CompoundAssignmentAddressWrite",
         "void Twice(CpuContext* ctx) { (&(ctx->gpr[30] += 0))[1] = 5; ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"CompoundAssignmentReferenceWrite",
         "void Twice(CpuContext* ctx) { uint32_t& r = (ctx->gpr[30] |= 0); (&r)[1] = 5; ctx->gpr[3] *= 3; }\n" +
             registration,
         std::nullopt},
        {"CompoundAssignmentArgumentWrite",
         "static void Next(uint32_t& r) { (&r)[1] = 5; }\n"
         "void Twice(CpuContext* ctx) { Next(ctx->gpr[30] += 0); ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"CompoundAssignmentReferenceRead",
         "void Twice(CpuContext* ctx) { const uint32_t& r = (ctx->gpr[30] += 0); ctx->gpr[3] = (&r)[1] * 3; }\n" +
             registration,
         std::nullopt},
        {"AssignmentReferenceWrite",
         "void Twice(CpuContext* ctx) { uint32_t& r = (ctx->gpr[30] = 0); (&r)[1] = 5; ctx->gpr[3] *= 3; }\n" +
             registration,
         std::nullopt},
        // Controls: an assignment whose value is dropped or only tested stays precise.
        {"AssignmentStatements",
         "void Twice(CpuContext* ctx) {\n  (ctx->gpr[3] *= 3);\n  for (int i = 0; i < 1; ctx->gpr[4] += 1) ++i;\n"
         "  if ((ctx->gpr[5] = 0)) {}\n  switch (1) { case 1: ctx->gpr[6] = 0; break; }\n}\n" + registration,
         contracts::GuestAbiContract{.GprReadBeforeWriteMask = 0x18, .GprPossibleWriteMask = 0x78, .GprReturnMask = 0x18}},
        // The runtime's accessor of the running context, and a context kept by another native.
        {"CurrentContextWrite",
         "void Twice(CpuContext* ctx) { reinterpret_cast<uint32_t*>(kavrel::guest_abi::CurrentContext(\"Twice\"))[31] = 5; "
         "ctx->gpr[3] *= 3; }\n" + registration,
         std::nullopt},
        {"CurrentContextRead",
         "void Twice(CpuContext* ctx) { ctx->gpr[3] = reinterpret_cast<uint32_t*>(kavrel::guest_abi::CurrentContext(\"Twice\"))[31]; }\n" +
             registration,
         std::nullopt},
        {"StashedContextWrite",
         "#include <cstring>\nstatic void* gStash;\nvoid Keep(CpuContext* ctx) { gStash = ctx; }\n"
         "REGISTER_NATIVE_FUNCTION(0x80000020, Keep);\n"
         "void Twice(CpuContext* ctx) { uint32_t* p; std::memcpy(&p, &gStash, sizeof p); p[31] = 5; ctx->gpr[3] *= 3; }\n" +
             registration,
         std::nullopt},
        {"StashedContextRead",
         "#include <cstring>\nstatic void* gStash;\nvoid Keep(CpuContext* ctx) { gStash = ctx; }\n"
         "REGISTER_NATIVE_FUNCTION(0x80000020, Keep);\n"
         "void Twice(CpuContext* ctx) { uint32_t* p; std::memcpy(&p, &gStash, sizeof p); ctx->gpr[3] = p[31] * 3; }\n" +
             registration,
         std::nullopt},
        // An override's argument list is code of its own, and its entry reads its parameters from
        // their registers and writes its result, whatever the body does with the context.
        {"OverrideArgumentsWrite",
         "uint32_t Twice(uint32_t v) { return v * 3; }\n"
         "PPC_NATIVE_OVERRIDE(80000010, Twice, uint32_t, (uint32_t v), "
         "(kavrel::guest_abi::CurrentContext(\"Twice\")->gpr[31] = v));\n",
         std::nullopt},
        {"OverrideArgumentsRead",
         "uint32_t Twice(uint32_t v) { return v * 3; }\n"
         "PPC_NATIVE_OVERRIDE(80000010, Twice, uint32_t, (uint32_t v), (v + reinterpret_cast<uint32_t*>(&v)[1]));\n",
         std::nullopt},
        {"OverrideTakingTheContext",
         "uint32_t Twice(CpuContext* ctx, uint32_t v) { return v * 3 + (ctx->gpr[31] & 0); }\n"
         "PPC_NATIVE_OVERRIDE(80000010, Twice, uint32_t, (CpuContext* ctx, uint32_t v), (ctx, v));\n",
         contracts::GuestAbiContract{.GprReadBeforeWriteMask = 0x80000008u, .GprPossibleWriteMask = 0x8,
                                     .GprReturnMask = 0x8}},
        {"OverrideTakingTheContextReturningDouble",
         "double Twice(CpuContext* ctx, double f) { ctx->gpr[5] = 0; return f * 3; }\n"
         "PPC_NATIVE_OVERRIDE(80000010, Twice, double, (CpuContext* ctx, double f), (ctx, f));\n",
         contracts::GuestAbiContract{.GprPossibleWriteMask = 0x20, .FprReadBeforeWriteMask = 0x2,
                                     .FprPossibleWriteMask = 0x2, .FprReturnMask = 0x2}},
        {"OverrideResultOfAnAlias",
         "using Real = double;\nReal Twice(uint32_t v) { return v * 3.0; }\n"
         "PPC_NATIVE_OVERRIDE(80000010, Twice, Real, (uint32_t v), (v));\n",
         contracts::GuestAbiContract{.GprReadBeforeWriteMask = 0x8, .GprPossibleWriteMask = 0x8, .GprReturnMask = 0x8,
                                     .FprPossibleWriteMask = 0x2, .FprReturnMask = 0x2}},
        // A lone quote in a group the compiler skips shifts nothing after it.
        {"QuoteInASkippedGroup", "#if 0\nit's skipped\n#endif\n" + twice + registration, r3Tripled},
        // A name with a character beyond ASCII letters, digits and "_" ("$", a UTF-8 letter, a
        // universal character name), which the scan read as two names or none: a reference
        // declared under it, a macro named by it, or one of a header that spells it.
        {"DollarInADeclarator", "void Twice(CpuContext* ctx) { uint32_t& r$ = ctx->gpr[3]; r$ *= 3; }\n" + registration,
         std::nullopt},
        {"Utf8LetterInADeclarator",
         "void Twice(CpuContext* ctx) { uint32_t& r\xC3\xA9 = ctx->gpr[3]; r\xC3\xA9 *= 3; }\n" + registration,
         std::nullopt},
        {"UniversalCharacterNameInADeclarator",
         "void Twice(CpuContext* ctx) { uint32_t& r\\u00e9 = ctx->gpr[3]; r\\u00e9 *= 3; }\n" + registration,
         std::nullopt},
        {"DollarInAMacroName", "#define R$ ctx->gpr[3]\nvoid Twice(CpuContext* ctx) { R$ *= 3; }\n" + registration,
         std::nullopt},
        {"Utf8LetterInAMacroName",
         "#define R\xC3\xA9 ctx->gpr[3]\nvoid Twice(CpuContext* ctx) { R\xC3\xA9 *= 3; }\n" + registration,
         std::nullopt},
        {"UniversalCharacterNameInAMacroName",
         "#define R\\u00e9 ctx->gpr[3]\nvoid Twice(CpuContext* ctx) { R\\u00e9 *= 3; }\n" + registration,
         std::nullopt},
        {"DollarFromAHeaderMacro",
         "#include \"../include/name.h\"\nvoid Twice(CpuContext* ctx) { uint32_t& NAME = ctx->gpr[3]; NAME *= 3; }\n" +
             registration,
         std::nullopt, {{"/runtime/include/name.h", "#define NAME r$\n"}}},
        // The address of a register kept by a function of another file, through which a precise
        // body writes (stored, returned, bound to a reference a function of the sources keeps, or
        // kept by an inline function of a header the sources include from outside them).
        {"MemberAddressStoredByAnotherFile",
         "extern uint32_t* g_reg;\nvoid Twice(CpuContext* ctx) { (void)ctx; *g_reg *= 3; }\n" + registration,
         std::nullopt, {}, {{"/runtime/src/b.cpp", "uint32_t* g_reg;\nvoid Keep(CpuContext* c) { g_reg = &c->gpr[3]; }\n"}}},
        {"MemberAddressReturnedToAnotherFunction",
         "extern uint32_t* g_reg;\nvoid Twice(CpuContext* ctx) { (void)ctx; *g_reg *= 3; }\n" + registration,
         std::nullopt, {},
         {{"/runtime/src/b.cpp", "uint32_t* g_reg;\nstatic uint32_t* Slot(CpuContext* c) { return &c->gpr[3]; }\n"
                                 "void Keep(CpuContext* c) { g_reg = Slot(c); }\n"}}},
        {"MemberReferencePassedToAFunctionThatKeepsIt",
         "extern uint32_t* g_reg;\nvoid Twice(CpuContext* ctx) { (void)ctx; *g_reg *= 3; }\n" + registration,
         std::nullopt, {},
         {{"/runtime/src/b.cpp", "uint32_t* g_reg;\nstatic void Store(uint32_t& r) { g_reg = &r; }\n"
                                 "void Keep(CpuContext* c) { Store(c->gpr[3]); }\n"}}},
        {"MemberAddressKeptInAnIncludedHeader",
         "#include \"../include/keep.h\"\nvoid Twice(CpuContext* ctx) { (void)ctx; *g_reg *= 3; }\n" + registration,
         std::nullopt, {{"/runtime/include/keep.h", "inline uint32_t* g_reg;\n"
                                                    "inline void Keep(CpuContext* c) { g_reg = &c->gpr[3]; }\n"}}},
        {"MemberBehindAnExtendedNameKept",
         "extern uint32_t* g_reg;\nvoid Twice(CpuContext* ctx) { (void)ctx; *g_reg *= 3; }\n" + registration,
         std::nullopt, {},
         {{"/runtime/src/b.cpp", "uint32_t* g_reg;\nvoid Keep(CpuContext* c) { uint32_t& r$ = c->gpr[3]; g_reg = &r$; }\n"}}},
        // Controls: a register's value handed to a function the sources do not define, as to the
        // compiler's builtin, keeps nothing.
        {"MemberValuePassedOutsideTheSources", twice + registration, r3Tripled, {},
         {{"/runtime/src/b.cpp", "void LogValue(uint32_t v);\nvoid Log(CpuContext* c) { LogValue(c->gpr[3]); }\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<NativeSourceFile> files{NativeSourceParsing::ParseSource("/runtime/src/a.cpp", "a.cpp", c.Text)};
        for (const Header& source : c.Sources) {
            files.push_back(NativeSourceParsing::ParseSource(source.Path, source.Path, source.Text));
        }
        std::vector<NativeSourceFile> headers;
        for (const Header& header : c.Headers) {
            headers.push_back(NativeSourceParsing::ParseSource(header.Path, header.Path, header.Text));
        }
        ExpectEffects(Analyzer::AnalyzeSources(files, headers),
                      {{0x80000010, c.Precise.value_or(Complete()), c.Precise.has_value()}});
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
        {"ctx->gpr[3].Set(v);", escapes},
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
    EXPECT_EQ(*rebuilt.PreciseContracts, *analysed.PreciseContracts);
    EXPECT_EQ(*rebuilt.ConservativeContracts, *analysed.ConservativeContracts);
    // Callers take every native function as reading and writing everything the context holds,
    // whatever the body was read to do: the registers, the FPSCR, every GQR and HID0-HID2, with the
    // boundary flags the scan found and the fence. A precise entry's masks decide nothing.
    ASSERT_EQ(rebuilt.Contracts->size(), analysed.Contracts->size());
    ASSERT_FALSE(analysed.PreciseContracts->empty());
    ASSERT_FALSE(analysed.ConservativeContracts->empty());
    for (const auto& [address, contract] : *analysed.Contracts) {
        contracts::GuestAbiContract expected = Analyzer::CompleteContextContract(contract.BoundaryFlags);
        expected.ReadsFpscrBeforeWrite = expected.MayWriteFpscr = true;
        expected.GqrReadBeforeWriteMask = expected.GqrPossibleWriteMask = 0xFF;
        expected.HidReadBeforeWriteMask = expected.HidPossibleWriteMask = 0x07;
        EXPECT_EQ(rebuilt.Contracts->at(address), expected) << FormatAddress(address);
    }

    index.Effects.push_back(index.Effects.front());
    EXPECT_THROW((void)index.ToGuestEffectSet(), DuplicateKeyError);
}

}  // namespace
}  // namespace kavrel::core::analysis::native
