/*
 * Judges whether guest addresses can start a function in a DOL. The checks return a problem phrase
 * instead of throwing, so each caller supplies the subject of the sentence. Every phrase ends with
 * the DOL's path and a listing of its text sections from Describe. RequireFunctionMapEntries runs
 * the same checks over a FunctionMap and throws InvalidDataError for its earliest failing line,
 * naming the address, file position and a remedy.
 */
#include "core/image/TextSections.h"

#include "core/Errors.h"
#include "core/Text.h"

#include <algorithm>

namespace kavrel::core::image {

namespace {

// What a porter does about a map line no function can start at (a data symbol of a linker map, an
// address mistyped).
constexpr const char* MapLineRemedy = " Fix that line of the map, or remove it.";

// Whether `address` lies in the section (its end computed in 64 bits: a section may end at 4 GiB).
bool SectionHolds(const DolSection& section, uint32_t address) {
    return address >= section.Address && uint64_t{address} < uint64_t{section.Address} + section.Size;
}

}  // namespace

bool TextSections::Contains(const DolFile& dol, uint32_t address) {
    return std::any_of(dol.Sections.begin(), dol.Sections.end(), [address](const DolSection& section) {
        return section.Kind == DolSectionKind::Text && SectionHolds(section, address);
    });
}

std::optional<std::string> TextSections::FunctionStartProblem(const DolFile& dol,
                                                               const std::filesystem::path& dolPath,
                                                               uint32_t address) {
    // Containment is tested before alignment, so an address that is both outside and misaligned is
    // reported as outside.
    if (!Contains(dol, address)) {
        return "is not in a text section " + Describe(dolPath, dol) + ".";
    }
    if (address % 4 != 0) {
        return "is not 4-byte aligned; functions start at multiples of 4 in the text sections " +
               Describe(dolPath, dol) + ".";
    }
    return std::nullopt;
}

std::optional<std::string> TextSections::WrittenAddressProblem(const DolFile& dol,
                                                              const std::filesystem::path& dolPath,
                                                              uint32_t address) {
    // A non-text section is looked for only when no text section holds the address. The first one
    // in DOL order is named; if none holds it, FunctionStartProblem gives the text-only phrase.
    if (!Contains(dol, address)) {
        for (const DolSection& section : dol.Sections) {
            if (SectionHolds(section, address)) {
                return "is in " + section.Name + ", not in a text section " + Describe(dolPath, dol) + ".";
            }
        }
    }
    return FunctionStartProblem(dol, dolPath, address);
}

std::string TextSections::Describe(const std::filesystem::path& dolPath, const DolFile& dol) {
    std::string list;
    for (const DolSection& section : dol.Sections) {
        if (section.Kind != DolSectionKind::Text) continue;
        if (!list.empty()) list += ", ";
        // The range is printed with its inclusive last byte. Example: 0x80003100 with size 0x200
        // shows 0x80003100-0x800032FF.
        list += section.Name + " 0x" + FormatHex8(section.Address) + "-0x" +
                FormatHex8(section.Address + (section.Size - 1));
    }
    return "of " + dolPath.string() + " (" + (list.empty() ? "it has none" : list) + ")";
}

void TextSections::RequireFunctionMapEntries(const FunctionMap& map, const DolFile& dol,
                                             const std::filesystem::path& dolPath) {
    const std::vector<uint32_t>& addresses = map.Addresses();
    const std::vector<uint32_t>& lines = map.EntryLines();
    // The user fixes the file from the top, so the first bad line is the one to name.
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // This is true exactly when FunctionStartProblem returns a phrase, so the dereference at
        // the throw always has a value.
        const bool bad = addresses[i] % 4 != 0 || !Contains(dol, addresses[i]);
        // Addresses are sorted by value, not by line, so the lowest line is searched for among all
        // bad entries.
        if (bad && (!first || lines[i] < lines[*first])) first = i;
    }
    if (!first) return;
    const uint32_t address = addresses[*first];
    throw InvalidDataError("Function map entry 0x" + FormatHex8(address) + " at " + map.Path() + ":" +
                           std::to_string(lines[*first]) + " " + *FunctionStartProblem(dol, dolPath, address) +
                           MapLineRemedy);
}

}  // namespace kavrel::core::image
