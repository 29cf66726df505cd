// Integer and floating-point loads and stores: displacement, indexed and update forms.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

void RegisterLoadStoreCases(CaseTable& /*table*/) {}

}  // namespace kavrel::core::lifting
