/*
 * Builds the discovery result by copying the walk, linear IR, SSA and metrics of a translation
 * result, leaving out representations, classification and emission.
 */
#include "core/translation/FunctionDiscoveryResult.h"

namespace kavrel::core::translation {

FunctionDiscoveryResult FunctionDiscoveryResult::From(const FunctionTranslationResult& result) {
    return FunctionDiscoveryResult{result.EntryPoint, result.Name,  result.Instructions, result.Blocks,
                                   result.LinearIr,   result.Ssa,   result.Metrics};
}

}  // namespace kavrel::core::translation
