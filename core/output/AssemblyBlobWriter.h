#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::output {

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
    // the blob directory that this call did not write. Returns whether the assembler file changed.
    // A relative `includeDirectory` is written as it is: the assembler looks such a name up in its
    // include folders (-I), not beside the assembler file, so the build names the folder.
    // A path that cannot stand inside an assembler string (a control character) is an
    // ArgumentError naming it.
    static bool Write(const std::filesystem::path& assemblyPath,
                      const std::filesystem::path& blobDirectory,
                      const std::filesystem::path& includeDirectory,
                      const std::vector<AssemblyBlob>& blobs,
                      const std::vector<std::string>& headerLines);

    // True when .incbin lines can name files in the folder: the path Write would write (absolute,
    // or relative as it is) holds no control character. Lets a command check this before it writes
    // anything.
    static bool CanIncludeFrom(const std::filesystem::path& includeDirectory);
};

}  // namespace kavrel::core::output
