#pragma once

// The committed guest test program under tests/fixtures/guest/: paths and parsed contents (the DOL,
// the function map, the symbol list, the prototype list and the expected console output). See
// tests/fixtures/guest/README.md for what the program contains.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing {

struct GuestMapEntry {
    uint32_t Address = 0;
    std::string Name;

    bool operator==(const GuestMapEntry&) const = default;
};

struct GuestSymbol {
    uint32_t Address = 0;
    uint32_t Size = 0;
    std::string Kind;  // "func", "object" or "notype"
    std::string Name;

    bool operator==(const GuestSymbol&) const = default;
};

// How a C value travels: Integer is a 32-bit integer or pointer (one GPR), Integer64 a 64-bit
// integer (an aligned GPR pair), Float and Double one FPR.
enum class GuestValueClass { Void, Integer, Integer64, Float, Double };

struct GuestPrototype {
    uint32_t Address = 0;
    std::string Name;
    GuestValueClass Return = GuestValueClass::Void;
    std::vector<GuestValueClass> Arguments;

    bool operator==(const GuestPrototype&) const = default;
};

// One DOL section as the header describes it (independent of the product's DOL reader).
struct GuestDolSection {
    bool IsText = false;
    int Index = 0;  // table position: 0-6 for text, 0-10 for data
    uint32_t FileOffset = 0;
    uint32_t Address = 0;
    uint32_t Size = 0;

    bool operator==(const GuestDolSection&) const = default;
};

// One "name 0x<hex>" result line of the program.
struct GuestResultLine {
    std::string Name;
    std::string Value;  // as printed, e.g. "0x0000002a"

    bool operator==(const GuestResultLine&) const = default;
};

class GuestFixture {
public:
    static constexpr uint32_t TextAddress = 0x80003100;  // _start, the first text section
    static constexpr uint32_t WriteGatherPipe = 0xCC008000;

    // The parsed fixture, loaded once. Throws kavrel::core errors naming the file on bad content.
    static const GuestFixture& Get();

    static std::filesystem::path Directory();         // tests/fixtures/guest
    static std::filesystem::path DolPath();           // guest.dol
    static std::filesystem::path FunctionMapPath();   // guest.map
    static std::filesystem::path SymbolsPath();       // guest.syms
    static std::filesystem::path PrototypesPath();    // prototypes.txt
    static std::filesystem::path ExpectedQemuPath();  // expected_qemu.txt
    static std::filesystem::path ExpectedPairedPath();// expected_paired.txt
    static std::filesystem::path ExpectedDolPath();   // expected_dol.txt
    static std::filesystem::path BuildScriptPath();   // build.sh

    const std::vector<uint8_t>& DolBytes() const { return dol_; }
    const std::vector<GuestDolSection>& DolSections() const { return sections_; }
    uint32_t EntryPoint() const { return entry_; }
    uint32_t BssAddress() const { return bssAddress_; }
    uint32_t BssSize() const { return bssSize_; }

    const std::vector<GuestMapEntry>& FunctionMap() const { return map_; }
    const std::vector<GuestSymbol>& Symbols() const { return symbols_; }
    const std::vector<GuestPrototype>& Prototypes() const { return prototypes_; }

    // Lookups by exact name; the throwing forms raise kavrel::core::KeyNotFoundError.
    const GuestSymbol* FindSymbol(std::string_view name) const;
    const GuestSymbol& Symbol(std::string_view name) const;
    const GuestPrototype* FindPrototype(std::string_view name) const;
    const GuestPrototype& Prototype(std::string_view name) const;

    // Big-endian words of the DOL's text or data at [address, address + 4 * count); throws
    // kavrel::core::ArgumentOutOfRangeError when the range is not inside one section with bytes.
    std::vector<uint32_t> Words(uint32_t address, std::size_t count) const;
    // The words of a function symbol (its whole size).
    std::vector<uint32_t> FunctionWords(std::string_view name) const;

    const std::string& ExpectedQemuOutput() const { return expectedQemu_; }
    const std::string& ExpectedPairedOutput() const { return expectedPaired_; }
    const std::string& ExpectedDolOutput() const { return expectedDol_; }

    // Splits program output into result lines; throws kavrel::core::FormatError on a malformed line.
    static std::vector<GuestResultLine> ParseResultLines(std::string_view output);

    static GuestValueClass ParseValueClass(std::string_view text);  // FormatError when unknown
    static std::string_view ValueClassName(GuestValueClass value);

private:
    GuestFixture();

    std::vector<uint8_t> dol_;
    std::vector<GuestDolSection> sections_;
    uint32_t entry_ = 0;
    uint32_t bssAddress_ = 0;
    uint32_t bssSize_ = 0;
    std::vector<GuestMapEntry> map_;
    std::vector<GuestSymbol> symbols_;
    std::vector<GuestPrototype> prototypes_;
    std::string expectedQemu_;
    std::string expectedPaired_;
    std::string expectedDol_;
};

}  // namespace kavrel::testing
