/*
 * Checks ProgramImageBuilder::Build against DOLs made in memory from DolSection values, with no
 * header bytes. Sections are laid into a zero-filled window in list order, and the digest covers
 * the whole window. Each misplaced section or bad window size maps to a fixed error category and
 * message. Then ProgramImage's Contains and GetOffset are checked at the window edges, along with
 * a window running past 32-bit addresses and copies that share one buffer.
 */
#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/image/ProgramImageBuilder.h"

#include "support/ErrorAssertions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kavrel::core::image {
namespace {

using kavrel::testing::ThrowsWithMessage;

constexpr uint32_t Base = 0x80000000;
// 0x1000 is 4096 bytes, so the window ends at 0x80001000, exclusive.
constexpr int32_t WindowSize = 0x1000;

// A size of 0 means "use the data length", so BSS sections pass empty data and an explicit size; a
// non-empty section cannot be given a size of 0 here.
DolSection Section(DolSectionKind kind, std::string name, uint32_t address, std::vector<uint8_t> data,
                   uint32_t size = 0) {
    DolSection section;
    section.Name = std::move(name);
    section.Kind = kind;
    section.Address = address;
    section.Size = size != 0 ? size : static_cast<uint32_t>(data.size());
    section.Data = std::move(data);
    return section;
}

DolFile Dol(std::vector<DolSection> sections) {
    DolFile dol;
    dol.Sections = std::move(sections);
    dol.Range = {0x12345678, 0x23456789};  // the image reports it as given
    return dol;
}

TEST(ProgramImageBuilderTest, LaysSectionsIntoAZeroFilledWindow) {
    // .init covers 0x100–0x103 and .sdata covers 0x102–0x104, so the result reads 1, 2, AA, BB,
    // CC. BSS at 0xF00 with size 0x100 ends exactly at 0x1000 and stays zero.
    const DolFile dol = Dol({
        Section(DolSectionKind::Text, ".init", Base + 0x100, {1, 2, 3, 4}),
        Section(DolSectionKind::Data, ".data", Base + 0x800, {5, 6, 7, 8, 9, 10}),
        // Later sections overwrite earlier ones where they overlap.
        Section(DolSectionKind::Data, ".sdata", Base + 0x102, {0xAA, 0xBB, 0xCC}),
        Section(DolSectionKind::Bss, ".bss", Base + 0xF00, {}, 0x100),
    });
    const ProgramImage image = ProgramImageBuilder::Build(dol, Base, WindowSize);

    std::vector<uint8_t> expected(WindowSize, 0);
    const uint8_t initBytes[] = {1, 2, 0xAA, 0xBB, 0xCC};
    std::copy(std::begin(initBytes), std::end(initBytes), expected.begin() + 0x100);
    const uint8_t dataBytes[] = {5, 6, 7, 8, 9, 10};
    std::copy(std::begin(dataBytes), std::end(dataBytes), expected.begin() + 0x800);
    EXPECT_TRUE(std::equal(image.Memory().begin(), image.Memory().end(), expected.begin(), expected.end()));

    EXPECT_EQ(image.BaseAddress(), Base);
    EXPECT_EQ(image.MemoryEnd(), Base + WindowSize);
    // Both ranges are copied from the DolFile unchanged, so the arbitrary values set in Dol must
    // come back as given.
    EXPECT_EQ(image.DolRange(), dol.Range);
    EXPECT_EQ(image.LoadedRange(), dol.Range);
    EXPECT_EQ(image.Sha256(), ChecksumUtilities::Sha256Hex(expected));
    // SHA-256 is 32 bytes, printed as 64 lowercase hexadecimal characters.
    EXPECT_EQ(image.Sha256().size(), 64u);
    EXPECT_TRUE(std::all_of(image.Sha256().begin(), image.Sha256().end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }));

    // The digest covers the zero fill: the same DOL in a larger window hashes differently, and
    // rebuilding gives the same digest.
    EXPECT_EQ(ProgramImageBuilder::Build(dol, Base, WindowSize).Sha256(), image.Sha256());
    // One extra zero byte changes the digest, showing that the hash covers the window's size and
    // not just the section bytes.
    EXPECT_NE(ProgramImageBuilder::Build(dol, Base, WindowSize + 1).Sha256(), image.Sha256());
}

TEST(ProgramImageBuilderTest, RejectsSectionsOutsideTheWindow) {
    struct Case {
        const char* Name;
        std::vector<DolSection> Sections;
        int32_t RamSize;
        // Each outcome selects the error category expected in the switch below.
        enum { Loads, Overflow, Spill, OutOfRange } Outcome;
        std::string Message;
    };
    const std::string overflow = "Arithmetic operation resulted in an overflow.";
    const std::string outOfRange = "Specified argument was out of the range of valid values.";
    // 0xFF0 + 16 = 0x1000, exactly the end, so it loads; 17 bytes reach 4097. In "bss checked
    // first", .init at 0xFFF with 2 bytes would also spill, yet the BSS error (0x10 + 0x2000 =
    // 8208) is reported. Base + 0x80000000u wraps to address 0 in 32-bit arithmetic. 0x7FFFFF00 +
    // 0x100 = 0x80000000 = 2^31.
    const Case cases[] = {
        {"text ending at the window end", {Section(DolSectionKind::Text, ".text", Base + 0xFF0, std::vector<uint8_t>(16, 1))},
         WindowSize, Case::Loads, ""},
        {"text one byte past", {Section(DolSectionKind::Text, ".text", Base + 0xFF0, std::vector<uint8_t>(17, 1))},
         WindowSize, Case::Spill, "DOL section .text spills outside RAM window (offset 4080, end 4097)"},
        {"data starting at the window end", {Section(DolSectionKind::Data, ".rodata", Base + 0x1000, {1})},
         WindowSize, Case::Spill, "DOL section .rodata spills outside RAM window (offset 4096, end 4097)"},
        {"bss ending at the window end", {Section(DolSectionKind::Bss, ".bss", Base + 0x800, {}, 0x800)},
         WindowSize, Case::Loads, ""},
        {"bss one byte past", {Section(DolSectionKind::Bss, ".bss", Base + 0x800, {}, 0x801)},
         WindowSize, Case::Spill, "BSS section spills outside RAM window (offset 2048, end 4097)"},
        // BSS ranges are checked before any section, whatever the list order.
        {"bss checked first",
         {Section(DolSectionKind::Text, ".init", Base + 0xFFF, {1, 2}),
          Section(DolSectionKind::Bss, ".bss", Base + 0x10, {}, 0x2000)},
         WindowSize, Case::Spill, "BSS section spills outside RAM window (offset 16, end 8208)"},
        {"section below the base", {Section(DolSectionKind::Text, ".init", Base - 4, {1, 2, 3, 4})},
         WindowSize, Case::Overflow,
         "DOL text section 0 (.init): address 0x7FFFFFFC lies below the RAM base 0x80000000. " + overflow},
        {"bss below the base", {Section(DolSectionKind::Bss, ".bss", Base - 4, {}, 4)}, WindowSize, Case::Overflow,
         "DOL BSS range: address 0x7FFFFFFC lies below the RAM base 0x80000000. " + overflow},
        {"section wrapping to address 0", {Section(DolSectionKind::Data, ".data", Base + 0x80000000u, {1})},
         WindowSize, Case::Overflow,
         "DOL data section 0 (.data): address 0x00000000 lies below the RAM base 0x80000000. " + overflow},
        // An end offset of 2^31 or more wraps negative in 32 bits: no spill, an argument error.
        {"bss end offset reaching 2^31", {Section(DolSectionKind::Bss, ".bss", Base + 0x7FFFFF00, {}, 0x100)},
         WindowSize, Case::OutOfRange,
         "DOL BSS range: offset 2147483392 + size 0x00000100 reaches 2 GiB into the RAM window. " + outOfRange},
        {"bss size of 2^32 - 1", {Section(DolSectionKind::Bss, ".bss", Base + 0x10, {}, 0xFFFFFFFF)}, WindowSize,
         Case::OutOfRange,
         "DOL BSS range: offset 16 + size 0xFFFFFFFF reaches 2 GiB into the RAM window. " + outOfRange},
        {"text end offset reaching 2^31", {Section(DolSectionKind::Text, ".text", Base + 0x7FFFFFFF, {1})},
         WindowSize, Case::OutOfRange,
         "DOL text section 0 (.text): offset 2147483647 + size 0x00000001 reaches 2 GiB into the RAM window. " +
             outOfRange},
        {"window size 0", {}, 0, Case::OutOfRange, outOfRange + " (Parameter 'ramSize')"},
        {"negative window size", {}, -1, Case::OutOfRange, outOfRange + " (Parameter 'ramSize')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const DolFile dol = Dol(c.Sections);
        // The build runs inside the helper assertions so the thrown category and the exact message
        // are both checked.
        auto build = [&] { ProgramImageBuilder::Build(dol, Base, c.RamSize); };
        switch (c.Outcome) {
            case Case::Loads:
                EXPECT_NO_THROW(build());
                break;
            case Case::Overflow:
                EXPECT_TRUE(ThrowsWithMessage<OverflowError>(build, c.Message));
                break;
            case Case::Spill:
                EXPECT_TRUE(ThrowsWithMessage<InvalidOperationError>(build, c.Message));
                break;
            case Case::OutOfRange:
                EXPECT_TRUE(ThrowsWithMessage<ArgumentOutOfRangeError>(build, c.Message));
                break;
        }
    }
}

TEST(ProgramImageTest, ContainsAndGetOffset) {
    const ProgramImage image = ProgramImageBuilder::Build(Dol({}), Base, WindowSize);
    const uint32_t end = Base + WindowSize;
    struct Case {
        uint32_t Address;
        int32_t Length;
        bool Inside;
    };
    // A zero-length range counts as inside only when its start lies in [Base, end], so Base − 1
    // with length 0 is outside. A negative length is never inside. 0xFFFFFFFF + INT32_MAX must not
    // wrap back into the window.
    const Case cases[] = {
        {Base, 0, true},
        {Base, WindowSize, true},
        {Base, WindowSize + 1, false},
        {end - 4, 4, true},
        {end - 4, 8, false},
        {end, 0, true},  // an empty range at the end is inside
        {end, 1, false},
        {Base - 1, 1, false},
        {Base - 1, 0, false},
        {Base, -1, false},
        {0xFFFFFFFF, INT32_MAX, false},  // no wrap-around
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.Address << "+" << c.Length);
        EXPECT_EQ(image.Contains(c.Address, c.Length), c.Inside);
        if (c.Inside) {
            // For a range inside the window, the offset is simply the distance from the base.
            EXPECT_EQ(image.GetOffset(c.Address, c.Length), static_cast<int32_t>(c.Address - Base));
        } else {
            EXPECT_THROW(image.GetOffset(c.Address, c.Length), ArgumentOutOfRangeError);
        }
    }
    // Messages show the length in hexadecimal, −1 as 0xFFFFFFFF, and the window end as the
    // exclusive 0x80001000.
    EXPECT_TRUE(ThrowsWithMessage<ArgumentOutOfRangeError>(
        [&] { image.GetOffset(end - 4, 0x18); },
        "Guest range 0x80000FFC+0x18 is outside 0x80000000-0x80001000. (Parameter 'address')"));
    EXPECT_TRUE(ThrowsWithMessage<ArgumentOutOfRangeError>(
        [&] { image.GetOffset(0x10, -1); },
        "Guest range 0x00000010+0xFFFFFFFF is outside 0x80000000-0x80001000. (Parameter 'address')"));
}

TEST(ProgramImageTest, WindowReachingPastTheAddressSpaceHasNoEnd) {
    // 0xFFFFF000 + 0x2000 = 0x100001000, which lies beyond the 32-bit address space.
    const ProgramImage image = ProgramImageBuilder::Build(Dol({}), 0xFFFFF000, 0x2000);
    EXPECT_TRUE(image.Contains(0xFFFFFFFC, 4));
    // The window still contains its last word at 0xFFFFFFFC, but its end cannot be expressed in 32
    // bits, so MemoryEnd throws instead of wrapping.
    EXPECT_THROW(image.MemoryEnd(), OverflowError);
}

TEST(ProgramImageTest, CopiesShareTheWindow) {
    const ProgramImage image = ProgramImageBuilder::Build(Dol({}), Base, WindowSize);
    const ProgramImage copy = image;  // NOLINT(performance-unnecessary-copy-initialization)
    // Equal data pointers show that copying an image does not duplicate its memory buffer.
    EXPECT_EQ(copy.Memory().data(), image.Memory().data());
}

}  // namespace
}  // namespace kavrel::core::image
