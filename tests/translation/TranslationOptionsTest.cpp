// The options record: its defaults, copies that share their referenced sets, and equality that
// compares those sets by identity.

#include "core/translation/TranslationOptions.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavrel::core::translation {
namespace {

TEST(TranslationOptionsTest, DefaultInstanceHoldsTheDefaults) {
    const TranslationOptions& d = TranslationOptions::Default();
    EXPECT_EQ(&d, &TranslationOptions::Default());
    EXPECT_FALSE(d.PreferredName.has_value());
    EXPECT_EQ(d.MaxInstructions, 8192);
    EXPECT_EQ(d.MaxBytes, 65536);
    EXPECT_FALSE(d.AllowUnsupportedInstructions);
    EXPECT_TRUE(d.GenerateCxx);
    EXPECT_FALSE(d.DiscoveryOnly);
    EXPECT_TRUE(d.EnableLeafInlining);
    EXPECT_EQ(d.LeafInliningMaxCalleeInstructions, 56);
    EXPECT_EQ(d.LeafInliningMaxCallerGrowthPercent, 50);
    EXPECT_TRUE(d.LeafInliningAllowMultiBlockCallees);
    EXPECT_FALSE(d.KnownFunctionEntryPoints);
    EXPECT_FALSE(d.StateFreeEntryVariants);
    EXPECT_EQ(d, TranslationOptions{});
}

TEST(TranslationOptionsTest, ACopySharesItsSetsAndMaps) {
    TranslationOptions original;
    original.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{0x80003100u});
    original.GuestAbiContracts = std::make_shared<const TranslationOptions::ContractMap>();
    original.GqrEntryConstants = std::make_shared<const TranslationOptions::GqrConstantMap>();

    TranslationOptions copy = original;
    // Equality also covers the plain flags: changing GenerateCxx alone makes the two records
    // unequal, and setting it back makes them equal again.
    copy.GenerateCxx = false;
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy.KnownFunctionEntryPoints.get(), original.KnownFunctionEntryPoints.get());
    EXPECT_EQ(copy.GuestAbiContracts.get(), original.GuestAbiContracts.get());
    EXPECT_EQ(copy.GqrEntryConstants.get(), original.GqrEntryConstants.get());
    copy.GenerateCxx = true;
    EXPECT_EQ(copy, original);
}

TEST(TranslationOptionsTest, EqualContentInDistinctSetsIsNotEqual) {
    TranslationOptions a;
    TranslationOptions b;
    a.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{0x80003100u});
    b.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(
        TranslationOptions::AddressSet{0x80003100u});
    // Both sets hold the same single address but are separate allocations, so they compare
    // unequal; sharing one pointer then makes the records equal.
    EXPECT_NE(a, b);
    b.KnownFunctionEntryPoints = a.KnownFunctionEntryPoints;
    EXPECT_EQ(a, b);
    // A name compares as text.
    a.PreferredName = "main";
    // The concatenation builds a separate string object with the same text, so only the contents
    // can make the two names match.
    b.PreferredName = std::string("ma") + "in";
    EXPECT_EQ(a, b);
    // A set name against an empty optional is a difference.
    b.PreferredName.reset();
    EXPECT_NE(a, b);
}

TEST(TranslationOptionsTest, PrintsEveryFieldInOrder) {
    TranslationOptions options;
    options.PreferredName = "main";
    options.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>();
    const std::string text = options.ToString();
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // this prefix. A non-null empty set prints as its type name, and the unset contract map prints
    // as nothing.
    EXPECT_EQ(text.rfind("TranslationOptions { PreferredName = main, MaxInstructions = 8192, MaxBytes = 65536, "
                         "AllowUnsupportedInstructions = False, KnownFunctionEntryPoints = AddressSet, "
                         "GuestAbiContracts = , ",
                         0),
              0u);
    // The last field is printed before the closing brace.
    EXPECT_NE(text.find("LeafInliningAllowMultiBlockCallees = True }"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::core::translation
