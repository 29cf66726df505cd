/*
 * Tests CanonicalIrStore, which maps 32-bit addresses to IR functions kept in encoded form, and
 * CanonicalIrDictionary, which reads a fixed list of addresses through a shared store. The store
 * tests put, replace, remove and read functions. They check that each read returns a fresh copy
 * that is structurally equal to what was put, that a rejected put leaves the old entry in place,
 * and that PayloadBytes equals the sum of the CanonicalIrBinaryCodec encodings. The dictionary
 * tests check key order, decoding on every access, and the two different errors for an address
 * outside the snapshot and for a snapshot address the store no longer holds. A final test drives
 * the store from eight threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Errors.h"
#include "core/translation/CanonicalIrDictionary.h"
#include "core/translation/CanonicalIrStore.h"
#include "support/ErrorAssertions.h"
#include "translation/CanonicalSsaTestFunctions.h"

namespace kavrel::core::translation {
namespace {

using namespace kavrel::core::ir;
using kavrel::testing::ThrownMessage;

// Builds a one-block function holding only a return, so tests can tell stored entries apart by
// Name alone.
IrFunction Named(std::string name) { return testing::OneBlockFunction({IrReturn{}}, std::move(name)); }

TEST(CanonicalSsaStore, PutTryGetRemove) {
    CanonicalIrStore store;
    // Pre-filled so the test proves that a failed TryGet empties the optional instead of leaving
    // the old value behind.
    std::optional<IrFunction> function = Named("stale");
    EXPECT_FALSE(store.TryGet(0x80003100u, function));
    EXPECT_FALSE(function.has_value());

    // Seed 7 with 9 blocks of about 8 guest instructions each gives a function with several
    // blocks, so the round trip covers more than a trivial body.
    const IrFunction original = testing::SsaFunctionGenerator(7).Make(0x80003100u, 9, 8);
    store.Put(0x80003100u, original);
    ASSERT_TRUE(store.TryGet(0x80003100u, function));
    EXPECT_TRUE(IrStructurallyEqual(*function, original));

    store.Remove(0x80003100u);
    store.Remove(0x80003100u);  // absent: no error
    // After the removal, TryGet reports false and resets the optional again.
    EXPECT_FALSE(store.TryGet(0x80003100u, function));
    EXPECT_FALSE(function.has_value());
}

TEST(CanonicalSsaStore, SecondPutReplacesAndFailedPutKeepsTheOld) {
    CanonicalIrStore store;
    store.Put(0x10u, Named("first"));
    // A second Put on the same address replaces the entry; it neither fails nor keeps the first
    // function.
    store.Put(0x10u, Named("second"));
    std::optional<IrFunction> function;
    ASSERT_TRUE(store.TryGet(0x10u, function));
    EXPECT_EQ(function->Name, "second");

    // A function holding an IrResolvedLoad, which Put rejects with InvalidDataError; the entry
    // named "second" and a count of one must survive the failed call.
    const IrFunction lowered{"lowered", "0x80000000",
                             MakeIrBlockList({IrBasicBlock{"0x80000000", MakeIrInstructionList({IrResolvedLoad{}})}})};
    EXPECT_THROW(store.Put(0x10u, lowered), InvalidDataError);
    ASSERT_TRUE(store.TryGet(0x10u, function));
    EXPECT_EQ(function->Name, "second");
    EXPECT_EQ(store.Count(), 1u);
}

TEST(CanonicalSsaStore, EachReaderGetsItsOwnCopy) {
    CanonicalIrStore store;
    store.Put(1u, testing::SsaFunctionGenerator(3).Make(0x80000000u, 4, 4));
    std::optional<IrFunction> a;
    std::optional<IrFunction> b;
    ASSERT_TRUE(store.TryGet(1u, a));
    ASSERT_TRUE(store.TryGet(1u, b));
    EXPECT_TRUE(IrStructurallyEqual(*a, *b));
    // Different block-list pointers show that each TryGet builds its own function, so one reader
    // cannot see changes another reader makes to its copy.
    EXPECT_NE(a->Blocks.get(), b->Blocks.get());
    // The instruction list of every block is also separate, so the copy goes at least that deep.
    for (std::size_t i = 0; i < a->Blocks->size(); ++i) {
        EXPECT_NE((*a->Blocks)[i].Instructions.get(), (*b->Blocks)[i].Instructions.get());
    }
}

// Payloads share slabs: many small ones fill several, a large one gets its own, and replacing one
// leaves the others and the copy a reader already holds intact.
TEST(CanonicalSsaStore, ManyPayloadsRoundTripAcrossSlabs) {
    CanonicalIrStore store;
    std::vector<IrFunction> functions;
    std::size_t bytes = 0;
    std::size_t largest = 0;
    for (std::uint32_t i = 0; i < 400; ++i) {
        // Every 97th index (0, 97, 194, 291, 388) gets 400 blocks and the rest get 2 to 14 blocks,
        // so a few payloads are far larger than the others.
        const int blocks = i % 97 == 0 ? 400 : 2 + static_cast<int>(i % 13);
        functions.push_back(testing::SsaFunctionGenerator(i).Make(0x80000000u + i * 0x100u, blocks, 12));
        // The expected byte total is summed from the codec's own encoding of each function, and
        // the store's PayloadBytes must match it exactly.
        const std::size_t size = CanonicalIrBinaryCodec::Encode(functions.back()).size();
        bytes += size;
        largest = std::max(largest, size);
        store.Put(i, functions.back());
    }
    // Checks the test's premise: more than 3 MiB in total and at least one payload above 64 KiB,
    // so both the several-slab case and the oversize case really occur.
    ASSERT_GT(bytes, std::size_t{3} << 20);
    ASSERT_GT(largest, std::size_t{1} << 16);
    EXPECT_EQ(store.Count(), functions.size());
    EXPECT_EQ(store.PayloadBytes(), bytes);

    // A copy taken before the replacement must still equal the old function afterwards, which the
    // final check confirms.
    std::optional<IrFunction> held;
    ASSERT_TRUE(store.TryGet(7u, held));
    // Replacing 7 and removing 8 disturbs two neighbouring entries; every other index must still
    // decode to the function it was given.
    store.Put(7u, Named("replaced"));
    store.Remove(8u);
    for (std::uint32_t i = 0; i < functions.size(); ++i) {
        std::optional<IrFunction> function;
        // TryGet must succeed for every index except the removed 8; streaming i names the failing
        // index in the output.
        ASSERT_EQ(store.TryGet(i, function), i != 8u) << i;
        if (i == 7u) {
            EXPECT_EQ(function->Name, "replaced");
        } else if (i != 8u) {
            EXPECT_TRUE(IrStructurallyEqual(*function, functions[i])) << i;
        }
    }
    EXPECT_TRUE(IrStructurallyEqual(*held, functions[7]));
}

// ---- Snapshot dictionary ---------------------------------------------------------------------

TEST(CanonicalSsaDictionary, EmptySnapshot) {
    auto store = std::make_shared<CanonicalIrStore>();
    store->Put(5u, Named("held"));
    // The store holds address 5 but the snapshot list is empty, so the dictionary must expose
    // nothing, even for keys the store has.
    const CanonicalIrDictionary dictionary(store, {});
    EXPECT_EQ(dictionary.Count(), 0u);
    EXPECT_TRUE(dictionary.Keys().empty());
    EXPECT_EQ(dictionary.Values().begin(), dictionary.Values().end());
    EXPECT_EQ(dictionary.begin(), dictionary.end());
    // Zero, a stored address and the largest 32-bit address all miss, and the message writes each
    // one as eight hex digits after "0x".
    for (std::uint32_t address : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(dictionary.ContainsKey(address));
        std::string expected = "Address 0x" + FormatHex8(address) + " is outside the canonical SSA snapshot.";
        EXPECT_EQ(ThrownMessage<KeyNotFoundError>([&] { (void)dictionary[address]; }), expected);
    }
}

TEST(CanonicalSsaDictionary, KeepsTheGivenOrderAndDecodesOnEveryAccess) {
    auto store = std::make_shared<CanonicalIrStore>();
    store->Put(0x80003000u, Named("high"));
    store->Put(0x80001000u, Named("low"));
    // The keys are given in descending order, and the dictionary must keep that order rather than
    // sort them.
    const std::vector<std::uint32_t> addresses = {0x80003000u, 0x80001000u};
    const CanonicalIrDictionary dictionary(store, addresses);
    EXPECT_EQ(std::vector<std::uint32_t>(dictionary.Keys().begin(), dictionary.Keys().end()), addresses);

    std::vector<std::string> names;
    // Range-for over the dictionary yields address/function pairs in key order, decoding each
    // function as it goes.
    for (const auto& [address, function] : dictionary) {
        names.push_back(FormatHex8(address) + "=" + function.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"80003000=high", "80001000=low"}));

    // Values reflect the store at the moment of each enumeration.
    store->Put(0x80001000u, Named("low2"));
    names.clear();
    for (const IrFunction& function : dictionary.Values()) {
        names.push_back(function.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"high", "low2"}));
    // Two lookups of the same key return functions with different block lists, which shows that
    // operator[] decodes a fresh copy each time.
    EXPECT_NE(dictionary[0x80003000u].Blocks.get(), dictionary[0x80003000u].Blocks.get());
}

TEST(CanonicalSsaDictionary, SnapshotAndStoreDisagree) {
    auto store = std::make_shared<CanonicalIrStore>();
    store->Put(1u, Named("one"));
    store->Put(2u, Named("two"));
    const std::vector<std::uint32_t> addresses = {1u};
    // The snapshot covers only address 1, while the store holds both 1 and 2.
    const CanonicalIrDictionary dictionary(store, addresses);

    // Outside the snapshot fails even though the store holds it.
    EXPECT_EQ(ThrownMessage<KeyNotFoundError>([&] { (void)dictionary.At(2u); }),
              "Address 0x00000002 is outside the canonical SSA snapshot.");
    // Pre-filled to show that TryGetValue also resets the optional when the key lies outside the
    // snapshot.
    std::optional<IrFunction> function = Named("stale");
    EXPECT_FALSE(dictionary.TryGetValue(2u, function));
    EXPECT_FALSE(function.has_value());

    // Once 1 leaves the store it is still in the snapshot, so ContainsKey still reports it.
    // Reading it through operator[] or TryGetValue throws InvalidOperationError, not the
    // KeyNotFoundError used for addresses outside the snapshot.
    store->Remove(1u);
    EXPECT_TRUE(dictionary.ContainsKey(1u));
    const std::string missing = "Missing canonical SSA for snapshot address 0x00000001.";
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { (void)dictionary[1u]; }), missing);
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { dictionary.TryGetValue(1u, function); }), missing);
}

TEST(CanonicalSsaDictionary, ConstructionErrors) {
    auto store = std::make_shared<CanonicalIrStore>();
    // Address 3 appears twice, which construction rejects with ArgumentError; a null store gives
    // ArgumentNullError naming the 'provider' parameter.
    const std::vector<std::uint32_t> repeated = {3u, 4u, 3u};
    EXPECT_EQ(ThrownMessage<ArgumentError>([&] { CanonicalIrDictionary(store, repeated); }),
              "Canonical IR addresses must be unique. (Parameter 'addresses')");
    EXPECT_EQ(ThrownMessage<ArgumentNullError>([&] { CanonicalIrDictionary(nullptr, std::vector<std::uint32_t>{}); }),
              "Value cannot be null. (Parameter 'provider')");
}

// ---- Concurrency -----------------------------------------------------------------------------

// Writers put numbered versions of a few functions and remove them again while readers decode;
// every function a reader sees must be exactly one of the versions put under that address.
TEST(CanonicalSsaStore, ConcurrentPutRemoveTryGet) {
    constexpr int Addresses = 8;
    constexpr int Versions = 4;
    // Four prebuilt versions for each of eight addresses. Threads only read these, and a decoded
    // result that mixes two writes would match none of them.
    std::vector<std::vector<IrFunction>> versions(Addresses);
    for (int a = 0; a < Addresses; ++a) {
        for (int v = 0; v < Versions; ++v) {
            versions[a].push_back(
                testing::SsaFunctionGenerator(static_cast<std::uint64_t>(a * Versions + v)).Make(0x80000000u + a * 0x100, 3, 4));
        }
    }
    CanonicalIrStore store;
    std::atomic<int> bad{0};
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread seeds its own 32-bit linear congruential state from its index, so the
            // eight threads follow different sequences of operations.
            std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(t + 1);
            for (int i = 0; i < 1500; ++i) {
                state = state * 1664525u + 1013904223u;
                const int a = static_cast<int>((state >> 8) % Addresses);
                const std::uint32_t address = static_cast<std::uint32_t>(a);
                // Bits from 8 upward choose the address and bits from 20 upward choose the
                // operation. Value 0 removes (1 in 8), 1 and 2 put (2 in 8), and 3 to 7 read (5 in
                // 8), so reads dominate.
                const int op = static_cast<int>((state >> 20) % 8);
                if (op == 0) {
                    store.Remove(address);
                } else if (op <= 2) {
                    // Bits from 24 upward choose which of the four versions to write.
                    store.Put(address, versions[a][static_cast<std::size_t>((state >> 24) % Versions)]);
                } else {
                    std::optional<IrFunction> function;
                    if (store.TryGet(address, function)) {
                        // Relaxed counters are enough here, because they are read only after every
                        // thread has been joined.
                        hits.fetch_add(1, std::memory_order_relaxed);
                        bool known = false;
                        for (const IrFunction& candidate : versions[a]) {
                            known = known || IrStructurallyEqual(candidate, *function);
                        }
                        if (!known) {
                            bad.fetch_add(1, std::memory_order_relaxed);
                        }
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad.load(), 0);
    // hits > 0 shows that reads did find entries, so bad == 0 is not met by default; Count can be
    // at most the eight addresses used.
    EXPECT_GT(hits.load(), 0);
    EXPECT_LE(store.Count(), static_cast<std::size_t>(Addresses));
}

}  // namespace
}  // namespace kavrel::core::translation
