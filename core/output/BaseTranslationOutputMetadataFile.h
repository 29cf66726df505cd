#pragma once

// The translation output metadata file ("base_translation_output.json"): one compact JSON line in
// the records' member order with nulls written, followed by "\r\n". The file is only ever written
// whole by kavrel, so reading is strict: keys match exactly, an unknown key or a missing one is
// refused like a value of the wrong type or out of its type's range (an InvalidDataError naming the
// file and the item). A misspelt key therefore never reads as a default that changes the build.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/output/BaseTranslationOutputMetadata.h"
#include "core/output/FileFormat.h"

namespace kavrel::core::output {

class OutputCommit;

class BaseTranslationOutputMetadataFile {
public:
    BaseTranslationOutputMetadataFile() = delete;

    // Reads, parses and validates the file. A missing file is a FileNotFoundError; malformed JSON,
    // the document null ("Base translation output metadata is empty: <path>") and every check of
    // Validate are InvalidDataErrors.
    static BaseTranslationOutputMetadata Read(const std::filesystem::path& path);
    // Parses and validates a document's text; `path` is only used in messages.
    static BaseTranslationOutputMetadata Parse(std::string_view json, std::string_view path);

    // Validates, then writes the document if its bytes changed. True when the file was written.
    // `commit`: the commit the write is part of (JsonOutput).
    static bool WriteIfChangedAtomic(const std::filesystem::path& path, const BaseTranslationOutputMetadata& document,
                                     OutputCommit* commit = nullptr);
    // The compact JSON text of the document (without the final "\r\n").
    static std::string Serialize(const BaseTranslationOutputMetadata& document);
    // How every document begins, up to its format's name (its version follows).
    static FileFormat WrittenFormat();

    // The checks every document passes before it is used or written (InvalidDataError each):
    // format and version, quality present and not negative, a source bundle path without a NUL,
    // and per entry a safe relative ".cpp"
    // path, no path (ignoring case) or entry point twice, a size that is not negative and a SHA-256
    // of 64 hex digits.
    static void Validate(const BaseTranslationOutputMetadata& document, std::string_view path);
    // The first of those checks: "Unsupported base translation output metadata in '<path>': <format> v<N>.".
    static void ValidateFormat(const BaseTranslationOutputMetadata& document, std::string_view path);

    // True when every character is 0-9, A-F or a-f (the empty text too).
    static bool IsHexadecimal(std::string_view text) noexcept;
};

}  // namespace kavrel::core::output
