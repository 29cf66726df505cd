// The boundary probe log keeps each address once in first-recorded order, whether it is still
// searched directly or has grown a hash index, and is still valid exactly while none of its
// addresses is a known entry. Recorded sequences are checked against a plain first-occurrence
// filter written here.

#include "core/disassembly/BoundaryProbeLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::core::disassembly {
namespace {

std::vector<uint32_t> FirstOccurrences(const std::vector<uint32_t>& sequence) {
    std::vector<uint32_t> kept;
    for (const uint32_t address : sequence) {
        if (std::find(kept.begin(), kept.end(), address) == kept.end()) kept.push_back(address);
    }
    return kept;
}

std::vector<uint32_t> Recorded(const BoundaryProbeLog& log) {
    return {log.Addresses().begin(), log.Addresses().end()};
}

// Sequences around the length where the log starts indexing (16 distinct addresses): repeats
// before, at and after that point, and repeats of the first and last address recorded.
std::vector<std::pair<std::string, std::vector<uint32_t>>> Sequences() {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> cases{
        {"empty", {}},
        {"one", {0x80001000}},
        {"repeats while short", {8, 4, 8, 8, 0, 4, 0xFFFFFFFC}},
    };
    for (const uint32_t distinct : {15u, 16u, 17u, 40u}) {
        std::vector<uint32_t> sequence;
        for (uint32_t i = 0; i < distinct; ++i) {
            // Descending, so that first-recorded order is not sorted order.
            sequence.push_back(0x80100000u - 4u * i);
            // Every third address again at once, and every address again a few steps later.
            if (i % 3 == 0) sequence.push_back(0x80100000u - 4u * i);
            if (i >= 4) sequence.push_back(0x80100000u - 4u * (i - 4));
        }
        sequence.push_back(0x80100000u);
        sequence.push_back(0x80100000u - 4u * (distinct - 1));
        cases.emplace_back(std::to_string(distinct) + " distinct with repeats", std::move(sequence));
    }
    return cases;
}

TEST(BoundaryProbeLogTest, EachAddressOnceInFirstRecordedOrder) {
    for (const auto& [name, sequence] : Sequences()) {
        SCOPED_TRACE(name);
        BoundaryProbeLog log;
        for (const uint32_t address : sequence) log.RecordAbsent(address);
        const std::vector<uint32_t> expected = FirstOccurrences(sequence);
        EXPECT_EQ(Recorded(log), expected);

        // Copies and moves keep the list and still reject repeats.
        BoundaryProbeLog copy = log;
        BoundaryProbeLog moved = std::move(log);
        for (BoundaryProbeLog* other : {&copy, &moved}) {
            for (const uint32_t address : sequence) other->RecordAbsent(address);
            other->RecordAbsent(0x12345678);
            std::vector<uint32_t> grown = expected;
            grown.push_back(0x12345678);
            EXPECT_EQ(Recorded(*other), grown);
        }
    }
}

TEST(BoundaryProbeLogTest, ValidWhileNoRecordedAddressIsAKnownEntry) {
    for (const auto& [name, sequence] : Sequences()) {
        SCOPED_TRACE(name);
        BoundaryProbeLog log;
        for (const uint32_t address : sequence) log.RecordAbsent(address);
        EXPECT_TRUE(log.IsStillValid(KnownEntryView{}));
        const std::set<uint32_t> unrelated{0x80000000, 0x12345678};
        EXPECT_TRUE(log.IsStillValid(&unrelated));
        // Any one recorded address becoming known invalidates the log.
        for (const uint32_t address : FirstOccurrences(sequence)) {
            const std::set<uint32_t> known{0x80000000, address};
            EXPECT_FALSE(log.IsStillValid(&known)) << std::hex << address;
        }
    }
}

}  // namespace
}  // namespace kavrel::core::disassembly
