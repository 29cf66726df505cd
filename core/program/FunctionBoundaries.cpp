/*
 * Turns one discovered function's decoded instructions into an end address and into ascending
 * [start, end) pairs of 4-byte slots, then tests those pairs against sets of function entries. The
 * pairs from CoalesceInstructionRanges feed both interval tests: CoversInteriorInstruction finds
 * new entries inside one function's slots, and ComputeInteriorEntryPoints collects every entry
 * lying inside another entry's slots. Each span passed in must already be sorted, because the
 * lookups use binary search.
 */
#include "core/program/FunctionBoundaries.h"

#include <algorithm>

namespace kavrel::core::program {

std::uint32_t FunctionBoundaries::GetFunctionInstructionEnd(const core::translation::FunctionDiscoveryResult& discovery) {
    std::uint32_t end = discovery.EntryPoint;
    bool any = false;
    for (const auto& instruction : *discovery.Instructions) {
        const std::uint32_t instructionEnd = instruction.EndAddress();
        // The first instruction always sets the end, even one below the entry; later ones only
        // raise it.
        if (!any || instructionEnd > end) end = instructionEnd;
        any = true;
    }
    return end;
}

std::vector<std::uint32_t> FunctionBoundaries::CoalesceInstructionRanges(
    const core::translation::FunctionDiscoveryResult& discovery) {
    std::vector<std::uint32_t> addresses;
    addresses.reserve(discovery.Instructions->size());
    for (const auto& instruction : *discovery.Instructions) addresses.push_back(instruction.Address);
    return CoalesceInstructionRanges(std::move(addresses));
}

std::vector<std::uint32_t> FunctionBoundaries::CoalesceInstructionRanges(std::vector<std::uint32_t> addresses) {
    std::sort(addresses.begin(), addresses.end());
    // Without removing duplicates, a repeated address would start a second, overlapping pair,
    // since the last pair already ends past it.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::vector<std::uint32_t> ranges;
    for (const std::uint32_t address : addresses) {
        // An instruction at 0xFFFFFFFC cannot be decoded (its end overflows), so +4 never wraps here.
        const std::uint32_t end = address + 4u;
        // Example: 0x10, 0x14, 0x1C give [0x10, 0x18) and [0x1C, 0x20), because 0x14 begins where
        // the first pair ends.
        if (!ranges.empty() && ranges.back() == address) {
            ranges.back() = end;
        } else {
            ranges.push_back(address);
            ranges.push_back(end);
        }
    }
    return ranges;
}

bool FunctionBoundaries::CoversInteriorInstruction(std::span<const std::uint32_t> ranges, std::uint32_t entry,
                                                   std::span<const std::uint32_t> sortedNew) {
    for (std::size_t k = 0; k + 1 < ranges.size(); k += 2) {
        const std::uint32_t start = ranges[k];
        const std::uint32_t end = ranges[k + 1];
        // The scan starts at the first new entry at or after the pair's start. The function's own
        // entry and any unaligned address never count.
        for (auto j = std::lower_bound(sortedNew.begin(), sortedNew.end(), start); j != sortedNew.end() && *j < end; ++j) {
            if (*j != entry && (*j & 3u) == 0) return true;
        }
    }
    return false;
}

bool FunctionBoundaries::ContainsInteriorBoundary(std::uint32_t start, std::uint32_t end,
                                                  std::span<const std::uint32_t> sortedKnown) {
    // upper_bound skips an entry equal to start, so both bounds are strict.
    const auto j = std::upper_bound(sortedKnown.begin(), sortedKnown.end(), start);
    return j != sortedKnown.end() && *j < end;
}

std::set<std::uint32_t> FunctionBoundaries::ComputeInteriorEntryPoints(
    const std::map<std::uint32_t, std::vector<std::uint32_t>>& rangesByEntry) {
    std::set<std::uint32_t> interior;
    for (const auto& [entry, ranges] : rangesByEntry) {
        for (std::size_t k = 0; k + 1 < ranges.size(); k += 2) {
            // Each pair scans the map's keys from its start up to its end, skipping the owner. The
            // set keeps an entry found in several functions only once.
            for (auto key = rangesByEntry.lower_bound(ranges[k]); key != rangesByEntry.end() && key->first < ranges[k + 1];
                 ++key) {
                if (key->first != entry) interior.insert(key->first);
            }
        }
    }
    return interior;
}

}  // namespace kavrel::core::program
