/*
 * Names a section for error messages: "DOL BSS range" for the BSS, whatever index and name hold;
 * otherwise kind, table index and name.
 */
#include "core/image/DolSection.h"

namespace kavrel::core::image {

std::string DescribeDolSection(DolSectionKind kind, int32_t index, std::string_view name) {
    if (kind == DolSectionKind::Bss) {
        return "DOL BSS range";
    }
    return std::string("DOL ") + (kind == DolSectionKind::Text ? "text" : "data") + " section " + std::to_string(index) +
           " (" + std::string(name) + ")";
}

}  // namespace kavrel::core::image
