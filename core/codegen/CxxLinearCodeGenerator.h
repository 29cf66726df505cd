#pragma once

// The C++ emitter's driver: turns one guest function, in SSA form and classified, into the text of
// its translation unit and the facts later stages need (CxxEmissionResult). It builds the emission
// context, runs the passes that prepare the function and the side analyses the writers read, the
// recording and real passes of the body writer, then assembles the unit and its markers.
//
// The order of the steps lives only here (see EmitWithFacts); each concern is its own file under
// core/codegen/, and a pass that is added later is one more line in that sequence.
//
// A generator keeps nothing between calls but its ABI provider; calls on different threads are
// independent (each builds its own context).

#include <cstdint>
#include <memory>

#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/abi/IGuestFunctionAbiProvider.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/codegen/EmissionContext.h"
#include "core/translation/CxxEmissionResult.h"

namespace kavrel::core::codegen {

class CxxLinearCodeGenerator {
public:
    // Without a provider, no callee ABI is known.
    explicit CxxLinearCodeGenerator(
        std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> abiProvider = nullptr);

    // Only the SSA result's function is read (its graph is rebuilt after the passes). Errors of
    // any pass or writer propagate; there is no partial result.
    translation::CxxEmissionResult EmitWithFacts(
        std::uint32_t entryPoint, const analysis::ssa::SsaResult& ssa,
        const analysis::representation::FunctionAbiClassification& classification,
        const analysis::representation::RepresentationEnvironment& representations,
        const EmissionOptions& options) const;

private:
    std::shared_ptr<const analysis::abi::IGuestFunctionAbiProvider> abiProvider_;
};

}  // namespace kavrel::core::codegen
