#include "core/image/AddressRange.h"

#include "core/Checked.h"

namespace kavrel::core::image {

uint32_t AddressRange::Length() const { return CheckedSubtract(End, Start); }

std::string AddressRange::ToString() const {
    // Length first: a reversed range must fail before any text is built.
    const uint32_t length = Length();
    return "AddressRange { Start = " + std::to_string(Start) + ", End = " + std::to_string(End) +
           ", Length = " + std::to_string(length) + " }";
}

}  // namespace kavrel::core::image
