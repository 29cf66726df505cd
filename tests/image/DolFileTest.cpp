/*
 * Tests DolFile::Load on headers made by DolTestBuilder: section order and the fixed name of each
 * table position, the covered address Range, overflow checks on addresses and sizes, headers and
 * section bytes cut short, non-seekable streams and loading from paths, plus
 * BigEndianBinaryReader's byte order and stream ownership. Global operator new and delete are
 * replaced for the whole test binary so one test can measure the largest single allocation the
 * reader makes. LoadBytes passes a string through an istringstream, which can seek, so the tests
 * reach the parser itself.
 */
#include "core/Errors.h"
#include "core/Text.h"
#include "core/image/BigEndianBinaryReader.h"
#include "core/image/DolFile.h"

#include "DolTestBuilder.h"

#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

// Records the largest single allocation, so a test can prove that a hostile header does not make
// the reader allocate what the header claims.
namespace {
// Every allocation in the process raises this maximum; only the hostile-size test resets and reads
// it.
std::atomic<std::size_t> largestAllocation{0};

// Raises the recorded maximum without a lock: a failed compare_exchange_weak reloads seen, so the
// loop stops once the store succeeds or another thread has stored something at least as large.
void* CountedAllocate(std::size_t size) {
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would be taken for out of memory, so a zero-byte request
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    // A replaced operator new must throw bad_alloc rather than return null.
    throw std::bad_alloc();
}
}  // namespace

// These replacements cover every new and delete in the test binary, not only the reader's.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms also go to free, matching the malloc in CountedAllocate.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kavrel::core::image {
namespace {

using testing::DolTestBuilder;
using kavrel::testing::ThrowsWithMessage;

// An istringstream can seek, so Load passes the seekable-stream check tested further down.
DolFile LoadBytes(const std::string& bytes) {
    std::istringstream stream(bytes);
    return DolFile::Load(stream);
}

// An all-zero header has no sections, so Range is {0, 0}; the entry point at 0xE0 is read all the
// same.
TEST(DolFileTest, EmptyHeaderHasNoSectionsAndEmptyRange) {
    const DolFile dol = LoadBytes(DolTestBuilder().Entry(0x80003100).Build());
    EXPECT_TRUE(dol.Sections.empty());
    EXPECT_EQ(dol.Range, (AddressRange{0, 0}));
    EXPECT_EQ(dol.EntryPoint, 0x80003100u);
}

// Bytes land after the 0x100-byte header in the order added: code1 at 0x100, code3 at 0x100 + 0x20
// = 0x120, data5 at 0x120 + 0x10 = 0x130, which are the offsets expected below.
TEST(DolFileTest, SectionsKeepTablePositionNamesAndBssComesLast) {
    const auto code1 = DolTestBuilder::Bytes(0x20, 1);
    const auto code3 = DolTestBuilder::Bytes(0x10, 2);
    const auto data5 = DolTestBuilder::Bytes(0x08, 3);
    DolTestBuilder builder;
    builder.Text(1, 0x80003000, code1)
        .Text(3, 0x80100000, code3)
        .Data(5, 0x80200000, data5)
        // Zero-size entries are skipped even with a non-zero offset and address.
        .RawText(0, 0x40, 0x80000000, 0)
        .RawData(0, 0x50, 0x80400000, 0)
        .Bss(0x80300000, 0x1000)
        .Entry(0x80003000);
    const DolFile dol = LoadBytes(builder.Build());

    ASSERT_EQ(dol.Sections.size(), 4u);
    // Text sections come first, then data sections, each in table position order, then BSS; text
    // position 1 is named ".text", text 3 "text3" and data 5 ".data".
    const DolSection expected[] = {
        {".text", 1, DolSectionKind::Text, 0x100, 0x80003000, 0x20, code1},
        {"text3", 3, DolSectionKind::Text, 0x120, 0x80100000, 0x10, code3},
        {".data", 5, DolSectionKind::Data, 0x130, 0x80200000, 0x08, data5},
        {".bss", 3, DolSectionKind::Bss, 0, 0x80300000, 0x1000, {}},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dol.Sections[i], expected[i]) << "section " << i;
    }
    // BSS has no file bytes, so HasData is false for it.
    EXPECT_TRUE(dol.Sections[0].HasData());
    EXPECT_FALSE(dol.Sections[3].HasData());
    EXPECT_EQ(dol.BssAddress, 0x80300000u);
    EXPECT_EQ(dol.BssSize, 0x1000u);
    // Gaps between sections lie inside the range.
    EXPECT_EQ(dol.Range, (AddressRange{0x80003000, 0x80301000}));
}

// Fills all 7 text and 11 data positions with one byte each; Index is the position within its own
// table, so Sections[7] to Sections[17] have indexes 0 to 10.
TEST(DolFileTest, EveryTablePositionHasItsFixedName) {
    DolTestBuilder builder;
    for (int i = 0; i < 7; ++i) {
        builder.Text(i, 0x80000000 + 0x100 * static_cast<uint32_t>(i), {static_cast<uint8_t>(i)});
    }
    for (int i = 0; i < 11; ++i) {
        builder.Data(i, 0x81000000 + 0x100 * static_cast<uint32_t>(i), {static_cast<uint8_t>(i)});
    }
    const DolFile dol = LoadBytes(builder.Build());
    const char* names[] = {".init", ".text", "text2", "text3", "text4", "text5", "text6", "extab", "extabindex",
                           ".ctors", ".dtors", ".rodata", ".data", ".sdata", ".sdata2", "data8", "data9", "data10"};
    ASSERT_EQ(dol.Sections.size(), 18u);
    for (std::size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(dol.Sections[i].Name, names[i]);
        EXPECT_EQ(dol.Sections[i].Index, static_cast<int32_t>(i < 7 ? i : i - 7));
        EXPECT_EQ(dol.Sections[i].Kind, i < 7 ? DolSectionKind::Text : DolSectionKind::Data);
    }
    // The last data section starts at 0x81000000 + 0xA00 and holds one byte, so Range ends at
    // 0x81000A01.
    EXPECT_EQ(dol.Range, (AddressRange{0x80000000, 0x81000A01}));
}

TEST(DolFileTest, RangeReachingTheTopOfTheAddressSpace) {
    // Ending exactly at 0xFFFFFFFF is fine; a sum of 2^32 is not.
    EXPECT_EQ(LoadBytes(DolTestBuilder().Bss(0xFFFFFF00, 0xFF).Build()).Range, (AddressRange{0xFFFFFF00, 0xFFFFFFFF}));
    // 0xFFFFFF00 + 0x100 and 0xFFFFFFF0 + 0x10 both sum to 2^32; the message names the table,
    // position and name of the section, or says BSS.
    EXPECT_TRUE(ThrowsWithMessage<OverflowError>(
        [] { LoadBytes(DolTestBuilder().Bss(0xFFFFFF00, 0x100).Build()); },
        "DOL BSS range: address 0xFFFFFF00 + size 0x00000100 ends beyond 0xFFFFFFFF. Arithmetic operation resulted in "
        "an overflow."));
    EXPECT_TRUE(ThrowsWithMessage<OverflowError>(
        [] { LoadBytes(DolTestBuilder().Text(0, 0xFFFFFFF0, DolTestBuilder::Bytes(0x10, 0)).Build()); },
        "DOL text section 0 (.init): address 0xFFFFFFF0 + size 0x00000010 ends beyond 0xFFFFFFFF. Arithmetic "
        "operation resulted in an overflow."));
}

// Cuts the full header at several lengths and expects the read that fails to report where its
// four-byte word starts.
TEST(DolFileTest, FileEndingInsideTheHeaderNamesThePositionOfTheFailedRead) {
    const std::string full = DolTestBuilder().Build();
    struct Case {
        std::size_t Length;
        const char* Position;
    };
    // Tables are read in file order except the entry words at 0xD8; a partial word fails at
    // its own start.
    const Case cases[] = {{0, "0"}, {0x1E, "1C"}, {0x48, "48"}, {0xD9, "D8"}, {0xE3, "E0"}};
    for (const Case& c : cases) {
        const std::string bytes = full.substr(0, c.Length);
        try {
            LoadBytes(bytes);
            ADD_FAILURE() << "length " << c.Length << " loaded";
        } catch (const EndOfStreamError& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Expected 4 bytes at 0x") + c.Position + ", but the stream ended early.");
            // The EndOfStreamError wraps an inner error that carries the stream's own message.
            EXPECT_EQ(ExceptionMessage(error.Inner()), "Unable to read beyond the end of the stream.");
        }
    }
    // 0xE4 bytes are enough: the padding up to the builder's 0x100-byte header is not needed for
    // loading.
    EXPECT_NO_THROW(LoadBytes(full.substr(0, 0xE4)));
}

// The file is the 0x100-byte header followed by 0x20 bytes of 0x5A, 0x120 bytes in all, and one
// data section points into it.
TEST(DolFileTest, SectionBytesMustBeInTheFile) {
    struct Case {
        const char* Name;
        uint32_t Offset;
        uint32_t Size;
        const char* Message;  // nullptr: loads
    };
    // 0x100 + 0x20 ends exactly at 0x120; 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits and must
    // still fail; 0x7FFFFFFF is under the 2 GiB limit, so it reaches the truncation check instead
    // of the size check.
    const Case cases[] = {
        {"ends at end of file", 0x100, 0x20, nullptr},
        {"one byte past", 0x100, 0x21, "Section at file offset 0x100 is truncated; expected 33 bytes."},
        {"offset past the end", 0x1000, 1, "Section at file offset 0x1000 is truncated; expected 1 bytes."},
        {"offset plus size wraps 32 bits", 0xFFFFFFF0, 0x20,
         "Section at file offset 0xFFFFFFF0 is truncated; expected 32 bytes."},
        {"largest size that is not an overflow", 0x100, 0x7FFFFFFF,
         "Section at file offset 0x100 is truncated; expected 2147483647 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // RawData only writes the header entry; the append on the next line supplies the bytes
        // that offset 0x100 points at.
        std::string file = DolTestBuilder().RawData(2, c.Offset, 0x80000000, c.Size).Build();
        file.append(0x20, '\x5A');
        if (c.Message == nullptr) {
            const DolFile dol = LoadBytes(file);
            ASSERT_EQ(dol.Sections.size(), 1u);
            EXPECT_EQ(dol.Sections[0].Data, std::vector<uint8_t>(0x20, 0x5A));
            continue;
        }
        try {
            LoadBytes(file);
            ADD_FAILURE() << "loaded";
        } catch (const InvalidDataError& error) {
            EXPECT_EQ(std::string(error.what()), c.Message);
            // The inner exception must be an EndOfStreamError; any other type escapes the inner
            // catch and fails EXPECT_NO_THROW.
            EXPECT_NO_THROW(try { std::rethrow_exception(error.Inner()); } catch (const EndOfStreamError&) {});
        }
    }
}

// A size of 0x7FFFFFFF passes the size limit, so the reader gets as far as reading the section;
// the test passes only if no single allocation reaches 64 KiB, so the reader must not reserve the
// claimed size before reading.
TEST(DolFileTest, HostileSectionSizeFailsWithoutAllocatingIt) {
    const std::string file = DolTestBuilder().RawText(1, 0x100, 0x80000000, 0x7FFFFFFF).Build();
    // Reset just before the load so allocations from earlier tests do not count.
    largestAllocation.store(0);
    EXPECT_TRUE(ThrowsWithMessage<InvalidDataError>(
        [&] { LoadBytes(file); }, "Section at file offset 0x100 is truncated; expected 2147483647 bytes."));
    // The test itself copies the 256-byte file into a string stream; nothing near the claimed size.
    EXPECT_LT(largestAllocation.load(), 64u * 1024u);
}

// 0x80000000 is the smallest size rejected; the size check comes before the file check, since
// offset 0x100 with no bytes behind it would otherwise give the truncation error.
TEST(DolFileTest, SizesOfTwoGiBOrMoreAreOverflows) {
    for (uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(ThrowsWithMessage<OverflowError>(
            [&] { LoadBytes(DolTestBuilder().RawText(0, 0x100, 0, size).Build()); },
            "DOL text section 0 (.init): size 0x" + FormatHex8(size) +
                " is 2 GiB or more. Arithmetic operation resulted in an overflow."))
            << size;
    }
}

// A stream that can only be read forward, counting the reads it serves.
class ForwardOnlyBuffer : public std::streambuf {
public:
    // Counts underflow calls, the only way this buffer can serve a read.
    int Reads = 0;

protected:
    // Every read reports end of stream; with no seek overrides, std::streambuf's defaults fail
    // every seek, so the stream cannot seek.
    int_type underflow() override {
        ++Reads;
        return traits_type::eof();
    }
};

// Load must find out the stream cannot seek before reading anything, so Reads stays 0.
TEST(DolFileTest, NonSeekableStreamFailsBeforeReading) {
    ForwardOnlyBuffer buffer;
    std::istream stream(&buffer);
    EXPECT_TRUE(ThrowsWithMessage<ArgumentError>([&] { DolFile::Load(stream); },
                                                 "DOL parsing requires a seekable stream (Parameter 'stream')"));
    EXPECT_EQ(buffer.Reads, 0);
}

// Loading from a path gives the same DolFile as loading its bytes; a missing file or missing
// parent folder gives FileNotFoundError with the full path, and a directory gives IoError.
TEST(DolFileTest, LoadsFromPathAndReportsAMissingFile) {
    kavrel::testing::TempDirectory directory("kavrel-dol");
    const std::string bytes = DolTestBuilder().Text(0, 0x80003100, DolTestBuilder::Bytes(0x40, 9)).Build();
    const auto path = directory.Path() / "main.dol";
    kavrel::testing::WriteBinaryFile(path, bytes.data(), bytes.size());
    EXPECT_EQ(DolFile::Load(path), LoadBytes(bytes));

    const auto missing = directory.Path() / "absent.dol";
    EXPECT_TRUE(ThrowsWithMessage<FileNotFoundError>([&] { DolFile::Load(missing); },
                                                     "Could not find file '" + missing.string() + "'."));
    EXPECT_TRUE(ThrowsWithMessage<FileNotFoundError>([&] { DolFile::Load(directory.Path() / "no" / "x.dol"); },
                                                     "Could not find file '" +
                                                         (directory.Path() / "no" / "x.dol").string() + "'."));
    EXPECT_THROW(DolFile::Load(directory.Path()), IoError);
}

// The second ReadUInt32 has only one byte left at offset 4 and throws; Seek(1) then moves the
// borrowed stream before the reader lets it go.
TEST(BigEndianBinaryReaderTest, ReadsMostSignificantByteFirstAndHonoursOwnership) {
    std::istringstream borrowed(std::string("\x12\x34\x56\x78\x9A", 5));
    {
        BigEndianBinaryReader reader(borrowed);
        EXPECT_EQ(reader.ReadUInt32(), 0x12345678u);
        EXPECT_TRUE(ThrowsWithMessage<EndOfStreamError>([&] { reader.ReadUInt32(); },
                                                        "Expected 4 bytes at 0x4, but the stream ended early."));
        reader.Seek(1);
        reader.Dispose();
    }
    // A borrowed stream survives the reader and stays where the reader left it.
    EXPECT_EQ(borrowed.get(), 0x34);

    // Sets the flag from its destructor, so the test can see that Dispose destroys a stream the
    // reader owns.
    struct TrackedStream : std::istringstream {
        explicit TrackedStream(bool& closed) : std::istringstream(std::string(4, '\xFF')), closed_(closed) {}
        ~TrackedStream() override { closed_ = true; }
        bool& closed_;
    };
    bool closed = false;
    // After Dispose, reads, seeks and BaseStream throw InvalidOperationError, while Position
    // returns -1 instead of throwing.
    BigEndianBinaryReader owner(std::make_unique<TrackedStream>(closed));
    EXPECT_EQ(owner.ReadUInt32(), 0xFFFFFFFFu);
    owner.Dispose();
    EXPECT_TRUE(closed);
    EXPECT_THROW(owner.ReadUInt32(), InvalidOperationError);
    EXPECT_THROW(owner.Seek(0), InvalidOperationError);
    EXPECT_THROW(owner.BaseStream(), InvalidOperationError);
    EXPECT_EQ(owner.Position(), -1);
}

}  // namespace
}  // namespace kavrel::core::image
