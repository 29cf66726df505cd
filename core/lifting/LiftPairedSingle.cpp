// Paired-single arithmetic of primary opcode 4.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

std::optional<IrList> TryLiftPairedSingle(const LiftContext& /*context*/) { return std::nullopt; }

}  // namespace kavrel::core::lifting
