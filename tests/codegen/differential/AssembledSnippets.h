#pragma once

// Small functions written in PowerPC assembly (assembled with the fixture's GNU as), for the
// memory and call forms the guest fixture program has in no convenient shape: every load and
// store width and byte order, indexed and update forms, string and multiple transfers, dcbz and
// stfiwx, with a base known to the emitter and with one it cannot know; and every call shape
// (direct, through CTR, through LR, tail calls by b and by bctr, calls of the fixture's
// save/restore runs with r11 on the stack frame and elsewhere).
//
// They sit one per slot in an image of their own at AssembledBase; the generator emits them
// next to the fixture's units and the differential runs them against the interpreter. A new
// snippet also needs its "<address>.cpp" unit listed in this folder's CMakeLists.txt.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/image/ProgramImage.h"
#include "core/Text.h"
#include "support/GuestFixture.h"
#include "support/PpcAssembler.h"

namespace kavrel::testing::codegen {

inline constexpr std::uint32_t AssembledBase = 0x80F10000u;
inline constexpr std::uint32_t AssembledSlotSize = 0x200u;

struct AssembledSnippet {
    std::string Name;
    std::uint32_t Address = 0;
};

struct AssembledSnippetSet {
    std::uint32_t Base = AssembledBase;
    std::vector<AssembledSnippet> Snippets;
    std::shared_ptr<const core::image::ProgramImage> Image;
    // The snippets' entries and the fixture's (so branches to either are calls, never jumps).
    std::unordered_set<std::uint32_t> KnownEntries;

    bool Contains(std::uint32_t address) const {
        return address >= Base && address - Base < Snippets.size() * AssembledSlotSize;
    }
};

namespace assembled_detail {

inline std::string Hex(std::uint32_t value) { return "0x" + core::FormatHex8(value); }

// "lis rN, hi; ori rN, rN, lo" for an absolute address.
inline std::string LoadAddress(const char* reg, std::uint32_t address) {
    return std::string("    lis ") + reg + ", " + Hex(address >> 16) + "\n    ori " + reg + ", " + reg + ", " +
           Hex(address & 0xFFFFu) + "\n";
}

// A branch target written relative to the image's first word ("start"), so that the assembler
// resolves it as the displacement it has at the snippet's real address.
inline std::string Target(std::uint32_t address) {
    const std::int64_t delta = static_cast<std::int64_t>(address) - static_cast<std::int64_t>(AssembledBase);
    return delta < 0 ? "start-" + Hex(static_cast<std::uint32_t>(-delta)) : "start+" + Hex(static_cast<std::uint32_t>(delta));
}

// Every integer access form through the base in r9 (index in r10); update forms move r9.
inline std::string IntegerAccesses() {
    return R"(    lbz r3, 1(r9)
    lhz r4, 2(r9)
    lha r5, 6(r9)
    lwz r6, 8(r9)
    stb r4, 0x41(r9)
    sth r5, 0x42(r9)
    stw r6, 0x44(r9)
    li r10, 12
    lbzx r7, r9, r10
    lhzx r8, r9, r10
    lhax r11, r9, r10
    lwzx r12, r9, r10
    addi r10, r10, 0x40
    stbx r6, r9, r10
    addi r10, r10, 2
    sthx r6, r9, r10
    addi r10, r10, 2
    stwx r6, r9, r10
    lhbrx r14, r9, r10
    lwbrx r15, r9, r10
    addi r10, r10, 8
    sthbrx r5, r9, r10
    addi r10, r10, 4
    stwbrx r6, r9, r10
    lbzu r16, 0x11(r9)
    lhzu r17, 0x11(r9)
    lhau r18, 2(r9)
    lwzu r19, 4(r9)
    stbu r19, 0x23(r9)
    sthu r18, 1(r9)
    stwu r17, 2(r9)
    li r10, 6
    lbzux r20, r9, r10
    lhzux r21, r9, r10
    lhaux r22, r9, r10
    lwzux r23, r9, r10
    stbux r23, r9, r10
    sthux r22, r9, r10
    stwux r21, r9, r10
    blr
)";
}

// Inexact double operations in the current rounding mode (f20 = 1, f21 = 3, f22 = 1/3 from the
// entry's mode), each result stored from `offset` of r9. After the fourth block (toward +inf) f30
// holds fctiw(-2/3) = 0, so mtfsf 1 from it clears RN.
inline std::string RoundingBlock(std::uint32_t offset) {
    static const char* const ops[] = {
        "fdiv f23, f20, f21", "fadd f24, f23, f20", "fsub f25, f23, f20",  "fmul f26, f23, f23",
        "fmadd f27, f23, f21, f22", "frsp f28, f23", "fctiw f29, f24", "fctiw f30, f25",
        "fadd f31, f1, f23", "fsqrt f18, f21"};
    static const char* const results[] = {"f23", "f24", "f25", "f26", "f27", "f28", "f29", "f30", "f31", "f18"};
    std::string text;
    for (const char* op : ops) text += std::string("    ") + op + "\n";
    for (std::uint32_t i = 0; i < 10; ++i) text += std::string("    stfd ") + results[i] + ", " + Hex(offset + 8 * i) + "(r9)\n";
    return text;
}

// Inexact single operations on singles in the current rounding mode (f20 = 1, f21 = 3, f28 = 1/3
// rounded to single in the mode), each result stored from `offset` of r9 (0x28 bytes). f30 ends as
// in RoundingBlock, so mtfsf 1 from it after the fourth block clears RN.
inline std::string SingleRoundingBlock(std::uint32_t offset) {
    static const char* const ops[] = {"fdiv f23, f20, f21",  "fsub f25, f23, f20",  "fctiw f30, f25",
                                      "frsp f28, f23",       "fdivs f17, f20, f21", "fadds f16, f28, f20",
                                      "fmuls f15, f28, f28", "fmadds f14, f28, f21, f28"};
    static const char* const results[] = {"f28", "f17", "f16", "f15", "f14"};
    std::string text;
    for (const char* op : ops) text += std::string("    ") + op + "\n";
    for (std::uint32_t i = 0; i < 5; ++i) text += std::string("    stfd ") + results[i] + ", " + Hex(offset + 8 * i) + "(r9)\n";
    return text;
}

// One compare form into every CR field, from five operand pairs that give less, greater, equal
// and unordered (a quiet NaN) in each slot: five rounds of eight compares, field k taking pair
// (k + round) % 5 so that the fields of one round hold different results, each round's CR stored
// from 0x40 of r9. Paired operands are built with psq_l under a float gqr0, scalar ones with lfs.
inline std::string CompareIntoEveryField(const char* mnemonic, std::uint32_t data, bool paired) {
    std::string text = LoadAddress("r9", data) + R"(    li r0, 0
    mtspr 912, r0
    lis r10, 0x3F80
    stw r10, 0(r9)
    stw r10, 16(r9)
    lis r10, 0x4040
    stw r10, 4(r9)
    stw r10, 12(r9)
    lis r10, 0x4000
    stw r10, 8(r9)
    stw r10, 28(r9)
    lis r10, 0x7FC0
    stw r10, 20(r9)
    stw r10, 24(r9)
)";
    // Paired: f20 = (1, 3), f21 = (2, 3), f22 = (1, NaN), f23 = (NaN, 2); scalar: 1, 2, NaN.
    static const char* const pairedPairs[5][2] = {{"f20", "f21"}, {"f21", "f20"}, {"f22", "f20"}, {"f21", "f23"}, {"f23", "f21"}};
    static const char* const scalarPairs[5][2] = {{"f24", "f25"}, {"f25", "f24"}, {"f24", "f24"}, {"f24", "f26"}, {"f26", "f25"}};
    text += paired ? "    psq_l f20, 0(r9), 0, 0\n    psq_l f21, 8(r9), 0, 0\n    psq_l f22, 16(r9), 0, 0\n"
                     "    psq_l f23, 24(r9), 0, 0\n"
                   : "    lfs f24, 0(r9)\n    lfs f25, 8(r9)\n    lfs f26, 20(r9)\n";
    const auto& pairs = paired ? pairedPairs : scalarPairs;
    for (std::uint32_t round = 0; round < 5; ++round) {
        for (std::uint32_t field = 0; field < 8; ++field) {
            const auto& pair = pairs[(field + round) % 5];
            text += std::string("    ") + mnemonic + " cr" + std::to_string(field) + ", " + pair[0] + ", " + pair[1] + "\n";
        }
        text += "    mfcr r0\n    stw r0, " + Hex(0x40 + 4 * round) + "(r9)\n";
    }
    return text + "    blr\n";
}

inline std::vector<std::pair<std::string, std::string>> SnippetSources() {
    const GuestFixture& fixture = GuestFixture::Get();
    const auto at = [](std::uint32_t slot) { return AssembledBase + slot * AssembledSlotSize; };
    const auto thunk = [&fixture](const char* name) { return Target(fixture.Symbol(name).Address); };
    // Slots of the callees the call shapes reach.
    constexpr std::uint32_t CalleeSlot = 5;
    const std::string callee = Target(at(CalleeSlot));
    const std::string frameIn = "    mflr r0\n    stw r0, 4(r1)\n    stwu r1, -32(r1)\n";
    const std::string frameOut = "    addi r1, r1, 32\n    lwz r0, 4(r1)\n    mtlr r0\n    blr\n";
    std::vector<std::pair<std::string, std::string>> list;
    // 0: a base the emitter knows (a constant address in RAM: stores are proven RAM stores).
    list.emplace_back("mem_int_known_base", LoadAddress("r9", 0x80015800u) + IntegerAccesses());
    // 1: a base from an argument (the emitter cannot know it).
    list.emplace_back("mem_int_argument_base", "    mr r9, r4\n" + IntegerAccesses());
    // 2: floats; lfs of arbitrary memory words and of a signalling NaN and a denormal single (both
    // kept exactly), stfs of arbitrary doubles (overflow, underflow, NaN payloads), 8-byte stores
    // whose high word is not zero (fctiw/fctiwz results), stfiwx.
    list.emplace_back("mem_float", LoadAddress("r9", 0x80015A00u) + R"(    lfs f3, 0(r9)
    lfd f4, 8(r9)
    stfs f1, 0x40(r9)
    stfd f2, 0x48(r9)
    li r10, 0x20
    lfsx f5, r9, r10
    lfdx f6, r9, r10
    addi r10, r10, 0x30
    stfsx f5, r9, r10
    addi r10, r10, 8
    stfdx f6, r9, r10
    fctiwz f10, f1
    stfd f10, 0x80(r9)
    addi r10, r10, 0x40
    stfiwx f10, r9, r10
    fctiw f11, f2
    stfd f11, 0x90(r9)
    lfsu f7, 0x18(r9)
    lfdu f8, 0x8(r9)
    stfsu f7, 0xA0(r9)
    stfdu f8, 0x8(r9)
    li r10, 0x10
    lfsux f9, r9, r10
    lfdux f12, r9, r10
    stfsux f3, r9, r10
    stfdux f4, r9, r10
    lis r0, 0x7F80
    ori r0, r0, 1
    stw r0, 0xC0(r9)
    lfs f14, 0xC0(r9)
    stfd f14, 0xC8(r9)
    stfs f14, 0xD0(r9)
    li r0, 1
    stw r0, 0xD4(r9)
    lfs f15, 0xD4(r9)
    stfs f15, 0xD8(r9)
    stfd f15, 0xE0(r9)
    stfs f4, 0xE8(r9)
    stfs f6, 0xEC(r9)
    stfs f8, 0xF0(r9)
    blr
)");
    // 3: string and multiple transfers (counts from the instruction and from XER), dcbz.
    list.emplace_back("mem_string_multiple_dcbz", LoadAddress("r9", 0x80015C00u) + R"(    addi r8, r9, 0x100
    lswi r5, r9, 7
    li r0, 10
    mtxer r0
    li r10, 0x11
    lswx r20, r9, r10
    stswi r5, r8, 7
    li r10, 0x21
    stswx r20, r8, r10
    li r0, 3
    mtxer r0
    li r10, 0x31
    stswx r5, r8, r10
    lmw r27, 0x40(r9)
    stmw r26, 0x60(r8)
    li r10, 0x83
    dcbz r9, r10
    blr
)");
    // 4: a direct call.
    list.emplace_back("call_direct", frameIn + "    bl " + callee + "\n    addi r3, r3, 1\n" + frameOut);
    // 5: the callee of the call shapes: leaves a mark in memory and in r3 (and moves r12).
    list.emplace_back("call_callee", LoadAddress("r12", 0x80015E00u) + R"(    lwz r0, 0(r12)
    add r3, r3, r4
    add r0, r0, r3
    stwu r0, 4(r12)
    blr
)");
    // 6: a call through CTR.
    list.emplace_back("call_through_ctr",
                      frameIn + LoadAddress("r12", at(CalleeSlot)) + "    mtctr r12\n    bctrl\n    addi r3, r3, 2\n" + frameOut);
    // 7: a call through LR.
    list.emplace_back("call_through_lr",
                      frameIn + LoadAddress("r12", at(CalleeSlot)) + "    mtlr r12\n    blrl\n    addi r3, r3, 3\n" + frameOut);
    // 8: a tail call by b.
    list.emplace_back("tail_call_b", "    addi r3, r3, 5\n    b " + callee + "\n");
    // 9: a tail call through CTR.
    list.emplace_back("tail_call_bctr", LoadAddress("r12", at(CalleeSlot)) + "    mtctr r12\n    addi r4, r4, 7\n    bctr\n");
    // 10: save/restore runs with r11 at the frame's top (resolved once).
    list.emplace_back("thunks_on_frame", "    stwu r1, -96(r1)\n    mflr r0\n    stw r0, 100(r1)\n    addi r11, r1, 96\n    bl " +
                                             thunk("_save_fpr_30") + "\n    addi r11, r1, 80\n    bl " + thunk("_save_gpr_27") +
                                             R"(
    li r27, 27
    li r28, 28
    add r29, r3, r4
    mr r30, r5
    li r31, -1
    fadd f30, f1, f2
    fmr f31, f3
    stw r29, 8(r1)
    stfd f30, 16(r1)
    addi r11, r1, 80
    bl )" + thunk("_rest_gpr_27") + "\n    addi r11, r1, 96\n    bl " + thunk("_rest_fpr_30") +
                                             "\n    lwz r0, 100(r1)\n    mtlr r0\n    addi r1, r1, 96\n    blr\n");
    // 11: the same runs with r11 pointing elsewhere (flat accesses, also of RAM outside the frame).
    list.emplace_back("thunks_off_frame", frameIn + LoadAddress("r11", 0x80016000u) + "    bl " + thunk("_save_gpr_29") +
                                              "\n    mr r11, r6\n    bl " + thunk("_rest_gpr_30") + "\n" +
                                              LoadAddress("r11", 0x80016100u) + "    bl " + thunk("_save_fpr_31") +
                                              "\n    bl " + thunk("_rest_fpr_31") + "\n" + frameOut);
    // 12: the stack forms (addresses the stack facts resolve): every width, multiple transfers, and
    // the fctiwz round trip through a stack slot whose low word is read back.
    list.emplace_back("mem_stack", R"(    stwu r1, -64(r1)
    stmw r27, 44(r1)
    stb r3, 8(r1)
    sth r4, 10(r1)
    stw r5, 12(r1)
    stfs f1, 16(r1)
    stfd f2, 24(r1)
    lbz r6, 11(r1)
    lha r7, 8(r1)
    lhz r8, 12(r1)
    lwz r9, 8(r1)
    lfs f3, 24(r1)
    lfd f4, 16(r1)
    li r10, 12
    lhbrx r11, r1, r10
    stwbrx r9, r1, r10
    lwz r12, 12(r1)
    fctiwz f0, f1
    stfd f0, 32(r1)
    lwz r3, 36(r1)
    li r27, 7
    lmw r27, 44(r1)
    addi r1, r1, 64
    blr
)");
    // 13: stores of FPRs that hold paired singles (single stores take the first slot, double
    // stores the first slot as a double, stfiwx its low word).
    list.emplace_back("mem_paired_sources", LoadAddress("r9", 0x80016200u) + R"(    ps_add f5, f1, f2
    ps_merge10 f6, f2, f3
    stfs f5, 0(r9)
    stfd f5, 8(r9)
    li r10, 0x10
    stfsx f6, r9, r10
    addi r10, r10, 8
    stfdx f6, r9, r10
    addi r10, r10, 8
    stfiwx f5, r9, r10
    stfsu f6, 0x20(r9)
    stfdu f5, 8(r9)
    ps_mr f7, f6
    stfd f7, 8(r9)
    fctiwz f8, f6
    stfd f8, 0x10(r9)
    fadd f9, f5, f6
    stfd f9, 0x18(r9)
    fmr f10, f5
    stfd f10, 0x20(r9)
    frsp f11, f6
    stfs f11, 0x28(r9)
    fneg f12, f5
    stfd f12, 0x30(r9)
    blr
)");
    // 14: string stores whose byte count comes from the caller's XER (any count up to 127,
    // wrapping from r31 to r0).
    list.emplace_back("mem_string_caller_count", LoadAddress("r8", 0x80016400u) + R"(    li r10, 0x13
    stswx r5, r8, r10
    lswi r29, r8, 12
    blr
)");
    // 15: a call with FPRs holding pairs around it, as the ABI has them: f1 and f2 are arguments
    // the callee reads as doubles, f1 comes back as a double, and f14 (non-volatile, untouched by
    // the callee) still holds its pair afterwards.
    list.emplace_back("call_with_paired_fprs", frameIn + LoadAddress("r9", 0x80016600u) + R"(    ps_add f1, f4, f5
    ps_merge10 f2, f4, f5
    ps_merge01 f14, f5, f4
    bl )" + Target(at(16)) + R"(
    stfs f1, 0(r9)
    stfd f1, 8(r9)
    stfd f14, 0x10(r9)
    psq_st f14, 0x18(r9), 0, 0
    ps_add f15, f14, f14
    psq_st f15, 0x20(r9), 0, 0
)" + frameOut);
    // 16: its callee.
    list.emplace_back("callee_of_paired", R"(    fadd f1, f1, f2
    fmr f2, f6
    blr
)");
    // 17: conditional calls: direct (bltl), through CTR (bgectrl) and through LR (bnelrl), and a
    // conditional return.
    list.emplace_back("call_conditional", frameIn + R"(    cmpwi r3, 5
    bltl )" + callee + R"(
    cmplwi cr7, r4, 100
)" + LoadAddress("r12", at(CalleeSlot)) + R"(    mtctr r12
    bgectrl cr7
    cmpwi cr1, r3, 0
)" + LoadAddress("r12", at(CalleeSlot)) + R"(    mtlr r12
    bnelrl cr1
    addi r3, r3, 1
    addi r1, r1, 32
    lwz r0, 4(r1)
    mtlr r0
    cmpwi r5, 0
    beqlr
    addi r3, r3, 1
    blr
)");
    // 18: conditional tail calls: by a conditional branch and through CTR (bnectr).
    list.emplace_back("tail_call_conditional", LoadAddress("r12", at(CalleeSlot)) + R"(    cmpwi r3, 3
    beq )" + callee + R"(
    mtctr r12
    cmplwi r4, 10
    bltctr
    addi r3, r3, 9
    blr
)");
    // 19: reserved load and conditional store, and stores to the write-gather pipe through an
    // address the emitter cannot know (it comes from memory).
    list.emplace_back("mem_reserved_and_unknown_pipe", LoadAddress("r9", 0x80016800u) + LoadAddress("r10", 0xCC008000u) + R"(    lwarx r3, 0, r9
    addi r3, r3, 1
    stwcx. r3, 0, r9
    mfcr r5
    stw r10, 8(r9)
    lwz r4, 8(r9)
    stw r3, 0(r4)
    sth r3, 0(r4)
    stb r3, 0(r4)
    stfs f1, 0(r4)
    blr
)");
    // 20: float accesses through a base from an argument.
    list.emplace_back("mem_float_argument_base", R"(    lfs f13, 4(r4)
    stfd f13, 0x10(r4)
    lfd f12, 8(r4)
    stfs f12, 0x18(r4)
    stfsu f13, 0x20(r4)
    blr
)");
    // 21: dcbz and a full string load through a base from an argument.
    list.emplace_back("mem_string_dcbz_argument_base", R"(    dcbz 0, r4
    lswi r12, r4, 32
    blr
)");
    // 22: update stores of the base register itself (the old base is stored, then it moves).
    list.emplace_back("mem_update_stores_of_the_base", LoadAddress("r9", 0x80016C00u) + R"(    stwu r9, 8(r9)
    stbu r9, 1(r9)
    sthu r9, 2(r9)
    li r10, 4
    stwux r9, r9, r10
    stbux r9, r9, r10
    sthux r9, r9, r10
    mr r8, r4
    stwu r8, 4(r8)
    blr
)");
    // 23: loads and stores at known hardware-register addresses (checked loads, unproven stores),
    // reached only when r3 holds a value no state gives it: the forms compile with both compilers
    // and the run that skips them matches.
    list.emplace_back("mem_hardware_window", R"(    cmpwi r3, 12345
    bne 1f
    lis r9, 0xCC00
    lbz r5, 0x3001(r9)
    lhz r6, 0x3002(r9)
    lwz r7, 0x3004(r9)
    stw r7, 0x3008(r9)
    sth r6, 0x300C(r9)
    stb r5, 0x300E(r9)
1:  addi r3, r3, 1
    blr
)");
    // 24: double arithmetic with inexact results (from 1/3, made in the snippet, and from the
    // state's f1) in the entry's rounding mode, then after each FPSCR write that moves RN: mtfsfi
    // (RN 1), mtfsb1 (RN 3), mtfsb0 (RN 2) and mtfsf from an fctiw image (RN 0).
    list.emplace_back("float_rounding_modes", LoadAddress("r9", 0x80017000u) + R"(    lis r10, 0x3FF0
    li r0, 0
    stw r10, 0(r9)
    stw r0, 4(r9)
    lis r10, 0x4008
    stw r10, 8(r9)
    stw r0, 12(r9)
    lfd f20, 0(r9)
    lfd f21, 8(r9)
    fdiv f22, f20, f21
)" + RoundingBlock(0x10) + "    mtfsfi 7, 1\n" + RoundingBlock(0x60) + "    mtfsb1 30\n" + RoundingBlock(0xB0) +
                                                    "    mtfsb0 31\n" + RoundingBlock(0x100) + "    mtfsf 1, f30\n" +
                                                    RoundingBlock(0x150) + "    blr\n");
    // 25: single arithmetic the same way: the runtime's single helpers keep their own copy of RN
    // beside the host's mode, so each FPSCR write must move both.
    list.emplace_back("single_rounding_modes", LoadAddress("r9", 0x80017200u) + R"(    lis r10, 0x3FF0
    li r0, 0
    stw r10, 0(r9)
    stw r0, 4(r9)
    lis r10, 0x4008
    stw r10, 8(r9)
    stw r0, 12(r9)
    lfd f20, 0(r9)
    lfd f21, 8(r9)
)" + SingleRoundingBlock(0x10) + "    mtfsfi 7, 1\n" + SingleRoundingBlock(0x38) + "    mtfsb1 30\n" +
                                                     SingleRoundingBlock(0x60) + "    mtfsb0 31\n" + SingleRoundingBlock(0x88) +
                                                     "    mtfsf 1, f30\n" + SingleRoundingBlock(0xB0) + "    blr\n");
    // 26-31: every paired and scalar float compare into every CR field.
    const char* const compares[] = {"ps_cmpu0", "ps_cmpo0", "ps_cmpu1", "ps_cmpo1", "fcmpu", "fcmpo"};
    for (std::uint32_t k = 0; k < 6; ++k) {
        list.emplace_back(std::string("compare_fields_") + compares[k],
                          CompareIntoEveryField(compares[k], 0x80017400u + 0x80 * k, k < 4));
    }
    // 32: quantised accesses of gqr2 after a call whose callee makes a system call, which may
    // switch gqr2 (the differential's hook turns it from unsigned to signed bytes): the caller
    // must not keep the value it set before the call.
    list.emplace_back("gqr_after_callee_system_call", frameIn + LoadAddress("r9", 0x80017800u) + R"(    lis r0, 4
    ori r0, r0, 4
    mtspr 914, r0
    li r10, -128
    sth r10, 0(r9)
    bl )" + Target(at(33)) + R"(
    psq_l f1, 0(r9), 0, 2
    psq_st f1, 8(r9), 0, 2
    stfs f1, 16(r9)
)" + frameOut);
    // 33: its callee, whose only action is the system call.
    list.emplace_back("system_call_only", "    sc\n    blr\n");
    // 34: one call site through CTR that reaches a callee returning a pair in f1 (even r3) or one
    // returning a scalar (odd r3); the caller reads f1 as a double and as a single.
    list.emplace_back("call_through_pointer_float_result", frameIn + LoadAddress("r12", at(35)) + R"(    andi. r0, r3, 1
    beq 1f
)" + LoadAddress("r12", at(36)) + R"(1:  mtctr r12
    bctrl
)" + LoadAddress("r9", 0x80017940u) + R"(    stfd f1, 0(r9)
    stfs f1, 8(r9)
    fadd f2, f1, f1
    stfd f2, 16(r9)
)" + frameOut);
    // 35: returns (410, 7) in f1, loaded as a pair.
    list.emplace_back("returns_paired", LoadAddress("r9", 0x80017900u) + R"(    li r0, 0
    mtspr 912, r0
    lis r10, 0x43CD
    stw r10, 0(r9)
    lis r10, 0x40E0
    stw r10, 4(r9)
    psq_l f1, 0(r9), 0, 0
    blr
)");
    // 36: returns 410 in f1 as a double.
    list.emplace_back("returns_scalar", LoadAddress("r9", 0x80017900u) + R"(    lis r10, 0x43CD
    stw r10, 0(r9)
    lfs f1, 0(r9)
    blr
)");
    // 37: the paired callee called directly.
    list.emplace_back("call_direct_float_result", frameIn + "    bl " + Target(at(35)) + "\n" + LoadAddress("r9", 0x80017960u) +
                                                      "    stfd f1, 0(r9)\n    fadd f2, f1, f1\n    stfd f2, 8(r9)\n" + frameOut);
    return list;
}

}  // namespace assembled_detail

// Named sources (name, assembly), one per slot from `base`. Branches written with Target() reach
// their targets only in the set at AssembledBase.
inline AssembledSnippetSet AssembleSnippetSet(std::uint32_t base,
                                              const std::vector<std::pair<std::string, std::string>>& sources) {
    AssembledSnippetSet result;
    result.Base = base;
    std::string source = "start:\n";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto slot = static_cast<std::uint32_t>(i) * AssembledSlotSize;
        source += "    .org " + assembled_detail::Hex(slot) + "\n" + sources[i].second;
        result.Snippets.push_back({sources[i].first, base + slot});
    }
    const std::vector<std::uint32_t> words = AssemblePpc(source);
    std::vector<std::uint8_t> bytes(sources.size() * AssembledSlotSize, 0);
    for (std::size_t i = 0; i < words.size() && 4 * i + 3 < bytes.size(); ++i) {
        for (std::size_t k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * k));
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    result.Image = std::make_shared<const core::image::ProgramImage>(std::move(bytes), "", base,
                                                                     core::image::AddressRange{base, base + size});
    for (const auto& snippet : result.Snippets) result.KnownEntries.insert(snippet.Address);
    for (const auto& function : GuestFixture::Get().FunctionMap()) result.KnownEntries.insert(function.Address);
    return result;
}

inline const AssembledSnippetSet& AssembledSnippets() {
    static const AssembledSnippetSet set = AssembleSnippetSet(AssembledBase, assembled_detail::SnippetSources());
    return set;
}

}  // namespace kavrel::testing::codegen
