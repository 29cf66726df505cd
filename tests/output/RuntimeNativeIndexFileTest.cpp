/*
 * Exercises the runtime native index file: writing an index as fixed-layout JSON, loading it back
 * with every check a stored file must pass, and the two digests the file carries. Serialize sorts
 * each list and records a source digest passed in plus a content digest computed over the three
 * entry lists, and TryParse and TryLoad reverse this. The loader checks the format, then the
 * versions, included files and source digest, then keys and entries, then the content digest, so
 * an earlier failure hides later ones. ComputeSourceDigest hashes the native sources and the
 * headers they include from outside the tree, and one test compares the content digest with
 * Python's.
 */
#include "core/output/RuntimeNativeIndexFile.h"

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "support/SpecialFiles.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using analysis::contracts::GuestAbiContract;
using analysis::contracts::GuestCallBoundaryFlags;
using analysis::native::RuntimeNativeIndex;
using kavrel::testing::TempDirectory;
using kavrel::testing::WriteTextFile;

// Source digest passed to Serialize and expected by Parse. Its exact value matters only because
// kSmallIndexText records it verbatim.
const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A contract that uses only members the file carries. The written file shows these masks in
// decimal (8, 24, 24, 4294967295, 255), and the two boundary flags written together as 10.
GuestAbiContract SmallContract() {
    GuestAbiContract contract;
    contract.GprReadBeforeWriteMask = 0x8;
    contract.GprPossibleWriteMask = 0x18;
    contract.GprReturnMask = 0x18;
    contract.FprReadBeforeWriteMask = 0xFFFFFFFFu;
    contract.CrPossibleWriteMask = 0xFF;
    contract.MayWriteLr = true;
    contract.BoundaryFlags = GuestCallBoundaryFlags::SchedulerYield | GuestCallBoundaryFlags::GuestReentry;
    return contract;
}

// Given out of order: the file orders every list.
RuntimeNativeIndex SmallIndex() {
    // Fields in brace order are address, symbol, source file, translated-override flag and
    // excludes-base flag for registrations; address, argument registers and scalar float registers
    // for ABIs; and address, contract and precise flag for effects.
    RuntimeNativeIndex index;
    // Two registrations share 0x80000100, so the written order must also break ties on the source
    // file: a.cpp comes before z/a.cpp.
    index.Registrations = {{0x80000200, "B", "b.cpp", false, true},
                           {0x80000100, "A", "z/a.cpp", false, true},
                           {0x80000100, "A", "a.cpp", true, false}};
    // The empty lists of 0x80000100 must still be written, as [].
    index.VoidStubAbis = {{0x80000200, {"r3", "f1"}, {"f1"}}, {0x80000100, {}, {}}};
    index.Effects = {{0x80000200, GuestAbiContract{}, true}, {0x80000100, SmallContract(), false}};
    index.IncludedFiles = {"../include/regs.h", "table.inc"};
    return index;
}

// The value ComputeContentDigest gives for SmallIndex(), checked in
// TheContentDigestFollowsWhatATranslationReads; kSmallIndexText records the same value.
const std::string kContentDigest = "9b6d531b19dc261225d46a9bdf7cf0522e12d9a100f96f82d9483ba06d1ad4ed";

// Used to show that a recorded content digest is compared without regard to case.
std::string UpperCase(std::string text) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F, which would be
    // negative as a plain char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The exact output of Serialize(SmallIndex(), kDigest), byte for byte. It has a fixed key order,
// two-space indent, a final line feed, addresses as quoted 0x hex with upper-case digits, and
// masks as decimal integers. Most rejection cases edit one span of this text.
const std::string kSmallIndexText = R"({
  "format": "dovra-runtime-native-index",
  "formatVersion": 4,
  "extractorVersion": 7,
  "sourceDigest": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "includedFiles": [
    "../include/regs.h",
    "table.inc"
  ],
  "contentDigest": "9b6d531b19dc261225d46a9bdf7cf0522e12d9a100f96f82d9483ba06d1ad4ed",
  "registrations": [
    {
      "address": "0x80000100",
      "symbol": "A",
      "sourceFile": "a.cpp",
      "isTranslatedOverride": true,
      "excludesBaseTranslation": false
    },
    {
      "address": "0x80000100",
      "symbol": "A",
      "sourceFile": "z/a.cpp",
      "isTranslatedOverride": false,
      "excludesBaseTranslation": true
    },
    {
      "address": "0x80000200",
      "symbol": "B",
      "sourceFile": "b.cpp",
      "isTranslatedOverride": false,
      "excludesBaseTranslation": true
    }
  ],
  "voidStubAbis": [
    {
      "address": "0x80000100",
      "argumentRegisters": [],
      "scalarFloatArgumentRegisters": []
    },
    {
      "address": "0x80000200",
      "argumentRegisters": [
        "r3",
        "f1"
      ],
      "scalarFloatArgumentRegisters": [
        "f1"
      ]
    }
  ],
  "effects": [
    {
      "address": "0x80000100",
      "isPrecise": false,
      "contract": {
        "gprReadBeforeWriteMask": 8,
        "gprPossibleWriteMask": 24,
        "gprReturnMask": 24,
        "fprReadBeforeWriteMask": 4294967295,
        "fprPossibleWriteMask": 0,
        "fprReturnMask": 0,
        "crReadBeforeWriteMask": 0,
        "crPossibleWriteMask": 255,
        "readsXerBeforeWrite": false,
        "mayWriteXer": false,
        "readsCtrBeforeWrite": false,
        "mayWriteCtr": false,
        "readsLrBeforeWrite": false,
        "mayWriteLr": true,
        "boundaryFlags": 10
      }
    },
    {
      "address": "0x80000200",
      "isPrecise": true,
      "contract": {
        "gprReadBeforeWriteMask": 0,
        "gprPossibleWriteMask": 0,
        "gprReturnMask": 0,
        "fprReadBeforeWriteMask": 0,
        "fprPossibleWriteMask": 0,
        "fprReturnMask": 0,
        "crReadBeforeWriteMask": 0,
        "crPossibleWriteMask": 0,
        "readsXerBeforeWrite": false,
        "mayWriteXer": false,
        "readsCtrBeforeWrite": false,
        "mayWriteCtr": false,
        "readsLrBeforeWrite": false,
        "mayWriteLr": false,
        "boundaryFlags": 0
      }
    }
  ]
}
)";

// The whole document with one text replaced (the replaced text must occur).
std::string Edited(const std::string& from, const std::string& to) {
    // Replacing only the first occurrence matters where a text repeats. That is why callers anchor
    // an address with the key that follows it, as the registration and ABI entries of 0x80000200
    // differ only there.
    std::string text = kSmallIndexText;
    const std::size_t at = text.find(from);
    // A missing text fails the test but still returns the document unchanged, so the case runs on
    // and reports its own outcome as well.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A compact document with the given lists ("" leaves the member out).
std::string Minimal(const std::string& registrations, const std::string& abis, const std::string& effects) {
    // Leaves out sourceDigest and contentDigest. Both are optional when no source digest is
    // expected, so only the lists under test decide the outcome.
    std::string text =
        R"({"format": "dovra-runtime-native-index", "formatVersion": 4, "extractorVersion": 7, "includedFiles": [])";
    if (!registrations.empty()) text += ", \"registrations\": " + registrations;
    if (!abis.empty()) text += ", \"voidStubAbis\": " + abis;
    if (!effects.empty()) text += ", \"effects\": " + effects;
    return text + "}";
}

// Success, the loaded index and the failure reason, kept together so each table case can check all
// three.
struct LoadOutcome {
    bool Success = false;
    RuntimeNativeIndex Index;
    std::string Reason;
};

// The name "idx.json" is the one the duplicate-entry messages quote. A digest of nullopt skips the
// source digest check, as the NoDigestExpected case shows.
LoadOutcome Parse(const std::string& text, const std::optional<std::string>& digest = std::nullopt) {
    LoadOutcome outcome;
    // Index and Reason are passed as out-parameters that TryParse fills.
    outcome.Success = RuntimeNativeIndexFile::TryParse(text, "idx.json", digest, outcome.Index, outcome.Reason);
    return outcome;
}

TEST(RuntimeNativeIndexFile, SerializesInTheFileOrderWithTwoSpaceIndentAndLineFeeds) {
    EXPECT_EQ(RuntimeNativeIndexFile::Serialize(SmallIndex(), kDigest), kSmallIndexText);
    // An empty index still writes every member. Each empty list is written as [] on one line, and
    // the content digest is still present.
    EXPECT_EQ(RuntimeNativeIndexFile::Serialize(RuntimeNativeIndex{}, kDigest),
              "{\n  \"format\": \"dovra-runtime-native-index\",\n  \"formatVersion\": 4,\n  \"extractorVersion\": 7,\n"
              "  \"sourceDigest\": \"" + kDigest + "\",\n  \"includedFiles\": [],\n"
              // The SHA-256 of {"registrations":[],"voidStubAbis":[],"effects":[]}.
              "  \"contentDigest\": \"939dceb665a11662f3cc51c72a128c65adbc318f0c6703da2f3e8d1e3bc0c3cc\",\n"
              "  \"registrations\": [],\n  \"voidStubAbis\": [],\n  \"effects\": []\n}\n");
}

TEST(RuntimeNativeIndexFile, LoadingTheWrittenTextGivesTheIndexInFileOrder) {
    // kSmallIndexText is already in sorted order, so this also checks that loading keeps the
    // file's order rather than re-sorting into the input order SmallIndex used.
    const LoadOutcome loaded = Parse(kSmallIndexText, kDigest);
    ASSERT_TRUE(loaded.Success) << loaded.Reason;
    EXPECT_EQ(loaded.Reason, "");
    RuntimeNativeIndex expected = SmallIndex();
    // These swaps turn SmallIndex's order into the file's order. Registrations go from B/b.cpp,
    // A/z/a.cpp, A/a.cpp to A/a.cpp, A/z/a.cpp, B/b.cpp, and the two ABIs and the two effects end
    // up with 0x80000100 first.
    std::swap(expected.Registrations[0], expected.Registrations[2]);
    std::swap(expected.VoidStubAbis[0], expected.VoidStubAbis[1]);
    std::swap(expected.Effects[0], expected.Effects[1]);
    EXPECT_EQ(loaded.Index, expected);
    // The round trip is exact, so nothing the loader fills in differs from what Serialize wrote.
    EXPECT_EQ(RuntimeNativeIndexFile::Serialize(loaded.Index, kDigest), kSmallIndexText);
}

// Every check of a stored file, in the order they apply, with the reason a failed load gives.
TEST(RuntimeNativeIndexFile, RejectsEveryFileItCannotTrustWithItsReason) {
    // An empty Reason means the case must load. Any other value is the exact message a failed load
    // must give.
    struct Case {
        const char* Name;
        std::string Text;
        std::optional<std::string> Digest;
        std::string Reason;  // "" = loads
    };
    // kDigest with its hex letters in upper case. It must match, so the source digest comparison
    // ignores case.
    const std::string upperDigest = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    // Cases that hit two faults show which check runs first. A stale source digest is reported
    // before a bad address and before a content digest mismatch, and a bad format or version is
    // reported before anything inside the lists.
    const Case cases[] = {
        {"OtherFormat", Edited("dovra-runtime-native-index", "dovra-runtime-native-indexes"), {}, "not a runtime native index"},
        {"ArrayRoot", "[" + kSmallIndexText + "]", {}, "not a runtime native index"},
        {"FormatNotAString", Edited("\"dovra-runtime-native-index\"", "3"), {}, "not a runtime native index"},
        {"FormatVersionTwo", Edited("\"formatVersion\": 4", "\"formatVersion\": 2"), {}, "format version differs"},
        // An index of the form before the included files were listed.
        {"FormatVersionThree", Edited("\"formatVersion\": 4", "\"formatVersion\": 3"), {}, "format version differs"},
        {"FormatVersionText", Edited("\"formatVersion\": 4", "\"formatVersion\": \"4\""), {}, "format version differs"},
        {"FormatVersionMissing", Edited("\"formatVersion\": 4,", ""), {}, "format version differs"},
        {"FormatVersionTooBig", Edited("\"formatVersion\": 4", "\"formatVersion\": 3000000000"), {},
         "unreadable: 'formatVersion' must be a 32-bit integer."},
        {"ExtractorVersionOne", Edited("\"extractorVersion\": 7", "\"extractorVersion\": 1"), {},
         "extractor version differs"},
        // An index of the scan that read the index of a register as decimal digits only.
        {"ExtractorVersionTwo", Edited("\"extractorVersion\": 7", "\"extractorVersion\": 2"), {},
         "extractor version differs"},
        // An index of the scan that took a copy into a type it could not tell for a read, and did
        // not see a context reached by another name.
        {"ExtractorVersionThree", Edited("\"extractorVersion\": 7", "\"extractorVersion\": 3"), {},
         "extractor version differs"},
        // An index of the scan that took the first definition of a name for the one registered and
        // called a body precise where it handed a register's reference on.
        {"ExtractorVersionFour", Edited("\"extractorVersion\": 7", "\"extractorVersion\": 4"), {},
         "extractor version differs"},
        // An index of the scan that read a macro defined after a body, handed a register to an
        // operator or a by-value helper another declaration overloads, and gave an override taking
        // the context no argument or result registers.
        {"ExtractorVersionFive", Edited("\"extractorVersion\": 7", "\"extractorVersion\": 5"), {},
         "extractor version differs"},
        // An index of the scan that read a name with "$" or a character beyond ASCII as two names,
        // and did not see the address of a register kept by another function.
        {"ExtractorVersionSix", Edited("\"extractorVersion\": 7", "\"extractorVersion\": 6"), {},
         "extractor version differs"},
        {"IncludedFilesMissing", Edited("\"includedFiles\": [\n    \"../include/regs.h\",\n    \"table.inc\"\n  ],\n", ""),
         {}, "unreadable: 'includedFiles' is null."},
        {"IncludedFileNull", Edited("\"table.inc\"", "null"), {}, "unreadable: 'includedFile' is null."},
        {"IncludedFileNotText", Edited("\"table.inc\"", "7"), {},
         "unreadable: 'includedFiles[1]' must be a string or null."},
        {"UpperCaseDigestMatches", kSmallIndexText, upperDigest, ""},
        {"DigestDiffers", kSmallIndexText, std::string(64, '0'), "native sources changed"},
        {"DigestMissing", Edited("\"sourceDigest\": \"" + kDigest + "\",", ""), kDigest, "native sources changed"},
        {"NoDigestExpected", Edited("\"sourceDigest\": \"" + kDigest + "\",", ""), {}, ""},
        {"CommentKeyAtTheTop", Edited("{\n  \"format\"", "{\n  \"comment\": \"hand edited\",\n  \"format\""), {},
         "unreadable: 'comment' is not a member of the runtime native index format."},
        {"UnknownNestedKey", Edited("\"mayWriteLr\": true,", "\"mayWriteLr\": true,\n\"readsMsr\": true,"), {},
         "unreadable: 'effects[0].contract.readsMsr' is not a member of the runtime native index format."},
        {"KeysAreCaseSensitive", Edited("\"symbol\": \"B\"", "\"Symbol\": \"B\""), {},
         "unreadable: 'registrations[2].Symbol' is not a member of the runtime native index format."},
        {"NullRegistrations", Minimal("null", "[]", "[]"), {}, "unreadable: 'registrations' is null."},
        {"MissingVoidStubAbis", Minimal("[]", "", "[]"), {}, "unreadable: 'voidStubAbis' is null."},
        {"AddressWithoutPrefix", Edited("\"address\": \"0x80000200\",\n      \"symbol\"",
                                        "\"address\": \"80000200\",\n      \"symbol\""),
         {}, ""},
        {"AddressNotHex", Edited("\"address\": \"0x80000200\",\n      \"symbol\"",
                                 "\"address\": \"0x8000020G\",\n      \"symbol\""),
         {}, "unreadable: '0x8000020G' is not a hexadecimal guest address."},
        {"AddressNull", Edited("\"address\": \"0x80000200\",\n      \"symbol\"", "\"address\": null,\n      \"symbol\""),
         {}, "unreadable: 'address' is null."},
        {"SymbolMissing", Edited("\"symbol\": \"B\",", ""), {}, "unreadable: 'symbol' is null."},
        {"RegisterNameNull", Edited("\"r3\",", "null,"), {}, "unreadable: 'register' is null."},
        {"ContractNull", Minimal("[]", "[]", R"([{"address": "0x1", "isPrecise": true, "contract": null}])"), {},
         "unreadable: 'contract' is null."},
        {"ContractMembersDefault", Minimal("[]", "[]", R"([{"address": "0x1", "contract": {}}])"), {}, ""},
        {"WrongType", Edited("\"isPrecise\": true", "\"isPrecise\": 1"), {},
         "unreadable: 'effects[1].isPrecise' must be true or false."},
        {"CrMaskOutOfRange", Edited("\"crPossibleWriteMask\": 255", "\"crPossibleWriteMask\": 256"), {},
         "unreadable: 'effects[0].contract.crPossibleWriteMask' must be an integer from 0 to 255."},
        {"UnknownBoundaryFlag", Edited("\"boundaryFlags\": 10", "\"boundaryFlags\": 16"), {},
         "unreadable: 'effects[0].contract.boundaryFlags' must be an integer from 0 to 15."},
        {"NegativeMask", Edited("\"gprReadBeforeWriteMask\": 8", "\"gprReadBeforeWriteMask\": -8"), {},
         "unreadable: 'effects[0].contract.gprReadBeforeWriteMask' must be an integer from 0 to 4294967295."},
        {"DuplicateEffect", Edited("\"address\": \"0x80000200\",\n      \"isPrecise\"", "\"address\": \"0x80000100\",\n      \"isPrecise\""),
         {}, "unreadable: The native index idx.json lists more than one effect for 0x80000100."},
        {"DuplicateVoidStubAbi", Edited("\"address\": \"0x80000200\",\n      \"argumentRegisters\"",
                                        "\"address\": \"0x80000100\",\n      \"argumentRegisters\""),
         {}, "unreadable: The native index idx.json lists more than one void-stub ABI for 0x80000100."},
        // A stale file is reported as stale even when one of its entries would not convert.
        {"StaleBeforeBadAddress", Edited("\"address\": \"0x80000200\",\n      \"symbol\"",
                                         "\"address\": \"zz\",\n      \"symbol\""),
         std::string(64, '1'), "native sources changed"},
        {"Truncated", kSmallIndexText.substr(0, 200), {}, ""},
        // The content digest must describe the entries (a hand edit of one is refused), in any
        // case; a file without one still loads.
        {"ContentDigestDiffers", Edited("\"symbol\": \"B\"", "\"symbol\": \"C\""), {}, "content digest differs"},
        {"ContentDigestInUpperCase", Edited(kContentDigest, UpperCase(kContentDigest)), {}, ""},
        {"ContentDigestMissing", Edited("  \"contentDigest\": \"" + kContentDigest + "\",\n", ""), {}, ""},
        {"ContentDigestNotAString", Edited("\"" + kContentDigest + "\"", "7"), {},
         "unreadable: 'contentDigest' must be a string or null."},
        {"StaleBeforeContentDigest", Edited("\"symbol\": \"B\"", "\"symbol\": \"C\""), std::string(64, '1'),
         "native sources changed"},
    };
    // SCOPED_TRACE puts the case name on every failure reported inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const LoadOutcome loaded = Parse(c.Text, c.Digest);
        // A cut-off document fails inside the JSON parser, whose own message is passed on after
        // "unreadable: ". Only that prefix is stable enough to compare.
        if (std::string(c.Name) == "Truncated") {
            EXPECT_FALSE(loaded.Success);
            EXPECT_TRUE(loaded.Reason.starts_with("unreadable: [json.exception.parse_error.101]")) << loaded.Reason;
        } else {
            // Success and an empty reason must agree: a load that succeeds leaves Reason as "".
            EXPECT_EQ(loaded.Success, c.Reason.empty());
            EXPECT_EQ(loaded.Reason, c.Reason);
        }
        if (!loaded.Success) {
            // A failed load leaves the index empty rather than half filled, even when the fault
            // lies in a late entry.
            EXPECT_EQ(loaded.Index, RuntimeNativeIndex{});
        }
    }
    // The address with no 0x prefix still loads. This checks that it keeps its value and is not
    // merely accepted.
    const LoadOutcome unprefixed = Parse(Edited("\"address\": \"0x80000200\",\n      \"symbol\"",
                                                "\"address\": \"80000200\",\n      \"symbol\""));
    // Index 2 is the B registration once loading has put the list in file order.
    EXPECT_EQ(unprefixed.Index.Registrations[2].Address, 0x80000200u);
    // Members left out take their defaults, the required lists excepted.
    EXPECT_EQ(Parse(Edited("\"effects\": [", "\"effectz\": [")).Reason,
              "unreadable: 'effectz' is not a member of the runtime native index format.");
    // Cutting just before the comma that introduces "effects" keeps valid JSON, so the only fault
    // left is the missing required list.
    const std::size_t effects = kSmallIndexText.find(",\n  \"effects\"");
    EXPECT_EQ(Parse(kSmallIndexText.substr(0, effects) + "\n}\n").Reason, "unreadable: 'effects' is null.");
}

// The content digest is all a translation reads of the index: it changes with every registration
// added, removed or moved, its kind or symbol, every effect and void-stub ABI, and with nothing else
// (the sources' digest, the order the records were built in).
TEST(RuntimeNativeIndexFile, TheContentDigestFollowsWhatATranslationReads) {
    // Computed from the index in SmallIndex's unsorted input order, yet it equals the digest the
    // file records, so the digest is taken over sorted lists.
    const std::string original = RuntimeNativeIndexFile::ComputeContentDigest(SmallIndex());
    EXPECT_EQ(original, kContentDigest);
    struct Case {
        const char* Name;
        std::function<void(RuntimeNativeIndex&)> Change;
        bool Changes;
    };
    // The two reorderings must leave the digest alone, while each edit to a registration, effect
    // contract, precise flag or ABI register list must change it.
    const Case cases[] = {
        {"RegistrationsInAnotherOrder",
         [](RuntimeNativeIndex& i) { std::reverse(i.Registrations.begin(), i.Registrations.end()); }, false},
        {"EffectsInAnotherOrder", [](RuntimeNativeIndex& i) { std::reverse(i.Effects.begin(), i.Effects.end()); }, false},
        {"RegistrationAdded",
         [](RuntimeNativeIndex& i) { i.Registrations.push_back({0x80000300, "C", "c.cpp", false, true}); }, true},
        {"RegistrationRemoved", [](RuntimeNativeIndex& i) { i.Registrations.pop_back(); }, true},
        {"SymbolRenamed", [](RuntimeNativeIndex& i) { i.Registrations[0].Symbol = "B2"; }, true},
        {"MovedToAnotherFile", [](RuntimeNativeIndex& i) { i.Registrations[0].SourceFile = "moved.cpp"; }, true},
        {"KeepsTheTranslationNow", [](RuntimeNativeIndex& i) { i.Registrations[0].ExcludesBaseTranslation = false; }, true},
        {"ATranslatedOverrideNow", [](RuntimeNativeIndex& i) { i.Registrations[0].IsTranslatedOverride = true; }, true},
        {"ReadsAnotherRegister", [](RuntimeNativeIndex& i) { i.Effects[0].Contract.GprReadBeforeWriteMask |= 0x80000000u; },
         true},
        {"WritesAnotherFpr", [](RuntimeNativeIndex& i) { i.Effects[0].Contract.FprPossibleWriteMask = 0x400u; }, true},
        {"PreciseNoLonger", [](RuntimeNativeIndex& i) { i.Effects[0].IsPrecise = false; }, true},
        {"AnotherArgumentRegister", [](RuntimeNativeIndex& i) { i.VoidStubAbis[1].ArgumentRegisters.push_back("r4"); },
         true},
    };
    // Each case starts from a fresh SmallIndex, so only its own change is measured.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RuntimeNativeIndex index = SmallIndex();
        c.Change(index);
        EXPECT_EQ(RuntimeNativeIndexFile::ComputeContentDigest(index) != original, c.Changes);
    }
    // Written from other sources, the file records the same content digest.
    const std::string other = RuntimeNativeIndexFile::Serialize(SmallIndex(), std::string(64, 'f'));
    EXPECT_NE(other.find("\"contentDigest\": \"" + original + "\""), std::string::npos);
}

// The digest by its definition, computed by Python from the committed fixture index: the SHA-256 of
// the file's three lists as one compact JSON object, in the file's order.
TEST(RuntimeNativeIndexFile, PythonComputesTheContentDigestTheFileRecords) {
    // The committed fixture index, which the oracle test also checks against Python's json output.
    const fs::path file = fs::path(KAVREL_FIXTURES_DIR) / "native_runtime" / "native-index.json";
    // Python rebuilds the digest from its definition. It keeps the file's key order and compact
    // separators, hashes the UTF-8 text, and prints that hash followed by the digest the file
    // records.
    const auto python = kavrel::testing::RunProcess(
        {"python3", "-c",
         "import hashlib, json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "body = {k: d[k] for k in ('registrations', 'voidStubAbis', 'effects')}\n"
         "print(hashlib.sha256(json.dumps(body, separators=(',', ':')).encode()).hexdigest(), d['contentDigest'])\n",
         file.string()});
    // A non-zero exit means the script itself failed. The error text is shown so the cause is
    // visible.
    ASSERT_EQ(python.ExitCode, 0) << python.StdErr;
    RuntimeNativeIndex index;
    std::string reason;
    // nullopt skips the source digest check, since the fixture's sources are not what this test
    // compares.
    ASSERT_TRUE(RuntimeNativeIndexFile::TryLoad(file, std::nullopt, index, reason)) << reason;
    const std::string digest = RuntimeNativeIndexFile::ComputeContentDigest(index);
    // One comparison covers both claims: Python's hash equals ours, and the digest recorded in the
    // file equals ours.
    EXPECT_EQ(python.StdOut, digest + " " + digest + "\n");
    // TryReadContentDigest returns the recorded digest by itself, without a full load being
    // needed.
    EXPECT_EQ(RuntimeNativeIndexFile::TryReadContentDigest(file), digest);
}

TEST(RuntimeNativeIndexFile, TryLoadReadsTheFileAndReportsAMissingOne) {
    TempDirectory dir;
    const fs::path path = dir.Path() / "native-index.json";
    RuntimeNativeIndex index;
    std::string reason;
    // The file does not exist yet, so the reason quotes the full path in the loader's own words.
    EXPECT_FALSE(RuntimeNativeIndexFile::TryLoad(path, std::nullopt, index, reason));
    EXPECT_EQ(reason, "unreadable: Could not find file '" + path.string() + "'.");
    WriteTextFile(path, kSmallIndexText);
    // Once written, the same text loads against kDigest; the three registrations show the lists
    // were filled.
    EXPECT_TRUE(RuntimeNativeIndexFile::TryLoad(path, kDigest, index, reason)) << reason;
    EXPECT_EQ(index.Registrations.size(), 3u);
}

// Members a native contract cannot carry are refused when writing, naming the address.
TEST(RuntimeNativeIndexFile, ContractsWithUncarriedMembersAreNotWritten) {
    // The same message for every case below: it names the address passed to ToDto and no
    // particular member.
    const std::string message = "Native contract for 0x80000100 uses fields the native index does not serialize.";
    // Each copy gets exactly one member the file cannot hold, so every throw is caused by that
    // member alone.
    std::vector<GuestAbiContract> contracts(6, SmallContract());
    contracts[0].MayWriteFpscr = true;
    contracts[1].GqrPossibleWriteMask = 1;
    contracts[2].HidReadBeforeWriteMask = 4;
    contracts[3].GprDefiniteWriteMask = 8;
    contracts[4].DirectCallTargets = GuestAbiContract::ShareDirectCallTargets({0x80001000});
    // 16 is outside the 0 to 15 range the loader accepts for boundaryFlags, so writing it would
    // produce a file that could not load.
    contracts[5].BoundaryFlags = static_cast<GuestCallBoundaryFlags>(16);
    for (const GuestAbiContract& contract : contracts) {
        EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<InvalidOperationError>(
            [&] { RuntimeNativeIndexFile::ToDto(0x80000100, contract); }, message));
        RuntimeNativeIndex index;
        index.Effects = {{0x80000100, contract, true}};
        // Serialize goes through the same check, so a whole index with such an effect is never
        // written.
        EXPECT_THROW(RuntimeNativeIndexFile::Serialize(index, kDigest), InvalidOperationError);
    }
    // An empty target list of its own is as good as the shared one.
    GuestAbiContract ownEmpty = SmallContract();
    // An empty vector of its own counts as no direct call targets. A round trip yields a contract
    // equal to SmallContract(), which left DirectCallTargets untouched.
    ownEmpty.DirectCallTargets = std::make_shared<const std::vector<uint32_t>>();
    EXPECT_EQ(RuntimeNativeIndexFile::FromDto(RuntimeNativeIndexFile::ToDto(1, ownEmpty)), SmallContract());
    // Present raises FormatError with the bare "'name' is null." text. The table's reasons show
    // the same text after the "unreadable: " prefix, which a failed load gives on top.
    EXPECT_TRUE(kavrel::testing::ThrowsWithMessage<FormatError>(
        [] { RuntimeNativeIndexFile::Present(std::optional<int>(), "registrations"); }, "'registrations' is null."));
    // Addresses are written with a 0x prefix and upper-case hex digits, whatever case the input
    // had.
    EXPECT_EQ(RuntimeNativeIndexFile::FormatAddress(0x8000abcd), "0x8000ABCD");
}

TEST(RuntimeNativeIndexFile, SourceDigestFollowsContentAndNamesNotTimes) {
    TempDirectory dir;
    const fs::path root = dir.Path() / "src";
    fs::create_directories(root / "gx");
    // A tree holding only an empty folder hashes to the SHA-256 of empty text: no lines, no names.
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(root), ChecksumUtilities::Sha256Hex(std::string_view()));
    WriteTextFile(root / "a.cpp", "int a;\n");
    WriteTextFile(root / "gx" / "B.H", "int b;\n");
    WriteTextFile(root / "notes.txt", "not a source\n");
    // One line per source, made of its SHA-256, two spaces and its path relative to the root with
    // forward slashes, in path order. B.H counts as a source despite its upper-case extension,
    // while notes.txt is left out.
    const std::string lines = ChecksumUtilities::Sha256Hex(std::string_view("int a;\n")) + "  a.cpp\n" +
                              ChecksumUtilities::Sha256Hex(std::string_view("int b;\n")) + "  gx/B.H\n";
    const std::string digest = RuntimeNativeIndexFile::ComputeSourceDigest(root);
    EXPECT_EQ(digest, ChecksumUtilities::Sha256Hex(std::string_view(lines)));

    // A new modification time alone changes nothing; content, a new file and a rename do.
    fs::last_write_time(root / "a.cpp", fs::last_write_time(root / "a.cpp") + std::chrono::hours(1));
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(root), digest);
    // Editing a file that is not a source changes nothing either.
    WriteTextFile(root / "notes.txt", "still not a source\n");
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(root), digest);
    WriteTextFile(root / "a.cpp", "int a2;\n");
    const std::string edited = RuntimeNativeIndexFile::ComputeSourceDigest(root);
    EXPECT_NE(edited, digest);
    // A rename keeps the content but changes the path in the line, so the digest moves.
    fs::rename(root / "a.cpp", root / "c.cpp");
    EXPECT_NE(RuntimeNativeIndexFile::ComputeSourceDigest(root), edited);

    // An index written inside the tree under a source name is no source of itself.
    const std::string before = RuntimeNativeIndexFile::ComputeSourceDigest(root);
    // An index given a source extension would otherwise be hashed as a source.
    WriteTextFile(root / "native-index.h", "{}\n");
    EXPECT_NE(RuntimeNativeIndexFile::ComputeSourceDigest(root), before);
    // The path of the index to leave out is matched after normalising, so gx/.. still names
    // root/native-index.h.
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(root, root / "gx" / ".." / "native-index.h"), before);
}

// The files the sources include from outside them join the digest by the paths the index lists,
// in one order with the sources; one that is gone, or is no longer a regular file (a FIFO, never
// opened), counts as "-". The digest of the files a scan read is the digest of the folder.
TEST(RuntimeNativeIndexFile, SourceDigestTakesInTheIncludedFilesTheIndexLists) {
    TempDirectory dir;
    const fs::path root = dir.Path() / "src";
    fs::create_directories(root);
    fs::create_directories(dir.Path() / "include");
    WriteTextFile(root / "a.cpp", "#include \"../include/regs.h\"\n");
    WriteTextFile(dir.Path() / "include" / "regs.h", "#define R(n) ctx->gpr[n]\n");
    const auto sha = [](std::string_view text) { return ChecksumUtilities::Sha256Hex(text); };
    // gone.h does not exist, so its line carries "-" where a hash would be.
    const std::vector<std::string> included{"../include/regs.h", "../include/gone.h"};
    // Included paths and sources share one sorted list: "../include/gone.h" and
    // "../include/regs.h" sort before "a.cpp" because '.' sorts before 'a'.
    const std::string lines = "-  ../include/gone.h\n" + sha("#define R(n) ctx->gpr[n]\n") +
                              "  ../include/regs.h\n" + sha("#include \"../include/regs.h\"\n") + "  a.cpp\n";
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(root, std::nullopt, included), sha(lines));

    // The scanner's own reading of the tree and of the headers it includes, to show that the
    // overload taking read files agrees with the one taking paths.
    const auto sources = analysis::native::NativeSourceParsing::ReadDirectory(root);
    const auto headers = analysis::native::NativeSourceParsing::ReadIncludedFiles(sources, root, std::nullopt);
    // Only regs.h is found, since a.cpp includes nothing else. It is listed relative to the root,
    // as the index stores it.
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].RelativePath, "../include/regs.h");
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(sources, headers),
              RuntimeNativeIndexFile::ComputeSourceDigest(root, std::nullopt, {"../include/regs.h"}));

    // An edit of the header changes the digest as an edit of a source does.
    const std::string digest = RuntimeNativeIndexFile::ComputeSourceDigest(root, std::nullopt, {"../include/regs.h"});
    // A header edit changes the digest exactly as a source edit does.
    WriteTextFile(dir.Path() / "include" / "regs.h", "#define R(n) ctx->fpr[n].d\n");
    EXPECT_NE(RuntimeNativeIndexFile::ComputeSourceDigest(root, std::nullopt, {"../include/regs.h"}), digest);
    fs::remove(dir.Path() / "include" / "regs.h");
    // A FIFO in the header's place is not a regular file. It is never opened, so the digest
    // neither blocks on it nor hashes it, and it is counted as "-" like a missing file.
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(dir.Path() / "include" / "regs.h", kavrel::testing::SpecialFile::Fifo));
    EXPECT_EQ(RuntimeNativeIndexFile::ComputeSourceDigest(root, std::nullopt, {"../include/regs.h"}),
              sha("-  ../include/regs.h\n" + sha("#include \"../include/regs.h\"\n") + "  a.cpp\n"));
}

}  // namespace
}  // namespace kavrel::core::output
