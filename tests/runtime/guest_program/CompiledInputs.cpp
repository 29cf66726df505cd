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
//       once it succeeded, records what its dependency file (-MF) lists outside BUILD_DIR, and where
//       a header it found would have been found first (below), for the stamp of its source (-c); a
//       compile this tree has no record of yet (its first, in a new tree too) runs past ccache's
//       direct mode (NoDirectFlag)
//   compiled-inputs check RECORDS
//       gives the stamp of each source whose recorded files changed a new time, and makes each stamp
//       RECORDS/stamps.txt lists that is missing; a source compiled again because a header came
//       where an earlier one was found is compiled past ccache's direct mode from then on
//       (NoDirectFlag)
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
//
// A dependency file names only the headers the compiler found, not the places it looked first: a
// file created later in a folder searched before the one that held a header (a pull of a checkout
// on the include path) would be included instead, yet changes none of the files recorded. So the
// record also names, for each header found in a folder of the search, the same name in every folder
// searched before that one: for a quoted include the including file's folder comes first, then
// -iquote, -I, -isystem, the compiler's own folders, -idirafter. Which file included a header and
// how it was spelt are not known, so every spelling the watched folders allow and every including
// folder is taken (a name in the compiler's folders as the first of them that holds it reads it).
// Those names are grouped by folder, with the folder's status: a file created in a folder changes
// the folder's change time, which nothing sets back, so a check stats each folder once and the
// names of a folder only after it changed (a pull, a save through a new file); a folder with none
// of them there is recorded again with its new status. A name already there that the compile did
// not read (GCC skips a #pragma once header whose bytes are those of one the precompiled header
// holds) is recorded as a file: its edit compiles the unit again. GCC's dependency file of a unit
// compiled against a precompiled header names none of the headers inside it (-fpch-deps would, but
// makes GCC 12 crash in ccache's preprocessor run), yet a header of the unit may include one of
// them again by another path (a port's api.h including "PpcIntegerHelpers.h"), which the compiler
// then skips although a file of that name created beside api.h would be read: so the headers of the
// precompiled header's own record count as the unit's too (PrecompiledHeaders). The compiler's
// own folders
// (RECORDS/compiler-folders.txt, from the configure) are searched but not watched: their files
// come with the compiler and the system, whose updates are no port's edits. Neither are the
// variables CPATH and CPLUS_INCLUDE_PATH, which the build does not set.
#include <openssl/evp.h>

#include <fcntl.h>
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
#include <unordered_map>
#include <utility>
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

// The whole file in one buffer of its size (a check reads every record at every build).
bool ReadFile(const std::string& path, std::string& text) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat status {};
    bool read = ::fstat(file, &status) == 0;
    text.assign(read ? static_cast<std::size_t>(status.st_size) : 0, '\0');
    std::size_t done = 0;
    while (read) {
        if (done == text.size()) text.resize(text.size() + 4096);
        const ssize_t count = ::read(file, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            read = count == 0;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    ::close(file);
    text.resize(done);
    return read;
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

bool Under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// One folder a compile searched for headers: its path as the command gives it, made absolute but not
// folded (the dependency file names a header found there by that text, "/" and the name as included),
// and whether a file created in it counts (not in one of the compiler's own folders).
struct SearchFolder {
    std::string Path;
    bool Watched;
};

// The folders of the search in the compiler's order (GCC's and clang's): -iquote (quoted includes
// only), -I, -isystem, the compiler's own, -idirafter; each flag with its folder joined or apart.
std::vector<SearchFolder> SearchFolders(const std::vector<char*>& command, const std::vector<std::string>& own) {
    static const char* const flags[] = {"-iquote", "-I", "-isystem", "-idirafter"};
    std::vector<std::string> lists[4];
    for (std::size_t i = 0; i < command.size() && command[i] != nullptr; ++i) {
        const std::string_view argument = command[i];
        for (std::size_t kind = 0; kind < 4; ++kind) {
            const std::string_view flag = flags[kind];
            if (argument.substr(0, flag.size()) != flag) continue;
            std::string folder(argument.substr(flag.size()));
            if (folder.empty() && i + 1 < command.size() && command[i + 1] != nullptr) folder = command[++i];
            if (!folder.empty() && folder != "-") lists[kind].push_back(Absolute(folder));
            break;
        }
    }
    const auto watched = [&own](const std::string& folder) {
        const std::string folded = Collapse(folder);
        return std::none_of(own.begin(), own.end(), [&folded](const std::string& system) {
            return folded == system || Under(folded, system);
        });
    };
    std::vector<SearchFolder> folders;
    for (std::size_t kind = 0; kind < 3; ++kind) {
        for (const std::string& folder : lists[kind]) folders.push_back({folder, watched(folder)});
    }
    for (const std::string& folder : own) folders.push_back({folder, false});
    for (const std::string& folder : lists[3]) folders.push_back({folder, watched(folder)});
    return folders;
}

// Where the headers of `found` (absolute, not folded; the compiled source is not among them) would
// have been found before the folder that held each, had a file of that name been there: for each
// watched folder of the search holding a header under some name, and the first of the compiler's
// own, that name in every watched folder searched before it and in the folder of every file of the
// compile outside `skipped` (the compiler's own folders, the build folder), which a quoted include
// searches first. Folded paths, none of them a file of the compile.
std::set<std::string> EarlierPlaces(const std::vector<std::string>& found, const std::string& source,
                                    const std::vector<SearchFolder>& folders, const std::vector<std::string>& skipped) {
    const auto inSkipped = [&skipped](const std::string& path) {
        return std::any_of(skipped.begin(), skipped.end(), [&path](const std::string& folder) { return Under(path, folder); });
    };
    std::set<std::string> including;
    std::set<std::string> read{source};
    for (const std::string& path : found) {
        const std::string foldedPath = Collapse(path);
        read.insert(foldedPath);
        if (!inSkipped(foldedPath)) including.insert(foldedPath.substr(0, foldedPath.rfind('/')));
    }
    including.insert(source.substr(0, source.rfind('/')));
    std::vector<std::string> folded;
    for (const SearchFolder& folder : folders) folded.push_back(Collapse(folder.Path));
    std::set<std::string> places;
    for (const std::string& path : found) {
        // The path as the compiler wrote it names the header as included ("../x.h" too), unless a
        // launcher rewrote the folders it passed on (ccache makes those below its base_dir relative).
        const std::string foldedPath = Collapse(path);
        bool ownSeen = false;
        for (std::size_t at = 0; at < folders.size(); ++at) {
            const std::string& folder = folders[at].Path;
            const std::string& held = folded[at];
            const bool asWritten = Under(path, folder);
            if ((!asWritten && !Under(foldedPath, held)) || (!folders[at].Watched && std::exchange(ownSeen, true))) {
                continue;
            }
            const std::string name = asWritten ? path.substr(folder.size() + 1) : foldedPath.substr(held.size() + 1);
            for (std::size_t before = 0; before < at; ++before) {
                if (folders[before].Watched) places.insert(Collapse(folders[before].Path + "/" + name));
            }
            for (const std::string& includingFolder : including) {
                if (includingFolder != held) places.insert(Collapse(includingFolder + "/" + name));
            }
        }
    }
    for (const std::string& path : read) places.erase(path);
    return places;
}

int64_t ChangedNs(const struct stat& status) {
    return int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec;
}

// Before the digest of a file recorded in an earlier place that the compile did not read: its change
// compiles the unit again as a header coming there does (NoDirectFlag).
constexpr char UnreadMark = '=';

// The record lines of `places` (EarlierPlaces) for a compile that started at `startedNs`: one line per
// folder, "+ STATUS FOLDER" then a tab before each name, with the folder's status ("0" when nothing
// is there, "-" when it changed too near the compile to be trusted), taken before the names are
// looked at. A name that is there was not read although it was there before the compile started
// (spelt otherwise, passed by #include_next, or skipped by #pragma once as the same file: GCC takes
// a file of the precompiled header's bytes for that header), and is recorded as a file instead, so
// that an edit of it (a porter's copy of a runtime header, changed after) compiles the unit again;
// one that came while the compiler searched is kept, which the next check finds there, a change.
void AddEarlierPlaces(const std::set<std::string>& places, int64_t startedNs,
                      std::vector<std::pair<std::string, Entry>>& entries) {
    std::vector<std::string> there;
    std::map<std::string, std::vector<std::string>> byFolder;
    for (const std::string& place : places) {
        const std::size_t slash = place.rfind('/');
        byFolder[place.substr(0, std::max<std::size_t>(slash, 1))].push_back(place.substr(slash + 1));
    }
    for (const auto& [folder, names] : byFolder) {
        std::string status;
        int64_t changedNs = 0;
        if (!Status(folder, status, changedNs)) {
            status = "0";
        } else if (changedNs >= startedNs - GrainNs) {
            status = "-";
        }
        std::string line = folder;
        for (const std::string& name : names) {
            const std::string path = (folder == "/" ? "/" : folder + "/").append(name);
            struct stat found {};
            if (status != "0" && ::stat(path.c_str(), &found) == 0) {
                if (ChangedNs(found) < startedNs - GrainNs) {
                    there.push_back(path);
                    continue;
                }
                status = "-";
            }
            line += "\t" + name;
        }
        if (line.size() > folder.size()) entries.emplace_back(line, Entry{"+", status});
    }
    for (const std::string& path : there) {
        Entry entry = MakeEntry(path, startedNs, false);
        entry.Digest.insert(0, 1, UnreadMark);
        entries.emplace_back(path, std::move(entry));
    }
}

// What runs a compile again because a header came where an earlier one was found: RECORDS/KEY.nodirect
// for the source of MD5 KEY, from then on. ccache's direct mode looks a result up by the files the
// compile read, so it would give back the object of the header the new one hides (its manual's
// caveat), and later the object of any earlier state whose files are all still there; its
// preprocessor mode hashes what the compiler reads. Other launchers ignore the variable. A compile
// with no record in this tree (the first of a new tree, run-guest's temporary one, or of a new unit)
// goes past direct mode too: nothing watched the earlier places since the cached object was made,
// in another tree or before a header came.
std::string NoDirectFlag(const std::string& records, const std::string& key) { return records + "/" + key + ".nodirect"; }

// The record of the compile of `source` into `object` (both absolute and folded).
std::string RecordName(const std::string& source, const std::string& object) {
    return Md5(source) + "." + Md5(object) + ".record";
}

// The headers the precompiled header of the compile `command` was made from, as its own compile
// recorded them (folded paths), when the command includes it GCC's way (-include FILE, the header
// FILE.gch made from FILE.cxx; clang's dependency file lists them itself).
std::vector<std::string> PrecompiledHeaders(const std::string& records, const std::vector<char*>& command) {
    std::vector<std::string> headers;
    for (std::size_t i = 0; i + 1 < command.size() && command[i + 1] != nullptr; ++i) {
        if (std::string_view(command[i]) != "-include") continue;
        const std::string header = Collapse(Absolute(command[i + 1]));
        std::string record;
        if (!ReadFile(records + "/" + RecordName(header + ".cxx", header + ".gch"), record)) continue;
        for (const std::string& line : Lines(record)) {
            // "DIGEST STATUS PATH": a folder's line ("+") and an unread file are none of its headers.
            const std::size_t first = line.find(' ');
            const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
            if (second == std::string::npos || line[0] == '+' || line[0] == UnreadMark) continue;
            headers.push_back(line.substr(second + 1));
        }
    }
    return headers;
}

int Compile(const std::string& records, const std::string& buildDir, std::vector<char*> command) {
    const int64_t started = NowNs();
    std::map<std::string, std::string> arguments;
    for (std::size_t i = 0; i + 1 < command.size(); ++i) {
        const std::string flag = command[i];
        if (flag == "-o" || flag == "-MF" || flag == "-c") arguments[flag] = command[i + 1];
    }
    const std::string source = arguments.count("-c") != 0 ? Collapse(Absolute(arguments["-c"])) : "";
    const std::string object = arguments.count("-o") != 0 ? Collapse(Absolute(arguments["-o"])) : "";
    std::vector<char*> environment;
    std::string noDirect = "CCACHE_NODIRECT=1";
    const bool recorded = !object.empty() && ::access((records + "/" + RecordName(source, object)).c_str(), F_OK) == 0;
    const bool preprocess =
        !source.empty() && (!recorded || ::access(NoDirectFlag(records, Md5(source)).c_str(), F_OK) == 0);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text = *variable;
        if (!preprocess || (text.rfind("CCACHE_DIRECT=", 0) != 0 && text.rfind("CCACHE_NODIRECT=", 0) != 0)) {
            environment.push_back(*variable);
        }
    }
    if (preprocess) environment.push_back(noDirect.data());
    environment.push_back(nullptr);
    command.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, command[0], nullptr, nullptr, command.data(), environment.data()) != 0) {
        std::fprintf(stderr, "compiled-inputs: cannot run %s: %s\n", command[0], std::strerror(errno));
        return 127;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    if (arguments.size() != 3) return 0;
    std::string dependencies;
    if (!ReadFile(arguments["-MF"], dependencies)) return 0;
    const std::string buildFolder = Collapse(Absolute(buildDir));
    std::vector<std::pair<std::string, Entry>> entries;
    std::set<std::string> seen;
    std::vector<std::string> headers;
    for (const std::string& dependency : DependencyPaths(dependencies)) {
        const std::string path = Collapse(Absolute(dependency));
        // The build's own outputs (the precompiled header) are ninja's to track.
        if (Under(path, buildFolder) || !seen.insert(path).second) continue;
        entries.emplace_back(path, MakeEntry(path, started, true));
        if (path != source) headers.push_back(Absolute(dependency));
    }
    for (std::string& path : PrecompiledHeaders(records, command)) {
        if (path != source && seen.insert(path).second) headers.push_back(std::move(path));
    }
    std::string listed;
    ReadFile(records + "/compiler-folders.txt", listed);
    std::vector<std::string> own;
    for (const std::string& line : Lines(listed)) {
        if (!line.empty()) own.push_back(Collapse(line));
    }
    std::vector<std::string> skipped = own;
    skipped.push_back(buildFolder);
    AddEarlierPlaces(EarlierPlaces(headers, source, SearchFolders(command, own), skipped), started, entries);
    const std::string name = RecordName(source, object);
    if (!WriteAtomically(records + "/" + name, RecordText(entries))) {
        std::fprintf(stderr, "compiled-inputs: cannot write %s/%s\n", records.c_str(), name.c_str());
        return 1;
    }
    return 0;
}

// Whether a file of the record differs from its digest, or a file is where a folder line of the
// record (AddEarlierPlaces) says there was none (`gained`, as when an unread file there changed); `refreshed` is the record's text with the status
// of each file whose status changed and bytes did not, and of each folder that changed without
// any of its names coming, brought up to date, or empty.
// The records of a program's units name the same headers: each file is looked at once per check.
struct CheckCache {
    struct Found {
        std::string Status;  // "" when nothing is there
        int64_t ChangedNs;
    };
    std::unordered_map<std::string, Found> Statuses;
    std::map<std::string, Entry> Entries;  // of the files hashed again

    const Found& Of(const std::string& path) {
        auto status = Statuses.find(path);
        if (status == Statuses.end()) {
            Found found{"", 0};
            if (!Status(path, found.Status, found.ChangedNs)) found.Status.clear();
            status = Statuses.emplace(path, std::move(found)).first;
        }
        return status->second;
    }
};

// For a folder line whose folder changed: whether one of its names is there now, else the line
// with the folder's status now in `line`.
bool FolderGained(std::string_view recorded, CheckCache& cache, int64_t now, std::string& line) {
    const std::size_t tab = recorded.find('\t');
    const std::string folder(recorded.substr(0, tab));
    for (std::size_t at = tab; at != std::string_view::npos;) {
        const std::size_t next = recorded.find('\t', at + 1);
        const std::string_view name = recorded.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (!cache.Of((folder == "/" ? "" : folder) + "/" + std::string(name)).Status.empty()) return true;
        at = next;
    }
    const CheckCache::Found& status = cache.Of(folder);
    const std::string nowStatus = status.Status.empty() ? "0" : status.ChangedNs >= now - GrainNs ? "-" : status.Status;
    line = "+ " + nowStatus + " " + std::string(recorded) + "\n";
    return false;
}

bool Changed(const std::string& record, CheckCache& cache, int64_t now, std::string& refreshed, bool& gained) {
    refreshed.clear();
    gained = false;
    std::string text;
    if (!ReadFile(record, text)) return true;
    // After a file that changed, only the folders and the unread files of earlier places are looked
    // at: whether a name came there tells how to compile again (NoDirectFlag).
    bool changed = false;
    std::string updated;  // the lines so far, once one of them is brought up to date
    bool rewrite = false;
    const auto replace = [&](std::size_t lineStart, const std::string& line) {
        if (!rewrite) updated.assign(text, 0, lineStart);
        rewrite = true;
        updated += line;
    };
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
        if (digest == "+") {
            const std::string_view places = line.substr(second + 1);
            const std::string& status = cache.Of(std::string(places.substr(0, places.find('\t')))).Status;
            if (recordedStatus == "0" ? status.empty() : recordedStatus != "-" && status == recordedStatus) {
                if (rewrite) updated.append(line).append("\n");
                continue;
            }
            std::string nowLine;
            if (FolderGained(places, cache, now, nowLine)) return gained = true;
            replace(lineStart, nowLine);
            continue;
        }
        const bool unread = !digest.empty() && digest.front() == UnreadMark;
        if (changed && !unread) continue;
        const std::string path(line.substr(second + 1));
        const std::string& status = cache.Of(path).Status;
        if (recordedStatus != "-" && !status.empty() && status == recordedStatus) {
            if (rewrite) updated.append(line).append("\n");
            continue;
        }
        auto found = cache.Entries.find(path);
        if (found == cache.Entries.end()) found = cache.Entries.emplace(path, MakeEntry(path, now, false)).first;
        const std::string_view wanted = unread ? digest.substr(1) : digest;
        if (wanted == "-" || found->second.Digest != wanted) {
            if (unread) return gained = true;
            changed = true;
            continue;
        }
        if (found->second.Status == recordedStatus) {
            if (rewrite) updated.append(line).append("\n");
            continue;
        }
        replace(lineStart, (unread ? std::string(1, UnreadMark) : std::string()) + found->second.Digest + " " +
                               found->second.Status + " " + path + "\n");
    }
    if (changed) return true;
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
        bool gained = false;
        const std::string record = records + "/" + name;
        if (Changed(record, cache, now, refreshed, gained)) {
            const std::string key = name.substr(0, name.find('.'));
            stale.insert(key);
            if (gained && !WriteAtomically(NoDirectFlag(records, key), "")) {
                std::fprintf(stderr, "compiled-inputs: cannot write %s\n", NoDirectFlag(records, key).c_str());
                return 1;
            }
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
    bool gained = false;
    if (::access(record.c_str(), F_OK) == 0) {
        changed = Changed(record, cache, NowNs(), refreshed, gained);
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
