// The runtime native index against outside tools: Python computes the source digest of the fixture
// tree on its own (os.walk, g++ -MM for the headers included from outside, hashlib) and
// re-serialises the committed index with its json module
// (two-space indent, the same key order); g++ checks that the fixture's runtime sources, with their
// raw strings and digit separators, are real C++.

#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::FindOnPath;
using kavrel::testing::RunProcess;

const fs::path kFixture = fs::path(KAVREL_FIXTURES_DIR) / "native_runtime";

// The files outside the tree that the digest takes in are those g++ reads for the tree's sources
// (its -MM list, with no include path of its own: the headers found beside the files that include
// them).
TEST(RuntimeNativeIndexOracle, PythonAgreesOnTheDigestAndTheFileLayout) {
    if (!FindOnPath("python3")) GTEST_SKIP() << "python3 is not installed";
    if (!FindOnPath("g++")) GTEST_SKIP() << "g++ is not installed";
    const std::string script = R"(
import hashlib, json, os, subprocess, sys
root = sys.argv[1]
files = []
for directory, _, names in os.walk(root):
    for name in names:
        if name.lower().endswith(('.cpp', '.h', '.hpp')):
            path = os.path.join(directory, name)
            files.append((os.path.relpath(path, root).replace(os.sep, '/'), path))
inside = {os.path.normpath(p) for _, p in files}
included = set()
for _, path in files:
    listed = subprocess.run(['g++', '-std=c++20', '-MM', '-x', 'c++', path], check=True, capture_output=True,
                            text=True).stdout.replace('\\\n', ' ').split()[1:]
    for header in listed:
        header = os.path.normpath(header)
        if header not in inside:
            included.add((os.path.relpath(header, root).replace(os.sep, '/'), header))
print(' '.join(sorted(r for r, _ in included)))
text = ''.join(hashlib.sha256(open(p, 'rb').read()).hexdigest() + '  ' + r + '\n'
               for r, p in sorted(files + list(included)))
print(hashlib.sha256(text.encode('utf-8')).hexdigest())
raw = open(sys.argv[2], 'rb').read()
again = json.dumps(json.loads(raw), indent=2) + '\n'
print('same' if again.encode('utf-8') == raw else 'different')
)";
    const auto result = RunProcess(
        {"python3", "-c", script, (kFixture / "src").string(), (kFixture / "native-index.json").string()});
    ASSERT_EQ(result.ExitCode, 0) << result.StdErr;
    const auto index = RuntimeNativeIndexBuilder::Build(kFixture / "src");
    std::string listed;
    for (const std::string& file : index.IncludedFiles) listed += (listed.empty() ? "" : " ") + file;
    EXPECT_EQ(result.StdOut, listed + "\n" +
                                 RuntimeNativeIndexFile::ComputeSourceDigest(kFixture / "src", std::nullopt,
                                                                             index.IncludedFiles) +
                                 "\nsame\n");
}

TEST(RuntimeNativeIndexOracle, FixtureSourcesAreRealCpp) {
    if (!FindOnPath("g++")) GTEST_SKIP() << "g++ is not installed";
    for (const char* name : {"registry.cpp", "gx/GXStubs.cpp", "gx/Contexts.cpp"}) {
        const auto result = RunProcess({"g++", "-std=c++20", "-fsyntax-only", "-Wall", "-Wno-unused-variable",
                                        (kFixture / "src" / name).string()});
        EXPECT_EQ(result.ExitCode, 0) << name << "\n" << result.StdErr;
    }
}

}  // namespace
}  // namespace kavrel::core::output
