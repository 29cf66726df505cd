#include "core/image/ProgramImageBuilder.h"

#include "core/Checked.h"
#include "core/ChecksumUtilities.h"
#include "core/Errors.h"

#include <algorithm>
#include <string>

namespace kavrel::core::image {

namespace {

struct Placement {
    int32_t Offset;
    int32_t End;
};

// Where a section lands in the window. The offset is checked (below the base or 2 GiB above it is
// an overflow); the end is 32-bit arithmetic, so a spill is reported with the end the section
// would have, and an end that no 32-bit signed index can express is an argument error.
Placement Place(const DolSection& section, uint32_t ramBase, int32_t ramSize, const std::string& what) {
    const auto offset = CheckedNarrow<int32_t>(CheckedSubtract(section.Address, ramBase));
    const uint64_t wideEnd = static_cast<uint64_t>(offset) + section.Size;
    const auto end = static_cast<int32_t>(static_cast<uint32_t>(wideEnd));
    if (end > ramSize) {
        throw InvalidOperationError(what + " spills outside RAM window (offset " + std::to_string(offset) + ", end " +
                                    std::to_string(end) + ")");
    }
    if (wideEnd > static_cast<uint64_t>(INT32_MAX)) {
        throw ArgumentOutOfRangeError();
    }
    return {offset, end};
}

}  // namespace

ProgramImage ProgramImageBuilder::Build(const DolFile& dol, uint32_t ramBase, int32_t ramSize) {
    if (ramSize < 1) {
        throw ArgumentOutOfRangeError(std::string(ArgumentOutOfRangeError::DefaultMessage) +
                                      " (Parameter 'ramSize')");
    }

    // A bad BSS range fails before the window is even allocated.
    for (const DolSection& section : dol.Sections) {
        if (section.Kind == DolSectionKind::Bss) {
            Place(section, ramBase, ramSize, "BSS section");
        }
    }

    std::vector<uint8_t> memory(static_cast<std::size_t>(ramSize));
    for (const DolSection& section : dol.Sections) {
        if (section.Size == 0 || section.Kind == DolSectionKind::Bss) {
            continue;
        }
        const Placement placement = Place(section, ramBase, ramSize, "DOL section " + section.Name);
        // Data longer than the room left would write past the window; only a hand-made section
        // can be like that, since the reader reads exactly Size bytes.
        if (section.Data.size() > static_cast<std::size_t>(ramSize - placement.Offset)) {
            throw ArgumentError("Destination is too short. (Parameter 'destination')");
        }
        std::copy(section.Data.begin(), section.Data.end(), memory.begin() + placement.Offset);
    }

    std::string sha256 = ChecksumUtilities::Sha256Hex(memory);
    return ProgramImage(std::move(memory), std::move(sha256), ramBase, dol.Range);
}

}  // namespace kavrel::core::image
