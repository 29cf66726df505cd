#include "core/image/ProgramImageBuilder.h"

#include "core/Errors.h"
#include "core/RethrowNamingFile.h"
#include "core/Text.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kavrel::core::image {

namespace {

struct Placement {
    int32_t Offset;
    int32_t End;
};

// Where a section lands in the window. The offset must lie in [0, 2 GiB) from the base (else an
// overflow); the end is 32-bit arithmetic, so a spill is reported with the end the section
// would have, and an end that no 32-bit signed index can express is an argument error. The
// overflow and argument errors keep the platform's text after the section, field and values.
Placement Place(const DolSection& section, uint32_t ramBase, int32_t ramSize, const std::string& what) {
    if (section.Address < ramBase || section.Address - ramBase > static_cast<uint32_t>(INT32_MAX)) {
        throw OverflowError(DescribeDolSection(section) + ": address " + FormatAddress(section.Address) +
                            (section.Address < ramBase ? " lies below" : " lies 2 GiB or more above") +
                            " the RAM base " + FormatAddress(ramBase) + ". " +
                            std::string(OverflowError::DefaultMessage));
    }
    const auto offset = static_cast<int32_t>(section.Address - ramBase);
    const uint64_t wideEnd = static_cast<uint64_t>(offset) + section.Size;
    const auto end = static_cast<int32_t>(static_cast<uint32_t>(wideEnd));
    if (end > ramSize) {
        throw InvalidOperationError(what + " spills outside RAM window (offset " + std::to_string(offset) + ", end " +
                                    std::to_string(end) + ")");
    }
    if (wideEnd > static_cast<uint64_t>(INT32_MAX)) {
        throw ArgumentOutOfRangeError(DescribeDolSection(section) + ": offset " + std::to_string(offset) + " + size " +
                                      FormatAddress(section.Size) + " reaches 2 GiB into the RAM window. " +
                                      std::string(ArgumentOutOfRangeError::DefaultMessage));
    }
    return {offset, end};
}

}  // namespace

ProgramImage ProgramImageBuilder::Build(const DolFile& dol, uint32_t ramBase, int32_t ramSize,
                                        const std::string& dolPath) {
    if (dolPath.empty()) {
        return Build(dol, ramBase, ramSize);
    }
    try {
        return Build(dol, ramBase, ramSize);
    } catch (const Error&) {
        RethrowNamingFile(dolPath);
    }
}

void ProgramImageBuilder::CheckLayout(const DolFile& dol, uint32_t ramBase, int32_t ramSize,
                                      const std::string& dolPath) {
    if (dolPath.empty()) {
        CheckLayout(dol, ramBase, ramSize);
        return;
    }
    try {
        CheckLayout(dol, ramBase, ramSize);
    } catch (const Error&) {
        RethrowNamingFile(dolPath);
    }
}

void ProgramImageBuilder::CheckLayout(const DolFile& dol, uint32_t ramBase, int32_t ramSize) {
    if (ramSize < 1) {
        throw ArgumentOutOfRangeError(std::string(ArgumentOutOfRangeError::DefaultMessage) +
                                      " (Parameter 'ramSize')");
    }
    // A bad BSS range fails before any other section is looked at.
    for (const DolSection& section : dol.Sections) {
        if (section.Kind == DolSectionKind::Bss) {
            Place(section, ramBase, ramSize, "BSS section");
        }
    }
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
    }
}

ProgramImage ProgramImageBuilder::Build(const DolFile& dol, uint32_t ramBase, int32_t ramSize) {
    // Every failure is found before the window is even allocated.
    CheckLayout(dol, ramBase, ramSize);

    std::vector<uint8_t> memory(static_cast<std::size_t>(ramSize));
    for (const DolSection& section : dol.Sections) {
        if (section.Size == 0 || section.Kind == DolSectionKind::Bss) {
            continue;
        }
        const auto offset = static_cast<std::ptrdiff_t>(section.Address - ramBase);
        std::copy(section.Data.begin(), section.Data.end(), memory.begin() + offset);
    }

    // The reader refuses a section reaching past 0xFFFFFFFF, so every end fits.
    std::vector<AddressRange> textRanges;
    for (const DolSection& section : dol.Sections) {
        if (section.Kind == DolSectionKind::Text) {
            textRanges.push_back({section.Address, static_cast<uint32_t>(section.Address + section.Size)});
        }
    }
    return ProgramImage(std::move(memory), std::nullopt, ramBase, dol.Range, std::move(textRanges));
}

}  // namespace kavrel::core::image
