// Quantised loads and stores: effective address, temporaries, helper argument positions (the GQR
// number is argument 2 of PPC_PsqL and argument 3 of PPC_PsqSt), update write-back and the invalid
// zero-base update forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FloatLiftCases.h"
#include "FloatLiftTestSupport.h"
#include "core/Errors.h"

namespace kavrel::testing::lifting {
namespace {

using core::FormatError;
using core::InvalidOperationError;
using Lines = std::vector<std::string>;

// Each case from QuantizedCases pairs an encoded word with the exact IR text LiftWord must
// produce. Adding a form to the table is enough to test it; no new test is needed.
TEST(QuantizedLiftTest, EveryFormLiftsToItsAddressHelperCallAndWriteBack) {
    for (const LiftCase& c : QuantizedCases()) {
        // The loop reports every failure from the same line, so the trace labels each failure with
        // the assembly of the form that mismatched.
        SCOPED_TRACE(c.Asm);
        EXPECT_EQ(LiftWord(c.Word), c.Ir);
    }
}

TEST(QuantizedLiftTest, IndexedTemporaryNamesTheInstructionAddress) {
    // Decoding at 0x8000ABC0 rather than the default address shows that the temporary's name
    // follows the instruction address in upper-case hex. The store's value register f2 and the
    // immediates #0 and #1 fill the argument positions after the address.
    EXPECT_EQ(Compact(LiftOne(DecodeAt(PsqX(7, 2, 3, 4, 0, 1), 0x8000ABC0))),
              (Lines{"addr_psqx_8000ABC0_loc = add(r3, r4)", "PPC_PsqSt(addr_psqx_8000ABC0_loc, f2, #0, #1)"}));
}

TEST(QuantizedLiftTest, ZeroBaseUpdateFormsFailEvenWhenUnsupportedInstructionsAreAllowed) {
    // One case per zero-base update form. The displacement forms get their own messages, while
    // both indexed words share one "psq_lux/stux" message.
    const struct {
        std::uint32_t Word;
        const char* Message;
    } cases[] = {
        {Psq(57, 1, 0, 16, 0, 0), "psq_lu with rA=0 is invalid (cannot update r0) @ 0x80004000"},
        {Psq(61, 1, 0, 16, 0, 0), "psq_stu with rA=0 is invalid (cannot update r0) @ 0x80004000"},
        {PsqX(38, 1, 0, 4, 0, 0), "psq_lux/stux with rA=0 is invalid @ 0x80004000"},
        {PsqX(39, 1, 0, 4, 0, 0), "psq_lux/stux with rA=0 is invalid @ 0x80004000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        // Passing true lets LiftWord accept unsupported instructions, yet every case must still
        // throw InvalidOperationError. A zero-base update is refused outright rather than lowered
        // like an unrecognised word.
        EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { LiftWord(c.Word, true); }), c.Message);
    }
}

TEST(QuantizedLiftTest, IndexedFormsReadTheWordNotTheOperands) {
    // The word's own fields name f1, r3 and r4. The next line overwrites the decoded operands with
    // f9, r7 and r0, so any of those appearing in the output would show the lifter read the
    // operands.
    dis::PpcInstruction load = DecodeAt(PsqX(38, 1, 3, 4, 1, 5));
    load.Operands = dis::PpcOperandList{Fpr(9), dis::PpcRegisterOperand{"r7", 7}, dis::PpcRegisterOperand{"r0", 0}};
    // The expected text uses only the word's registers. The trailing "r3 = addr..." line is the
    // update write-back into the base register.
    EXPECT_EQ(Compact(LiftOne(load)),
              (Lines{"addr_psqx_80004000_loc = add(r3, r4)", "f1 = PPC_PsqL(addr_psqx_80004000_loc, #1, #5)",
                     "r3 = addr_psqx_80004000_loc"}));
}

TEST(QuantizedLiftTest, DisplacementFormsReadTheirFourOperands) {
    // Each variant below copies this decoded psq_l and changes one operand, so each expected error
    // can only come from that change.
    const dis::PpcInstruction decoded = DecodeAt(Psq(56, 1, 1, -8, 0, 3));
    // Three operands: declined, so the dispatch reports the instruction unrecognised.
    dis::PpcInstruction three = decoded;
    three.Operands = dis::PpcOperandList{decoded.Operands[0], decoded.Operands[1], decoded.Operands[2]};
    // Without the true flag, the declined form surfaces as InvalidOperationError quoting the
    // address, the disassembly and the raw word.
    EXPECT_EQ(ThrownMessage<InvalidOperationError>([&] { LiftOne(three); }),
              "UNIMPLEMENTED 0x80004000: psq_l f1, -0x8(r1), 0 (0xE0213FF8)");
    // Operand errors reach the caller even with unsupported instructions allowed.
    dis::PpcInstruction badDisplacement = decoded;
    // The base is a register operand whose text "r1)8(" is not in displacement syntax. The
    // FormatError quotes that text verbatim.
    badDisplacement.Operands = dis::PpcOperandList{Fpr(1), dis::PpcRegisterOperand{"r1)8(", 1}, decoded.Operands[2],
                                                   decoded.Operands[3]};
    EXPECT_EQ(ThrownMessage<FormatError>([&] { LiftOne(badDisplacement, true); }),
              "Unexpected displacement syntax 'r1)8('.");
    dis::PpcInstruction registerW = decoded;
    // The W operand is replaced by a register. Operands are counted from zero, so the message
    // names operand 2.
    registerW.Operands = dis::PpcOperandList{decoded.Operands[0], decoded.Operands[1], Fpr(0), decoded.Operands[3]};
    EXPECT_EQ(ThrownMessage<FormatError>([&] { LiftOne(registerW, true); }), "Operand 2 is not an immediate");
    dis::PpcInstruction immediateTarget = decoded;
    // The destination given as an immediate is refused as operand 0, so the target must be a
    // register even though the word also names it.
    immediateTarget.Operands = dis::PpcOperandList{dis::PpcImmediateOperand{1}, decoded.Operands[1],
                                                   decoded.Operands[2], decoded.Operands[3]};
    EXPECT_EQ(ThrownMessage<FormatError>([&] { LiftOne(immediateTarget, true); }), "Operand 0 is not a register");
}

TEST(QuantizedLiftTest, BareOperandsAndZeroBaseSpellings) {
    // Psq(60, ...) lifts as a store with w=1 and quant=4, as the comment line in the expected
    // output shows. Only the address operand is replaced below.
    const dis::PpcInstruction decoded = DecodeAt(Psq(60, 2, 1, 0, 1, 4));
    // A bare number is an absolute address, like a zero base.
    dis::PpcInstruction absolute = decoded;
    // The register operand's text "0x40" is read as a bare number. 0x40 is 64, so the effective
    // address is "#64" with no add, and the temporary is named after the stored register f2.
    absolute.Operands = dis::PpcOperandList{decoded.Operands[0], dis::PpcRegisterOperand{"0x40", 0},
                                            decoded.Operands[2], decoded.Operands[3]};
    EXPECT_EQ(Compact(LiftOne(absolute)), (Lines{"// psq_store w=1 quant=4 (using PPC_PsqSt)", "f2_psq_ea = #64",
                                                 "PPC_PsqSt(f2_psq_ea, f2, #1, #4)"}));
    // "R0" is a register name here, not the zero base.
    dis::PpcInstruction upper = decoded;
    // Here the temporary is named after the base register R0 and the offset 8 becomes "#8". This
    // contrasts with the f2-named temporary of the absolute case above.
    upper.Operands = dis::PpcOperandList{decoded.Operands[0], dis::PpcRegisterOperand{"8(R0)", 0},
                                         decoded.Operands[2], decoded.Operands[3]};
    EXPECT_EQ(Compact(LiftOne(upper)), (Lines{"// psq_store w=1 quant=4 (using PPC_PsqSt)", "R0_psq_tmp = add(R0, #8)",
                                              "PPC_PsqSt(R0_psq_tmp, f2, #1, #4)"}));
}

}  // namespace
}  // namespace kavrel::testing::lifting
