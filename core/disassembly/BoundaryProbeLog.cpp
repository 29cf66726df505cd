/*
 * Keeps each probed-and-absent address once, in first-seen order, switching from linear search to
 * a lazily built hash set once the list reaches IndexedFrom entries.
 */
#include "core/disassembly/BoundaryProbeLog.h"

#include <algorithm>

namespace kavrel::core::disassembly {

void BoundaryProbeLog::RecordAbsent(uint32_t address) {
    if (addresses_.size() < IndexedFrom) {
        if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
            addresses_.push_back(address);
        }
        return;
    }
    // Built on the first call made at the threshold, from every address so far, then kept in step
    // with each append.
    if (index_.empty()) {
        index_.insert(addresses_.begin(), addresses_.end());
    }
    // insert reports whether the address is new, so one hash lookup both tests and records.
    if (index_.insert(address).second) {
        addresses_.push_back(address);
    }
}

bool BoundaryProbeLog::IsStillValid(KnownEntryView knownFunctionEntryPoints) const {
    // Without a set there is nothing to compare against, so the cached walk is kept.
    if (addresses_.empty() || !knownFunctionEntryPoints.HasSet()) {
        return true;
    }
    for (uint32_t address : addresses_) {
        if (knownFunctionEntryPoints.Contains(address)) {
            return false;
        }
    }
    return true;
}

}  // namespace kavrel::core::disassembly
