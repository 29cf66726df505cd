#pragma once

#include "core/OrderedContainers.h"
#include "core/disassembly/KnownEntryView.h"

#include <cstdint>

namespace kavrel::core::disassembly {

// The addresses that one function walk (and the IR building that follows it) tested against the
// known function entries and found absent. A cached walk stays trustworthy only while none of them
// has become a known entry: had it been one, the walk would have stopped there (a tail call).
//
// Each address is held once, in the order first recorded. Not synchronised: it belongs to the one
// walk that fills it and is only read afterwards.
class BoundaryProbeLog {
public:
    // Appends the address unless the log already holds it.
    void RecordAbsent(uint32_t address) { addresses_.insert(address); }

    // True when nothing was recorded or no set is given; otherwise false as soon as one recorded
    // address (in recorded order) is a known entry now.
    bool IsStillValid(KnownEntryView knownFunctionEntryPoints) const;

    // The recorded addresses, in the order first recorded.
    const OrderedSet<uint32_t>& Addresses() const { return addresses_; }

private:
    OrderedSet<uint32_t> addresses_;
};

}  // namespace kavrel::core::disassembly
