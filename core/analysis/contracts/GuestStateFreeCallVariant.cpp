/*
 * Renders a variant as one line: decimal target, symbol, then the narrowed contract's own text.
 */
#include "core/analysis/contracts/GuestStateFreeCallVariant.h"

namespace kavrel::core::analysis::contracts {

std::string GuestStateFreeCallVariant::ToString() const {
    return "GuestStateFreeCallVariant { Target = " + std::to_string(Target) + ", Symbol = " + Symbol +
           ", Contract = " + Contract.ToString() + " }";
}

}  // namespace kavrel::core::analysis::contracts
