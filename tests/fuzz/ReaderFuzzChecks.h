#pragma once

// The properties the reader fuzzers check, shared with the test that replays their regression
// inputs (tests/fuzz/regressions/). Each returns normally for an input that reads or fails with
// one of kavrel's own errors, and aborts for anything else a reader must never do.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "core/Errors.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/image/TextLineReader.h"

namespace kavrel::fuzz {

// Any bytes as a DOL: a DOL that reads keeps its sections inside the file's claims, and laying it
// into a small RAM window either works or fails with a kavrel error.
inline void CheckDolReader(std::span<const std::uint8_t> bytes) {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    core::image::DolFile dol;
    try {
        dol = core::image::DolFile::Load(stream);
    } catch (const core::Error&) {
        return;
    }
    for (const auto& section : dol.Sections) {
        if (std::uint64_t{section.Address} + section.Size > 0x100000000ull) std::abort();
        // Section bytes come from the file: never more than it holds, and all of the section's.
        if (section.Data.size() > bytes.size() || (!section.Data.empty() && section.Data.size() != section.Size)) {
            std::abort();
        }
    }
    try {
        const auto image = core::image::ProgramImageBuilder::Build(dol, 0x80000000u, 0x10000, "fuzz.dol");
        (void)image;
    } catch (const core::Error&) {
    }
}

// Any bytes as a function map: it reads or fails with a kavrel error; a map that reads lists its
// addresses ascending and without repeats, and its two name indexes agree with each other.
inline void CheckFunctionMapReader(std::span<const std::uint8_t> bytes) {
    const std::string text = core::image::TextLineReader::DecodeToUtf8(bytes);
    const auto lines = core::image::TextLineReader::SplitLines(text);
    std::optional<core::image::FunctionMap> map;
    try {
        map.emplace(core::image::FunctionMap::Parse(std::span<const std::string_view>(lines), "fuzz.map"));
    } catch (const core::Error&) {
        return;
    }
    const auto& addresses = map->Addresses();
    if (addresses.empty() || std::adjacent_find(addresses.begin(), addresses.end(), [](auto a, auto b) { return a >= b; }) !=
                                 addresses.end()) {
        std::abort();
    }
    for (const auto& [address, name] : map->NamesByAddress()) {
        if (!std::binary_search(addresses.begin(), addresses.end(), address)) std::abort();
        const auto lowest = map->TryGetAddress(name);
        if (!lowest || *lowest > address) std::abort();
        if (map->TryGetName(address) != std::optional<std::string_view>(name)) std::abort();
    }
    for (const auto& [name, address] : map->AddressesByName()) {
        if (!std::binary_search(addresses.begin(), addresses.end(), address)) std::abort();
    }
}

}  // namespace kavrel::fuzz
