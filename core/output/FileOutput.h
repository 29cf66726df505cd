#pragma once

// Write-if-changed output for every generated file (the source bundle excepted). A file is written
// only when its bytes differ from what is on disk, and then through a temporary file beside it that
// replaces it in one rename, so an unchanged output keeps its modification time and a target is
// only ever replaced by a complete file. A write that fails removes its temporary and leaves the
// target as it was; the temporary is recorded while it exists, so a process ending on a signal
// removes it too (TemporaryFiles). A target that does not exist yet is written as an unnamed file
// in its directory that is linked under its name once complete (where the file system has unnamed
// files), so it too appears only whole, and a killed run leaves nothing of it.
//
// Written as part of an OutputCommit, a file can be undone until the commit is kept: a new one
// appears at once and is removed again if the commit is not kept; a changed one replaces its target
// at once or, staged, when the commit puts its staged files in place, the previous version kept
// aside until then.
//
// A target that exists and is not a regular file (a folder, a FIFO, a socket, a device; symbolic
// links followed) is never compared, opened or replaced: the write fails with an IoError naming it.
//
// No locks: concurrent calls for different targets never share a temporary name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace kavrel::core::output {

class OutputCommit;

class FileOutput {
public:
    FileOutput() = delete;

    // Where a changed file written as part of a commit goes: onto its target at once, or staged.
    enum class Placement { Now, Staged };

    // Writes the text's bytes (UTF-8, no byte-order mark; line ends are the caller's). True when the
    // file was written (or staged), false when it already held exactly these bytes. `commit`: the
    // commit the write is part of (none: final at once).
    static bool WriteTextIfChanged(const std::filesystem::path& target, std::string_view text,
                                   OutputCommit* commit = nullptr, Placement placement = Placement::Now);
    static bool WriteBytesIfChanged(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                    OutputCommit* commit = nullptr, Placement placement = Placement::Now);

    // Hands each piece of a text, in order, to the sink it is given.
    using TextSink = std::function<void(std::string_view)>;
    using TextProducer = std::function<void(const TextSink&)>;

    // WriteTextIfChanged for a text too large to hold whole: `produce` runs once to compare the
    // text with the file on disk (not at all when there is none) and once more to write it when
    // it differs, handing the same pieces each time; only one piece is held at a time. An exception
    // from `produce` leaves the target as it was and no temporary.
    static bool WriteTextIfChanged(const std::filesystem::path& target, const TextProducer& produce,
                                   OutputCommit* commit = nullptr, Placement placement = Placement::Now);

    // True when a regular file exists at the path and holds exactly these bytes. Compares chunk by
    // chunk through one reusable per-thread buffer; the old file is never read whole. A file that
    // exists but cannot be read is an IoError naming it.
    static bool ContentEquals(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

private:
    // NotAFile: something other than a regular file is there (symbolic links followed), which a
    // write refuses.
    enum class OnDisk { Missing, Different, Equal, NotAFile };
    static OnDisk Compare(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
    static OnDisk Compare(const std::filesystem::path& path, const TextProducer& produce);
    // Writes the file whole through an unnamed file or a temporary; `write` writes the content to
    // the descriptor it is given and returns 0 or the error.
    static void Replace(const std::filesystem::path& path, OnDisk found, const std::function<int(int)>& write,
                        OutputCommit* commit, Placement placement);
};

}  // namespace kavrel::core::output
