// Logical, shift, rotate, extend, compare and move instructions.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterLogicalCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
