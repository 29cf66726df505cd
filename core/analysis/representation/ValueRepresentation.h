#pragma once

// The kind of value an IR name holds, as far as the C++ emitter and the return inference care:
// its byte size and whether it is floating point. Eight fixed instances cover every use; code
// compares with them by record equality.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrel::core::analysis::representation {

struct ValueRepresentation {
    std::string Name{};
    std::int32_t Size = 0;
    bool IsFloat = false;

    bool operator==(const ValueRepresentation&) const = default;

    // The shared instances, created on first use and never changed.
    static const ValueRepresentation& Void();     // "void", 0
    static const ValueRepresentation& Int32();    // "int32", 4
    static const ValueRepresentation& UInt32();   // "uint32", 4
    static const ValueRepresentation& Int64();    // "int64", 8
    static const ValueRepresentation& UInt64();   // "uint64", 8
    static const ValueRepresentation& Float();    // "float", 4, float
    static const ValueRepresentation& Double();   // "double", 8, float
    static const ValueRepresentation& Unknown();  // "unknown", 0 (differs from Void only by name)

    // "ValueRepresentation { Name = int32, Size = 4, IsFloat = False }".
    std::string ToString() const;
};

std::size_t HashValue(const ValueRepresentation& value) noexcept;

}  // namespace kavrel::core::analysis::representation

template <>
struct std::hash<kavrel::core::analysis::representation::ValueRepresentation> {
    std::size_t operator()(const kavrel::core::analysis::representation::ValueRepresentation& v) const noexcept {
        return kavrel::core::analysis::representation::HashValue(v);
    }
};
