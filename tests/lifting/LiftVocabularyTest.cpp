// Vocabulary closure between the decoder and the lifter: every primary opcode, every extended
// opcode of the primaries that have one, and a few patterns of the remaining fields are decoded
// and lifted with unsupported instructions disallowed. Each decoded mnemonic is classified by what
// lifting its words does, and the classification is compared with lift_vocabulary.golden, which
// thereby names every known gap. A mnemonic the decoder starts producing, or one the lifter stops
// (or starts) handling, changes the list.
//
// Regenerating the golden list after an intended change:
//   KAVREL_UPDATE_GOLDEN=1 build/tests/lifting_tests --gtest_filter='LiftVocabularyTest.*'
// then review `git diff tests/lifting/lift_vocabulary.golden` by hand.
//
// Outcomes: "lifted"; "unrecognised" (the dispatch knows no case: "UNIMPLEMENTED 0x..."); "not-implemented"
// (a recognised encoding without a meaning); "invalid-operation" / "format" / "out-of-range" / "error" (a
// handler's own error for that field pattern, e.g. an update form with rA = 0); "undefined" (lifted to
// a run-time trap although unsupported instructions were disallowed). Fallback names that carry
// a number ("fp_<n>", "opc_4_<n>", "xo_<n>", "opc_<n>") are grouped by prefix and outcome, their
// numbers written as ranges.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/lifting/PpcLifter.h"

namespace kavrel::core::lifting {
namespace {

using disassembly::PpcDecoder;
using disassembly::PpcInstruction;

std::filesystem::path GoldenPath() {
    return std::filesystem::path(KAVREL_SOURCE_DIR) / "tests" / "lifting" / "lift_vocabulary.golden";
}

std::string Classify(const PpcInstruction& instruction) {
    const AddressSet addresses{instruction.Address};
    const InstructionMap byAddress{{instruction.Address, &instruction}};
    try {
        const auto ir = PpcLifter::LiftInstruction(instruction, addresses, byAddress, false, instruction.Address);
        for (const ir::IrInstruction& record : *ir) {
            if (ir::IrIs<ir::IrUndefined>(record)) {
                return "undefined";
            }
        }
        return "lifted";
    } catch (const NotImplementedError&) {
        return "not-implemented";
    } catch (const InvalidOperationError& error) {
        return std::string_view(error.what()).starts_with("UNIMPLEMENTED 0x") ? "unrecognised" : "invalid-operation";
    } catch (const FormatError&) {
        return "format";
    } catch (const ArgumentOutOfRangeError&) {
        return "out-of-range";
    } catch (const Error&) {
        return "error";
    }
}

// Mnemonic -> the set of outcomes of its words.
std::map<std::string, std::set<std::string>> Survey() {
    // Remaining-field patterns: all clear; distinct registers D=1 A=2 B=3 C=4; the same with Rc;
    // every bit set.
    constexpr std::uint32_t distinct = (1u << 21) | (2u << 16) | (3u << 11) | (4u << 6);
    const std::uint32_t patterns[] = {0u, distinct, distinct | 1u, 0x03FFFFFFu};
    std::map<std::string, std::set<std::string>> outcomes;
    const auto survey = [&](std::uint32_t primary, std::uint32_t opcodeBits, std::uint32_t opcodeMask) {
        for (const std::uint32_t pattern : patterns) {
            const std::uint32_t word = (primary << 26) | opcodeBits | (pattern & 0x03FFFFFFu & ~opcodeMask);
            const PpcInstruction instruction = PpcDecoder::Decode(0x80004000, word);
            outcomes[std::string(instruction.Mnemonic)].insert(Classify(instruction));
        }
    };
    for (std::uint32_t primary = 0; primary < 64; ++primary) {
        if (primary == 4 || primary == 19 || primary == 31 || primary == 63) {
            for (std::uint32_t xo = 0; xo < 1024; ++xo) {
                survey(primary, xo << 1, 1023u << 1);
            }
        } else if (primary == 59) {
            for (std::uint32_t xo = 0; xo < 32; ++xo) {
                survey(primary, xo << 1, 31u << 1);
            }
        } else {
            survey(primary, 0, 0);
        }
    }
    return outcomes;
}

// "fp_50" -> ("fp_", 50, ""); "opc_4_18." -> ("opc_4_", 18, "."); named mnemonics -> nothing.
bool SplitNumbered(const std::string& mnemonic, std::string& prefix, std::uint32_t& number, std::string& suffix) {
    const std::size_t underscore = mnemonic.rfind('_');
    if (underscore == std::string::npos) {
        return false;
    }
    std::string digits = mnemonic.substr(underscore + 1);
    suffix = digits.ends_with(".") ? "." : "";
    digits.resize(digits.size() - suffix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    prefix = mnemonic.substr(0, underscore + 1);
    if (prefix != "fp_" && prefix != "opc_4_" && prefix != "xo_" && prefix != "opc_") {
        return false;
    }
    number = static_cast<std::uint32_t>(ParseInt32(digits));
    return true;
}

std::string Ranges(const std::set<std::uint32_t>& numbers) {
    std::string text;
    for (auto it = numbers.begin(); it != numbers.end();) {
        const std::uint32_t first = *it;
        std::uint32_t last = first;
        while (++it != numbers.end() && *it == last + 1) {
            last = *it;
        }
        text += (text.empty() ? "" : ",") + std::to_string(first);
        if (last != first) {
            text += "-" + std::to_string(last);
        }
    }
    return text;
}

std::vector<std::string> GoldenLines(const std::map<std::string, std::set<std::string>>& outcomes) {
    std::map<std::string, std::set<std::uint32_t>> groups;  // "<prefix>{}<suffix> <outcomes>" -> numbers
    std::vector<std::string> lines;
    for (const auto& [mnemonic, classes] : outcomes) {
        std::string joined;
        for (const std::string& outcome : classes) {
            joined += (joined.empty() ? "" : ",") + outcome;
        }
        std::string prefix;
        std::string suffix;
        std::uint32_t number = 0;
        if (SplitNumbered(mnemonic, prefix, number, suffix)) {
            groups[prefix + "{}" + suffix + " " + joined].insert(number);
        } else {
            lines.push_back(mnemonic + " " + joined);
        }
    }
    for (const auto& [key, numbers] : groups) {
        const std::size_t braces = key.find("{}");
        lines.push_back(key.substr(0, braces) + "{" + Ranges(numbers) + "}" + key.substr(braces + 2));
    }
    return lines;
}

std::vector<std::string> ReadGolden() {
    std::ifstream in(GoldenPath());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(LiftVocabularyTest, DecoderAndLifterAgreeWithTheGoldenList) {
    const std::vector<std::string> actual = GoldenLines(Survey());
    if (const char* update = std::getenv("KAVREL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        std::ofstream out(GoldenPath(), std::ios::binary | std::ios::trunc);
        out << "# What lifting does with each decoded mnemonic (see LiftVocabularyTest.cpp; regenerate with\n"
               "# KAVREL_UPDATE_GOLDEN=1 and review the diff). Format: <mnemonic> <outcome>[,<outcome>...];\n"
               "# numbered fallback names are grouped as <prefix>{<numbers>}.\n";
        for (const std::string& line : actual) {
            out << line << '\n';
        }
        ASSERT_TRUE(out.good()) << GoldenPath();
        GTEST_SKIP() << "golden list written to " << GoldenPath();
    }
    const std::vector<std::string> golden = ReadGolden();
    ASSERT_FALSE(golden.empty()) << "missing " << GoldenPath();
    const std::set<std::string> goldenSet(golden.begin(), golden.end());
    const std::set<std::string> actualSet(actual.begin(), actual.end());
    std::ostringstream diff;
    for (const std::string& line : golden) {
        if (!actualSet.contains(line)) {
            diff << "- " << line << '\n';
        }
    }
    for (const std::string& line : actual) {
        if (!goldenSet.contains(line)) {
            diff << "+ " << line << '\n';
        }
    }
    EXPECT_TRUE(diff.str().empty()) << "vocabulary differs from the golden list (- golden, + now):\n" << diff.str();
}

TEST(LiftVocabularyTest, FloatingAndPairedSingleNamesAreAllLifted) {
    // The families of this lifter have no named gaps: every named floating-point, paired-single and
    // quantised mnemonic the decoder produces lifts for ordinary field patterns.
    const auto outcomes = Survey();
    for (const auto& [mnemonic, classes] : outcomes) {
        const bool ours = mnemonic.starts_with("ps_") || mnemonic.starts_with("psq_") ||
                          (mnemonic.starts_with("f") && !mnemonic.starts_with("fp_")) || mnemonic.starts_with("mtfs") ||
                          mnemonic.starts_with("mffs");
        if (ours) {
            EXPECT_TRUE(classes.contains("lifted")) << mnemonic;
        }
    }
}

}  // namespace
}  // namespace kavrel::core::lifting
