// The bytes a guest program was built from, so that a build sees every change whatever the files'
// times.
//
// Ninja compiles an object again when one of its inputs is newer than it, and configures again when
// a configure input is newer than the build file. A file put back with an older time (a backup
// restored with cp -a, tar x or rsync -a) is newer than neither, so on times alone the build would
// keep the code of the bytes it replaced. This tool records the SHA-256 of what each compile and the
// configure read, and before every build compares the files with it: a stamp the object (or the
// configure) depends on gets a new time when they differ, which ninja then sees.
//
//   compiled-inputs compile RECORDS BUILD_DIR COMMAND...
//       runs the compile COMMAND (the compiler, or a launcher such as ccache, and its arguments);
//       once it succeeded, records what its dependency file (-MF) lists outside BUILD_DIR, for the
//       stamp of its source (-c)
//   compiled-inputs check RECORDS
//       gives the stamp of each source whose recorded files changed a new time, and makes each stamp
//       RECORDS/stamps.txt lists that is missing
//   compiled-inputs check-configure RECORDS STAMP
//       gives STAMP, a configure input, a new time when a file RECORDS/configure-inputs.txt lists
//       (after the configure's start, in microseconds, on its first line) changed
//
// Each file's status (device, inode, size, modification and change times) is recorded with its
// digest, and a file is hashed again only when its status differs: every write sets the change
// time, which cp -a, tar x and rsync -a cannot set back. A status is kept only for a file whose last
// change came well before it was read, since file times have the kernel clock's coarse grain (a
// write in the same tick leaves the same status); a file changed after its reader started (the
// compiler, the configure) may not be the bytes it read, and is recorded as unknown, a change.
#include <openssl/evp.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Longer than the grain of the kernel's file times (one clock tick, at most 10 ms).
constexpr int64_t GrainNs = 50'000'000;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Hex(const unsigned char* bytes, unsigned size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The digest of `data` by `algorithm` (EVP_sha256(), EVP_md5()), in hexadecimal.
std::string HexDigest(const std::string& data, const EVP_MD* algorithm) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, algorithm, nullptr);
    return Hex(digest, size);
}

std::string Sha256(const std::string& data) { return HexDigest(data, EVP_sha256()); }

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return false;
    std::ostringstream contents;
    contents << stream.rdbuf();
    text = std::move(contents).str();
    return !stream.bad();
}

// The SHA-256 of a file's bytes; of the sorted names in a folder (a configure input for what it
// holds), after a '/'; "0" when nothing is there; "~" for anything else (a FIFO would block the
// read, a device not end), never opened; "-" (unknown: a change) when it cannot be read.
std::string Digest(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT || errno == ENOTDIR ? "0" : "-";
    if (S_ISDIR(status.st_mode)) {
        DIR* folder = ::opendir(path.c_str());
        if (folder == nullptr) return "-";
        std::vector<std::string> names;
        while (const dirent* item = ::readdir(folder)) {
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.push_back(item->d_name);
        }
        ::closedir(folder);
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const std::string& name : names) joined += name + "\n";
        return "/" + Sha256(joined);
    }
    if (!S_ISREG(status.st_mode)) return "~";
    std::string text;
    return ReadFile(path, text) ? Sha256(text) : "-";
}

// The status to compare, and the file's change time; false when nothing is there.
bool Status(const std::string& path, std::string& text, int64_t& changedNs) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    const auto ns = [](const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
    changedNs = ns(status.st_ctim);
    text = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
           ":" + std::to_string(ns(status.st_mtim)) + ":" + std::to_string(changedNs);
    return true;
}

struct Entry {
    std::string Digest;  // "-": unknown, never equal to the file's
    std::string Status;  // "-": hash again at every check
};

// A file's entry, read by something that started at `readAfterNs`. The status is taken after the
// digest, so that a write between them shows as a change after that start: for a file `read` by
// the compiler or the configure, those may not be the bytes it read (digest "-", a change at the
// next build); otherwise only the status is not to be trusted.
Entry MakeEntry(const std::string& path, int64_t readAfterNs, bool read) {
    Entry entry{Digest(path), "-"};
    std::string status;
    int64_t changedNs = 0;
    if (!Status(path, status, changedNs)) {
        if (entry.Digest != "0") entry.Digest = "-";
        return entry;
    }
    if (changedNs >= readAfterNs - GrainNs) {
        if (read) entry.Digest = "-";
        return entry;
    }
    entry.Status = status;
    return entry;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << text;
        if (!stream.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
    return std::string(buffer) + "/" + path;
}

// A path with "." and ".." segments folded as text, as CMake writes a source's full path.
std::string Collapse(const std::string& path) {
    std::vector<std::string> segments;
    std::istringstream stream(path);
    for (std::string segment; std::getline(stream, segment, '/');) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string result;
    for (const std::string& segment : segments) result += "/" + segment;
    return result.empty() ? "/" : result;
}

std::string Md5(const std::string& text) { return HexDigest(text, EVP_md5()); }

// The prerequisites of the first rule of a make-style dependency file as GCC and clang write it (a
// blank, '#' or '\' escaped by a backslash, '$' doubled, lines continued by a backslash).
std::vector<std::string> DependencyPaths(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            i += text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n' ? 2 : 1;
            if (!current.empty()) words.push_back(std::move(current)), current.clear();
            continue;
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#' || text[i + 1] == '\\')) {
            current += text[++i];
            continue;
        }
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            current += text[++i];
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) words.push_back(std::move(current)), current.clear();
            if (c == '\n' && !words.empty()) break;
            continue;
        }
        current += c;
    }
    if (!current.empty()) words.push_back(current);
    for (std::size_t at = 0; at < words.size(); ++at) {
        if (words[at].back() == ':') return {words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end()};
    }
    return {};
}

std::string RecordText(const std::vector<std::pair<std::string, Entry>>& entries) {
    std::string text;
    for (const auto& [path, entry] : entries) text += entry.Digest + " " + entry.Status + " " + path + "\n";
    return text;
}

int Compile(const std::string& records, const std::string& buildDir, std::vector<char*> command) {
    const int64_t started = NowNs();
    command.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, command[0], nullptr, nullptr, command.data(), environ) != 0) {
        std::fprintf(stderr, "compiled-inputs: cannot run %s: %s\n", command[0], std::strerror(errno));
        return 127;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    std::map<std::string, std::string> arguments;
    for (std::size_t i = 0; i + 2 < command.size(); ++i) {
        const std::string flag = command[i];
        if (flag == "-o" || flag == "-MF" || flag == "-c") arguments[flag] = command[i + 1];
    }
    if (arguments.size() != 3) return 0;
    std::string dependencies;
    if (!ReadFile(arguments["-MF"], dependencies)) return 0;
    const std::string buildFolder = Collapse(Absolute(buildDir)) + "/";
    std::vector<std::pair<std::string, Entry>> entries;
    std::set<std::string> seen;
    for (const std::string& dependency : DependencyPaths(dependencies)) {
        const std::string path = Collapse(Absolute(dependency));
        // The build's own outputs (the precompiled header) are ninja's to track.
        if (path.compare(0, buildFolder.size(), buildFolder) == 0 || !seen.insert(path).second) continue;
        entries.emplace_back(path, MakeEntry(path, started, true));
    }
    const std::string name = Md5(Collapse(Absolute(arguments["-c"]))) + "." + Md5(Collapse(Absolute(arguments["-o"])));
    if (!WriteAtomically(records + "/" + name + ".record", RecordText(entries))) {
        std::fprintf(stderr, "compiled-inputs: cannot write %s/%s.record\n", records.c_str(), name.c_str());
        return 1;
    }
    return 0;
}

// Whether a file of the record differs from its digest; `refreshed` is the record's text with the
// status of each file whose status changed and bytes did not brought up to date, or empty.
// The records of a program's units name the same headers: each file is looked at once per check.
struct CheckCache {
    std::map<std::string, std::string> Statuses;  // "" when nothing is there
    std::map<std::string, Entry> Entries;         // of the files hashed again
};

bool Changed(const std::string& record, CheckCache& cache, int64_t now, std::string& refreshed) {
    refreshed.clear();
    std::string text;
    if (!ReadFile(record, text)) return true;
    std::string updated;  // the lines so far, once one of them is brought up to date
    bool rewrite = false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const std::size_t lineStart = start;
        start = end + 1;
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) return true;
        const std::string_view digest = line.substr(0, first);
        const std::string_view recordedStatus = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        auto status = cache.Statuses.find(path);
        if (status == cache.Statuses.end()) {
            std::string found;
            int64_t changedNs = 0;
            if (!Status(path, found, changedNs)) found.clear();
            status = cache.Statuses.emplace(path, std::move(found)).first;
        }
        if (recordedStatus != "-" && !status->second.empty() && status->second == recordedStatus) {
            if (rewrite) updated.append(line).append("\n");
            continue;
        }
        auto found = cache.Entries.find(path);
        if (found == cache.Entries.end()) found = cache.Entries.emplace(path, MakeEntry(path, now, false)).first;
        if (digest == "-" || found->second.Digest != digest) return true;
        if (found->second.Status == recordedStatus) {
            if (rewrite) updated.append(line).append("\n");
            continue;
        }
        if (!rewrite) updated.assign(text, 0, lineStart);
        rewrite = true;
        updated += found->second.Digest + " " + found->second.Status + " " + path + "\n";
    }
    if (rewrite) refreshed = std::move(updated);
    return false;
}

bool Touch(const std::string& path) { return WriteAtomically(path, std::to_string(NowNs()) + "\n"); }

int Check(const std::string& records) {
    const int64_t now = NowNs();
    CheckCache cache;
    std::set<std::string> stale;
    DIR* folder = ::opendir(records.c_str());
    if (folder == nullptr) {
        std::fprintf(stderr, "compiled-inputs: cannot read %s\n", records.c_str());
        return 1;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".record") == 0 && name != "configure.record") {
            names.push_back(name);
        }
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string refreshed;
        const std::string record = records + "/" + name;
        if (Changed(record, cache, now, refreshed)) {
            stale.insert(name.substr(0, name.find('.')));
        } else if (!refreshed.empty()) {
            WriteAtomically(record, refreshed);
        }
    }
    std::string stamps;
    ReadFile(records + "/stamps.txt", stamps);
    for (const std::string& stamp : Lines(stamps)) {
        if (stamp.empty()) continue;
        const std::size_t slash = stamp.rfind('/');
        const std::string key = stamp.substr(slash + 1, stamp.find('.', slash + 1) - slash - 1);
        struct stat status {};
        if ((stale.count(key) != 0 || ::stat(stamp.c_str(), &status) != 0) && !Touch(stamp)) {
            std::fprintf(stderr, "compiled-inputs: cannot write %s\n", stamp.c_str());
            return 1;
        }
    }
    return 0;
}

int CheckConfigure(const std::string& records, const std::string& stamp) {
    const std::string record = records + "/configure.record";
    CheckCache cache;
    std::string refreshed;
    bool changed = false;
    if (::access(record.c_str(), F_OK) == 0) {
        changed = Changed(record, cache, NowNs(), refreshed);
        if (!changed && !refreshed.empty()) WriteAtomically(record, refreshed);
    } else {
        // The first check after a configure records what it read: a file changed since the configure
        // started may not be what it read, which configures again.
        std::string listing;
        ReadFile(records + "/configure-inputs.txt", listing);
        const std::vector<std::string> lines = Lines(listing);
        if (lines.empty()) return 0;
        const int64_t started = std::stoll(lines[0]) * 1000;
        std::vector<std::pair<std::string, Entry>> entries;
        std::set<std::string> seen;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].empty() || !seen.insert(lines[i]).second) continue;
            entries.emplace_back(lines[i], MakeEntry(lines[i], started, true));
            changed = changed || entries.back().second.Digest == "-";
        }
        if (!changed) WriteAtomically(record, RecordText(entries));
    }
    struct stat status {};
    if ((changed || ::stat(stamp.c_str(), &status) != 0) && !Touch(stamp)) {
        std::fprintf(stderr, "compiled-inputs: cannot write %s\n", stamp.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 4 && arguments[0] == "compile") {
        return Compile(arguments[1], arguments[2], std::vector<char*>(argv + 4, argv + argc));
    }
    if (arguments.size() == 2 && arguments[0] == "check") return Check(arguments[1]);
    if (arguments.size() == 3 && arguments[0] == "check-configure") return CheckConfigure(arguments[1], arguments[2]);
    std::fprintf(stderr, "usage: compiled-inputs compile RECORDS BUILD_DIR COMMAND... | check RECORDS | "
                         "check-configure RECORDS STAMP\n");
    return 2;
}
