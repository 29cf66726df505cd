#include "core/image/FunctionMap.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/image/TextLineReader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

namespace kavrel::core::image {

namespace {
constexpr std::size_t QuotedLineCharacters = 80;
}  // namespace

// Accumulates the map one raw line at a time, so that a file's lines can be fed straight from
// its decoded text without copying them.
class FunctionMap::Builder {
public:
    explicit Builder(std::string path) { map_.path_ = std::move(path); }

    void Add(std::string_view rawLine) {
        ++lineNumber_;
        const std::string_view line = TrimView(rawLine);
        if (line.empty() || line.front() == '#') {
            return;
        }

        const std::size_t split = line.find_first_of(" \t");
        const std::string_view token = split == std::string_view::npos ? line : line.substr(0, split);
        uint32_t address = 0;
        if (!TryParseHexUInt32(token, address)) {
            // The line is the user's to find and fix, so the message points at it without copying
            // it whole: a corrupt map can hold megabytes and control characters on one line.
            throw InvalidDataError("Invalid function map entry at " + map_.path_ + ":" + std::to_string(lineNumber_) +
                                   ": '" + MessageExcerpt(rawLine, QuotedLineCharacters) +
                                   "' does not start with a hexadecimal address. The map takes addresses in "
                                   "hexadecimal without 0x, then a name: '80003100 _start'.");
        }
        // Address in the high half, line in the low: sorting orders by address, then line.
        const auto number = static_cast<uint32_t>(std::min<int64_t>(lineNumber_, UINT32_MAX));
        entries_.push_back((static_cast<uint64_t>(address) << 32) | number);

        if (split == std::string_view::npos) {
            return;
        }
        const std::string_view name = TrimView(line.substr(split + 1));
        // A second column holding "0x..." is the address written again, not a name.
        if (name.empty() || (name.size() >= 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X'))) {
            return;
        }

        RejectNmLine(rawLine, token, name);

        // Overwriting keeps the address's first-named position (NumberedFamily relies on it).
        map_.namesByAddress_.insert_or_assign(address, std::string(name));
        auto existing = map_.addressesByName_.find(std::string(name));
        if (existing == map_.addressesByName_.end()) {
            map_.addressesByName_.emplace(std::string(name), address);
        } else if (existing->second > address) {
            existing.value() = address;
        }
    }

    FunctionMap Finish() {
        if (entries_.empty()) {
            throw InvalidDataError("Function map " + map_.path_ + " contains no entries.");
        }
        std::sort(entries_.begin(), entries_.end());
        // The first entry of each address is its lowest line.
        const auto sameAddress = [](uint64_t a, uint64_t b) { return (a >> 32) == (b >> 32); };
        entries_.erase(std::unique(entries_.begin(), entries_.end(), sameAddress), entries_.end());
        map_.addresses_.reserve(entries_.size());
        map_.entryLines_.reserve(entries_.size());
        for (const uint64_t entry : entries_) {
            map_.addresses_.push_back(static_cast<uint32_t>(entry >> 32));
            map_.entryLines_.push_back(static_cast<uint32_t>(entry));
        }
        entries_ = {};
        return std::move(map_);
    }

private:
    // nm's lines (`8000c300 T __divdi3`, with -S the size before the type letter) would otherwise
    // name the function "T __divdi3": a one-letter first word is nm's symbol type, not a name.
    void RejectNmLine(std::string_view rawLine, std::string_view address, std::string_view rest) const {
        std::string_view type = rest;
        const auto firstWord = [](std::string_view text) { return text.substr(0, text.find_first_of(" \t")); };
        std::string_view word = firstWord(type);
        uint32_t size = 0;
        if (word.size() < type.size() && TryParseHexUInt32(word, size)) {
            type = TrimView(type.substr(word.size()));
            word = firstWord(type);
        }
        const bool typeLetter = word.size() == 1 && (std::isalpha(static_cast<unsigned char>(word[0])) != 0 ||
                                                     word[0] == '?' || word[0] == '-');
        if (!typeLetter || word.size() == type.size()) {
            return;
        }
        const std::string_view symbol = TrimView(type.substr(1));
        throw InvalidDataError("Invalid function map entry at " + map_.path_ + ":" + std::to_string(lineNumber_) +
                               ": '" + MessageExcerpt(rawLine, QuotedLineCharacters) +
                               "' is a line of nm (address, symbol type, name). The map takes the address, then the "
                               "name: '" + MessageExcerpt(std::string(address) + " " + std::string(symbol),
                                                          QuotedLineCharacters) + "'.");
    }

    FunctionMap map_;
    std::vector<uint64_t> entries_;
    int64_t lineNumber_ = 0;
};

FunctionMap FunctionMap::Load(const std::filesystem::path& path) {
    RegularFile::RequireReadable(path, "Configured function map was not found.",
                                 "Configured function map cannot be read");
    const std::vector<uint8_t> bytes = RegularFile::ReadAll(path);

    const std::string text = TextLineReader::DecodeToUtf8(bytes);
    Builder builder(path.string());
    for (std::string_view line : TextLineReader::SplitLines(text)) {
        builder.Add(line);
    }
    return builder.Finish();
}

FunctionMap FunctionMap::Parse(std::span<const std::string> lines, std::string path) {
    Builder builder(std::move(path));
    for (const std::string& line : lines) {
        builder.Add(line);
    }
    return builder.Finish();
}

FunctionMap FunctionMap::Parse(std::span<const std::string_view> lines, std::string path) {
    Builder builder(std::move(path));
    for (std::string_view line : lines) {
        builder.Add(line);
    }
    return builder.Finish();
}

std::optional<uint32_t> FunctionMap::TryGetLine(uint32_t address) const {
    const auto found = std::lower_bound(addresses_.begin(), addresses_.end(), address);
    if (found == addresses_.end() || *found != address) {
        return std::nullopt;
    }
    return entryLines_[static_cast<std::size_t>(found - addresses_.begin())];
}

std::optional<std::string_view> FunctionMap::TryGetName(uint32_t address) const {
    auto it = namesByAddress_.find(address);
    if (it == namesByAddress_.end()) {
        return std::nullopt;
    }
    return std::string_view(it->second);
}

std::optional<uint32_t> FunctionMap::TryGetAddress(std::string_view name) const {
    auto it = addressesByName_.find(std::string(name));
    if (it == addressesByName_.end()) {
        return std::nullopt;
    }
    return it->second;
}

OrderedMap<int32_t, uint32_t> FunctionMap::NumberedFamily(std::string_view prefix) const {
    OrderedMap<int32_t, uint32_t> family;
    for (const auto& [address, name] : namesByAddress_) {
        if (name.size() <= prefix.size() || std::string_view(name).substr(0, prefix.size()) != prefix) {
            continue;
        }
        // Digits only: no sign, no blanks, nothing else; too large for int32 is not a member.
        const std::string_view digits = std::string_view(name).substr(prefix.size());
        int64_t number = 0;
        bool valid = true;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                valid = false;
                break;
            }
            number = number * 10 + (c - '0');
            if (number > INT32_MAX) {
                valid = false;
                break;
            }
        }
        if (valid) {
            family.insert_or_assign(static_cast<int32_t>(number), address);
        }
    }
    return family;
}

}  // namespace kavrel::core::image
