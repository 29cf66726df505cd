// Paired-single lifting: named forms with their helper argument orders, record forms, guards and
// operand errors, and the words the decoder leaves unnamed ("opc_4_<xo10>"), which are lifted as
// the instruction they really are or rejected.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FloatLiftCases.h"
#include "FloatLiftTestSupport.h"
#include "core/Errors.h"

namespace kavrel::testing::lifting {
namespace {

using core::ArgumentOutOfRangeError;
using core::FormatError;
using core::InvalidOperationError;
using core::NotImplementedError;
using kavrel::core::lifting::TryLiftPairedSingle;
using Lines = std::vector<std::string>;

TEST(PairedSingleLiftTest, NamedFormsLiftWithTheirArgumentOrders) {
    for (const LiftCase& c : PairedCases()) {
        SCOPED_TRACE(c.Asm);
        EXPECT_EQ(LiftWord(c.Word), c.Ir);
    }
}

TEST(PairedSingleLiftTest, RecordFormsLiftExactlyLikePlainForms) {
    int recordForms = 0;
    for (const LiftCase& c : PairedCases()) {
        const dis::PpcInstruction record = DecodeAt(c.Word | 1u);
        if (!record.Mnemonic.ends_with(".")) {
            continue;  // the compares have no record form
        }
        SCOPED_TRACE(std::string(record.Mnemonic));
        ++recordForms;
        EXPECT_EQ(Compact(LiftOne(record)), c.Ir);
    }
    EXPECT_EQ(recordForms, 25);
}

// The fields each instruction does not use: setting them must not change the lift, whether the
// decoder still names the word or leaves it as "opc_4_<xo10>".
TEST(PairedSingleLiftTest, UnusedFieldsDoNotChangeTheLift) {
    constexpr std::uint32_t fieldA = 31u << 16, fieldB = 31u << 11, fieldC = 31u << 6;
    const std::map<std::string, std::uint32_t> unused = {
        {"ps_add", fieldC},           {"ps_sub", fieldC},           {"ps_div", fieldC},
        {"ps_mul", fieldB},           {"ps_muls0", fieldB},         {"ps_muls1", fieldB},
        {"ps_res", fieldA | fieldC},  {"ps_rsqrte", fieldA | fieldC},
        {"ps_mr", fieldA},            {"ps_neg", fieldA},           {"ps_abs", fieldA},
        {"ps_nabs", fieldA},          {"ps_cmpu0", (3u << 21) | 1u}, {"ps_cmpo0", (3u << 21) | 1u},
        {"ps_cmpu1", (3u << 21) | 1u}, {"ps_cmpo1", (3u << 21) | 1u},
    };
    int checked = 0;
    for (const LiftCase& c : PairedCases()) {
        const std::string mnemonic(DecodeAt(c.Word).Mnemonic);
        const auto it = unused.find(mnemonic);
        if (it == unused.end()) {
            continue;  // merges and four-register forms use every field
        }
        for (const std::uint32_t bits : {it->second, it->second & (it->second - 1u), 1u << 6, 1u << 16}) {
            if ((bits & it->second) != bits) {
                continue;
            }
            const std::uint32_t word = c.Word | bits;
            SCOPED_TRACE(std::string(c.Asm) + " as " + std::string(DecodeAt(word).Mnemonic));
            EXPECT_EQ(LiftWord(word), c.Ir);
            ++checked;
        }
    }
    EXPECT_GE(checked, 40);
}

// Golden cases by word: the decoder leaves them unnamed, the lifter decodes what they are.
TEST(PairedSingleLiftTest, UnnamedWordsLiftAsTheInstructionTheyAre) {
    const struct {
        std::uint32_t Word;
        const char* Mnemonic;
        Lines Ir;
    } cases[] = {
        {0x10221864, "opc_4_50", {"f1 = PPC_PsDiv(f2, f3)"}},  // ps_div with C = 1, not a multiply
        {0x10271FF1, "opc_4_1016.", {"f1 = PPC_PsRes(f3)"}},  // ps_res. with A = 7, C = 31
        {0x108530AA, "opc_4_85", {"f4 = PPC_PsAdd(f5, f6)"}},  // ps_add with C = 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mnemonic);
        const dis::PpcInstruction decoded = DecodeAt(c.Word);
        EXPECT_EQ(decoded.Mnemonic.substr(0, 6), "opc_4_");
        EXPECT_EQ(Compact(LiftOne(decoded)), c.Ir);
    }
    // The number in the name is not read: the word decides.
    EXPECT_EQ(Compact(LiftOne(Renamed(0x10221864, "opc_4_2"))), (Lines{"f1 = PPC_PsDiv(f2, f3)"}));
    EXPECT_EQ(Compact(LiftOne(Renamed(0x10221864, "opc_4_x"))), (Lines{"f1 = PPC_PsDiv(f2, f3)"}));
}

TEST(PairedSingleLiftTest, EveryUnnamedTenBitOpcodeIsLiftedOrRejected) {
    int lifted = 0;
    int rejected = 0;
    for (std::uint32_t rc = 0; rc < 2; ++rc) {
        for (std::uint32_t xo10 = 0; xo10 < 1024; ++xo10) {
            const std::uint32_t word = XForm(4, 1, 2, 5, xo10, rc);
            const dis::PpcInstruction decoded = DecodeAt(word);
            if (!decoded.Mnemonic.starts_with("opc_4_")) {
                continue;
            }
            SCOPED_TRACE(std::string(decoded.Mnemonic));
            const std::uint32_t xo5 = xo10 & 31u;
            if (xo5 == 18 || xo5 == 20 || xo5 == 21 || xo5 == 24 || xo5 == 26) {
                const std::uint32_t canonical = word & ~(31u << 6);
                EXPECT_TRUE(DecodeAt(canonical).Mnemonic.starts_with("ps_"));
                EXPECT_EQ(Compact(LiftOne(decoded)), LiftWord(canonical));
                ++lifted;
            } else {
                // Never a run-time trap, even with unsupported instructions allowed.
                EXPECT_EQ(ThrownMessage<NotImplementedError>([&] { LiftOne(decoded, true); }),
                          "UNIMPLEMENTED paired-single opcode '" + std::string(decoded.Mnemonic) + "' @ 0x80004000");
                ++rejected;
            }
        }
    }
    EXPECT_EQ(lifted, 2 * 5 * 31);
    EXPECT_EQ(rejected, 2 * 1024 - lifted - 2 * (12 * 32 + 4 * 16 + 18));
}

TEST(PairedSingleLiftTest, GuardsAndOperandErrors) {
    // Too few operands for a guarded form: declined, so the dispatch reports it unrecognised.
    dis::PpcInstruction add = DecodeAt(AForm(4, 1, 2, 3, 0, 21));
    add.Operands = dis::PpcOperandList{Fpr(1), Fpr(2)};
    EXPECT_EQ(TryFamily(TryLiftPairedSingle, add), std::nullopt);
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { LiftOne(add); }),
              "UNIMPLEMENTED 0x80004000: ps_add f1, f2 (0x1022182A)");
    // The unguarded one-source forms fail on the missing operand instead, allowed or not.
    dis::PpcInstruction abs = DecodeAt(XForm(4, 1, 0, 3, 264));
    abs.Operands = dis::PpcOperandList{Fpr(1)};
    EXPECT_EQ(ThrownMessage<ArgumentOutOfRangeError>([&] { LiftOne(abs, true); }).substr(0, 20),
              "Index was out of ran");
    // A source record that is not a register.
    dis::PpcInstruction sub = DecodeAt(AForm(4, 1, 2, 3, 0, 20));
    sub.Operands = dis::PpcOperandList{Fpr(1), dis::PpcImmediateOperand{2}, Fpr(3)};
    EXPECT_EQ(ThrownMessage<FormatError>([&] { LiftOne(sub, true); }), "Operand 1 is not a register");
}

TEST(PairedSingleLiftTest, CompareFieldComesFromTheOperandText) {
    dis::PpcInstruction compare = DecodeAt(XForm(4, 24, 2, 3, 64));
    compare.Operands = dis::PpcOperandList{dis::PpcRegisterOperand{"crf3", 3}, Fpr(2), Fpr(3)};
    EXPECT_EQ(Compact(LiftOne(compare)), (Lines{"PPC_PsCmpu1(#3, f2, f3)"}));
}

TEST(PairedSingleLiftTest, SelectCarryingTheNegateOpcodeLiftsAsNegate) {
    dis::PpcInstruction select = Renamed(XForm(4, 1, 2, 3, 40), "ps_sel");
    select.Operands = dis::PpcOperandList{Fpr(7), Fpr(8), Fpr(9), Fpr(10)};
    EXPECT_EQ(Compact(LiftOne(select)), (Lines{"f1 = PPC_PsNeg(f3)"}));
}

TEST(PairedSingleLiftTest, DeclinesMnemonicsThatAreNotPairedSingle) {
    for (const std::uint32_t word : {AForm(63, 1, 2, 3, 0, 21), XForm(4, 0, 3, 4, 1014), AForm(59, 1, 0, 3, 0, 22)}) {
        const dis::PpcInstruction decoded = DecodeAt(word);
        SCOPED_TRACE(std::string(decoded.Mnemonic));
        EXPECT_EQ(TryFamily(TryLiftPairedSingle, decoded), std::nullopt);
    }
}

}  // namespace
}  // namespace kavrel::testing::lifting
