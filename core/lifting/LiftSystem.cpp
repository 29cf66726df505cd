// Special-purpose registers and system instructions.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterSystemCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
