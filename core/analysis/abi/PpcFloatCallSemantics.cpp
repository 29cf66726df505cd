#include "core/analysis/abi/PpcFloatCallSemantics.h"

#include <algorithm>
#include <array>

#include "core/Text.h"

namespace kavrel::core::analysis::abi {

namespace {

// "PPC_" then "PS" in any case, six characters or more: the paired-single helper family.
bool HasPairedSinglePrefix(std::string_view target) noexcept {
    return target.size() >= 6 && StartsWithOrdinalIgnoreCase(target, "PPC_PS");
}

template <std::size_t N>
bool IsOneOf(std::string_view target, const std::array<std::string_view, N>& names) noexcept {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return EqualsOrdinalIgnoreCase(target, name); });
}

constexpr std::array<std::string_view, 8> SinglePrecisionConsumers = {
    "PPC_Fadds", "PPC_Fsubs", "PPC_Fmuls", "PPC_Fdivs", "PPC_Fmadds", "PPC_Fmsubs", "PPC_Fnmadds", "PPC_Fnmsubs",
};

// stfiwx and mtfsf read the FPR's 64 bits, which for a register holding a pair are ps0's double.
constexpr std::array<std::string_view, 20> ScalarFloatConsumers = {
    "PPC_Fctiwz", "PPC_Fsqrt",  "PPC_Frsqrte", "PPC_Fsel",    "PPC_Fmadd",   "PPC_Fmsub",
    "PPC_Fnmadd", "PPC_Fnmsub", "PPC_Fadds",   "PPC_Fsubs",   "PPC_Fmuls",   "PPC_Fdivs",
    "PPC_Fmadds", "PPC_Fmsubs", "PPC_Fnmadds", "PPC_Fnmsubs", "PPC_Fcmp",    "PPC_PsFromScalar",
    "PPC_Stfiwx", "PPC_Mtfsf",
};

}  // namespace

bool PpcFloatCallSemantics::IsPairedProducerTarget(std::string_view target) noexcept {
    if (EqualsOrdinalIgnoreCase(target, "PPC_PsToScalar")) {
        return false;
    }
    if (HasPairedSinglePrefix(target)) {
        return true;
    }
    return IsOneOf(target, std::array<std::string_view, 3>{"PPC_PsqL", "PPC_LoadPairedSingle", "PPC_Fres"});
}

bool PpcFloatCallSemantics::IsPairedConsumerTarget(std::string_view target) noexcept {
    // A quantised load only reads memory, a paired store's value is written as it is, and the
    // scalar-to-pair conversion reads a scalar.
    if (IsOneOf(target, std::array<std::string_view, 3>{"PPC_PsqL", "PPC_StorePairedSingle", "PPC_PsFromScalar"})) {
        return false;
    }
    if (EqualsOrdinalIgnoreCase(target, "PPC_Fres") || HasPairedSinglePrefix(target)) {
        return true;
    }
    return IsOneOf(target, std::array<std::string_view, 2>{"PPC_LoadPairedSingle", "PPC_PsqSt"});
}

bool PpcFloatCallSemantics::IsSinglePrecisionConsumerTarget(std::string_view target) noexcept {
    return IsOneOf(target, SinglePrecisionConsumers);
}

bool PpcFloatCallSemantics::IsScalarFloatConsumerTarget(std::string_view target) noexcept {
    return IsOneOf(target, ScalarFloatConsumers);
}

}  // namespace kavrel::core::analysis::abi
