// The data-section initialiser, its blob files and assembler file, the runtime configuration
// header and the guest symbol table: their exact text and the files they leave behind.

#include "core/Errors.h"
#include "core/image/FunctionMap.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/GuestSymbolTableWriter.h"
#include "core/output/RuntimeConfigGenerator.h"
#include "support/ErrorAssertions.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::core::output {
namespace {

using image::DolFile;
using image::DolSection;
using image::DolSectionKind;
using testing::ReadBinaryFile;
using testing::ReadTextFile;
using testing::TempDirectory;
using testing::WriteTextFile;

DolSection Section(std::string name, DolSectionKind kind, uint32_t address, std::vector<uint8_t> data) {
    DolSection section;
    section.Name = std::move(name);
    section.Kind = kind;
    section.Address = address;
    section.Size = static_cast<uint32_t>(kind == DolSectionKind::Bss ? 0x40 : data.size());
    section.Data = std::move(data);
    return section;
}

DolFile SmallDol(uint32_t bssSize) {
    DolFile dol;
    dol.Sections.push_back(Section(".init", DolSectionKind::Text, 0x80003100, {0x4E, 0x80, 0x00, 0x20}));
    dol.Sections.push_back(Section("extab.index", DolSectionKind::Data, 0x80200000, {1, 2, 3}));
    if (bssSize != 0) dol.Sections.push_back(Section(".bss", DolSectionKind::Bss, 0x80300000, {}));
    dol.BssAddress = 0x80300000;
    dol.BssSize = bssSize;
    return dol;
}

std::string Crlf(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::filesystem::file_time_type ModifiedAt(const std::filesystem::path& path) {
    return std::filesystem::last_write_time(path);
}

TEST(DataSectionGenerator, SanitizesSectionNames) {
    const std::pair<std::string, std::string> cases[] = {
        {".init", "_init"}, {".sdata2", "_sdata2"}, {"extab.index", "extab_index"}, {"text7", "text7"}, {"a-b c", "a_b_c"}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(DataSectionGenerator::SanitizeName(name), expected) << name;
}

TEST(DataSectionGenerator, WritesInitialiserBlobsAndAssembly) {
    TempDirectory dir;
    const auto output = dir.Path() / "gen" / "data_sections_init.cpp";
    std::filesystem::create_directories(output.parent_path());
    DataSectionGenerator::Generate(SmallDol(0x1234), output, "Demo", std::nullopt);

    const std::string expected = Crlf({
        "// AUTO-GENERATED - DO NOT EDIT",
        "// Data section initializer for Demo",
        "// This file embeds the DOL and REL data sections directly in the binary.",
        "#include \"memory.h\"",
        "#include <cstring>",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <iostream>",
        "",
        "extern \"C\" {",
        "extern const uint8_t kData__init[];",
        "extern const uint8_t kData_extab_index[];",
        "} // extern \"C\"",
        "",
        "namespace {",
        "bool g_dataInitialized = false;",
        "} // namespace",
        "",
        "extern \"C\" void InitializeDataSections() {",
        "    if (g_dataInitialized) return;",
        "    g_dataInitialized = true;",
        "",
        "    std::cout << \"[runtime] Initializing embedded data sections...\" << std::endl;",
        "",
        "    // DOL section: _init @ 0x80003100",
        "    constexpr size_t kSize__init = 4u;",
        "    if (Memory::Contains(0x80003100u, kSize__init)) {",
        "        std::memcpy(Memory::GetPointer(0x80003100u, kSize__init),",
        "                    kData__init, kSize__init);",
        "        std::cout << \"[runtime]   Loaded _init (4 bytes) @ 0x80003100\" << std::endl;",
        "    }",
        "",
        "    // DOL section: extab_index @ 0x80200000",
        "    constexpr size_t kSize_extab_index = 3u;",
        "    if (Memory::Contains(0x80200000u, kSize_extab_index)) {",
        "        std::memcpy(Memory::GetPointer(0x80200000u, kSize_extab_index),",
        "                    kData_extab_index, kSize_extab_index);",
        "        std::cout << \"[runtime]   Loaded extab_index (3 bytes) @ 0x80200000\" << std::endl;",
        "    }",
        "",
        "    // BSS section @ 0x80300000 (4660 bytes) - memory already zero-initialized",
        "}",
        "",
        "extern \"C\" bool IsDataSectionsInitialized() {",
        "    return g_dataInitialized;",
        "}",
    });
    EXPECT_EQ(ReadTextFile(output), expected);

    const auto blobs = dir.Path() / "gen" / "data_sections_init_blobs";
    EXPECT_EQ(ReadBinaryFile(blobs / "_init.bin"), (std::vector<unsigned char>{0x4E, 0x80, 0x00, 0x20}));
    EXPECT_EQ(ReadBinaryFile(blobs / "extab_index.bin"), (std::vector<unsigned char>{1, 2, 3}));

    // Digests from Python's hashlib over the same bytes. The blobs are named from the assembler
    // file's folder, which the build gives the assembler as an include folder.
    const std::string assembly = Crlf({
        "// AUTO-GENERATED - DO NOT EDIT",
        "// Binary DOL/REL section payloads for data_sections_init.cpp.",
        ".section .rdata,\"dr\"",
        "",
        "// DOL: _init @ 0x80003100 (4 bytes); sha256=f332ea5b5437103cbb6f1508679da89eec9288ad775c96c439a17fccabe3de8e",
        ".p2align 4",
        ".globl kData__init",
        "kData__init:",
        ".incbin \"data_sections_init_blobs/_init.bin\"",
        "",
        "// DOL: extab_index @ 0x80200000 (3 bytes); sha256=039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81",
        ".p2align 4",
        ".globl kData_extab_index",
        "kData_extab_index:",
        ".incbin \"data_sections_init_blobs/extab_index.bin\"",
        "",
    });
    EXPECT_EQ(ReadTextFile(dir.Path() / "gen" / "data_sections_init_blobs.S"), assembly);
}

TEST(DataSectionGenerator, NoBssLineWithoutBss) {
    TempDirectory dir;
    const auto output = dir.Path() / "init.cpp";
    DataSectionGenerator::Generate(SmallDol(0), output, "Demo", std::nullopt);
    EXPECT_EQ(ReadTextFile(output).find("BSS"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "init_blobs.S"));
}

TEST(DataSectionGenerator, DolWithoutDataKeepsOnlyHeadersAndDeletesOldBlobs) {
    TempDirectory dir;
    const auto output = dir.Path() / "data_sections_init.cpp";
    DataSectionGenerator::Generate(SmallDol(0), output, "Demo", std::nullopt);
    DolFile empty;
    empty.Sections.push_back(Section(".bss", DolSectionKind::Bss, 0x80300000, {}));
    empty.BssAddress = 0x80300000;
    empty.BssSize = 0x40;
    DataSectionGenerator::Generate(empty, output, "Demo", std::nullopt);

    const auto blobs = dir.Path() / "data_sections_init_blobs";
    EXPECT_TRUE(std::filesystem::is_empty(blobs));
    EXPECT_EQ(ReadTextFile(dir.Path() / "data_sections_init_blobs.S"),
              Crlf({"// AUTO-GENERATED - DO NOT EDIT", "// Binary DOL/REL section payloads for data_sections_init.cpp.",
                    ".section .rdata,\"dr\"", ""}));
    const std::string text = ReadTextFile(output);
    EXPECT_NE(text.find("extern \"C\" {\r\n} // extern \"C\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("<< std::endl;\r\n\r\n    // BSS section @ 0x80300000 (64 bytes)"), std::string::npos);
}

TEST(DataSectionGenerator, StaleBlobsGoOtherFilesStay) {
    TempDirectory dir;
    const auto output = dir.Path() / "data_sections_init.cpp";
    const auto blobs = dir.Path() / "data_sections_init_blobs";
    std::filesystem::create_directories(blobs / "keep");
    WriteTextFile(blobs / "text7.bin", "old");
    WriteTextFile(blobs / "keep" / "nested.bin", "nested");
    WriteTextFile(blobs / "notes.txt", "mine");
    WriteTextFile(blobs / "other.bin.bak", "mine too");
    DataSectionGenerator::Generate(SmallDol(0), output, "Demo", std::nullopt);

    EXPECT_FALSE(std::filesystem::exists(blobs / "text7.bin"));
    EXPECT_TRUE(std::filesystem::exists(blobs / "keep" / "nested.bin"));
    EXPECT_TRUE(std::filesystem::exists(blobs / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(blobs / "other.bin.bak"));
    EXPECT_TRUE(std::filesystem::exists(blobs / "_init.bin"));
}

TEST(DataSectionGenerator, SecondRunRewritesNothing) {
    TempDirectory dir;
    const auto output = dir.Path() / "data_sections_init.cpp";
    const auto config = dir.Path() / "RuntimeConfig.h";
    DataSectionGenerator::Generate(SmallDol(0x10), output, "Demo", std::nullopt);
    EXPECT_TRUE(RuntimeConfigGenerator::GenerateConfigHeader(0x80400000, 0x80410000, config, "Demo"));
    const std::vector<std::filesystem::path> files = {output, dir.Path() / "data_sections_init_blobs.S",
                                                      dir.Path() / "data_sections_init_blobs" / "_init.bin", config};
    std::vector<std::filesystem::file_time_type> before;
    for (const auto& file : files) before.push_back(ModifiedAt(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    DataSectionGenerator::Generate(SmallDol(0x10), output, "Demo", std::nullopt);
    EXPECT_FALSE(RuntimeConfigGenerator::GenerateConfigHeader(0x80400000, 0x80410000, config, "Demo"));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ModifiedAt(files[i]), before[i]) << files[i];
}

TEST(DataSectionGenerator, IncludeDirectoryNamesTheIncbinPaths) {
    TempDirectory dir;
    const auto output = dir.Path() / "data_sections_init.cpp";
    DataSectionGenerator::Generate(SmallDol(0), output, "Demo", std::filesystem::path("/opt/blobs"));
    const std::string assembly = ReadTextFile(dir.Path() / "data_sections_init_blobs.S");
    EXPECT_NE(assembly.find(".incbin \"/opt/blobs/_init.bin\"\r\n"), std::string::npos) << assembly;
    // The blobs themselves still go to the blob directory beside the initialiser.
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "data_sections_init_blobs" / "_init.bin"));
}

TEST(DataSectionGenerator, HostileTextCannotBreakTheGeneratedFiles) {
    TempDirectory dir;
    // A display name with a line break would otherwise end the comment and start a line of code.
    const auto output = dir.Path() / "init.cpp";
    DataSectionGenerator::Generate(SmallDol(0), output, "Demo\r\nint x = 1;", std::nullopt);
    EXPECT_NE(ReadTextFile(output).find("// Data section initializer for Demo  int x = 1;\r\n"), std::string::npos);

    // A quote in the include path is escaped inside the .incbin string.
    DataSectionGenerator::Generate(SmallDol(0), output, "Demo", std::filesystem::path("/opt/a\"b"));
    EXPECT_NE(ReadTextFile(dir.Path() / "init_blobs.S").find(".incbin \"/opt/a\\\"b/_init.bin\""), std::string::npos);

    // A control character cannot be written into an assembler string at all.
    EXPECT_EQ(testing::ThrownMessage<ArgumentError>([&] {
                  DataSectionGenerator::Generate(SmallDol(0), output, "Demo", std::filesystem::path("/opt/a\nb"));
              }),
              "Blob path contains a control character and cannot be written to an assembler .incbin line: '/opt/a'...");
}

TEST(RuntimeConfigGenerator, WritesBasesWithEightDigits) {
    TempDirectory dir;
    const auto config = dir.Path() / "include" / "RuntimeConfig.h";
    EXPECT_TRUE(RuntimeConfigGenerator::GenerateConfigHeader(0x00001234, 0x80ABCDEF, config, "Demo"));
    EXPECT_EQ(ReadTextFile(config),
              Crlf({"// AUTO-GENERATED for Demo", "// DO NOT EDIT THIS FILE MANUALLY", "//",
                    "// The runtime loads these into r2/r13 before executing any translated code.", "", "#pragma once",
                    "", "#include <cstdint>", "", "namespace RuntimeConfig {", "",
                    "// PowerPC ABI Small Data Area base pointers",
                    "// These MUST be loaded into r2 and r13 before executing any translated code.", "",
                    "// _SDA_BASE_ (r13): Base pointer for .sdata/.sbss sections",
                    "constexpr uint32_t SDA1_BASE = 0x00001234u;  // memory.sda_base", "",
                    "// _SDA2_BASE_ (r2): Base pointer for .sdata2/.sbss2 sections",
                    "constexpr uint32_t SDA2_BASE = 0x80ABCDEFu;  // memory.sda2_base", "",
                    "} // namespace RuntimeConfig", ""}));
}

TEST(GuestSymbolTableWriter, NoNamedEntriesKeepsArraysNonEmpty) {
    const std::vector<std::string> lines = {"80003100", "80003200 0x80003200"};
    const auto map = image::FunctionMap::Parse(std::span<const std::string>(lines), "m.map");
    for (const image::FunctionMap* source : {&map, static_cast<const image::FunctionMap*>(nullptr)}) {
        int count = -1;
        EXPECT_EQ(GuestSymbolTableWriter::BuildText(source, count),
                  "// Auto-generated by generate-data-init from the project's function map.\n"
                  "// Guest address -> symbol name table, consumed by the crash reporter.\n"
                  "#include <cstdint>\n\n"
                  "extern \"C\" {\n\n"
                  "extern const uint32_t kGuestMapSymbolCount;\n"
                  "extern const uint32_t kGuestMapSymbolAddresses[];\n"
                  "extern const char* const kGuestMapSymbolNames[];\n\n"
                  "const uint32_t kGuestMapSymbolCount = 0u;\n\n"
                  "const uint32_t kGuestMapSymbolAddresses[] = {\n    0u,\n};\n\n"
                  "const char* const kGuestMapSymbolNames[] = {\n    \"\",\n};\n\n} // extern \"C\"\n");
        EXPECT_EQ(count, 0);
    }
}

TEST(GuestSymbolTableWriter, OrdersByAddressAndEscapesNames) {
    const std::vector<std::string> lines = {"80003200 b\"q\\z", "80003100 caf\xC3\xA9", "80003300 \xF0\x9F\x98\x80x",
                                            "80003400 tab\there"};
    const auto map = image::FunctionMap::Parse(std::span<const std::string>(lines), "m.map");
    TempDirectory dir;
    const auto path = dir.Path() / "guest_symbol_table.cpp";
    EXPECT_EQ(GuestSymbolTableWriter::Emit(&map, path), 4);
    const std::string text = ReadTextFile(path);
    EXPECT_NE(text.find("= {\n    0x80003100u,\n    0x80003200u,\n    0x80003300u,\n    0x80003400u,\n};"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    \"caf?\",\n    \"b\\\"q\\\\z\",\n    \"??x\",\n    \"tab?here\",\n"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace kavrel::core::output
