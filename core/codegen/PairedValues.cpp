/*
 * Builds the C++ text that moves guest FPR operands between scalar and paired form, and the
 * statements that store paired results. The `PairedState` passed in decides, per register, which
 * form it holds at that point. Storage names come from the residency when one is attached,
 * otherwise from `ctx->fpr`.
 */
#include "core/codegen/PairedValues.h"

#include <limits>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"

namespace kavrel::core::codegen {

bool PairedValues::IsPairedFloatValue(const ir::IrValue& value, const PairedState& state) {
    // Constants and non-float registers never count as paired, whatever the state holds.
    return value.IsRegister() && value.RegisterName && RegisterAccess::IsFloatRegister(*value.RegisterName) &&
           state.IsPaired(*value.RegisterName);
}

std::string PairedValues::ToScalarFloatExpression(const ir::IrValue& value, const PairedState& state,
                                                  EmissionContext& context) {
    std::string expression = RegisterAccess::ToExpression(value, context);
    if (IsPairedFloatValue(value, state)) {
        return "PPC_PsToScalarInline(" + expression + ")";
    }
    return expression;
}

std::string PairedValues::ToPairedFloatExpression(const ir::IrValue& value, const PairedState& state, bool noNi,
                                                  EmissionContext& context) {
    std::string expression = RegisterAccess::ToExpression(value, context);
    if (IsPairedFloatValue(value, state)) {
        return expression;
    }
    // An operand that is already paired is used as it is. `noNi` selects the NoNi variant of the
    // conversion.
    return (noNi ? "PPC_PsFromScalarNoNiInline(" : "PPC_PsFromScalarInline(") + expression + ")";
}

std::string PairedValues::PairedAssignment(std::string_view destination, std::string_view expression,
                                           EmissionContext& context) {
    if (RegisterAccess::IsFloatRegister(destination)) {
        return "PpcSetPairedFprInline(" + FprStorageExpression(destination, context) + ", " + std::string(expression) +
               ");";
    }
    // A non-FPR register goes through that register's context write. A name that is no register is
    // assigned as a plain local.
    const std::string target = RegisterAccess::ClassifyName(destination).Kind != RegisterKind::None
                                   ? RegisterAccess::RegisterToCtxWrite(destination, context)
                                   : std::string(destination);
    return target + " = " + std::string(expression) + ";";
}

std::string PairedValues::FprStorageExpression(std::string_view name, EmissionContext& context) {
    const int n = ParseFloatRegisterIndex(name);
    // An unparsable name yields 2147483647, so it also throws here instead of indexing the
    // context.
    if (n > 31) {
        throw InvalidOperationError("Invalid FPR register '" + std::string(name) + "'.");
    }
    if (context.Residency != nullptr) {
        return std::string(context.Residency->FprStorage(n, true));
    }
    return "ctx->fpr[" + std::to_string(n) + "]";
}

int PairedValues::ParseFloatRegisterIndex(std::string_view name) noexcept {
    constexpr int None = std::numeric_limits<int>::max();
    const std::string_view base = RegisterAccess::RegisterBaseSpan(name);
    // At least one character must follow the 'f'. For example, "f12" gives 12, while "f" and "x3"
    // give the none value.
    if (base.size() <= 1 || base[0] != 'f') {
        return None;
    }
    std::int32_t value = 0;
    if (!TryParseInt32(base.substr(1), value) || value < 0) {
        // A negative number is no register either; it must not index the context.
        return None;
    }
    return value;
}

}  // namespace kavrel::core::codegen
