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
// No locks: concurrent calls for different targets never share a temporary name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace kavrel::core::output {

class FileOutput {
public:
    FileOutput() = delete;

    // Writes the text's bytes (UTF-8, no byte-order mark; line ends are the caller's). True when the
    // file was written, false when it already held exactly these bytes. `commits`: a recorded,
    // not yet committed file that writing this target commits (it is forgotten by the same rename).
    static bool WriteTextIfChanged(const std::filesystem::path& target, std::string_view text,
                                   const std::filesystem::path* commits = nullptr);
    static bool WriteBytesIfChanged(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                    const std::filesystem::path* commits = nullptr);

    // Hands each piece of a text, in order, to the sink it is given.
    using TextSink = std::function<void(std::string_view)>;
    using TextProducer = std::function<void(const TextSink&)>;

    // WriteTextIfChanged for a text too large to hold whole: `produce` runs once to compare the
    // text with the file on disk (not at all when there is none) and once more to write it when
    // it differs, handing the same pieces each time; only one piece is held at a time. An exception
    // from `produce` leaves the target as it was and no temporary.
    static bool WriteTextIfChanged(const std::filesystem::path& target, const TextProducer& produce,
                                   const std::filesystem::path* commits = nullptr);

    // True when a regular file exists at the path and holds exactly these bytes. Compares chunk by
    // chunk through one reusable per-thread buffer; the old file is never read whole. A file that
    // exists but cannot be read is an IoError naming it.
    static bool ContentEquals(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

private:
    enum class OnDisk { Missing, Different, Equal };
    static OnDisk Compare(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
    static OnDisk Compare(const std::filesystem::path& path, const TextProducer& produce);
    // Writes the file whole through an unnamed file or a temporary; `write` writes the content to
    // the descriptor it is given and returns 0 or the error.
    static void Replace(const std::filesystem::path& path, OnDisk found, const std::function<int(int)>& write,
                        const std::filesystem::path* commits);
};

}  // namespace kavrel::core::output
