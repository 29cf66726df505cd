// Quantised paired-single loads and stores.

#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

// Reached through the floating-point and paired-single families; nothing is registered here.

}  // namespace kavrel::core::lifting
