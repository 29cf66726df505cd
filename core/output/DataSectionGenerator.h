#pragma once

#include "core/image/DolFile.h"
#include "core/output/FileFormat.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::output {

class OutputCommit;

// Writes what puts the guest program's loaded bytes into guest memory before translated code
// runs: one blob per data-carrying DOL section (code included), an assembler file embedding the
// blobs, and a C++ initialiser that copies each blob to its guest address.
class DataSectionGenerator {
public:
    struct DataSectionEntry {
        std::string Name;
        uint32_t Address = 0;
        std::span<const uint8_t> Data;
        std::string Source;
    };

    DataSectionGenerator() = delete;

    // Writes <dir>/<stem>_blobs/*.bin, <dir>/<stem>_blobs.S and the initialiser at `outputPath`.
    // `includeDirectory` is what the .incbin lines name, made absolute. Without it they name
    // "<stem>_blobs/<file>", relative to the assembler file's folder, which the build passes to the
    // assembler as an include folder: a copy of the project folder then embeds its own blobs.
    // With `commit`, every file is part of it and the blobs of earlier runs stay: RemoveStaleBlobs
    // removes them once the commit is kept (AssemblyBlobWriter::Write).
    static void Generate(const image::DolFile& dol, const std::filesystem::path& outputPath,
                         std::string_view label,
                         const std::optional<std::filesystem::path>& includeDirectory,
                         OutputCommit* commit = nullptr);

    // Deletes the blobs in the blob folder of the initialiser at `outputPath` that Generate does not
    // write for `dol` (AssemblyBlobWriter::RemoveStale).
    static void RemoveStaleBlobs(const image::DolFile& dol, const std::filesystem::path& outputPath);

    // Where Generate puts the blobs and the assembler file for the initialiser at `outputPath`.
    static std::filesystem::path BlobDirectory(const std::filesystem::path& outputPath);
    static std::filesystem::path AssemblyPath(const std::filesystem::path& outputPath);

    // How every initialiser and every assembler file it writes begins: the initialiser's first
    // three lines (its label free), the assembler file's first two.
    static FileFormat SourceFormat();
    static FileFormat AssemblyFormat();

    // Every character that is not an ASCII letter or digit becomes '_' (".sdata2" -> "_sdata2").
    static std::string SanitizeName(std::string_view name);

    static std::vector<DataSectionEntry> CollectEntries(const image::DolFile& dol);

    static bool WriteBlobFiles(const std::vector<DataSectionEntry>& entries,
                               const std::filesystem::path& blobDirectory,
                               const std::filesystem::path& includeDirectory,
                               const std::filesystem::path& assemblyPath, OutputCommit* commit = nullptr);

    static bool WriteSourceFile(const std::vector<DataSectionEntry>& entries,
                                const std::filesystem::path& outputPath, uint32_t bssAddress,
                                uint32_t bssSize, std::string_view label, OutputCommit* commit = nullptr);

    static std::string BuildSourceText(const std::vector<DataSectionEntry>& entries,
                                       uint32_t bssAddress, uint32_t bssSize, std::string_view label);
};

}  // namespace kavrel::core::output
