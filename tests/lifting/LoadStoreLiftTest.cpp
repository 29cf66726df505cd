// Loads and stores: displacement, indexed and update forms, their fallback aliases, the zero-base
// rules, the update ordering and the invalid-form errors.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/Errors.h"
#include "core/lifting/LiftLoadStore.h"
#include "lifting/FamilyLiftTestSupport.h"

namespace kavrel::testing::lift {
namespace {

using core::lifting::ParseDisplacement;
using core::lifting::PpcLifter;
namespace d = core::disassembly;

// Rows pair assembler source with the expected records, joined by "; ". With base r0, the address
// goes into a temporary named after the loaded or stored register plus "_ea", holding the
// displacement, and is accessed at +0. Any other base is accessed directly as [base+displacement],
// e.g. 0x7FFE as +32766 and -0x8000 as -32768. Halfword-algebraic loads sign-extend by shifting
// left 16 and then arithmetically right 16.
TEST(LoadStoreLiftTest, DisplacementForms) {
    KAVREL_REQUIRE_PPC_TOOLS();
    static constexpr Row rows[] = {
        {"lwz r3, 0x10(r0)", "r3_ea = #16; r3 = load4 [r3_ea+0]"},
        {"lwz r3, 0x10(r4)", "r3 = load4 [r4+16]"},
        {"lbz r3, -8(r31)", "r3 = load1 [r31-8]"},
        {"lhz r5, 0x7FFE(r6)", "r5 = load2 [r6+32766]"},
        {"lha r5, 2(r6)", "r5 = load2 [r6+2]; r5 = r5 shl #16; r5 = r5 sar #16"},
        {"lha r5, 2(r0)", "r5_ea = #2; r5 = load2 [r5_ea+0]; r5 = r5 shl #16; r5 = r5 sar #16"},
        {"lfs f1, 4(r3)", "f1 = load4 [r3+4]"},
        {"lfd f2, -0x8000(r3)", "f2 = load8 [r3-32768]"},
        {"lfd f2, 0(r0)", "f2_ea = #0; f2 = load8 [f2_ea+0]"},
        {"stb r4, 1(r3)", "store1 [r3+1] = r4"},
        {"sth r4, 0(r0)", "r4_ea = #0; store2 [r4_ea+0] = r4"},
        {"stw r5, -0x8(r0)", "r5_ea = #-8; store4 [r5_ea+0] = r5"},
        {"stw r5, 0x7FFF(r1)", "store4 [r1+32767] = r5"},
        {"stfs f1, 8(r1)", "store4 [r1+8] = f1"},
        {"stfd f31, -8(r1)", "store8 [r1-8] = f31"},
    };
    ExpectRows(rows);
}

TEST(LoadStoreLiftTest, UpdateFormsWithDisplacement) {
    KAVREL_REQUIRE_PPC_TOOLS();
    // Most update forms add the displacement to the base first and then access [base+0]. lfdu and
    // sthu instead compute into a temporary, access through it, and write it back to the base
    // last. A third entry names the mnemonic the instruction carries, here a fallback name
    // expected to lift identically. Unlike sthu, for which InvalidUpdateForms expects an error
    // with field A = 0, the opc_45 spelling accepts it.
    static constexpr Row rows[] = {
        {"lbzu r3, 1(r4)", "r4 = r4 add #1; r3 = load1 [r4+0]"},
        {"lhzu r3, 2(r4)", "r4 = r4 add #2; r3 = load2 [r4+0]"},
        {"lfsu f1, 8(r3)", "r3 = r3 add #8; f1 = load4 [r3+0]"},
        {"lfdu f1, 8(r3)", "r3_addr = r3 add #8; f1 = load8 [r3_addr+0]; r3 = r3_addr"},
        {"lhau r3, -2(r4)", "r4 = r4 add #-2; r3 = load2 [r4+0]; r3 = r3 shl #16; r3 = r3 sar #16"},
        {"lhau r3, -2(r4)", "r4 = r4 add #-2; r3 = load2 [r4+0]; r3 = r3 shl #16; r3 = r3 sar #16", "opc_43"},
        {"sthu r5, 2(r4)", "r4_sthu_ea = r4 add #2; store2 [r4_sthu_ea+0] = r5; r4 = r4_sthu_ea"},
        {"sthu r5, 2(r4)", "r4_sthu_ea = r4 add #2; store2 [r4_sthu_ea+0] = r5; r4 = r4_sthu_ea", "opc_45"},
        // opc_45 lifts field A = 0 like any other register.
        {".long 0xB4A00002", "r0_sthu_ea = r0 add #2; store2 [r0_sthu_ea+0] = r5; r0 = r0_sthu_ea", "opc_45"},
        {"stfsu f1, 4(r3)", "r3 = r3 add #4; store4 [r3+0] = f1"},
        {"stfdu f1, -8(r1)", "r1 = r1 add #-8; store8 [r1+0] = f1"},
    };
    ExpectRows(rows);
}

// An update load whose destination is its base ends with the loaded value; an update store whose
// source is its base stores the old base.
TEST(LoadStoreLiftTest, UpdateOrdering) {
    KAVREL_REQUIRE_PPC_TOOLS();
    // For lwzu with rD = rA, the base is updated before the load, so r4 keeps the loaded value.
    // stwu r1 stores at [r1-32] before updating, so the old r1 is stored. stbu and stwux go
    // through a temporary and write the base last, so they also store the old value. The lwzux
    // word instead loads into r4 and then overwrites it with the address.
    static constexpr Row rows[] = {
        // The assembler refuses rD = rA for update loads; the words are lwzu r4, 4(r4) and lwzux r4, r4, r5.
        {".long 0x84840004", "r4 = r4 add #4; r4 = load4 [r4+0]"},
        {"stwu r1, -0x20(r1)", "store4 [r1-32] = r1; r1 = r1 add #-32"},
        {"stbu r4, 1(r4)", "r4_stbu_ea = r4 add #1; store1 [r4_stbu_ea+0] = r4; r4 = r4_stbu_ea"},
        {"stwux r1, r1, r12", "r1_addr = r1 add r12; store4 [r1_addr+0] = r1; r1 = r1_addr"},
        {".long 0x7C84286E", "r4_addr = r4 add r5; r4 = load4 [r4_addr+0]; r4 = r4_addr"},
        {"stbux r4, r4, r5",
         "addr_stbux_{A}_loc = r4 add r5; store1 [addr_stbux_{A}_loc+0] = r4; r4 = addr_stbux_{A}_loc"},
    };
    ExpectRows(rows);
}

TEST(LoadStoreLiftTest, IndexedForms) {
    KAVREL_REQUIRE_PPC_TOOLS();
    // With field A = r0, the address temporary is just rB and no add is emitted; otherwise it is
    // rA add rB. lbzx, lhzx, lwzx, stbx, sthx and stwx name the temporary "<rA>_addr", even when
    // rA is r0. lhax and the floating forms use "addr_<mnemonic>_{A}_loc".
    static constexpr Row rows[] = {
        {"lbzx r3, r0, r4", "r0_addr = r4; r3 = load1 [r0_addr+0]"},
        {"lhzx r3, r5, r4", "r5_addr = r5 add r4; r3 = load2 [r5_addr+0]"},
        {"lwzx r3, r5, r4", "r5_addr = r5 add r4; r3 = load4 [r5_addr+0]"},
        {"stbx r3, r5, r4", "r5_addr = r5 add r4; store1 [r5_addr+0] = r3", "stbx"},
        {"sthx r3, r0, r4", "r0_addr = r4; store2 [r0_addr+0] = r3"},
        {"stwx r3, r5, r4", "r5_addr = r5 add r4; store4 [r5_addr+0] = r3", "stwx"},
        {"lhax r3, r0, r4",
         "addr_lhax_{A}_loc = r4; r3 = load2 [addr_lhax_{A}_loc+0]; r3 = r3 shl #16; r3 = r3 sar #16"},
        {"lhax r3, r0, r4",
         "addr_lhax_{A}_loc = r4; r3 = load2 [addr_lhax_{A}_loc+0]; r3 = r3 shl #16; r3 = r3 sar #16", "xo_343"},
        {"lfsx f1, r3, r4", "addr_lfsx_{A}_loc = r3 add r4; f1 = load4 [addr_lfsx_{A}_loc+0]"},
        {"lfsx f1, r3, r4", "addr_lfsx_{A}_loc = r3 add r4; f1 = load4 [addr_lfsx_{A}_loc+0]", "xo_535"},
        {"lfdx f2, r0, r4", "addr_lfdx_{A}_loc = r4; f2 = load8 [addr_lfdx_{A}_loc+0]"},
        {"lfdx f2, r0, r4", "addr_lfdx_{A}_loc = r4; f2 = load8 [addr_lfdx_{A}_loc+0]", "xo_599"},
        {"stfsx f3, r3, r4", "addr_stfsx_{A}_loc = r3 add r4; store4 [addr_stfsx_{A}_loc+0] = f3"},
        {"stfsx f3, r3, r4", "addr_stfsx_{A}_loc = r3 add r4; store4 [addr_stfsx_{A}_loc+0] = f3", "xo_663"},
        {"stfdx f4, r3, r4", "addr_stfdx_{A}_loc = r3 add r4; store8 [addr_stfdx_{A}_loc+0] = f4"},
        {"stfdx f4, r3, r4", "addr_stfdx_{A}_loc = r3 add r4; store8 [addr_stfdx_{A}_loc+0] = f4", "xo_727"},
        // The stwx / stbx encodings under their fallback names use an address-only temporary.
        {"stwx r3, r5, r4", "addr_{A}_loc = r5 add r4; store4 [addr_{A}_loc+0] = r3", "xo_151"},
        {"stbx r3, r0, r4", "addr_{A}_loc = r4; store1 [addr_{A}_loc+0] = r3", "xo_215"},
    };
    ExpectRows(rows);
}

TEST(LoadStoreLiftTest, IndexedUpdateForms) {
    KAVREL_REQUIRE_PPC_TOOLS();
    // Each indexed update form computes rA add rB into a temporary, accesses through it, and
    // writes the temporary back to rA last. The exception is stfsux, which updates r3 in place
    // before the store. lwzux and stwux name their temporary "<rA>_addr".
    static constexpr Row rows[] = {
        {"lbzux r3, r4, r5",
         "addr_lbzux_{A}_loc = r4 add r5; r3 = load1 [addr_lbzux_{A}_loc+0]; r4 = addr_lbzux_{A}_loc", "lbzux"},
        {"lbzux r3, r4, r5",
         "addr_lbzux_{A}_loc = r4 add r5; r3 = load1 [addr_lbzux_{A}_loc+0]; r4 = addr_lbzux_{A}_loc", "xo_119"},
        {"lhzux r3, r4, r5",
         "addr_lhzux_{A}_loc = r4 add r5; r3 = load2 [addr_lhzux_{A}_loc+0]; r4 = addr_lhzux_{A}_loc"},
        {"lhzux r3, r4, r5",
         "addr_lhzux_{A}_loc = r4 add r5; r3 = load2 [addr_lhzux_{A}_loc+0]; r4 = addr_lhzux_{A}_loc", "xo_311"},
        {"lhaux r3, r4, r5",
         "addr_lhaux_{A}_loc = r4 add r5; r3 = load2 [addr_lhaux_{A}_loc+0]; r3 = r3 shl #16; r3 = r3 sar #16; "
         "r4 = addr_lhaux_{A}_loc"},
        {"lhaux r3, r4, r5",
         "addr_lhaux_{A}_loc = r4 add r5; r3 = load2 [addr_lhaux_{A}_loc+0]; r3 = r3 shl #16; r3 = r3 sar #16; "
         "r4 = addr_lhaux_{A}_loc",
         "xo_375"},
        {"lfsux f1, r4, r5",
         "addr_lfsux_{A}_loc = r4 add r5; f1 = load4 [addr_lfsux_{A}_loc+0]; r4 = addr_lfsux_{A}_loc"},
        {"lfsux f1, r4, r5",
         "addr_lfsux_{A}_loc = r4 add r5; f1 = load4 [addr_lfsux_{A}_loc+0]; r4 = addr_lfsux_{A}_loc", "xo_567"},
        {"lfdux f1, r4, r5",
         "addr_lfdux_{A}_loc = r4 add r5; f1 = load8 [addr_lfdux_{A}_loc+0]; r4 = addr_lfdux_{A}_loc"},
        {"lfdux f1, r4, r5",
         "addr_lfdux_{A}_loc = r4 add r5; f1 = load8 [addr_lfdux_{A}_loc+0]; r4 = addr_lfdux_{A}_loc", "xo_631"},
        {"stbux r3, r4, r5",
         "addr_stbux_{A}_loc = r4 add r5; store1 [addr_stbux_{A}_loc+0] = r3; r4 = addr_stbux_{A}_loc", "xo_247"},
        {"sthux r3, r4, r5",
         "addr_sthux_{A}_loc = r4 add r5; store2 [addr_sthux_{A}_loc+0] = r3; r4 = addr_sthux_{A}_loc"},
        {"sthux r3, r4, r5",
         "addr_sthux_{A}_loc = r4 add r5; store2 [addr_sthux_{A}_loc+0] = r3; r4 = addr_sthux_{A}_loc", "xo_439"},
        {"stfdux f3, r4, r5",
         "addr_stfdux_{A}_loc = r4 add r5; store8 [addr_stfdux_{A}_loc+0] = f3; r4 = addr_stfdux_{A}_loc"},
        {"stfdux f3, r4, r5",
         "addr_stfdux_{A}_loc = r4 add r5; store8 [addr_stfdux_{A}_loc+0] = f3; r4 = addr_stfdux_{A}_loc", "xo_759"},
        {"stfsux f1, r3, r4", "r3 = r3 add r4; store4 [r3+0] = f1"},
        {"stfsux f1, r3, r4", "r3 = r3 add r4; store4 [r3+0] = f1", "xo_695"},
        {"lwzux r3, r4, r5", "r4_addr = r4 add r5; r3 = load4 [r4_addr+0]; r4 = r4_addr"},
        {"stwux r3, r4, r5", "r4_addr = r4 add r5; store4 [r4_addr+0] = r3; r4 = r4_addr"},
    };
    ExpectRows(rows);
}

// Field A = 0 in an update form: an invalid-operation error naming the standard mnemonic (also for
// an alias) and the address; stfsu and stfdu name no address. Built from words: the assembler
// rejects these forms.
TEST(LoadStoreLiftTest, InvalidUpdateForms) {
    struct Case {
        const char* Mnemonic;  // as the instruction carries it
        std::uint32_t Word;
        const char* Message;
    };
    // D-form: opcode << 26 | rD << 21 | rA = 0 | d; X-form: 31 << 26 | rD << 21 | rB = r5 | XO << 1.
    const auto x = [](std::uint32_t xo) { return 0x7C000000u | (3u << 21) | (5u << 11) | (xo << 1); };
    // The D-form words set only the opcode, the destination and a small displacement, leaving rA =
    // 0. For example, lbzu is 35 << 26 | 3 << 21 | 1 = 0x8C600001, and x(119) is 0x7C000000 |
    // 0x00600000 | 0x2800 | 0xEE = 0x7C6028EE.
    const Case cases[] = {
        {"lbzu", (35u << 26) | (3u << 21) | 1u, "lbzu with rA=0 is invalid @ 0x{A}"},
        {"lhzu", (41u << 26) | (3u << 21) | 2u, "lhzu with rA=0 is invalid @ 0x{A}"},
        {"lwzu", (33u << 26) | (3u << 21) | 4u, "lwzu with rA=0 is invalid @ 0x{A}"},
        {"lfsu", (49u << 26) | (1u << 21) | 8u, "lfsu with rA=0 is invalid @ 0x{A}"},
        {"lfdu", (51u << 26) | (1u << 21) | 8u, "lfdu with rA=0 is invalid @ 0x{A}"},
        {"lhau", (43u << 26) | (3u << 21) | 2u, "lhau with rA=0 is invalid @ 0x{A}"},
        {"opc_43", (43u << 26) | (3u << 21) | 2u, "lhau with rA=0 is invalid @ 0x{A}"},
        {"stbu", (39u << 26) | (4u << 21) | 1u, "stbu with rA=0 is invalid @ 0x{A}"},
        {"sthu", (45u << 26) | (4u << 21) | 2u, "sthu with rA=0 is invalid @ 0x{A}"},
        {"stwu", (37u << 26) | (1u << 21) | 0x20u, "stwu with rA=0 is invalid @ 0x{A}"},
        {"stfsu", (53u << 26) | (1u << 21) | 4u, "stfsu with rA=0 is invalid"},
        {"stfdu", (55u << 26) | (1u << 21) | 8u, "stfdu with rA=0 is invalid"},
        {"lbzux", x(119), "lbzux with rA=0 is invalid @ 0x{A}"},
        {"xo_119", x(119), "lbzux with rA=0 is invalid @ 0x{A}"},
        {"xo_311", x(311), "lhzux with rA=0 is invalid @ 0x{A}"},
        {"lhaux", x(375), "lhaux with rA=0 is invalid @ 0x{A}"},
        {"xo_375", x(375), "lhaux with rA=0 is invalid @ 0x{A}"},
        {"xo_567", x(567), "lfsux with rA=0 is invalid @ 0x{A}"},
        {"lfdux", x(631), "lfdux with rA=0 is invalid @ 0x{A}"},
        {"xo_631", x(631), "lfdux with rA=0 is invalid @ 0x{A}"},
        {"stbux", x(247), "stbux with rA=0 is invalid @ 0x{A}"},
        {"xo_247", x(247), "stbux with rA=0 is invalid @ 0x{A}"},
        {"xo_439", x(439), "sthux with rA=0 is invalid @ 0x{A}"},
        {"stfdux", x(759), "stfdux with rA=0 is invalid @ 0x{A}"},
        {"xo_759", x(759), "stfdux with rA=0 is invalid @ 0x{A}"},
        {"stfsux", x(695), "stfsux with rA=0 is invalid @ 0x{A}"},
        {"xo_695", x(695), "stfsux with rA=0 is invalid @ 0x{A}"},
        {"lwzux", x(55), "lwzux with rA=0 is invalid @ 0x{A}"},
        {"stwux", x(183), "stwux with rA=0 is invalid @ 0x{A}"},
    };
    // The address each expected message is completed with through WithAddress.
    const std::uint32_t address = 0x8000ABC4u;
    for (const Case& c : cases) {
        d::PpcInstruction instruction = PpcDecoder::Decode(address, c.Word);
        // The decoded mnemonic is overwritten, so an alias and its standard name run on the same
        // word and must both report the standard name.
        instruction.Mnemonic = c.Mnemonic;
        // Disallowed, the error shows under the "invalid: " prefix, the invalid-operation
        // category.
        EXPECT_EQ(LiftText(instruction), "invalid: " + WithAddress(c.Message, address)) << c.Mnemonic;
        // With unsupported instructions allowed the message becomes the IrUndefined's reason.
        EXPECT_EQ(LiftText(instruction, true), "undefined(" + WithAddress(c.Message, address) + ")") << c.Mnemonic;
    }
}

// ParseDisplacement returns the base text and the displacement. A number before parentheses is cut
// to its low 16 bits and sign-extended: 0xFFFF gives -1, and 0x18000 keeps 0x8000, which is
// -32768. A bare number keeps its full value (0x12345) with base "0", and a bare register name
// gets displacement 0. Empty parentheses read as 0, and the base keeps its spelling, R0 included.
TEST(LoadStoreLiftTest, ParseDisplacement) {
    const std::pair<const char*, std::pair<std::string, std::int32_t>> good[] = {
        {"0x18(r1)", {"r1", 24}},      {"-0x8(r31)", {"r31", -8}},  {"0(r3)", {"r3", 0}},
        {"0xFFFF(r3)", {"r3", -1}},    {"0x8000(r3)", {"r3", -32768}}, {"0x18000(r3)", {"r3", -32768}},
        {"(r3)", {"r3", 0}},           {"8", {"0", 8}},             {"-0x10", {"0", -16}},
        {"0x12345", {"0", 0x12345}},   {"r5", {"r5", 0}},           {"sp", {"sp", 0}},
        {"rtoc", {"rtoc", 0}},         {"12(R0)", {"R0", 12}},
    };
    for (const auto& [text, expected] : good) {
        EXPECT_EQ(ParseDisplacement(text), expected) << text;
    }
    // Parentheses that are unbalanced or out of order raise the same FormatError text, quoting the
    // input.
    for (const char* bad : {"8(r1", "(r3", "r3)", ")8(", "8)r1("}) {
        try {
            ParseDisplacement(bad);
            ADD_FAILURE() << bad;
        } catch (const core::FormatError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unexpected displacement syntax '") + bad + "'.");
        }
    }
    // The number before "(" goes through the immediate parser and its errors.
    EXPECT_THROW(ParseDisplacement("x(r3)"), core::FormatError);
    // "sp2" is neither a base spelling accepted bare nor a number, so it fails just as "x(r3)"
    // does.
    EXPECT_THROW(ParseDisplacement("sp2"), core::FormatError);
}

// The displacement builders treat only "r0" and "0" as a zero base; the indexed builder treats
// "r0" in either case as zero but "0" as a register name.
TEST(LoadStoreLiftTest, ZeroBaseRules) {
    using core::lifting::BuildIndexedAddress;
    using core::lifting::DFormLoad;
    using core::lifting::DFormStore;
    using core::ir::IrValue;
    // Here "0" produces a temporary holding the displacement, while "R0" is used as a real
    // register at [R0+8]. A store of an immediate has no register to name its temporary after, so
    // the temporary is "addr_ea".
    EXPECT_EQ(Compact(DFormLoad("r3", "0", 8, 4)), "r3_ea = #8; r3 = load4 [r3_ea+0]");
    EXPECT_EQ(Compact(DFormLoad("r3", "R0", 8, 4)), "r3 = load4 [R0+8]");
    EXPECT_EQ(Compact(DFormStore("0", -4, IrValue::Imm(7), 2)), "addr_ea = #-4; store2 [addr_ea+0] = #7");
    EXPECT_EQ(Compact(DFormStore("R0", -4, IrValue::Register("r9"), 2)), "store2 [R0-4] = r9");
    // The callback receives the temporary's name and emits the memory access, which appears after
    // the address computation.
    const auto access = [](const std::string& t, core::lifting::IrList& ir) {
        ir.push_back(core::ir::IrLoad{"r3", core::ir::IrAddress{t, 0}, 1});
    };
    // Here R0 counts as zero, so only "t = r4" is emitted. "0" is not taken as zero and is added
    // as a register named 0.
    EXPECT_EQ(Compact(BuildIndexedAddress("R0", "r4", "t", access)), "t = r4; r3 = load1 [t+0]");
    EXPECT_EQ(Compact(BuildIndexedAddress("0", "r4", "t", access)), "t = 0 add r4; r3 = load1 [t+0]");
}

// A row's operand-count guard: "lbz" with three operand texts is not a load.
TEST(LoadStoreLiftTest, WrongOperandCountIsUnrecognised) {
    // Synthetic instructions sit at 0x80003000, as the messages show. An operand count the row
    // does not accept makes the dispatch report the mnemonic as unrecognised, with its operands
    // and word.
    const auto lbz3 = Synthetic("lbz", {d::Gpr(3), d::Gpr(4), d::Gpr(5)}, 0x88640000u);
    EXPECT_EQ(LiftText(lbz3), "invalid: UNIMPLEMENTED 0x80003000: lbz r3, r4, r5 (0x88640000)");
    const auto lwzx2 = Synthetic("lwzx", {d::Gpr(3), d::Gpr(4)}, 0x7C64002Eu);
    EXPECT_EQ(LiftText(lwzx2), "invalid: UNIMPLEMENTED 0x80003000: lwzx r3, r4 (0x7C64002E)");
    // An unreadable displacement reaches the dispatch as a format error.
    const auto lwzBad = Synthetic("lwz", {d::Gpr(3), d::Fpr(4)}, 0x80640000u);
    // The text must start with "format: ": an Fpr where a displacement is expected ends as a
    // FormatError, not as an unrecognised mnemonic.
    EXPECT_EQ(LiftText(lwzBad).rfind("format: ", 0), 0u) << LiftText(lwzBad);
}

}  // namespace
}  // namespace kavrel::testing::lift
