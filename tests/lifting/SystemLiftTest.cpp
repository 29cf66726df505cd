// Special-purpose registers and system instructions: the SPR table in both directions, named
// moves, time base, segment and BAT registers, system call, rfi, traps and the no-op comments.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ir/IrInstruction.h"
#include "lifting/FamilyLiftTestSupport.h"

namespace kavrel::testing::lift {
namespace {

namespace d = core::disassembly;
using core::lifting::PpcLifter;

// Named SPRs lift to plain assignments, such as 8 to lr and 912 to gqr0. Privileged numbers like
// 1010 and unknown ones like 1012 keep a comment with the address and call PPC_WriteSpr, while an
// unnamed read like 272 calls PPC_ReadSpr. Segment reads lift to #0 and segment writes to no-op
// comments. Sync, cache and TLB instructions become no-op comments naming the mnemonic, or the
// third field when one is given.
TEST(SystemLiftTest, Instructions) {
    KAVREL_REQUIRE_PPC_TOOLS();
    // Under the xo_595 spelling, mfsr is refused as notimpl with "SR" in place of the segment
    // number, matching the operand-less hand-built mfsr case below. twi immediates are signed: -1
    // lifts as #-1 and 0x7FFF as #32767.
    static constexpr Row rows[] = {
        {"mfspr r3, 8", "r3 = lr"},
        {"mtspr 912, r4", "gqr0 = r4"},
        {"mtspr 920, r5", "hid2 = r5"},
        {"mtspr 1010, r3", "// mtspr 1010 (privileged/OS register) @ 0x{A}; call PPC_WriteSpr(#1010, r3)"},
        {"mtspr 952, r3", "// mtspr 952 (privileged/OS register) @ 0x{A}; call PPC_WriteSpr(#952, r3)"},
        {"mtspr 1012, r3", "// mtspr 1012 (unknown SPR) @ 0x{A}; call PPC_WriteSpr(#1012, r3)"},
        {"mtspr 955, r3", "// mtspr 955 (unknown SPR) @ 0x{A}; call PPC_WriteSpr(#955, r3)"},
        {"mfspr r3, 272", "// mfspr 272 unsupported @ 0x{A}; r3 = call PPC_ReadSpr(#272)"},
        {"mflr r3", "r3 = lr"},
        {"mtlr r0", "lr = r0"},
        {"mfctr r12", "r12 = ctr"},
        {"mtctr r12", "ctr = r12"},
        {"mfxer r5", "r5 = xer"},
        {"mtxer r5", "xer = r5"},
        {"mfmsr r3", "r3 = msr"},
        {"mtmsr r3", "msr = r3"},
        // mftb r3, mftbu r4 and dcba r3, r4 as words: the Gekko assembler lacks these mnemonics.
        {".long 0x7C6C42E6", "r3 = call PPC_Mftb()"},
        {".long 0x7C8D42E6", "r4 = call PPC_Mftbu()"},
        {"mfsr r3, 5", "r3 = #0"},
        {"mtsr 5, r3", "// mtsr 5 @ 0x{A} (no-op)"},
        {"mtsr 5, r3", "// mtsr @ 0x{A} (no-op)", "xo_210"},
        {"mfsr r3, 5", "notimpl: UNIMPLEMENTED instruction 'mfsr r3, SR' @ 0x{A}", "xo_595"},
        {"mfsrin r3, r4", "r3 = #0"},
        {"mtsrin r3, r4", "// mtsrin @ 0x{A} (no-op)"},
        {"sc", "call OSSystemCall()"},
        {"sc", "call OSSystemCall()", "opc_17"},
        {"rfi", "return"},
        {"tw 4, r3, r4", "call PPC_TrapWord(#4, r3, r4)"},
        {"twi 31, r0, -1", "call PPC_TrapWord(#31, r0, #-1)"},
        {"twi 6, r5, 0x7FFF", "call PPC_TrapWord(#6, r5, #32767)", "opc_3"},
        {"sync", "// sync @ 0x{A} (no-op)"},
        {"sync", "// xo_598 @ 0x{A} (no-op)", "xo_598"},
        {"isync", "// isync @ 0x{A} (no-op)"},
        {"eieio", "// eieio @ 0x{A} (no-op)"},
        {"icbi r3, r4", "// icbi @ 0x{A} (no-op)"},
        {"dcbf r3, r4", "// dcbf @ 0x{A} (no-op)"},
        {"dcbf r3, r4", "// dcbf @ 0x{A} (no-op)", "xo_86"},
        {"dcbi r3, r4", "// dcbi @ 0x{A} (no-op)"},
        {"dcbi r3, r4", "// dcbi @ 0x{A} (no-op)", "xo_470"},
        {"dcbst r3, r4", "// dcbst @ 0x{A} (no-op)"},
        {"dcbst r3, r4", "// dcbst @ 0x{A} (no-op)", "xo_54"},
        {"dcbt r3, r4", "// dcbt @ 0x{A} (no-op)"},
        {"dcbt r3, r4", "// xo_278 @ 0x{A} (no-op)", "xo_278"},
        {"dcbtst r3, r4", "// dcbtst @ 0x{A} (no-op)"},
        {"dcbtst r3, r4", "// xo_246 @ 0x{A} (no-op)", "xo_246"},
        {".long 0x7C0325EC", "// dcba @ 0x{A} (no-op)"},
        {".long 0x7C0325EC", "// xo_758 @ 0x{A} (no-op)", "xo_758"},
        {"tlbie r3", "// tlbie @ 0x{A} (no-op)"},
        {"tlbie r3", "// xo_306 @ 0x{A} (no-op)", "xo_306"},
        {"tlbsync", "// tlbsync @ 0x{A} (no-op)"},
        {"tlbsync", "// xo_566 @ 0x{A} (no-op)", "xo_566"},
    };
    ExpectRows(rows);
}

// Moves the decoder does not spell this way, the refused writes and the operand-count guards.
TEST(SystemLiftTest, HandBuiltOperands) {
    // This zero immediate serves as the BAT index of the BAT moves and as an operand of the wrong
    // kind.
    const d::PpcImmediateOperand zero{0, false};
    // Reads of the PVR, DAR, DSISR and BAT registers lift to #0, and only mficcr reads a named
    // register. The matching writes are all refused as notimpl, quoting the instruction text such
    // as 'mtdbatu 0, r3'.
    const struct {
        d::PpcInstruction Instruction;
        const char* Expected;
    } cases[] = {
        {Synthetic("mficcr", {d::Gpr(3)}), "r3 = iccr"},
        {Synthetic("mfpvr", {d::Gpr(3)}), "r3 = #0"},
        {Synthetic("mfdar", {d::Gpr(3)}), "r3 = #0"},
        {Synthetic("mfdsisr", {d::Gpr(3)}), "r3 = #0"},
        {Synthetic("mfdbatu", {d::Gpr(3), zero}), "r3 = #0"},
        {Synthetic("mfdbatl", {d::Gpr(3), zero}), "r3 = #0"},
        {Synthetic("mfibatu", {d::Gpr(3), zero}), "r3 = #0"},
        {Synthetic("mfibatl", {d::Gpr(3), zero}), "r3 = #0"},
        {Synthetic("mtdar", {d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mtdar r3' @ 0x80003000"},
        {Synthetic("mtdsisr", {d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mtdsisr r3' @ 0x80003000"},
        {Synthetic("mticcr", {d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mticcr r3' @ 0x80003000"},
        {Synthetic("mttbl", {d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mttbl r3' @ 0x80003000"},
        {Synthetic("mttbu", {d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mttbu r3' @ 0x80003000"},
        {Synthetic("mtdbatu", {zero, d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mtdbatu 0, r3' @ 0x80003000"},
        {Synthetic("mtdbatl", {zero, d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mtdbatl 0, r3' @ 0x80003000"},
        {Synthetic("mtibatu", {zero, d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mtibatu 0, r3' @ 0x80003000"},
        {Synthetic("mtibatl", {zero, d::Gpr(3)}), "notimpl: UNIMPLEMENTED instruction 'mtibatl 0, r3' @ 0x80003000"},
        // mfsr without its two operands names field D of the word.
        {Synthetic("mfsr", {d::Gpr(9)}, 0x7D2004A6u), "notimpl: UNIMPLEMENTED instruction 'mfsr r9, SR' @ 0x80003000"},
        {Synthetic("mtsr", {d::Gpr(9)}, 0x7D2001A4u), "// mtsr @ 0x80003000 (no-op)"},
        // The time base from the operands, or from the word when there are none (TBR 269 = upper).
        {Synthetic("mftb", {d::Gpr(3), d::PpcImmediateOperand{269, false}}), "r3 = call PPC_Mftbu()"},
        {Synthetic("mftb", {d::Gpr(3), d::PpcImmediateOperand{268, false}}), "r3 = call PPC_Mftb()"},
        {Synthetic("xo_371", {}, 0x7CAC42E6u), "r5 = call PPC_Mftb()"},
        {Synthetic("xo_371", {}, 0x7CAD42E6u), "r5 = call PPC_Mftbu()"},
        {Synthetic("mftbu", {}, 0x7CCD42E6u), "r6 = call PPC_Mftbu()"},
        // An unreadable SPR or time-base number is a format error.
        {Synthetic("mftb", {d::Gpr(3), d::Gpr(4)}), "format"},
        {Synthetic("mfspr", {d::Gpr(3), d::Gpr(4)}), "format"},
        // Count guards fall to the unrecognised path.
        {Synthetic("mflr", {d::Gpr(3), d::Gpr(4)}, 0x7C6802A6u),
         "invalid: UNIMPLEMENTED 0x80003000: mflr r3, r4 (0x7C6802A6)"},
        {Synthetic("mtdar", {}, 0x7C7303A6u), "invalid: UNIMPLEMENTED 0x80003000: mtdar  (0x7C7303A6)"},
        {Synthetic("mfspr", {d::Gpr(3)}, 0x7C6802A6u), "invalid: UNIMPLEMENTED 0x80003000: mfspr r3 (0x7C6802A6)"},
    };
    for (const auto& c : cases) {
        const std::string text = LiftText(c.Instruction);
        // The sentinel "format" checks only that the text starts with "format: ", so the exact
        // wording of those FormatErrors is not fixed by this test.
        if (std::string(c.Expected) == "format") {
            EXPECT_EQ(text.rfind("format: ", 0), 0u) << c.Instruction.ToString() << " -> " << text;
        } else {
            EXPECT_EQ(text, c.Expected) << c.Instruction.ToString();
        }
    }
    // Refused writes become IrUndefined carrying the message when unsupported instructions are allowed.
    EXPECT_EQ(LiftText(Synthetic("mtdar", {d::Gpr(3)}), true),
              "undefined(UNIMPLEMENTED instruction 'mtdar r3' @ 0x80003000)");
}

// Every SPR number in both directions, from real encodings (the decoder spells 1, 8 and 9 as
// mfxer/mflr/mfctr and their mt forms) and from hand-built mfspr/mtspr with numbers no encoding
// can hold.
TEST(SystemLiftTest, SprTable) {
    // These are the numbers the lifter names in both directions. Numbers 912 to 919 map to gqr0 to
    // gqr7 by subtracting 912, so 915 is gqr3.
    const auto named = [](std::int64_t spr) -> std::string {
        switch (spr) {
            case 1: return "xer";
            case 8: return "lr";
            case 9: return "ctr";
            case 26: return "srr0";
            case 27: return "srr1";
            case 912: case 913: case 914: case 915: case 916: case 917: case 918: case 919:
                return "gqr" + std::to_string(spr - 912);
            case 920: return "hid2";
            case 1008: return "hid0";
            case 1009: return "hid1";
            default: return "";
        }
    };
    // Unnamed writes listed here carry "(privileged/OS register)", and every other unnamed write
    // carries "(unknown SPR)". Reads make no such distinction, so 272 is an unsupported read but a
    // privileged write.
    const std::vector<std::int64_t> privileged = {16, 22, 272, 273, 274, 275, 276, 277, 278, 279,
                                                  952, 953, 954, 956, 957, 958, 1010, 1011, 1013, 1017};
    // A read of an unnamed number goes through PPC_ReadSpr into r3, after a comment with the
    // address 0x80003000 that kRowBase decodes at.
    const auto expectedRead = [&](std::int64_t spr) {
        const std::string name = named(spr);
        return name.empty() ? "// mfspr " + std::to_string(spr) + " unsupported @ 0x80003000; r3 = call PPC_ReadSpr(#" +
                                  std::to_string(spr) + ")"
                            : "r3 = " + name;
    };
    // Writes have three outcomes: a named assignment from r4, a privileged PPC_WriteSpr, or an
    // unknown-SPR PPC_WriteSpr.
    const auto expectedWrite = [&](std::int64_t spr) {
        const std::string name = named(spr);
        if (!name.empty()) return name + " = r4";
        const bool isPrivileged = std::find(privileged.begin(), privileged.end(), spr) != privileged.end();
        return "// mtspr " + std::to_string(spr) + (isPrivileged ? " (privileged/OS register)" : " (unknown SPR)") +
               " @ 0x80003000; call PPC_WriteSpr(#" + std::to_string(spr) + ", r4)";
    };
    // All 1024 values of the 10-bit field are covered. ASSERT stops at the first mismatch, so a
    // broken table gives one failure rather than two thousand.
    for (std::uint32_t spr = 0; spr < 1024; ++spr) {
        // The encoding stores the SPR number with its two 5-bit halves swapped: the low half goes
        // at bit 16 and the high half at bit 11. For 912, the low half is 16 and the high half is
        // 28, giving 0x10E000.
        const std::uint32_t field = ((spr & 31u) << 16) | ((spr >> 5) << 11);
        // Register 3 goes in bits 21 to 25, matching the r3 of expectedRead. The write below uses
        // register 4 for the r4 of expectedWrite.
        ASSERT_EQ(LiftText(PpcDecoder::Decode(kRowBase, 0x7C0002A6u | (3u << 21) | field)), expectedRead(spr)) << spr;
        ASSERT_EQ(LiftText(PpcDecoder::Decode(kRowBase, 0x7C0003A6u | (4u << 21) | field)), expectedWrite(spr)) << spr;
    }
    // No encoding can hold these numbers. Each must take the unsupported-read and unknown-write
    // paths; -912, for example, is not taken as gqr0.
    for (std::int32_t spr : {-1, -912, 1024, 5000, 2147483647}) {
        const d::PpcImmediateOperand number{spr, false};
        EXPECT_EQ(LiftText(Synthetic("mfspr", {d::Gpr(3), number})), expectedRead(spr)) << spr;
        EXPECT_EQ(LiftText(Synthetic("mtspr", {number, d::Gpr(4)})), expectedWrite(spr)) << spr;
    }
}

// Calls without arguments share the one empty argument list.
TEST(SystemLiftTest, ArgumentlessCallsShareTheEmptyList) {
    // The empty address set and instruction map give LiftInstruction no context, so each result
    // depends only on the instruction.
    static const core::lifting::AddressSet none;
    static const core::lifting::InstructionMap noMap;
    for (const auto& instruction : {Synthetic("sc", {}), Synthetic("mftbu", {d::Gpr(3)}), Synthetic("mftb", {d::Gpr(3)})}) {
        const auto ir = PpcLifter::LiftInstruction(instruction, none, noMap, false);
        ASSERT_EQ(ir->size(), 1u);
        // get_if yields null unless the single lifted instruction is an IrCall, and the ASSERT
        // then stops before the dereference.
        const auto* call = std::get_if<core::ir::IrCall>(&(*ir)[0]);
        ASSERT_NE(call, nullptr);
        // sc, mftbu and mftb all lift to calls without arguments. Their argument list must equal
        // the one EmptyIrValueList returns.
        EXPECT_EQ(call->Arguments, core::ir::EmptyIrValueList());
    }
}

}  // namespace
}  // namespace kavrel::testing::lift
