// Floating-point instructions of primary opcodes 59 and 63.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

std::optional<IrList> TryLiftFloating(const LiftContext& /*context*/) { return std::nullopt; }

}  // namespace kavrel::core::lifting
