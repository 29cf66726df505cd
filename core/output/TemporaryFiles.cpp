#include "core/output/TemporaryFiles.h"

#include "core/Errors.h"
#include "core/Text.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>

namespace kavrel::core::output {

namespace {

constexpr std::string_view TemporaryInfix = ".tmp.";
constexpr std::size_t IdentifierDigits = 32;

std::array<std::uint8_t, 16> NewIdentifier() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
        return bytes;
    }
    // The crypto library's generator failed to seed: fall back to the operating system's source.
    std::random_device device;
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(device() & 0xFFu);
    }
    return bytes;
}

// The files a signal must not leave behind.
struct RecordedFiles {
    std::mutex Lock;
    std::unordered_set<std::string> Paths;
};

RecordedFiles& TheRecord() {
    // Never destroyed: the signal thread may clear it while the process is ending.
    static RecordedFiles* record = new RecordedFiles();
    return *record;
}

enum class FaultAction { None, Kill, Interrupt, Terminate, Eio };

struct Fault {
    std::uint64_t At = 0;
    FaultAction Action = FaultAction::None;
};

Fault ReadFault() {
    Fault fault;
    const char* text = std::getenv("KAVREL_FAULT_AT_RENAME");
    if (text == nullptr) return fault;
    const std::string_view value(text);
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos ||
        std::from_chars(value.data(), value.data() + colon, fault.At).ec != std::errc()) {
        return fault;
    }
    const std::string_view action = value.substr(colon + 1);
    fault.Action = action == "kill"        ? FaultAction::Kill
                   : action == "interrupt" ? FaultAction::Interrupt
                   : action == "terminate" ? FaultAction::Terminate
                   : action == "eio"       ? FaultAction::Eio
                                           : FaultAction::None;
    return fault;
}

// The test hook before every rename: true when the rename is to fail with EIO.
bool FaultBeforeRename() {
    static const Fault fault = ReadFault();
    static std::atomic<std::uint64_t> renames{0};
    if (fault.Action == FaultAction::None || ++renames != fault.At) return false;
    switch (fault.Action) {
        case FaultAction::Kill:
            ::kill(::getpid(), SIGKILL);
            break;
        case FaultAction::Interrupt:
        case FaultAction::Terminate:
            ::kill(::getpid(), fault.Action == FaultAction::Interrupt ? SIGINT : SIGTERM);
            // The process ends on the signal; this rename must not happen first.
            for (;;) ::pause();
        default:
            break;
    }
    return fault.Action == FaultAction::Eio;
}

}  // namespace

std::filesystem::path TemporaryFiles::NewTemporaryPath(const std::filesystem::path& target) {
    const auto identifier = NewIdentifier();
    std::string name = target.string();
    name += TemporaryInfix;
    name += ToLowerHex(std::span<const std::uint8_t>(identifier.data(), identifier.size()));
    return std::filesystem::path(name);
}

std::string_view TemporaryFiles::TargetNameOf(std::string_view fileName) noexcept {
    const std::size_t suffix = TemporaryInfix.size() + IdentifierDigits;
    if (fileName.size() <= suffix || fileName.substr(fileName.size() - suffix, TemporaryInfix.size()) != TemporaryInfix) {
        return {};
    }
    for (const char c : fileName.substr(fileName.size() - IdentifierDigits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return fileName.substr(0, fileName.size() - suffix);
}

bool TemporaryFiles::IsTemporaryNameOf(std::string_view fileName, std::string_view targetFileName) noexcept {
    return !targetFileName.empty() && TargetNameOf(fileName) == targetFileName;
}

void TemporaryFiles::RemoveAbandoned(const std::filesystem::path& directory,
                                     const std::function<bool(std::string_view targetName)>& isOwn) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::string_view target = TargetNameOf(name);
        std::error_code statusError;
        if (target.empty() || !isOwn(target) || it->is_directory(statusError)) continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
        if (removeError) {
            throw IoError("Cannot remove the abandoned temporary file '" + it->path().string() +
                          "': " + removeError.message() + ".");
        }
    }
}

int TemporaryFiles::CreateRecorded(const std::filesystem::path& path, int flags) {
    RecordedFiles& record = TheRecord();
    const std::lock_guard lock(record.Lock);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) record.Paths.insert(path.string());
    return fd;
}

int TemporaryFiles::RenameRecorded(const std::filesystem::path& path, const std::filesystem::path& target,
                                   bool stillUncommitted, const std::filesystem::path* commits) {
    if (FaultBeforeRename()) return EIO;
    RecordedFiles& record = TheRecord();
    const std::lock_guard lock(record.Lock);
    if (::rename(path.c_str(), target.c_str()) != 0) return errno;
    record.Paths.erase(path.string());
    if (stillUncommitted) record.Paths.insert(target.string());
    if (commits != nullptr) record.Paths.erase(commits->string());
    return 0;
}

int TemporaryFiles::LinkRecorded(const std::filesystem::path& existing, const std::filesystem::path& path) {
    RecordedFiles& record = TheRecord();
    const std::lock_guard lock(record.Lock);
    if (::link(existing.c_str(), path.c_str()) != 0) return errno;
    record.Paths.insert(path.string());
    return 0;
}

void TemporaryFiles::RemoveRecorded(const std::filesystem::path& path) noexcept {
    RecordedFiles& record = TheRecord();
    const std::lock_guard lock(record.Lock);
    if (record.Paths.erase(path.string()) != 0) ::unlink(path.c_str());
}

void TemporaryFiles::Forget(const std::filesystem::path& path) noexcept {
    RecordedFiles& record = TheRecord();
    const std::lock_guard lock(record.Lock);
    record.Paths.erase(path.string());
}

void TemporaryFiles::RemoveAllRecorded() noexcept {
    RecordedFiles& record = TheRecord();
    // Held for good: the process ends right after, and nothing may be created or committed first.
    record.Lock.lock();
    for (const std::string& path : record.Paths) ::unlink(path.c_str());
    record.Paths.clear();
}

}  // namespace kavrel::core::output
