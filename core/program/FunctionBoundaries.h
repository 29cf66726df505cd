#pragma once

// Extents of discovered functions and the interval tests that find functions which swallowed the
// start of another one. The walk of a function stops at known entries, but entries found later can
// lie inside a function discovered earlier; these tests decide which functions to discover again
// and which entries the metadata reports as interior to another translation.

#include "core/translation/FunctionDiscoveryResult.h"

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

namespace kavrel::core::program {

class FunctionBoundaries {
public:
    FunctionBoundaries() = delete;

    // One past the highest decoded instruction (OverflowError for one at 0xFFFFFFFC); the entry
    // itself without instructions.
    static std::uint32_t GetFunctionInstructionEnd(const core::translation::FunctionDiscoveryResult& discovery);
    // [start, end) pairs, ascending and disjoint, covering exactly the decoded instruction slots.
    static std::vector<std::uint32_t> CoalesceInstructionRanges(
        const core::translation::FunctionDiscoveryResult& discovery);
    static std::vector<std::uint32_t> CoalesceInstructionRanges(std::vector<std::uint32_t> addresses);
    // True when some 4-aligned new entry other than `entry` lies inside one of the ranges.
    static bool CoversInteriorInstruction(std::span<const std::uint32_t> ranges, std::uint32_t entry,
                                          std::span<const std::uint32_t> sortedNew);
    // True when some known entry e has start < e < end.
    static bool ContainsInteriorBoundary(std::uint32_t start, std::uint32_t end, std::span<const std::uint32_t> sortedKnown);
    // The entries that lie inside another entry's ranges.
    static std::set<std::uint32_t> ComputeInteriorEntryPoints(
        const std::map<std::uint32_t, std::vector<std::uint32_t>>& rangesByEntry);
};

}  // namespace kavrel::core::program
