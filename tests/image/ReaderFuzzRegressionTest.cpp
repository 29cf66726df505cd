// Replays the reader fuzzers' regression inputs (tests/fuzz/regressions/: crashes the fuzzers
// found, and hand-made edge cases of each format) through the fuzzers' own checks, so a fixed
// reader stays fixed without running libFuzzer. A broken property aborts the test program.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/ReaderFuzzChecks.h"

namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> Inputs(const char* target) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KAVREL_SOURCE_DIR) / "tests" /
                                                                 "fuzz" / "regressions" / target)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

TEST(ReaderFuzzRegression, EveryKeptInputReadsOrFailsWithAKavrelError) {
    const auto dols = Inputs("dol");
    const auto maps = Inputs("function-map");
    ASSERT_FALSE(dols.empty());
    ASSERT_FALSE(maps.empty());
    for (const auto& path : dols) {
        SCOPED_TRACE(path.string());
        kavrel::fuzz::CheckDolReader(ReadAll(path));
    }
    for (const auto& path : maps) {
        SCOPED_TRACE(path.string());
        kavrel::fuzz::CheckFunctionMapReader(ReadAll(path));
    }
}

}  // namespace
