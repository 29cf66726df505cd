// Special memory instructions: byte-reversed, multiple, string, reservation, cache.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterSpecialMemoryCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
