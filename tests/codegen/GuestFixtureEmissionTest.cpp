// Every function of the guest fixture program through the whole pipeline and the C++ emitter:
// each emits, the text keeps the line and marker formats, the same text comes out at 1 and 8
// threads and across runs, and a handful of small functions are compared with golden files so
// that format drift shows in review.
//
// Regenerating the golden files after an intended change:
//   KAVREL_UPDATE_GOLDEN=1 build/tests/codegen_tests --gtest_filter='GuestFixtureEmission.Golden*'
// then review `git diff tests/codegen/golden/` by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "EmitterFixture.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/codegen/GeneratedMarkers.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::testing::codegen {
namespace {

using core::translation::FunctionTranslationResult;
using core::driver::FunctionTranslator;

std::vector<GuestMapEntry> Functions() { return GuestFixture::Get().FunctionMap(); }

// The emitted unit of every function, translated on up to `threads` threads.
std::vector<std::string> EmitAll(int threads) {
    const EmitterFixture& fixture = EmitterFixture::Get();
    const FunctionTranslator translator(fixture.Image);
    const auto functions = Functions();
    std::vector<std::string> units(functions.size());
    core::ParallelFor(functions.size(), threads, [&](std::size_t i) {
        const auto options = fixture.OptionsFor(functions[i].Address);
        units[i] = translator.Translate(functions[i].Address, &options).CxxCode;
    });
    return units;
}

TEST(GuestFixtureEmission, EveryFunctionEmitsWithItsMarkersAndCrLfLines) {
    const EmitterFixture& fixture = EmitterFixture::Get();
    const FunctionTranslator translator(fixture.Image);
    int calls = 0;
    for (const auto& function : Functions()) {
        const auto options = fixture.OptionsFor(function.Address);
        const FunctionTranslationResult result = translator.Translate(function.Address, &options);
        const std::string& code = result.CxxCode;
        SCOPED_TRACE(function.Name);
        ASSERT_TRUE(result.Emission.has_value());
        EXPECT_EQ(code, result.Emission->Code);
        for (std::size_t i = code.find('\n'); i != std::string::npos; i = code.find('\n', i + 1)) {
            ASSERT_TRUE(i > 0 && code[i - 1] == '\r') << "bare line feed at offset " << i;
        }
        ASSERT_TRUE(code.ends_with("\r\n"));
        const auto registration = core::codegen::GeneratedMarkers::ReadBaseRegistration(code, function.Name);
        EXPECT_EQ(registration.EntryPoint, function.Address);
        EXPECT_EQ(registration.Symbol, result.Emission->Registration.Symbol);
        EXPECT_NE(code.find("\r\n// " + result.Emission->GuestAbiMarker + "\r\n"), std::string::npos);
        // Every recorded call target has its dispatch line, and every label its C label.
        for (const std::uint32_t target : *result.Emission->EmittedDirectCallTargets) {
            EXPECT_NE(code.find("InvokeDirectCpu<0x" + core::FormatHex8(target) + "u>(ctx);"), std::string::npos);
            ++calls;
        }
        for (const std::uint32_t address : *result.Emission->EmittedLocalLabelAddresses) {
            EXPECT_NE(code.find("\r\nloc_" + core::FormatHex8(address) + ":\r\n"), std::string::npos);
        }
        EXPECT_FALSE(result.Emission->EmittedLocalLabelAddresses->empty());
    }
    EXPECT_GT(calls, 20);
}

TEST(GuestFixtureEmission, TheSameTextAtOneAndEightThreadsAndAcrossRuns) {
    const auto sequential = EmitAll(1);
    const auto parallel = EmitAll(8);
    const auto again = EmitAll(8);
    ASSERT_EQ(sequential.size(), parallel.size());
    for (std::size_t i = 0; i < sequential.size(); ++i) {
        EXPECT_EQ(sequential[i], parallel[i]) << Functions()[i].Name;
        EXPECT_EQ(parallel[i], again[i]) << Functions()[i].Name;
    }
}

// A leaf, a loop, a switch through a jump table, a function that calls, a float function.
const char* const GoldenFunctions[] = {"add2", "gcd", "abs_switch", "report_u32", "lerpf"};

std::filesystem::path EmissionGoldenPath(const std::string& name) {
    return std::filesystem::path(KAVREL_SOURCE_DIR) / "tests" / "codegen" / "golden" / (name + ".cpp.golden");
}

TEST(GuestFixtureEmission, GoldenUnitsOfSmallFunctions) {
    const EmitterFixture& fixture = EmitterFixture::Get();
    const FunctionTranslator translator(fixture.Image);
    const bool update = [] {
        const char* value = std::getenv("KAVREL_UPDATE_GOLDEN");
        return value != nullptr && std::string(value) == "1";
    }();
    for (const char* name : GoldenFunctions) {
        const std::uint32_t address = GuestFixture::Get().Symbol(name).Address;
        const auto options = fixture.OptionsFor(address);
        const std::string code = translator.Translate(address, &options).CxxCode;
        if (update) {
            std::ofstream(EmissionGoldenPath(name), std::ios::binary) << code;
            continue;
        }
        std::ifstream in(EmissionGoldenPath(name), std::ios::binary);
        ASSERT_TRUE(in) << "missing " << EmissionGoldenPath(name);
        std::stringstream golden;
        golden << in.rdbuf();
        EXPECT_EQ(code, golden.str()) << name << ": regenerate with KAVREL_UPDATE_GOLDEN=1 and review the diff";
    }
    if (update) {
        GTEST_SKIP() << "golden units written to " << EmissionGoldenPath("").parent_path();
    }
}

}  // namespace
}  // namespace kavrel::testing::codegen
