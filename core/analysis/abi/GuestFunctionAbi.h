#pragma once

// The facts about a called guest function that the caller's own code cannot tell: which
// registers carry its arguments, which floating-point arguments it uses as scalars (rather than
// paired-single values), and what it returns in f1.

#include "core/analysis/abi/AbiRegisterSet.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::analysis::abi {

class GuestFunctionAbi {
public:
    // Both register lists lose trailing SSA version suffixes and blank names and become sets that
    // compare ignoring letter case ("f1_2", " ", "F3" -> {f1, F3}). ReturnsFloat is stored as
    // returnsFloat OR returnsPairedScalarFloat.
    GuestFunctionAbi(const std::vector<std::string>& scalarFloatArgumentRegisters, bool returnsPairedScalarFloat,
                     bool returnsFloat, const std::vector<std::string>& argumentRegisters, bool isExact,
                     bool isConservative);

    // The one shared ABI of an unknown callee: no registers, no float return, not exact,
    // conservative.
    static const std::shared_ptr<const GuestFunctionAbi>& Empty();

    // Floating-point argument registers ("f1".."f13") whose value the callee uses as a scalar.
    const AbiRegisterSet& ScalarFloatArgumentRegisters() const noexcept { return scalarFloatArguments_; }
    // The callee's f1 result is a paired-single value whose first slot is the scalar result.
    bool ReturnsPairedScalarFloat() const noexcept { return returnsPairedScalarFloat_; }
    // The callee returns a floating-point value in f1.
    bool ReturnsFloat() const noexcept { return returnsFloat_; }
    // Registers that carry arguments.
    const AbiRegisterSet& ArgumentRegisters() const noexcept { return argumentRegisters_; }
    // The sets come from a declaration, not from inference.
    bool IsExact() const noexcept { return isExact_; }
    // The facts are inferred or unknown.
    bool IsConservative() const noexcept { return isConservative_; }

    // Membership of a register name, SSA version suffix stripped first ("f1_3" tests f1).
    bool TakesArgument(std::string_view registerName) const;
    bool TakesScalarFloatArgument(std::string_view registerName) const;

private:
    AbiRegisterSet scalarFloatArguments_;
    AbiRegisterSet argumentRegisters_;
    bool returnsPairedScalarFloat_;
    bool returnsFloat_;
    bool isExact_;
    bool isConservative_;
};

}  // namespace kavrel::core::analysis::abi
