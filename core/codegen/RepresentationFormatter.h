#pragma once

// Spells a value representation as a C++ type and gives the literal a local of that type starts
// from, for the declarations of non-register locals in generated function bodies. Anything that
// is not one of the fixed representations (unknown, a foreign record, or none at all) is held in
// a 32-bit word, the width of a guest register.

#include <string_view>

#include "core/analysis/representation/ValueRepresentation.h"

namespace kavrel::core::codegen {

class RepresentationFormatter {
public:
    RepresentationFormatter() = delete;

    // "void", "int32_t", "uint32_t", "int64_t", "uint64_t", "float", "double"; "uint32_t" for
    // anything else and for null.
    static std::string_view ToCxx(const analysis::representation::ValueRepresentation* representation) noexcept;
    static std::string_view ToCxx(const analysis::representation::ValueRepresentation& representation) noexcept {
        return ToCxx(&representation);
    }

    // "" for void, "0.0f" for float, "0.0" for double, "0" for everything else and for null.
    static std::string_view DefaultValue(const analysis::representation::ValueRepresentation* representation) noexcept;
    static std::string_view DefaultValue(const analysis::representation::ValueRepresentation& representation) noexcept {
        return DefaultValue(&representation);
    }
};

}  // namespace kavrel::core::codegen
