/*
 * Renders a classification as text and hashes it from a type tag, its name and its return
 * representation, the same two fields the defaulted equality compares, so equal values hash
 * equally.
 */
#include "core/analysis/representation/FunctionAbiClassification.h"

#include <functional>
#include <string_view>

#include "core/ir/IrValue.h"

namespace kavrel::core::analysis::representation {

std::string FunctionAbiClassification::ToString() const {
    return "FunctionAbiClassification { Name = " + Name + ", ReturnRepresentation = " +
           ReturnRepresentation.ToString() + " }";
}

std::size_t HashValue(const FunctionAbiClassification& value) noexcept {
    // Seeding with the type's name makes this hash unlikely to collide with other types hashed
    // from the same fields.
    std::size_t seed = std::hash<std::string_view>{}("FunctionAbiClassification");
    ir::HashCombine(seed, std::hash<std::string>{}(value.Name));
    ir::HashCombine(seed, HashValue(value.ReturnRepresentation));
    return seed;
}

}  // namespace kavrel::core::analysis::representation
