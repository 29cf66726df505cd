/*
 * Tests the guest-function ABI value and its providers: register sets normalise names, a
 * paired-float return counts as a float return, one shared conservative Empty ABI, the
 * runtime-native provider's address spellings, the composite provider's fallback, and building a
 * native provider from an index. Lookups return a bool and set an out shared_ptr; on every miss
 * checked here that pointer is GuestFunctionAbi::Empty(), never null.
 */
#include "core/Errors.h"
#include "core/analysis/abi/CompositeGuestFunctionAbiProvider.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/analysis/abi/GuestFunctionAbi.h"
#include "core/analysis/native/RuntimeNativeFunctionAbiProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::core::analysis::abi {
namespace {

// Copies the set in its own iteration order, which the expected vectors fix exactly.
std::vector<std::string> Names(const AbiRegisterSet& set) { return {set.begin(), set.end()}; }

TEST(GuestFunctionAbiTest, RegisterSetsDropSuffixesAndBlanksAndIgnoreCase) {
    // "f1_2" loses its suffix, blank " " and "" are dropped, and "F3"/"f3" become one entry
    // spelled "F3"; the argument list likewise merges "r3" with "r3_7", leaving three registers,
    // and lookups ignore case and suffixes.
    const GuestFunctionAbi abi({"f1_2", " ", "F3", "f3", ""}, false, false, {"r3", "r3_7", "F3", "f1"}, true, false);
    EXPECT_EQ(Names(abi.ScalarFloatArgumentRegisters()), (std::vector<std::string>{"f1", "F3"}));
    EXPECT_EQ(Names(abi.ArgumentRegisters()), (std::vector<std::string>{"r3", "f1", "F3"}));
    EXPECT_TRUE(abi.TakesScalarFloatArgument("f3"));
    EXPECT_TRUE(abi.TakesScalarFloatArgument("f3_12"));
    EXPECT_TRUE(abi.TakesArgument("R3"));
    EXPECT_FALSE(abi.TakesArgument("r4"));
    EXPECT_TRUE(abi.IsExact());
    EXPECT_FALSE(abi.IsConservative());
}

TEST(GuestFunctionAbiTest, PairedScalarReturnImpliesFloatReturn) {
    // The second flag alone gives ReturnsFloat, and the third (paired scalar) alone gives it too.
    EXPECT_TRUE(GuestFunctionAbi({}, true, false, {}, false, true).ReturnsFloat());
    EXPECT_FALSE(GuestFunctionAbi({}, false, false, {}, false, true).ReturnsFloat());
    EXPECT_TRUE(GuestFunctionAbi({}, false, true, {}, false, true).ReturnsFloat());
}

TEST(GuestFunctionAbiTest, EmptyIsOneSharedConservativeAbi) {
    const auto& empty = GuestFunctionAbi::Empty();
    // Each call returns the same object, so identity comparisons against Empty() are meaningful.
    EXPECT_EQ(empty.get(), GuestFunctionAbi::Empty().get());
    EXPECT_TRUE(empty->ArgumentRegisters().empty());
    EXPECT_TRUE(empty->ScalarFloatArgumentRegisters().empty());
    EXPECT_FALSE(empty->ReturnsFloat());
    EXPECT_FALSE(empty->ReturnsPairedScalarFloat());
    EXPECT_FALSE(empty->IsExact());
    EXPECT_TRUE(empty->IsConservative());
}

// One address, 0x8000ABCD, maps to an exact ABI taking r3 and f1.
std::shared_ptr<const native::RuntimeNativeFunctionAbiProvider> NativeProvider() {
    native::RuntimeNativeFunctionAbiProvider::AbiMap abis;
    abis.emplace(0x8000ABCDu,
                 std::make_shared<const GuestFunctionAbi>(std::vector<std::string>{"f1"}, false, false,
                                                          std::vector<std::string>{"r3", "f1"}, true, false));
    return std::make_shared<const native::RuntimeNativeFunctionAbiProvider>(abis);
}

TEST(GuestFunctionAbiProviderTest, NativeProviderFindsAddressesInEveryTargetSpelling) {
    const auto provider = NativeProvider();
    struct Case {
        const char* Target;
        bool Found;
    };
    // Matches need a 0x or func_ prefix in either case, hex digits in either case, with outer
    // spaces trimmed; bare hex, the next address and an empty target miss.
    const Case cases[] = {
        {"0x8000ABCD", true}, {"0x8000abcd", true}, {"func_8000ABCD", true}, {"FUNC_8000ABCD", true},
        {" 0x8000ABCD ", true}, {"8000ABCD", false},  {"0x8000ABCE", false},   {"", false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<const GuestFunctionAbi> abi;
        EXPECT_EQ(provider->TryGetGuestFunctionAbi(c.Target, abi), c.Found) << c.Target;
        // Checked for hits and misses alike: the out pointer is set even when nothing is found.
        ASSERT_NE(abi, nullptr) << c.Target;
        if (c.Found) {
            EXPECT_TRUE(abi->TakesArgument("r3")) << c.Target;
        }
    }
}

TEST(GuestFunctionAbiProviderTest, CompositeSkipsNullProvidersAndFallsBackToEmpty) {
    const auto native = NativeProvider();
    // The null entry is dropped at construction, leaving only the native provider.
    const CompositeGuestFunctionAbiProvider composite({nullptr, native});
    EXPECT_EQ(composite.Providers().size(), 1u);
    std::shared_ptr<const GuestFunctionAbi> fromComposite;
    std::shared_ptr<const GuestFunctionAbi> fromNative;
    ASSERT_TRUE(composite.TryGetGuestFunctionAbi("0x8000ABCD", fromComposite));
    ASSERT_TRUE(native->TryGetGuestFunctionAbi("0x8000ABCD", fromNative));
    // The composite hands back the very object the native provider holds, not a copy.
    EXPECT_EQ(fromComposite.get(), fromNative.get());
    EXPECT_FALSE(composite.TryGetGuestFunctionAbi("0x80000000", fromComposite));
    // The miss overwrites the ABI found by the earlier call with Empty().
    EXPECT_EQ(fromComposite.get(), GuestFunctionAbi::Empty().get());

    const CompositeGuestFunctionAbiProvider none({});
    std::shared_ptr<const GuestFunctionAbi> abi;
    EXPECT_FALSE(none.TryGetGuestFunctionAbi("0x8000ABCD", abi));
    EXPECT_EQ(abi.get(), GuestFunctionAbi::Empty().get());

    EXPECT_FALSE(EmptyGuestFunctionAbiProvider::Instance()->TryGetGuestFunctionAbi("0x8000ABCD", abi));
    EXPECT_EQ(abi.get(), GuestFunctionAbi::Empty().get());
}

TEST(GuestFunctionAbiProviderTest, FromIndexKeepsOnlyTheChosenAddresses) {
    native::RuntimeNativeIndex index;
    // Only 0x80001000 is chosen, so 0x80002000 misses later even though the index lists it; the
    // hit is an exact ABI that reports no float return.
    index.VoidStubAbis = {
        {0x80001000, {"f1", "r3"}, {"f1"}},
        {0x80002000, {"r3"}, {}},
    };
    const auto provider =
        native::RuntimeNativeFunctionAbiProvider::FromIndex(index, {0x80001000}, "runtime/native-index.json");
    std::shared_ptr<const GuestFunctionAbi> abi;
    ASSERT_TRUE(provider->TryGetGuestFunctionAbi("func_80001000", abi));
    EXPECT_TRUE(abi->IsExact());
    EXPECT_FALSE(abi->IsConservative());
    EXPECT_FALSE(abi->ReturnsFloat());
    EXPECT_TRUE(abi->TakesScalarFloatArgument("f1"));
    EXPECT_TRUE(abi->TakesArgument("r3"));
    EXPECT_FALSE(provider->TryGetGuestFunctionAbi("func_80002000", abi));
}

TEST(GuestFunctionAbiProviderTest, FromIndexRejectsTwoEntriesForOneAddressNamingTheIndex) {
    native::RuntimeNativeIndex index;
    index.VoidStubAbis = {
        {0x80001000, {"r3"}, {}},
        {0x80001000, {"r4"}, {}},
    };
    try {
        (void)native::RuntimeNativeFunctionAbiProvider::FromIndex(index, {0x80001000}, "runtime/native-index.json");
        FAIL() << "expected an invalid-data error";
    } catch (const InvalidDataError& error) {
        // The message names the index path and the address as "0x" plus eight upper-case hex
        // digits.
        EXPECT_STREQ(error.what(),
                     "The native index runtime/native-index.json lists more than one void-stub ABI for 0x80001000.");
    }
    // Duplicates outside the chosen addresses do not matter.
    EXPECT_NO_THROW((void)native::RuntimeNativeFunctionAbiProvider::FromIndex(index, {0x80002000}, "x"));
}

}  // namespace
}  // namespace kavrel::core::analysis::abi
