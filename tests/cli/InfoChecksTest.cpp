// "info" checks a project's inputs as "translate-recursive" will: every DOL that the translation
// refuses (cut short, a section beyond the memory window or the address space, an entry point
// outside the text, also one whose digits were meant as hexadecimal) is refused by info first, in
// the same error line with the same exit code, and info writes nothing either way. Both run through
// the real executable.

#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::cli {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::RunProcess;
using kavrel::testing::TempDirectory;

// One DOL section as the header lists it: header slot, file offset, load address and size.
struct Section {
    int Slot;  // 0-6 text, 7-17 data
    std::uint32_t Offset;
    std::uint32_t Address;
    std::uint32_t Size;
};

struct Dol {
    std::vector<Section> Sections;
    std::uint32_t BssAddress = 0x80003300;
    std::uint32_t BssSize = 0x100;
    std::uint32_t Entry = 0x80003100;
    std::size_t Cut = SIZE_MAX;  // the file ends here when shorter than its contents
};

void Put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
}

// The header, then every section's bytes: a blr, then nops.
std::vector<std::uint8_t> Bytes(const Dol& dol) {
    std::vector<std::uint8_t> bytes(0x100, 0);
    for (const Section& s : dol.Sections) {
        Put(bytes, 4 * static_cast<std::size_t>(s.Slot), s.Offset);
        Put(bytes, 0x48 + 4 * static_cast<std::size_t>(s.Slot), s.Address);
        Put(bytes, 0x90 + 4 * static_cast<std::size_t>(s.Slot), s.Size);
        // Sections larger than a test needs stay unwritten: the file is cut before them.
        const std::size_t length = s.Size > 0x1000 ? 0 : s.Size;
        if (bytes.size() < s.Offset + length) bytes.resize(s.Offset + length, 0);
        for (std::size_t at = 0; at + 4 <= length; at += 4) Put(bytes, s.Offset + at, at == 0 ? 0x4E800020 : 0x60000000);
    }
    Put(bytes, 0xD8, dol.BssAddress);
    Put(bytes, 0xDC, dol.BssSize);
    Put(bytes, 0xE0, dol.Entry);
    if (dol.Cut < bytes.size()) bytes.resize(dol.Cut);
    return bytes;
}

// .init at 0x80003100 and .data at 0x80003200, 0x20 bytes each, then 0x100 bytes of BSS.
const Section Init{0, 0x100, 0x80003100, 0x20};
const Section Data{12, 0x120, 0x80003200, 0x20};

std::set<std::string> Listing(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) names.insert(entry.path().string());
    return names;
}

TEST(InfoChecks, EveryDolThatTranslateRecursiveRefusesInfoRefusesTheSame) {
    struct Case {
        const char* Name;
        Dol Program;
        std::string EntryPoint;  // the manifest's translation.entry_points[0]
        std::string Error;       // after "[kavrel] Error: " ("" when both accept the DOL)
    };
    const std::string invalid = "Invalid DOL file {dol}: ";
    const std::string ended = " ---> Unable to read beyond the end of the stream.";
    const Case cases[] = {
        {"CutInTheOffsetTable", {{Init, Data}, 0x80003300, 0x100, 0x80003100, 0x10}, "0x80003100",
         invalid + "Expected 4 bytes at 0x10, but the stream ended early." + ended},
        {"CutInTheEntryWord", {{Init, Data}, 0x80003300, 0x100, 0x80003100, 0xE2}, "0x80003100",
         invalid + "Expected 4 bytes at 0xE0, but the stream ended early." + ended},
        {"CutInTheText", {{Init, Data}, 0x80003300, 0x100, 0x80003100, 0x110}, "0x80003100",
         invalid + "Section at file offset 0x100 is truncated; expected 32 bytes." + ended},
        {"CutInTheData", {{Init, Data}, 0x80003300, 0x100, 0x80003100, 0x13F}, "0x80003100",
         invalid + "Section at file offset 0x120 is truncated; expected 32 bytes." + ended},
        {"TextLargerThanTheFile", {{{1, 0x100, 0x80003400, 0x81800000}, Init}, 0x80003300, 0x100, 0x80003100, 0x300},
         "0x80003100",
         invalid + "DOL text section 1 (.text): size 0x81800000 is 2 GiB or more. Arithmetic operation resulted in an "
                   "overflow."},
        {"DataPastTheMemoryWindow", {{Init, {12, 0x120, 0x817FFFF0, 0x20}}}, "0x80003100",
         "{dol}: DOL section .data spills outside RAM window (offset 25165808, end 25165840)"},
        {"TextBelowTheMemoryWindow", {{Init, {1, 0x120, 0x7FFFFF00, 0x20}}}, "0x80003100",
         "{dol}: DOL text section 1 (.text): address 0x7FFFFF00 lies below the RAM base 0x80000000. Arithmetic "
         "operation resulted in an overflow."},
        {"BssPastTheMemoryWindow", {{Init, Data}, 0x817FFF00, 0x1000}, "0x80003100",
         "{dol}: BSS section spills outside RAM window (offset 25165568, end 25169664)"},
        {"DataPastTheAddressSpace", {{Init, {12, 0x120, 0xFFFFFFF0, 0x20}}}, "0x80003100",
         invalid + "DOL data section 5 (.data): address 0xFFFFFFF0 + size 0x00000020 ends beyond 0xFFFFFFFF. "
                   "Arithmetic operation resulted in an overflow."},
        {"EntryInTheData", {{Init, Data}, 0x80003300, 0x100, 0x80003200}, "0x80003200",
         "Entry point 0x80003200 (translation.entry_points[0] in {manifest}) is not in a text section of {dol} "
         "(.init 0x80003100-0x8000311F)."},
        // Digits without 0x are decimal: the message says so when they read as hexadecimal in the text,
        // and only then.
        {"EntryDigitsInTheTextAsHex", {{Init, Data}, 0x80003300, 0x100, 0x80003100}, "80003104",
         "Entry point 0x04C4C020 (translation.entry_points[0] in {manifest}) is not in a text section of {dol} "
         "(.init 0x80003100-0x8000311F). It is written 80003104, a decimal number (a manifest number without 0x is "
         "decimal); 0x80003104, the same digits in hexadecimal, is in a text section."},
        {"EntryDigitsInTheDataAsHex", {{Init, Data}, 0x80003300, 0x100, 0x80003100}, "80003200",
         "Entry point 0x04C4C080 (translation.entry_points[0] in {manifest}) is not in a text section of {dol} "
         "(.init 0x80003100-0x8000311F)."},
        // Later sections overwrite earlier ones, as a loader copies them: accepted by both.
        {"DataOverTheText", {{Init, {12, 0x120, 0x80003110, 0x20}}}, "0x80003100", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TempDirectory temp("kavrel-info");
        const fs::path dol = temp.Path() / "game.dol";
        const std::vector<std::uint8_t> bytes = Bytes(c.Program);
        kavrel::testing::WriteBinaryFile(dol, bytes.data(), bytes.size());
        const fs::path manifest = temp.Path() / "recomp.yml";
        kavrel::testing::WriteTextFile(manifest,
                                       "schema_version: 1\nproject:\n  id: game\nmemory:\n  sda_base: 0x80003200\n"
                                       "  sda2_base: 0x80003200\ninputs:\n  dol:\n    path: game.dol\n"
                                       "translation:\n  entry_points: [" +
                                           c.EntryPoint + "]\n");
        const std::set<std::string> before = Listing(temp.Path());

        const auto info = RunProcess({KAVREL_EXECUTABLE, "info", "--project", manifest.string()}, temp.Path());
        EXPECT_EQ(Listing(temp.Path()), before) << "info wrote a file";
        const auto translate = RunProcess({KAVREL_EXECUTABLE, "translate-recursive", "0x80003100", "--project",
                                           manifest.string(), "--threads", "1"},
                                          temp.Path());
        EXPECT_EQ(info.ExitCode, translate.ExitCode);
        EXPECT_EQ(info.StdErr, translate.StdErr);
        if (c.Error.empty()) {
            EXPECT_EQ(info.ExitCode, 0) << info.StdErr;
            EXPECT_EQ(info.StdErr, "");
            EXPECT_NE(info.StdOut.find("DOL     : " + dol.string() + "\n"), std::string::npos) << info.StdOut;
            continue;
        }
        std::string expected = "[kavrel] Error: " + c.Error + "\n";
        for (const auto& [marker, value] : {std::pair<std::string, std::string>{"{dol}", dol.string()},
                                            {"{manifest}", manifest.string()}}) {
            for (std::size_t at = expected.find(marker); at != std::string::npos; at = expected.find(marker, at)) {
                expected.replace(at, marker.size(), value);
            }
        }
        EXPECT_EQ(info.ExitCode, 3);
        EXPECT_EQ(info.StdOut, "");
        EXPECT_EQ(info.StdErr, expected);
        // Refused before any work: the translation wrote nothing either.
        EXPECT_EQ(translate.StdOut, "");
        EXPECT_EQ(Listing(temp.Path()), before) << "translate-recursive wrote a file";
    }
}

}  // namespace
}  // namespace kavrel::cli
