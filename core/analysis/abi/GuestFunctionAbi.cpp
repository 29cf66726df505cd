/*
 * The constructor turns both register name lists into AbiRegisterSets after stripping numeric
 * suffixes and dropping blank names. The membership queries strip the asked name the same way, so
 * "f1_3" matches a stored f1. Empty() hands out one shared conservative instance for unknown
 * callees.
 */
#include "core/analysis/abi/GuestFunctionAbi.h"

#include "core/Text.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::abi {

namespace {

AbiRegisterSet ToRegisterSet(const std::vector<std::string>& names) {
    AbiRegisterSet set;
    for (const std::string& name : names) {
        const std::string_view stripped = ir::RegisterNameUtils::StripNumericSuffixSpan(name);
        // Insert expects no blank names, so names that are empty or only white space once stripped
        // are skipped here.
        if (!IsNullOrWhiteSpace(stripped)) {
            set.Insert(stripped);
        }
    }
    return set;
}

}  // namespace

GuestFunctionAbi::GuestFunctionAbi(const std::vector<std::string>& scalarFloatArgumentRegisters,
                                   bool returnsPairedScalarFloat, bool returnsFloat,
                                   const std::vector<std::string>& argumentRegisters, bool isExact,
                                   bool isConservative)
    : scalarFloatArguments_(ToRegisterSet(scalarFloatArgumentRegisters)),
      argumentRegisters_(ToRegisterSet(argumentRegisters)),
      returnsPairedScalarFloat_(returnsPairedScalarFloat),
      returnsFloat_(returnsFloat || returnsPairedScalarFloat),
      isExact_(isExact),
      isConservative_(isConservative) {}

const std::shared_ptr<const GuestFunctionAbi>& GuestFunctionAbi::Empty() {
    // Built once on first call with no registers, no float return, not exact and conservative;
    // every unknown callee shares this object.
    static const std::shared_ptr<const GuestFunctionAbi> empty =
        std::make_shared<const GuestFunctionAbi>(std::vector<std::string>{}, false, false,
                                                 std::vector<std::string>{}, false, true);
    return empty;
}

bool GuestFunctionAbi::TakesArgument(std::string_view registerName) const {
    // Stripping here matches how the sets were built, so a versioned name finds its base register.
    return argumentRegisters_.contains(ir::RegisterNameUtils::StripNumericSuffixSpan(registerName));
}

bool GuestFunctionAbi::TakesScalarFloatArgument(std::string_view registerName) const {
    return scalarFloatArguments_.contains(ir::RegisterNameUtils::StripNumericSuffixSpan(registerName));
}

}  // namespace kavrel::core::analysis::abi
