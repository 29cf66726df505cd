#pragma once

// Infers what a guest function returns. The IR's return instruction usually carries no value:
// the result is whatever the function last left in r3/r4 or f1. So, unless some return carries an
// explicit value, the classifier walks backwards from every return block to the nearest
// definition of a return register on each path and merges what it finds.

#include <string_view>
#include <vector>

#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/representation/ValueRepresentation.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::representation {

class FunctionAbiClassifier {
public:
    FunctionAbiClassifier() = delete;

    // Throws DuplicateKeyError when two block labels are equal ignoring case (building the
    // control-flow graph), and only then.
    static ValueRepresentation InferReturnRepresentation(const ir::IrFunction& function,
                                                         const RepresentationEnvironment& environment);

    // Repeats removed, keeping first occurrences. One left: that one; otherwise the first float one
    // when all are float, the first non-float one when none is, and Int32 for a mix of both (an
    // exit through r3 and another through f1 cannot be typed better). Void for an empty list.
    static ValueRepresentation MergeReturnRepresentations(const std::vector<ValueRepresentation>& representations);

    // Work the epilogue may do between the write of f1 and the return without disowning it: plain
    // arithmetic and copies, reloads from the stack frame (r1-based), comments and traces.
    static bool IsDirectReturnFloatEpilogueInstruction(const ir::IrInstruction& instruction) noexcept;
};

}  // namespace kavrel::core::analysis::representation
