// Integer arithmetic with carry and overflow.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterIntegerArithmeticCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
