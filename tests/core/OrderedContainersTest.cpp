/*
 * Tests the insertion-ordered containers and AddUnique. Iteration follows first insertion:
 * replacing a value keeps its position, while erasing and re-adding moves the key to the end. The
 * case-insensitive map and set keep the first spelling, while the ordinal set is case-sensitive.
 * AddUnique throws DuplicateKeyError naming the key passed in.
 */
#include "core/OrderedContainers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::core {
namespace {

// Collects the keys in iteration order, converting each to std::string, so the same helper serves
// map and set-like key types that convert to a string.
template <typename Map>
std::vector<std::string> Keys(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(std::string(entry.first));
    return keys;
}

TEST(OrderedContainers, MapKeepsInsertionOrderThroughReplaceAndErase) {
    OrderedMap<uint32_t, std::string> map;
    for (uint32_t key : {0x80003100u, 0x80000000u, 0x80009000u, 0x80001000u}) map[key] = "f";
    map[0x80000000u] = "replaced";  // keeps its position
    map.erase(0x80009000u);         // order-preserving erase
    map[0x80009000u] = "again";     // re-added at the end
    std::vector<uint32_t> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    // Trace: the keys were inserted as A, B, C, D; replacing B keeps its slot, and erasing C then
    // re-adding it gives A, B, D, C.
    EXPECT_EQ(keys, (std::vector<uint32_t>{0x80003100u, 0x80000000u, 0x80001000u, 0x80009000u}));
    EXPECT_EQ(map.at(0x80000000u), "replaced");
}

TEST(OrderedContainers, IgnoreCaseMapKeepsTheFirstSpelling) {
    IgnoreCaseOrderedMap<int> map;
    map["Zeta"] = 1;
    map["alpha"] = 2;
    map["ZETA"] = 3;
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(Keys(map), (std::vector<std::string>{"Zeta", "alpha"}));
    // A lookup in any case finds the entry, and its value is 3 from the "ZETA" write, while the
    // stored key still reads "Zeta".
    EXPECT_EQ(map.at("zeta"), 3);
    EXPECT_NE(map.find(std::string_view("ALPHA")), map.end());  // heterogeneous lookup

    IgnoreCaseOrderedSet set;
    set.insert("Foo");
    set.insert("fOO");
    set.insert("bar");
    EXPECT_EQ(set.size(), 2u);
    // "fOO" matched "Foo" and was not added, so the first spelling stays first.
    EXPECT_EQ(*set.begin(), "Foo");
    EXPECT_EQ(set.count("BAR"), 1u);

    OrdinalOrderedSet ordinal;
    ordinal.insert("Foo");
    ordinal.insert("foo");
    // The ordinal set compares exactly, so "Foo" and "foo" are two entries.
    EXPECT_EQ(ordinal.size(), 2u);
    EXPECT_EQ(ordinal.count(std::string_view("Foo")), 1u);
}

TEST(OrderedContainers, AddUniqueRejectsDuplicates) {
    OrderedMap<uint32_t, int> byAddress;
    AddUnique(byAddress, 2147496192u, 1);
    try {
        AddUnique(byAddress, 2147496192u, 2);
        FAIL() << "duplicate accepted";
    } catch (const DuplicateKeyError& e) {
        // The integer key is printed in decimal in the message.
        EXPECT_STREQ(e.what(), "An item with the same key has already been added. Key: 2147496192");
    }
    IgnoreCaseOrderedMap<int> byName;
    AddUnique(byName, std::string("Main"), 1);
    try {
        AddUnique(byName, std::string("MAIN"), 2);
        FAIL() << "duplicate accepted";
    } catch (const DuplicateKeyError& e) {
        // Names the key being added, as a dictionary's Add does, not the spelling already stored.
        EXPECT_STREQ(e.what(), "An item with the same key has already been added. Key: MAIN");
    }
    // The rejected add leaves the first value in place, so the stored value is still 1.
    EXPECT_EQ(byName.at("main"), 1);
}

}  // namespace
}  // namespace kavrel::core
