/*
 * Formats a flag state as record text: the CR field mask in decimal, the carry as True or False.
 */
#include "core/analysis/liveness/GuestFlagState.h"

namespace kavrel::core::analysis::liveness {

std::string GuestFlagState::ToString() const {
    return "GuestFlagState { CrFields = " + std::to_string(CrFields) + ", Carry = " + (Carry ? "True" : "False") +
           " }";
}

}  // namespace kavrel::core::analysis::liveness
