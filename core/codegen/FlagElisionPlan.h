#pragma once

// The records of one function's flag plan: which flag-producing instructions are not written (their
// result is dead, or a branch tests the compared operands directly) and which branches are fused
// with a compare. Kept apart from the planner so the emission context can hold a plan cheaply.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/ir/IrValue.h"

namespace kavrel::core::codegen {

// An instruction of the function: its block's label and its index in the block (ordinal order).
using InstructionKey = std::pair<std::string, int>;

enum class FusedComparison : int { Equal = 0, NotEqual = 1, Less = 2, GreaterOrEqual = 3, Greater = 4, LessOrEqual = 5 };

// The compare a branch tests directly.
struct FusedCompare {
    ir::IrValue Left;
    ir::IrValue Right;
    bool IsUnsigned = false;
    bool IsFloat = false;
    FusedComparison Comparison = FusedComparison::Equal;

    bool operator==(const FusedCompare&) const = default;
};

struct FlagElisionPlan {
    std::set<InstructionKey> SuppressedInstructions;
    // Block label -> the compare the branch ending that block is fused with.
    IgnoreCaseOrderedMap<FusedCompare> FusedBranches;

    bool operator==(const FlagElisionPlan& other) const {
        return SuppressedInstructions == other.SuppressedInstructions && FusedBranches == other.FusedBranches;
    }

    // The one shared plan that suppresses and fuses nothing.
    static const std::shared_ptr<const FlagElisionPlan>& Empty() {
        static const auto* const empty = new std::shared_ptr<const FlagElisionPlan>(std::make_shared<const FlagElisionPlan>());
        return *empty;
    }
};

// Block label (ordinal) -> true at every suppressed index.
using SuppressedInstructionMasks = OrdinalOrderedMap<std::vector<bool>>;

}  // namespace kavrel::core::codegen
