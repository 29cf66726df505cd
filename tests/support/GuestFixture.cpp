/*
 * Loads the guest test fixture from the fixtures directory once, on the first call of Get. The
 * constructor reads the DOL and walks its header's section table. It then parses three
 * whitespace-separated text tables (function map, symbols, prototypes) and reads three
 * expected-output texts. A malformed line throws InvalidDataError naming the file and the line
 * number. Name lookups are linear searches over the parsed vectors. Words reads big-endian words
 * straight from the DOL bytes through the section table.
 */
#include "support/GuestFixture.h"

#include "core/Errors.h"
#include "support/ProcessRunner.h"

#include <algorithm>
#include <cstdio>

namespace kavrel::testing {
namespace {

using kavrel::core::FormatError;
using kavrel::core::InvalidDataError;

// Spaces, tabs and carriage returns separate fields and runs of them collapse. For example, "
// a\tb\r" yields "a" and "b", and a blank line yields no fields.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Takes bare digits with no prefix or sign, at most ten of them. Any non-digit maps to 99 and so
// fails every base. The 64-bit sum lets an out-of-range value such as decimal "4294967296" be
// rejected instead of wrapping.
bool ParseUnsigned(std::string_view text, int base, uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > 0xFFFFFFFFu) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Calls `body(lineNumber, fields)` for every line that is neither blank nor a '#' comment.
template <typename Body>
void ForEachEntry(const std::filesystem::path& path, Body body) {
    std::string text = ReadTextFile(path);
    std::string_view rest = text;
    int number = 0;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without '\n' is still visited, and a trailing '\n' adds no empty line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Every line is counted, including blank and comment lines, so numbers match the file's
        // 1-based lines.
        ++number;
        std::vector<std::string_view> fields = SplitBlanks(line);
        // Only a first field beginning with '#' marks a comment; a '#' later in the line is an
        // ordinary field.
        if (fields.empty() || fields[0].front() == '#') continue;
        body(number, fields, line);
    }
}

[[noreturn]] void BadLine(const std::filesystem::path& path, int number, std::string_view line) {
    throw InvalidDataError("Malformed line in " + path.string() + ":" + std::to_string(number) + ": '" +
                           std::string(line) + "'");
}

// The caller must guarantee that at + 4 does not exceed b.size().
uint32_t BigEndianWord(const std::vector<uint8_t>& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

}  // namespace

std::filesystem::path GuestFixture::Directory() { return std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest"; }
std::filesystem::path GuestFixture::DolPath() { return Directory() / "guest.dol"; }
std::filesystem::path GuestFixture::FunctionMapPath() { return Directory() / "guest.map"; }
std::filesystem::path GuestFixture::SymbolsPath() { return Directory() / "guest.syms"; }
std::filesystem::path GuestFixture::PrototypesPath() { return Directory() / "prototypes.txt"; }
std::filesystem::path GuestFixture::ExpectedQemuPath() { return Directory() / "expected_qemu.txt"; }
std::filesystem::path GuestFixture::ExpectedPairedPath() { return Directory() / "expected_paired.txt"; }
std::filesystem::path GuestFixture::ExpectedDolPath() { return Directory() / "expected_dol.txt"; }
std::filesystem::path GuestFixture::BuildScriptPath() { return Directory() / "build.sh"; }

// As a function-local static, the fixture is built on first use. If the constructor throws, the
// next call tries again.
const GuestFixture& GuestFixture::Get() {
    static const GuestFixture fixture;
    return fixture;
}

GuestFixture::GuestFixture() {
    std::vector<unsigned char> dol = ReadBinaryFile(DolPath());
    dol_.assign(dol.begin(), dol.end());
    // 0xE4 is the end of the entry-point word at 0xE0, the last header field read.
    if (dol_.size() < 0xE4) throw InvalidDataError(DolPath().string() + " is shorter than a DOL header.");
    // There are 18 slots: 7 text then 11 data. Offsets start at 0, addresses at 0x48 and sizes at
    // 0x90. The index restarts per kind, so slot 9 is data section 2.
    for (int i = 0; i < 18; ++i) {
        bool text = i < 7;
        int index = text ? i : i - 7;
        uint32_t offset = BigEndianWord(dol_, 4 * static_cast<std::size_t>(i));
        uint32_t address = BigEndianWord(dol_, 0x48 + 4 * static_cast<std::size_t>(i));
        uint32_t size = BigEndianWord(dol_, 0x90 + 4 * static_cast<std::size_t>(i));
        if (size == 0) continue;
        // The 64-bit sum keeps a large offset from wrapping past the check.
        if (uint64_t{offset} + size > dol_.size())
            throw InvalidDataError(DolPath().string() + ": section at file offset " + std::to_string(offset) + " is truncated.");
        sections_.push_back({text, index, offset, address, size});
    }
    bssAddress_ = BigEndianWord(dol_, 0xD8);
    bssSize_ = BigEndianWord(dol_, 0xDC);
    entry_ = BigEndianWord(dol_, 0xE0);

    ForEachEntry(FunctionMapPath(), [&](int number, const std::vector<std::string_view>& f, std::string_view line) {
        GuestMapEntry e;
        // A map line must be exactly a hex address and a name.
        if (f.size() != 2 || !ParseUnsigned(f[0], 16, e.Address)) BadLine(FunctionMapPath(), number, line);
        e.Name = std::string(f[1]);
        map_.push_back(std::move(e));
    });
    ForEachEntry(SymbolsPath(), [&](int number, const std::vector<std::string_view>& f, std::string_view line) {
        GuestSymbol s;
        // A symbol line is a hex address, a decimal size, one of three kinds and a name.
        if (f.size() != 4 || !ParseUnsigned(f[0], 16, s.Address) || !ParseUnsigned(f[1], 10, s.Size) ||
            (f[2] != "func" && f[2] != "object" && f[2] != "notype"))
            BadLine(SymbolsPath(), number, line);
        s.Kind = std::string(f[2]);
        s.Name = std::string(f[3]);
        symbols_.push_back(std::move(s));
    });
    ForEachEntry(PrototypesPath(), [&](int number, const std::vector<std::string_view>& f, std::string_view line) {
        GuestPrototype p;
        // A prototype line is a hex address, a name, a return class, then zero or more argument
        // classes.
        if (f.size() < 3 || !ParseUnsigned(f[0], 16, p.Address)) BadLine(PrototypesPath(), number, line);
        p.Name = std::string(f[1]);
        try {
            p.Return = ParseValueClass(f[2]);
            for (std::size_t i = 3; i < f.size(); ++i) p.Arguments.push_back(ParseValueClass(f[i]));
        } catch (const FormatError&) {
            BadLine(PrototypesPath(), number, line);
        }
        prototypes_.push_back(std::move(p));
    });
    expectedQemu_ = ReadTextFile(ExpectedQemuPath());
    expectedPaired_ = ReadTextFile(ExpectedPairedPath());
    expectedDol_ = ReadTextFile(ExpectedDolPath());
}

const GuestSymbol* GuestFixture::FindSymbol(std::string_view name) const {
    // With duplicate names, the first symbol in file order wins.
    auto it = std::find_if(symbols_.begin(), symbols_.end(), [&](const GuestSymbol& s) { return s.Name == name; });
    return it == symbols_.end() ? nullptr : &*it;
}

const GuestSymbol& GuestFixture::Symbol(std::string_view name) const {
    if (const GuestSymbol* s = FindSymbol(name)) return *s;
    throw kavrel::core::KeyNotFoundError("The guest program has no symbol '" + std::string(name) + "'.");
}

const GuestPrototype* GuestFixture::FindPrototype(std::string_view name) const {
    auto it = std::find_if(prototypes_.begin(), prototypes_.end(), [&](const GuestPrototype& p) { return p.Name == name; });
    return it == prototypes_.end() ? nullptr : &*it;
}

const GuestPrototype& GuestFixture::Prototype(std::string_view name) const {
    if (const GuestPrototype* p = FindPrototype(name)) return *p;
    throw kavrel::core::KeyNotFoundError("The guest program has no prototype for '" + std::string(name) + "'.");
}

std::vector<uint32_t> GuestFixture::Words(uint32_t address, std::size_t count) const {
    uint64_t end = uint64_t{address} + 4 * uint64_t{count};
    for (const GuestDolSection& s : sections_) {
        // The whole range must fit in one section; a range spanning two adjacent sections throws
        // even if their addresses are contiguous. For example, 0x80003000 with count 4 ends at
        // 0x80003010 and fits a section of size 0x10 at 0x80003000.
        if (address >= s.Address && end <= uint64_t{s.Address} + s.Size) {
            std::vector<uint32_t> words(count);
            // The word's file position is the section's file offset plus the distance from the
            // section's start address.
            for (std::size_t i = 0; i < count; ++i) words[i] = BigEndianWord(dol_, s.FileOffset + (address - s.Address) + 4 * i);
            return words;
        }
    }
    throw kavrel::core::ArgumentOutOfRangeError("Guest range 0x" + [&] {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%08X", address);
        return std::string(buffer);
    }() + " + " + std::to_string(count) + " words is not inside one section of the DOL.");
}

std::vector<uint32_t> GuestFixture::FunctionWords(std::string_view name) const {
    const GuestSymbol& s = Symbol(name);
    // The size is truncated to whole words: a size of 10 reads 2 words and drops the last 2 bytes.
    return Words(s.Address, s.Size / 4);
}

// Every line must be exactly two fields, the second starting with lowercase "0x" and at least one
// more character. The digits themselves are not checked. A blank line fails, and an uppercase "0X"
// fails.
std::vector<GuestResultLine> GuestFixture::ParseResultLines(std::string_view output) {
    std::vector<GuestResultLine> lines;
    int number = 0;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        ++number;
        std::vector<std::string_view> f = SplitBlanks(line);
        if (f.size() != 2 || f[1].size() < 3 || f[1].substr(0, 2) != "0x")
            throw FormatError("Result line " + std::to_string(number) + " is not 'name 0x<hex>': '" + std::string(line) + "'");
        lines.push_back({std::string(f[0]), std::string(f[1])});
    }
    return lines;
}

GuestValueClass GuestFixture::ParseValueClass(std::string_view text) {
    // Only these exact lowercase words are accepted.
    if (text == "void") return GuestValueClass::Void;
    if (text == "integer") return GuestValueClass::Integer;
    if (text == "integer64") return GuestValueClass::Integer64;
    if (text == "float") return GuestValueClass::Float;
    if (text == "double") return GuestValueClass::Double;
    throw FormatError("Unknown value class '" + std::string(text) + "'.");
}

std::string_view GuestFixture::ValueClassName(GuestValueClass value) {
    switch (value) {
    case GuestValueClass::Void: return "void";
    case GuestValueClass::Integer: return "integer";
    case GuestValueClass::Integer64: return "integer64";
    case GuestValueClass::Float: return "float";
    case GuestValueClass::Double: return "double";
    }
    // Reached only for a value outside the listed enumerators.
    return "void";
}

}  // namespace kavrel::testing
