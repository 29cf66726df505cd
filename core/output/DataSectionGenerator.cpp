#include "core/output/DataSectionGenerator.h"

#include "core/Text.h"
#include "core/output/AssemblyBlobWriter.h"
#include "core/output/FileOutput.h"
#include "core/output/GeneratedText.h"
#include "core/output/TemporaryFiles.h"

namespace kavrel::core::output {

namespace {

void Line(std::string& text, std::string_view line) {
    text += line;
    text += Crlf;
}

constexpr std::string_view GeneratedLine = "// AUTO-GENERATED - DO NOT EDIT";
constexpr std::string_view SourceLabelHead = "// Data section initializer for ";
// The line after the label's: with it the initialiser's head is its own, not the common opening of
// generated files.
constexpr std::string_view SourceNoticeLine = "// This file embeds the DOL and REL data sections directly in the binary.";
// The second line names the default initialiser whatever the real one is called.
constexpr std::string_view AssemblyLine = "// Binary DOL/REL section payloads for data_sections_init.cpp.";

// The blob of each entry: its file, its symbol and the comment the assembler file gives it.
std::vector<AssemblyBlob> BlobsOf(const std::vector<DataSectionGenerator::DataSectionEntry>& entries) {
    std::vector<AssemblyBlob> blobs;
    blobs.reserve(entries.size());
    for (const auto& entry : entries) {
        blobs.push_back(AssemblyBlob{entry.Name + ".bin", "kData_" + entry.Name, entry.Data,
                                     entry.Source + ": " + entry.Name + " @ " + FormatAddress(entry.Address) + " (" +
                                         std::to_string(entry.Data.size()) + " bytes)"});
    }
    return blobs;
}

}  // namespace

FileFormat DataSectionGenerator::SourceFormat() {
    return FileFormat{"a data section initializer",
                      {{std::string(GeneratedLine)},
                       {std::string(SourceLabelHead), false},
                       {std::string(SourceNoticeLine)}}};
}

FileFormat DataSectionGenerator::AssemblyFormat() {
    return FileFormat{"an assembler file of data sections", {{std::string(GeneratedLine)}, {std::string(AssemblyLine)}}};
}

std::string DataSectionGenerator::SanitizeName(std::string_view name) {
    std::string result(name);
    for (char& c : result) {
        const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) c = '_';
    }
    return result;
}

std::vector<DataSectionGenerator::DataSectionEntry> DataSectionGenerator::CollectEntries(const image::DolFile& dol) {
    std::vector<DataSectionEntry> entries;
    for (const auto& section : dol.Sections) {
        if (section.Kind == image::DolSectionKind::Bss || section.Data.empty() || section.Size == 0) continue;
        entries.push_back(DataSectionEntry{SanitizeName(section.Name), section.Address,
                                           std::span<const uint8_t>(section.Data), "DOL"});
    }
    return entries;
}

std::filesystem::path DataSectionGenerator::BlobDirectory(const std::filesystem::path& outputPath) {
    const std::filesystem::path dir = outputPath.has_parent_path() ? outputPath.parent_path() : ".";
    return dir / (outputPath.stem().string() + "_blobs");
}

std::filesystem::path DataSectionGenerator::AssemblyPath(const std::filesystem::path& outputPath) {
    const std::filesystem::path dir = outputPath.has_parent_path() ? outputPath.parent_path() : ".";
    return dir / (outputPath.stem().string() + "_blobs.S");
}

void DataSectionGenerator::Generate(const image::DolFile& dol, const std::filesystem::path& outputPath,
                                    std::string_view label,
                                    const std::optional<std::filesystem::path>& includeDirectory,
                                    OutputCommit* commit) {
    const auto entries = CollectEntries(dol);
    const auto blobDirectory = BlobDirectory(outputPath);
    WriteBlobFiles(entries, blobDirectory,
                   includeDirectory ? std::filesystem::absolute(*includeDirectory) : blobDirectory.filename(),
                   AssemblyPath(outputPath), commit);
    WriteSourceFile(entries, outputPath, dol.BssAddress, dol.BssSize, label, commit);
}

void DataSectionGenerator::RemoveStaleBlobs(const image::DolFile& dol, const std::filesystem::path& outputPath) {
    AssemblyBlobWriter::RemoveStale(BlobDirectory(outputPath), BlobsOf(CollectEntries(dol)));
}

bool DataSectionGenerator::WriteBlobFiles(const std::vector<DataSectionEntry>& entries,
                                          const std::filesystem::path& blobDirectory,
                                          const std::filesystem::path& includeDirectory,
                                          const std::filesystem::path& assemblyPath, OutputCommit* commit) {
    return AssemblyBlobWriter::Write(assemblyPath, blobDirectory, includeDirectory, BlobsOf(entries),
                                     {std::string(GeneratedLine), std::string(AssemblyLine)}, commit);
}

std::string DataSectionGenerator::BuildSourceText(const std::vector<DataSectionEntry>& entries, uint32_t bssAddress,
                                                  uint32_t bssSize, std::string_view label) {
    std::string text;
    text.reserve(1024 + entries.size() * 512);
    Line(text, GeneratedLine);
    Line(text, std::string(SourceLabelHead) + OneLineComment(label));
    Line(text, SourceNoticeLine);
    Line(text, "#include \"memory.h\"");
    Line(text, "#include <cstring>");
    Line(text, "#include <cstddef>");
    Line(text, "#include <cstdint>");
    Line(text, "#include <iostream>");
    Line(text, "");
    Line(text, "extern \"C\" {");
    for (const auto& entry : entries) Line(text, "extern const uint8_t kData_" + entry.Name + "[];");
    Line(text, "} // extern \"C\"");
    Line(text, "");
    Line(text, "namespace {");
    Line(text, "bool g_dataInitialized = false;");
    Line(text, "} // namespace");
    Line(text, "");
    Line(text, "extern \"C\" void InitializeDataSections() {");
    Line(text, "    if (g_dataInitialized) return;");
    Line(text, "    g_dataInitialized = true;");
    Line(text, "");
    Line(text, "    std::cout << \"[runtime] Initializing embedded data sections...\" << std::endl;");
    Line(text, "");
    for (const auto& entry : entries) {
        const std::string& n = entry.Name;
        const std::string a = FormatHex8(entry.Address);
        const std::string s = std::to_string(entry.Data.size());
        Line(text, "    // " + entry.Source + " section: " + n + " @ 0x" + a);
        Line(text, "    constexpr size_t kSize_" + n + " = " + s + "u;");
        Line(text, "    if (Memory::Contains(0x" + a + "u, kSize_" + n + ")) {");
        Line(text, "        std::memcpy(Memory::GetPointer(0x" + a + "u, kSize_" + n + "),");
        Line(text, "                    kData_" + n + ", kSize_" + n + ");");
        Line(text, "        std::cout << \"[runtime]   Loaded " + n + " (" + s + " bytes) @ 0x" + a + "\" << std::endl;");
        Line(text, "    }");
        Line(text, "");
    }
    if (bssSize != 0) {
        Line(text, "    // BSS section @ 0x" + FormatHex8(bssAddress) + " (" + std::to_string(bssSize) +
                       " bytes) - memory already zero-initialized");
    }
    Line(text, "}");
    Line(text, "");
    Line(text, "extern \"C\" bool IsDataSectionsInitialized() {");
    Line(text, "    return g_dataInitialized;");
    Line(text, "}");
    return text;
}

bool DataSectionGenerator::WriteSourceFile(const std::vector<DataSectionEntry>& entries,
                                           const std::filesystem::path& outputPath, uint32_t bssAddress,
                                           uint32_t bssSize, std::string_view label, OutputCommit* commit) {
    // What a killed run writing the same file left behind.
    TemporaryFiles::RemoveAbandonedOf(outputPath);
    return FileOutput::WriteTextIfChanged(outputPath, BuildSourceText(entries, bssAddress, bssSize, label), commit,
                                          FileOutput::Placement::Staged);
}

}  // namespace kavrel::core::output
