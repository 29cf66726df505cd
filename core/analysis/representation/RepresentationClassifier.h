#pragma once

// Classifies the value representation of every name of a function by a small fixed-point
// propagation over its instructions: loads give sized integers, constants Int32, call results
// Double or UInt32 by their register, and assignments, binary operations and phis carry their
// operands' representations to their destinations (and back to register operands). Passes repeat
// until nothing widens, at most MaxPasses times; a function that has not settled by then keeps
// the state of its last pass.

#include <string_view>

#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::representation {

class RepresentationClassifier {
public:
    static constexpr int MaxPasses = 20;

    RepresentationEnvironment Classify(const ir::IrFunction& function) const;
    // The same, starting from the defaults overlaid with `seed`.
    RepresentationEnvironment Classify(const ir::IrFunction& function, const RepresentationSeed& seed) const;


private:
    static void Run(const ir::IrFunction& function, RepresentationEnvironment& environment);
};

}  // namespace kavrel::core::analysis::representation
