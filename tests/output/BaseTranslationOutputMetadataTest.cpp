/*
 * Tests the base translation output metadata document and its JSON file. Create sorts and checks
 * the entries, Validate checks paths, digests and duplicates, Serialize, Parse and Read convert
 * between the document and text, WriteIfChangedAtomic writes only changed content, and
 * FromTranslation builds an entry from a finished function translation. A hand-written fixture
 * file and FixtureDocument describe the same document, so writing must reproduce the file byte for
 * byte and reading it must give the document back. Refusals are checked by exact message, each
 * naming the file and the JSON path of the offending key.
 */
#include "core/output/BaseTranslationOutputMetadataFile.h"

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
using kavrel::testing::ReadTextFile;
using kavrel::testing::TempDirectory;
using kavrel::testing::ThrownMessage;
using kavrel::testing::WriteTextFile;

// KAVREL_FIXTURES_DIR is defined at build time, and the hand-written JSON lives in its "output"
// subdirectory.
const fs::path Fixtures = fs::path(KAVREL_FIXTURES_DIR) / "output";
// The marker is held as opaque text and is only compared and written verbatim as a build's guest
// ABI comment.
const std::string Marker =
    "RECOMP_GUEST_ABI gpr_read=0x00000018 gpr_write=0x00000008 gpr_return=0x00000008 fpr_read=0x00000000 "
    "fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x01 cr_write=0x00 xer_read=0 xer_write=0 fence=0";

// Builds an entry that passes validation and has no build facts. It has size 1 and a digest of 64
// lower-case 'a', which counts as valid hexadecimal.
BaseTranslationFunctionMetadata Entry(std::string path, std::uint32_t entryPoint) {
    BaseTranslationFunctionMetadata entry;
    entry.RelativePath = std::move(path);
    entry.Size = 1;
    entry.Sha256 = std::string(64, 'a');
    entry.EntryPoint = entryPoint;
    return entry;
}

// The document of the hand-written fixture file.
BaseTranslationOutputMetadata FixtureDocument() {
    BaseTranslationFunctionMetadata b = Entry("sub/b.cpp", 0x80000008u);
    b.Size = 12;
    // The mixed-case digest is accepted here, as the digest table below confirms for upper case.
    // nativeIndexDigest, by contrast, must be lower case.
    b.Sha256 = "0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789ABCDEF";
    b.LocalLabelAddresses = {0x8000000Cu, 0x80000018u};
    // The fields in order are the symbol, preserves-nonvolatile-FPRs, the FPR write mask,
    // direct-call dependencies, the guest ABI comment and the estimated IR instruction count.
    // FromTranslation's test below reads them back by name.
    b.Build = BaseTranslationFunctionBuildMetadata{"func_80000008", true, 0, {0x80000000u}, Marker, 7};
    // The '+' and the non-ASCII UTF-8 bytes check that paths round-trip through JSON escaping
    // unchanged.
    BaseTranslationFunctionMetadata a = Entry("a+b\xC3\xA9.cpp", 0x80000000u);
    a.Size = 0;
    // The empty file has size 0 and the SHA-256 of empty input, so the size and digest agree.
    a.Sha256 = ChecksumUtilities::Sha256Hex(std::string_view());
    a.InteriorToOtherTranslation = true;
    // The entries are passed as {b, a}, and Create sorts them so that functions[0] is a. The
    // counts are 3 unsupported instructions and 0 invalid SSA functions, which the
    // release-eligibility test relies on.
    return BaseTranslationOutputMetadata::Create({b, a}, TranslationQualityMetadata{3, 0}, std::nullopt,
                                                 "../bundle/sources.zulsrc");
}

TEST(BaseTranslationOutputMetadata, WrittenFileMatchesTheHandWrittenFileByteForByte) {
    TempDirectory dir;
    const fs::path path = dir.Path() / "base_translation_output.json";
    // The first write returns true because the file did not exist.
    EXPECT_TRUE(BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(path, FixtureDocument()));
    EXPECT_EQ(ReadTextFile(path), ReadTextFile(Fixtures / "base_translation_output.json"));

    // The time is moved an hour back, so any rewrite would move it forward and be detected even on
    // coarse file system timestamps.
    const auto mtime = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, mtime);
    // An equal document returns false and leaves the file and its time untouched.
    EXPECT_FALSE(BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(path, FixtureDocument()));
    EXPECT_EQ(fs::last_write_time(path), mtime);
}

// A whole program's document is written out in pieces; the file reads back as the document, and
// an equal document leaves it alone.
TEST(BaseTranslationOutputMetadata, ALargeDocumentWrittenInPiecesReadsBackWhole) {
    std::vector<BaseTranslationFunctionMetadata> entries;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        BaseTranslationFunctionMetadata entry = Entry("f" + std::to_string(i) + ".cpp", 0x80000000u + 4 * i);
        entry.LocalLabelAddresses = {0x90000000u + i};
        // Alternating booleans and per-entry counts make every entry distinct, so a misplaced
        // piece could not read back equal.
        entry.Build = BaseTranslationFunctionBuildMetadata{"func_" + std::to_string(i), i % 2 == 0, i, {}, Marker, 7};
        entries.push_back(std::move(entry));
    }
    const auto document =
        BaseTranslationOutputMetadata::Create(std::move(entries), TranslationQualityMetadata{0, 0}, std::nullopt, "b.zulsrc");
    TempDirectory dir;
    const fs::path path = dir.Path() / "base_translation_output.json";
    EXPECT_TRUE(BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(path, document));
    // The file must exceed 10 × 64 × 1024 = 655360 bytes, which keeps the document large enough
    // for the piecewise write to matter.
    ASSERT_GT(fs::file_size(path), 10u * 64 * 1024);
    EXPECT_EQ(BaseTranslationOutputMetadataFile::Read(path), document);
    // The file holds Serialize's text followed by CRLF, so the trailing line end is added by the
    // writer, not by Serialize.
    EXPECT_EQ(ReadTextFile(path), BaseTranslationOutputMetadataFile::Serialize(document) + "\r\n");
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    const auto mtime = fs::last_write_time(path);
    EXPECT_FALSE(BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(path, document));
    EXPECT_EQ(fs::last_write_time(path), mtime);
}

TEST(BaseTranslationOutputMetadata, ReadingTheHandWrittenFileGivesTheDocumentBack) {
    const auto read = BaseTranslationOutputMetadataFile::Read(Fixtures / "base_translation_output.json");
    EXPECT_EQ(read, FixtureDocument());
    // After ordinal sorting, "a+b..." precedes "sub/b.cpp", so entry 0 is the one with no build,
    // which reads back as absent.
    EXPECT_EQ(read.Functions[0].RelativePath, "a+b\xC3\xA9.cpp");
    EXPECT_FALSE(read.Functions[0].Build.has_value());
}

// The file is kavrel's own and always written whole: a misspelt or missing key is damage, never a
// default (a misspelt "preservesNonvolatileFprs" once read as false and changed the generated build).
TEST(BaseTranslationOutputMetadata, ReadingRefusesUnknownAndMissingKeysNamingTheFileAndKey) {
    const std::string text = ReadTextFile(Fixtures / "base_translation_output.json");
    // Replaces the first occurrence of the text. The EXPECT_NE fails loudly if the fixture no
    // longer contains it, instead of producing a case that edits nothing.
    const auto edited = [&text](std::string_view from, std::string_view to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.substr(0, at) + std::string(to) + text.substr(at + from.size());
    };
    const std::string prefix = "Invalid base translation output metadata in 'm.json': ";
    struct Case {
        std::string Text;
        std::string Message;
    };
    // functions[1] is sub/b.cpp, the only entry with build facts. In the long-key case, 300 'k's
    // and an escaped newline are cut to 200 'k's followed by "...".
    const Case cases[] = {
        {edited("preservesNonvolatileFprs", "preservesNonvolatileFprz"),
         prefix + "'functions[1].build.preservesNonvolatileFprz' is not a member of the base translation output "
                  "metadata format."},
        {edited("estimatedIrInstructions", "estimatedIRInstructions"),
         prefix + "'functions[1].build.estimatedIRInstructions' is not a member of the base translation output "
                  "metadata format."},
        {edited(",\"estimatedIrInstructions\":7", ""), prefix + "'functions[1].build.estimatedIrInstructions' is missing."},
        {edited("\"interiorToOtherTranslation\":true", "\"interiorToOtherTranslation\":true,\"x\":1"),
         prefix + "'functions[0].x' is not a member of the base translation output metadata format."},
        {edited(",\"localLabelAddresses\":[]", ""), prefix + "'functions[0].localLabelAddresses' is missing."},
        {edited("\"translationIdentityHash\":null,", ""), prefix + "'translationIdentityHash' is missing."},
        {edited(",\"sourceBundlePath\":\"../bundle/sources.zulsrc\"", ""), prefix + "'sourceBundlePath' is missing."},
        {edited("{\"format\"", "{\"comment\":\"hand edited\",\"format\""),
         prefix + "'comment' is not a member of the base translation output metadata format."},
        {edited(",\"invalidSsaFunctionCount\":0", ""), prefix + "'quality.invalidSsaFunctionCount' is missing."},
        // A quoted key is cut short and kept on one line.
        {edited("{\"format\"", "{\"" + std::string(300, 'k') + "\\n\":1,\"format\""),
         prefix + "'" + std::string(200, 'k') + "...' is not a member of the base translation output metadata format."},
        // A file of another version is refused as such, whatever its keys.
        {"{\"format\":\"zul-base-translation-output\",\"formatVersion\":3,\"newKey\":1}",
         "Unsupported base translation output metadata in 'm.json': zul-base-translation-output v3."},
    };
    for (const Case& c : cases) {
        // Parse takes the text plus a display name, and messages quote "m.json" in place of a real
        // path.
        EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { BaseTranslationOutputMetadataFile::Parse(c.Text, "m.json"); }),
                  c.Message);
    }
    // The unedited text parses, so each refusal above comes from its edit alone.
    EXPECT_EQ(BaseTranslationOutputMetadataFile::Parse(text, "m.json"), FixtureDocument());
}

// The content digest of the native index the translation was made with: read back as written; a
// file of an earlier kavrel, which lacks it, still reads (the next translation's pruning reads
// it), without one; anything but 64 lower-case hexadecimal digits is refused (the build graph's
// CMake holds it as it stands).
TEST(BaseTranslationOutputMetadata, TheNativeIndexDigestReadsAsWrittenAndMayBeAbsent) {
    const std::string digest = ChecksumUtilities::Sha256Hex(std::string_view("index"));
    auto withDigest = FixtureDocument();
    withDigest.NativeIndexDigest = digest;
    const std::string written = BaseTranslationOutputMetadataFile::Serialize(withDigest);
    // The digest is written as the document's last member.
    EXPECT_TRUE(written.ends_with(",\"nativeIndexDigest\":\"" + digest + "\"}")) << written;
    EXPECT_EQ(BaseTranslationOutputMetadataFile::Parse(written, "m.json"), withDigest);

    const std::string earlier = ReadTextFile(Fixtures / "base_translation_output.json");
    const std::string key = ",\"nativeIndexDigest\":null";
    ASSERT_NE(earlier.find(key), std::string::npos);
    const std::string withoutKey = earlier.substr(0, earlier.find(key)) + earlier.substr(earlier.find(key) + key.size());
    // With the key removed, the file still parses with no digest, which is equal to
    // FixtureDocument since the fixture leaves it unset.
    EXPECT_EQ(BaseTranslationOutputMetadataFile::Parse(withoutKey, "m.json"), FixtureDocument());

    struct Case {
        std::string Value;  // the JSON value written
        std::string Message;
    };
    const std::string invalid = "Invalid native index digest '";
    // The refused values are 63 digits, 65 digits, upper case, a non-hex 'g', and a number, which
    // gets the general type message instead.
    const Case cases[] = {
        {"\"" + digest.substr(1) + "\"", invalid + digest.substr(1) + "' in 'm.json': not 64 lower-case hexadecimal digits."},
        {"\"" + digest + "0\"", invalid + digest + "0' in 'm.json': not 64 lower-case hexadecimal digits."},
        {"\"" + std::string(64, 'A') + "\"",
         invalid + std::string(64, 'A') + "' in 'm.json': not 64 lower-case hexadecimal digits."},
        {"\"" + std::string(63, 'a') + "g\"",
         invalid + std::string(63, 'a') + "g' in 'm.json': not 64 lower-case hexadecimal digits."},
        {"7", "Invalid base translation output metadata in 'm.json': 'nativeIndexDigest' must be a string or null."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        std::string text = written;
        // rfind finds the quoted digest at the end of the text, and the length plus 2 replaces its
        // quotes too.
        text.replace(text.rfind("\"" + digest + "\""), digest.size() + 2, c.Value);
        EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { BaseTranslationOutputMetadataFile::Parse(text, "m.json"); }),
                  c.Message);
    }
}

TEST(BaseTranslationOutputMetadata, CreateSortsOrdinallyAndRefusesEmptyOrCaseDuplicatePaths) {
    const auto document = BaseTranslationOutputMetadata::Create(
        {Entry("b.cpp", 1), Entry("B2.cpp", 2), Entry("a/z.cpp", 3), Entry("_x.cpp", 4)}, {}, std::nullopt,
        std::nullopt);
    std::vector<std::string> order;
    for (const auto& f : document.Functions) order.push_back(f.RelativePath);
    // The comparison is bytewise: 'B' (0x42) < '_' (0x5F) < 'a' (0x61), so "B2.cpp" sorts first
    // and "b.cpp" last rather than being grouped by case.
    EXPECT_EQ(order, (std::vector<std::string>{"B2.cpp", "_x.cpp", "a/z.cpp", "b.cpp"}));
    EXPECT_EQ(document.Format, "zul-base-translation-output");
    EXPECT_EQ(document.FormatVersion, 2);

    EXPECT_EQ(ThrownMessage<InvalidOperationError>(
                  [] { BaseTranslationOutputMetadata::Create({}, {}, std::nullopt, std::nullopt); }),
              "Base translation output metadata cannot be empty.");
    // z.cpp and Z.cpp, like a.cpp and A.cpp, differ only in case and count as duplicates. The
    // message names 'A.cpp'.
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([] {
                  BaseTranslationOutputMetadata::Create({Entry("z.cpp", 9), Entry("a.cpp", 1), Entry("Z.cpp", 2),
                                                         Entry("A.cpp", 3)},
                                                        {}, std::nullopt, std::nullopt);
              }),
              "Base translation output metadata contains duplicate path 'A.cpp'.");
    // A negative quality count is an InvalidDataError, not an InvalidOperationError, with the
    // context 'base translation output metadata'.
    EXPECT_EQ(ThrownMessage<InvalidDataError>([] {
                  BaseTranslationOutputMetadata::Create({Entry("a.cpp", 1)}, {-1, 0}, std::nullopt, std::nullopt);
              }),
              "Translation quality counts cannot be negative in 'base translation output metadata'.");
}

TEST(BaseTranslationOutputMetadata, ValidationRefusesUnsafePathsDuplicatesAndBadDigests) {
    // Building the document by hand bypasses Create's sorting and checks, so Validate alone must
    // catch each fault.
    const auto document = [](std::vector<BaseTranslationFunctionMetadata> functions) {
        BaseTranslationOutputMetadata d;
        d.Format = "zul-base-translation-output";
        d.FormatVersion = 2;
        d.Quality = TranslationQualityMetadata{};
        d.Functions = std::move(functions);
        return d;
    };
    struct Case {
        std::string Path;
        bool Valid;
    };
    // A ".." segment is refused with either separator, though "a..b" is allowed. A "./" prefix and
    // absolute paths with either slash are refused. The extension must be .cpp in any case, so
    // "x.CPP" passes, and ".cpp" alone passes. Empty and blank paths are refused.
    const Case paths[] = {
        {"x.cpp", true},       {"x.CPP", true},        {"dir/sub/x.cpp", true}, {"a..b.cpp", true},
        {"../x.cpp", false},   {"./x.cpp", false},     {"dir/../x.cpp", false}, {"dir\\..\\x.cpp", false},
        {"/abs/x.cpp", false}, {"\\abs\\x.cpp", false}, {"x.cp", false},        {"x.txt", false},
        {"", false},           {"   ", false},         {".cpp", true},
    };
    for (const auto& c : paths) {
        const std::string message = ThrownMessage<InvalidDataError>(
            [&] { BaseTranslationOutputMetadataFile::Validate(document({Entry(c.Path, 1)}), "m.json"); });
        EXPECT_EQ(message, c.Valid ? "<none>" : "Invalid generated function path '" + c.Path + "' in 'm.json'.")
            << c.Path;
    }
    // A NUL would cut the path short at the file system: "x\0.cpp" would name "x".
    EXPECT_THROW(BaseTranslationOutputMetadataFile::Validate(document({Entry(std::string("x\0.cpp", 6), 1)}), "m"),
                 InvalidDataError);

    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] {
                  BaseTranslationOutputMetadataFile::Validate(document({Entry("a.cpp", 1), Entry("A.cpp", 2)}), "m");
              }),
              "Duplicate generated function entry in 'm'.");
    // Two entries sharing entry point 1 are duplicates even though their paths differ.
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] {
                  BaseTranslationOutputMetadataFile::Validate(document({Entry("a.cpp", 1), Entry("b.cpp", 1)}), "m");
              }),
              "Duplicate generated function entry in 'm'.");

    struct DigestCase {
        std::int64_t Size;
        std::string Sha;
        bool Valid;
    };
    // Size 0 with an upper-case digest is valid. A negative size, a wrong length, a non-hex digit
    // or an empty digest is refused.
    const DigestCase digests[] = {
        {0, std::string(64, 'A'), true},        {1, std::string(63, 'a'), false},
        {1, std::string(65, 'a'), false},       {1, std::string(63, 'a') + "g", false},
        {1, "", false},                         {-1, std::string(64, 'a'), false},
    };
    for (const auto& c : digests) {
        auto entry = Entry("a.cpp", 1);
        entry.Size = c.Size;
        entry.Sha256 = c.Sha;
        const std::string message = ThrownMessage<InvalidDataError>(
            [&] { BaseTranslationOutputMetadataFile::Validate(document({entry}), "m"); });
        EXPECT_EQ(message, c.Valid ? "<none>" : "Invalid size or SHA-256 for 'a.cpp' in 'm'.") << c.Sha;
    }
}

TEST(BaseTranslationOutputMetadata, ReadingRefusesWrongFormatMissingQualityAndMalformedDocuments) {
    TempDirectory dir;
    // Writing real files makes each message quote the full path p, as Read reports it.
    const auto read = [&](const std::string& text) {
        const fs::path path = dir.Path() / "m.json";
        WriteTextFile(path, text);
        return ThrownMessage<InvalidDataError>([&] { BaseTranslationOutputMetadataFile::Read(path); });
    };
    const std::string p = (dir.Path() / "m.json").string();
    // A whole document but for the members given.
    const auto document = [](const std::string& quality, const std::string& functions, const std::string& bundle) {
        return R"({"format":"zul-base-translation-output","formatVersion":2,"translationIdentityHash":null,"quality":)" +
               quality + R"(,"functions":)" + functions + R"(,"sourceBundlePath":)" + bundle + "}";
    };
    const std::string quality = R"({"unsupportedInstructionCount":0,"invalidSsaFunctionCount":0})";
    const std::string entry =
        R"({"relativePath":"x.cpp","size":1,"sha256":")" + std::string(64, 'a') +
        R"(","entryPoint":1,"localLabelAddresses":[],"build":null,"interiorToOtherTranslation":false})";
    const auto withEntry = [&](const std::string& from, const std::string& to) {
        std::string edited = entry;
        edited.replace(edited.find(from), from.size(), to);
        return document(quality, "[" + edited + "]", "null");
    };
    // Version 1 is refused before anything else, even though quality is empty and functions are
    // absent.
    EXPECT_EQ(read(R"({"format":"zul-base-translation-output","formatVersion":1,"quality":{}})"),
              "Unsupported base translation output metadata in '" + p + "': zul-base-translation-output v1.");
    // A missing format shows as an empty name, hence the two spaces before "v2".
    EXPECT_EQ(read(R"({"formatVersion":2,"quality":{}})"),
              "Unsupported base translation output metadata in '" + p + "':  v2.");
    // Quality is checked before any entry.
    std::string badPath = entry;
    badPath.replace(badPath.find("x.cpp"), 5, "../x");
    EXPECT_EQ(read(document("null", "[" + badPath + "]", "null")),
              "Base translation output metadata has no quality counters in '" + p + "'.");
    EXPECT_EQ(read(document(R"({"unsupportedInstructionCount":0,"invalidSsaFunctionCount":-2})", "[]", "null")),
              "Translation quality counts cannot be negative in '" + p + "'.");
    // A null document uses the "is empty: path" form, without quotes around the path.
    EXPECT_EQ(read("null"), "Base translation output metadata is empty: " + p);
    EXPECT_EQ(read(document(quality, "[]", "\"a\\u0000b\"")),
              "Null character in the source bundle path in '" + p + "'.");

    // Malformed JSON and mistyped or out-of-range values name the file (and the item), on one line
    // however much the parser quotes.
    for (const std::string& text : std::vector<std::string>{"{", "", "{\"format\":}", "[1,2]", "{\"a\":" + std::string(100000, '9') + "x}"}) {
        const std::string message = read(text);
        EXPECT_NE(message.find(p), std::string::npos) << text << " -> " << message;
        EXPECT_LT(message.size(), p.size() + 400) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    const std::string invalid = "Invalid base translation output metadata in '" + p + "': ";
    // 4294967296 is 2^32, one above the largest unsigned 32-bit value.
    EXPECT_EQ(read(withEntry("\"entryPoint\":1", "\"entryPoint\":4294967296")),
              invalid + "'functions[0].entryPoint' must be an unsigned 32-bit integer.");
    EXPECT_EQ(read(withEntry("\"size\":1", "\"size\":1.5")), invalid + "'functions[0].size' must be a 64-bit integer.");
    // The second element is the negative one, so the message indexes [1].
    EXPECT_EQ(read(withEntry("\"localLabelAddresses\":[]", "\"localLabelAddresses\":[1,-1]")),
              invalid + "'functions[0].localLabelAddresses[1]' must be an unsigned 32-bit integer.");
    EXPECT_EQ(read(withEntry("\"interiorToOtherTranslation\":false", "\"interiorToOtherTranslation\":null")),
              invalid + "'functions[0].interiorToOtherTranslation' must be true or false.");
    EXPECT_EQ(read(withEntry("\"build\":null", "\"build\":[]")), invalid + "'functions[0].build' must be an object or null.");
    EXPECT_EQ(read(document(quality, "[]", "7")), invalid + "'sourceBundlePath' must be a string or null.");
    EXPECT_EQ(read(document(quality, "[1]", "null")), invalid + "'functions[0]' must be an object.");

    // A missing file is a FileNotFoundError, not an InvalidDataError.
    EXPECT_THROW(BaseTranslationOutputMetadataFile::Read(dir.Path() / "missing.json"), FileNotFoundError);
}

TEST(BaseTranslationOutputMetadata, ReleaseEligibilityNamesBothCounters) {
    auto document = FixtureDocument();
    // The fixture's counts, 3 and 0, are both named, even though one of them is zero.
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { document.RequireReleaseEligible("out/m.json"); }),
              "Release translation quality failure in 'out/m.json': 3 unsupported instruction(s), 0 invalid SSA "
              "function(s).");
    document.Quality = TranslationQualityMetadata{0, 0};
    EXPECT_NO_THROW(document.RequireReleaseEligible("out/m.json"));
    document.Quality = TranslationQualityMetadata{0, -1};
    // A negative count is refused here as well, with its own message rather than as a quality
    // failure.
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { document.RequireReleaseEligible("out/m.json"); }),
              "Translation quality counts cannot be negative in 'out/m.json'.");
}

TEST(BaseTranslationOutputMetadata, AnInvalidDocumentIsNeverWritten) {
    TempDirectory dir;
    const fs::path path = dir.Path() / "m.json";
    auto document = FixtureDocument();
    // Functions[0] is a after Create's sort. Validation refuses the escaping path before the
    // target file is created.
    document.Functions[0].RelativePath = "../escape.cpp";
    EXPECT_THROW(BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(path, document), InvalidDataError);
    EXPECT_FALSE(fs::exists(path));
}

// --- entries made from a finished translation ---------------------------------------------------

translation::FunctionTranslationResult Translation(std::uint32_t entry, std::vector<std::string> labels) {
    // Block i holds i+1 comments, so seven labels give 1+2+...+7 = 28 IR instructions. With no
    // labels, the entry label is empty.
    std::vector<ir::IrBasicBlock> blocks;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::vector<ir::IrInstruction> instructions(i + 1, ir::IrInstruction(ir::IrComment{"c"}));
        blocks.push_back(ir::IrBasicBlock{labels[i], ir::MakeIrInstructionList(std::move(instructions))});
    }
    translation::FunctionTranslationResult result;
    result.EntryPoint = entry;
    result.Name = "f";
    result.Ssa = std::make_shared<const analysis::ssa::SsaResult>(
        ir::IrFunction{"f", labels.empty() ? "" : labels[0], ir::MakeIrBlockList(std::move(blocks))}, nullptr);
    // The code is six ASCII bytes, the two bytes \xC3\xA9 and CRLF, 10 bytes in all.
    // FromTranslation reports exactly this as Size, so Size counts bytes, not characters.
    result.CxxCode = "// caf\xC3\xA9\r\n";
    translation::CxxEmissionResult emission;
    emission.Code = result.CxxCode;
    emission.GuestAbiMarker = Marker;
    emission.Registration = translation::CxxBuildRegistrationFacts{"func_80001000", false, 0x4000u};
    // The targets are deliberately not in ascending order, so any re-sorting would show.
    emission.EmittedDirectCallTargets = std::make_shared<const std::vector<std::uint32_t>>(
        std::vector<std::uint32_t>{0x80000100u, 0x80000010u});
    result.Emission = emission;
    return result;
}

TEST(BaseTranslationFunctionMetadata, FromTranslationDescribesTheFileAndItsFacts) {
    // The expected labels are ascending and free of duplicates. The entry's own address, the
    // non-address label and 0x80000FF0 (below the entry point) do not appear, while the upper-case
    // "LOC_" label is kept.
    const auto result = Translation(0x80001000u, {"0x80001000", "loc_80001010", "entry_alias", "0x80001010",
                                                  "loc_80000FF0", "LOC_80001008", "0x80001004"});
    // A trailing slash on the root and a "./" inside the file path both normalise away, giving
    // "sub/f.cpp".
    const auto entry = BaseTranslationFunctionMetadata::FromTranslation("/w/out/", "/w/out/sub/./f.cpp", result);
    EXPECT_EQ(entry.RelativePath, "sub/f.cpp");
    EXPECT_EQ(entry.Size, 10);
    EXPECT_EQ(entry.Sha256, ChecksumUtilities::Sha256Hex(std::string_view(result.CxxCode)));
    EXPECT_EQ(entry.EntryPoint, 0x80001000u);
    EXPECT_EQ(entry.LocalLabelAddresses, (std::vector<std::uint32_t>{0x80001004u, 0x80001008u, 0x80001010u}));
    EXPECT_FALSE(entry.InteriorToOtherTranslation);
    ASSERT_TRUE(entry.Build.has_value());
    EXPECT_EQ(entry.Build->Symbol, "func_80001000");
    EXPECT_FALSE(entry.Build->PreservesNonvolatileFprs);
    EXPECT_EQ(entry.Build->NonvolatileFprWriteMask, 0x4000u);
    // The emitter's order, not re-sorted.
    EXPECT_EQ(entry.Build->DirectCallDependencies, (std::vector<std::uint32_t>{0x80000100u, 0x80000010u}));
    EXPECT_EQ(entry.Build->GuestAbiComment, Marker);
    EXPECT_EQ(entry.Build->EstimatedIrInstructions, 1 + 2 + 3 + 4 + 5 + 6 + 7);
}

TEST(BaseTranslationFunctionMetadata, FromTranslationRefusesFilesOutsideTheRootAndMissingEmission) {
    const auto result = Translation(0x80001000u, {"0x80001000"});
    struct Case {
        std::string File;
        bool Inside;
    };
    // The containment test compares paths, not strings: "/w/OUT" and "/w/outside" are outside, the
    // root itself is not inside, and "../" is resolved before the test.
    const Case cases[] = {
        {"/w/out/f.cpp", true},  {"/w/OUT/f.cpp", false},     {"/w/outside/f.cpp", false},
        {"/w/out", false},       {"/w/out/../f.cpp", false}, {"/w/f.cpp", false},
    };
    for (const auto& c : cases) {
        const std::string message = ThrownMessage<InvalidOperationError>(
            [&] { BaseTranslationFunctionMetadata::FromTranslation("/w/out", c.File, result); });
        // The message quotes the normalised file path.
        const std::string absolute = fs::path(c.File).lexically_normal().string();
        EXPECT_EQ(message, c.Inside ? "<none>"
                                    : "Generated function path '" + absolute + "' is outside output root '/w/out'.")
            << c.File;
    }

    auto noEmission = result;
    noEmission.Emission.reset();
    // The message names the entry point in hex.
    EXPECT_EQ(ThrownMessage<InvalidDataError>(
                  [&] { BaseTranslationFunctionMetadata::FromTranslation("/w/out", "/w/out/f.cpp", noEmission); }),
              "Translated function 0x80001000 has no build registration metadata.");

    auto blankMarker = result;
    blankMarker.Emission->GuestAbiMarker = " \t";
    // A marker of only whitespace leaves GuestAbiComment empty instead of storing the blanks.
    EXPECT_FALSE(
        BaseTranslationFunctionMetadata::FromTranslation("/w/out", "/w/out/f.cpp", blankMarker).Build->GuestAbiComment);
}

}  // namespace
}  // namespace kavrel::core::output
