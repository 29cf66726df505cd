#pragma once

#include "core/image/AddressRange.h"
#include "core/image/DolSection.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <vector>

namespace kavrel::core::image {

// A parsed DOL executable: a fixed big-endian header of seven text and eleven data section
// entries (file offset, load address, size), a BSS range and an entry point, followed by the
// section bytes wherever the offsets point.
//
// Only what is needed to read the sections safely is validated: there is no magic number, and
// overlapping sections, unaligned addresses or an entry point outside every section are kept as
// they are.
struct DolFile {
    // Text sections in table order, then data sections in table order, then the BSS section
    // when its size is not 0.
    std::vector<DolSection> Sections;
    uint32_t EntryPoint = 0;
    uint32_t BssAddress = 0;
    uint32_t BssSize = 0;
    // Smallest range covering every section and the BSS range; (0, 0) when there is none.
    AddressRange Range;

    bool operator==(const DolFile&) const = default;

    // Reads the DOL at `path`. A missing file is a FileNotFoundError naming it; every failure of
    // the stream overload below keeps its category and gets "<path>: " before its message (the
    // original error is the inner error).
    static DolFile Load(const std::filesystem::path& path);

    // Parses a DOL from a seekable stream, which stays open, positioned where the last read left
    // it. Failures:
    //  - a stream that cannot seek: ArgumentError, before anything is read;
    //  - a file ending inside the header: EndOfStreamError naming the position of the failed read;
    //  - section bytes running past the end of the file: InvalidDataError
    //    "Section at file offset 0x<offset> is truncated; expected <size> bytes.", raised before
    //    the section's buffer is allocated, so a corrupt size cannot force a huge allocation;
    //  - a section size of 0x80000000 or more, or a section or BSS range ending beyond
    //    0xFFFFFFFF: OverflowError naming the section, the field and the values, e.g.
    //    "DOL text section 1 (.text): size 0x80000000 is 2 GiB or more. Arithmetic operation
    //    resulted in an overflow." or "DOL BSS range: address 0xFFFFFF00 + size 0x00000100 ends
    //    beyond 0xFFFFFFFF. Arithmetic operation resulted in an overflow."
    static DolFile Load(std::istream& stream);
};

}  // namespace kavrel::core::image
