// How the commands tell their own earlier outputs from other files: every output as its writer
// writes it, and as a checkout or an editor re-encodes it (the other line end, a byte-order mark),
// is recognised; a file that only opens like one (a generator's common first line, a cut head, a
// head one byte off) is not.

#include "core/image/DolFile.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/DataSectionGenerator.h"
#include "core/output/FileFormat.h"
#include "core/output/GuestSymbolTableWriter.h"
#include "core/output/RuntimeConfigGenerator.h"
#include "core/output/RuntimeNativeIndexFile.h"
#include "core/output/TranslatedBuildShardEmitter.h"
#include "core/output/TranslationSourceBundle.h"
#include "support/ProcessRunner.h"
#include "support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrel::core::output {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDirectory;

constexpr std::string_view Bom = "\xEF\xBB\xBF";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string WithLf(const std::string& text) { return ReplaceAll(text, "\r\n", "\n"); }
std::string WithCrlf(const std::string& text) { return ReplaceAll(WithLf(text), "\n", "\r\n"); }

struct Output {
    const char* Name;
    FileFormat Format;
    std::string Text;  // as its writer writes it
};

// Every output that is one file named by an option or key, written by its own writer.
std::vector<Output> Outputs(const fs::path& folder) {
    using Emitter = TranslatedBuildShardEmitter;
    int count = 0;
    const image::DolFile dol = [] {
        image::DolFile file;
        image::DolSection section;
        section.Name = ".data";
        section.Kind = image::DolSectionKind::Data;
        section.Address = 0x80200000u;
        section.Data = {1, 2, 3};
        section.Size = 3;
        file.Sections.push_back(section);
        return file;
    }();
    const fs::path init = folder / "init.cpp";
    DataSectionGenerator::Generate(dol, init, "Demo", std::nullopt);
    Emitter::EmittedFrom emittedFrom;
    emittedFrom.MetadataPath = folder / "meta.json";
    emittedFrom.MetadataSha256 = std::string(64, '0');
    emittedFrom.FunctionsDirectory = folder / "functions";
    Emitter::WriteCMakeManifest(folder / "shards.cmake", folder, 0, {}, {}, emittedFrom);
    BaseTranslationOutputMetadata metadata;
    metadata.Format = std::string(BaseTranslationOutputMetadata::FormatName);
    metadata.FormatVersion = BaseTranslationOutputMetadata::CurrentFormatVersion;
    std::string bundle = std::string(TranslationSourceBundle::Magic) + std::string("\x01\0\0\0\0\0\0\0", 8);
    return {
        {"the runtime configuration header", RuntimeConfigGenerator::WrittenFormat(),
         RuntimeConfigGenerator::BuildText(0x8000EE60u, 0x8000EE80u, "the audio engine")},
        {"the data initialiser", DataSectionGenerator::SourceFormat(), kavrel::testing::ReadTextFile(init)},
        {"its assembler file", DataSectionGenerator::AssemblyFormat(),
         kavrel::testing::ReadTextFile(DataSectionGenerator::AssemblyPath(init))},
        {"the guest symbol table", GuestSymbolTableWriter::WrittenFormat(), GuestSymbolTableWriter::BuildText(nullptr, count)},
        {"the native index", RuntimeNativeIndexFile::WrittenFormat(), RuntimeNativeIndexFile::Serialize({}, std::string(64, '0'))},
        {"the translation metadata", BaseTranslationOutputMetadataFile::WrittenFormat(),
         BaseTranslationOutputMetadataFile::Serialize(metadata) + "\r\n"},
        {"the shard graph", Emitter::CMakeFormat(), kavrel::testing::ReadTextFile(folder / "shards.cmake")},
        {"the shard boundary table", Emitter::ShardMapFormat(),
         Emitter::ShardBoundaryTableText("base_common", {{0x80003100u, 0x80003400u}})},
        {"the source bundle", TranslationSourceBundle::WrittenFormat(), bundle},
    };
}

TEST(FileFormat, EveryOutputIsRecognisedAsWrittenAndReencoded) {
    const TempDirectory folder;
    for (const Output& output : Outputs(folder.Path())) {
        SCOPED_TRACE(output.Name);
        const std::pair<const char*, std::string> copies[] = {
            {"as written", output.Text},
            {"CR LF turned into LF", WithLf(output.Text)},
            {"LF turned into CR LF", WithCrlf(output.Text)},
            {"a byte-order mark added", std::string(Bom) + output.Text},
            {"a byte-order mark and LF", std::string(Bom) + WithLf(output.Text)},
            {"a byte-order mark and CR LF", std::string(Bom) + WithCrlf(output.Text)},
        };
        for (const auto& [how, text] : copies) {
            EXPECT_TRUE(output.Format.BeginsWithHead(text)) << how;
            // From a file, through the bounded read of its head.
            const fs::path file = folder.Path() / "copy";
            kavrel::testing::WriteTextFile(file, text);
            EXPECT_TRUE(output.Format.Holds(file)) << how;
        }
        // Each is told from every other format.
        for (const Output& other : Outputs(folder.Path())) {
            if (other.Name == output.Name) continue;
            EXPECT_FALSE(other.Format.BeginsWithHead(output.Text)) << other.Name;
        }
    }
}

TEST(FileFormat, AFileThatOnlyOpensLikeAnOutputIsNotRecognised) {
    const TempDirectory folder;
    const auto outputs = Outputs(folder.Path());
    const auto format = [&outputs](std::string_view name) {
        for (const Output& output : outputs) {
            if (output.Name == name) return output.Format;
        }
        throw std::logic_error("no output " + std::string(name));
    };
    const FileFormat header = format("the runtime configuration header");
    const std::string headerText = outputs.front().Text;
    struct Case {
        const char* Name;
        FileFormat Format;
        std::string Text;
    };
    const Case cases[] = {
        {"a user's header with the generators' opening", header,
         "// AUTO-GENERATED for the audio engine by mkaudio.py\n// Hand-tuned below.\n#pragma once\n#define GAIN 3\n"},
        {"the header's label line alone", header, "// AUTO-GENERATED for Demo\r\n"},
        {"the header with a line of its notice changed", header,
         ReplaceAll(headerText, "r2/r13", "r13/r2")},
        {"the header's line ends as a lone CR", header, ReplaceAll(headerText, "\r\n", "\r")},
        {"two byte-order marks", header, std::string(Bom) + std::string(Bom) + headerText},
        {"a UTF-16 byte-order mark", header, "\xFF\xFE" + headerText},
        {"blanks before the head", header, " " + headerText},
        {"an initialiser-like opening", format("the data initialiser"),
         "// AUTO-GENERATED - DO NOT EDIT\r\n// Data section initializer for the audio engine\r\n#include <a.h>\r\n"},
        {"an assembler file of another generator", format("its assembler file"),
         "// AUTO-GENERATED - DO NOT EDIT\r\n.section .text\r\n"},
        {"the symbol table's first line alone", format("the guest symbol table"),
         "// Auto-generated by generate-data-init from the project's function map.\n// my own table\n"},
        {"an index of another format", format("the native index"),
         "{\n  \"format\": \"dovra-runtime-native-index-extra\",\n}\n"},
        {"an index head without its line end", format("the native index"),
         "{\n  \"format\": \"dovra-runtime-native-index\", \"formatVersion\": 3 }\n"},
        {"a shard graph's first line cut short", format("the shard graph"),
         "# Kavrel-owned stable shard graph; do not edit. (mine)\n"},
        {"the metadata's format name cut short", format("the translation metadata"),
         "{\"format\":\"zul-base-translation-outputs\"}"},
        {"empty", header, ""},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.Format.BeginsWithHead(c.Text)) << c.Name;
    }
}

// A label is free up to the limit of the head's read: one at the limit is read whole and
// recognised, a longer one is not.
TEST(FileFormat, TheReadOfAHeadCoversTheLongestLabel) {
    const TempDirectory folder;
    const FileFormat header = RuntimeConfigGenerator::WrittenFormat();
    const fs::path file = folder.Path() / "RuntimeConfig.h";
    for (const std::size_t length : {std::size_t{0}, FileFormat::MaxFreeLineBytes, FileFormat::MaxFreeLineBytes + 1}) {
        const std::string text = std::string(Bom) + RuntimeConfigGenerator::BuildText(0, 0, std::string(length, 'x'));
        kavrel::testing::WriteTextFile(file, text);
        const bool fits = length <= FileFormat::MaxFreeLineBytes;
        EXPECT_EQ(header.Holds(file), fits) << length;
        EXPECT_EQ(header.BeginsWithHead(text), fits) << length;
    }
}

// Nothing but a regular file is read: a FIFO would block the run.
TEST(FileFormat, OnlyARegularFileHoldsAFormat) {
    const TempDirectory folder;
    const FileFormat header = RuntimeConfigGenerator::WrittenFormat();
    ASSERT_TRUE(kavrel::testing::MakeSpecialFile(folder.Path() / "fifo", kavrel::testing::SpecialFile::Fifo));
    fs::create_directories(folder.Path() / "folder");
    for (const char* name : {"fifo", "folder", "missing"}) EXPECT_FALSE(header.Holds(folder.Path() / name)) << name;
}

}  // namespace
}  // namespace kavrel::core::output
