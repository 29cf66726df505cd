#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrel::core::disassembly {

// The identity of a decoded instruction's mnemonic: its index in kPpcMnemonics, the one table of
// every spelling the decoder gives a name (record and overflow variants are entries of their own).
// None (0) is a mnemonic outside the table: a fallback name such as "opc_N" or "xo_N", or a
// hand-built instruction. A decoded instruction's Mnemonic views the table's own text, so a reader
// can tell whether the two still agree by comparing the view with the table entry.
enum class PpcOpcode : std::uint16_t { None = 0 };

inline constexpr std::string_view kPpcMnemonics[] = {
    "",
    "cmpw", "tw", "subfc", "subfc.", "subfco", "subfco.", "addc", "addc.", "addco", "addco.", "mulhwu",
    "mulhwu.", "mfcr", "lwarx", "cntlzw", "cntlzw.", "and", "and.", "cmplw", "subf", "subf.", "subfo", "subfo.",
    "andc", "andc.", "mulhw", "mulhw.", "mfmsr", "neg", "neg.", "nego", "nego.", "nor", "nor.", "subfe",
    "subfe.", "subfeo", "subfeo.", "mtcrf", "mtmsr", "addze", "addze.", "addzeo", "addzeo.", "mtsr", "subfme",
    "subfme.", "subfmeo", "subfmeo.", "addme", "addme.", "addmeo", "addmeo.", "mullw", "mullw.", "mullwo",
    "mullwo.", "mtsrin", "add", "add.", "addo", "addo.", "eqv", "eqv.", "xor", "xor.", "mfspr", "orc", "orc.",
    "or", "or.", "divwu", "divwu.", "divwuo", "divwuo.", "mtspr", "nand", "nand.", "divw", "divw.", "divwo",
    "divwo.", "lwzx", "slw", "slw.", "dcbst", "lwzux", "dcbf", "lbzx", "stwcx.", "stwx", "stwux", "stbx",
    "dcbtst", "stbux", "dcbt", "lhzx", "tlbie", "eciwx", "lhzux", "lhax", "mftb", "lhaux", "sthx", "ecowx",
    "sthux", "dcbi", "lswx", "lwbrx", "lfsx", "srw", "srw.", "tlbsync", "lfsux", "lswi", "sync", "lfdx",
    "lfdux", "mfsrin", "stswx", "stwbrx", "stfsx", "stfsux", "stswi", "stfdx", "dcba", "stfdux", "lhbrx",
    "sraw", "sraw.", "srawi", "srawi.", "eieio", "sthbrx", "extsh", "extsh.", "extsb", "extsb.", "icbi",
    "stfiwx", "dcbz", "fdivs", "fdivs.", "fsubs", "fsubs.", "fadds", "fadds.", "fres", "fres.", "fmuls",
    "fmuls.", "fmsubs", "fmsubs.", "fmadds", "fmadds.", "fnmsubs", "fnmsubs.", "fnmadds", "fnmadds.", "fsel",
    "fsel.", "fmul", "fmul.", "fmsub", "fmsub.", "fmadd", "fmadd.", "fnmsub", "fnmsub.", "fnmadd", "fnmadd.",
    "frsp", "frsp.", "fctiw", "fctiw.", "fctiwz", "fctiwz.", "fdiv", "fdiv.", "fsub", "fsub.", "fadd", "fadd.",
    "frsqrte", "frsqrte.", "mtfsb1", "mtfsb1.", "fneg", "fneg.", "mtfsb0", "mtfsb0.", "fmr", "fmr.", "mtfsfi",
    "mtfsfi.", "fnabs", "fnabs.", "fabs", "fabs.", "mffs", "mffs.", "mtfsf", "mtfsf.", "ps_sum0", "ps_sum0.",
    "ps_sum1", "ps_sum1.", "ps_muls0", "ps_muls0.", "ps_muls1", "ps_muls1.", "ps_madds0", "ps_madds0.",
    "ps_madds1", "ps_madds1.", "ps_sel", "ps_sel.", "ps_mul", "ps_mul.", "ps_msub", "ps_msub.", "ps_madd",
    "ps_madd.", "ps_nmsub", "ps_nmsub.", "ps_nmadd", "ps_nmadd.", "ps_div", "ps_div.", "ps_sub", "ps_sub.",
    "ps_add", "ps_add.", "ps_res", "ps_res.", "ps_rsqrte", "ps_rsqrte.", "ps_neg", "ps_neg.", "ps_mr", "ps_mr.",
    "ps_nabs", "ps_nabs.", "ps_abs", "ps_abs.", "ps_merge00", "ps_merge00.", "ps_merge01", "ps_merge01.",
    "ps_merge10", "ps_merge10.", "ps_merge11", "ps_merge11.", "rlwimi", "rlwimi.", "rlwinm", "rlwinm.", "rlwnm",
    "rlwnm.", "mcrxr", "invalid_cmp", "mfsr", "mr", "mfxer", "mflr", "mfctr", "mtxer", "mtlr", "mtctr", "mftbu",
    "blt", "bltl", "bgt", "bgtl", "beq", "beql", "bso", "bsol", "bge", "bgel", "ble", "blel", "bne", "bnel",
    "bns", "bnsl", "bltlr", "bltlrl", "bgtlr", "bgtlrl", "beqlr", "beqlrl", "bsolr", "bsolrl", "bgelr",
    "bgelrl", "blelr", "blelrl", "bnelr", "bnelrl", "bnslr", "bnslrl", "bdnzl", "bdnz", "bdzl", "bdz", "bcl",
    "bc", "bl", "b", "mcrf", "blrl", "blr", "bclrl", "bclr", "crnor", "rfi", "crandc", "isync", "crxor",
    "crnand", "crand", "creqv", "crorc", "cror", "bctrl", "bctr", "bcctrl", "bcctr", "unk19", "opc_59", "fcmpu",
    "fcmpo", "mcrfs", "psq_lx", "psq_lux", "psq_stx", "psq_stux", "ps_cmpu0", "ps_cmpo0", "ps_cmpu1",
    "ps_cmpo1", "dcbz_l", "lwz", "lwzu", "lbz", "lbzu", "stw", "stwu", "stb", "stbu", "lhz", "lhzu", "lha",
    "lhau", "sth", "sthu", "lmw", "stmw", "lfs", "lfsu", "lfd", "lfdu", "stfs", "stfsu", "stfd", "stfdu", "twi",
    "mulli", "subfic", "cmplwi", "cmpwi", "addic", "addic.", "li", "lis", "addi", "addis", "sc", "nop", "ori",
    "oris", "xori", "xoris", "andi.", "andis.", "psq_l", "psq_lu", "psq_st", "psq_stu",
};

inline constexpr std::size_t kPpcOpcodeCount = sizeof(kPpcMnemonics) / sizeof(kPpcMnemonics[0]);

// The opcode of a mnemonic named in the table; a name outside it does not compile.
consteval PpcOpcode PpcOpcodeOf(std::string_view mnemonic) {
    for (std::size_t i = 1; i < kPpcOpcodeCount; ++i) {
        if (kPpcMnemonics[i] == mnemonic) {
            return static_cast<PpcOpcode>(i);
        }
    }
    throw "not a mnemonic of the decoder's table";
}

constexpr std::string_view PpcMnemonicText(PpcOpcode opcode) { return kPpcMnemonics[static_cast<std::size_t>(opcode)]; }

}  // namespace kavrel::core::disassembly
