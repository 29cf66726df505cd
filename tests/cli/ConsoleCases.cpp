/*
 * Helpers for the console-case runners: a lock across processes, held while a table runs, and text
 * functions for comparing output byte for byte. ExpandConsoleText fills the expected text, while
 * MaskClock and MaskRuntimeLine turn the varying parts of actual output back into placeholders.
 */
#include "cli/ConsoleCases.h"

#include "core/ChecksumUtilities.h"
#include "core/Parallel.h"
#include "support/GuestFixture.h"

#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavrel::testing {

namespace {

void ReplaceAll(std::string& text, const std::string& marker, const std::string& value) {
    // The search resumes after the inserted value, so text that a value brings in is never
    // searched again for the same marker.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

}  // namespace

ConsoleTableLock::ConsoleTableLock() {
    // O_CLOEXEC keeps spawned executables from inheriting the descriptor and with it the lock.
    descriptor_ = ::open(KAVREL_BINARY_DIR "/console-table.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock with LOCK_EX blocks until the other runner's lock is released.
    if (descriptor_ < 0 || ::flock(descriptor_, LOCK_EX) != 0) {
        throw std::runtime_error("Cannot lock " KAVREL_BINARY_DIR "/console-table.lock");
    }
}

// Closing the descriptor releases the flock.
ConsoleTableLock::~ConsoleTableLock() { ::close(descriptor_); }

std::string ExpandConsoleText(std::string text) {
    // The banner's own "{runtime}" is left unfilled, so it matches the line that MaskRuntimeLine
    // writes into actual output.
    ReplaceAll(text, "{banner}",
               "PowerPC static recompiler (kavrel, C++20)\nVersion : " KAVREL_VERSION "\nRuntime : {runtime}\n");
    ReplaceAll(text, "{usage}",
               "Usage:\n"
               "  kavrel info\n"
               "  kavrel generate-data-init\n" +
                   TranslateRecursiveUsage +
                   "  kavrel emit-build-shards [--base-metadata path] [--base-functions-dir path] "
                   "[--native-source-dir path] [--native-index path] [--out generated/build_shards]\n"
                   "  kavrel emit-native-index [--native-source-dir path] [--out path]\n"
                   "Every command also accepts [--project path] [--help].\n");
    ReplaceAll(text, "{source}", std::filesystem::path(KAVREL_SOURCE_DIR).lexically_normal().string());
    ReplaceAll(text, "{processors}", std::to_string(core::ProcessorCount()));
    ReplaceAll(text, "{guest-sha}", core::ChecksumUtilities::Sha256HexOfFile(GuestFixture::DolPath()));
    return text;
}

std::string MaskClock(std::string output) {
    output = std::regex_replace(output, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "{time}");
    // For example, "total time: 12.34 seconds" becomes "total time: {seconds} seconds"; the
    // pattern needs exactly two decimals.
    return std::regex_replace(output, std::regex("total time: [0-9]+\\.[0-9]{2} seconds"), "total time: {seconds} seconds");
}

std::string MaskRuntimeLine(std::string output) {
    const std::string marker = "\nRuntime : ";
    const std::size_t at = output.find(marker);
    // Output without a runtime line, such as a usage text, comes back unchanged.
    if (at == std::string::npos) return output;
    const std::size_t start = at + marker.size();
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos || end == start) return output;
    output.replace(start, end - start, "{runtime}");
    return output;
}

}  // namespace kavrel::testing
