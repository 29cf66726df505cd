#pragma once

// Evaluates the C++ condition text of a "raw" IrBranch against the guest state. The lifter writes
// these texts from a branch's BO and BI fields with a small vocabulary: parentheses, true, false,
// integers, ctx->ctr, GetCRBit(ctx, field, bit), !, ==, !=, ^, && and ||. This reads that
// vocabulary with C++ precedence; anything else is a FormatError quoting the text.

#include <cstdint>
#include <string_view>

#include "interp/GuestState.h"

namespace kavrel::testing::interp {

class ConditionExpression {
public:
    ConditionExpression() = delete;

    static bool Evaluate(std::string_view text, const GuestState& state);
};

}  // namespace kavrel::testing::interp
