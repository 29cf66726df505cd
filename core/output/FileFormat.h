#pragma once

// One of the file formats a command writes whole, as the checks before a run know it: by the lines
// every file of the format begins with, of any version (they stop before anything a version
// changes), so that a file already at an output's path is replaced only when it is one the system
// wrote there, and never a user's file or one of another format (OutputPreflight). A head is as
// long as it takes to be one that only its writer produces: an opening such as "// AUTO-GENERATED
// for " alone is shared by many generators, so the lines after it count too.
//
// A file is still recognised after a checkout or an editor re-encoded it: each line may end in LF
// or CR LF, whichever its writer used, and a UTF-8 byte-order mark may come first.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core {
class RegularFile;
}

namespace kavrel::core::output {

struct FileFormat {
    struct HeadLine {
        std::string Text;
        // The whole line, its line end following; or only how the line begins: the rest, up to the
        // line end, is free (a project's label), or, on the last line, the document goes on there.
        bool Whole = true;

        bool operator==(const HeadLine&) const = default;
    };

    // What messages call a file of the format: "... is not <Name>" ("translation metadata", "a
    // native index").
    std::string Name;
    // The lines every file of the format begins with.
    std::vector<HeadLine> Head;

    bool operator==(const FileFormat&) const = default;

    // The longest free rest of a line the head lets through: labels come from a project's
    // manifest, never near this long.
    static constexpr std::size_t MaxFreeLineBytes = 64 * 1024;

    // How many first bytes of a file decide whether it is of the format: the head with a
    // byte-order mark, CR LF line ends and the longest free rests.
    std::size_t HeadBytes() const noexcept;
    // True when `begin`, the first bytes of a file (HeadBytes() of them, or the whole of a shorter
    // file), begins with the head.
    bool BeginsWithHead(std::string_view begin) const noexcept;
    // The first HeadBytes() bytes of `file` from where it stands (fewer at its end). Read errors
    // are RegularFile's.
    std::string ReadHead(RegularFile& file) const;
    // The head as its writer writes it, `lineEnd` after each whole line (a free rest is left to
    // the writer).
    std::string HeadText(std::string_view lineEnd) const;
    // True when `file` is a regular file that begins with the head; false when it is none, or
    // cannot be read (a FIFO is not opened: reading it would block). Only the head is read.
    bool Holds(const std::filesystem::path& file) const;
};

}  // namespace kavrel::core::output
