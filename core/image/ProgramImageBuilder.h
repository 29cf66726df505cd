#pragma once

#include "core/image/DolFile.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <string>

namespace kavrel::core::image {

// Lays the sections of a DOL into a zero-filled window of guest RAM and fingerprints the window.
class ProgramImageBuilder {
public:
    // The window starts at guest address `ramBase` and holds `ramSize` bytes. Every BSS range is
    // checked before anything is copied, then text and data sections are copied in list order
    // (later ones overwrite earlier ones where they overlap). Failures:
    //  - ramSize < 1: ArgumentOutOfRangeError;
    //  - a section below the base or 2 GiB or more above it: OverflowError, e.g. "DOL text section
    //    1 (.text): address 0x7FFFFFF0 lies below the RAM base 0x80000000. Arithmetic operation
    //    resulted in an overflow.";
    //  - a section reaching past the window: InvalidOperationError
    //    "BSS section spills outside RAM window (offset <o>, end <e>)" or
    //    "DOL section <name> spills outside RAM window (offset <o>, end <e>)";
    //  - a section whose end offset reaches 2^31: ArgumentOutOfRangeError naming the section, its
    //    offset and size, then the platform's text.
    static ProgramImage Build(const DolFile& dol, uint32_t ramBase, int32_t ramSize);

    // The same, for a DOL read from `dolPath`: every failure above keeps its category and gets
    // "<dolPath>: " before its message (the original error is the inner error).
    static ProgramImage Build(const DolFile& dol, uint32_t ramBase, int32_t ramSize, const std::string& dolPath);

    // Every check of Build, with the same failures in the same order, without building: nothing
    // is allocated, copied or hashed. For callers that must know the DOL fits before they write
    // anything (or that never need the image).
    static void CheckLayout(const DolFile& dol, uint32_t ramBase, int32_t ramSize);
    static void CheckLayout(const DolFile& dol, uint32_t ramBase, int32_t ramSize, const std::string& dolPath);
};

}  // namespace kavrel::core::image
