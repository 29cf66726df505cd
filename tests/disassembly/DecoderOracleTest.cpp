// Differential test of the decoder against GNU objdump (-M gekko,raw): the decoded fields of every
// word must match objdump's reading of the same word.
//
// objdump prints raw architectural forms, our decoder a few simplified names, so our side is
// mapped to objdump's spelling first:
//   li rD,S -> addi rD,0,S          lis -> addis           nop -> ori r0,r0,0     mr -> or
//   cmpwi [crF,]rA,S -> cmpi crF,L,rA,S   (cmplwi -> cmpli; crF defaults to cr0; L read from the word)
//   cmpw / invalid_cmp crF,rA,rB -> cmp crF,0|1,rA,rB       cmplw -> cmpl crF,L,rA,rB
//   lswi / stswi NB 0 -> 32 (objdump prints the byte count)
//   mflr / mfctr / mfxer rD -> mfspr rD,8|9|1                mtlr / mtctr / mtxer -> mtspr 8|9|1,rS
//   b / bl -> b, bl, ba, bla (the AA bit is not part of our mnemonic; the target is compared)
//   every primary-16 name -> bc BO,BI,target; the name fixes the set of BO values and BI mod 4
//   blr, beqlr, ..., bclr -> bclr BO,BI,BH;  bctr / bcctr -> bcctr BO,BI,BH (BO checked, BH ignored)
// Operands compare as numbers: objdump's condition-bit expressions ("4*cr7+eq") become bit
// numbers, its "d(0)" base becomes r0, hexadecimal and decimal values compare by value.
//
// Accepted differences, and only these:
//   - objdump rejects a word (".long") that we decode: objdump refuses words with reserved bits set
//     (and a few forms it does not know for this core, e.g. mftb); the decoder never rejects a word.
//   - objdump decodes adde, subfze, lbzux, fsqrt, fsqrts, tlbia, tlbld, tlbli where our tables give a
//     fallback name ("xo_138", "xo_200", "xo_119", "fp_22", "opc_59", "xo_370", ...).
//   - objdump reads a reserved bit of this core as a later instruction (mfocrf, mtocrf).
//   - trailing operands objdump adds that are not fields of our forms (kExtraObjdumpOperands).

#include "core/disassembly/PpcDecoder.h"
#include "core/image/DolFile.h"

#include "support/ObjdumpOracle.h"
#include "support/PpcAssembler.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::disassembly {
namespace {

using kavrel::testing::ObjdumpLine;
using kavrel::testing::ObjdumpOperand;

constexpr std::string_view kPinnedObjdump = "GNU objdump (GNU Binutils for Debian) 2.40";
constexpr uint32_t kBaseAddress = 0x80003100;

// Mnemonics objdump prints with one more trailing operand than our form has (a field of later
// architecture versions that our decoder ignores): sc LEV, sync L, tlbie L, dcbf L, lwarx EH, mtmsr L,
// mfcr FXM, the unused A-form field of fres / frsqrte, mtfsf L and W, mtfsfi W.
const std::set<std::string, std::less<>> kExtraObjdumpOperands = {
    "sc", "sync", "tlbie", "dcbf", "lwarx", "mtmsr", "mfcr", "fres", "fres.", "frsqrte", "frsqrte.",
    "mtfsf", "mtfsf.", "mtfsfi", "mtfsfi.",
};

// Forms whose rA operand means "0 when r0", which objdump prints as 0; value: rA's operand index.
const std::map<std::string, std::size_t, std::less<>> kRaOrZero = {
    {"lwzx", 1}, {"lbzx", 1}, {"lhzx", 1}, {"lhax", 1}, {"stwx", 1}, {"stbx", 1}, {"sthx", 1},
    {"lswx", 1}, {"stswx", 1}, {"lswi", 1}, {"stswi", 1}, {"lwbrx", 1}, {"stwbrx", 1}, {"lhbrx", 1},
    {"sthbrx", 1}, {"lfsx", 1}, {"lfdx", 1}, {"stfsx", 1}, {"stfdx", 1}, {"stfiwx", 1}, {"lwarx", 1},
    {"stwcx.", 1}, {"eciwx", 1}, {"ecowx", 1},
    {"dcbst", 0}, {"dcbf", 0}, {"dcbtst", 0}, {"dcbt", 0}, {"dcbi", 0}, {"dcba", 0}, {"icbi", 0},
    {"dcbz", 0},
};

// Where objdump reads a reserved bit of this core as a later instruction: bit 20 of mfcr / mtcrf
// selects the one-field forms mfocrf / mtocrf.
const std::map<std::string, std::string, std::less<>> kLaterForms = {{"mfcr", "mfocrf"}, {"mtcrf", "mtocrf"}};

// Fallbacks of ours that objdump names.
const std::set<std::string, std::less<>> kObjdumpNamesOurFallbacks = {
    "adde", "adde.", "addeo", "addeo.", "subfze", "subfze.", "subfzeo", "subfzeo.", "lbzux",
    "fsqrt", "fsqrt.", "fsqrts", "fsqrts.", "tlbia", "tlbld", "tlbli",
};

bool IsFallback(std::string_view m) {
    return m.starts_with("opc_") || m.starts_with("xo_") || m.starts_with("fp_") || m == "unk19";
}

// A condition-register bit as objdump prints it: "lt", "gt", "eq", "so" or "4*crN+xx".
std::optional<int> ParseCrBit(std::string_view text) {
    static const std::map<std::string_view, int> kBits = {{"lt", 0}, {"gt", 1}, {"eq", 2}, {"so", 3}, {"un", 3}};
    int field = 0;
    if (text.starts_with("4*cr") && text.size() >= 8 && text[5] == '+') {
        field = text[4] - '0';
        if (field < 0 || field > 7) return std::nullopt;
        text.remove_prefix(6);
    }
    auto it = kBits.find(text);
    if (it == kBits.end()) return std::nullopt;
    return field * 4 + it->second;
}

std::string Canonical(const ObjdumpOperand& operand) {
    switch (operand.OperandKind) {
        case ObjdumpOperand::Kind::Register: return operand.Register;
        case ObjdumpOperand::Kind::Immediate: return std::to_string(operand.Value);
        case ObjdumpOperand::Kind::Memory:
            return std::to_string(operand.Value) + "(" + (operand.Register == "0" ? "r0" : operand.Register) + ")";
        case ObjdumpOperand::Kind::Other:
            if (auto bit = ParseCrBit(operand.Text)) return std::to_string(*bit);
            return operand.Text;
    }
    return operand.Text;
}

std::vector<std::string> CanonicalOperands(const ObjdumpLine& line) {
    std::vector<std::string> out;
    for (const auto& text : line.Operands) out.push_back(Canonical(kavrel::testing::ClassifyObjdumpOperand(text)));
    return out;
}

std::string Canonical(const PpcOperand& operand) {
    if (const auto* r = std::get_if<PpcRegisterOperand>(&operand)) return std::string(r->Name);
    if (const auto* i = std::get_if<PpcImmediateOperand>(&operand)) return std::to_string(i->Value);
    if (const auto* d = std::get_if<PpcDisplacementOperand>(&operand))
        return std::to_string(d->Offset) + "(" + std::string(d->BaseRegister) + ")";
    if (const auto* t = std::get_if<PpcBranchTargetOperand>(&operand)) return std::to_string(t->TargetAddress);
    const auto& cr = std::get<PpcConditionRegisterOperand>(operand);
    // A CR bit compares by number; a CR field by name, as objdump prints it.
    return cr.Name.starts_with("crb") ? std::to_string(cr.BitIndex) : std::string(cr.Name);
}

std::string Join(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
    return s;
}

int64_t ToInt(const std::string& s) { return std::stoll(s); }

// Checks a branch whose conditional fields our mnemonic only implies. Returns an error text or "".
std::string CheckBranch(const PpcInstruction& ours, const ObjdumpLine& theirs, const std::vector<std::string>& ops) {
    const uint32_t w = ours.Word;
    const uint32_t primary = w >> 26;
    const bool lk = (w & 1) != 0;
    const bool aa = (w & 2) != 0;
    std::string base(ours.Mnemonic);
    if (ours.IsCall != lk) return "IsCall differs from LK";
    if (primary == 18) {
        const std::string expected = std::string(lk ? "bl" : "b") + (aa ? "a" : "");
        if (theirs.Mnemonic != expected || ours.Mnemonic != (lk ? "bl" : "b")) return "branch mnemonic";
        if (ours.Operands.size() != 1 || ops.size() != 1 || Canonical(ours.Operands[0]) != ops[0]) return "branch target";
        if (ours.IsConditional || ours.IsReturn) return "flags";
        return "";
    }
    // bc, bclr, bcctr: objdump prints BO, BI, then the target (bc) or BH.
    if (ops.size() != 3) return "objdump operand count";
    const int bo = static_cast<int>(ToInt(ops[0]));
    const int bi = static_cast<int>(ToInt(ops[1]));
    if (lk) base.pop_back();  // "beql" -> "beq", "bclrl" -> "bclr", "bctrl" -> "bctr"
    std::vector<PpcOperand> rest(ours.Operands.begin(), ours.Operands.end());
    int field = 0;
    bool fieldShown = false;
    auto takeField = [&](std::size_t index) {
        if (index < rest.size()) {
            if (const auto* cr = std::get_if<PpcConditionRegisterOperand>(&rest[index])) {
                field = cr->BitIndex / 4;
                fieldShown = true;
                rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(index));
            }
        }
    };
    static const std::vector<std::string> kTrue = {"blt", "bgt", "beq", "bso"};
    static const std::vector<std::string> kFalse = {"bge", "ble", "bne", "bns"};
    auto indexIn = [](const std::vector<std::string>& names, std::string_view n) {
        auto it = std::find(names.begin(), names.end(), n);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    };
    if (primary == 16) {
        const std::string expected = std::string("bc") + (lk ? "l" : "") + (aa ? "a" : "");
        if (theirs.Mnemonic != expected) return "objdump mnemonic " + theirs.Mnemonic;
        if (!ours.IsConditional || ours.IsReturn) return "flags";
        std::size_t fieldIndex = 0;
        bool boOk = false;
        if (base == "bc") {
            if (rest.size() < 2 || Canonical(rest[0]) != ops[0] || Canonical(rest[1]) != ops[1]) return "bc BO/BI";
            const int k = (bo >> 1) & 15;
            boOk = k != 6 && k != 2 && (bo & 0x1E) != 0x10 && (bo & 0x1E) != 0x12;
            fieldIndex = 2;
            takeField(fieldIndex);
            rest.erase(rest.begin(), rest.begin() + 2);
        } else {
            takeField(0);
            if (int i = indexIn(kTrue, base); i >= 0) boOk = (bo == 12 || bo == 13) && (bi & 3) == i;
            else if (int j = indexIn(kFalse, base); j >= 0) boOk = (bo == 4 || bo == 5) && (bi & 3) == j;
            else if (base == "bdnz") boOk = (bo & 0x1E) == 0x10;
            else if (base == "bdz") boOk = (bo & 0x1E) == 0x12;
            else return "unexpected mnemonic";
        }
        if (!boOk) return "mnemonic does not fit BO " + std::to_string(bo) + " BI " + std::to_string(bi);
        if (fieldShown != (bi / 4 != 0) || field != bi / 4) return "CR field operand";
        if (rest.size() != 1 || Canonical(rest[0]) != ops[2]) return "target";
        if (ours.BranchTargets.size() != 1 || std::to_string(ours.BranchTargets[0]) != ops[2]) return "BranchTargets";
        return "";
    }
    // Primary 19: bclr / bcctr.
    const bool toLr = theirs.Mnemonic.starts_with("bclr");
    if (theirs.Mnemonic != std::string(toLr ? "bclr" : "bcctr") + (lk ? "l" : "")) return "objdump mnemonic";
    takeField(0);
    if (!rest.empty()) return "extra operands";
    if (fieldShown != (bo != 20 && bi / 4 != 0) || field != (fieldShown ? bi / 4 : 0)) return "CR field operand";
    if (!ours.BranchTargets.empty()) return "BranchTargets";
    if (ours.IsConditional != (bo != 20)) return "IsConditional";
    if (toLr) {
        if (ours.IsReturn != !lk) return "IsReturn";
        bool ok = false;
        if (base == "blr") ok = bo == 20;
        else if (base == "bclr") ok = bo != 20 && bo != 4 && bo != 12;
        else if (int i = indexIn(kTrue, base.substr(0, 3)); i >= 0 && base.size() == 5) ok = bo == 12 && (bi & 3) == i;
        else if (int j = indexIn(kFalse, base.substr(0, 3)); j >= 0 && base.size() == 5) ok = bo == 4 && (bi & 3) == j;
        return ok ? "" : "mnemonic does not fit BO " + std::to_string(bo);
    }
    if (ours.IsReturn != (!lk && bo == 20)) return "IsReturn";
    return base == (bo == 20 ? "bctr" : "bcctr") ? "" : "mnemonic does not fit BO";
}

// Our instruction in objdump's spelling (see the mapping at the top of the file).
std::pair<std::string, std::vector<std::string>> ToObjdumpForm(const PpcInstruction& ours) {
    std::string m(ours.Mnemonic);
    std::vector<std::string> ops;
    for (const auto& op : ours.Operands) ops.push_back(Canonical(op));
    const std::string l = std::to_string((ours.Word >> 21) & 1);
    if (m == "li" || m == "lis") return {m == "li" ? "addi" : "addis", {ops[0], "0", ops[1]}};
    if (m == "nop") return {"ori", ops};
    if (m == "mr") return {"or", ops};
    if (m == "cmpwi" || m == "cmplwi") {
        if (ops.size() == 2) ops.insert(ops.begin(), "cr0");
        ops.insert(ops.begin() + 1, l);
        return {m == "cmpwi" ? "cmpi" : "cmpli", ops};
    }
    if (m == "cmpw" || m == "invalid_cmp") {
        ops.insert(ops.begin() + 1, m == "cmpw" ? "0" : "1");
        return {"cmp", ops};
    }
    if (m == "cmplw") {
        if (ops.size() == 2) ops.insert(ops.begin(), "cr0");
        ops.insert(ops.begin() + 1, l);
        return {"cmpl", ops};
    }
    if (auto ra = kRaOrZero.find(m); ra != kRaOrZero.end() && ops.size() > ra->second && ops[ra->second] == "r0") {
        ops[ra->second] = "0";
    }
    if ((m == "lswi" || m == "stswi") && ops[2] == "0") ops[2] = "32";  // NB 0 moves 32 bytes
    static const std::map<std::string, std::string> kSpr = {{"xer", "1"}, {"lr", "8"}, {"ctr", "9"}};
    if ((m.starts_with("mf") || m.starts_with("mt")) && kSpr.count(m.substr(2))) {
        const std::string spr = kSpr.at(m.substr(2));
        if (m.starts_with("mf")) return {"mfspr", {ops[0], spr}};
        return {"mtspr", {spr, ops[0]}};
    }
    return {m, ops};
}

bool IsBranchWord(uint32_t w) {
    const uint32_t primary = w >> 26;
    const uint32_t xo = (w >> 1) & 1023;
    return primary == 16 || primary == 18 || (primary == 19 && (xo == 16 || xo == 528));
}

struct Report {
    std::size_t Compared = 0;
    std::size_t Agreed = 0;
    std::size_t AgreedInstructions = 0;  // agreed on an instruction, not on rejecting the word
    std::map<std::string, std::size_t> RejectedByObjdump;   // our mnemonic -> count
    std::map<std::string, std::size_t> NamedFallbacks;      // objdump mnemonic -> count
    std::vector<std::string> Disagreements;
};

void Compare(const PpcInstruction& ours, const ObjdumpLine& theirs, Report& report) {
    ++report.Compared;
    auto disagree = [&](const std::string& why, const std::string& expected) {
        if (report.Disagreements.size() < 40) {
            char word[16];
            std::snprintf(word, sizeof word, "%08X", ours.Word);
            report.Disagreements.push_back(std::string(word) + ": ours \"" + ours.ToString() + "\" -> " + expected +
                                           ", objdump \"" + theirs.Text + "\": " + why);
        } else {
            report.Disagreements.back() = "... more";
        }
    };
    const bool rejected = theirs.Mnemonic == ".long" || theirs.Mnemonic == "(bad)";
    if (IsFallback(ours.Mnemonic)) {
        if (!ours.Operands.empty() || ours.IsCall || ours.IsReturn || ours.IsConditional || !ours.BranchTargets.empty())
            return disagree("fallback with operands or flags", "");
        if (rejected) {
            ++report.Agreed;
        } else if (kObjdumpNamesOurFallbacks.count(theirs.Mnemonic)) {
            ++report.NamedFallbacks[theirs.Mnemonic];
        } else {
            disagree("objdump decodes a word we do not", "");
        }
        return;
    }
    if (rejected) {
        ++report.RejectedByObjdump[std::string(ours.Mnemonic)];
        return;
    }
    const std::vector<std::string> theirOps = CanonicalOperands(theirs);
    if (IsBranchWord(ours.Word)) {
        const std::string why = CheckBranch(ours, theirs, theirOps);
        if (why.empty()) {
            ++report.Agreed;
            ++report.AgreedInstructions;
        } else {
            disagree(why, "");
        }
        return;
    }
    if (auto later = kLaterForms.find(ours.Mnemonic); later != kLaterForms.end() && later->second == theirs.Mnemonic) {
        ++report.RejectedByObjdump[std::string(ours.Mnemonic) + "(as " + theirs.Mnemonic + ")"];
        return;
    }
    // Flags of non-branch instructions follow from objdump's name alone.
    static const std::set<std::string, std::less<>> kSetsCrField = {
        "cmpi", "cmpli", "cmp", "cmpl", "fcmpu", "fcmpo", "ps_cmpu0", "ps_cmpo0", "ps_cmpu1", "ps_cmpo1",
        "mcrfs", "addic.", "andi.", "andis.", "stwcx.", "rlwimi.", "rlwinm.", "rlwnm.",
    };
    if (ours.IsConditional != (kSetsCrField.count(theirs.Mnemonic) != 0) || ours.IsCall ||
        ours.IsReturn != (theirs.Mnemonic == "rfi") || !ours.BranchTargets.empty()) {
        return disagree("flags", "");
    }
    auto [mnemonic, ops] = ToObjdumpForm(ours);
    std::vector<std::string> theirsTrimmed = theirOps;
    if (kExtraObjdumpOperands.count(theirs.Mnemonic) && theirsTrimmed.size() == ops.size() + 1) theirsTrimmed.pop_back();
    if (mnemonic != theirs.Mnemonic || ops != theirsTrimmed) {
        return disagree("fields differ", mnemonic + " " + Join(ops));
    }
    ++report.Agreed;
    ++report.AgreedInstructions;
}

Report RunDifferential(const std::vector<uint32_t>& words, uint32_t base) {
    const std::vector<ObjdumpLine> lines = kavrel::testing::ObjdumpDisassemble(words, base);
    Report report;
    for (std::size_t i = 0; i < words.size(); ++i) {
        Compare(PpcDecoder::Decode(base + static_cast<uint32_t>(i * 4), words[i]), lines[i], report);
    }
    return report;
}

// No disagreement, and at least `minimumAgreedInstructions` words on which both sides named the
// same instruction: a broken reading of objdump's output (every word "(bad)", say) would otherwise
// pass with nothing compared.
void ExpectNoDisagreements(const Report& report, const char* what, std::size_t minimumAgreedInstructions) {
    std::string summary = std::string(what) + ": " + std::to_string(report.Compared) + " words, " +
                          std::to_string(report.Agreed) + " agreed (" + std::to_string(report.AgreedInstructions) +
                          " on an instruction); rejected by objdump:";
    for (const auto& [m, n] : report.RejectedByObjdump) summary += " " + m + "=" + std::to_string(n);
    summary += "; objdump names our fallbacks:";
    for (const auto& [m, n] : report.NamedFallbacks) summary += " " + m + "=" + std::to_string(n);
    std::printf("%s\n", summary.c_str());
    std::string details;
    for (const auto& d : report.Disagreements) details += d + "\n";
    EXPECT_TRUE(report.Disagreements.empty()) << details;
    EXPECT_GE(report.AgreedInstructions, minimumAgreedInstructions) << what;
}

class DecoderOracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kavrel::testing::PpcToolsAvailable()) GTEST_SKIP() << "powerpc-linux-gnu binutils are not installed";
        const auto version = kavrel::testing::RunProcess({"powerpc-linux-gnu-objdump", "--version"});
        const std::string first = version.StdOut.substr(0, version.StdOut.find('\n'));
        // The accepted differences above were established against this objdump; another version
        // may name or reject other words.
        ASSERT_EQ(first, kPinnedObjdump) << "the decoder oracle is pinned to " << kPinnedObjdump;
    }
};

// Every word of every text section of the guest program, at its own address.
TEST_F(DecoderOracleTest, GuestFixtureText) {
    const std::filesystem::path dolPath = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol";
    const auto dol = kavrel::core::image::DolFile::Load(dolPath);
    std::size_t sections = 0;
    for (const auto& section : dol.Sections) {
        if (section.Kind != kavrel::core::image::DolSectionKind::Text) continue;
        ++sections;
        std::vector<uint32_t> words;
        for (std::size_t i = 0; i + 4 <= section.Data.size(); i += 4) {
            words.push_back((uint32_t{section.Data[i]} << 24) | (uint32_t{section.Data[i + 1]} << 16) |
                            (uint32_t{section.Data[i + 2]} << 8) | uint32_t{section.Data[i + 3]});
        }
        // The compiler-built text is all instructions but a few words objdump names differently.
        ExpectNoDisagreements(RunDifferential(words, section.Address), "guest text section", words.size() * 99 / 100);
    }
    EXPECT_GT(sections, 0u) << dolPath;
}

TEST_F(DecoderOracleTest, RandomWords) {
    std::mt19937 random(20240611u);
    std::vector<uint32_t> words(100000);
    for (auto& w : words) w = static_cast<uint32_t>(random());
    // About three words in four decode to an instruction both sides name (73660 with this seed).
    ExpectNoDisagreements(RunDifferential(words, kBaseAddress), "random words", 70000);
}

// Uniform random words rarely hit a valid X-form encoding (reserved bits), so this set draws words
// of the extended-opcode primaries with each field cleared at random: unused fields are then
// often zero and objdump accepts the word.
TEST_F(DecoderOracleTest, RandomExtendedOpcodeWords) {
    std::mt19937 random(7u);
    const uint32_t primaries[] = {4, 19, 31, 59, 63};
    const uint32_t fields[] = {0x03E00000, 0x001F0000, 0x0000F800, 0x000007C0, 0x00000400, 0x00000001};
    std::vector<uint32_t> words(100000);
    for (auto& w : words) {
        uint32_t bits = static_cast<uint32_t>(random()) & 0x03FFFFFFu;
        const uint32_t clear = static_cast<uint32_t>(random());
        for (std::size_t f = 0; f < std::size(fields); ++f) {
            if ((clear >> f) & 1u) bits &= ~fields[f];
        }
        w = (primaries[random() % std::size(primaries)] << 26) | bits;
    }
    // Most of these words have a reserved field set; 22444 with this seed decode on both sides.
    ExpectNoDisagreements(RunDifferential(words, kBaseAddress), "extended-opcode words", 20000);
}

// Every BO x BI x AA x LK of bc, bclr and bcctr (with a fixed displacement for bc).
TEST_F(DecoderOracleTest, ConditionalBranchFields) {
    std::vector<uint32_t> words;
    for (uint32_t bo = 0; bo < 32; ++bo) {
        for (uint32_t bi = 0; bi < 32; ++bi) {
            for (uint32_t aa = 0; aa < 2; ++aa) {
                for (uint32_t lk = 0; lk < 2; ++lk) {
                    const uint32_t fields = (bo << 21) | (bi << 16) | (aa << 1) | lk;
                    words.push_back((16u << 26) | fields | ((bo * 32 + bi) % 2 == 0 ? 0x0040u : 0xFF80u));
                    words.push_back((19u << 26) | fields | (16u << 1));
                    words.push_back((19u << 26) | fields | (528u << 1));
                }
            }
        }
    }
    const Report report = RunDifferential(words, kBaseAddress);
    // objdump rejects the BO encodings it reserves, and accepts 4352 of these words.
    ExpectNoDisagreements(report, "conditional branches", 4000);
}

// A word whose primary opcode is 0 (a zero word of padding or data among them) is no instruction on
// this core: objdump prints it as .long, and the decoder names it "opc_0" without operands or flags,
// the name the lifter makes a no-op of (see the README's "Not handled").
TEST_F(DecoderOracleTest, PrimaryOpcodeZeroIsNoInstruction) {
    std::vector<uint32_t> words = {0x00000000u, 0x00000200u, 0x0000FFFFu, 0x01234567u, 0x03FFFFFFu};
    for (uint32_t bit = 0; bit < 26; ++bit) words.push_back(1u << bit);
    const std::vector<ObjdumpLine> lines = kavrel::testing::ObjdumpDisassemble(words, kBaseAddress);
    ASSERT_EQ(lines.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const PpcInstruction ours = PpcDecoder::Decode(kBaseAddress + static_cast<uint32_t>(i * 4), words[i]);
        EXPECT_EQ(lines[i].Mnemonic, ".long") << lines[i].Text;
        EXPECT_EQ(ours.Mnemonic, "opc_0") << ours.ToString();
        EXPECT_TRUE(ours.Operands.empty() && ours.BranchTargets.empty() && !ours.IsCall && !ours.IsReturn &&
                    !ours.IsConditional && PpcDecoder::IsUndecodable(ours))
            << ours.ToString();
    }
}

}  // namespace
}  // namespace kavrel::core::disassembly
