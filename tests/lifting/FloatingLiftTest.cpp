// Floating-point and FPSCR lifting: named forms with their helper argument orders, record forms,
// operand-count guards, both fallbacks over every five-bit extended opcode, and the error policy.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FloatLiftCases.h"
#include "FloatLiftTestSupport.h"
#include "core/Errors.h"

namespace kavrel::testing::lifting {
namespace {

using core::InvalidOperationError;
using core::NotImplementedError;
using Lines = std::vector<std::string>;

TEST(FloatingLiftTest, NamedFormsLiftWithTheirArgumentOrders) {
    for (const LiftCase& c : FloatingCases()) {
        SCOPED_TRACE(c.Asm);
        EXPECT_EQ(LiftWord(c.Word), c.Ir);
    }
}

TEST(FloatingLiftTest, RecordFormsLiftExactlyLikePlainForms) {
    int recordForms = 0;
    for (const LiftCase& c : FloatingCases()) {
        const dis::PpcInstruction record = DecodeAt(c.Word | 1u);
        if (!record.Mnemonic.ends_with(".")) {
            continue;  // the compares have no record form
        }
        SCOPED_TRACE(std::string(record.Mnemonic));
        ++recordForms;
        EXPECT_EQ(Compact(LiftOne(record)), c.Ir);  // no CR1 update follows
    }
    EXPECT_EQ(recordForms, 33);
}

TEST(FloatingLiftTest, OperandCountGuardDeclinesToTheUnrecognisedPath) {
    dis::PpcInstruction fadd = DecodeAt(AForm(63, 1, 2, 3, 0, 21));
    fadd.Operands = dis::PpcOperandList{Fpr(1), Fpr(2)};
    EXPECT_EQ(TryFamily(kavrel::core::lifting::TryLiftFloating, fadd), std::nullopt);
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { LiftOne(fadd); }),
              "UNIMPLEMENTED 0x80004000: fadd f1, f2 (0xFC22182A)");
    const auto undefined = LiftOne(fadd, true);
    ASSERT_EQ(undefined->size(), 1u);
    const auto* record = ir::IrGetIf<ir::IrUndefined>(undefined->front());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Reason, "UNIMPLEMENTED 0x80004000: fadd f1, f2 (0xFC22182A)");
}

TEST(FloatingLiftTest, RoundingReadsTheWordWhenOperandsAreMissing) {
    const std::uint32_t word = XForm(63, 7, 0, 9, 12);
    for (const char* name : {"frsp", "fp_12"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Compact(LiftOne(Renamed(word, name))), (Lines{"f7 = frsp(f9, #0)"}));
    }
    dis::PpcInstruction three = Renamed(word, "frsp");
    three.Operands = dis::PpcOperandList{Fpr(1), Fpr(2), Fpr(3)};
    EXPECT_EQ(Compact(LiftOne(three)), (Lines{"f1 = frsp(f2, #0)"}));
}

TEST(FloatingLiftTest, NamedFallbacksOfMultiplyAndFpscr) {
    const std::uint32_t mul = AForm(63, 1, 2, 5, 3, 25);
    EXPECT_EQ(Compact(LiftOne(Renamed(mul, "fp_57"))), (Lines{"f1 = mul(f2, f3)"}));
    EXPECT_EQ(Compact(LiftOne(Renamed(mul, "fp_281"))), (Lines{"f1 = mul(f2, f3)"}));
    // The FPSCR instructions read only the word: their fallback names and operand-less records
    // lift exactly as the named forms.
    const struct {
        const char* Fallback;
        const char* Named;
    } fpscr[] = {{"fp_583", "mffs"}, {"fp_711", "mtfsf"}, {"fp_134", "mtfsfi"}, {"fp_70", "mtfsb0"}, {"fp_38", "mtfsb1"}};
    for (const LiftCase& c : FloatingCases()) {
        for (const auto& names : fpscr) {
            if (DecodeAt(c.Word).Mnemonic == names.Named) {
                SCOPED_TRACE(c.Asm);
                EXPECT_EQ(Compact(LiftOne(Renamed(c.Word, names.Fallback))), c.Ir);
                EXPECT_EQ(Compact(LiftOne(Renamed(c.Word, names.Named))), c.Ir);
            }
        }
    }
}

TEST(FloatingLiftTest, MffsCallsShareTheEmptyArgumentList) {
    const auto first = LiftWord(XForm(63, 3, 0, 0, 583, 1));
    EXPECT_EQ(first, (Lines{"f3 = PPC_Mffs()"}));
    const auto a = LiftOne(DecodeAt(XForm(63, 3, 0, 0, 583)));
    const auto b = LiftOne(DecodeAt(XForm(63, 3, 0, 0, 583, 1)));
    EXPECT_EQ(a->front(), b->front());
}

// Fields of the fallback words: fD = f1, fA = f2, fB = f5, fC = f3 (so XO10 = 96 + XO5).
constexpr std::uint32_t FallbackWord(std::uint32_t primary, std::uint32_t xo5) { return AForm(primary, 1, 2, 5, 3, xo5); }

TEST(FloatingLiftTest, SingleFallbackCoversEveryFiveBitOpcode) {
    const std::map<std::uint32_t, Lines> expected = {
        {18, {"f1 = PPC_Fdivs(f2, f5)"}},         {20, {"f1 = PPC_Fsubs(f2, f5)"}},
        {21, {"f1 = PPC_Fadds(f2, f5)"}},         {22, {"f1 = PPC_Fsqrt(f5)"}},
        {23, {"f1 = PPC_Fsel(f2, f5, f3)"}},      {24, {"f1 = PPC_Fres(f5)"}},
        {25, {"f1 = PPC_Fmuls(f2, f3)"}},         {26, {"f1 = PPC_Frsqrte(f5)"}},
        {28, {"f1 = PPC_Fmsubs(f2, f3, f5)"}},    {29, {"f1 = PPC_Fmadds(f2, f3, f5)"}},
        {30, {"f1 = PPC_Fnmsubs(f2, f3, f5)"}},   {31, {"f1 = PPC_Fnmadds(f2, f3, f5)"}},
    };
    for (std::uint32_t xo5 = 0; xo5 < 32; ++xo5) {
        SCOPED_TRACE("XO5 " + std::to_string(xo5));
        const std::uint32_t word = FallbackWord(59, xo5);
        const dis::PpcInstruction fallback = Renamed(word, "opc_59");
        const auto it = expected.find(xo5);
        if (it == expected.end()) {
            // Never a run-time trap, even with unsupported instructions allowed.
            EXPECT_EQ(ThrownMessage<NotImplementedError>([&] { LiftOne(fallback, true); }),
                      "UNIMPLEMENTED opc_59 XO " + std::to_string(xo5) + " @ 0x80004000");
            continue;
        }
        EXPECT_EQ(Compact(LiftOne(fallback)), it->second);
        // Where the decoder names the word, the fallback agrees with the named form.
        const dis::PpcInstruction decoded = DecodeAt(word);
        if (decoded.Mnemonic != "opc_59") {
            EXPECT_EQ(Compact(LiftOne(decoded)), it->second) << decoded.Mnemonic;
        }
    }
    // fsqrts is one of the words the decoder leaves unnamed.
    EXPECT_EQ(LiftWord(AForm(59, 1, 0, 3, 0, 22)), (Lines{"f1 = PPC_Fsqrt(f3)"}));
}

TEST(FloatingLiftTest, DoubleFallbackCoversEveryFiveBitOpcode) {
    const std::map<std::uint32_t, Lines> expected = {
        {12, {"f1 = frsp(f5, #0)"}},            {18, {"f1 = fdiv(f2, f5)"}},
        {20, {"f1 = sub(f2, f5)"}},             {21, {"f1 = add(f2, f5)"}},
        {22, {"f1 = PPC_Fsqrt(f5)"}},           {23, {"f1 = PPC_Fsel(f2, f5, f3)"}},
        {24, {"f1 = PPC_Fres(f5)"}},            {25, {"f1 = mul(f2, f3)"}},
        {26, {"f1 = PPC_Frsqrte(f5)"}},         {28, {"f1 = PPC_Fmsub(f2, f3, f5)"}},
        {29, {"f1 = PPC_Fmadd(f2, f3, f5)"}},   {30, {"f1 = PPC_Fnmsub(f2, f3, f5)"}},
        {31, {"f1 = PPC_Fnmadd(f2, f3, f5)"}},
    };
    for (std::uint32_t xo5 = 0; xo5 < 32; ++xo5) {
        SCOPED_TRACE("XO5 " + std::to_string(xo5));
        const std::uint32_t word = FallbackWord(63, xo5);
        const std::string name = "fp_" + std::to_string((word >> 1) & 1023u);
        const dis::PpcInstruction fallback = Renamed(word, name);
        const auto it = expected.find(xo5);
        if (it == expected.end()) {
            EXPECT_EQ(ThrownMessage<NotImplementedError>([&] { LiftOne(fallback, true); }),
                      "UNIMPLEMENTED fp_ fallback with XO " + std::to_string(xo5) + " @ 0x80004000");
            continue;
        }
        EXPECT_EQ(Compact(LiftOne(fallback)), it->second);
        // The A-form instructions ignore their C field: the fallback lifts them as the named form
        // of the same word with C cleared; the four-register forms are named by the decoder.
        const bool ignoresC = xo5 == 18 || xo5 == 20 || xo5 == 21 || xo5 == 24 || xo5 == 26;
        const dis::PpcInstruction named = DecodeAt(ignoresC ? (word & ~(31u << 6)) : word);
        if (!named.Mnemonic.starts_with("fp_")) {
            EXPECT_EQ(Compact(LiftOne(named)), it->second) << named.Mnemonic;
        }
    }
    // Decoded words reach it by themselves: fdiv with C = 1 is "fp_50", fsqrt is "fp_22".
    EXPECT_EQ(DecodeAt(AForm(63, 1, 2, 3, 1, 18)).Mnemonic, "fp_50");
    EXPECT_EQ(LiftWord(AForm(63, 1, 2, 3, 1, 18)), (Lines{"f1 = fdiv(f2, f3)"}));
    EXPECT_EQ(LiftWord(AForm(63, 1, 0, 3, 0, 22)), (Lines{"f1 = PPC_Fsqrt(f3)"}));
}

// XO5 8 holds only the sign operations, told apart by the whole ten-bit opcode. An unnamed word
// with XO5 8 is no instruction and must not become a move.
TEST(FloatingLiftTest, DoubleFallbackWithFiveBitOpcodeEightUsesTheTenBitOpcode) {
    const std::map<std::uint32_t, Lines> named = {
        {40, {"f1 = fneg(f5, #0)"}},
        {72, {"f1 = f5"}},
        {136, {"f1 = fabs(f5, #0)", "f1 = fneg(f1, #0)"}},
        {264, {"f1 = fabs(f5, #0)"}},
    };
    for (std::uint32_t c = 0; c < 32; ++c) {
        const std::uint32_t xo10 = (c << 5) | 8u;
        SCOPED_TRACE("XO10 " + std::to_string(xo10));
        const std::uint32_t word = XForm(63, 1, 2, 5, xo10);
        // The record keeps a view of its mnemonic, so the name must outlive it.
        const std::string name = "fp_" + std::to_string(xo10);
        const dis::PpcInstruction fallback = Renamed(word, name);
        const auto it = named.find(xo10);
        if (it != named.end()) {
            EXPECT_EQ(Compact(LiftOne(fallback)), it->second);
            EXPECT_EQ(LiftWord(word), it->second);  // the named form of the same word
            continue;
        }
        EXPECT_TRUE(DecodeAt(word).Mnemonic.starts_with("fp_"));
        EXPECT_EQ(ThrownMessage<NotImplementedError>([&] { LiftWord(word, true); }),
                  "UNIMPLEMENTED fp_ fallback with XO 8 @ 0x80004000");
    }
}

TEST(FloatingLiftTest, DeclinesMnemonicsThatAreNotFloatingPoint) {
    for (const char* name : {"fsqrt", "mcrfs", "lfs", "ps_add", "opc_4_50", "fadd.x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TryFamily(kavrel::core::lifting::TryLiftFloating, Renamed(AForm(63, 1, 2, 3, 0, 21), name)),
                  std::nullopt);
    }
}

TEST(FloatingLiftTest, CompareFieldTextThatIsNoFieldGivesZero) {
    dis::PpcInstruction compare = DecodeAt(XForm(63, 24, 2, 3, 32));
    compare.Operands = dis::PpcOperandList{Fpr(7), Fpr(2), Fpr(3)};
    EXPECT_EQ(Compact(LiftOne(compare)), (Lines{"cr0 = cmp(f2, f3)"}));
}

}  // namespace
}  // namespace kavrel::testing::lifting
