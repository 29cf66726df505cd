// Every reader of an input file refuses what is not a regular file at once, naming it: a FIFO
// blocked the open forever, /dev/zero read until memory ran out, and a read error surfaced as a
// library's generic text. Each reader runs under a watchdog that unblocks a FIFO it hangs on.

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/RegularFile.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace kavrel::core {
namespace {

namespace fs = std::filesystem;

struct Reader {
    const char* Name;
    std::function<void(const fs::path&)> Read;
};

const Reader Readers[] = {
    {"RegularFile::ReadAll", [](const fs::path& p) { RegularFile::ReadAll(p); }},
    {"SHA-256 of a file", [](const fs::path& p) { ChecksumUtilities::Sha256HexOfFile(p); }},
    {"DOL", [](const fs::path& p) { image::DolFile::Load(p); }},
    {"function map", [](const fs::path& p) { image::FunctionMap::Load(p); }},
    {"metadata", [](const fs::path& p) { output::BaseTranslationOutputMetadataFile::Read(p); }},
    {"source bundle", [](const fs::path& p) { output::TranslationSourceBundle::Read(p); }},
    {"native index",
     [](const fs::path& p) {
         analysis::native::RuntimeNativeIndex index;
         std::string reason;
         if (!output::RuntimeNativeIndexFile::TryLoad(p, std::nullopt, index, reason)) throw IoError(reason);
     }},
};

// The reader's error message, or "<hang>" when it had not returned after ten seconds (the FIFO is
// then opened for writing, which releases a reader blocked on it).
std::string MessageOf(const Reader& reader, const fs::path& path) {
    auto outcome = std::async(std::launch::async, [&] {
        try {
            reader.Read(path);
            return std::string("<none>");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    });
    if (outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return outcome.get();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    outcome.wait();
    if (fd >= 0) ::close(fd);
    return "<hang>";
}

TEST(OddInputFiles, EveryReaderRefusesWhatIsNotARegularFileNamingIt) {
    const testing::TempDirectory dir;
    const fs::path fifo = dir.Path() / "input.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const Reader& reader : Readers) {
        for (const fs::path& input : {fifo, fs::path("/dev/zero")}) {
            const std::string message = MessageOf(reader, input);
            // Readers that wrap the error keep its text.
            EXPECT_NE(message.find("Cannot open file '" + input.string() + "': not a regular file."), std::string::npos)
                << reader.Name << " on " << input << ": " << message;
        }
    }
    const fs::path missing = dir.Path() / "missing";
    EXPECT_TRUE(testing::ThrowsWithMessage<FileNotFoundError>([&] { RegularFile::Open(missing); },
                                                              "Could not find file '" + missing.string() + "'."));
    EXPECT_TRUE(testing::ThrowsWithMessage<IoError>([&] { RegularFile::Open(dir.Path()); },
                                                    "Cannot open file '" + dir.Path().string() + "': Is a directory."));
}

// A read that fails part-way (the kernel refuses to read /proc/self/mem at offset 0) names the
// file and the system's reason.
TEST(OddInputFiles, AReadErrorNamesTheFileAndTheReason) {
    if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
    EXPECT_TRUE(testing::ThrowsWithMessage<IoError>([] { RegularFile::ReadAll("/proc/self/mem"); },
                                                    "Cannot read file '/proc/self/mem': Input/output error."));
}

TEST(OddInputFiles, ReadAllStopsAtItsLimit) {
    const testing::TempDirectory dir;
    const fs::path path = dir.Path() / "big.dol";
    testing::WriteTextFile(path, std::string(4097, 'x'));
    EXPECT_EQ(RegularFile::ReadAll(path, 4097).size(), 4097u);
    EXPECT_TRUE(testing::ThrowsWithMessage<InvalidDataError>(
        [&] { RegularFile::ReadAll(path, 4096, "guest RAM (memory.size 4096 bytes)"); },
        "'" + path.string() + "' is larger than guest RAM (memory.size 4096 bytes)."));
    // A kernel file reports no size, so the limit holds while reading too.
    if (fs::exists("/proc/self/status")) {
        EXPECT_THROW(RegularFile::ReadAll("/proc/self/status", 16, "the limit"), InvalidDataError);
        EXPECT_GT(RegularFile::ReadAll("/proc/self/status").size(), 16u);
    }
}

}  // namespace
}  // namespace kavrel::core
