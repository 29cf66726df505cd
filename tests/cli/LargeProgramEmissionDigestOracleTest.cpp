// Byte-identity guard of the emitter over the large generated guest program (tests/fixtures/large,
// 4000 generated functions, seed 1, about 6,000 translated functions): "translate-recursive" runs
// over it and the C++ text of every function, as the source bundle holds it in address order, is
// hashed together with its entry point and path. Any change to the emitted text of any function
// shows up here; when a change of output is intended, the failure message prints the new digest to
// store.
//
// The program's own bytes are pinned too (another cross compiler or generator gives another
// program, and then the digest says nothing).

#include "cli/EntryPoint.h"
#include "core/ChecksumUtilities.h"
#include "core/Text.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::cli {
namespace {

using core::ChecksumUtilities;

constexpr const char* kDolSha256 = "d2de72e4a5de773f6f0370be60c6aaef906f7e0148b8716c9a6521784899c915";
constexpr const char* kEmittedTextSha256 = "eb471982e884c5d6de463e32825c69173a1b3a1fd7a3cea48f0ff75576047bfc";

TEST(LargeProgramEmission, EveryFunctionsTextIsByteIdenticalToTheStoredDigest) {
    if (!kavrel::testing::FindOnPath("powerpc-linux-gnu-gcc")) GTEST_SKIP() << "powerpc-linux-gnu-gcc is not installed";
    const kavrel::testing::TempDirectory temp{"kavrel-large-emission"};
    const auto built = kavrel::testing::RunProcess(
        {"bash", std::string(KAVREL_SOURCE_DIR) + "/tests/fixtures/large/build.sh", temp.Path().string(), "4000", "1"});
    ASSERT_EQ(built.ExitCode, 0) << built.StdErr;
    ASSERT_EQ(ChecksumUtilities::Sha256HexOfFile(temp.Path() / "large.dol"), kDolSha256)
        << "the generated program is not the one the digest was made from (another cross compiler or generator?); "
           "remake the digest with a tree whose emitter is known good";

    const auto root = temp.Path() / "out";
    const char* jobs = std::getenv("KAVREL_JOBS");
    const std::vector<std::string> arguments{"translate-recursive", "0x80003100", "--project",
                                             (temp.Path() / "recomp.yml").string(), "--no-function-files",
                                             "--production-source-bundle", (root / "bundle.bin").string(), "--threads",
                                             jobs != nullptr ? jobs : "4"};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(EntryPoint::Run(arguments, out, err), 0) << out.str() << err.str();

    const auto bundle = core::output::TranslationSourceBundle::Read(root / "bundle.bin");
    ASSERT_GT(bundle.Entries().size(), 6000u);
    std::string text;
    for (const auto& entry : bundle.Entries()) {
        text += core::FormatHex8(entry.EntryPoint) + " " + entry.VirtualPath + "\n" + entry.Source + "\n";
    }
    EXPECT_EQ(ChecksumUtilities::Sha256Hex(std::string_view(text)), kEmittedTextSha256) << "emitted text changed";
}

}  // namespace
}  // namespace kavrel::cli
