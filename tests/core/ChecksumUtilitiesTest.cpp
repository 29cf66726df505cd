/*
 * Tests SHA-256 hex digests of in-memory data and of files. Known inputs must give the listed
 * lowercase digests through both the string_view and the byte-vector overloads. A file of any
 * tested size must hash to the same digest as its content in memory. A missing path must raise
 * FileNotFoundError, and a directory must raise IoError.
 */
#include "core/ChecksumUtilities.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kavrel::core {
namespace {

// FIPS 180-2 test vectors.
TEST(ChecksumUtilities, KnownDigests) {
    struct Case {
        std::string Text;
        std::string Digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChecksumUtilities::Sha256Hex(std::string_view(c.Text)), c.Digest);
        // The same text is also hashed as a byte vector, so both overloads must agree on every
        // case, including the empty one.
        const std::vector<uint8_t> bytes(c.Text.begin(), c.Text.end());
        EXPECT_EQ(ChecksumUtilities::Sha256Hex(bytes), c.Digest);
    }
}

TEST(ChecksumUtilities, FileIsHashedWhole) {
    // The process id in the name keeps concurrent test runs from writing into the same directory.
    std::string directoryName = "kavrel-sha-";
    directoryName += std::to_string(::getpid());
    const auto directory = std::filesystem::temp_directory_path() / directoryName;
    std::filesystem::create_directories(directory);
    // Sizes around the read buffer, so a chunking mistake shows as a wrong digest.
    for (std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{65536}, std::size_t{65537}, std::size_t{300001}}) {
        std::string content(size, '\0');
        // Each byte is (i * 131 + 7) & 0xFF, so bytes differ by position: index 0 gives 7 and
        // index 1 gives 138. A chunk read at the wrong offset therefore changes the digest.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        const auto path = directory / std::to_string(size);
        // The temporary ofstream is destroyed at the end of the statement, which flushes and
        // closes the file before it is hashed.
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        EXPECT_EQ(ChecksumUtilities::Sha256HexOfFile(path), ChecksumUtilities::Sha256Hex(std::string_view(content)))
            << size;
    }
    // EXPECT failures do not abort the test, so this cleanup runs even when a digest mismatches.
    std::filesystem::remove_all(directory);
}

TEST(ChecksumUtilities, MissingFileNamesThePath) {
    const std::filesystem::path missing = "/nonexistent-kavrel-dir/game.dol";
    try {
        ChecksumUtilities::Sha256HexOfFile(missing);
        FAIL() << "no error";
    } catch (const FileNotFoundError& e) {
        // The message quotes the requested path exactly as it was given.
        EXPECT_STREQ(e.what(), "Could not find file '/nonexistent-kavrel-dir/game.dol'.");
    }
    // A directory is not readable as a file: an I/O error, not a digest of nothing.
    EXPECT_THROW(ChecksumUtilities::Sha256HexOfFile(std::filesystem::temp_directory_path()), IoError);
}

}  // namespace
}  // namespace kavrel::core
