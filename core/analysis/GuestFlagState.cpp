/*
 * Renders a GuestFlagState as record-style text, with CrFields in decimal and Carry as True or
 * False.
 */
#include "core/analysis/GuestFlagState.h"

namespace kavrel::core::analysis {

std::string GuestFlagState::ToString() const {
    return "GuestFlagState { CrFields = " + std::to_string(CrFields) + ", Carry = " + (Carry ? "True" : "False") +
           " }";
}

}  // namespace kavrel::core::analysis
