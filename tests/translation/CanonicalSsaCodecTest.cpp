/*
 * Tests CanonicalIrBinaryCodec: its varint, zigzag, count-limit and UTF-16 ordering primitives,
 * the exact byte layout of encoded functions, round trips that must reencode to the same bytes,
 * decoding with annotations dropped, and the error each malformed input raises. Expected payloads
 * are built by hand with Concat, Text and Str: an eight-byte magic, a version byte, a string table
 * in first-use order, then name and entry indices, blocks and instructions whose strings are
 * written as table indices. Functions come from OneBlockFunction or the seeded
 * SsaFunctionGenerator, and decoded ones are compared with IrStructurallyEqual.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/Errors.h"
#include "core/translation/CanonicalIrBinaryCodec.h"
#include "ir/IrMemberChanges.h"
#include "support/ErrorAssertions.h"
#include "translation/CanonicalSsaTestFunctions.h"

namespace kavrel::core::translation {
namespace {

using namespace kavrel::core::ir;
using kavrel::testing::OneBlockFunction;
using kavrel::testing::ThrownMessage;
using Bytes = std::vector<std::uint8_t>;
using Codec = CanonicalIrBinaryCodec;

// Joins byte pieces in order; each expected payload is spelled as a sequence of magic text, fixed
// bytes and table strings.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The string's bytes without a terminator, which is how the eight-byte magic appears in a payload.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A table string: its length byte (all test strings are short) and its bytes.
Bytes Str(std::string_view s) { return Concat({Bytes{static_cast<std::uint8_t>(s.size())}, Text(s)}); }

// ---- Primitives ------------------------------------------------------------------------------

TEST(CanonicalSsaCodecPrimitives, VarUIntVectors) {
    // Seven bits per byte, low group first, the top bit set on every byte but the last. For 300
    // the low seven bits are 0x2C, written with the continuation bit as 0xAC, and 300 >> 7 = 2
    // follows as 0x02.
    const struct {
        std::uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {0x0FFFFFFFu, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x10000000u, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    // Checks both directions, and that the reader advances the position past exactly the bytes of
    // the encoding.
    for (const auto& c : cases) {
        Bytes written;
        Codec::WriteVarUInt(written, c.value);
        EXPECT_EQ(written, c.bytes) << c.value;
        std::size_t position = 0;
        EXPECT_EQ(Codec::ReadVarUInt(c.bytes, position), c.value);
        EXPECT_EQ(position, c.bytes.size());
    }
}

TEST(CanonicalSsaCodecPrimitives, VarUIntReaderEdges) {
    // Non-shortest forms are read; a fifth byte's bits above bit 31 are dropped.
    const struct {
        Bytes bytes;
        std::uint32_t value;
    } accepted[] = {
        {{0x80, 0x00}, 0},
        {{0x81, 0x80, 0x80, 0x80, 0x00}, 1},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu},
        {{0x80, 0x80, 0x80, 0x80, 0x70}, 0x00000000u},
    };
    // In the last case 0x70 shifted left by 28 lands wholly above bit 31 and its low four bits are
    // zero, so the value read is 0.
    for (const auto& c : accepted) {
        std::size_t position = 0;
        EXPECT_EQ(Codec::ReadVarUInt(c.bytes, position), c.value);
    }
    // A fifth byte with its continuation bit set means a sixth would follow, which no 32-bit value
    // needs, so the reader stops with "too long" instead of reading on.
    std::size_t position = 0;
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Codec::ReadVarUInt(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01}, position); }),
              "Canonical SSA varint is too long.");
    // An empty input, a lone continuation byte and four continuation bytes all end before a final
    // byte, which is an end-of-stream error rather than invalid data.
    for (const Bytes& cut : {Bytes{}, Bytes{0x80}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}}) {
        position = 0;
        EXPECT_THROW(Codec::ReadVarUInt(cut, position), EndOfStreamError);
    }
}

TEST(CanonicalSsaCodecPrimitives, ZigZagVectors) {
    // Zigzag keeps small magnitudes small: a non-negative n becomes 2n and a negative n becomes
    // -2n - 1, so -64 is 127 and 64 is 128, and the int32 extremes take the two largest uint32
    // values.
    const struct {
        std::int32_t value;
        std::uint32_t encoded;
    } cases[] = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {-64, 127}, {64, 128},
        {std::numeric_limits<std::int32_t>::max(), 0xFFFFFFFEu},
        {std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Codec::ZigZagEncode(c.value), c.encoded) << c.value;
        EXPECT_EQ(Codec::ZigZagDecode(c.encoded), c.value) << c.value;
    }
}

// 16,000,000 is the largest count accepted and one more is rejected; an index must be below the
// table size, so 2 is valid for a table of 3 and 3 is not.
TEST(CanonicalSsaCodecPrimitives, CountAndIndexLimits) {
    EXPECT_EQ(Codec::CheckedCount(16'000'000), 16'000'000u);
    EXPECT_EQ(ThrownMessage<InvalidDataError>([] { Codec::CheckedCount(16'000'001); }),
              "Canonical SSA count is unreasonable.");
    EXPECT_EQ(Codec::CheckedIndex(2, 3), 2u);
    EXPECT_EQ(ThrownMessage<InvalidDataError>([] { Codec::CheckedIndex(3, 3); }),
              "Canonical SSA string ID is out of range.");
}

TEST(CanonicalSsaCodecPrimitives, Utf16OrdinalOrder) {
    // Digits < upper case < lower case; a character above U+FFFF (a surrogate pair in UTF-16)
    // sorts below U+E000..U+FFFF although its UTF-8 bytes are larger.
    const struct {
        std::string a, b;
    } ascending[] = {
        {"0x9", "0xA"}, {"0xA", "0xa"}, {"0x8000", "0x80000000"}, {"", "a"},
        {"\xF0\x90\x80\x80", "\xEF\xBF\xBF"},          // U+10000 < U+FFFF
        {"x\xF0\x9F\x98\x80", "x\xEE\x80\x80"},        // U+1F600 < U+E000
        {"\xED\x9F\xBF", "\xF0\x90\x80\x80"},          // U+D7FF < U+10000
        {"\xC3\xA9", "\xE4\xB8\x80"},                  // U+00E9 < U+4E00
    };
    // Checked in both orders, so the comparison must be antisymmetric and not merely negative for
    // the listed order.
    for (const auto& c : ascending) {
        EXPECT_LT(Codec::CompareUtf16Ordinal(c.a, c.b), 0) << c.a << " / " << c.b;
        EXPECT_GT(Codec::CompareUtf16Ordinal(c.b, c.a), 0) << c.a << " / " << c.b;
    }
    EXPECT_EQ(Codec::CompareUtf16Ordinal("0x80000000", "0x80000000"), 0);
}

// ---- Layout ----------------------------------------------------------------------------------

TEST(CanonicalSsaCodecLayout, FunctionWithoutBlocks) {
    // With the name equal to the entry label the table holds "main" once and both indices are 0;
    // the last three bytes are name index, entry index and a block count of zero.
    const Bytes same = Codec::Encode(IrFunction{"main", "main", EmptyIrBlockList()});
    EXPECT_EQ(same, Concat({Text("ZULSSA01"), {0x01, 0x01}, Str("main"), {0x00, 0x00, 0x00}}));
    // Two different strings give a table of two, so the entry index becomes 1.
    const Bytes differ = Codec::Encode(IrFunction{"fn", "0x80003100", EmptyIrBlockList()});
    EXPECT_EQ(differ, Concat({Text("ZULSSA01"), {0x01, 0x02}, Str("fn"), Str("0x80003100"), {0x00, 0x01, 0x00}}));

    const IrFunction back = Codec::Decode(differ);
    EXPECT_EQ(back.Name, "fn");
    EXPECT_EQ(back.EntryLabel, "0x80003100");
    EXPECT_TRUE(back.Blocks->empty());
}

TEST(CanonicalSsaCodecLayout, GoldenBytes) {
    IrPhiSourceMap sources;
    sources.Add("0xB", "r3_1");
    sources.Add("0x9", "r3_0");
    // The sources were added with 0xB first, yet the encoding lists them sorted by label, so 0x9
    // (index 3) comes before 0xB (index 5).
    const IrFunction function = OneBlockFunction({
        IrPhi{"r3_2", MakeIrPhiSources(std::move(sources))},
        IrAssign{"x", IrValue::Make("sym", std::string("name"), 5)},
        IrUndefined{0x80000004u, 0x12345678u, "unk", std::string("why")},
        IrReturn{},
    });
    // Table count 0x0C is twelve strings; then name index 0, entry index 1, one block labelled by
    // index 1, four instructions. In the assign, kind 0x02 is followed by the kind string's index
    // 9 before the name's index 8, each optional part behind a 0x01 presence byte, and the number
    // as eight little-endian bytes. The undefined record's two addresses are four fixed
    // little-endian bytes each, and its optional reason follows a 0x01 presence byte.
    const Bytes expected = Concat({
        Text("ZULSSA01"), {0x01, 0x0C},
        // First-use order; a general value contributes its name before its kind.
        Str("f"), Str("0x80000000"), Str("r3_2"), Str("0x9"), Str("r3_0"), Str("0xB"), Str("r3_1"), Str("x"),
        Str("name"), Str("sym"), Str("unk"), Str("why"),
        {0x00, 0x01, 0x01, 0x01, 0x04},
        {0x07, 0x02, 0x02, 0x03, 0x04, 0x05, 0x06},                         // phi, sources by label
        {0x00, 0x07, 0x02, 0x09, 0x01, 0x08, 0x01, 5, 0, 0, 0, 0, 0, 0, 0},  // assign of a general value
        {0x0F, 0x04, 0x00, 0x00, 0x80, 0x78, 0x56, 0x34, 0x12, 0x0A, 0x01, 0x0B},
        {0x0C, 0x00},  // return without a value
    });
    EXPECT_EQ(Codec::Encode(function), expected);
}

TEST(CanonicalSsaCodecLayout, ScalarFieldEncodings) {
    const IrFunction function = OneBlockFunction({
        IrLoad{"r3_1", IrAddress{"r1", -8}, 4},
        IrSetCrField{-1, IrValue::Imm(-2), IrValue::Imm(std::numeric_limits<std::int64_t>::min()), true},
        IrJumpTable{"ctr", MakeIrJumpTableCaseList({IrJumpTableCase{0x80001234u, "0x80001234"}})},
    });
    // The CR field -1 zigzags to 1; each immediate is kind byte 0x01 then eight little-endian
    // bytes (-2 as FE and seven FF, int64 min as seven zeros and 0x80); true is 0x01; a jump-table
    // case value is four fixed little-endian bytes, 0x80001234 as 34 12 00 80, followed by its
    // label's index 5.
    const Bytes expected = Concat({
        Text("ZULSSA01"), {0x01, 0x06}, Str("f"), Str("0x80000000"), Str("r3_1"), Str("r1"), Str("ctr"),
        Str("0x80001234"), {0x00, 0x01, 0x01, 0x01, 0x03},
        {0x02, 0x02, 0x03, 0x0F, 0x08},  // zigzag offset -8 = 15, size 4 = 8
        {0x06, 0x01, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01},
        {0x0B, 0x04, 0x01, 0x34, 0x12, 0x00, 0x80, 0x05},
    });
    EXPECT_EQ(Codec::Encode(function), expected);
}

TEST(CanonicalSsaCodecLayout, PhiSourceOrderDoesNotChangeBytes) {
    // Builds a one-block function whose phi has the given sources, so the two encodings below
    // differ only in the order the sources were given.
    auto phiFunction = [](std::initializer_list<IrPhiSourceMap::Entry> entries) {
        return OneBlockFunction({IrPhi{"r3_9", MakeIrPhiSources(IrPhiSourceMap(entries))}, IrReturn{}});
    };
    const Bytes a = Codec::Encode(phiFunction({{"0xa", "r3_1"}, {"0xA", "r3_2"}, {"0x9", "r3_3"}, {"return", "r3_4"}}));
    const Bytes b = Codec::Encode(phiFunction({{"return", "r3_4"}, {"0x9", "r3_3"}, {"0xa", "r3_1"}, {"0xA", "r3_2"}}));
    // The bytes are the same whatever order the sources were added in, because the encoder writes
    // them sorted.
    EXPECT_EQ(a, b);
    const IrFunction back = Codec::Decode(a);
    const auto* phi = IrGetIf<IrPhi>(back.Blocks->at(0).Instructions->at(0));
    ASSERT_NE(phi, nullptr);
    std::vector<std::string> labels;
    for (const auto& [label, name] : *phi->Sources) {
        labels.push_back(label);
    }
    // Decoded sources come back in UTF-16 ordinal order, which is case sensitive: "0x9" < "0xA" <
    // "0xa" because '9' < 'A' < 'a', and "return" last because 'r' is above '0'.
    EXPECT_EQ(labels, (std::vector<std::string>{"0x9", "0xA", "0xa", "return"}));
}

// ---- Round trip ------------------------------------------------------------------------------

TEST(CanonicalSsaCodecRoundTrip, RealisticFunctionsSurviveAndReencodeIdentically) {
    // Twenty-four seeds move the start address in 0x400 steps and vary both size arguments through
    // seed % 7 and seed % 5, so functions of several shapes are tried.
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        testing::SsaFunctionGenerator generator(seed);
        const IrFunction function = generator.Make(0x80003000u + static_cast<std::uint32_t>(seed) * 0x400,
                                                   1 + static_cast<int>(seed % 7) * 5, 1 + static_cast<int>(seed % 5) * 6);
        const Bytes payload = Codec::Encode(function);
        const IrFunction back = Codec::Decode(payload);
        EXPECT_TRUE(IrStructurallyEqual(function, back)) << "seed " << seed;
        // Reencoding the decoded function and encoding the original again must both reproduce the
        // payload, so the bytes depend only on the function's structure and not on earlier calls.
        EXPECT_EQ(Codec::Encode(back), payload) << "seed " << seed;
        EXPECT_EQ(Codec::Encode(function), payload) << "seed " << seed;
    }
}

TEST(CanonicalSsaCodecRoundTrip, EveryFrontEndRecordAndValueForm) {
    // One record of each front-end kind plus value edge cases: an empty call destination, empty
    // strings, absent and present optional parts, uint32 and 16-bit offset extremes, and int64 min
    // inside a general value.
    const IrFunction function = OneBlockFunction({
        IrAssign{"lr_1", IrValue::Imm(0x80001238)},
        IrBinary{"r3_1", IrValue::Register("r3_0"), IrValue::Imm(-1), "add"},
        IrLoad{"r4_1", IrAddress{"r1_0", -0x7FFF}, 2},
        IrStore{IrAddress{"r31_2", 0x7FFF}, IrValue::Register("r0_1"), 1},
        IrCall{"", "0x80004000", AbiCallArguments()},
        IrCall{"f1_3", "PPC_PsqL", EmptyIrValueList()},
        IrIndirectCall{"", IrValue::Register("ctr_1"), MakeIrValueList({IrValue::Register("r3_1")})},
        IrSetCrField{7, IrValue::Register("r3_1"), IrValue::Imm(0), false},
        IrPhi{"r5_2", MakeIrPhiSources(IrPhiSourceMap{{"0x80000000", "r5_0"}, {"0x80000010", "r5_1"}})},
        IrBranch{"raw", "0x80000010", "return", "(ctx->gpr[3] & 1u) != 0"},
        IrJump{"return"},
        IrIndirectJump{IrValue::Register("ctr_2")},
        IrJumpTable{"ctr", MakeIrJumpTableCaseList({IrJumpTableCase{0x80000010u, "0x80000010"},
                                                    IrJumpTableCase{0xFFFFFFFFu, "0xFFFFFFFF"}})},
        IrReturn{IrValue::Register("r3_1")},
        IrReturn{IrValue::Make("sym", std::nullopt, std::nullopt)},
        IrComment{""},
        IrTracePpc{0x80000000u, "addi r3, r3, -1", "0x3863FFFF"},
        IrUndefined{0x80000004u, 0xFFFFFFFFu, "unk_63", std::nullopt},
        IrUndefined{0x80000008u, 0, "", std::string("")},
        IrAssign{"x", IrValue::Make("sym", std::string("name"), std::numeric_limits<std::int64_t>::min())},
        IrAssign{"y", IrValue::Make("", std::nullopt, 0)},
    });
    const Bytes payload = Codec::Encode(function);
    const IrFunction back = Codec::Decode(payload);
    EXPECT_TRUE(IrStructurallyEqual(function, back));
    EXPECT_EQ(Codec::Encode(back), payload);
    // Instruction 4 is the call with an empty destination and the ABI argument list; both must
    // come back exactly as they were given.
    const auto* call = IrGetIf<IrCall>(back.Blocks->at(0).Instructions->at(4));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->Destination, "");
    EXPECT_TRUE(IrStructurallyEqual(call->Arguments, AbiCallArguments()));
}

// Driven by the records' descriptions: a change to any one member of any front-end record changes
// the bytes and comes back from them, including members that change from absent to present.
TEST(CanonicalSsaCodecRoundTrip, EveryDescribedMemberChangesTheBytesAndSurvives) {
    // One sample per front-end kind in the variant's order: the count must equal
    // IrFrontEndKindCount and each sample's index its position, so a new kind without a sample
    // fails the test.
    const std::vector<IrInstruction> samples = {
        IrAssign{"r3_1", IrValue::Register("r4_0")},
        IrBinary{"r3_1", IrValue::Register("r3_0"), IrValue::Imm(-1), "add"},
        IrLoad{"r4_1", IrAddress{"r1_0", -8}, 2},
        IrStore{IrAddress{"r31_2", 8}, IrValue::Register("r0_1"), 1},
        IrCall{"r3_2", "0x80004000", MakeIrValueList({IrValue::Register("r3_1")})},
        IrIndirectCall{"", IrValue::Register("ctr_1"), EmptyIrValueList()},
        IrSetCrField{7, IrValue::Register("r3_1"), IrValue::Imm(0), false},
        IrPhi{"r5_2", MakeIrPhiSources(IrPhiSourceMap{{"0x80000000", "r5_0"}})},
        IrBranch{"beq", "0x80000010", "return", "cr0"},
        IrJump{"return"},
        IrIndirectJump{IrValue::Register("ctr_2")},
        IrJumpTable{"ctr", MakeIrJumpTableCaseList({IrJumpTableCase{0x80000010u, "0x80000010"}})},
        IrReturn{IrValue::Register("r3_1")},
        IrComment{"note"},
        IrTracePpc{0x80000000u, "addi r3, r3, -1", "0x3863FFFF"},
        IrUndefined{0x80000004u, 0xFFFFFFFFu, "unk_63", std::string("why")},
    };
    ASSERT_EQ(samples.size(), IrFrontEndKindCount);
    // For each single-member change of base, checks that the bytes differ from base's, decode to
    // the changed record and reencode identically; it returns the changes so the caller can test
    // each of them as a base too.
    auto expectSeen = [](const IrInstruction& base) {
        const Bytes baseBytes = Codec::Encode(OneBlockFunction({base}));
        const auto changes = testing::ChangeEachMember(base);
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(TypeName(base)) + "::" + change.Member);
            const IrFunction changed = OneBlockFunction({change.Changed});
            const Bytes bytes = Codec::Encode(changed);
            EXPECT_NE(bytes, baseBytes);
            const IrFunction back = Codec::Decode(bytes);
            EXPECT_TRUE(IrStructurallyEqual(back, changed));
            EXPECT_EQ(Codec::Encode(back), bytes);
        }
        return changes;
    };
    // Changes are applied twice: each changed record becomes a base, so a member that went from
    // absent to present is changed again while present.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i].index(), i);
        for (const auto& change : expectSeen(samples[i])) {
            expectSeen(change.Changed);
        }
    }
}

TEST(CanonicalSsaCodecRoundTrip, RegisterAndConstValuesDropTheOtherPart) {
    // A "register" value keeps only its name and a "const" value only its number after the round
    // trip; any other kind keeps both name and number.
    const IrFunction function = OneBlockFunction({
        IrAssign{"a", IrValue::Make("register", std::string("r3"), 7)},
        IrAssign{"b", IrValue::Make("const", std::string("r4"), 9)},
        IrAssign{"c", IrValue::Make("other", std::string("r5"), 11)},
    });
    const IrFunction back = Codec::Decode(Codec::Encode(function));
    const auto& ir = *back.Blocks->at(0).Instructions;
    EXPECT_EQ(std::get<IrAssign>(ir[0]).Value, IrValue::Register("r3"));
    EXPECT_EQ(std::get<IrAssign>(ir[1]).Value, IrValue::Imm(9));
    EXPECT_EQ(std::get<IrAssign>(ir[2]).Value, IrValue::Make("other", std::string("r5"), 11));
}

// Sixteen functions are encoded once on this thread, then eight threads encode them concurrently
// for twenty rounds each and must get the same bytes.
TEST(CanonicalSsaCodecRoundTrip, SameBytesOnEveryThread) {
    std::vector<IrFunction> functions;
    std::vector<Bytes> expected;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        functions.push_back(testing::SsaFunctionGenerator(seed).Make(0x80010000u, 12, 10));
        expected.push_back(Codec::Encode(functions.back()));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < functions.size(); ++i) {
                    // Thread t starts at function 3t mod 16, so different threads tend to encode
                    // different functions at the same moment.
                    const std::size_t k = (i + static_cast<std::size_t>(t) * 3) % functions.size();
                    if (Codec::Encode(functions[k]) != expected[k]) {
                        // Each thread counts into its own slot, so no slot is written by two
                        // threads, and all are read only after every join.
                        ++mismatches[static_cast<std::size_t>(t)];
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// ---- Encoding errors -------------------------------------------------------------------------

TEST(CanonicalSsaCodecErrors, ResolvedRecordsAreRejected) {
    // Every resolved record kind, with the type name its error message must carry.
    const struct {
        IrInstruction record;
        std::string typeName;
    } cases[] = {
        {IrResolveGuestMemoryRange{"guest_range_0", IrValue::Register("r3_1"), 0, 16, true, false}, "IrResolveGuestMemoryRange"},
        {IrResolvedLoad{"r4_1", "guest_range_0", IrAddress{"r3_1", 4}, 4, 4}, "IrResolvedLoad"},
        {IrResolvedStore{"guest_range_0", IrAddress{"r3_1", 0}, 0, IrValue::Register("r4_1"), 4}, "IrResolvedStore"},
        {IrResolvedPsqLoad{"f1_1", "guest_range_0", IrValue::Register("r3_1"), 0, 0, 0, 0x00040004u, false}, "IrResolvedPsqLoad"},
        {IrResolvedPsqStore{"guest_range_0", IrValue::Register("r3_1"), 0, IrValue::Register("f1_1"), 1, 2, std::nullopt, true}, "IrResolvedPsqStore"},
        {IrResolvedLoadPair{"r4_1", "r5_1", "guest_range_0", IrAddress{"r3_1", 0}, IrAddress{"r3_1", 4}, 0, 4, false}, "IrResolvedLoadPair"},
        {IrResolvedStorePair{"guest_range_0", IrAddress{"r3_1", 0}, IrAddress{"r3_1", 4}, 0, IrValue::Register("r4_1"),
                             IrValue::Register("r5_1"), 4, true}, "IrResolvedStorePair"},
    };
    for (const auto& c : cases) {
        // The rejection wins over a fault that the byte writer would meet earlier in the function.
        const IrFunction function = OneBlockFunction({IrAssign{"a", IrValue::Make("const", std::nullopt, std::nullopt)}, c.record});
        // The first record, a const without a number, fails alone with InvalidOperationError in
        // ValuesWithoutTheirPart; here the resolved record's InvalidDataError is expected instead.
        EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Codec::Encode(function); }),
                  "Instruction " + c.typeName + " is not valid in canonical front-end SSA.");
    }
}

TEST(CanonicalSsaCodecErrors, ValuesWithoutTheirPart) {
    // A const value needs its number and a register value needs its name; each missing part raises
    // its own exception type.
    EXPECT_THROW(Codec::Encode(OneBlockFunction({IrAssign{"a", IrValue::Make("const", std::nullopt, std::nullopt)}})),
                 InvalidOperationError);
    EXPECT_THROW(Codec::Encode(OneBlockFunction({IrAssign{"a", IrValue::Make("register", std::nullopt, 1)}})), ArgumentNullError);
    // A failed encode leaves nothing behind: the next one on this thread is unaffected.
    const IrFunction good = OneBlockFunction({IrReturn{}});
    EXPECT_EQ(Codec::Decode(Codec::Encode(good)).Name, "f");
}

// ---- Decoding without annotations -------------------------------------------------------------

// What a decode without annotations must give: the full function with every trace and comment
// dropped except a block's last record.
IrFunction WithoutAnnotations(const IrFunction& function) {
    std::vector<IrBasicBlock> blocks;
    for (const IrBasicBlock& block : *function.Blocks) {
        std::vector<IrInstruction> kept;
        for (std::size_t i = 0; i < block.Instructions->size(); ++i) {
            const IrInstruction& instruction = (*block.Instructions)[i];
            const bool annotation = IrIs<IrTracePpc>(instruction) || IrIs<IrComment>(instruction);
            // A block's last record is kept even when it is a trace or comment, so a block of
            // annotations only keeps its last one and an empty block stays empty.
            if (!annotation || i + 1 == block.Instructions->size()) kept.push_back(instruction);
        }
        blocks.push_back(IrBasicBlock{block.Label, MakeIrInstructionList(std::move(kept))});
    }
    return IrFunction{function.Name, function.EntryLabel, MakeIrBlockList(std::move(blocks))};
}

TEST(CanonicalSsaCodecWithoutAnnotations, DropsTracesAndCommentsButKeepsEachBlocksLastRecordAndNoRoomForThem) {
    const auto block = [](std::string label, std::vector<IrInstruction> instructions) {
        return IrBasicBlock{std::move(label), MakeIrInstructionList(std::move(instructions))};
    };
    const IrTracePpc trace{0x80000000u, "addi r3, r3, 1", "0x38630001"};
    // The hand-made function has annotations at the start and middle of a block, a block ending in
    // a trace, blocks holding a single trace or a single comment, and an empty block.
    std::vector<IrFunction> functions = {IrFunction{
        "f", "0x80000000",
        MakeIrBlockList({
            block("0x80000000", {trace, IrBinary{"r3_1", IrValue::Register("r3_0"), IrValue::Imm(1), "add"},
                                 IrComment{"split"}, trace, IrBranch{"bc", "0x80000010", "0x80000020", "cr0_1"}}),
            // Ends in a trace (a nop): the analyses read it as falling through to the next block.
            block("0x80000010", {trace, IrAssign{"r4_1", IrValue::Imm(0)}, trace}),
            block("0x80000014", {trace}),
            block("0x80000018", {IrComment{"only"}}),
            block("0x80000020", {}),
            block("0x80000024", {trace, IrReturn{IrValue::Register("r3_1")}}),
        })}};
    // Twelve generated functions join the hand-made one, sized by the same formula as the
    // round-trip test.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        testing::SsaFunctionGenerator generator(seed);
        functions.push_back(generator.Make(0x80003000u + static_cast<std::uint32_t>(seed) * 0x400,
                                           1 + static_cast<int>(seed % 7) * 5, 1 + static_cast<int>(seed % 5) * 6));
    }
    for (const IrFunction& function : functions) {
        const Bytes payload = Codec::Encode(function);
        const IrFunction expected = WithoutAnnotations(function);
        // Each function must hold at least one annotation to drop, or the comparison below would
        // not exercise skipping at all.
        ASSERT_LT(testing::CountInstructions(expected), testing::CountInstructions(function)) << function.Name;
        const IrFunction decoded = Codec::Decode(payload, Codec::Detail::WithoutAnnotations);
        EXPECT_TRUE(IrStructurallyEqual(decoded, expected)) << function.Name;
        // Held by the thousand: no room is left for the records skipped.
        for (const IrBasicBlock& block : *decoded.Blocks) {
            EXPECT_EQ(block.Instructions->capacity(), block.Instructions->size()) << function.Name << " " << block.Label;
        }
    }
}

// A skipped record is read as strictly as a decoded one: a payload cut inside it, or one of its
// string indices out of range, fails as the full decode does.
TEST(CanonicalSsaCodecWithoutAnnotations, SkippedRecordsAreChecked) {
    // Two annotations ahead of a return, so cut points fall inside both the skipped trace and the
    // skipped comment.
    const Bytes payload = Codec::Encode(OneBlockFunction({
        IrTracePpc{0x80000000u, "addi r3, r3, 1", "0x38630001"},
        IrComment{"c"},
        IrReturn{IrValue::Register("r3_1")},
    }));
    // Lengths start at 8 because shorter prefixes fail the magic check with InvalidDataError, as
    // EveryTruncationFails shows.
    for (std::size_t length = 8; length < payload.size(); ++length) {
        const std::span<const std::uint8_t> prefix(payload.data(), length);
        EXPECT_THROW(Codec::Decode(prefix, Codec::Detail::WithoutAnnotations), EndOfStreamError) << length;
    }
    const Bytes header = Concat({Text("ZULSSA01"), {0x01}});
    // A table of "f" and "0x8", then name and entry, one block "0x8" with two instructions: a
    // trace or a comment whose last string index is 9, then a comment.
    const Bytes prologue = Concat({header, {0x02}, Str("f"), Str("0x8"), {0x00, 0x01, 0x01, 0x01, 0x02}});
    // Opcode 0x0E is the trace: address 0x80000000 as four little-endian bytes, string index 0,
    // then index 9 against a table of two; the closing 0x0D 0x00 is a valid comment holding "f".
    const Bytes badTrace = Concat({prologue, {0x0E, 0x00, 0x00, 0x00, 0x80, 0x00, 0x09, 0x0D, 0x00}});
    // Opcode 0x0D is the comment, here starting with string index 9.
    const Bytes badComment = Concat({prologue, {0x0D, 0x09, 0x0D, 0x00}});
    for (const Bytes& bad : {badTrace, badComment}) {
        EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Codec::Decode(bad, Codec::Detail::WithoutAnnotations); }),
                  "Canonical SSA string ID is out of range.");
    }
}

// ---- Decoding errors -------------------------------------------------------------------------

TEST(CanonicalSsaCodecErrors, EveryTruncationFails) {
    // Records of several shapes (phi sources, a store of an immediate wider than 32 bits, a call
    // argument list, a jump table, optional strings, a general value) so that cuts fall inside
    // each kind of field.
    const IrFunction function = OneBlockFunction({
        IrPhi{"r5_2", MakeIrPhiSources(IrPhiSourceMap{{"0x80000000", "r5_0"}})},
        IrStore{IrAddress{"r31_2", -4}, IrValue::Imm(0x123456789), 4},
        IrCall{"", "0x80004000", MakeIrValueList({IrValue::Register("r3_1")})},
        IrJumpTable{"ctr", MakeIrJumpTableCaseList({IrJumpTableCase{0x80000010u, "0x80000010"}})},
        IrUndefined{1, 2, "unk", std::string("reason")},
        IrAssign{"x", IrValue::Make("sym", std::string("n"), 3)},
        IrReturn{IrValue::Register("r3_1")},
    });
    const Bytes payload = Codec::Encode(function);
    for (std::size_t length = 0; length < payload.size(); ++length) {
        const std::span<const std::uint8_t> prefix(payload.data(), length);
        // Under eight bytes the magic itself is incomplete and the payload is unsupported; from
        // eight on, including the missing version byte at length 8, the reader runs out of bytes.
        if (length < 8) {
            EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Codec::Decode(prefix); }),
                      "Unsupported canonical SSA function payload.") << length;
        } else {
            EXPECT_THROW(Codec::Decode(prefix), EndOfStreamError) << length;
        }
    }
    // One extra zero byte after a complete payload must be rejected, not ignored.
    Bytes longer = payload;
    longer.push_back(0);
    EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Codec::Decode(longer); }),
              "Canonical SSA function payload has trailing data.");
}

TEST(CanonicalSsaCodecErrors, MalformedPayloads) {
    const Bytes header = Concat({Text("ZULSSA01"), {0x01}});
    // A table of "f" and "0x8", then name and entry, one block labelled "0x8" with one instruction.
    const Bytes prologue = Concat({header, {0x02}, Str("f"), Str("0x8"), {0x00, 0x01, 0x01, 0x01, 0x01}});
    // Several cases end right after the faulty field, so the expected error must be raised when
    // that field is read, before the reader would run out of bytes.
    const struct {
        const char* what;
        Bytes payload;
        std::string message;
    } cases[] = {
        {"wrong magic", Concat({Text("ZULSSA02"), {0x01, 0x00}}), "Unsupported canonical SSA function payload."},
        {"magic case", Concat({Text("zulssa01"), {0x01, 0x00}}), "Unsupported canonical SSA function payload."},
        {"version 0", Concat({Text("ZULSSA01"), {0x00, 0x00}}), "Unsupported canonical SSA function payload."},
        {"version 2", Concat({Text("ZULSSA01"), {0x02, 0x00}}), "Unsupported canonical SSA function payload."},
        {"opcode 16", Concat({prologue, {16}}), "Unknown canonical SSA opcode 16."},
        {"opcode 255", Concat({prologue, {255}}), "Unknown canonical SSA opcode 255."},
        {"value kind 3", Concat({prologue, {0x00, 0x00, 0x03}}), "Unknown canonical SSA value kind 3."},
        {"value kind 200", Concat({prologue, {0x0A, 200}}), "Unknown canonical SSA value kind 200."},
        {"string count", Concat({header, {0x81, 0xC8, 0xD0, 0x07}}), "Canonical SSA count is unreasonable."},
        {"string length", Concat({header, {0x01, 0x81, 0xC8, 0xD0, 0x07}}), "Canonical SSA count is unreasonable."},
        {"block count", Concat({header, {0x01}, Str("f"), {0x00, 0x00, 0x81, 0xC8, 0xD0, 0x07}}),
         "Canonical SSA count is unreasonable."},
        {"value list", Concat({prologue, {0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}),
         "Canonical SSA count is unreasonable."},
        {"name index", Concat({header, {0x01}, Str("f"), {0x01, 0x00, 0x00}}), "Canonical SSA string ID is out of range."},
        {"label index", Concat({header, {0x01}, Str("f"), {0x00, 0x00, 0x01, 0x05, 0x00}}),
         "Canonical SSA string ID is out of range."},
        {"long varint", Concat({header, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}), "Canonical SSA varint is too long."},
    };
    // Opcode 16 is one past 0x0F, the undefined record's opcode; the value kinds are reached
    // through an assign (opcode 0x00, destination 0) and an indirect jump (0x0A); 0x81 0xC8 0xD0
    // 0x07 is 16,000,001, one above the count limit; the index cases point past the table.
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage<InvalidDataError>([&] { Codec::Decode(c.payload); }), c.message) << c.what;
    }
}

TEST(CanonicalSsaCodecErrors, HugeCountsInTinyPayloadsAllocateNothingBig) {
    // Counts at the limit with nothing behind them: the read runs out of bytes long before any
    // 16-million-element reservation could matter.
    const Bytes header = Concat({Text("ZULSSA01"), {0x01}});
    const Bytes limit = {0x80, 0xC8, 0xD0, 0x07};  // 16,000,000
    const Bytes prologue = Concat({header, {0x02}, Str("f"), Str("0x8"), {0x00, 0x01}});
    // The limit sits in turn where the string count, a string's length, the block count, a block's
    // instruction count, a call's argument count, a phi's source count and a jump table's case
    // count are read.
    for (const Bytes& payload : {
             Concat({header, limit}),
             Concat({header, {0x01}, limit}),
             Concat({prologue, limit}),
             Concat({prologue, {0x01, 0x01}, limit}),
             Concat({prologue, {0x01, 0x01, 0x01, 0x04, 0x00, 0x00}, limit}),
             Concat({prologue, {0x01, 0x01, 0x01, 0x07, 0x00}, limit}),
             Concat({prologue, {0x01, 0x01, 0x01, 0x0B, 0x00}, limit}),
         }) {
        EXPECT_THROW(Codec::Decode(payload), EndOfStreamError);
    }
}

TEST(CanonicalSsaCodecErrors, RepeatedPhiLabelIsADuplicateKey) {
    // Table "f", "0x8", "r3_1"; a phi with destination index 2 and two sources that both pair
    // label index 1 with index 2, so the decoder meets the label "0x8" twice and must name it in
    // the error.
    const Bytes payload = Concat({Text("ZULSSA01"), {0x01, 0x03}, Str("f"), Str("0x8"), Str("r3_1"),
                                  {0x00, 0x01, 0x01, 0x01, 0x01}, {0x07, 0x02, 0x02, 0x01, 0x02, 0x01, 0x02}});
    EXPECT_EQ(ThrownMessage<DuplicateKeyError>([&] { Codec::Decode(payload); }),
              "An item with the same key has already been added. Key: 0x8");
}

}  // namespace
}  // namespace kavrel::core::translation
