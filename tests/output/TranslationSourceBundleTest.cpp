/*
 * Tests that a bundle of translated sources is written byte for byte in a fixed little-endian
 * layout and read back, and that both sides refuse bad input with exact messages. The layout is a
 * 16-byte header (eight magic bytes, version, entry count), then for each entry its entry point,
 * path length, path, source length, a 32-byte SHA-256 of the source, and the source. The helpers
 * below build that layout by hand, so a test can check the writer's output and feed damaged bytes
 * to the reader. The writer stages its output in a temporary file beside the target, and several
 * tests check that file's lifetime.
 */
#include "core/output/TranslationSourceBundle.h"

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ReadBinaryFile;
using kavrel::testing::TempDirectory;
using kavrel::testing::ThrownMessage;
using kavrel::testing::WriteBinaryFile;
using Bytes = std::vector<std::uint8_t>;

// The Sha256 and byte length are left unset (nullopt, -1) because the writer fills them in; a
// read-back entry compares equal only with the real digest and length.
TranslationSourceBundleEntry Entry(std::uint32_t entryPoint, std::string path, std::string source) {
    return TranslationSourceBundleEntry{entryPoint, std::move(path), std::move(source), std::nullopt, -1};
}

// The writer must receive exactly the declared count before Complete, so the count is taken from
// the list itself.
void WriteBundle(const fs::path& path, const std::vector<TranslationSourceBundleEntry>& entries) {
    auto writer = TranslationSourceBundle::CreateWriter(path, static_cast<std::int64_t>(entries.size()));
    for (const auto& entry : entries) writer->Write(entry);
    writer->Complete();
}

// Little-endian: the low byte comes first, so 1 becomes 01 00 00 00.
void Append32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendText(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// Turns the 64-character hex digest into its 32 raw bytes, two hex digits per byte, as the digest
// is stored in the file.
Bytes Digest(std::string_view text) {
    const std::string hex = ChecksumUtilities::Sha256Hex(text);
    Bytes digest;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        digest.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return digest;
}

// Header with the given count; entries are appended by the caller.
Bytes Header(std::uint32_t count, std::uint32_t version = 1) {
    Bytes bytes;
    bytes.reserve(16);  // (GCC 12 at -O3 warns of a write into an empty vector without it)
    // Eight magic bytes, then the version at offset 8 and the count at offset 12, which makes the
    // 16 header bytes.
    AppendText(bytes, "ZULSRC01");
    Append32(bytes, version);
    Append32(bytes, count);
    return bytes;
}

// The digest comes before the source text, so a reader can check the text against it as soon as
// the text is read.
void AppendEntry(Bytes& bytes, std::uint32_t entry, std::string_view path, std::string_view source) {
    Append32(bytes, entry);
    Append32(bytes, static_cast<std::uint32_t>(path.size()));
    AppendText(bytes, path);
    Append32(bytes, static_cast<std::uint32_t>(source.size()));
    const Bytes digest = Digest(source);
    bytes.insert(bytes.end(), digest.begin(), digest.end());
    AppendText(bytes, source);
}

// Sorted, so that a comparison does not depend on the order in which the file system lists
// entries.
std::vector<std::string> DirectoryNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TranslationSourceBundle, EmptyBundleIsExactlyTheSixteenHeaderBytes) {
    TempDirectory dir;
    const fs::path path = dir.Path() / "sources.bin";
    WriteBundle(path, {});
    // Magic, version 1 and count 0, each number four bytes with the low byte first.
    EXPECT_EQ(ReadBinaryFile(path), (std::vector<unsigned char>{'Z', 'U', 'L', 'S', 'R', 'C', '0', '1', 1, 0, 0, 0, 0,
                                                                0, 0, 0}));
    EXPECT_TRUE(TranslationSourceBundle::Read(path).Entries().empty());
}

TEST(TranslationSourceBundle, WrittenBytesFollowTheLayoutAndReadBack) {
    TempDirectory dir;
    // The "nested" directory does not exist yet, so this also checks that the writer creates
    // parent directories.
    const fs::path path = dir.Path() / "nested" / "sources.bin";
    const std::string big(200000, 'x');  // larger than the writer's buffer
    WriteBundle(path, {Entry(0x80000000u, "a.cpp", "void a() {}\r\n"), Entry(0x80000000u, "sub\\b.cpp", ""),
                       Entry(0x80000010u, "caf\xC3\xA9.cpp", big)});

    Bytes expected = Header(3);
    AppendEntry(expected, 0x80000000u, "a.cpp", "void a() {}\r\n");
    // The path was given as "sub\\b.cpp"; the expected bytes hold it with a forward slash, so the
    // writer stores backslashes as slashes.
    AppendEntry(expected, 0x80000000u, "sub/b.cpp", "");
    AppendEntry(expected, 0x80000010u, "caf\xC3\xA9.cpp", big);
    const auto written = ReadBinaryFile(path);
    // The four-iterator form of std::equal also fails when the lengths differ.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), expected.end()));

    const auto bundle = TranslationSourceBundle::Read(path);
    ASSERT_EQ(bundle.Entries().size(), 3u);
    // The empty source reads back with length 0 and the digest of the empty string.
    EXPECT_EQ(bundle.Entries()[1],
              (TranslationSourceBundleEntry{0x80000000u, "sub/b.cpp", "", ChecksumUtilities::Sha256Hex(""), 0}));
    EXPECT_EQ(bundle.Entries()[2].Source, big);
    EXPECT_EQ(bundle.Entries()[2].SourceByteLength, 200000);
    EXPECT_EQ(bundle.Entries()[2].Sha256, ChecksumUtilities::Sha256Hex(big));
    // One entry point under two paths answers with nothing; a unique one with its entry.
    EXPECT_EQ(bundle.Find(0x80000000u), nullptr);
    ASSERT_NE(bundle.Find(0x80000010u), nullptr);
    EXPECT_EQ(bundle.Find(0x80000010u)->VirtualPath, "caf\xC3\xA9.cpp");
    EXPECT_EQ(bundle.Find(0x12345678u), nullptr);
}

TEST(TranslationSourceBundle, EntriesOutOfOrderAreRefusedAndTheWriterStaysUsable) {
    struct Case {
        std::uint32_t FirstEntry;
        std::string FirstPath;
        std::uint32_t SecondEntry;
        std::string SecondPath;
        bool Accepted;
    };
    // Order is by entry point, then by path compared byte for byte: "B.cpp" sorts before "a.cpp"
    // because 0x42 < 0x61. An equal pair is refused, and so are "a/x.cpp" and "a\\x.cpp", which
    // are equal once the slash is normalized.
    const Case cases[] = {
        {0x100, "a.cpp", 0x104, "a.cpp", true},  {0x100, "a.cpp", 0x100, "b.cpp", true},
        {0x100, "b.cpp", 0x100, "a.cpp", false}, {0x100, "a.cpp", 0x100, "a.cpp", false},
        {0x104, "a.cpp", 0x100, "z.cpp", false}, {0x100, "a/x.cpp", 0x100, "a\\x.cpp", false},
        {0x100, "B.cpp", 0x100, "a.cpp", true},
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        auto writer = TranslationSourceBundle::CreateWriter(dir.Path() / "b.bin", 3);
        writer->Write(Entry(c.FirstEntry, c.FirstPath, "1"));
        const std::string message =
            ThrownMessage<InvalidDataError>([&] { writer->Write(Entry(c.SecondEntry, c.SecondPath, "2")); });
        EXPECT_EQ(message, c.Accepted ? "<none>"
                                      : "Translation source bundle entries must be written in deterministic "
                                        "address/path order.")
            << c.SecondPath;
        // A third entry after the refused one shows that the writer still takes entries in order.
        writer->Write(Entry(0x200, "z.cpp", "3"));
        if (c.Accepted) {
            writer->Complete();
            EXPECT_EQ(TranslationSourceBundle::Read(dir.Path() / "b.bin").Entries().size(), 3u);
        } else {
            // The refused entry left no bytes behind: completing with the count it lacks fails.
            EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { writer->Complete(); }),
                      "Translation source bundle expected 3 entries but received 2.");
        }
    }
}

TEST(TranslationSourceBundle, WriterRefusesMisuseWithItsMessages) {
    TempDirectory dir;
    // A negative count is refused when the writer is created, before any file exists.
    EXPECT_EQ(ThrownMessage<ArgumentOutOfRangeError>(
                  [&] { TranslationSourceBundle::CreateWriter(dir.Path() / "b.bin", -1); }),
              "Specified argument was out of the range of valid values. (Parameter 'entryCount')");
    auto writer = TranslationSourceBundle::CreateWriter(dir.Path() / "b.bin", 1);
    writer->Write(Entry(1, "a.cpp", ""));
    // With a count of 1 the writer is already full after one entry, so it refuses a second one
    // before Complete is called.
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { writer->Write(Entry(2, "b.cpp", "")); }),
              "Translation source bundle writer is complete.");
    writer->Complete();
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { writer->Write(Entry(3, "c.cpp", "")); }),
              "Translation source bundle writer is complete.");
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { writer->Complete(); }),
              "Translation source bundle writer is complete.");
    // Destroying the writer after a successful Complete keeps the file it committed.
    writer.reset();
    EXPECT_TRUE(fs::exists(dir.Path() / "b.bin"));

    // A path the reader would refuse is refused when written.
    auto longPath = TranslationSourceBundle::CreateWriter(dir.Path() / "c.bin", 1);
    // 1048577 is one byte over the 1048576-byte path limit that the reader applies.
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { longPath->Write(Entry(1, std::string(1048577, 'p'), "")); }),
              "Invalid translation bundle string length.");
}

// A failed Complete leaves nothing in the directory. Later, an unfinished writer over an existing
// bundle leaves that bundle's bytes unchanged once the writer is destroyed.
TEST(TranslationSourceBundle, AnAbandonedWriterLeavesNeitherTargetNorTemporaryAndKeepsAnOlderBundle) {
    TempDirectory dir;
    const fs::path path = dir.Path() / "b.bin";
    {
        auto writer = TranslationSourceBundle::CreateWriter(path, 2);
        writer->Write(Entry(1, "a.cpp", "x"));
        EXPECT_THROW(writer->Complete(), InvalidOperationError);
    }
    // Nothing was committed and the temporary was removed, so the directory is empty.
    EXPECT_TRUE(DirectoryNames(dir.Path()).empty());

    WriteBundle(path, {Entry(1, "old.cpp", "old")});
    const auto old = ReadBinaryFile(path);
    {
        auto writer = TranslationSourceBundle::CreateWriter(path, 2);
        writer->Write(Entry(1, "new.cpp", "new"));
        EXPECT_EQ(DirectoryNames(dir.Path()).size(), 2u);  // the bundle and the writer's temporary
    }
    EXPECT_EQ(DirectoryNames(dir.Path()), (std::vector<std::string>{"b.bin"}));
    EXPECT_EQ(ReadBinaryFile(path), old);
}

// A write cut short by the file-size limit (as a full disk would) keeps the previous bundle.
TEST(TranslationSourceBundle, InterruptedWriteKeepsTheOldBundleAndRemovesTheTemporary) {
    TempDirectory dir;
    const fs::path path = dir.Path() / "b.bin";
    WriteBundle(path, {Entry(1, "old.cpp", "old")});
    const auto old = ReadBinaryFile(path);

    bool threwIo = false;
    bool secondRefused = false;
    {
        // The limit caps every file this process writes at 1000 bytes, so the 70000-byte source
        // fails inside Write and raises IoError.
        const kavrel::testing::FileSizeLimit limit(1000);
        auto writer = TranslationSourceBundle::CreateWriter(path, 2);
        try {
            writer->Write(Entry(1, "a.cpp", std::string(70000, 'a')));
            writer->Write(Entry(2, "b.cpp", "b"));
            writer->Complete();
        } catch (const IoError&) {
            threwIo = true;
        }
        // Complete is called again after the failure; it must still throw and commit nothing.
        try {
            writer->Complete();
        } catch (const Error&) {
            secondRefused = true;
        }
    }

    EXPECT_TRUE(threwIo);
    EXPECT_TRUE(secondRefused);
    // The target still has the old bundle's bytes and the temporary is gone.
    EXPECT_EQ(ReadBinaryFile(path), old);
    EXPECT_EQ(DirectoryNames(dir.Path()), (std::vector<std::string>{"b.bin"}));
}

// Only names of the form "<target>.tmp." followed by exactly 32 lowercase hex digits count as this
// target's leftovers. An extra suffix, other text, uppercase digits or another target's name keep
// the file.
TEST(TranslationSourceBundle, CreatingAWriterRemovesOnlyItsOwnAbandonedTemporaries) {
    TempDirectory dir;
    const std::string digits = "0123456789abcdef0123456789abcdef";
    const auto touch = [&](const std::string& name) { WriteBinaryFile(dir.Path() / name, "t", 1); };
    touch("b.bin.tmp." + digits);                        // crashed run of this target: removed
    touch("b.bin.tmp.notes");                            // the user's file sharing the prefix: kept
    touch("b.bin.tmp." + digits + ".bak");               // kept
    touch("other.bin.tmp." + digits);                    // another target's temporary: kept
    touch("b.bin.tmp.0123456789ABCDEF0123456789ABCDEF");  // not our spelling: kept
    // A count of 0 is allowed; the writer is created only for its cleanup and its own temporary.
    auto writer = TranslationSourceBundle::CreateWriter(dir.Path() / "b.bin", 0);
    const std::string own = writer->TemporaryPath().filename().string();
    auto names = DirectoryNames(dir.Path());
    // The writer's own temporary is removed from the list, because its random name cannot be known
    // in advance.
    names.erase(std::remove(names.begin(), names.end(), own), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.bin.tmp.0123456789ABCDEF0123456789ABCDEF",
                                               "b.bin.tmp." + digits + ".bak", "b.bin.tmp.notes",
                                               "other.bin.tmp." + digits}));
}

std::string ReadMessage(const Bytes& bytes) {
    return ThrownMessage<Error>([&] { TranslationSourceBundle::ReadBytes(bytes, "b.bin"); });
}

TEST(TranslationSourceBundle, ReaderRefusesCorruptBundlesWithTheirMessages) {
    Bytes valid = Header(1);
    AppendEntry(valid, 0x80000010u, "a.cpp", "source text");
    ASSERT_EQ(ReadMessage(valid), "<none>");

    const std::string corrupt = "Translation source 0x80000010 is truncated or corrupt in 'b.bin'.";
    Bytes flipped = valid;
    flipped.back() ^= 1;
    EXPECT_EQ(ReadMessage(flipped), corrupt);
    Bytes digestFlipped = valid;
    // The source is the last 11 bytes ("source text"), so this index is the last byte of the
    // digest.
    digestFlipped[valid.size() - 11 - 1] ^= 0x80;
    EXPECT_EQ(ReadMessage(digestFlipped), corrupt);
    Bytes trailing = valid;
    trailing.push_back(0);
    EXPECT_EQ(ReadMessage(trailing), "Translation source bundle 'b.bin' has trailing data.");
    // Source bytes cut short, the digest cut short, and nothing after the source length.
    EXPECT_EQ(ReadMessage(Bytes(valid.begin(), valid.end() - 1)), corrupt);
    // Header 16, entry point 4, path length 4, "a.cpp" 5, source length 4: the digest starts at
    // byte 33.
    const std::size_t digestStart = 16 + 4 + 4 + 5 + 4;
    // A digest cut short by one byte is reported as a corrupt entry, not as an end of stream.
    EXPECT_EQ(ReadMessage(Bytes(valid.begin(), valid.begin() + digestStart + 31)), corrupt);
    EXPECT_EQ(ReadMessage(Bytes(valid.begin(), valid.begin() + digestStart)), corrupt);

    // A version other than 1 is unsupported even with a correct magic.
    EXPECT_EQ(ReadMessage(Header(0, 2)), "Unsupported translation source bundle 'b.bin'.");
    Bytes badMagic = Header(0);
    // Byte 7 is the last magic character: "ZULSRC01" becomes "ZULSRC02".
    badMagic[7] = '2';
    EXPECT_EQ(ReadMessage(badMagic), "Unsupported translation source bundle 'b.bin'.");
    // Three bytes are too short for the magic, and that is reported as unsupported rather than as
    // an end of stream.
    EXPECT_EQ(ReadMessage(Bytes{'Z', 'U', 'L'}), "Unsupported translation source bundle 'b.bin'.");
    // The count is read as signed, so 0x80000000 is negative.
    EXPECT_EQ(ReadMessage(Header(0x80000000u)), "Negative translation source bundle entry count in 'b.bin'.");

    Bytes negativeSource = Header(1);
    Append32(negativeSource, 1);
    Append32(negativeSource, 0);
    // A source length of 0xFFFFFFFF reads as -1.
    Append32(negativeSource, 0xFFFFFFFFu);
    // Thirty-two zero bytes fill the digest field, so the failure is the negative length and not a
    // short digest.
    negativeSource.resize(negativeSource.size() + 32);
    EXPECT_EQ(ReadMessage(negativeSource), "Negative translation source length of entry 0x00000001 in 'b.bin'.");

    // Two entries with the same entry point and path are refused by the reader as duplicates.
    Bytes duplicate = Header(2);
    AppendEntry(duplicate, 7, "a.cpp", "x");
    AppendEntry(duplicate, 7, "a.cpp", "y");
    EXPECT_EQ(ReadMessage(duplicate), "Duplicate translation source 0x00000007 'a.cpp' in 'b.bin'.");

    // A fixed-size field cut short is an end-of-stream error naming the file.
    const std::string eos = ThrownMessage<EndOfStreamError>(
        [&] { TranslationSourceBundle::ReadBytes(Bytes(valid.begin(), valid.begin() + 18), "b.bin"); });
    EXPECT_NE(eos.find("'b.bin'"), std::string::npos) << eos;
}

// Each length is checked against the bytes left before anything is allocated, so a huge declared
// length fails at once instead of allocating gigabytes.
TEST(TranslationSourceBundle, LengthsAreCheckedAgainstTheBytesLeftBeforeAnythingIsAllocated) {
    // A source length of 2 GiB - 1 in a bundle of a few dozen bytes.
    Bytes hugeSource = Header(1);
    Append32(hugeSource, 0x80000000u);
    Append32(hugeSource, 5);
    AppendText(hugeSource, "a.cpp");
    // 0x7FFFFFFF is the largest positive signed length, yet no source bytes follow the digest.
    Append32(hugeSource, 0x7FFFFFFFu);
    const Bytes digest = Digest("");
    hugeSource.insert(hugeSource.end(), digest.begin(), digest.end());
    EXPECT_EQ(ReadMessage(hugeSource), "Translation source 0x80000000 is truncated or corrupt in 'b.bin'.");

    // A path length within the format's limit but beyond the file's end fails like a cut-short path.
    Bytes longPath = Header(1);
    Append32(longPath, 1);
    // Exactly at the limit, so only the five bytes present make it fail, as an end of stream.
    Append32(longPath, 1048576);
    AppendText(longPath, "a.cpp");
    EXPECT_THROW(TranslationSourceBundle::ReadBytes(longPath, "b.bin"), EndOfStreamError);
    Bytes hugePath = Header(1);
    Append32(hugePath, 1);
    // Over the limit, so it is refused by its length before the bytes are read.
    Append32(hugePath, 0x7FFFFFFFu);
    EXPECT_EQ(ReadMessage(hugePath), "Invalid translation bundle string length of entry 0x00000001 in 'b.bin'.");

    // An entry count of 2^31 - 1 in an empty body ends at the first entry.
    EXPECT_THROW(TranslationSourceBundle::ReadBytes(Header(0x7FFFFFFFu), "b.bin"), EndOfStreamError);

    // The same through a file.
    TempDirectory dir;
    // The same bytes read from a real file must fail in the same way, and the message then names
    // the file's full path.
    WriteBinaryFile(dir.Path() / "huge.bin", hugeSource.data(), hugeSource.size());
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { TranslationSourceBundle::Read(dir.Path() / "huge.bin"); }),
              "Translation source 0x80000000 is truncated or corrupt in '" + (dir.Path() / "huge.bin").string() + "'.");
    // A missing file raises FileNotFoundError rather than a format error.
    EXPECT_THROW(TranslationSourceBundle::Read(dir.Path() / "missing.bin"), FileNotFoundError);
}

TEST(TranslationSourceBundle, PathLengthLimitIsInclusive) {
    TempDirectory dir;
    // 1048576 bytes is exactly the path limit, and a path of that length still round-trips.
    const std::string longest(1048576, 'p');
    WriteBundle(dir.Path() / "b.bin", {Entry(1, longest, "x")});
    EXPECT_EQ(TranslationSourceBundle::Read(dir.Path() / "b.bin").Entries()[0].VirtualPath, longest);

    Bytes tooLong = Header(1);
    // One byte more, written by hand because the writer would refuse it.
    AppendEntry(tooLong, 1, longest + "p", "x");
    EXPECT_EQ(ReadMessage(tooLong), "Invalid translation bundle string length of entry 0x00000001 in 'b.bin'.");
}

}  // namespace
}  // namespace kavrel::core::output
