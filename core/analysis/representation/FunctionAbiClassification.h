#pragma once

// What a translated function returns: its name ("func_" + X8 for functions named by address) and
// the representation of the value it leaves in its return registers.

#include <cstddef>
#include <string>

#include "core/analysis/representation/ValueRepresentation.h"

namespace kavrel::core::analysis::representation {

struct FunctionAbiClassification {
    std::string Name{};
    ValueRepresentation ReturnRepresentation = ValueRepresentation::Void();

    bool operator==(const FunctionAbiClassification&) const = default;

    // "FunctionAbiClassification { Name = func_80003100, ReturnRepresentation = ValueRepresentation
    // { Name = void, Size = 0, IsFloat = False } }".
    std::string ToString() const;
};

std::size_t HashValue(const FunctionAbiClassification& value) noexcept;

}  // namespace kavrel::core::analysis::representation

template <>
struct std::hash<kavrel::core::analysis::representation::FunctionAbiClassification> {
    std::size_t operator()(const kavrel::core::analysis::representation::FunctionAbiClassification& v) const noexcept {
        return kavrel::core::analysis::representation::HashValue(v);
    }
};
