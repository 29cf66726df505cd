/*
 * Each factory returns a function-local static built on its first call, so the returned references
 * stay valid for the whole run. They compare equal to any copy by Name, Size and IsFloat, and
 * ToString and HashValue read the same three fields.
 */
#include "core/analysis/representation/ValueRepresentation.h"

#include <functional>
#include <string_view>

#include "core/ir/IrValue.h"

namespace kavrel::core::analysis::representation {

const ValueRepresentation& ValueRepresentation::Void() {
    static const ValueRepresentation value{"void", 0, false};
    return value;
}

const ValueRepresentation& ValueRepresentation::Int32() {
    static const ValueRepresentation value{"int32", 4, false};
    return value;
}

const ValueRepresentation& ValueRepresentation::UInt32() {
    static const ValueRepresentation value{"uint32", 4, false};
    return value;
}

const ValueRepresentation& ValueRepresentation::Int64() {
    static const ValueRepresentation value{"int64", 8, false};
    return value;
}

const ValueRepresentation& ValueRepresentation::UInt64() {
    static const ValueRepresentation value{"uint64", 8, false};
    return value;
}

const ValueRepresentation& ValueRepresentation::Float() {
    static const ValueRepresentation value{"float", 4, true};
    return value;
}

const ValueRepresentation& ValueRepresentation::Double() {
    static const ValueRepresentation value{"double", 8, true};
    return value;
}

// Void and Unknown share Size 0 and IsFloat false, so only Name tells them apart, both in equality
// and in Merge's Unknown test.
const ValueRepresentation& ValueRepresentation::Unknown() {
    static const ValueRepresentation value{"unknown", 0, false};
    return value;
}

std::string ValueRepresentation::ToString() const {
    return "ValueRepresentation { Name = " + Name + ", Size = " + std::to_string(Size) +
           ", IsFloat = " + (IsFloat ? "True" : "False") + " }";
}

// Every field compared by operator== is mixed into the hash after a fixed type tag, so equal
// values always hash alike.
std::size_t HashValue(const ValueRepresentation& value) noexcept {
    std::size_t seed = std::hash<std::string_view>{}("ValueRepresentation");
    ir::HashCombine(seed, std::hash<std::string>{}(value.Name));
    ir::HashCombine(seed, std::hash<std::int32_t>{}(value.Size));
    ir::HashCombine(seed, std::hash<bool>{}(value.IsFloat));
    return seed;
}

}  // namespace kavrel::core::analysis::representation
