#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::output {

class OutputCommit;

// One binary payload embedded into the runtime's executable by the generated assembler file.
struct AssemblyBlob {
    std::string FileName;
    std::string Symbol;
    std::span<const uint8_t> Data;
    std::string Comment;
};

// Writes each blob to its own file and an assembler file that embeds them as read-only symbols.
// The assembler text uses COFF section flags (`.section .rdata,"dr"`), which the runtime's
// Windows-targeting toolchains read (MinGW GNU as, clang with a *-windows-* target); ELF assemblers
// reject those flags.
class AssemblyBlobWriter {
public:
    AssemblyBlobWriter() = delete;

    // Writes the blob files (write-if-changed) into `blobDirectory`, then the assembler file whose
    // .incbin lines name `includeDirectory`/<file name>, and deletes the *.bin files directly in
    // the blob directory that this call did not write (RemoveStale). Returns whether the assembler
    // file changed (or was staged).
    // A relative `includeDirectory` is written as it is: the assembler looks such a name up in its
    // include folders (-I), not beside the assembler file, so the build names the folder.
    // A path that cannot stand inside an assembler string (a control character) is an
    // ArgumentError naming it.
    // With `commit`, the blobs and the assembler file are part of it (a new file at once, a changed
    // one staged) and nothing is deleted: an earlier assembler file put back must find every blob
    // it names, so the caller calls RemoveStale once the commit is kept.
    static bool Write(const std::filesystem::path& assemblyPath,
                      const std::filesystem::path& blobDirectory,
                      const std::filesystem::path& includeDirectory,
                      const std::vector<AssemblyBlob>& blobs,
                      const std::vector<std::string>& headerLines,
                      OutputCommit* commit = nullptr);

    // Deletes the *.bin files directly in `blobDirectory` that are none of `blobs`' files: the
    // folder belongs to the writer and, after a run, holds exactly that run's blobs. Only regular
    // files that are none of the run's inputs (CleanupRules); subfolders are left alone.
    static void RemoveStale(const std::filesystem::path& blobDirectory, const std::vector<AssemblyBlob>& blobs);

    // True when .incbin lines can name files in the folder: the path Write would write (absolute,
    // or relative as it is) holds no control character. Lets a command check this before it writes
    // anything.
    static bool CanIncludeFrom(const std::filesystem::path& includeDirectory);
};

}  // namespace kavrel::core::output
