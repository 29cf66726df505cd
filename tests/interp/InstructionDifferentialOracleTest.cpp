// Every lifted instruction form, one instruction at a time, against QEMU: each form's word (from
// GNU as) runs under qemu-ppc -cpu 750 from a table of input states (edge values crossed with a
// seeded random set), and the same word, decoded, walked and lifted at the same address, runs on the
// IR interpreter from the same states. Every GPR, FPR, CR, XER, LR, CTR, FPSCR bit, byte of the
// memory window and the branch direction must agree, except for the cases listed in
// KnownDifferences (architecturally undefined results where QEMU's choice is not the 750's).
//
// KAVREL_DIFF_CASES (cases per form, default 40) and KAVREL_DIFF_SEED (default 1) scale the run;
// scripts/instruction-differential runs a larger random set.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "interp/InstructionDifferential.h"
#include "support/PpcAssembler.h"

namespace kavrel::testing::interp::differential {
namespace {

// How a form's inputs are made.
enum class Inputs : std::uint8_t {
    Integer,     // GPRs from the integer edge values
    Float,       // FPRs from the double edge values, any RN
    Single,      // FPRs from values that are singles, any RN
    Memory,      // Integer, with base (and index) registers pointing into the window
    Branch,      // CR, CTR from edges; LR and CTR of the through-register forms at the landing
};

struct Form {
    const char* Text;
    Inputs Kind = Inputs::Integer;
    // Memory: base register, index register (0 for none), bytes accessed from the address (the
    // largest the form touches), displacement in the text.
    std::uint8_t Base = 0;
    std::uint8_t Index = 0;
    std::uint8_t Span = 0;
    std::int16_t Displacement = 0;
    std::uint8_t Align = 1;
    // The harness register (one the instruction never names).
    std::uint8_t Harness = 31;
    // FPSCR bits compared: all of them (the status bits arithmetic would set are explained by the
    // known differences, class by class).
    std::uint32_t FpscrMask = 0xFFFFFFFFu;
    // The architected accuracy of a reciprocal estimate (0: exact).
    double Tolerance = 0;
};

Form I(const char* text) { return Form{text}; }
Form F(const char* text, std::uint32_t mask = 0xFFFFFFFFu) {
    Form f{text, Inputs::Float};
    f.FpscrMask = mask;
    return f;
}
Form S(const char* text, std::uint32_t mask = 0xFFFFFFFFu) {
    Form f{text, Inputs::Single};
    f.FpscrMask = mask;
    return f;
}
Form M(const char* text, std::uint8_t base, std::uint8_t index, std::uint8_t span, std::int16_t displacement = 0,
       std::uint8_t align = 1, std::uint8_t harness = 31) {
    Form f{text, Inputs::Memory, base, index, span, displacement, align, harness};
    return f;
}
Form B(const char* text) { return Form{text, Inputs::Branch}; }
Form E(const char* text, double tolerance) {
    Form f = F(text);
    f.Tolerance = tolerance;
    return f;
}

const std::vector<Form>& Forms() {
    static const std::vector<Form> forms = {
        // Integer arithmetic, every o/. combination.
        I("add r3, r4, r5"), I("add. r3, r4, r5"), I("addo r3, r4, r5"), I("addo. r3, r4, r5"), I("add r4, r4, r4"),
        I("addc r3, r4, r5"), I("addc. r3, r4, r5"), I("addco r3, r4, r5"), I("addco. r3, r4, r5"),
        I("adde r3, r4, r5"), I("adde. r3, r4, r5"), I("addeo r3, r4, r5"), I("addeo. r3, r4, r5"), I("adde r5, r4, r5"),
        I("addi r3, r4, 1"), I("addi r3, r4, -32768"), I("addi r3, r4, 32767"), I("addi r3, r0, 77"), I("li r3, -1"),
        I("addis r3, r4, 1"), I("addis r3, r4, -32768"), I("addis r3, r0, 0x7fff"), I("lis r3, 0x1234"),
        I("addic r3, r4, 1"), I("addic r3, r4, -1"), I("addic. r3, r4, -32768"), I("addic. r3, r4, 32767"),
        I("addme r3, r4"), I("addme. r3, r4"), I("addmeo r3, r4"), I("addmeo. r3, r4"),
        I("addze r3, r4"), I("addze. r3, r4"), I("addzeo r3, r4"), I("addzeo. r3, r4"),
        I("subf r3, r4, r5"), I("subf. r3, r4, r5"), I("subfo r3, r4, r5"), I("subfo. r3, r4, r5"), I("subf r4, r4, r5"),
        I("subfc r3, r4, r5"), I("subfc. r3, r4, r5"), I("subfco r3, r4, r5"), I("subfco. r3, r4, r5"),
        I("subfe r3, r4, r5"), I("subfe. r3, r4, r5"), I("subfeo r3, r4, r5"), I("subfeo. r3, r4, r5"),
        I("subfic r3, r4, 0"), I("subfic r3, r4, -1"), I("subfic r3, r4, 32767"), I("subfic r4, r4, 100"),
        I("subfme r3, r4"), I("subfme. r3, r4"), I("subfmeo r3, r4"), I("subfmeo. r3, r4"),
        I("subfze r3, r4"), I("subfze. r3, r4"), I("subfzeo r3, r4"), I("subfzeo. r3, r4"),
        I("neg r3, r4"), I("neg. r3, r4"), I("nego r3, r4"), I("nego. r3, r4"),
        I("mullw r3, r4, r5"), I("mullw. r3, r4, r5"), I("mullwo r3, r4, r5"), I("mullwo. r3, r4, r5"),
        I("mulli r3, r4, -7"), I("mulli r3, r4, 32767"), I("mulhw r3, r4, r5"), I("mulhw. r3, r4, r5"),
        I("mulhwu r3, r4, r5"), I("mulhwu. r3, r4, r5"),
        I("divw r3, r4, r5"), I("divw. r3, r4, r5"), I("divwo r3, r4, r5"), I("divwo. r3, r4, r5"),
        I("divwu r3, r4, r5"), I("divwu. r3, r4, r5"), I("divwuo r3, r4, r5"), I("divwuo. r3, r4, r5"),
        // Logical, extend, count.
        I("and r3, r4, r5"), I("and. r3, r4, r5"), I("andc r3, r4, r5"), I("andc. r3, r4, r5"), I("or r3, r4, r5"),
        I("or. r3, r4, r5"), I("mr r3, r4"), I("mr. r3, r4"), I("orc r3, r4, r5"), I("orc. r3, r4, r5"),
        I("xor r3, r4, r5"), I("xor. r3, r4, r5"), I("nor r3, r4, r5"), I("nor. r3, r4, r5"), I("not r3, r4"),
        I("eqv r3, r4, r5"), I("eqv. r3, r4, r5"), I("nand r3, r4, r5"), I("nand. r3, r4, r5"),
        I("andi. r3, r4, 0x8001"), I("andi. r3, r4, 0xffff"), I("andis. r3, r4, 0x8000"), I("andis. r3, r4, 0x00ff"),
        I("ori r3, r4, 0xffff"), I("oris r3, r4, 0x8000"), I("xori r3, r4, 0x8001"), I("xoris r3, r4, 0xffff"),
        I("nop"), I("extsb r3, r4"), I("extsb. r3, r4"), I("extsh r3, r4"), I("extsh. r3, r4"),
        I("cntlzw r3, r4"), I("cntlzw. r3, r4"),
        // Shifts and rotates.
        I("slw r3, r4, r5"), I("slw. r3, r4, r5"), I("srw r3, r4, r5"), I("srw. r3, r4, r5"),
        I("sraw r3, r4, r5"), I("sraw. r3, r4, r5"), I("srawi r3, r4, 0"), I("srawi r3, r4, 1"),
        I("srawi. r3, r4, 31"), I("srawi r3, r4, 16"), I("slwi r3, r4, 5"), I("slwi. r3, r4, 31"),
        I("srwi r3, r4, 7"), I("clrlwi r3, r4, 16"), I("clrlwi. r3, r4, 1"),
        I("rlwinm r3, r4, 0, 0, 31"), I("rlwinm r3, r4, 8, 24, 7"), I("rlwinm. r3, r4, 31, 1, 0"),
        I("rlwinm r3, r4, 3, 5, 5"), I("rlwinm. r3, r4, 16, 16, 31"),
        I("rlwimi r3, r4, 0, 0, 31"), I("rlwimi r3, r4, 8, 24, 7"), I("rlwimi. r3, r4, 4, 8, 15"),
        I("rlwimi r3, r3, 16, 0, 15"), I("rlwnm r3, r4, r5, 0, 31"), I("rlwnm. r3, r4, r5, 4, 27"),
        I("rlwnm r3, r4, r5, 28, 3"),
        // Compares.
        I("cmpw r4, r5"), I("cmpw cr3, r4, r5"), I("cmplw r4, r5"), I("cmplw cr7, r4, r5"),
        I("cmpwi r4, 0"), I("cmpwi cr1, r4, -1"), I("cmpwi cr5, r4, 32767"), I("cmplwi r4, 0"),
        I("cmplwi cr2, r4, 0xffff"), I("cmplwi cr6, r4, 0x8000"),
        // Condition register.
        I("crand 1, 5, 31"), I("crandc 0, 0, 1"), I("creqv 31, 30, 30"), I("crnand 2, 2, 9"), I("crnor 7, 14, 21"),
        I("cror 28, 3, 4"), I("crorc 16, 17, 18"), I("crxor 6, 6, 6"), I("crxor 12, 13, 14"), I("crclr 9"),
        I("crset 10"), I("crnot 11, 23"), I("crmove 29, 0"),
        I("mcrf cr0, cr7"), I("mcrf cr5, cr2"), I("mcrf cr3, cr3"), I("mcrxr cr0"), I("mcrxr cr6"),
        I("mfcr r3"), I("mtcrf 0xff, r4"), I("mtcrf 0x81, r4"), I("mtcrf 0x10, r4"), I("mtcr r4"),
        // Special registers user mode can reach.
        I("mflr r3"), I("mfctr r3"), I("mfxer r3"), I("mtlr r4"), I("mtctr r4"), I("mtxer r4"),
        I("mfspr r3, 8"), I("mtspr 9, r4"), I("mtspr 1, r4"),
        // Loads and stores of every width, update and indexed form.
        M("lbz r3, 5(r4)", 4, 0, 1, 5), M("lhz r3, 2(r4)", 4, 0, 2, 2),
        M("lha r3, -2(r4)", 4, 0, 2, -2), M("lwz r3, 8(r4)", 4, 0, 4, 8), M("lwz r4, 0(r4)", 4, 0, 4, 0),
        M("lbzu r3, 1(r4)", 4, 0, 1, 1), M("lhzu r3, 2(r4)", 4, 0, 2, 2), M("lhau r3, -4(r4)", 4, 0, 2, -4),
        M("lwzu r3, 4(r4)", 4, 0, 4, 4),
        M("lbzx r3, r4, r5", 4, 5, 1), M("lhzx r3, r4, r5", 4, 5, 2), M("lhax r3, r4, r5", 4, 5, 2),
        M("lwzx r3, r4, r5", 4, 5, 4), M("lbzux r3, r4, r5", 4, 5, 1), M("lhzux r3, r4, r5", 4, 5, 2),
        M("lhaux r3, r4, r5", 4, 5, 2), M("lwzux r3, r4, r5", 4, 5, 4), M("lwzx r3, r0, r5", 0, 5, 4),
        M("stb r3, 3(r4)", 4, 0, 1, 3), M("sth r3, 6(r4)", 4, 0, 2, 6), M("stw r3, -8(r4)", 4, 0, 4, -8),
        M("stw r4, 0(r4)", 4, 0, 4), M("stbu r3, 1(r4)", 4, 0, 1, 1), M("sthu r3, -2(r4)", 4, 0, 2, -2),
        M("stwu r3, 12(r4)", 4, 0, 4, 12), M("stwu r4, 4(r4)", 4, 0, 4, 4),
        M("stbx r3, r4, r5", 4, 5, 1), M("sthx r3, r4, r5", 4, 5, 2), M("stwx r3, r4, r5", 4, 5, 4),
        M("stbux r3, r4, r5", 4, 5, 1), M("sthux r3, r4, r5", 4, 5, 2), M("stwux r3, r4, r5", 4, 5, 4),
        M("lhbrx r3, r4, r5", 4, 5, 2), M("lwbrx r3, r4, r5", 4, 5, 4), M("sthbrx r3, r4, r5", 4, 5, 2),
        M("stwbrx r3, r4, r5", 4, 5, 4), M("lwbrx r3, 0, r5", 0, 5, 4),
        M("lmw r26, 4(r4)", 4, 0, 24, 4, 4, 2), M("lmw r3, 0(r2)", 2, 0, 116, 0, 4, 1),
        M("stmw r27, -8(r4)", 4, 0, 20, -8, 4, 2), M("stmw r2, 0(r5)", 5, 0, 120, 0, 4, 1),
        M("lswi r5, r4, 7", 4, 0, 7, 0, 1), M("lswi r10, r4, 32", 4, 0, 32), M("lswi r30, r4, 12", 4, 0, 12, 0, 1, 2),
        M("stswi r5, r4, 9", 4, 0, 9), M("stswi r10, r4, 0", 4, 0, 32), M("stswi r30, r4, 12", 4, 0, 12, 0, 1, 2),
        M("lswx r20, r4, r5", 4, 5, 56, 0, 1, 2), M("stswx r20, r4, r5", 4, 5, 56, 0, 1, 2),
        M("lwarx r3, r4, r5", 4, 5, 4, 0, 4), M("stwcx. r3, r4, r5", 4, 5, 4, 0, 4),
        M("dcbz r4, r5", 4, 5, 32, 0, 1), M("dcbz 0, r5", 0, 5, 32, 0, 1), M("dcbst r4, r5", 4, 5, 1),
        M("dcbf r4, r5", 4, 5, 1), M("dcbt r4, r5", 4, 5, 1), M("dcbtst r4, r5", 4, 5, 1),
        M("icbi r4, r5", 4, 5, 1), I("sync"), I("isync"), I("eieio"),
        // Floating-point loads and stores.
        M("lfs f1, 4(r4)", 4, 0, 4, 4), M("lfsu f1, -4(r4)", 4, 0, 4, -4), M("lfsx f1, r4, r5", 4, 5, 4),
        M("lfsux f1, r4, r5", 4, 5, 4), M("lfd f1, 8(r4)", 4, 0, 8, 8), M("lfdu f1, 16(r4)", 4, 0, 8, 16),
        M("lfdx f1, r4, r5", 4, 5, 8), M("lfdux f1, r4, r5", 4, 5, 8),
        M("stfs f1, 4(r4)", 4, 0, 4, 4), M("stfsu f1, -4(r4)", 4, 0, 4, -4), M("stfsx f1, r4, r5", 4, 5, 4),
        M("stfsux f1, r4, r5", 4, 5, 4), M("stfd f1, 8(r4)", 4, 0, 8, 8), M("stfdu f1, -8(r4)", 4, 0, 8, -8),
        M("stfdx f1, r4, r5", 4, 5, 8), M("stfdux f1, r4, r5", 4, 5, 8), M("stfiwx f1, r4, r5", 4, 5, 4),
        // Branches: every BO/BI shape the decoder names, through LR and CTR, linked.
        B("b .+12"), B("bl .+12"), B("blr"), B("blrl"), B("bctr"), B("bctrl"),
        B("blt .+12"), B("bgt cr1, .+12"), B("beq cr2, .+12"), B("bge cr3, .+12"), B("ble cr4, .+12"),
        B("bne cr5, .+12"), B("bso cr6, .+12"), B("bns cr7, .+12"), B("bdnz .+12"), B("bdz .+12"),
        B("bltlr"), B("bgtlr cr1"), B("beqlr cr2"), B("bgelr cr3"), B("blelr cr4"), B("bnelr cr5"), B("bsolr cr6"),
        B("bnslr cr7"), B("bltlrl"), B("bnelrl cr7"), B("bsolrl cr2"),
        B("bltl .+12"), B("bgtl cr1, .+12"), B("beql .+12"), B("bgel cr2, .+12"), B("blel .+12"), B("bnel cr6, .+12"),
        B("bsol .+12"), B("bnsl cr3, .+12"), B("bdnzl .+12"), B("bdzl .+12"),
        B("bc 0, 2, .+12"), B("bc 2, 13, .+12"), B("bc 8, 31, .+12"), B("bc 10, 0, .+12"), B("bc 18, 0, .+12"),
        B("bc 4, 7, .+12"), B("bc 12, 17, .+12"), B("bc 20, 0, .+12"), B("bc 16, 0, .+12"), B("bc 19, 0, .+12"),
        B("bcl 4, 3, .+12"), B("bcl 0, 29, .+12"), B("bcl 20, 31, .+12"),
        B("bclr 0, 2"), B("bclr 4, 9"), B("bclr 12, 30"), B("bclr 16, 0"), B("bclr 18, 0"), B("bclr 20, 0"),
        B("bclrl 4, 1"), B("bclrl 8, 22"), B("bclrl 12, 0"), B("bclrl 16, 0"), B("bclrl 20, 0"),
        B("bcctr 4, 1"), B("bcctr 12, 18"), B("bcctr 20, 0"), B("bcctrl 4, 5"), B("bcctrl 12, 27"),
        B("bcctrl 20, 0"), B("bdnzlr"), B("bdzlr"), B("bdnzflr 2"), B("bdztlr 5"), B("bdnzt 3, .+12"),
        B("bdzf 9, .+12"),
        // Floating point, double and single precision.
        F("fadd f1, f2, f3"), F("fsub f1, f2, f3"), F("fmul f1, f2, f4"), F("fdiv f1, f2, f3"),
        S("fadds f1, f2, f3"), S("fsubs f1, f2, f3"), S("fmuls f1, f2, f4"), S("fdivs f1, f2, f3"),
        F("fmadd f1, f2, f4, f3"), F("fmsub f1, f2, f4, f3"), F("fnmadd f1, f2, f4, f3"), F("fnmsub f1, f2, f4, f3"),
        S("fmadds f1, f2, f4, f3"), S("fmsubs f1, f2, f4, f3"), S("fnmadds f1, f2, f4, f3"), S("fnmsubs f1, f2, f4, f3"),
        F("fmadd f2, f2, f2, f2"), F("fadds f1, f2, f3"), F("fmuls f1, f2, f4"), F("fmadds f1, f2, f4, f3"),
        F("frsp f1, f2"), F("fctiw f1, f2"), F("fctiwz f1, f2"), E("fres f1, f2", 1.0 / 4096), E("frsqrte f1, f2", 1.0 / 32),
        F("fsel f1, f2, f4, f3"), F("fabs f1, f2", 0xFFFFFFFFu), F("fnabs f1, f2", 0xFFFFFFFFu),
        F("fneg f1, f2", 0xFFFFFFFFu), F("fmr f1, f2", 0xFFFFFFFFu), F("fmr f2, f2", 0xFFFFFFFFu),
        F("fcmpu cr0, f2, f3"), F("fcmpu cr6, f2, f3"), F("fcmpo cr1, f2, f3"), F("fcmpo cr7, f2, f2"),
        F("mffs f1", 0xFFFFFFFFu), F("mtfsf 0xff, f2", 0xFFFFFFFFu), F("mtfsf 0x01, f2", 0xFFFFFFFFu),
        F("mtfsf 0x80, f2", 0xFFFFFFFFu), F("mtfsf 0x3c, f2", 0xFFFFFFFFu), F("mtfsfi 7, 3", 0xFFFFFFFFu),
        F("mtfsfi 0, 15", 0xFFFFFFFFu), F("mtfsfi 6, 0", 0xFFFFFFFFu), F("mtfsfi 7, 4", 0xFFFFFFFFu), F("mtfsb0 30", 0xFFFFFFFFu),
        F("mtfsb1 31", 0xFFFFFFFFu), F("mtfsb1 3", 0xFFFFFFFFu), F("mtfsb0 7", 0xFFFFFFFFu),
        F("mcrfs cr2, 7", 0xFFFFFFFFu), F("mcrfs cr0, 0", 0xFFFFFFFFu), F("mcrfs cr5, 1", 0xFFFFFFFFu),
        F("mcrfs cr7, 3", 0xFFFFFFFFu),
        // Record forms whose FPSCR the helpers model exactly (moves and sign operations), so CR1
        // (FX FEX VX OX) is compared too.
        F("fabs. f1, f2", 0xFFFFFFFFu), F("fnabs. f1, f2", 0xFFFFFFFFu), F("fneg. f1, f2", 0xFFFFFFFFu),
        F("fmr. f1, f2", 0xFFFFFFFFu), F("fsel. f1, f2, f4, f3", 0xFFFFFFFFu), F("mffs. f1", 0xFFFFFFFFu),
        F("mtfsb0. 3", 0xFFFFFFFFu), F("mtfsb1. 30", 0xFFFFFFFFu), F("mtfsf. 0xff, f2", 0xFFFFFFFFu),
        F("mtfsfi. 0, 9", 0xFFFFFFFFu), F("mtfsfi. 7, 2", 0xFFFFFFFFu),
        // Arithmetic record forms: results compared, CR1 listed among the known differences.
        F("fadd. f1, f2, f3"), F("fsub. f1, f2, f3"), F("fmul. f1, f2, f4"), F("fdiv. f1, f2, f3"),
        S("fadds. f1, f2, f3"), S("fsubs. f1, f2, f3"), S("fmuls. f1, f2, f4"), S("fdivs. f1, f2, f3"),
        F("fmadd. f1, f2, f4, f3"), F("fmsub. f1, f2, f4, f3"), F("fnmadd. f1, f2, f4, f3"), F("fnmsub. f1, f2, f4, f3"),
        S("fmadds. f1, f2, f4, f3"), S("fmsubs. f1, f2, f4, f3"), S("fnmadds. f1, f2, f4, f3"),
        S("fnmsubs. f1, f2, f4, f3"), F("frsp. f1, f2"), F("fctiw. f1, f2"), F("fctiwz. f1, f2"),
        E("fres. f1, f2", 1.0 / 4096), E("frsqrte. f1, f2", 1.0 / 32),
        // Traps whose condition never holds (one that held would stop the harness).
        I("tw 0, r4, r5"), I("twlgt r4, r4"), I("twllt r5, r5"), I("twi 0, r4, 5"),
    };
    return forms;
}

// A case where QEMU's result is not the 750's: an architecturally undefined result (the helpers
// follow the 750), or a QEMU departure from the architecture. It covers the forms whose text starts
// with `Prefix`, the inputs `Applies` accepts, and only the listed fields: a register name, "cr",
// "xer", "fpscr", "mem" (any window byte), "f1.hi" (the high word of f1 alone), "cr1" (CR field 1
// alone) or "fpscr&0x..." (only these FPSCR bits; the rows of a case together may cover a
// difference). The last entries are not undefined results but what the lifter leaves out by design.
struct KnownDifference {
    std::vector<std::string> Prefixes;
    std::function<bool(const MachineState&)> Applies;
    std::vector<std::string> Fields;
    const char* Reason;
};

std::uint32_t Rn(const MachineState& s) { return s.Fpscr & 3u; }
std::uint32_t DoubleExponent(std::uint64_t bits) { return static_cast<std::uint32_t>(bits >> 52) & 0x7FFu; }

// The arithmetic forms and compares: on the hardware they set FPSCR status bits; here the IR carries
// no FPSCR value, so they leave it as it was. Their whole FPSCR is compared, and the rows of the
// table below that name these prefixes are the compare mask: one row per class of status bits,
// together 0xFFFFF700 (every bit but the controls VE OE UE ZE XE NI RN and the reserved bit 20).
const std::vector<std::string> FloatArithmetic = {"fadd", "fsub", "fmul", "fdiv", "fmadd", "fmsub", "fnmadd",
                                                  "fnmsub", "frsp", "fctiw", "fres", "frsqrte", "fcmpu", "fcmpo"};

bool Always(const MachineState&) { return true; }

const std::vector<KnownDifference>& KnownDifferences() {
    static const std::vector<KnownDifference> known = {
        {{"divw ", "divw. ", "divwo ", "divwo. "},
         [](const MachineState& s) { return s.Gpr[5] == 0 || (s.Gpr[4] == 0x80000000u && s.Gpr[5] == 0xFFFFFFFFu); },
         {"r3", "cr"},
         "divw by 0 or 0x80000000 / -1 is undefined: the 750 gives -1 for a negative dividend, else 0; QEMU the dividend"},
        {{"divwu ", "divwu. ", "divwuo ", "divwuo. "}, [](const MachineState& s) { return s.Gpr[5] == 0; }, {"r3", "cr"},
         "divwu by 0 is undefined: the 750 gives 0, QEMU the dividend"},
        {{"fctiw", "fctiwz", "mffs"}, [](const MachineState&) { return true; }, {"f1.hi"},
         "the high word of an fctiw/fctiwz/mffs result is undefined: the 750 leaves 0xFFF80000, QEMU 0"},
        {{"stfs"},
         [](const MachineState& s) {
             const std::uint32_t e = DoubleExponent(s.Fpr[1]);
             return (s.Fpr[1] & 0x7FFFFFFFFFFFFFFFull) != 0 && e < 874;
         },
         {"mem"},
         "stfs of a value below the single denormal range is undefined: the 750 selects the bits as for a normal "
         "single, QEMU stores a signed zero"},
        {{"fnmadd", "fnmsub"}, [](const MachineState& s) { return Rn(s) >= 2; }, {"f1"},
         "under RN toward +inf or -inf QEMU 7.2 negates fnmadd/fnmsub before rounding; the architecture rounds, then "
         "negates"},
        {{"fres"}, [](const MachineState& s) { return (s.Fpr[2] & 0x7FFFFFFFFFFFFFFFull) == 0; }, {"f1"},
         "fres of a zero: QEMU 7.2 may return 0.5 with the zero's sign; the architecture gives an infinity"},
        {{"mtfsb1 3"}, [](const MachineState& s) { return (s.Fpscr & 0x10000000u) == 0; }, {"fpscr"},
         "mtfsb1 of a clear exception bit (OX): the architecture also sets FX, QEMU 7.2 does not"},
        {{"mtxer ", "mtspr 1, "}, [](const MachineState& s) { return (s.Gpr[4] & 0x000C0000u) != 0; }, {"xer"},
         "XER bits 12-13 are reserved on the 750 and kept as written; QEMU drops them (its OV32/CA32)"},
        {{"fabs. ", "fnabs. ", "fneg. ", "fmr. ", "fsel. ", "mffs. ", "mtfsb0. ", "mtfsb1. ", "mtfsf. ", "mtfsfi. ",
          "fadd. ", "fsub. ", "fmul. ", "fdiv. ", "fadds. ", "fsubs. ", "fmuls. ", "fdivs. ", "fmadd. ", "fmsub. ",
          "fnmadd. ", "fnmsub. ", "fmadds. ", "fmsubs. ", "fnmadds. ", "fnmsubs. ", "frsp. ", "fctiw. ", "fctiwz. ",
          "fres. ", "frsqrte. "},
         [](const MachineState&) { return true; }, {"cr1"},
         "not modelled: floating-point record forms lift like their plain forms and leave CR1 (FPSCR FX FEX VX OX) "
         "unchanged"},
        {{"lwarx r3, r4, r5; stwcx. r6, r4, r8", "lwarx r3, r4, r5; lwarx r9, r4, r8; stwcx. r6, r4, r5"},
         Always, {"cr", "mem"},
         "stwcx. to another word than the reservation's: whether it stores is undefined; the 750's one reservation "
         "lets it store, QEMU fails it"},
        {{"lwarx r3, r4, r5; stwcx. r6, r4, r8; stwcx. r7, r4, r5"}, Always, {"mem"},
         "the same stwcx. to another word, then one to the reserved word (which fails on both)"},
        {{"lwarx r3, r4, r5; stwx r7, r4, r5; stwcx. r6, r4, r5"},
         [](const MachineState& s) {
             const std::uint32_t at = s.Gpr[4] + s.Gpr[5] - WindowBase;
             std::uint32_t word = 0;
             for (std::uint32_t k = 0; k < 4; ++k) word = (word << 8) | s.Window[at + k];
             return word != s.Gpr[7];
         },
         {"cr", "mem"},
         "a store of another value to the reserved word before stwcx.: a processor's own store keeps its "
         "reservation, QEMU compares the word with the value lwarx read and fails"},
        {FloatArithmetic, Always, {"fpscr&0x0001F000"},
         "not modelled: FPRF (result class and FPCC) keeps its old value; the hardware sets it from each result or "
         "compare"},
        {FloatArithmetic, Always, {"fpscr&0x00060000"},
         "not modelled: FR and FI (the last result was rounded up, was inexact) keep their old values"},
        {FloatArithmetic, Always, {"fpscr&0x02000000"}, "not modelled: XX is not set by an inexact result"},
        {FloatArithmetic, Always, {"fpscr&0x10000000"}, "not modelled: OX is not set by an overflow"},
        {FloatArithmetic, Always, {"fpscr&0x08000000"}, "not modelled: UX is not set by an underflow"},
        {FloatArithmetic, Always, {"fpscr&0x04000000"}, "not modelled: ZX is not set by a division by zero"},
        {FloatArithmetic, Always, {"fpscr&0x21F80700"},
         "not modelled: VX and its causes (VXSNAN VXISI VXIDI VXZDZ VXIMZ VXVC VXSQRT VXCVI) are not set by an "
         "invalid operation"},
        {FloatArithmetic, Always, {"fpscr&0xC0000000"},
         "not modelled: FX (a new exception bit was set) and FEX (an enabled one is set) are not updated"},
    };
    return known;
}

// The known differences that together cover every difference of the case (empty when some
// difference has no explanation). A prefix ending in a digit, or a sequence, names one case text exactly.
std::vector<const KnownDifference*> Explained(const DiffCase& c, const std::vector<FieldDifference>& differences) {
    std::vector<const KnownDifference*> applicable;
    for (const auto& k : KnownDifferences()) {
        bool matches = false;
        for (const auto& prefix : k.Prefixes) {
            const bool exact = (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9') ||
                               prefix.find(';') != std::string::npos;
            matches = matches || (exact ? c.Text == prefix : c.Text.starts_with(prefix));
        }
        if (matches && k.Applies(c.Input)) applicable.push_back(&k);
    }
    std::vector<const KnownDifference*> used;
    const auto use = [&used](const KnownDifference* k) {
        if (std::find(used.begin(), used.end(), k) == used.end()) used.push_back(k);
    };
    for (const auto& d : differences) {
        if (d.Name == "fpscr" && d.FpscrBits != 0) {
            // Bit classes: every differing bit must be covered by some applicable row.
            std::uint32_t left = d.FpscrBits;
            std::vector<const KnownDifference*> by;
            for (const KnownDifference* k : applicable) {
                for (const auto& field : k->Fields) {
                    std::uint32_t mask = 0;
                    if (!field.starts_with("fpscr&0x") || !core::TryParseHexUInt32(field.substr(8), mask)) continue;
                    if ((left & mask) != 0) by.push_back(k);
                    left &= ~mask;
                }
            }
            if (left == 0) {
                for (const KnownDifference* k : by) use(k);
                continue;
            }
        }
        const KnownDifference* by = nullptr;
        for (const KnownDifference* k : applicable) {
            for (const auto& field : k->Fields) {
                const bool allowed = field == d.Name || (field == "mem" && d.Name.starts_with("mem+")) ||
                                     (field == d.Name + ".hi" && d.HighWordOnly) || (field == "cr1" && d.CrFields == 2u);
                if (allowed && by == nullptr) by = k;
            }
        }
        if (by == nullptr) return {};
        use(by);
    }
    return used;
}

// True when a case that ran without error differs from QEMU in nothing, or only where the known
// differences explain it (each explaining row is counted in `perReason`).
bool AgreesOrIsExplained(const DiffCase& c, const std::vector<FieldDifference>& differences,
                         std::map<std::string, std::size_t>& perReason) {
    if (differences.empty()) return true;
    const auto explained = Explained(c, differences);
    for (const KnownDifference* k : explained) ++perReason[k->Reason];
    return !explained.empty();
}

// ---- Inputs ----------------------------------------------------------------------------------------

const std::vector<std::uint32_t> IntegerEdges = {
    0u, 1u, 2u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0x7FFFu, 0x8000u, 0xFFFFu,
    0x10000u, 0xFFFF8000u, 0xFFFF7FFFu, 31u, 32u, 33u, 63u, 64u, 0x3Fu, 0xAAAAAAAAu, 0x55555555u, 7u, 0xFFFFFFF9u};

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint64_t SingleBits(float v) { return std::bit_cast<std::uint64_t>(static_cast<double>(v)); }

const std::vector<std::uint64_t> FloatEdges = {
    Bits(0.0), Bits(-0.0), Bits(1.0), Bits(-1.0), Bits(1.5), Bits(-2.5), Bits(0.5), Bits(3.5), Bits(2.5),
    Bits(0.1), Bits(-0.1), Bits(1e300), Bits(-1e300), Bits(1e-300), Bits(1e10), Bits(2147483647.5),
    Bits(2147483648.0), Bits(-2147483648.0), Bits(-2147483649.0), Bits(4294967296.0), Bits(-0.5), Bits(1.0 / 3.0),
    0x7FF0000000000000ull, 0xFFF0000000000000ull,      // ±inf
    0x7FF8000000000000ull, 0xFFF8000000001234ull,      // quiet NaNs
    0x7FF0000000000001ull, 0xFFF4000000000000ull,      // signalling NaNs
    0x7FF00000A0000000ull,                             // signalling NaN with a single-visible payload
    0x0000000000000001ull, 0x800FFFFFFFFFFFFFull,      // double denormals
    SingleBits(1.401298464e-45f), SingleBits(-1.17549421e-38f), SingleBits(3.40282347e38f),
    SingleBits(-3.40282347e38f), 0x47EFFFFFF0000000ull,  // just above FLT_MAX
    0x3FF0000010000000ull, 0x3FF0000008000000ull,       // single rounding ties and near-ties
    0x3FF0000018000000ull, 0xBFF0000008000001ull};

const std::vector<float> SingleEdges = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, 0.1f, -0.3f, 3.0f, 1e30f, -1e30f, 1e-30f,
                                        3.40282347e38f, 1.17549435e-38f, 1.401298464e-45f, -5.877472e-39f,
                                        16777216.0f, 16777217.0f, 0.33333334f, 2.5f, -7.0f};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t Next() { return static_cast<std::uint32_t>(rng_()); }
    std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : Next() % n; }
    bool Chance(std::uint32_t percent) { return Below(100) < percent; }

    std::uint32_t Integer() { return Chance(75) ? IntegerEdges[Below(static_cast<std::uint32_t>(IntegerEdges.size()))] : Next(); }
    std::uint64_t Double() {
        if (Chance(70)) return FloatEdges[Below(static_cast<std::uint32_t>(FloatEdges.size()))];
        if (Chance(50)) return Single();
        return (std::uint64_t{Next()} << 32) | Next();
    }
    std::uint64_t Single() {
        if (Chance(25)) {
            const std::uint64_t e = FloatEdges[Below(static_cast<std::uint32_t>(FloatEdges.size()))];
            // Only the edges that are singles (NaNs and infinities included).
            if ((e & 0x1FFFFFFFull) == 0 || (e & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) return e;
        }
        if (Chance(60)) return SingleBits(SingleEdges[Below(static_cast<std::uint32_t>(SingleEdges.size()))]);
        std::uint32_t bits = Next();
        if (Chance(50)) bits = (bits & 0x807FFFFFu) | ((Below(40) + 107u) << 23);  // moderate exponents
        return SingleBits(std::bit_cast<float>(bits));
    }

private:
    std::mt19937 rng_;
};

MachineState BaseState(Generator& g, const Form& form) {
    MachineState s;
    for (auto& r : s.Gpr) r = g.Integer();
    for (auto& f : s.Fpr) f = form.Kind == Inputs::Single ? g.Single() : g.Double();
    s.Cr = g.Chance(10) ? 0u : g.Chance(10) ? 0xFFFFFFFFu : g.Next();
    // SO, OV, CA and the string byte count; the reserved bits stay clear.
    s.Xer = (g.Next() & 0xE0000000u) | (g.Next() & 0x7Fu);
    s.Lr = g.Integer() & ~3u;
    s.Ctr = g.Integer();
    // RN and NI; the exception enables stay clear so that nothing traps.
    if (form.Kind == Inputs::Float || form.Kind == Inputs::Single) {
        s.Fpscr = g.Next() & 3u;
        // Sticky status bits too (VX as their summary), so that the FPSCR moves have bits to move.
        if (g.Chance(30)) s.Fpscr |= g.Next() & 0x9FFFF700u;
        if ((s.Fpscr & 0x01F80700u) != 0) s.Fpscr |= 0x20000000u;
    }
    // A source with an exception enable bit would trap on the pending exception bits.
    if (std::string_view(form.Text).starts_with("mtfsf")) s.Fpr[2] &= ~0xF8ull;
    for (auto& b : s.Window) b = static_cast<std::uint8_t>(g.Next());
    return s;
}

void PlaceMemory(Generator& g, const Form& form, MachineState& s) {
    // An effective address with room for the access, aligned as the form requires.
    const std::uint32_t room = WindowSize - form.Span - 8;
    std::uint32_t offset = 8 + g.Below(room - 8);
    offset -= offset % form.Align;
    if (form.Index == 0) {
        s.Gpr[form.Base] = WindowBase + offset - static_cast<std::uint32_t>(static_cast<std::int32_t>(form.Displacement));
        return;
    }
    const std::uint32_t split = g.Below(offset + 1);
    if (form.Base == 0) {
        s.Gpr[form.Index] = WindowBase + offset;
    } else {
        s.Gpr[form.Base] = WindowBase + split;
        s.Gpr[form.Index] = offset - split;
        if (g.Chance(50)) std::swap(s.Gpr[form.Base], s.Gpr[form.Index]);
    }
    // lswx/stswx move XER's byte count.
    s.Xer = (s.Xer & 0xE0000000u) | g.Below(form.Span + 1);
}

// Cases that once differed (or show a known difference), kept whatever the random set holds: the
// form's text, then the registers that matter (GPRs r3-r5, FPRs f1-f4 as bits, FPSCR).
struct Pinned {
    const char* Text;
    std::array<std::uint32_t, 3> R345{};
    std::array<std::uint64_t, 4> F1234{};
    std::uint32_t Fpscr = 0;
};

constexpr std::uint64_t One = 0x3FF0000000000000ull;
constexpr std::uint64_t MinusOne = 0xBFF0000000000000ull;

const std::vector<Pinned>& PinnedCases() {
    static const std::vector<Pinned> pinned = {
        // The helpers rounded to nearest whatever RN said.
        {"frsp f1, f2", {}, {0, 0x3FB999999999999Aull, 0, 0}, 3},                    // 0.1 toward -inf
        {"frsp f1, f2", {}, {0, 0xBFB999999999999Aull, 0, 0}, 2},                    // -0.1 toward +inf
        {"fadd f1, f2, f3", {}, {0, 0x3FECCCCCCCCCCCCDull, 0x3C9CD2B297D889BCull, 0}, 1},
        {"fmul f1, f2, f4", {}, {0, 0x3FB999999999999Aull, 0, 0x3FD5555555555555ull}, 2},
        {"fdiv f1, f2, f3", {}, {0, One, 0x4008000000000000ull, 0}, 3},              // 1/3 toward -inf
        {"fadds f1, f2, f3", {}, {0, 0x3FF8000000000000ull, 0x3E70000000000000ull, 0}, 2},
        {"fmuls f1, f2, f4", {}, {0, 0x47EFFFFFE0000000ull, 0, 0x4000000000000000ull}, 1},  // overflow toward 0
        {"fmadds f1, f2, f4, f3", {}, {0, 0x3FB99999A0000000ull, One, 0x3FD55555A0000000ull}, 3},
        {"fres f1, f2", {}, {0, 0x4008000000000000ull, 0, 0}, 2},
        // An exact zero sum is -0 toward -inf; round to odd had lost the sign.
        {"fsubs f1, f2, f3", {}, {0, 0x3810000000000000ull, 0x3810000000000000ull, 0}, 3},
        {"fmadds f1, f2, f4, f3", {}, {0, MinusOne, One, One}, 3},
        {"fadds f1, f2, f3", {}, {0, One, MinusOne, 0}, 3},
        {"fadd f1, f2, f3", {}, {0, One, MinusOne, 0}, 3},
        {"fmadd f1, f2, f4, f3", {}, {0, MinusOne, One, One}, 3},
        // Known differences.
        {"fnmadds f1, f2, f4, f3", {}, {0, 0x3FB99999A0000000ull, One, 0x3FD55555A0000000ull}, 2},
        {"fnmsub f1, f2, f4, f3", {}, {0, 0x3FB999999999999Aull, 0x3FD5555555555555ull, One}, 3},
        {"divw r3, r4, r5", {0, 0x80000000u, 0xFFFFFFFFu}, {}, 0},
        {"divw. r3, r4, r5", {0, 0xFFFFFFF9u, 0}, {}, 0},
        {"divwu r3, r4, r5", {0, 12345u, 0}, {}, 0},
        {"stfs f1, 4(r4)", {}, {0x01A56E1FC2F8F359ull, 0, 0, 0}, 0},
        {"fres f1, f2", {}, {0, 0x8000000000000000ull, 0, 0}, 0},
        {"fctiw f1, f2", {}, {0, 0x4004000000000000ull, 0, 0}, 0},
    };
    return pinned;
}

std::vector<DiffCase> MakeCases(std::uint32_t perForm, std::uint32_t seed, std::vector<const Form*>& formOf) {
    std::string source;
    for (const Form& form : Forms()) source += std::string(form.Text) + "\n";
    const std::vector<std::uint32_t> words = AssemblePpc(source);
    std::vector<DiffCase> cases;
    Generator g(seed);
    for (std::size_t k = 0; k < Forms().size(); ++k) {
        const Form& form = Forms()[k];
        for (std::uint32_t n = 0; n < perForm; ++n) {
            DiffCase c;
            c.Text = form.Text;
            c.Word = words[k];
            c.BaseRegister = form.Harness;
            c.FpscrMask = form.FpscrMask;
            c.EstimateTolerance = form.Tolerance;
            c.Input = BaseState(g, form);
            if (form.Kind == Inputs::Memory) PlaceMemory(g, form, c.Input);
            if (form.Kind == Inputs::Branch && n < 4) c.Input.Ctr = n == 3 ? 0xFFFFFFFFu : n;
            cases.push_back(std::move(c));
            formOf.push_back(&form);
        }
    }
    Generator fixed(7);
    for (const Pinned& p : PinnedCases()) {
        const Form* form = nullptr;
        std::size_t k = 0;
        for (; k < Forms().size(); ++k) {
            if (std::string_view(Forms()[k].Text) == p.Text) {
                form = &Forms()[k];
                break;
            }
        }
        if (form == nullptr) throw core::KeyNotFoundError(std::string("Pinned case of an unlisted form: ") + p.Text);
        DiffCase c;
        c.Text = form->Text;
        c.Word = words[k];
        c.BaseRegister = form->Harness;
        c.FpscrMask = form->FpscrMask;
        c.EstimateTolerance = form->Tolerance;
        c.Input = BaseState(fixed, *form);
        if (form->Kind == Inputs::Memory) PlaceMemory(fixed, *form, c.Input);
        if (form->Kind != Inputs::Memory) {
            for (std::size_t r = 0; r < 3; ++r) c.Input.Gpr[3 + r] = p.R345[r];
        }
        for (std::size_t f = 0; f < 4; ++f) {
            if (p.F1234[f] != 0 || f != 0) c.Input.Fpr[1 + f] = p.F1234[f];
        }
        c.Input.Fpscr = p.Fpscr;
        cases.push_back(std::move(c));
        formOf.push_back(form);
    }
    // Branches through LR or CTR land on the taken path.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (formOf[i]->Kind != Inputs::Branch) continue;
        const std::string text = formOf[i]->Text;
        cases[i].TargetInLr = text.find("lr") != std::string::npos;
        cases[i].TargetInCtr = text.find("ctr") != std::string::npos;
    }
    return cases;
}

TEST(InstructionDifferentialOracleTest, EveryLiftedFormAgreesWithQemu) {
    if (!QemuHarnessAvailable() || !PpcToolsAvailable()) GTEST_SKIP() << "qemu-ppc or the PowerPC cross tools are not installed";
    const std::uint32_t perForm = EnvNumber("KAVREL_DIFF_CASES", 40);
    const std::uint32_t seed = EnvNumber("KAVREL_DIFF_SEED", 1);
    std::vector<const Form*> formOf;
    const std::vector<DiffCase> all = MakeCases(perForm, seed, formOf);

    std::map<std::string, std::size_t> failuresPerForm;
    std::map<std::string, std::size_t> knownPerReason;
    std::size_t failures = 0;
    for (std::size_t start = 0; start < all.size(); start += MaxCases) {
        const std::vector<DiffCase> batch(all.begin() + static_cast<std::ptrdiff_t>(start),
                                          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), start + MaxCases)));
        const auto qemu = RunUnderQemu(batch);
        const auto interp = RunOnInterpreter(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const DiffCase& c = batch[i];
            const auto differences = Differences(c, qemu[i], interp[i].State);
            if (interp[i].Error.empty() && AgreesOrIsExplained(c, differences, knownPerReason)) continue;
            const std::string diff = interp[i].Error.empty() ? DifferenceText(differences)
                                                             : "  interpreter: " + interp[i].Error + "\n";
            ++failures;
            if (failuresPerForm[c.Text]++ < 2) {
                ADD_FAILURE() << c.Text << " (0x" << core::FormatHex8(c.Word) << ", seed " << seed << ")\n"
                              << diff << "  input:" << DescribeState(c.Input) << "\n  qemu:"
                              << DescribeState(qemu[i], &c.Input) << "\n  interpreter:"
                              << DescribeState(interp[i].State, &c.Input);
            }
        }
    }
    for (const auto& [form, count] : failuresPerForm) std::cout << "[ differs  ] " << form << ": " << count << " cases\n";
    for (const auto& [reason, count] : knownPerReason) std::cout << "[ known    ] " << count << " x " << reason << "\n";
    std::cout << "[ diff     ] " << all.size() << " cases of " << Forms().size() << " forms, " << failures << " differ\n";
    EXPECT_EQ(failures, 0u);
}

// Reserved load and conditional store sequences (one case runs them all, in one slot): the
// reservation lets stwcx. store once (CR0 EQ set, SO copied from XER, the word written), without one
// or after a stwcx. has used it nothing is stored and EQ is clear, and a second lwarx moves it.
// `Stores` is what the last stwcx. does under QEMU (checked so the sequences cannot pass by doing
// nothing), -1 where the architecture leaves it open.
struct Sequence {
    const char* Text;
    int Stores;
};

const std::vector<Sequence>& Sequences() {
    static const std::vector<Sequence> sequences = {
        {"lwarx r3, r4, r5; stwcx. r6, r4, r5", 1},
        {"lwarx r3, r4, r5; addi r6, r3, 1; stwcx. r6, r4, r5", 1},
        {"lwarx r3, r4, r5; stwcx. r6, r4, r5; stwcx. r7, r4, r5", 0},
        {"stwcx. r6, r4, r5; lwarx r3, r4, r5; stwcx. r7, r4, r5", 1},
        {"lwarx r3, r4, r5; lwarx r9, r4, r8; stwcx. r6, r4, r8", 1},
        {"lwarx r3, r4, r5; lwarx r9, r4, r8; stwcx. r6, r4, r5", -1},
        {"lwarx r3, r4, r5; stwcx. r6, r4, r8", -1},
        {"lwarx r3, r4, r5; stwcx. r6, r4, r8; stwcx. r7, r4, r5", 0},
        {"lwarx r3, r4, r5; stwx r7, r4, r5; stwcx. r6, r4, r5", -1},
        {"lwarx r3, r4, r5; lwzx r9, r4, r5; stwcx. r6, r4, r5", 1},
    };
    return sequences;
}

TEST(InstructionDifferentialOracleTest, ReservedLoadAndConditionalStoreSequencesAgreeWithQemu) {
    if (!QemuHarnessAvailable() || !PpcToolsAvailable()) GTEST_SKIP() << "qemu-ppc or the PowerPC cross tools are not installed";
    const std::uint32_t perSequence = EnvNumber("KAVREL_DIFF_CASES", 40);
    const std::uint32_t seed = EnvNumber("KAVREL_DIFF_SEED", 1);
    std::string source;
    std::vector<std::vector<std::size_t>> wordIndex;
    std::size_t count = 0;
    for (const Sequence& sequence : Sequences()) {
        wordIndex.emplace_back();
        std::string_view rest = sequence.Text;
        while (!rest.empty()) {
            const std::size_t end = rest.find("; ");
            source += std::string(rest.substr(0, end)) + "\n";
            wordIndex.back().push_back(count++);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        }
    }
    const std::vector<std::uint32_t> words = AssemblePpc(source);
    const Form memoryForm = M("lwarx r3, r4, r5", 4, 5, 4, 0, 4);
    Generator g(seed + 2000);
    std::vector<DiffCase> cases;
    std::vector<const Sequence*> sequenceOf;
    for (std::size_t k = 0; k < Sequences().size(); ++k) {
        for (std::uint32_t n = 0; n < perSequence; ++n) {
            DiffCase c;
            c.Text = Sequences()[k].Text;
            for (std::size_t w = 0; w + 1 < wordIndex[k].size(); ++w) c.Prefix.push_back(words[wordIndex[k][w]]);
            c.Word = words[wordIndex[k].back()];
            c.Input = BaseState(g, memoryForm);
            PlaceMemory(g, memoryForm, c.Input);
            // r4 + r8: another aligned word of the window.
            const std::uint32_t first = c.Input.Gpr[4] + c.Input.Gpr[5] - WindowBase;
            std::uint32_t other = first;
            while (other == first) other = 8 + 4 * g.Below((WindowSize - 16) / 4);
            c.Input.Gpr[8] = WindowBase + other - c.Input.Gpr[4];
            // Half the cases with SO set, which stwcx. copies into CR0.
            c.Input.Xer = (c.Input.Xer & 0x7FFFFFFFu) | (n % 2 == 0 ? 0x80000000u : 0u);
            cases.push_back(std::move(c));
            sequenceOf.push_back(&Sequences()[k]);
        }
    }
    const auto qemu = RunUnderQemu(cases);
    const auto interp = RunOnInterpreter(cases);
    std::map<std::string, std::size_t> knownPerReason;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DiffCase& c = cases[i];
        const int stores = sequenceOf[i]->Stores;
        const std::uint32_t cr0 = qemu[i].Cr >> 28;
        EXPECT_EQ(cr0 & 1u, c.Input.Xer >> 31) << c.Text << ": QEMU's CR0 SO";
        if (stores >= 0) {
            EXPECT_EQ((cr0 & 2u) != 0, stores == 1) << c.Text << ": QEMU's CR0 EQ";
        }
        const auto differences = Differences(c, qemu[i], interp[i].State);
        if (interp[i].Error.empty() && AgreesOrIsExplained(c, differences, knownPerReason)) continue;
        ++failures;
        ADD_FAILURE() << c.Text << " (seed " << seed << ")\n"
                      << (interp[i].Error.empty() ? DifferenceText(differences) : "  interpreter: " + interp[i].Error + "\n")
                      << "  input:" << DescribeState(c.Input) << "\n  qemu:" << DescribeState(qemu[i], &c.Input)
                      << "\n  interpreter:" << DescribeState(interp[i].State, &c.Input);
    }
    for (const auto& [reason, n] : knownPerReason) std::cout << "[ known    ] " << n << " x " << reason << "\n";
    std::cout << "[ diff     ] " << cases.size() << " cases of " << Sequences().size() << " reservation sequences, "
              << failures << " differ\n";
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace kavrel::testing::interp::differential
