/*
 * Checks how RuntimeNativeFunctionAbiProvider reads runtime override stubs from source text and
 * derives each stub's guest argument registers. Fixture snippets are stripped of comments and
 * literals, then scanned for void override stubs keyed by hex address. Each stub's parameter list
 * is mapped to registers: integers and pointers take r3 upward and float or double scalars take f1
 * upward, independently. Stubs with an unreadable address, a CPU-context parameter, a non-C++ path
 * or preprocessor-disabled text give no ABI.
 */
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/analysis/native/RuntimeNativeFunctionAbiProvider.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::core::analysis::native {
namespace {

// Builds a NativeSourceFile from a fixture under runtime_snippets: full path, short name, and text
// with comments and literals removed.
NativeSourceFile LoadSnippet(const std::string& name) {
    const auto path = std::filesystem::path(KAVREL_FIXTURES_DIR) / "runtime_snippets" / name;
    return {path.string(), name, NativeSourceParsing::StripCommentsAndLiterals(testing::ReadTextFile(path))};
}

// Copies a register set in its own iteration order, which lists GPRs before FPRs.
std::vector<std::string> Names(const abi::AbiRegisterSet& set) { return {set.begin(), set.end()}; }

TEST(RuntimeNativeFunctionAbiProviderTest, VoidStubsGetTheRegistersOfTheirParameters) {
    const std::vector<NativeSourceFile> files{LoadSnippet("void_stubs.cpp"), LoadSnippet("header_stub.h")};
    const auto abis = RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(files);

    struct Case {
        uint32_t Address;
        std::vector<std::string> Arguments;
        std::vector<std::string> ScalarFloats;
    };
    // Per stub: the full argument set, and the subset of float registers used for scalar float
    // arguments. Example: ints and floats count separately, so a stub with two integers and one
    // float gets r3, r4 and f1.
    const Case cases[] = {
        // uint32_t, float, double, uint32_t*: r3, f1, f2, r4 (a set lists GPRs before FPRs).
        {0x80001000, {"r3", "r4", "f1", "f2"}, {"f1", "f2"}},
        {0x80001010, {"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}, {}},
        {0x80001020,
         {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13"},
         {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13"}},
        {0x80001030, {}, {}},
        {0x80001040, {}, {}},
        {0x80001060, {"r3", "r4", "f1"}, {"f1"}},
        {0x80001070, {"f1"}, {"f1"}},
        {0x8000ABCD, {"r3", "f1"}, {"f1"}},
    };
    for (const Case& c : cases) {
        const auto found = abis.find(c.Address);
        ASSERT_NE(found, abis.end()) << std::hex << c.Address;
        const abi::GuestFunctionAbi& abi = *found->second;
        EXPECT_EQ(Names(abi.ArgumentRegisters()), c.Arguments) << std::hex << c.Address;
        EXPECT_EQ(Names(abi.ScalarFloatArgumentRegisters()), c.ScalarFloats) << std::hex << c.Address;
        // Every ABI derived from a stub's parameter list is exact, not conservative, and does not
        // return a float.
        EXPECT_TRUE(abi.IsExact());
        EXPECT_FALSE(abi.IsConservative());
        EXPECT_FALSE(abi.ReturnsFloat());
    }
    // The stub taking the CPU context, and the one in a header, have no register ABI.
    EXPECT_FALSE(abis.contains(0x80001050));
    EXPECT_FALSE(abis.contains(0x80001100));
    // The count check makes sure no stub other than the listed ones produced an ABI.
    EXPECT_EQ(abis.size(), std::size(cases));
}

TEST(RuntimeNativeFunctionAbiProviderTest, ParameterListsFollowTheGuestCallingConvention) {
    struct Case {
        const char* Parameters;
        std::vector<std::string> Registers;
    };
    // An empty or any-case "void" list gives no registers. Commas nested in template arguments or
    // a function-pointer type do not split parameters, and such parameters count as integers.
    // Pointers and references to float take GPRs. A type is a float only as a whole word, so
    // "floatBits" and "doubled" are integers. An empty slot between commas is skipped.
    const Case cases[] = {
        {"", {}},
        {"  void  ", {}},
        {"VOID", {}},
        {"const float x, std::pair<int, long> p, void (*callback)(float, int), double y",
         {"f1", "r3", "r4", "f2"}},
        {"float* a, const float& b, float c", {"r3", "r4", "f1"}},
        {"uint32_t floatBits, doubled x", {"r3", "r4"}},
        {"int a, , int b", {"r3", "r4"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RuntimeNativeFunctionAbiProvider::InferArgumentRegisters(c.Parameters), c.Registers)
            << c.Parameters;
    }
}

TEST(RuntimeNativeFunctionAbiProviderTest, StubsWithUnreadableAddressesOrContextAreSkipped) {
    // Addresses are read as hex without a prefix. The nine-digit one is too wide, the context stub
    // is skipped, and the #if 0 stub is removed, which leaves only 80000020.
    const NativeSourceFile file{"/runtime/odd.cpp", "odd.cpp",
                                "PPC_NATIVE_OVERRIDE_VOID(123456789, TooWide, (uint32_t a), (a));\n"
                                "PPC_NATIVE_OVERRIDE_VOID(80000010, Ctx, (uint32_t a, CpuContext& ctx), (a, ctx));\n"
                                "PPC_NATIVE_OVERRIDE_VOID(80000020, Fine, (uint32_t a), (a));\n"
                                // Left out by the compiler, so no override.
                                "#if 0\nPPC_NATIVE_OVERRIDE_VOID(80000030, Skipped, (uint32_t a), (a));\n#endif\n"};
    const auto abis = RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(std::span(&file, 1));
    ASSERT_EQ(abis.size(), 1u);
    EXPECT_TRUE(abis.contains(0x80000020));

    // ".CPP" counts as a C++ source; ".cc" does not.
    NativeSourceFile upper = file;
    // Only FullPath changes and the text stays the same, so a different result here depends on the
    // path's extension alone.
    upper.FullPath = "/runtime/ODD.CPP";
    EXPECT_EQ(RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(std::span(&upper, 1)).size(), 1u);
    NativeSourceFile other = file;
    other.FullPath = "/runtime/odd.cc";
    EXPECT_TRUE(RuntimeNativeFunctionAbiProvider::AnalyzeVoidStubAbis(std::span(&other, 1)).empty());
}

}  // namespace
}  // namespace kavrel::core::analysis::native
