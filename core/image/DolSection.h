#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::image {

enum class DolSectionKind : int32_t {
    Text = 0,
    Data = 1,
    Bss = 2,
};

// One text, data or BSS section of a DOL executable. Sections are never empty: the reader skips
// table entries whose size is 0.
struct DolSection {
    // Fixed name by kind and table position (".init", ".text", "extab", ...); ".bss" for the BSS.
    std::string Name;
    // Position in the text (0-6) or data (0-10) tables; for the BSS, the number of sections
    // listed before it.
    int32_t Index = 0;
    DolSectionKind Kind = DolSectionKind::Text;
    // Offset of the bytes in the file; 0 for the BSS.
    uint32_t FileOffset = 0;
    uint32_t Address = 0;
    uint32_t Size = 0;
    // The Size bytes read from the file; empty for the BSS.
    std::vector<uint8_t> Data;

    bool HasData() const { return !Data.empty(); }

    bool operator==(const DolSection&) const = default;
};

// How messages name a section: "DOL text section 1 (.text)", "DOL data section 5 (.data)" or
// "DOL BSS range".
std::string DescribeDolSection(DolSectionKind kind, int32_t index, std::string_view name);
inline std::string DescribeDolSection(const DolSection& section) {
    return DescribeDolSection(section.Kind, section.Index, section.Name);
}

}  // namespace kavrel::core::image
