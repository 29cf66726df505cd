#pragma once

#include "core/OrderedContainers.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::image {

// The project's function map: a text file of guest function addresses, most with a symbol name.
//
//   # comment
//   80003100 __start
//   80003400            (address only)
//   80003500 0x80003500 (address only: a name written as an address is no name)
//
// Each entry line is a hexadecimal address (no "0x", at most 32 bits) then, after the first blank
// or tab, the symbol name, trimmed (it may contain blanks). When an address is named several
// times the last name wins; when a name is given to several addresses it maps to the lowest.
class FunctionMap {
public:
    // Reads the map at `path` (UTF-8 unless a byte-order mark says otherwise; LF, CR or CRLF
    // line ends). A missing file is a FileNotFoundError "Configured function map was not found."
    // whose inner error names the full path; one that is there but does not open as a file (a
    // folder, a name too long) an IoError "Configured function map cannot be read: " and why
    // ("Cannot open file '<path>': Is a directory.").
    static FunctionMap Load(const std::filesystem::path& path);

    // Builds the map from lines; `path` names the source in messages and becomes Path().
    // InvalidDataError for a line that does not start with a hexadecimal address
    // ("Invalid function map entry at <path>:<line>: '<raw line>' does not start with a
    // hexadecimal address.", the line untrimmed but cut to its first 80 characters, control
    // characters escaped: see MessageExcerpt; the message goes on to say that an entry is an
    // address without "0x") and for a map without entries ("Function map <path> contains no
    // entries.").
    static FunctionMap Parse(std::span<const std::string> lines, std::string path);
    static FunctionMap Parse(std::span<const std::string_view> lines, std::string path);

    const std::string& Path() const { return path_; }

    // Every distinct address, named or not, ascending.
    const std::vector<uint32_t>& Addresses() const { return addresses_; }

    // The 1-based line of each address's first entry, parallel to Addresses(), for messages that
    // send the user to the line.
    const std::vector<uint32_t>& EntryLines() const { return entryLines_; }
    std::optional<uint32_t> TryGetLine(uint32_t address) const;

    // The name of each named address, in the order the addresses were first named.
    const OrderedMap<uint32_t, std::string>& NamesByAddress() const { return namesByAddress_; }

    // The (lowest) address of each name; names compare ordinally (case-sensitive).
    const OrderedMap<std::string, uint32_t>& AddressesByName() const { return addressesByName_; }

    std::optional<std::string_view> TryGetName(uint32_t address) const;
    std::optional<uint32_t> TryGetAddress(std::string_view name) const;

    // Family number -> address for every name made of `prefix` and a decimal number (digits only,
    // fitting a signed 32-bit value), such as "_savegpr_14". Names are visited in the order
    // their addresses were first named, so a later name with the same number ("07" after "7")
    // wins. The result keeps insertion order.
    OrderedMap<int32_t, uint32_t> NumberedFamily(std::string_view prefix) const;

private:
    class Builder;

    FunctionMap() = default;

    std::string path_;
    std::vector<uint32_t> addresses_;
    std::vector<uint32_t> entryLines_;
    OrderedMap<uint32_t, std::string> namesByAddress_;
    OrderedMap<std::string, uint32_t> addressesByName_;
};

}  // namespace kavrel::core::image
