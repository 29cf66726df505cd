#pragma once

// Runs outside tools (assembler, objdump, QEMU, Python) for the oracle tests. Programs are started
// with an argument vector, never through a shell, so no test input is ever parsed as shell syntax.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::testing {

struct ProcessResult {
    int ExitCode = -1;      // exit status, or 128 + signal number when the program was killed
    std::string StdOut;
    std::string StdErr;

    bool operator==(const ProcessResult&) const = default;
};

// Runs argv[0] (looked up on PATH) with the given arguments and waits for it. Standard input is
// /dev/null. Throws kavrel::core::IoError when the program cannot be started.
//
// A sanitizer report on the program's standard error (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer, ThreadSanitizer) fails the running test, whatever the exit code: in a
// sanitised build the kavrel executable a test runs is sanitised too and inherits the sanitizer
// options, and its report would otherwise pass unseen where the test expects a failure anyway.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::optional<std::filesystem::path>& workingDirectory = std::nullopt);

struct ProcessOptions {
    std::optional<std::filesystem::path> WorkingDirectory;
    // "NAME=VALUE" entries given to the program on top of this process's environment (replacing a
    // variable of the same name). Unlike setting them here, safe while other threads start programs.
    std::vector<std::string> Environment;
    // Standard output goes to this file (created or truncated) instead of ProcessResult::StdOut.
    std::optional<std::filesystem::path> StdOutFile;
};
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// The full path of an executable found on PATH, or nullopt.
std::optional<std::filesystem::path> FindOnPath(const std::string& program);

// A fresh private directory under the system temporary directory, removed with its contents when
// the object goes away.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "kavrel-test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& Path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A file-size limit (ulimit -f) of `bytes` for this process and the programs it starts, with
// SIGXFSZ ignored, so that a write past it fails (EFBIG, "File too large", as a full disk would
// stop it) instead of ending the process; both put back when the object goes away. A
// std::runtime_error when the limit cannot be set.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t previous_ = 0;
    void (*previousHandler_)(int) = nullptr;
};

// Whole-file helpers that throw kavrel::core::IoError naming the file.
std::vector<unsigned char> ReadBinaryFile(const std::filesystem::path& path);
std::string ReadTextFile(const std::filesystem::path& path);
void WriteBinaryFile(const std::filesystem::path& path, const void* data, std::size_t size);
void WriteTextFile(const std::filesystem::path& path, const std::string& text);
// Every regular file below `root`: its path relative to `root` (with '/') -> its content.
std::map<std::string, std::string> ReadTree(const std::filesystem::path& root);

}  // namespace kavrel::testing
