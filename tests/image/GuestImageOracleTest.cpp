// The image digest against an independent build of the same RAM window by a Python script that
// reads the DOL header itself and hashes the window with hashlib.

#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"

#include "DolTestBuilder.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kavrel::core::image {
namespace {

// The window starts at the guest RAM base; the script below receives the same value as the
// hexadecimal string "80000000", so the two must change together.
constexpr uint32_t RamBase = 0x80000000;
// 24 MiB is 0x1800000 bytes, so the window runs from 0x80000000 up to 0x81800000 exclusive; the
// script receives it in decimal through std::to_string.
constexpr int32_t RamSize = 24 * 1024 * 1024;

// The script reads 57 big-endian 32-bit words from the first 0xE4 bytes (57 × 4 = 228), then takes
// 18 file offsets, 18 load addresses, 18 sizes, and the BSS address and size. It copies each
// non-empty section into a zeroed buffer in header order, so later sections overwrite overlaps.
// BSS is only bounds-checked and stays zero. It exits with a message when a range falls outside
// the window or the file.
constexpr const char* WindowScript = R"PY(
import hashlib, struct, sys

path, base, size = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3])
data = open(path, "rb").read()
words = struct.unpack(">57I", data[:0xE4])
offsets, addresses, sizes = words[0:18], words[18:36], words[36:54]
bss_address, bss_size = words[54], words[55]
ram = bytearray(size)
if bss_size and not (base <= bss_address and bss_address - base + bss_size <= size):
    sys.exit("bss outside the window")
for offset, address, length in zip(offsets, addresses, sizes):
    if length == 0:
        continue
    start = address - base
    if start < 0 or start + length > size or offset + length > len(data):
        sys.exit("section outside the window or the file")
    ram[start:start + length] = data[offset:offset + length]
print(hashlib.sha256(bytes(ram)).hexdigest())
)PY";

// The script runs from a fresh temporary directory. On a nonzero exit a failure carrying stderr is
// recorded, but whatever was printed is still returned, so the digest comparison fails as well
// rather than the test stopping here.
std::string PythonWindowDigest(const std::filesystem::path& dol) {
    kavrel::testing::TempDirectory directory("kavrel-window");
    const auto script = directory.Path() / "window.py";
    kavrel::testing::WriteTextFile(script, WindowScript);
    const auto result = kavrel::testing::RunProcess(
        {"python3", script.string(), dol.string(), "80000000", std::to_string(RamSize)});
    EXPECT_EQ(result.ExitCode, 0) << result.StdErr;
    std::string digest = result.StdOut;
    // print() ends the digest with a newline, and a carriage return may come before it; both are
    // trimmed so the bare 64-character hex string compares equal.
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) {
        digest.pop_back();
    }
    return digest;
}

TEST(GuestImageOracleTest, SyntheticDolMatchesPython) {
    if (!kavrel::testing::FindOnPath("python3")) {
        GTEST_SKIP() << "python3 not found";
    }
    kavrel::testing::TempDirectory directory("kavrel-dol");
    using testing::DolTestBuilder;
    // Gaps, a section in the middle of the window, overlapping data (later wins), a BSS range.
    const std::string bytes = DolTestBuilder()
                                  .Text(0, 0x80003100, DolTestBuilder::Bytes(0x2400, 0x11))
                                  .Text(2, 0x80400000, DolTestBuilder::Bytes(0x100, 0x22))
                                  .Data(4, 0x80010000, DolTestBuilder::Bytes(0x3000, 0x33))
                                  .Data(6, 0x80011000, DolTestBuilder::Bytes(0x800, 0x44))
                                  .Data(10, 0x817FFF00, DolTestBuilder::Bytes(0x100, 0x55))
                                  .Bss(0x80500000, 0x20000)
                                  .Entry(0x80003100)
                                  .Build();
    const auto path = directory.Path() / "synthetic.dol";
    kavrel::testing::WriteBinaryFile(path, bytes.data(), bytes.size());
    // The last data section ends at 0x817FFF00 + 0x100 = 0x81800000, exactly RamBase + RamSize, so
    // both sides must accept a section touching the window's end.
    const ProgramImage image = ProgramImageBuilder::Build(DolFile::Load(path), RamBase, RamSize);
    EXPECT_EQ(image.Sha256(), PythonWindowDigest(path));
}

TEST(GuestImageOracleTest, GuestFixtureMatchesPython) {
    // The fixture is optional, so its absence skips the test instead of failing it.
    const std::filesystem::path dol = std::filesystem::path(KAVREL_FIXTURES_DIR) / "guest" / "guest.dol";
    if (!std::filesystem::exists(dol)) {
        GTEST_SKIP() << "guest fixture not built: " << dol;
    }
    if (!kavrel::testing::FindOnPath("python3")) {
        GTEST_SKIP() << "python3 not found";
    }
    const DolFile file = DolFile::Load(dol);
    ASSERT_FALSE(file.Sections.empty());
    const ProgramImage image = ProgramImageBuilder::Build(file, RamBase, RamSize);
    EXPECT_EQ(image.Sha256(), PythonWindowDigest(dol));
    // The entry point's first 4-byte instruction word must lie inside the window.
    EXPECT_TRUE(image.Contains(file.EntryPoint, 4));
}

}  // namespace
}  // namespace kavrel::core::image
