#include "core/output/OutputPreflight.h"

#include "core/Errors.h"
#include "core/RegularFile.h"
#include "core/output/CleanupRules.h"
#include "core/output/CreatedFolders.h"
#include "core/output/OutputPaths.h"
#include "core/output/TemporaryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;

// Symbolic links and ".." resolved as far as the path exists, the rest lexically.
fs::path Resolve(const fs::path& absolute) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) return absolute;
    return resolved.lexically_normal();
}

std::string WithoutTrailingSeparator(const fs::path& path) {
    std::string text = path.string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool IsBelow(const fs::path& path, const fs::path& folder) {
    return OutputPaths::IsBelow(WithoutTrailingSeparator(path), WithoutTrailingSeparator(folder));
}

struct Identity {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> IdentityOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
}

[[noreturn]] void Refuse(const std::string& text) { throw IoError(text + "; choose another path."); }

// The missing folders of `folder`, outermost first.
std::vector<fs::path> MissingFolders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
        std::error_code error;
        const auto status = fs::symlink_status(at, error);
        if (status.type() != fs::file_type::not_found) break;
        missing.push_back(at);
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

// 0 when the file `probe` can be created (and is gone again), else the error. Recorded while it
// exists, so that a signal removes it.
int ProbeName(const fs::path& probe) {
    const int fd = TemporaryFiles::CreateRecorded(probe, O_WRONLY);
    if (fd < 0) return errno;
    ::close(fd);
    TemporaryFiles::RemoveRecorded(probe);
    return 0;
}

// 0 when a file can be created in `folder` (and is gone again), else the error.
int ProbeFolder(const fs::path& folder) {
    // An unnamed file leaves nothing behind even if the process dies here; where the file system
    // has none, a named one stands in.
    if (const int fd = TemporaryFiles::CreateUnnamed(folder); fd >= 0) {
        ::close(fd);
        return 0;
    }
    return ProbeName(TemporaryFiles::NewTemporaryPath(folder / ".kavrel-probe"));
}

// An output file that exists is replaced only when it begins as `format` does: anything else is
// someone else's file (a mistyped path, another command's output). Only the head is read.
void RequireFormat(const fs::path& path, const std::string& named, const FileFormat& format) {
    std::string begin;
    std::uint64_t size = 0;
    try {
        RegularFile file = RegularFile::Open(path);
        size = file.Size();
        begin = format.ReadHead(file);
    } catch (const FileNotFoundError&) {
        return;
    } catch (const IoError& error) {
        throw IoError(named + " cannot be checked as " + format.Name + ": " + error.what());
    }
    if (format.BeginsWithHead(begin)) return;
    Refuse(named + (size == 0 ? " is an empty file, not " : " exists and is not ") + format.Name);
}

}  // namespace

OutputPreflight::Claim OutputPreflight::Claim::File(std::string name, FileFormat format) {
    return Claim{[name](const fs::path& relative) { return relative == fs::path(name); }, name, std::move(format)};
}

void OutputPreflight::Add(const fs::path& path, std::string origin, Kind kind, std::vector<Claim> claims,
                          std::optional<FileFormat> format) {
    const fs::path absolute(OutputPaths::Absolute(path));
    const fs::path location =
        absolute.has_filename() ? Resolve(absolute.parent_path()) / absolute.filename() : Resolve(absolute);
    entries_.push_back(Entry{absolute, location, Resolve(absolute), std::move(origin), kind, std::move(claims),
                             std::move(format)});
}

void OutputPreflight::InputFile(const fs::path& path, std::string origin) {
    Add(path, std::move(origin), Kind::InputFile, {});
}

void OutputPreflight::InputFolder(const fs::path& path, std::string origin) {
    Add(path, std::move(origin), Kind::InputFolder, {});
}

void OutputPreflight::OutputFile(const fs::path& path, std::string origin, std::optional<FileFormat> format,
                                 std::vector<Claim> siblings) {
    const std::string name = fs::path(OutputPaths::Absolute(path)).filename().string();
    // What a killed write of this file left behind, which the next run removes.
    siblings.push_back(Claim{[name](const fs::path& relative) {
                                 return TemporaryFiles::IsTemporaryNameOf(relative.string(), name);
                             },
                             name + ".tmp.<32 hex digits>"});
    Add(path, std::move(origin), Kind::OutputFile, std::move(siblings), std::move(format));
}

void OutputPreflight::OutputFolder(const fs::path& path, std::string origin, std::vector<Claim> claims) {
    Add(path, std::move(origin), Kind::OutputFolder, std::move(claims));
}

std::string OutputPreflight::Describe(const Entry& entry) { return entry.Origin + " '" + entry.Path.string() + "'"; }

const OutputPreflight::Claim* OutputPreflight::ClaimOn(const Entry& owner, const Entry& other) {
    // Both the name the other path is given by (a writer replaces that entry, a link included) and
    // the file it reaches.
    for (const fs::path* path : {&other.Location, &other.Resolved}) {
        fs::path relative;
        if (owner.EntryKind == Kind::OutputFolder && IsBelow(*path, owner.Resolved)) {
            relative = path->lexically_relative(owner.Resolved);
        } else if (owner.EntryKind == Kind::OutputFile && path->parent_path() == owner.Location.parent_path() &&
                   *path != owner.Location) {
            relative = path->filename();
        } else {
            continue;
        }
        // A temporary of a claimed name is claimed too: cleaning up after a killed run removes it.
        const std::string name = relative.filename().string();
        const std::string_view target = TemporaryFiles::TargetNameOf(name);
        const fs::path targetRelative = target.empty() ? fs::path() : relative.parent_path() / std::string(target);
        for (const Claim& claim : owner.Claims) {
            if (claim.Matches(relative) || (!target.empty() && claim.Matches(targetRelative))) return &claim;
        }
    }
    return nullptr;
}

void OutputPreflight::CheckCollisions() const {
    const std::size_t count = entries_.size();
    std::vector<std::optional<Identity>> identities;
    identities.reserve(count);
    for (const Entry& entry : entries_) identities.push_back(IdentityOf(entry.Resolved));

    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            const Entry& first = entries_[i];
            const Entry& second = entries_[j];
            if (!IsOutput(first.EntryKind) && !IsOutput(second.EntryKind)) continue;
            const bool samePath = first.Resolved == second.Resolved;
            const bool sameFile = identities[i] && identities[j] && *identities[i] == *identities[j];
            if (!samePath && !sameFile) continue;
            // The output is named first; of two outputs, the later one.
            const Entry& subject = IsOutput(second.EntryKind) ? second : first;
            const Entry& object = &subject == &second ? first : second;
            const bool folders = IsFolder(subject.EntryKind) && IsFolder(object.EntryKind);
            const bool files = !IsFolder(subject.EntryKind) && !IsFolder(object.EntryKind);
            Refuse(Describe(subject) + " is the same " + (folders ? "folder" : files ? "file" : "path") + " as " +
                   Describe(object));
        }
    }
    for (const Entry& owner : entries_) {
        if (owner.EntryKind != Kind::OutputFile) continue;
        for (const Entry& other : entries_) {
            if (&other != &owner && IsBelow(other.Resolved, owner.Resolved)) {
                Refuse(Describe(other) + " lies inside " + Describe(owner) + ", which this run writes as a file");
            }
        }
    }
    for (const Entry& owner : entries_) {
        if (!IsOutput(owner.EntryKind)) continue;
        for (const Entry& other : entries_) {
            if (&other == &owner) continue;
            if (const Claim* claim = ClaimOn(owner, other)) {
                Refuse(Describe(other) + " has a name that " + Describe(owner) + " writes or removes (" +
                       claim->Pattern + ")");
            }
        }
    }
}

void OutputPreflight::RequireKinds() const {
    for (const Entry& entry : entries_) {
        if (entry.EntryKind == Kind::OutputFile) OutputPaths::RequireWritableFile(entry.Path, entry.Origin);
        if (entry.EntryKind != Kind::OutputFolder) continue;
        OutputPaths::RequireWritableFolder(entry.Path, entry.Origin);
        for (const Claim& claim : entry.Claims) {
            if (claim.Format) {
                OutputPaths::RequireWritableFile(entry.Path / claim.Pattern, ClaimedFileOrigin(entry, claim));
            }
        }
    }
}

std::string OutputPreflight::ClaimedFileOrigin(const Entry& folder, const Claim& claim) {
    return claim.Pattern + " in " + folder.Origin;
}

void OutputPreflight::RequireFormats() const {
    for (const Entry& entry : entries_) {
        if (entry.Format) RequireFormat(entry.Path, Describe(entry), *entry.Format);
        if (entry.EntryKind != Kind::OutputFolder) continue;
        for (const Claim& claim : entry.Claims) {
            if (!claim.Format) continue;
            const fs::path path = entry.Path / claim.Pattern;
            RequireFormat(path, ClaimedFileOrigin(entry, claim) + " '" + path.string() + "'", *claim.Format);
        }
    }
}

void OutputPreflight::Probe() const {
    std::vector<fs::path> created;
    const auto fail = [&created](const Entry& entry, const std::string& reason) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            std::error_code error;
            fs::remove(*it, error);
        }
        throw IoError(Describe(entry) + " cannot be written: " + reason + ".");
    };
    std::set<fs::path> probed;
    for (const Entry& entry : entries_) {
        if (!IsOutput(entry.EntryKind)) continue;
        const bool file = entry.EntryKind == Kind::OutputFile;
        const fs::path folder = file ? entry.Path.parent_path() : entry.Path;
        if (!probed.insert(folder).second && !file) continue;
        for (const fs::path& missing : MissingFolders(folder)) {
            std::error_code error;
            if (!fs::create_directory(missing, error) && error) {
                fail(entry, "the folder '" + missing.string() + "' cannot be created (" + error.message() + ")");
            }
            created.push_back(missing);
            // Kept for the run, which takes it away again if it fails.
            CreatedFolders::Record(missing);
        }
        // Beside a file, a temporary of it: the longest name a run creates there (37 bytes longer,
        // a bundle's content-named copy only 17), so that the file system's own limit on names
        // decides now rather than at the end of the first run that replaces the file.
        const fs::path probe = file ? TemporaryFiles::NewTemporaryPath(entry.Path) : fs::path();
        const int error = file ? ProbeName(probe) : ProbeFolder(folder);
        if (error == ENAMETOOLONG && file) {
            fail(entry, "the names the run creates beside it, of up to " +
                            std::to_string(probe.filename().string().size()) + " bytes, are too long there (" +
                            std::strerror(error) + ")");
        }
        if (error != 0) {
            fail(entry, "no file can be created in '" + folder.string() + "' (" + std::strerror(error) + ")");
        }
    }
}

void OutputPreflight::Check() const {
    // Whatever the outcome, no cleanup of the command removes what it reads.
    std::vector<fs::path> inputs;
    for (const Entry& entry : entries_) {
        if (entry.EntryKind == Kind::InputFile) inputs.push_back(entry.Path);
    }
    CleanupRules::RecordInputs(inputs);
    // A folder where a file must go (or a file where a folder must be, or a special file where
    // either must go) is told as such first.
    RequireKinds();
    CheckCollisions();
    // Whose file an existing output is, once it is known to be none of the run's other paths.
    RequireFormats();
    Probe();
}

}  // namespace kavrel::core::output
