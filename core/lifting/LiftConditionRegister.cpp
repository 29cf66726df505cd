// Condition-register logic and moves.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterConditionRegisterCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
