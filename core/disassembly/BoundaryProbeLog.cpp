#include "core/disassembly/BoundaryProbeLog.h"

namespace kavrel::core::disassembly {

bool BoundaryProbeLog::IsStillValid(KnownEntryView knownFunctionEntryPoints) const {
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
