/*
 * Runs external programs for tests and provides scratch-file helpers. RunProcess resolves the
 * program with FindOnPath and spawns it with posix_spawn, with stdin from /dev/null, stdout to a
 * pipe or a file, and stderr to a pipe. The child gets the parent's environment with the caller's
 * entries overriding it. RunProcess drains both pipes with poll, then waits for the child and
 * turns its status into an exit code; a sanitizer report in stderr becomes a GoogleTest failure,
 * and the result is still returned. FileSizeLimit and TempDirectory are scope-bound, and each
 * undoes its effect in its destructor.
 */
#include "support/ProcessRunner.h"

#include "core/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string_view>
#include <poll.h>
#include <csignal>
#include <stdexcept>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// The process environment, read to build the child's environment.
extern char** environ;

namespace kavrel::testing {
namespace {

using kavrel::core::IoError;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Closes a descriptor once.
struct Fd {
    int Value = -1;
    ~Fd() { Close(); }
    // Close resets Value to -1, so an explicit Close followed by the destructor closes the
    // descriptor only once.
    void Close() {
        if (Value >= 0) {
            ::close(Value);
            Value = -1;
        }
    }
};

void MakePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The child gets only the copies made
    // by the dup2 file actions, so the read side sees end-of-file when the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError("pipe failed: " + ErrnoText(errno));
    readEnd.Value = fds[0];
    writeEnd.Value = fds[1];
}

// Where a sanitizer's report begins in a program's standard error (the line of its first words:
// "==<pid>==ERROR: AddressSanitizer: heap-use-after-free ...", "<file>:<line>:<column>: runtime
// error: ..."), or npos.
std::size_t SanitizerReportStart(std::string_view text) {
    constexpr std::string_view Markers[] = {"ERROR: AddressSanitizer: ", "ERROR: LeakSanitizer: ",
                                            "WARNING: ThreadSanitizer: ", ": runtime error: "};
    std::size_t start = std::string_view::npos;
    // The earliest marker of any kind wins; npos is the largest size_t, so a marker that is not
    // found never lowers start.
    for (const std::string_view marker : Markers) start = std::min(start, text.find(marker));
    if (start == std::string_view::npos) return start;
    const std::size_t lineStart = text.rfind('\n', start);
    return lineStart == std::string_view::npos ? 0 : lineStart + 1;
}

}  // namespace

std::optional<std::filesystem::path> FindOnPath(const std::string& program) {
    // A name containing a slash is used as given and checked only for execute permission, with no
    // PATH search.
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
        return std::nullopt;
    }
    const char* pathVar = std::getenv("PATH");
    // When PATH is unset, a fixed list of standard directories is searched.
    std::string path = pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets a trailing colon yield one last empty entry, so "/usr/bin:" searches /usr/bin
    // and then the current directory.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty PATH entry means the current directory.
        std::filesystem::path dir = end > start ? std::filesystem::path(path.substr(start, end - start))
                                                : std::filesystem::current_path();
        std::filesystem::path candidate = dir / program;
        struct stat st {};
        // Only a regular file with execute permission counts, so a directory of the same name is
        // passed over.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::optional<std::filesystem::path>& workingDirectory) {
    // Convenience form that sets only the working directory and leaves every other option at its
    // default.
    ProcessOptions options;
    options.WorkingDirectory = workingDirectory;
    return RunProcess(argv, options);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    const std::optional<std::filesystem::path>& workingDirectory = options.WorkingDirectory;
    if (argv.empty()) throw kavrel::core::ArgumentError("RunProcess needs a program name.");
    std::optional<std::filesystem::path> program = FindOnPath(argv[0]);
    // Resolving the program here gives a clear error before any pipe is made when the program is
    // missing.
    if (!program) throw IoError("Program not found on PATH: " + argv[0]);

    Fd outRead, outWrite, errRead, errWrite;
    MakePipe(outRead, outWrite);
    MakePipe(errRead, errWrite);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so a child that reads it sees end-of-file at once instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With StdOutFile, the child writes to that file, created or truncated with mode 0644. The
    // stdout pipe then has no writer once the parent closes its end, so StdOut comes back empty.
    if (options.StdOutFile) {
        posix_spawn_file_actions_addopen(&actions, 1, options.StdOutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outWrite.Value, 1);
    }
    posix_spawn_file_actions_adddup2(&actions, errWrite.Value, 2);
    // The directory change happens only in the child; the parent's working directory is left
    // alone.
    if (workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory->c_str());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawn takes non-const char pointers, and the argv strings outlive the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> environment;
    // Inherited entries whose name the caller also sets are dropped and the caller's entries
    // appended, so the caller's win. With ASAN_OPTIONS=a inherited and ASAN_OPTIONS=b given, the
    // child sees only b; the '=' test keeps PATHX=... from replacing PATH.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(options.Environment.begin(), options.Environment.end(),
                                          [&](const std::string& extra) {
                                              return extra.size() > name.size() && extra.starts_with(name) &&
                                                     extra[name.size()] == '=';
                                          });
        if (!replaced) environment.emplace_back(text);
    }
    environment.insert(environment.end(), options.Environment.begin(), options.Environment.end());
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    // envp points into environment, which must stay alive and unchanged until posix_spawn returns.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw IoError("Cannot start " + argv[0] + ": " + ErrnoText(rc));
    // The parent's write ends must be closed; otherwise the read ends would never report
    // end-of-file and the loop below would never finish.
    outWrite.Close();
    errWrite.Close();

    // Drain both pipes together so a chatty stderr cannot block the child while we read stdout.
    ProcessResult result;
    pollfd fds[2] = {{outRead.Value, POLLIN, 0}, {errRead.Value, POLLIN, 0}};
    std::string* sinks[2] = {&result.StdOut, &result.StdErr};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        // There is no timeout; the loop runs until both pipes reach end-of-file.
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other poll failure ends the loop and keeps what was read so far.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    // waitpid is retried on EINTR, so a signal to the test process does not lose the child's
    // status.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw IoError("waitpid failed for " + argv[0] + ": " + ErrnoText(errno));
    }
    if (WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.ExitCode = 128 + WTERMSIG(status);
    if (const std::size_t report = SanitizerReportStart(result.StdErr); report != std::string::npos) {
        // At most 16384 characters of the report and 1000 of the command line are shown.
        // ADD_FAILURE marks the test failed without stopping it.
        constexpr std::size_t Shown = 16384;
        std::string command;
        for (const std::string& argument : argv) command += (command.empty() ? "" : " ") + argument;
        ADD_FAILURE() << command.substr(0, 1000) << "\nwrote a sanitizer report (exit code " << result.ExitCode
                      << "):\n" << result.StdErr.substr(report, Shown)
                      << (result.StdErr.size() - report > Shown ? "\n[... cut]" : "");
    }
    return result;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit limit{};
    // Only the soft limit is replaced, and previous_ keeps the old value for the destructor.
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
    previous_ = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
    // process.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // If setrlimit refuses, for instance for a value above the hard limit, the old handler is
    // restored before throwing.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::signal(SIGXFSZ, previousHandler_);
        throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
    }
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    // Restores the soft limit and the signal handler; failures are not reported, since a
    // destructor must not throw.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(previous_);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::signal(SIGXFSZ, previousHandler_);
}

TempDirectory::TempDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces XXXXXX in place and creates the directory under that unique name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw IoError("Cannot create a temporary directory " + pattern + ": " + ErrnoText(errno));
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    // Removes the tree with the error_code overload, so a failed cleanup never throws from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> ReadBinaryFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw kavrel::core::FileNotFoundError("Cannot open file '" + path.string() + "'.");
    // Reads the whole stream byte for byte; istreambuf_iterator does no whitespace skipping.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw IoError("Cannot read file '" + path.string() + "'.");
    return bytes;
}

std::string ReadTextFile(const std::filesystem::path& path) {
    std::vector<unsigned char> bytes = ReadBinaryFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Keys are paths relative to root with '/' separators. Only regular files are read, and the map
// keeps them sorted for comparison.
std::map<std::string, std::string> ReadTree(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), root).generic_string()] = ReadTextFile(entry.path());
        }
    }
    return files;
}

void WriteBinaryFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw IoError("Cannot create file '" + path.string() + "'.");
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing before the check catches errors that appear only when the buffer is flushed.
    out.close();
    if (!out) throw IoError("Cannot write file '" + path.string() + "'.");
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
    WriteBinaryFile(path, text.data(), text.size());
}

}  // namespace kavrel::testing
