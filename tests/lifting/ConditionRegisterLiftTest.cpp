// Condition-register logic and moves: the CR logical operations, field moves, mfcr/mtcrf and the
// two CR operand parsers.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/lifting/LiftConditionRegister.h"
#include "lifting/FamilyLiftTestSupport.h"

namespace kavrel::testing::lift {
namespace {

using core::lifting::LiftMtcrfMasked;
using core::lifting::ParseCrBitIndex;
using core::lifting::ParseCrFieldName;
namespace d = core::disassembly;

TEST(ConditionRegisterLiftTest, Instructions) {
    KAVREL_REQUIRE_PPC_TOOLS();
    static constexpr Row rows[] = {
        {"crnor 0, 1, 2", "cr = call PPC_CrLogical(#0, #0, #1, #2)"},
        {"crandc 3, 4, 5", "cr = call PPC_CrLogical(#1, #3, #4, #5)"},
        {"crxor 6, 6, 6", "cr = call PPC_CrLogical(#2, #6, #6, #6)"},
        {"crnand 31, 30, 29", "cr = call PPC_CrLogical(#3, #31, #30, #29)"},
        {"crand 4*cr7+eq, 4*cr1+lt, 4*cr0+so", "cr = call PPC_CrLogical(#4, #30, #4, #3)"},
        {"creqv 7, 8, 9", "cr = call PPC_CrLogical(#5, #7, #8, #9)"},
        {"crorc 10, 11, 12", "cr = call PPC_CrLogical(#6, #10, #11, #12)"},
        {"cror 2, 1, 2", "cr = call PPC_CrLogical(#7, #2, #1, #2)"},
        {"mcrf cr6, cr1", "cr = call PPC_Mcrf(#6, #1)"},
        {"mcrxr cr3", "cr = call PPC_Mcrxr(#3)"},
        {"mcrfs cr2, cr7", "cr = call PPC_Mcrfs(#2, #7)"},
        {"mfcr r4", "r4 = cr"},
        {"mtcrf 0x80, r3", "r3_mtcrf_src = r3 and #-268435456; r3_mtcrf_preserve = cr and #268435455; "
                           "cr = r3_mtcrf_preserve or r3_mtcrf_src"},
        {"mtcrf 0xFF, r3", "r3_mtcrf_src = r3 and #-1; r3_mtcrf_preserve = cr and #0; "
                           "cr = r3_mtcrf_preserve or r3_mtcrf_src"},
        {"mtcrf 0x01, r12", "r12_mtcrf_src = r12 and #15; r12_mtcrf_preserve = cr and #-16; "
                            "cr = r12_mtcrf_preserve or r12_mtcrf_src"},
        {"mtcrf 0, r3", "// mtcrf crm=0 (no-op)"},
        {"mtcrf 0x81, r5", "r5_mtcrf_src = r5 and #-268435441; r5_mtcrf_preserve = cr and #268435440; "
                           "cr = r5_mtcrf_preserve or r5_mtcrf_src", "xo_144"},
    };
    ExpectRows(rows);
}

TEST(ConditionRegisterLiftTest, HandBuiltOperands) {
    // crclr is a simplified spelling the decoder never produces; mtcrf's CRM beyond eight bits is
    // ignored; a CR logical instruction short of operands fails reading the missing one.
    EXPECT_EQ(LiftText(Synthetic("crclr", {d::CrBit(13)})), "cr = call PPC_CrSetBit(#13, #0)");
    EXPECT_EQ(LiftText(Synthetic("mtcrf", {d::PpcImmediateOperand{0x100, true}, d::Gpr(3)})),
              "// mtcrf crm=0 (no-op)");
    EXPECT_EQ(LiftText(Synthetic("crxor", {d::CrBit(1), d::CrBit(2)})).rfind("error: Index was out of range", 0), 0u);
    EXPECT_EQ(LiftText(Synthetic("crxor", {d::CrBit(1), d::CrBit(2)}), true).rfind("undefined(Index was out", 0), 0u);
    // Field operands written as bit numbers are folded to their field before parsing ("cr8" -> cr2).
    EXPECT_EQ(LiftText(Synthetic("mcrf", {d::PpcConditionRegisterOperand{"cr8", 8}, d::CrField(0)})),
              "cr = call PPC_Mcrf(#2, #0)");
    // Count guards: mfcr with two operands is unrecognised.
    EXPECT_EQ(LiftText(Synthetic("mfcr", {d::Gpr(3), d::Gpr(4)}, 0x7C600026u)),
              "invalid: UNIMPLEMENTED 0x80003000: mfcr r3, r4 (0x7C600026)");
    // An unreadable CRM is the immediate parser's format error.
    EXPECT_EQ(LiftText(Synthetic("mtcrf", {d::Gpr(9), d::Gpr(3)})).rfind("format: ", 0), 0u);
}

// mtcrf over every CRM value, through the text form, the fallback word form and the builder,
// against a model that selects field f (0 = most significant nibble) for CRM bit 7 - f.
TEST(ConditionRegisterLiftTest, MtcrfEveryFieldMask) {
    for (std::uint32_t crm = 0; crm < 256; ++crm) {
        std::uint32_t mask = 0;
        for (std::uint32_t field = 0; field < 8; ++field) {
            if ((crm & (0x80u >> field)) != 0) mask |= 0xF0000000u >> (4 * field);
        }
        const std::string expected =
            mask == 0 ? "// mtcrf crm=0 (no-op)"
                      : "r7_mtcrf_src = r7 and #" + std::to_string(static_cast<std::int32_t>(mask)) +
                            "; r7_mtcrf_preserve = cr and #" + std::to_string(static_cast<std::int32_t>(~mask)) +
                            "; cr = r7_mtcrf_preserve or r7_mtcrf_src";
        ASSERT_EQ(Compact(LiftMtcrfMasked(static_cast<std::int32_t>(crm), "r7")), expected) << crm;
        ASSERT_EQ(Compact(LiftMtcrfMasked(static_cast<std::int32_t>(crm | 0x300u), "r7")), expected) << crm;
        const std::uint32_t word = 0x7C000120u | (7u << 21) | (crm << 12);
        d::PpcInstruction decoded = PpcDecoder::Decode(kRowBase, word);
        ASSERT_EQ(decoded.Mnemonic, "mtcrf");
        ASSERT_EQ(LiftText(decoded), expected) << crm;
        decoded.Mnemonic = "xo_144";
        ASSERT_EQ(LiftText(decoded), expected) << crm;
    }
}

TEST(ConditionRegisterLiftTest, ParseCrBitIndex) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"crb6", 6},   {"CRB6", 6},     {"CR1EQ", 6},     {"cr1eq", 6},     {"cr1+eq", 4},   {"cr7so", 31},
        {"cr0lt", 0},  {"cr3gt", 13},   {" cr2so ", 11},  {"cr2SO", 11},    {"cr2xx", 8},    {"crb40", 31},
        {"crb-3", 0},  {"crb 7", 7},    {"cr5", 5},       {"cr40", 31},     {"cr-2", 0},     {"35", 31},
        {"-4", 0},     {"17", 17},      {"", 0},          {"   ", 0},       {"bogus", 0},    {"crb", 0},
        {"cr", 0},     {"crbx", 0},     {"cr9eq", 31},
        // 4n + k wraps in 32 bits before clamping: 4 * 2^30 is 0, 4 * (2^30 + 1) + 2 is 6.
        {"cr1073741824lt", 0},          {"cr1073741825eq", 6},
        // More digits than an int32 holds: not a number at all.
        {"cr99999999999eq", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseCrBitIndex(text), expected) << '"' << text << '"';
    }
}

TEST(ConditionRegisterLiftTest, ParseCrFieldName) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"cr6", 6}, {"CRF3", 3}, {"crf3", 3}, {"cr9", 7}, {"cr-1", 0}, {"x", 0},   {"", 0},   {"  ", 0},
        {"5", 5},   {" cr4 ", 4}, {"cr", 0},   {"crf", 0}, {"c", 0},    {"12", 7}, {"cr0", 0}, {"cr7", 7},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseCrFieldName(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace kavrel::testing::lift
