// Paired singles, which QEMU cannot run, one instruction at a time against the fixture's
// independent model (tests/fixtures/guest/paired_model.py --cases): each form's word (from GNU as
// -mgekko) is decoded, walked, lifted and run on the IR interpreter from a table of input states
// (single edge values: zeros, denormals, infinities, quiet and signalling NaNs of both signs with
// payloads, then a seeded random set; both slots of every source) under every FPSCR rounding mode,
// and ps0, ps1 of the result (or the compare's CR field) must equal the model's bit for bit, the
// reciprocal estimates within their architected accuracy. The record spellings (ps_add. and so on)
// lift like the plain forms and leave CR alone: no floating-point record form updates CR1 here.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <iterator>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "interp/InstructionDifferential.h"
#include "support/PpcAssembler.h"
#include "support/ProcessRunner.h"

namespace kavrel::testing::interp::differential {
namespace {

// One row of the paired-form table: the assembly text handed to the assembler and the mnemonic the
// model is given for it. Record spellings reuse the plain form's model mnemonic, so both must give
// the same slots.
struct PairedForm {
    const char* Text;   // destination f1 (or a CR field), sources f2, f3, f4 in assembly order
    const char* Model;  // the model's mnemonic
    // How many of f2, f3, f4 the form reads, in that order; the model gets zeros for the rest.
    int Sources = 2;
    // Relative error allowed against the model's result. At zero, WithinEstimate accepts only
    // equal bits.
    double Tolerance = 0;
    bool IsCompare() const { return std::string_view(Model).starts_with("ps_cmp"); }
};

// Builds the table once: the arithmetic, merge, move and estimate forms, their record spellings,
// then 32 compare rows. Test case k uses assembled word k, so a row's position ties it to its
// machine word.
const std::vector<PairedForm>& PairedForms() {
    // Every compare into every CR field.
    static const char* const compares[] = {"ps_cmpu0", "ps_cmpo0", "ps_cmpu1", "ps_cmpo1"};
    // Built before `forms` and never changed afterwards, so the `c_str()` pointers that compare
    // rows keep in `Text` stay valid for the whole run.
    static const std::vector<std::string> compareTexts = [] {
        std::vector<std::string> texts;
        for (const char* compare : compares) {
            // Eight texts per mnemonic, fields 0 to 7 in order, for example "ps_cmpo1 cr6, f2,
            // f3".
            for (int field = 0; field < 8; ++field) texts.push_back(std::string(compare) + " cr" + std::to_string(field) + ", f2, f3");
        }
        return texts;
    }();
    static const std::vector<PairedForm> forms = [] {
        std::vector<PairedForm> list = {
            {"ps_add f1, f2, f3", "ps_add"},           {"ps_sub f1, f2, f3", "ps_sub"},
            {"ps_mul f1, f2, f3", "ps_mul"},           {"ps_div f1, f2, f3", "ps_div"},
            {"ps_madd f1, f2, f3, f4", "ps_madd", 3},  {"ps_msub f1, f2, f3, f4", "ps_msub", 3},
            {"ps_nmadd f1, f2, f3, f4", "ps_nmadd", 3}, {"ps_nmsub f1, f2, f3, f4", "ps_nmsub", 3},
            {"ps_madds0 f1, f2, f3, f4", "ps_madds0", 3}, {"ps_madds1 f1, f2, f3, f4", "ps_madds1", 3},
            {"ps_muls0 f1, f2, f3", "ps_muls0"},       {"ps_muls1 f1, f2, f3", "ps_muls1"},
            {"ps_sum0 f1, f2, f3, f4", "ps_sum0", 3},  {"ps_sum1 f1, f2, f3, f4", "ps_sum1", 3},
            {"ps_merge00 f1, f2, f3", "ps_merge00"},   {"ps_merge01 f1, f2, f3", "ps_merge01"},
            {"ps_merge10 f1, f2, f3", "ps_merge10"},   {"ps_merge11 f1, f2, f3", "ps_merge11"},
            {"ps_mr f1, f2", "ps_mr", 1},              {"ps_neg f1, f2", "ps_neg", 1},
            {"ps_abs f1, f2", "ps_abs", 1},            {"ps_nabs f1, f2", "ps_nabs", 1},
            {"ps_sel f1, f2, f3, f4", "ps_sel", 3},    {"ps_res f1, f2", "ps_res", 1, 1.0 / 4096},
            {"ps_rsqrte f1, f2", "ps_rsqrte", 1, 1.0 / 32},
            // Record spellings.
            {"ps_add. f1, f2, f3", "ps_add"},          {"ps_sub. f1, f2, f3", "ps_sub"},
            {"ps_mul. f1, f2, f3", "ps_mul"},          {"ps_div. f1, f2, f3", "ps_div"},
            {"ps_madd. f1, f2, f3, f4", "ps_madd", 3}, {"ps_msub. f1, f2, f3, f4", "ps_msub", 3},
            {"ps_nmadd. f1, f2, f3, f4", "ps_nmadd", 3}, {"ps_nmsub. f1, f2, f3, f4", "ps_nmsub", 3},
            {"ps_madds0. f1, f2, f3, f4", "ps_madds0", 3}, {"ps_madds1. f1, f2, f3, f4", "ps_madds1", 3},
            {"ps_muls0. f1, f2, f3", "ps_muls0"},      {"ps_muls1. f1, f2, f3", "ps_muls1"},
            {"ps_sum0. f1, f2, f3, f4", "ps_sum0", 3}, {"ps_sum1. f1, f2, f3, f4", "ps_sum1", 3},
            {"ps_merge00. f1, f2, f3", "ps_merge00"},  {"ps_merge11. f1, f2, f3", "ps_merge11"},
            {"ps_mr. f1, f2", "ps_mr", 1},             {"ps_neg. f1, f2", "ps_neg", 1},
            {"ps_abs. f1, f2", "ps_abs", 1},           {"ps_nabs. f1, f2", "ps_nabs", 1},
            {"ps_sel. f1, f2, f3, f4", "ps_sel", 3},   {"ps_res. f1, f2", "ps_res", 1, 1.0 / 4096},
            {"ps_rsqrte. f1, f2", "ps_rsqrte", 1, 1.0 / 32},
        };
        // Texts come in blocks of eight per mnemonic, so i / 8 selects it: i = 13 gives
        // compares[1], "ps_cmpo0", with field 5.
        for (std::size_t i = 0; i < compareTexts.size(); ++i) list.push_back({compareTexts[i].c_str(), compares[i / 8]});
        return list;
    }();
    return forms;
}

// Single bits.
const std::vector<std::uint32_t> Edges = {
    0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x3FC00000u, 0x40000000u, 0x3F000000u, 0xBE800000u,
    0x3DCCCCCDu, 0x40400000u, 0x7149F2CAu, 0xF149F2CAu, 0x0DA24260u, 0x7F7FFFFFu, 0xFF7FFFFFu,
    0x00800000u, 0x80800000u,                            // the smallest normals
    0x00000001u, 0x80000001u, 0x007FFFFFu, 0x80400000u,  // denormals
    0x4B800000u, 0x4B800001u, 0x3EAAAAABu, 0xC0E00000u, 0x33800000u, 0x34000000u,
    0x7F800000u, 0xFF800000u,                            // infinities
    0x7FC00000u, 0xFFC00000u, 0x7FC12345u, 0xFFE00001u,  // quiet NaNs
    0x7F800001u, 0xFF800001u, 0x7FA00000u, 0xFFBFFFFFu,  // signalling NaNs
};

// Rounds a double to single bits using the host's current rounding. Callers pass doubles that came
// from singles, so nothing is lost.
std::uint32_t SingleOf(std::uint64_t doubleBits) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(doubleBits)));
}
// Widening a float to a double is exact, so the single can be recovered from these bits.
std::uint64_t DoubleOf(float value) { return std::bit_cast<std::uint64_t>(static_cast<double>(value)); }

// A NaN has an all-ones exponent and a nonzero fraction. An all-ones exponent with a zero fraction
// is an infinity and does not count.
bool IsNaN32(std::uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0; }
// Same test for a double: 11 exponent bits, 52 fraction bits.
bool IsNaN64(std::uint64_t bits) {
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) != 0;
}

// A slot's single widened to the double an FPR slot holds, a NaN bit for bit (a host conversion
// would quiet a signalling one).
std::uint64_t WidenSingle(std::uint32_t bits) {
    // Anything that is not a NaN widens exactly through the host float.
    if (!IsNaN32(bits)) return DoubleOf(std::bit_cast<float>(bits));
    // Sign goes to bit 63, exponent becomes all ones, and the 23 fraction bits shift up 29 so they
    // fill fraction bits 51..29. The quiet bit stays as it was.
    return (std::uint64_t{bits & 0x80000000u} << 32) | 0x7FF0000000000000ull | (std::uint64_t{bits & 0x007FFFFFu} << 29);
}

// A slot's double as single bits; false when it is no single (a value with more bits than a single
// holds, or a NaN payload in the low 29 bits).
bool NarrowToSingle(std::uint64_t bits, std::uint32_t& single) {
    // A NaN is narrowed by reversing the widening by hand, so its payload and quiet bit survive.
    if (IsNaN64(bits)) {
        single = static_cast<std::uint32_t>(bits >> 32 & 0x80000000u) | 0x7F800000u |
                 static_cast<std::uint32_t>(bits >> 29 & 0x007FFFFFu);
        // A payload that uses bits below bit 29 cannot come from a single.
        return (bits & 0x1FFFFFFFull) == 0;
    }
    const double value = std::bit_cast<double>(bits);
    // Rounds to nearest under the default host mode. The round trip on the next line detects any
    // loss, for example 0.1 as a double.
    single = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    // Exact only if widening the rounded single gives the same 64 bits back, so a double-only
    // exponent or a wide fraction fails.
    return std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(single))) == bits;
}

// The model's answer per line of `input`.
std::vector<std::string> RunModel(const std::string& input) {
    // The case file lives in a temporary directory. The model reads it through --cases.
    TempDirectory dir("kavrel-paired-diff");
    WriteTextFile(dir.Path() / "cases.txt", input);
    const ProcessResult model = RunProcess(
        {"python3", std::string(KAVREL_FIXTURES_DIR) + "/guest/paired_model.py", "--cases", (dir.Path() / "cases.txt").string()});
    // A model failure stops the test with the model's stderr, rather than counting every case as a
    // difference.
    if (model.ExitCode != 0) throw core::InvalidOperationError("paired_model.py failed: " + model.StdErr);
    std::vector<std::string> lines;
    std::istringstream stream(model.StdOut);
    // One output line per input line, in order. The tests index lines[i] by case number.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Accepts equal bits, or two finite values of the same sign whose difference is at most |model| ×
// tolerance. With 1/4096 and a model value of 2.0, the result may be off by up to 2/4096.
bool WithinEstimate(std::uint32_t model, std::uint32_t interp, double tolerance) {
    const float a = std::bit_cast<float>(model);
    const float b = std::bit_cast<float>(interp);
    if (model == interp) return true;
    // NaNs, infinities and sign flips must match exactly even for the estimates.
    if (!std::isfinite(a) || !std::isfinite(b) || std::signbit(a) != std::signbit(b)) return false;
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= std::fabs(static_cast<double>(a)) * tolerance;
}

// Assembles every form, draws random paired states, writes one model line per case, runs all cases
// on the interpreter at once, then compares slot by slot. The first two differences per form are
// reported in detail.
TEST(PairedSingleDifferentialOracleTest, EveryPairedFormAgreesWithTheModel) {
    if (!PpcToolsAvailable() || !FindOnPath("python3")) GTEST_SKIP() << "python3 or the PowerPC cross tools are not installed";
    const std::uint32_t perForm = EnvNumber("KAVREL_DIFF_CASES", 40);
    // The seed is printed with each failure so a run can be repeated.
    const std::uint32_t seed = EnvNumber("KAVREL_DIFF_SEED", 1);
    std::string source;
    for (const auto& form : PairedForms()) source += std::string(form.Text) + "\n";
    // Indexing words[k] below assumes one word per source line, in table order.
    const std::vector<std::uint32_t> words = AssemblePpc(source);

    std::mt19937 rng(seed);
    // About 60% of draws take a listed edge value. The rest take random bits, and for half of
    // those the exponent field is forced into 107..146 so the value is normal and finite.
    auto single = [&]() -> std::uint32_t {
        // Each draw uses rng() several times. Changing the draw order changes every later case for
        // the same seed.
        if (rng() % 100 < 60) return Edges[rng() % Edges.size()];
        std::uint32_t bits = static_cast<std::uint32_t>(rng());
        if (rng() % 2 == 0) bits = (bits & 0x807FFFFFu) | ((rng() % 40 + 107u) << 23);
        return bits;
    };
    std::vector<DiffCase> cases;
    std::vector<const PairedForm*> formOf;
    std::string modelInput;
    // formOf keeps pointers into the static table, so they stay valid.
    for (std::size_t k = 0; k < PairedForms().size(); ++k) {
        const PairedForm& form = PairedForms()[k];
        for (std::uint32_t n = 0; n < perForm; ++n) {
            DiffCase c;
            c.Text = form.Text;
            c.Word = words[k];
            c.PairedSlots = true;
            // A random CR makes any write outside the expected field visible.
            c.Input.Cr = static_cast<std::uint32_t>(rng());
            // Only the low two FPSCR bits are set: the rounding mode, 0 to 3. They are printed as
            // RN on failure.
            c.Input.Fpscr = static_cast<std::uint32_t>(rng() % 4);
            std::array<std::uint32_t, 32> ps0{};
            std::array<std::uint32_t, 32> ps1{};
            for (std::size_t f = 0; f < 32; ++f) {
                ps0[f] = single();
                ps1[f] = single();
                // Each FPR gets ps0 in Fpr and ps1 in Ps1, widened bit for bit so signalling NaNs
                // reach the interpreter unchanged.
                c.Input.Fpr[f] = WidenSingle(ps0[f]);
                c.Ps1[f] = WidenSingle(ps1[f]);
            }
            // Model line: the mnemonic, then the (ps0, ps1) pairs of f2, f3 and f4, with 00000000
            // for unused sources, then the FPSCR value. An example is "ps_mr <f2 pair> 00000000
            // 00000000 00000000 00000000 1".
            modelInput += form.Model;
            for (int s = 0; s < 3; ++s) {
                const std::size_t f = static_cast<std::size_t>(2 + s);
                const bool used = s < form.Sources;
                modelInput += " " + core::FormatHex8(used ? ps0[f] : 0u) + " " + core::FormatHex8(used ? ps1[f] : 0u);
            }
            modelInput += " " + std::to_string(c.Input.Fpscr) + "\n";
            cases.push_back(std::move(c));
            formOf.push_back(&form);
        }
    }
    const std::vector<std::string> lines = RunModel(modelInput);
    // Guards the lines[i] reads below. Extra trailing output is tolerated.
    ASSERT_GE(lines.size(), cases.size());

    const auto interp = RunOnInterpreter(cases);
    std::map<std::string, std::size_t> failuresPerForm;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PairedForm& form = *formOf[i];
        std::string got;
        bool same = false;
        // An interpreter error leaves `same` false, so it counts as a difference.
        if (!interp[i].Error.empty()) {
            got = "error: " + interp[i].Error;
        } else if (form.IsCompare()) {
            // Index 11 is the field digit in "ps_cmpu0 crN" because every compare text has an
            // 8-character mnemonic.
            const auto field = static_cast<std::uint32_t>(form.Text[11] - '0');  // "ps_cmpXX crN"
            // CR field 0 occupies bits 31..28, so field N shifts by 28 − 4N. Field 5 shifts by 8.
            const std::uint32_t shift = 28 - 4 * field;
            const std::uint32_t nibble = (interp[i].State.Cr >> shift) & 0xFu;
            got = core::FormatHex(nibble);
            // The model prints the nibble in hex, so case is ignored.
            same = core::EqualsOrdinalIgnoreCase(got, lines[i]);
            // Only the named field changes.
            const std::uint32_t others = ~(0xFu << shift);
            if ((interp[i].State.Cr & others) != (cases[i].Input.Cr & others)) {
                same = false;
                got += " (cr 0x" + core::FormatHex8(interp[i].State.Cr) + " from 0x" + core::FormatHex8(cases[i].Input.Cr) + ")";
            }
        } else {
            std::uint32_t ps0 = 0;
            std::uint32_t ps1 = 0;
            // The result is f1. Both slots must be exact singles before they can be compared as
            // single bits.
            const bool singles = NarrowToSingle(interp[i].State.Fpr[1], ps0) && NarrowToSingle(interp[i].Ps1[1], ps1);
            got = core::ToLowerInvariant(core::FormatHex8(ps0) + " " + core::FormatHex8(ps1));
            if (!singles) {
                got += " (no single: 0x" + core::FormatHex(interp[i].State.Fpr[1]) + ", 0x" +
                       core::FormatHex(interp[i].Ps1[1]) + ")";
            }
            // The model answers "ps0 ps1" in hex. A line without a space counts as a difference.
            const std::size_t space = lines[i].find(' ');
            std::uint32_t e0 = 0;
            std::uint32_t e1 = 0;
            same = singles && space != std::string::npos && core::TryParseHexUInt32(lines[i].substr(0, space), e0) &&
                   core::TryParseHexUInt32(lines[i].substr(space + 1), e1) && WithinEstimate(e0, ps0, form.Tolerance) &&
                   WithinEstimate(e1, ps1, form.Tolerance);
            // No paired form, record spelling or not, writes CR or the FPSCR here.
            if (interp[i].State.Cr != cases[i].Input.Cr || interp[i].State.Fpscr != cases[i].Input.Fpscr) {
                same = false;
                got += " (cr 0x" + core::FormatHex8(interp[i].State.Cr) + ", fpscr 0x" +
                       core::FormatHex8(interp[i].State.Fpscr) + ")";
            }
        }
        if (same) continue;
        ++failures;
        // Each form text reports its first two differences. The rest are only counted, and the
        // counts are listed at the end.
        if (failuresPerForm[form.Text]++ < 2) {
            std::string inputs;
            for (std::size_t f = 2; f < 2 + static_cast<std::size_t>(form.Sources); ++f) {
                std::uint32_t a = 0;
                std::uint32_t b = 0;
                // Inputs were widened from singles, so narrowing always recovers them. The return
                // value is not needed here.
                NarrowToSingle(cases[i].Input.Fpr[f], a);
                NarrowToSingle(cases[i].Ps1[f], b);
                inputs += " f" + std::to_string(f) + "=(" + core::FormatHex8(a) + ", " + core::FormatHex8(b) + ")";
            }
            // Only the rounding-mode bits were ever set.
            inputs += " RN " + std::to_string(cases[i].Input.Fpscr & 3u);
            ADD_FAILURE() << form.Text << " (0x" << core::FormatHex8(cases[i].Word) << ", seed " << seed << ")\n  input:"
                          << inputs << "\n  model: " << lines[i] << "\n  interpreter: " << got;
        }
    }
    // Per-form counts first, then the summary line. The test fails if any case differs.
    for (const auto& [form, count] : failuresPerForm) std::cout << "[ differs  ] " << form << ": " << count << " cases\n";
    std::cout << "[ paired   ] " << cases.size() << " cases of " << PairedForms().size() << " forms, " << failures << " differ\n";
    EXPECT_EQ(failures, 0u);
}

// Quantised loads and stores: word, W, GQR index, base (and index) register, displacement, update.
struct QuantisedForm {
    // Assembly text for one quantised form. Update and index forms name r4 as the base and r5 as
    // the index.
    const char* Text;
    bool Store = false;
    bool Indexed = false;
    std::int32_t Displacement = 0;
    bool Update = false;
    // The W operand, written into the model line.
    std::uint32_t W = 0;
    // Which of the case's GQRs the form names. The test looks up that register's random value.
    std::uint32_t Gqr = 0;
};

// Twelve fixed forms covering load and store, with and without index and update, both W values and
// various GQRs and displacements. Row k uses word k.
const std::vector<QuantisedForm>& QuantisedForms() {
    static const std::vector<QuantisedForm> forms = {
        {"psq_l f1, 8(r4), 0, 2", false, false, 8, false, 0, 2},
        {"psq_l f1, -4(r4), 1, 5", false, false, -4, false, 1, 5},
        {"psq_l f1, 0(r4), 0, 0", false, false, 0, false, 0, 0},
        {"psq_lu f1, 4(r4), 0, 7", false, false, 4, true, 0, 7},
        {"psq_lx f1, r4, r5, 0, 3", false, true, 0, false, 0, 3},
        {"psq_lux f1, r4, r5, 1, 6", false, true, 0, true, 1, 6},
        {"psq_st f1, 8(r4), 0, 2", true, false, 8, false, 0, 2},
        {"psq_st f1, 0(r4), 1, 4", true, false, 0, false, 1, 4},
        {"psq_st f1, 12(r4), 0, 1", true, false, 12, false, 0, 1},
        {"psq_stu f1, -8(r4), 0, 5", true, false, -8, true, 0, 5},
        {"psq_stx f1, r4, r5, 0, 7", true, true, 0, false, 0, 7},
        {"psq_stux f1, r4, r5, 1, 6", true, true, 0, true, 1, 6},
    };
    return forms;
}

// Draws random FPRs, GQRs and window bytes, places the effective address at a chosen window
// offset, sends the GQR, W and bytes (plus the f1 pair for stores) to the model, then checks f1
// after loads, the 8 window bytes after stores, and r4 after update forms.
TEST(PairedSingleDifferentialOracleTest, QuantisedLoadsAndStoresAgreeWithTheModel) {
    if (!PpcToolsAvailable() || !FindOnPath("python3")) GTEST_SKIP() << "python3 or the PowerPC cross tools are not installed";
    const std::uint32_t perForm = EnvNumber("KAVREL_DIFF_CASES", 40);
    const std::uint32_t seed = EnvNumber("KAVREL_DIFF_SEED", 1);
    std::string source;
    for (const auto& form : QuantisedForms()) source += std::string(form.Text) + "\n";
    const std::vector<std::uint32_t> words = AssemblePpc(source);
    // Offsetting the seed gives this test a different stream from the paired test under the same
    // KAVREL_DIFF_SEED.
    std::mt19937 rng(seed + 1000);
    // Every GQR type field is drawn from these five values. The load check below treats 0 as the
    // float type.
    const std::uint32_t types[] = {0, 4, 5, 6, 7};
    auto value = [&] {
        // Values inside and outside every integer range, fractions and zeros; no NaNs.
        static const float picks[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.5f, -1.5f, 127.0f, 128.0f, -129.0f,
                                      255.0f, 256.0f, 32767.0f, -32768.0f, 65535.0f, 70000.0f, -1e9f, 1e-5f, INFINITY};
        // Half the values are listed picks. The rest are scaled fractions within about ±100 ×
        // 2^±8, drawn by `ldexp`.
        if (rng() % 100 < 50) return picks[rng() % std::size(picks)];
        return std::ldexp(static_cast<float>(static_cast<std::int32_t>(rng() % 200001u) - 100000) / 1000.0f,
                          static_cast<int>(rng() % 17) - 8);
    };
    std::vector<DiffCase> cases;
    std::vector<const QuantisedForm*> formOf;
    std::vector<std::uint32_t> addresses;
    std::string modelInput;
    for (std::size_t k = 0; k < QuantisedForms().size(); ++k) {
        const QuantisedForm& form = QuantisedForms()[k];
        for (std::uint32_t n = 0; n < perForm; ++n) {
            DiffCase c;
            c.Text = form.Text;
            c.Word = words[k];
            c.PairedSlots = true;
            for (auto& b : c.Input.Window) b = static_cast<std::uint8_t>(rng());
            for (std::size_t f = 0; f < 32; ++f) {
                c.Input.Fpr[f] = DoubleOf(value());
                c.Ps1[f] = DoubleOf(value());
            }
            for (auto& q : c.Gqr) {
                // Each GQR gets a type and a six-bit scale in both halves: type in bits 0..2 and
                // 16..18, scale in bits 8..13 and 24..29.
                q = types[rng() % 5] | ((rng() % 64) << 8) | (types[rng() % 5] << 16) | ((rng() % 64) << 24);
            }
            const std::uint32_t gqr = c.Gqr[form.Gqr];
            // Offset within the window, 16 to 215. The 8 bytes accessed start there.
            const std::uint32_t offset = 16 + (rng() % 200);
            const std::uint32_t address = WindowBase + offset;
            if (form.Indexed) {
                // r4 + r5 lands on the address. With offset 100 and split 30, r4 is WindowBase +
                // 30 and r5 is 70.
                const std::uint32_t split = rng() % (offset + 1);
                c.Input.Gpr[4] = WindowBase + split;
                c.Input.Gpr[5] = offset - split;
            } else {
                // Undoes the displacement so r4 + d hits the address. With d = −8, r4 is address +
                // 8.
                c.Input.Gpr[4] = address - static_cast<std::uint32_t>(form.Displacement);
            }
            // A float load reads singles: keep NaN patterns out of the bytes it reads.
            if (!form.Store && ((gqr >> 16) & 7u) == 0) {
                for (std::uint32_t e = 0; e < 2; ++e) {
                    const auto bits = std::bit_cast<std::uint32_t>(value());
                    // Bytes are written most significant first, as the load reads them.
                    for (std::uint32_t j = 0; j < 4; ++j) c.Input.Window[offset + 4 * e + j] = static_cast<std::uint8_t>(bits >> (24 - 8 * j));
                }
            }
            // The same 8 bytes, lowercase hex, as the model sees them. For stores these are the
            // bytes before the store.
            std::string bytes;
            for (std::uint32_t j = 0; j < 8; ++j) {
                static const char* hex = "0123456789abcdef";
                bytes.push_back(hex[c.Input.Window[offset + j] >> 4]);
                bytes.push_back(hex[c.Input.Window[offset + j] & 15u]);
            }
            const std::string g = core::FormatHex8(gqr);
            const std::string w = std::to_string(form.W);
            // Store line: "psq_st gqr w ps0 ps1 bytes". Load line: "psq_l gqr w bytes". The model
            // never sees the address form. The address is checked through the window position and
            // r4.
            modelInput += form.Store ? "psq_st " + g + " " + w + " " + core::FormatHex8(SingleOf(c.Input.Fpr[1])) + " " +
                                           core::FormatHex8(SingleOf(c.Ps1[1])) + " " + bytes
                                     : "psq_l " + g + " " + w + " " + bytes;
            modelInput += "\n";
            cases.push_back(std::move(c));
            formOf.push_back(&form);
            addresses.push_back(address);
        }
    }
    const std::vector<std::string> lines = RunModel(modelInput);
    ASSERT_GE(lines.size(), cases.size());
    const auto interp = RunOnInterpreter(cases);
    std::map<std::string, std::size_t> failuresPerForm;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QuantisedForm& form = *formOf[i];
        // The window offset the case used, recomputed from its address.
        const std::uint32_t offset = addresses[i] - WindowBase;
        std::string got;
        bool same = interp[i].Error.empty();
        if (!same) {
            got = "error: " + interp[i].Error;
        } else if (form.Store) {
            for (std::uint32_t j = 0; j < 8; ++j) {
                static const char* hex = "0123456789abcdef";
                got.push_back(hex[interp[i].State.Window[offset + j] >> 4]);
                got.push_back(hex[interp[i].State.Window[offset + j] & 15u]);
            }
            // The model answers the 8 bytes after the store, in lowercase hex like `got`.
            same = got == lines[i];
            // Nothing else in the window moves.
            for (std::uint32_t j = 0; j < WindowSize; ++j) {
                if (j >= offset && j < offset + 8) continue;
                same = same && interp[i].State.Window[j] == cases[i].Input.Window[j];
            }
        } else {
            // Loaded slots are compared as singles. The FPR inputs came from floats, so SingleOf
            // is exact on values the load does not write.
            got = core::ToLowerInvariant(core::FormatHex8(SingleOf(interp[i].State.Fpr[1])) + " " +
                                         core::FormatHex8(SingleOf(interp[i].Ps1[1])));
            same = got == lines[i];
        }
        // Update forms must leave r4 equal to the effective address. For the others r4 is not
        // checked.
        if (form.Update) same = same && interp[i].State.Gpr[4] == addresses[i];
        if (same) continue;
        ++failures;
        // As in the paired test, the first two differences per form print the GQR, address, r4 and
        // f1 input.
        if (failuresPerForm[form.Text]++ < 2) {
            ADD_FAILURE() << form.Text << " (0x" << core::FormatHex8(cases[i].Word) << ", seed " << seed << ")\n  gqr"
                          << form.Gqr << "=0x" << core::FormatHex8(cases[i].Gqr[form.Gqr]) << " address=0x"
                          << core::FormatHex8(addresses[i]) << " r4 after=0x" << core::FormatHex8(interp[i].State.Gpr[4])
                          << "\n  f1=(" << core::FormatHex8(SingleOf(cases[i].Input.Fpr[1])) << ", "
                          << core::FormatHex8(SingleOf(cases[i].Ps1[1])) << ")\n  model: " << lines[i]
                          << "\n  interpreter: " << got;
        }
    }
    for (const auto& [form, count] : failuresPerForm) std::cout << "[ differs  ] " << form << ": " << count << " cases\n";
    // Summary line, then the test fails if any case differs.
    std::cout << "[ quantised] " << cases.size() << " cases of " << QuantisedForms().size() << " forms, " << failures << " differ\n";
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace kavrel::testing::interp::differential
