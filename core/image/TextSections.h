#pragma once

#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::core::image {

// Where a guest function can start: at a multiple of 4 inside a text section of the DOL. Anywhere
// else the walk would decode zeros, data or the middle of an instruction as code, and fail late
// with advice that does not fit (or not fail at all), so the addresses a run is given are checked
// against this before any work.
class TextSections {
public:
    static bool Contains(const DolFile& dol, uint32_t address);

    // What keeps `address` from being a function's first instruction, worded to follow the
    // address's description ("Start address 0x80003101 " + it):
    //   "is not in a text section of <dol> (.init 0x80003100-0x80003163, ...)."
    //   "is not 4-byte aligned; functions start at multiples of 4 in the text sections of <dol> (...)."
    // Nothing when it can be one.
    static std::optional<std::string> FunctionStartProblem(const DolFile& dol, const std::filesystem::path& dolPath,
                                                           uint32_t address);

    // FunctionStartProblem for an address written by hand (a native registration), naming the
    // section it lies in when that is not a text section: "is in .bss, not in a text section of
    // <dol> (...)." Nothing when it can be a function's first instruction.
    static std::optional<std::string> WrittenAddressProblem(const DolFile& dol, const std::filesystem::path& dolPath,
                                                            uint32_t address);

    // "of <dol> (.init 0x80003100-0x80003163, .text 0x80003400-0x8000678F)", or "(it has none)".
    static std::string Describe(const std::filesystem::path& dolPath, const DolFile& dol);

    // Every map entry is a function start that discovery tries. InvalidDataError for the entry on the
    // lowest line that cannot be one: "Function map entry 0x80006E20 at <map>:<line> " + the problem +
    // " Fix that line of the map, or remove it."
    static void RequireFunctionMapEntries(const FunctionMap& map, const DolFile& dol,
                                          const std::filesystem::path& dolPath);
};

}  // namespace kavrel::core::image
