#pragma once

#include "core/disassembly/KnownEntryView.h"

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace kavrel::core::disassembly {

// The addresses that one function walk (and the IR building that follows it) tested against the
// known function entries and found absent. A cached walk stays trustworthy only while none of them
// has become a known entry: had it been one, the walk would have stopped there (a tail call).
//
// Each address is held once, in the order first recorded. Not synchronised: it belongs to the one
// walk that fills it and is only read afterwards.
//
// Every walk and every probe makes one log and the leaf-candidate memo keeps one per callee, and
// most hold a handful of addresses or none: a plain list, searched directly while short (an empty
// log allocates nothing, a moved one nothing either), with a hash index only for a long one.
class BoundaryProbeLog {
public:
    // Appends the address unless the log already holds it.
    void RecordAbsent(uint32_t address);

    // True when nothing was recorded or no set is given; otherwise false as soon as one recorded
    // address (in recorded order) is a known entry now.
    bool IsStillValid(KnownEntryView knownFunctionEntryPoints) const;

    // The recorded addresses, in the order first recorded.
    std::span<const uint32_t> Addresses() const noexcept { return addresses_; }

private:
    // Up to this many addresses a linear search is cheaper than hashing.
    static constexpr std::size_t IndexedFrom = 16;

    std::vector<uint32_t> addresses_;
    // Every recorded address once the log has grown past IndexedFrom; empty before.
    std::unordered_set<uint32_t> index_;
};

}  // namespace kavrel::core::disassembly
