/*
 * Holds three tables of floating-point, paired-single and quantised load/store cases, each pairing
 * an assembly line with a hand-packed instruction word and the IR lines it must lift to, in order.
 * Psq and PsqX pack the two quantised encodings, while AForm and XForm come from
 * FloatLiftTestSupport.h. Each accessor builds its table once, on its first call, as a
 * function-local static and returns it by const reference, so every caller shares the same vector.
 * A word that disagrees with the assembler shows up only in the oracle test, not in the lift
 * tests.
 */
#pragma once

// Case tables of the floating-point, paired-single and quantised lifts: the assembly text of each
// instruction, its word, and the IR it must lift to (compact text, FloatLiftTestSupport.h). The
// registers are chosen so that every source is distinct: in assembly order fD = f1, fA = f2, and
// where both exist fC = f4, fB = f3, so each helper's argument order reads directly off the IR.
// The unit tests lift the words; an oracle test checks each word against GNU as.

#include <cstdint>
#include <string>
#include <vector>

#include "FloatLiftTestSupport.h"

namespace kavrel::testing::lifting {

// One case: Asm is the assembler text, Word the encoding that text must produce, and Ir the
// expected compact IR lines in emission order. A default case has empty text, word zero and no IR
// lines.
struct LiftCase {
    const char* Asm = "";
    std::uint32_t Word = 0;
    std::vector<std::string> Ir;
};

// Packs the displacement form of a quantised load or store: the primary opcode at bit 26, register
// s at 21, base a at 16, the w flag at 15, the quant index at 12, and the displacement in the low
// 12 bits. Only the displacement is masked, so s or a above 31, w above 1 or i above 7 spill into
// the neighbouring fields.
inline constexpr std::uint32_t Psq(std::uint32_t primary, std::uint32_t s, std::uint32_t a, std::int32_t d,
                                   std::uint32_t w, std::uint32_t i) {
    // Casting and then masking keeps a negative displacement in 12-bit two's complement. For
    // example, Psq(56, 1, 1, -8, 0, 3) gives 0xE0000000 | 0x200000 | 0x10000 | 0x3000 | 0xFF8 =
    // 0xE0213FF8.
    return (primary << 26) | (s << 21) | (a << 16) | (w << 15) | (i << 12) | (static_cast<std::uint32_t>(d) & 0xFFFu);
}

// Packs the indexed quantised form with primary opcode 4: s at 21, a at 16, b at 11, w at 10, the
// quant index at 7 and the six-bit extended opcode at bit 1, leaving bit 0 clear. For example,
// PsqX(6, 1, 3, 4, 1, 5) = 0x10000000 | 0x200000 | 0x30000 | 0x2000 | 0x400 | 0x280 | 0xC =
// 0x1023268C.
inline constexpr std::uint32_t PsqX(std::uint32_t xo6, std::uint32_t s, std::uint32_t a, std::uint32_t b,
                                    std::uint32_t w, std::uint32_t i) {
    return (4u << 26) | (s << 21) | (a << 16) | (b << 11) | (w << 10) | (i << 7) | (xo6 << 1);
}

// fmul and fmuls pass 0 for fB and 4 for fC, because their second source sits in the C slot. fnabs
// lifts to two instructions, fabs and then fneg applied to f1. Compares put 4 * crf in the
// destination slot, so cr6 is written as 24. The mtfsf and mtfsfi words are packed inline: the
// field mask at bit 17 with the register at 11, or the field at 23 with the immediate at 12.
inline const std::vector<LiftCase>& FloatingCases() {
    // Initialised once on the first call under C++ static-local rules. The table then lives until
    // program exit, so the returned reference stays valid.
    static const std::vector<LiftCase> cases = {
        {"fadd f1,f2,f3", AForm(63, 1, 2, 3, 0, 21), {"f1 = add(f2, f3)"}},
        {"fsub f1,f2,f3", AForm(63, 1, 2, 3, 0, 20), {"f1 = sub(f2, f3)"}},
        {"fmul f1,f2,f4", AForm(63, 1, 2, 0, 4, 25), {"f1 = mul(f2, f4)"}},
        {"fdiv f1,f2,f3", AForm(63, 1, 2, 3, 0, 18), {"f1 = fdiv(f2, f3)"}},
        {"fadds f1,f2,f3", AForm(59, 1, 2, 3, 0, 21), {"f1 = PPC_Fadds(f2, f3)"}},
        {"fsubs f1,f2,f3", AForm(59, 1, 2, 3, 0, 20), {"f1 = PPC_Fsubs(f2, f3)"}},
        {"fmuls f1,f2,f4", AForm(59, 1, 2, 0, 4, 25), {"f1 = PPC_Fmuls(f2, f4)"}},
        {"fdivs f1,f2,f3", AForm(59, 1, 2, 3, 0, 18), {"f1 = PPC_Fdivs(f2, f3)"}},
        {"fmadd f1,f2,f4,f3", AForm(63, 1, 2, 3, 4, 29), {"f1 = PPC_Fmadd(f2, f4, f3)"}},
        {"fmsub f1,f2,f4,f3", AForm(63, 1, 2, 3, 4, 28), {"f1 = PPC_Fmsub(f2, f4, f3)"}},
        {"fnmadd f1,f2,f4,f3", AForm(63, 1, 2, 3, 4, 31), {"f1 = PPC_Fnmadd(f2, f4, f3)"}},
        {"fnmsub f1,f2,f4,f3", AForm(63, 1, 2, 3, 4, 30), {"f1 = PPC_Fnmsub(f2, f4, f3)"}},
        {"fmadds f1,f2,f4,f3", AForm(59, 1, 2, 3, 4, 29), {"f1 = PPC_Fmadds(f2, f4, f3)"}},
        {"fmsubs f1,f2,f4,f3", AForm(59, 1, 2, 3, 4, 28), {"f1 = PPC_Fmsubs(f2, f4, f3)"}},
        {"fnmadds f1,f2,f4,f3", AForm(59, 1, 2, 3, 4, 31), {"f1 = PPC_Fnmadds(f2, f4, f3)"}},
        {"fnmsubs f1,f2,f4,f3", AForm(59, 1, 2, 3, 4, 30), {"f1 = PPC_Fnmsubs(f2, f4, f3)"}},
        // Compared value, then the value for negative/unordered, then for >= 0.
        {"fsel f1,f2,f4,f3", AForm(63, 1, 2, 3, 4, 23), {"f1 = PPC_Fsel(f2, f3, f4)"}},
        {"fres f1,f3", AForm(59, 1, 0, 3, 0, 24), {"f1 = PPC_Fres(f3)"}},
        {"frsqrte f1,f3", AForm(63, 1, 0, 3, 0, 26), {"f1 = PPC_Frsqrte(f3)"}},
        {"fabs f1,f3", XForm(63, 1, 0, 3, 264), {"f1 = fabs(f3, #0)"}},
        {"fneg f1,f3", XForm(63, 1, 0, 3, 40), {"f1 = fneg(f3, #0)"}},
        {"fnabs f1,f3", XForm(63, 1, 0, 3, 136), {"f1 = fabs(f3, #0)", "f1 = fneg(f1, #0)"}},
        {"fctiw f1,f3", XForm(63, 1, 0, 3, 14), {"f1 = fctiw(f3, #0)"}},
        {"fctiwz f1,f3", XForm(63, 1, 0, 3, 15), {"f1 = fctiwz(f3, #0)"}},
        {"fmr f1,f3", XForm(63, 1, 0, 3, 72), {"f1 = f3"}},
        {"frsp f1,f3", XForm(63, 1, 0, 3, 12), {"f1 = frsp(f3, #0)"}},
        {"fcmpu cr6,f2,f3", XForm(63, 24, 2, 3, 0), {"cr6 = cmp(f2, f3)"}},
        {"fcmpo cr6,f2,f3", XForm(63, 24, 2, 3, 32), {"cr6 = cmp(f2, f3)"}},
        {"fcmpu cr0,f2,f3", XForm(63, 0, 2, 3, 0), {"cr0 = cmp(f2, f3)"}},
        {"mffs f3", XForm(63, 3, 0, 0, 583), {"f3 = PPC_Mffs()"}},
        {"mtfsf 0xff,f1", (63u << 26) | (0xFFu << 17) | (1u << 11) | (711u << 1), {"PPC_Mtfsf(#255, f1)"}},
        {"mtfsf 0x81,f5", (63u << 26) | (0x81u << 17) | (5u << 11) | (711u << 1), {"PPC_Mtfsf(#129, f5)"}},
        {"mtfsfi 7,5", (63u << 26) | (7u << 23) | (5u << 12) | (134u << 1), {"PPC_Mtfsfi(#7, #5)"}},
        {"mtfsfi 0,0", (63u << 26) | (134u << 1), {"PPC_Mtfsfi(#0, #0)"}},
        {"mtfsb0 31", XForm(63, 31, 0, 0, 70), {"PPC_Mtfsb0(#31)"}},
        {"mtfsb1 30", XForm(63, 30, 0, 0, 38), {"PPC_Mtfsb1(#30)"}},
    };
    return cases;
}

// Every word has primary opcode 4. The IR argument order differs from the assembly order in two
// places: ps_sum0 and ps_sum1 pass fB before fC, and ps_sel passes fC first. The compares lift to
// a call that returns nothing, with the CR field as a constant. Its number is 6 for cr6, even
// though the word holds 24.
inline const std::vector<LiftCase>& PairedCases() {
    static const std::vector<LiftCase> cases = {
        {"ps_add f1,f2,f3", AForm(4, 1, 2, 3, 0, 21), {"f1 = PPC_PsAdd(f2, f3)"}},
        {"ps_sub f1,f2,f3", AForm(4, 1, 2, 3, 0, 20), {"f1 = PPC_PsSub(f2, f3)"}},
        {"ps_div f1,f2,f3", AForm(4, 1, 2, 3, 0, 18), {"f1 = PPC_PsDiv(f2, f3)"}},
        {"ps_mul f1,f2,f4", AForm(4, 1, 2, 0, 4, 25), {"f1 = PPC_PsMul(f2, f4)"}},
        {"ps_muls0 f1,f2,f4", AForm(4, 1, 2, 0, 4, 12), {"f1 = PPC_PsMuls0(f2, f4)"}},
        {"ps_muls1 f1,f2,f4", AForm(4, 1, 2, 0, 4, 13), {"f1 = PPC_PsMuls1(f2, f4)"}},
        {"ps_merge00 f1,f2,f3", XForm(4, 1, 2, 3, 528), {"f1 = PPC_PsMerge00(f2, f3)"}},
        {"ps_merge01 f1,f2,f3", XForm(4, 1, 2, 3, 560), {"f1 = PPC_PsMerge01(f2, f3)"}},
        {"ps_merge10 f1,f2,f3", XForm(4, 1, 2, 3, 592), {"f1 = PPC_PsMerge10(f2, f3)"}},
        {"ps_merge11 f1,f2,f3", XForm(4, 1, 2, 3, 624), {"f1 = PPC_PsMerge11(f2, f3)"}},
        {"ps_madd f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 29), {"f1 = PPC_PsMadd(f2, f4, f3)"}},
        {"ps_msub f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 28), {"f1 = PPC_PsMsub(f2, f4, f3)"}},
        {"ps_nmadd f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 31), {"f1 = PPC_PsNmadd(f2, f4, f3)"}},
        {"ps_nmsub f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 30), {"f1 = PPC_PsNmsub(f2, f4, f3)"}},
        {"ps_madds0 f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 14), {"f1 = PPC_PsMadds0(f2, f4, f3)"}},
        {"ps_madds1 f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 15), {"f1 = PPC_PsMadds1(f2, f4, f3)"}},
        {"ps_sum0 f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 10), {"f1 = PPC_PsSum0(f2, f3, f4)"}},
        {"ps_sum1 f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 11), {"f1 = PPC_PsSum1(f2, f3, f4)"}},
        {"ps_sel f1,f2,f4,f3", AForm(4, 1, 2, 3, 4, 23), {"f1 = PPC_PsSel(f4, f2, f3)"}},
        {"ps_res f1,f3", AForm(4, 1, 0, 3, 0, 24), {"f1 = PPC_PsRes(f3)"}},
        {"ps_rsqrte f1,f3", AForm(4, 1, 0, 3, 0, 26), {"f1 = PPC_PsRsqrte(f3)"}},
        {"ps_mr f1,f3", XForm(4, 1, 0, 3, 72), {"f1 = PPC_PsMr(f3)"}},
        {"ps_neg f1,f3", XForm(4, 1, 0, 3, 40), {"f1 = PPC_PsNeg(f3)"}},
        {"ps_abs f1,f3", XForm(4, 1, 0, 3, 264), {"f1 = PPC_PsAbs(f3)"}},
        {"ps_nabs f1,f3", XForm(4, 1, 0, 3, 136), {"f1 = PPC_PsNabs(f3)"}},
        {"ps_cmpu0 cr6,f2,f3", XForm(4, 24, 2, 3, 0), {"PPC_PsCmpu0(#6, f2, f3)"}},
        {"ps_cmpo0 cr6,f2,f3", XForm(4, 24, 2, 3, 32), {"PPC_PsCmpo0(#6, f2, f3)"}},
        {"ps_cmpu1 cr6,f2,f3", XForm(4, 24, 2, 3, 64), {"PPC_PsCmpu1(#6, f2, f3)"}},
        {"ps_cmpo1 cr6,f2,f3", XForm(4, 24, 2, 3, 96), {"PPC_PsCmpo1(#6, f2, f3)"}},
        {"ps_cmpo1 cr0,f2,f3", XForm(4, 0, 2, 3, 96), {"PPC_PsCmpo1(#0, f2, f3)"}},
    };
    return cases;
}

// The displacement cases cover three address shapes. A nonzero offset first adds into a temporary,
// a zero offset uses the base register directly, and r0 as base gives a constant effective
// address. Only the displacement forms start with a comment line naming w and quant. Each update
// form writes the computed address back to the base register after the access.
inline const std::vector<LiftCase>& QuantizedCases() {
    // In the indexed cases, the address temporary's name embeds an address in hex. With r0 as a,
    // that temporary is b alone rather than a sum.
    static const std::vector<LiftCase> cases = {
        {"psq_l f1,-8(r1),0,3",
         Psq(56, 1, 1, -8, 0, 3),
         {"// psq_load w=0 quant=3 (using PPC_PsqL)", "r1_psq_tmp = add(r1, #-8)",
          "f1 = PPC_PsqL(r1_psq_tmp, #0, #3)"}},
        {"psq_l f1,0(r1),0,3",
         Psq(56, 1, 1, 0, 0, 3),
         {"// psq_load w=0 quant=3 (using PPC_PsqL)", "f1 = PPC_PsqL(r1, #0, #3)"}},
        {"psq_l f1,0x100(r0),1,2",
         Psq(56, 1, 0, 0x100, 1, 2),
         {"// psq_load w=1 quant=2 (using PPC_PsqL)", "f1_psq_ea = #256", "f1 = PPC_PsqL(f1_psq_ea, #1, #2)"}},
        {"psq_lu f2,16(r5),0,4",
         Psq(57, 2, 5, 16, 0, 4),
         {"// psq_load w=0 quant=4 (using PPC_PsqL)", "r5_psq_addr = add(r5, #16)",
          "f2 = PPC_PsqL(r5_psq_addr, #0, #4)", "r5 = r5_psq_addr"}},
        {"psq_st f2,-16(r1),1,7",
         Psq(60, 2, 1, -16, 1, 7),
         {"// psq_store w=1 quant=7 (using PPC_PsqSt)", "r1_psq_tmp = add(r1, #-16)",
          "PPC_PsqSt(r1_psq_tmp, f2, #1, #7)"}},
        {"psq_st f2,0(r3),0,0",
         Psq(60, 2, 3, 0, 0, 0),
         {"// psq_store w=0 quant=0 (using PPC_PsqSt)", "PPC_PsqSt(r3, f2, #0, #0)"}},
        {"psq_st f2,8(r0),0,1",
         Psq(60, 2, 0, 8, 0, 1),
         {"// psq_store w=0 quant=1 (using PPC_PsqSt)", "f2_psq_ea = #8", "PPC_PsqSt(f2_psq_ea, f2, #0, #1)"}},
        {"psq_stu f2,16(r5),0,4",
         Psq(61, 2, 5, 16, 0, 4),
         {"// psq_store w=0 quant=4 (using PPC_PsqSt)", "r5_psq_ea = add(r5, #16)",
          "PPC_PsqSt(r5_psq_ea, f2, #0, #4)", "r5 = r5_psq_ea"}},
        {"psq_lx f1,r3,r4,1,5",
         PsqX(6, 1, 3, 4, 1, 5),
         {"addr_psqx_80004000_loc = add(r3, r4)", "f1 = PPC_PsqL(addr_psqx_80004000_loc, #1, #5)"}},
        {"psq_lx f1,r0,r4,0,0",
         PsqX(6, 1, 0, 4, 0, 0),
         {"addr_psqx_80004000_loc = r4", "f1 = PPC_PsqL(addr_psqx_80004000_loc, #0, #0)"}},
        {"psq_lux f1,r3,r4,0,2",
         PsqX(38, 1, 3, 4, 0, 2),
         {"addr_psqx_80004000_loc = add(r3, r4)", "f1 = PPC_PsqL(addr_psqx_80004000_loc, #0, #2)",
          "r3 = addr_psqx_80004000_loc"}},
        {"psq_stx f2,r3,r4,1,6",
         PsqX(7, 2, 3, 4, 1, 6),
         {"addr_psqx_80004000_loc = add(r3, r4)", "PPC_PsqSt(addr_psqx_80004000_loc, f2, #1, #6)"}},
        {"psq_stux f2,r3,r4,0,1",
         PsqX(39, 2, 3, 4, 0, 1),
         {"addr_psqx_80004000_loc = add(r3, r4)", "PPC_PsqSt(addr_psqx_80004000_loc, f2, #0, #1)",
          "r3 = addr_psqx_80004000_loc"}},
    };
    return cases;
}

}  // namespace kavrel::testing::lifting
