// Special memory instructions: byte-reversed forms, load/store multiple, strings, reservation,
// external control, stfiwx and dcbz, with their aliases and operand errors.

#include <string>

#include <gtest/gtest.h>

#include "lifting/FamilyLiftTestSupport.h"

namespace kavrel::testing::lift {
namespace {

namespace d = core::disassembly;

// Each Row pairs assembly text with the expected IR, where {A} stands for the instruction's
// address and statements are joined by "; ". A third field such as "xo_790" repeats the
// instruction under that spelling, and it must lift to the same text.
TEST(SpecialMemoryLiftTest, Instructions) {
    // The rows are assembly source, so this test depends on the tools this macro requires.
    // HandBuiltOperands below builds instructions directly and needs no such line.
    KAVREL_REQUIRE_PPC_TOOLS();
    // In indexed forms, r0 as rA means zero, so "lhbrx r3, r0, r4" gives an address of r4 alone.
    // lmw and stmw unroll from rS to r31 in 4-byte steps: r29 at 8 gives loads at 8, 12 and 16.
    // With an r0 base, each register gets an immediate address instead, such as #256 and #260.
    // dcbz clears bits with "and #-32", so 0x80001234 aligns to 0x80001220. dcbz_l lifts the same
    // as dcbz.
    static constexpr Row rows[] = {
        {"lhbrx r3, r0, r4", "addr_{A}_loc = r4; r3 = call PPC_LoadHalfwordByteReverse(addr_{A}_loc)"},
        {"lhbrx r3, r0, r4", "addr_{A}_loc = r4; r3 = call PPC_LoadHalfwordByteReverse(addr_{A}_loc)", "xo_790"},
        {"lwbrx r3, r5, r4", "addr_{A}_loc = r5 add r4; r3 = call PPC_LoadWordByteReverse(addr_{A}_loc)"},
        {"lwbrx r3, r5, r4", "addr_{A}_loc = r5 add r4; r3 = call PPC_LoadWordByteReverse(addr_{A}_loc)", "xo_534"},
        {"sthbrx r3, r5, r4", "addr_{A}_loc = r5 add r4; call PPC_StoreHalfwordByteReverse(addr_{A}_loc, r3)"},
        {"sthbrx r3, r5, r4", "addr_{A}_loc = r5 add r4; call PPC_StoreHalfwordByteReverse(addr_{A}_loc, r3)",
         "xo_918"},
        {"stwbrx r3, r0, r4", "addr_{A}_loc = r4; call PPC_StoreWordByteReverse(addr_{A}_loc, r3)"},
        {"stwbrx r3, r0, r4", "addr_{A}_loc = r4; call PPC_StoreWordByteReverse(addr_{A}_loc, r3)", "xo_662"},
        {"lmw r29, 8(r1)", "r29 = load4 [r1+8]; r30 = load4 [r1+12]; r31 = load4 [r1+16]"},
        {"stmw r31, -4(r1)", "store4 [r1-4] = r31"},
        {"lmw r30, 0x100(r0)", "r30_ea = #256; r30 = load4 [r30_ea+0]; r31_ea = #260; r31 = load4 [r31_ea+0]"},
        {"stmw r30, 0(r0)", "r30_ea = #0; store4 [r30_ea+0] = r30; r31_ea = #4; store4 [r31_ea+0] = r31"},
        // lmw r28, 0(r29): the base is overwritten before the later loads use it (as written).
        {".long 0xBB9D0000", "r28 = load4 [r29+0]; r29 = load4 [r29+4]; r30 = load4 [r29+8]; r31 = load4 [r29+12]"},
        {"stswi r6, r3, 12", "addr_stswi_{A}_loc = r3; call PPC_Stswi(#6, addr_stswi_{A}_loc, #12)"},
        {"lswx r5, r3, r4", "addr_lswx_{A}_loc = r3 add r4; call PPC_Lswx(#5, addr_lswx_{A}_loc)"},
        {"stswx r5, r0, r4", "addr_stswx_{A}_loc = r4; call PPC_Stswx(#5, addr_stswx_{A}_loc)"},
        {"lwarx r3, r0, r4", "addr_lwarx_{A}_loc = r4; r3 = call PPC_Lwarx(addr_lwarx_{A}_loc)"},
        {"stwcx. r3, r5, r4", "addr_stwcx_{A}_loc = r5 add r4; call PPC_Stwcx(addr_stwcx_{A}_loc, r3)"},
        {"eciwx r3, r5, r4", "addr_eciwx_{A}_loc = r5 add r4; r3 = call PPC_Eciwx(addr_eciwx_{A}_loc)"},
        {"ecowx r3, r0, r4", "addr_ecowx_{A}_loc = r4; call PPC_Ecowx(addr_ecowx_{A}_loc, r3)"},
        {"stfiwx f1, r3, r4", "addr_stfiwx_{A}_loc = r3 add r4; call PPC_Stfiwx(addr_stfiwx_{A}_loc, f1)"},
        {"stfiwx f1, r0, r4", "addr_stfiwx_{A}_loc = r4; call PPC_Stfiwx(addr_stfiwx_{A}_loc, f1)", "xo_983"},
        {"dcbz r0, r3", "r3_addr_dcbz = r3; r3_addr_dcbz_al = r3_addr_dcbz and #-32; call memset_zero_32(r3_addr_dcbz_al)"},
        {"dcbz r4, r3",
         "r3_addr_dcbz = r4 add r3; r3_addr_dcbz_al = r3_addr_dcbz and #-32; call memset_zero_32(r3_addr_dcbz_al)"},
        {"dcbz_l r4, r3",
         "r3_addr_dcbz = r4 add r3; r3_addr_dcbz_al = r3_addr_dcbz and #-32; call memset_zero_32(r3_addr_dcbz_al)"},
    };
    ExpectRows(rows);
}

// Synthetic builds instructions at 0x80003000 with operand shapes the assembler never emits. An
// empty expected string means no IR. A "format: " or "invalid: " prefix names the kind of error
// LiftText reports, followed by its message.
TEST(SpecialMemoryLiftTest, HandBuiltOperands) {
    // This zero immediate serves as lswi's byte count and as an operand of the wrong kind in the
    // error cases.
    const d::PpcImmediateOperand zero{0, false};
    // In the wrap cases, 0x7FFFFFFF plus 4 is 0x80000003, which lifts as #-2147483645. Likewise,
    // 0x7FFFFFFC plus 4 is 0x80000000, which lifts as #-2147483648. The unrolled addresses follow
    // 32-bit arithmetic.
    const struct {
        d::PpcInstruction Instruction;
        const char* Expected;
    } cases[] = {
        // lswi with rA = r0 reads address 0; a byte count of 0 is passed as written.
        {Synthetic("lswi", {d::Gpr(5), d::Gpr(0), zero}),
         "addr_lswi_80003000_loc = #0; call PPC_Lswi(#5, addr_lswi_80003000_loc, #0)"},
        {Synthetic("lswi", {d::Gpr(5), d::Gpr(3), d::PpcImmediateOperand{32, false}}),
         "addr_lswi_80003000_loc = r3; call PPC_Lswi(#5, addr_lswi_80003000_loc, #32)"},
        // lmw from a register number above 31 transfers nothing.
        {Synthetic("lmw", {d::Gpr(32), d::Displacement(0, 1)}), ""},
        // A bare immediate is an absolute displacement; unrolling wraps it like the effective
        // address instead of overflowing.
        {Synthetic("lmw", {d::Gpr(30), d::PpcImmediateOperand{0x7FFFFFFF, false}}),
         "r30_ea = #2147483647; r30 = load4 [r30_ea+0]; r31_ea = #-2147483645; r31 = load4 [r31_ea+0]"},
        {Synthetic("stmw", {d::Gpr(30), d::PpcImmediateOperand{0x7FFFFFFC, false}}),
         "r30_ea = #2147483644; store4 [r30_ea+0] = r30; r31_ea = #-2147483648; store4 [r31_ea+0] = r31"},
        {Synthetic("lmw", {d::Fpr(3), d::Displacement(0, 1)}), "format: Invalid register: f3"},
        {Synthetic("stmw", {d::Gpr(-1), d::Displacement(0, 1)}), "format: Invalid register: r-1"},
        {Synthetic("lswi", {zero, d::Gpr(3), zero}), "format: Operand 0 is not a register"},
        {Synthetic("lswx", {d::Gpr(5), zero, d::Gpr(4)}), "format: Operand 1 is not a register"},
        {Synthetic("lwarx", {d::Gpr(3), d::Gpr(0), zero}), "format: Operand 2 is not a register"},
        {Synthetic("stswi", {d::Fpr(5), d::Gpr(3), zero}), "format: Invalid register: f5"},
        // Count guards fall to the unrecognised path.
        {Synthetic("stwcx.", {d::Gpr(3), d::Gpr(4)}, 0x7C60212Du),
         "invalid: UNIMPLEMENTED 0x80003000: stwcx. r3, r4 (0x7C60212D)"},
        {Synthetic("dcbz", {d::Gpr(3)}, 0x7C0037ECu), "invalid: UNIMPLEMENTED 0x80003000: dcbz r3 (0x7C0037EC)"},
        {Synthetic("lmw", {d::Gpr(3)}, 0xB8600000u), "invalid: UNIMPLEMENTED 0x80003000: lmw r3 (0xB8600000)"},
    };
    for (const auto& c : cases) {
        // Streaming the instruction's ToString into the failure names the hand-built case, which
        // has no assembly text of its own.
        EXPECT_EQ(LiftText(c.Instruction), c.Expected) << c.Instruction.ToString();
    }
}

}  // namespace
}  // namespace kavrel::testing::lift
