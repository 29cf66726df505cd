/*
 * Renders a GuestStateFreeCallVariant as record-style text, with Target in decimal, Symbol as it
 * stands and Contract through its own ToString.
 */
#include "core/analysis/GuestStateFreeCallVariant.h"

namespace kavrel::core::analysis {

std::string GuestStateFreeCallVariant::ToString() const {
    return "GuestStateFreeCallVariant { Target = " + std::to_string(Target) + ", Symbol = " + Symbol +
           ", Contract = " + Contract.ToString() + " }";
}

}  // namespace kavrel::core::analysis
