// Byte-identity guard of the front end over the large generated guest program (tests/fixtures/large,
// 4000 generated functions, seed 1, compiled by powerpc-linux-gnu-gcc; about 6,000 functions and
// 180,000 instructions): every function of its map is discovered (walk, blocks, lifting, leaf
// inlining, SSA and its check) and the results are hashed:
//   - the SSA codec bytes of every function, in address order;
//   - everything else discovery returns: the walked instructions as text, the blocks with their
//     edges, the linear IR listing, the metrics counts and any error message.
// The digests were made before the front end was reworked for speed; any change to a decoded
// instruction, a lifted record or the SSA shows up here. When a change of output is intended, the
// failure message prints the new digests to store.
//
// The program's own bytes are pinned too: another cross compiler or generator gives another program,
// and then the digests below say nothing (the test fails and says so rather than pass or skip).

#include "core/driver/FunctionTranslator.h"

#include "core/ChecksumUtilities.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/analysis/abi/EmptyGuestFunctionAbiProvider.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"
#include "core/ir/IrText.h"
#include "core/translation/CanonicalIrBinaryCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::driver {
namespace {

namespace fs = std::filesystem;
using namespace kavrel::core::translation;

constexpr const char* kDolSha256 = "d2de72e4a5de773f6f0370be60c6aaef906f7e0148b8716c9a6521784899c915";
constexpr const char* kSsaCodecSha256 = "b6f513b8c5b12e0d93d146e7bc291b1d3bb5343239cc9060eeb1f8792fba5c92";
constexpr const char* kDiscoverySha256 = "79d6b4be4eb0e17fe6980899fafab08b314f5826d817e646087abf1bab3f63c2";

struct Discovered {
    std::vector<std::uint8_t> SsaBytes;  // every function's codec bytes, each preceded by entry and length
    std::string Text;                    // everything else, function after function
};

void AppendWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void Describe(std::string& text, const FunctionDiscoveryResult& result) {
    const TranslationMetrics& m = *result.Metrics;
    text += result.Name + " ppc=" + std::to_string(m.PpcInstructionCount) + " bb=" + std::to_string(m.BasicBlockCount) +
            " ir=" + std::to_string(m.IrInstructionCount) + "/" + std::to_string(m.IrBlockCount) +
            " undef=" + std::to_string(m.UndefinedInstructionCount) + " inl=" + std::to_string(m.InlinedCallSites) +
            "/" + std::to_string(m.InlinedGuestInstructions) + "\n";
    for (const auto& instruction : *result.Instructions) {
        text += instruction.ToString() + " word=" + FormatHex8(instruction.Word) + " ret=" +
                std::to_string(instruction.IsReturn) + " call=" + std::to_string(instruction.IsCall) +
                " cond=" + std::to_string(instruction.IsConditional) + " targets=";
        for (const std::uint32_t target : instruction.BranchTargets) text += FormatHex8(target) + ",";
        text += "\n";
    }
    for (const auto& block : *result.Blocks) {
        text += block.ToString() + " succ=";
        for (const std::uint32_t s : block.Successors) text += FormatHex8(s) + ",";
        text += " pred=";
        for (const std::uint32_t p : block.Predecessors) text += FormatHex8(p) + ",";
        text += "\n";
    }
    text += ir::ToListing(result.LinearIr);
}

// The program is built by the build (tests/CMakeLists.txt), once for every test of this file: its
// cross compile would take most of their time. Without the cross compiler there is no program.
#ifdef KAVREL_LARGE_PROGRAM_DIR
constexpr const char* kLargeProgramDir = KAVREL_LARGE_PROGRAM_DIR;
#else
constexpr const char* kLargeProgramDir = nullptr;
#endif

struct LargeProgram {
    std::string BuildError;
    std::string DolSha;
    std::shared_ptr<const image::ProgramImage> Image;
    std::vector<std::uint32_t> Entries;
};

const LargeProgram& Large() {
    static const LargeProgram large = [] {
        LargeProgram l;
        const fs::path path = kLargeProgramDir;
        if (!fs::exists(path / "large.dol") || !fs::exists(path / "large.map")) {
            l.BuildError = "no large.dol and large.map in " + path.string() + " (the build's target large_program_4000)";
            return l;
        }
        l.DolSha = ChecksumUtilities::Sha256HexOfFile(path / "large.dol");
        l.Image = std::make_shared<const image::ProgramImage>(
            image::ProgramImageBuilder::Build(image::DolFile::Load(path / "large.dol"), 0x80000000, 0x1800000));
        const auto map = image::FunctionMap::Load(path / "large.map");
        l.Entries.assign(map.Addresses().begin(), map.Addresses().end());
        return l;
    }();
    return large;
}

TEST(LargeProgramDiscovery, ResultsAreByteIdenticalToTheStoredDigests) {
    if (kLargeProgramDir == nullptr) GTEST_SKIP() << "powerpc-linux-gnu-gcc is not installed";
    const LargeProgram& large = Large();
    ASSERT_TRUE(large.BuildError.empty()) << large.BuildError;
    EXPECT_EQ(large.DolSha, kDolSha256) << "the generated program is not the one the digests were made from (another "
                                          "cross compiler or generator?); remake all three digests with a tree whose "
                                          "front end is known good";

    const auto& image = large.Image;
    const std::vector<std::uint32_t>& entries = large.Entries;
    ASSERT_GT(entries.size(), 6000u);
    TranslationOptions options;
    options.KnownFunctionEntryPoints = std::make_shared<const TranslationOptions::AddressSet>(entries.begin(), entries.end());

    const FunctionTranslator translator(image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
    std::vector<Discovered> results(entries.size());
    ParallelFor(entries.size(), 4, [&](std::size_t i) {
        Discovered& d = results[i];
        d.Text = "function " + FormatHex8(entries[i]) + "\n";
        try {
            const FunctionDiscoveryResult result = translator.Discover(entries[i], &options);
            const std::vector<std::uint8_t> bytes = CanonicalIrBinaryCodec::Encode(result.Ssa->Function);
            AppendWord(d.SsaBytes, entries[i]);
            AppendWord(d.SsaBytes, static_cast<std::uint32_t>(bytes.size()));
            d.SsaBytes.insert(d.SsaBytes.end(), bytes.begin(), bytes.end());
            Describe(d.Text, result);
        } catch (const std::exception& e) {
            d.Text += std::string("error: ") + e.what() + "\n";
        }
    });

    std::vector<std::uint8_t> ssa;
    std::string text;
    for (const Discovered& d : results) {
        ssa.insert(ssa.end(), d.SsaBytes.begin(), d.SsaBytes.end());
        text += d.Text;
    }
    const std::string ssaSha = ChecksumUtilities::Sha256Hex(std::span<const std::uint8_t>(ssa));
    const std::string textSha = ChecksumUtilities::Sha256Hex(std::string_view(text));
    EXPECT_EQ(ssaSha, kSsaCodecSha256) << "SSA codec bytes changed";
    EXPECT_EQ(textSha, kDiscoverySha256) << "discovery results changed";
}

// Probes of callees that cannot be candidates are settled with less work than a full probe (see
// FunctionTranslator); over every function of the program, each probe answers exactly what the
// full probe answers. The full probe runs whenever the candidate stage is a stand-in, here one that
// forwards to the product's rule.
TEST(LargeProgramDiscovery, EveryProbeAnswersLikeTheFullProbe) {
    if (kLargeProgramDir == nullptr) GTEST_SKIP() << "powerpc-linux-gnu-gcc is not installed";
    const LargeProgram& large = Large();
    ASSERT_TRUE(large.BuildError.empty()) << large.BuildError;
    TranslationOptions options;
    options.KnownFunctionEntryPoints =
        std::make_shared<const TranslationOptions::AddressSet>(large.Entries.begin(), large.Entries.end());

    FunctionTranslatorStages full;
    full.CreateCandidate = [](std::uint32_t callee, const ir::IrFunction& function,
                              std::span<const disassembly::PpcInstruction> instructions,
                              const LeafInliningPolicy& policy) {
        return FunctionTranslatorStages::CreateLeafCandidate(callee, function, instructions, policy);
    };
    const FunctionTranslator product(large.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance());
    const FunctionTranslator oracle(large.Image, analysis::abi::EmptyGuestFunctionAbiProvider::Instance(), full);
    const auto describe = [&options](const FunctionTranslator& translator, std::uint32_t callee) {
        try {
            const auto candidate = translator.ResolveLeafCandidate(0, callee, options);
            if (!candidate) return std::string("none");
            std::string text = "guest=" + std::to_string(candidate->GuestInstructionCount) +
                               " spliced=" + std::to_string(candidate->SplicedInstructionCount) + "\n";
            for (const auto& instruction : *candidate->Body) text += ir::ToString(instruction) + "\n";
            if (candidate->Blocks) {
                text += ir::ToListing(ir::IrFunction{"blocks", "", *candidate->Blocks});
            }
            return text;
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    int candidates = 0;
    for (const std::uint32_t entry : large.Entries) {
        const std::string expected = describe(oracle, entry);
        EXPECT_EQ(describe(product, entry), expected) << "callee 0x" << FormatHex8(entry);
        candidates += expected.starts_with("guest=") ? 1 : 0;
    }
    // The program has leaves to inline: the comparison covers accepted callees too.
    EXPECT_GT(candidates, 1000);
}

}  // namespace
}  // namespace kavrel::core::driver
