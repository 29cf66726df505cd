/*
 * Renders a call-site liveness record as one line of diagnostic text: block, position, call rank
 * and target, then each mask through GuestStateMask::ToString.
 */
#include "core/analysis/contracts/GuestCallSiteStateContract.h"

namespace kavrel::core::analysis::contracts {

std::string GuestCallSiteStateContract::ToString() const {
    // Target prints in decimal through std::to_string, not as hex.
    return "GuestCallSiteStateContract { BlockLabel = " + BlockLabel +
           ", InstructionIndex = " + std::to_string(InstructionIndex) + ", CallOrdinal = " + std::to_string(CallOrdinal) +
           ", Target = " + std::to_string(Target) + ", Inputs = " + Inputs.ToString() +
           ", Outputs = " + Outputs.ToString() + ", LiveAfter = " + LiveAfter.ToString() + " }";
}

}  // namespace kavrel::core::analysis::contracts
