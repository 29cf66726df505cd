#pragma once

// Whether a guest function that returns a float leaves in f1, on every return path, a value that
// certainly came from a paired-single producer. Such a callee's result is a pair whose first slot
// is the scalar result, and the emitter must reduce it at the call site.
//
// A forward "must" analysis over sets of float registers that certainly hold paired values: the
// entry holds none, joins intersect, a paired-producing runtime helper adds its destination,
// copies carry membership, and every other definition (a guest call's f1 among them, whatever the
// callee returns) removes it.

#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::analysis::abi {

class PairedReturnInference {
public:
    PairedReturnInference() = delete;

    // False when the classification's return is not floating point or no block ends in a return.
    static bool Infer(const ir::IrFunction& function, const ssa::IrCfg& graph,
                      const representation::FunctionAbiClassification& classification);
};

}  // namespace kavrel::core::analysis::abi
