// Which addresses can start a guest function (a multiple of 4 in a text section), checked for every
// entry of a function map before a run: the committed map of the guest program passes whole, save
// and restore runs included, and a bad entry is named with its map line and the text sections.

#include "core/Errors.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/TextSections.h"

#include "support/ErrorAssertions.h"
#include "support/GuestFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::core::image {
namespace {

using kavrel::testing::GuestFixture;
using kavrel::testing::ThrowsWithMessage;

TEST(TextSectionsTest, EveryEntryOfTheGuestMapCanStartAFunction) {
    const DolFile dol = DolFile::Load(GuestFixture::DolPath());
    const FunctionMap map = FunctionMap::Load(GuestFixture::FunctionMapPath());
    ASSERT_TRUE(map.TryGetAddress("_save_gpr_14"));
    EXPECT_NO_THROW(TextSections::RequireFunctionMapEntries(map, dol, "guest.dol"));
}

TEST(TextSectionsTest, NamesTheFirstBadLineOfAMap) {
    const DolFile dol = DolFile::Load(GuestFixture::DolPath());
    const std::string sections = "of guest.dol (.init 0x80003100-0x80003163, .text 0x80003400-0x8000678F).";
    const std::string fix = " Fix that line of the map, or remove it.";
    const std::string outside = " is not in a text section " + sections + fix;
    const std::string misaligned =
        " is not 4-byte aligned; functions start at multiples of 4 in the text sections " + sections + fix;
    struct Case {
        const char* Name;
        std::vector<std::string> Lines;
        std::string Error;  // empty: accepted
    };
    const Case cases[] = {
        {"first and last words of each text section", {"80003100", "80003160", "80003400", "8000678C"}, ""},
        {"just past .init", {"80003100 _start", "80003164 gap"},
         "Function map entry 0x80003164 at game.map:2" + outside},
        {".data", {"# c", "80006E20 weights"}, "Function map entry 0x80006E20 at game.map:2" + outside},
        {".bss", {"80006EA0"}, "Function map entry 0x80006EA0 at game.map:1" + outside},
        {"below the program", {"00000000 null"}, "Function map entry 0x00000000 at game.map:1" + outside},
        {"misaligned", {"80003400 a", "80003402 b"}, "Function map entry 0x80003402 at game.map:2" + misaligned},
        // Outside and misaligned: outside is what is wrong.
        {"misaligned in .data", {"80006E21"}, "Function map entry 0x80006E21 at game.map:1" + outside},
        // The file's first bad line, not the lowest bad address; an address named twice keeps its
        // first line.
        {"first bad line", {"80003400 ok", "80003405 second", "80003401 third", "80003405 again"},
         "Function map entry 0x80003405 at game.map:2" + misaligned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const FunctionMap map = FunctionMap::Parse(c.Lines, "game.map");
        if (c.Error.empty()) {
            EXPECT_NO_THROW(TextSections::RequireFunctionMapEntries(map, dol, "guest.dol"));
        } else {
            EXPECT_TRUE(ThrowsWithMessage<InvalidDataError>(
                [&] { TextSections::RequireFunctionMapEntries(map, dol, "guest.dol"); }, c.Error));
        }
    }
}

TEST(TextSectionsTest, ADolWithoutTextSaysSo) {
    const DolFile dol{};
    EXPECT_EQ(TextSections::FunctionStartProblem(dol, "empty.dol", 0x80003100),
              "is not in a text section of empty.dol (it has none).");
}

}  // namespace
}  // namespace kavrel::core::image
