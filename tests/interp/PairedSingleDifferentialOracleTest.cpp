// Paired singles, which QEMU cannot run, one instruction at a time against the fixture's
// independent model (tests/fixtures/guest/paired_model.py --cases): each form's word (from GNU as
// -mgekko) is decoded, walked, lifted and run on the IR interpreter from a table of input states
// (single edge values, infinities and a seeded random set, both slots of every source), and ps0,
// ps1 of the result (or the compare's CR field) must equal the model's, the reciprocal estimates
// within their architected accuracy. Rounding to nearest; the model takes no NaN inputs.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/Text.h"
#include "interp/InstructionDifferential.h"
#include "support/PpcAssembler.h"
#include "support/ProcessRunner.h"

namespace kavrel::testing::interp::differential {
namespace {

struct PairedForm {
    const char* Text;   // destination f1 (or a CR field), sources f2, f3, f4 in assembly order
    const char* Model;  // the model's mnemonic
    int Sources = 2;
    double Tolerance = 0;
};

const std::vector<PairedForm>& PairedForms() {
    static const std::vector<PairedForm> forms = {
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
        {"ps_cmpu0 cr3, f2, f3", "ps_cmpu0"},      {"ps_cmpu1 cr0, f2, f3", "ps_cmpu1"},
        {"ps_cmpo0 cr7, f2, f3", "ps_cmpo0"},      {"ps_cmpo1 cr1, f2, f3", "ps_cmpo1"},
    };
    return forms;
}

const std::vector<float> Edges = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, 2.0f, 0.5f, -0.25f, 0.1f, 3.0f, 1e30f, -1e30f,
                                  1e-30f, 3.40282347e38f, -3.40282347e38f, 1.17549435e-38f, 1.401298464e-45f,
                                  -5.877472e-39f, 16777216.0f, 16777217.0f, 0.33333334f, -7.0f, INFINITY, -INFINITY};

std::uint32_t SingleOf(std::uint64_t doubleBits) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(doubleBits)));
}
std::uint64_t DoubleOf(float value) { return std::bit_cast<std::uint64_t>(static_cast<double>(value)); }

std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
    const char* text = std::getenv(name);
    std::uint32_t value = 0;
    return text != nullptr && core::TryParseUInt32(text, value) && value > 0 ? value : fallback;
}

bool WithinEstimate(std::uint32_t model, std::uint32_t interp, double tolerance) {
    const float a = std::bit_cast<float>(model);
    const float b = std::bit_cast<float>(interp);
    if (model == interp) return true;
    if (!std::isfinite(a) || !std::isfinite(b) || std::signbit(a) != std::signbit(b)) return false;
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= std::fabs(static_cast<double>(a)) * tolerance;
}

TEST(PairedSingleDifferentialOracleTest, EveryPairedFormAgreesWithTheModel) {
    if (!PpcToolsAvailable() || !FindOnPath("python3")) GTEST_SKIP() << "python3 or the PowerPC cross tools are not installed";
    const std::uint32_t perForm = EnvNumber("KAVREL_DIFF_CASES", 40);
    const std::uint32_t seed = EnvNumber("KAVREL_DIFF_SEED", 1);
    std::string source;
    for (const auto& form : PairedForms()) source += std::string(form.Text) + "\n";
    const std::vector<std::uint32_t> words = AssemblePpc(source);

    std::mt19937 rng(seed);
    auto single = [&] {
        if (rng() % 100 < 60) return Edges[rng() % Edges.size()];
        std::uint32_t bits = static_cast<std::uint32_t>(rng());
        if (rng() % 2 == 0) bits = (bits & 0x807FFFFFu) | ((rng() % 40 + 107u) << 23);
        if ((bits & 0x7F800000u) == 0x7F800000u) bits &= ~0x00400000u & ~0x7F800000u;  // no NaNs
        return std::bit_cast<float>(bits);
    };
    std::vector<DiffCase> cases;
    std::vector<const PairedForm*> formOf;
    std::string modelInput;
    for (std::size_t k = 0; k < PairedForms().size(); ++k) {
        const PairedForm& form = PairedForms()[k];
        for (std::uint32_t n = 0; n < perForm; ++n) {
            DiffCase c;
            c.Text = form.Text;
            c.Word = words[k];
            c.PairedSlots = true;
            c.Input.Cr = static_cast<std::uint32_t>(rng());
            for (std::size_t f = 0; f < 32; ++f) {
                c.Input.Fpr[f] = DoubleOf(single());
                c.Ps1[f] = DoubleOf(single());
            }
            modelInput += form.Model;
            for (int s = 0; s < 3; ++s) {
                const std::size_t f = static_cast<std::size_t>(2 + s);
                const bool used = s < form.Sources;
                modelInput += " " + core::FormatHex8(used ? SingleOf(c.Input.Fpr[f]) : 0u) + " " +
                              core::FormatHex8(used ? SingleOf(c.Ps1[f]) : 0u);
            }
            modelInput += "\n";
            cases.push_back(std::move(c));
            formOf.push_back(&form);
        }
    }
    TempDirectory dir("kavrel-paired-diff");
    WriteTextFile(dir.Path() / "cases.txt", modelInput);
    const ProcessResult model = RunProcess(
        {"python3", std::string(KAVREL_FIXTURES_DIR) + "/guest/paired_model.py", "--cases", (dir.Path() / "cases.txt").string()});
    ASSERT_EQ(model.ExitCode, 0) << model.StdErr;
    std::vector<std::string> lines;
    {
        std::istringstream stream(model.StdOut);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), cases.size());

    const auto interp = RunOnInterpreter(cases);
    std::map<std::string, std::size_t> failuresPerForm;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PairedForm& form = *formOf[i];
        std::string got;
        bool same = false;
        if (!interp[i].Error.empty()) {
            got = "error: " + interp[i].Error;
        } else if (std::string_view(form.Model).starts_with("ps_cmp")) {
            const auto field = static_cast<std::uint32_t>(form.Text[11] - '0');  // "ps_cmpXX crN"
            const std::uint32_t nibble = (interp[i].State.Cr >> (28 - 4 * field)) & 0xFu;
            got = core::FormatHex(nibble);
            same = core::EqualsOrdinalIgnoreCase(got, lines[i]);
        } else {
            const std::uint32_t ps0 = SingleOf(interp[i].State.Fpr[1]);
            const std::uint32_t ps1 = SingleOf(interp[i].Ps1[1]);
            got = core::ToLowerInvariant(core::FormatHex8(ps0) + " " + core::FormatHex8(ps1));
            const std::size_t space = lines[i].find(' ');
            std::uint32_t e0 = 0;
            std::uint32_t e1 = 0;
            same = space != std::string::npos && core::TryParseHexUInt32(lines[i].substr(0, space), e0) &&
                   core::TryParseHexUInt32(lines[i].substr(space + 1), e1) && WithinEstimate(e0, ps0, form.Tolerance) &&
                   WithinEstimate(e1, ps1, form.Tolerance);
        }
        if (same) continue;
        ++failures;
        if (failuresPerForm[form.Text]++ < 2) {
            std::string inputs;
            for (std::size_t f = 2; f < 2 + static_cast<std::size_t>(form.Sources); ++f) {
                inputs += " f" + std::to_string(f) + "=(" + core::FormatHex8(SingleOf(cases[i].Input.Fpr[f])) + ", " +
                          core::FormatHex8(SingleOf(cases[i].Ps1[f])) + ")";
            }
            ADD_FAILURE() << form.Text << " (0x" << core::FormatHex8(cases[i].Word) << ", seed " << seed << ")\n  input:"
                          << inputs << "\n  model: " << lines[i] << "\n  interpreter: " << got;
        }
    }
    for (const auto& [form, count] : failuresPerForm) std::cout << "[ differs  ] " << form << ": " << count << " cases\n";
    std::cout << "[ paired   ] " << cases.size() << " cases of " << PairedForms().size() << " forms, " << failures << " differ\n";
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace kavrel::testing::interp::differential
