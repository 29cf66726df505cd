#pragma once

#include <cstdint>
#include <string>

namespace kavrel::core::image {

// A half-open range [Start, End) of guest addresses. Length is checked rather than wrapped: a
// range whose End lies below its Start has no length, and asking for one is an OverflowError.
struct AddressRange {
    uint32_t Start = 0;
    uint32_t End = 0;

    uint32_t Length() const;

    // "AddressRange { Start = 1, End = 3, Length = 2 }" (decimal). Throws like Length() for a
    // reversed range.
    std::string ToString() const;

    bool operator==(const AddressRange&) const = default;
};

}  // namespace kavrel::core::image
