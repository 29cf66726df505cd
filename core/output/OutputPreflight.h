#pragma once

// The paths one command reads and writes, checked before it does any work, so that a mistyped path
// fails at once with one line instead of destroying a user's file or failing after everything else
// was done:
//  - Collisions: an output may not be an input or another output (the same path once symbolic
//    links and ".." are resolved, or the same file through a hard link), nor lie inside a path
//    written as a file, nor carry a name that an output writes or removes beside it or below it
//    (a function file's name in the function folder, a bundle's content-named copy, a temporary).
//    The error names both paths and the options or manifest keys they came from.
//  - Kinds: an output file that exists is a regular file (not a folder, FIFO, socket or device,
//    symbolic links followed) and its path does not end in '/'; an output folder is a folder.
//  - Formats: an output file that exists begins with the lines its writer begins every file
//    with (FileFormat, of any version, under either line end and after a byte-order mark), so
//    that a run replaces only its own earlier output, never a user's file or another format's; an
//    empty file is refused too (no writer leaves one: each writes through a temporary renamed into
//    place). Only the first bytes are read.
//  - Probes: beside each output file a temporary of it (the longest name a run creates there), and
//    in each output folder a file, is created and removed again, so that a folder where nothing can
//    be created (/proc, /sys, read-only) or a name too long for the file system fails here, naming
//    the option or key. Folders missing on the way are created as the run would create them, and
//    recorded as the run's (CreatedFolders); when a probe fails, the folders made for the probes are
//    removed again.
// Every command describes its paths here.

#include "core/output/FileFormat.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::output {

class OutputPreflight {
public:
    // Names an output writes or removes: below an output folder (the path relative to it), or
    // beside an output file (the file name). `Pattern` shows them in messages ("func_XXXXXXXX.cpp").
    struct Claim {
        std::function<bool(const std::filesystem::path& relative)> Matches;
        std::string Pattern;
        // For the claim of one file that an output folder writes whole (File): what it writes there.
        std::optional<FileFormat> Format{};

        // The file `name` directly in an output folder, which it writes in `format`: one found
        // there is checked like an output file ("<name> in <origin> '<path>'" in messages).
        static Claim File(std::string name, FileFormat format);
    };

    // `origin` is the option or manifest key the path came from, as messages name it.
    void InputFile(const std::filesystem::path& path, std::string origin);
    void InputFolder(const std::filesystem::path& path, std::string origin);
    // An output file also owns its temporaries ("<name>.tmp.<32 hex digits>" beside it). `format`:
    // what its writer writes there; none for a file that is only ever created, never written over.
    void OutputFile(const std::filesystem::path& path, std::string origin, std::optional<FileFormat> format,
                    std::vector<Claim> siblings = {});
    // Claimed names also own their temporaries.
    void OutputFolder(const std::filesystem::path& path, std::string origin, std::vector<Claim> claims = {});

    // In this order, the first failure an IoError:
    //  - a folder or a special file where an output file (or a folder's claimed file) must go, a
    //    file's path ending in '/', or a file on the way to an output folder (OutputPaths):
    //    "<origin> '<path>' cannot be written: <reason>.", so that such a path is reported as what
    //    it is rather than as a collision;
    //  - the first collision: "<origin> '<path>' is the same file as <origin> '<path>'; choose
    //    another path." (or "lies inside ... which this run writes as a file", or "has a name that
    //    <origin> '<path>' writes or removes (<pattern>)");
    //  - an existing output file (or claimed file) of another format: "<origin> '<path>' exists
    //    and is not <format name>; choose another path." ("is an empty file, not <format name>"
    //    when empty; "cannot be checked as <format name>: <reason>" when it cannot be read);
    //  - the probes: "<origin> '<path>' cannot be written: <reason>." when a folder cannot be made,
    //    no file can be created there or the names the run creates are too long there.
    // First of all the input files are recorded for every cleanup to spare (CleanupRules).
    void Check() const;

private:
    void CheckCollisions() const;
    void RequireFormats() const;
    void Probe() const;
    enum class Kind { InputFile, InputFolder, OutputFile, OutputFolder };
    struct Entry {
        std::filesystem::path Path;      // absolute, lexically normal: as messages show it
        std::filesystem::path Location;  // its folder resolved, its own name as given: what a write replaces
        std::filesystem::path Resolved;  // symbolic links resolved as far as the path exists
        std::string Origin;
        Kind EntryKind;
        std::vector<Claim> Claims;
        std::optional<FileFormat> Format;  // of an output file
    };

    void RequireKinds() const;
    void Add(const std::filesystem::path& path, std::string origin, Kind kind, std::vector<Claim> claims,
             std::optional<FileFormat> format = std::nullopt);
    static bool IsOutput(Kind kind) noexcept { return kind == Kind::OutputFile || kind == Kind::OutputFolder; }
    static bool IsFolder(Kind kind) noexcept { return kind == Kind::InputFolder || kind == Kind::OutputFolder; }
    static std::string Describe(const Entry& entry);
    // How messages name a file an output folder claims with a format.
    static std::string ClaimedFileOrigin(const Entry& folder, const Claim& claim);
    // The claim of `owner` that covers `other`, or null.
    static const Claim* ClaimOn(const Entry& owner, const Entry& other);

    std::vector<Entry> entries_;
};

}  // namespace kavrel::core::output
