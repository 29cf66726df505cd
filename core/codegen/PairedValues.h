#pragma once

// Conversions between the two forms a guest FPR can hold: an ordinary double (scalar) or a pair of
// singles (paired). Scalar code reads the double view, paired code the paired helpers, so an
// operand is converted wherever its current form differs from what the operation expects.

#include <string>
#include <string_view>

#include "core/codegen/EmissionContext.h"
#include "core/ir/IrValue.h"

namespace kavrel::core::codegen {

class PairedValues {
public:
    PairedValues() = delete;

    // A register operand naming an FPR that the state marks paired.
    static bool IsPairedFloatValue(const ir::IrValue& value, const PairedState& state);
    // The operand as a scalar: paired FPRs go through PPC_PsToScalarInline.
    static std::string ToScalarFloatExpression(const ir::IrValue& value, const PairedState& state,
                                               EmissionContext& context);
    // The operand as a paired value: scalars go through PPC_PsFromScalar(NoNi)Inline.
    static std::string ToPairedFloatExpression(const ir::IrValue& value, const PairedState& state, bool noNi,
                                               EmissionContext& context);
    // One statement (no indent, no line end) storing a paired value: the whole FPR for an FPR
    // destination, else a plain assignment to the register place or local.
    static std::string PairedAssignment(std::string_view destination, std::string_view expression,
                                        EmissionContext& context);
    // The whole-register storage of an FPR ("ctx->fpr[n]"); InvalidOperationError above f31.
    static std::string FprStorageExpression(std::string_view name, EmissionContext& context);
    // The FPR number of "f" + decimal (SSA suffix ignored), or 2147483647.
    static int ParseFloatRegisterIndex(std::string_view name) noexcept;
};

}  // namespace kavrel::core::codegen
