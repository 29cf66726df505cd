// Branches and calls.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterBranchCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
