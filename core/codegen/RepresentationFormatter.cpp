/*
 * Turns a value representation into the C++ type name and starting literal for a generated local.
 * It does this by testing the representation against each fixed representation in turn. Null and
 * any representation that matches none of them take the 32-bit word path.
 */
#include "core/codegen/RepresentationFormatter.h"

namespace kavrel::core::codegen {

namespace {

using analysis::representation::ValueRepresentation;

// The shared instance first (the usual case), then record equality for copies of it.
bool Is(const ValueRepresentation& representation, const ValueRepresentation& fixed) noexcept {
    return &representation == &fixed || representation == fixed;
}

}  // namespace

std::string_view RepresentationFormatter::ToCxx(const ValueRepresentation* representation) noexcept {
    if (representation == nullptr) {
        return "uint32_t";
    }
    const ValueRepresentation& r = *representation;
    if (Is(r, ValueRepresentation::Void())) return "void";
    if (Is(r, ValueRepresentation::Int32())) return "int32_t";
    if (Is(r, ValueRepresentation::UInt32())) return "uint32_t";
    if (Is(r, ValueRepresentation::Int64())) return "int64_t";
    if (Is(r, ValueRepresentation::UInt64())) return "uint64_t";
    if (Is(r, ValueRepresentation::Float())) return "float";
    if (Is(r, ValueRepresentation::Double())) return "double";
    // A record that matches none of the fixed ones lands here, like null, at the width of a guest
    // register.
    return "uint32_t";
}

std::string_view RepresentationFormatter::DefaultValue(const ValueRepresentation* representation) noexcept {
    if (representation == nullptr) {
        return "0";
    }
    const ValueRepresentation& r = *representation;
    if (Is(r, ValueRepresentation::Void())) return "";
    if (Is(r, ValueRepresentation::Float())) return "0.0f";
    if (Is(r, ValueRepresentation::Double())) return "0.0";
    // Integers of every width start from plain 0. Only the two floating types need a literal of
    // their own type, and void has no value to start from.
    return "0";
}

}  // namespace kavrel::core::codegen
