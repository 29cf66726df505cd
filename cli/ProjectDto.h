#pragma once

// The raw sections of a project manifest as its YAML says them: texts as written (numbers and
// paths are interpreted by TranslationProjectConfig), nothing when a key is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::cli {

struct ProjectDto {
    struct ProjectSection {
        std::optional<std::string> Id{};
        std::optional<std::string> DisplayName{};
        std::optional<std::string> GameId{};
        bool operator==(const ProjectSection&) const = default;
    };
    struct MemorySection {
        std::optional<std::string> Base{};
        std::optional<std::string> Size{};
        std::optional<std::string> SdaBase{};
        std::optional<std::string> Sda2Base{};
        bool operator==(const MemorySection&) const = default;
    };
    struct BinaryInputSection {
        std::string Path{};  // empty when the manifest gives none
        std::optional<std::string> Sha256{};
        bool operator==(const BinaryInputSection&) const = default;
    };
    struct InputsSection {
        std::optional<BinaryInputSection> Dol{};
        bool operator==(const InputsSection&) const = default;
    };
    struct FunctionMapSection {
        std::optional<std::string> Path{};
        bool operator==(const FunctionMapSection&) const = default;
    };
    struct TranslationSection {
        std::optional<std::vector<std::string>> EntryPoints{};
        std::optional<FunctionMapSection> FunctionMap{};
        std::optional<bool> AllowUnsupportedInstructions{};
        std::optional<std::string> MaxFunctionInstructions{};
        std::optional<std::string> MaxFunctionBytes{};
        bool operator==(const TranslationSection&) const = default;
    };
    struct RuntimeSection {
        std::optional<std::vector<std::string>> NativeAbiDirectories{};
        std::optional<std::string> NativeRegistrationRoot{};
        std::optional<std::string> NativeIndex{};
        bool operator==(const RuntimeSection&) const = default;
    };
    struct OutputSection {
        std::optional<std::string> Root{};
        std::optional<std::string> Functions{};
        std::optional<std::string> RuntimeConfig{};
        std::optional<std::string> DataInitializer{};
        bool operator==(const OutputSection&) const = default;
    };

    std::optional<int32_t> SchemaVersion{};
    std::optional<std::string> WorkspaceRoot{};
    std::optional<ProjectSection> Project{};
    std::optional<MemorySection> Memory{};
    std::optional<InputsSection> Inputs{};
    std::optional<TranslationSection> Translation{};
    std::optional<RuntimeSection> Runtime{};
    std::optional<OutputSection> Output{};

    bool operator==(const ProjectDto&) const = default;

    // Reads the manifest text strictly (unknown keys, repeated keys and wrong node kinds are
    // InvalidDataErrors naming the dotted path). Text that is not YAML is an InvalidDataError
    // "Translation project manifest is not valid YAML (<manifest path>): <parser message>" with
    // the parser's error as the inner error; at a value that starts with %, @ or ` the message
    // goes on to say to quote it. No document, or a root that counts as absent (a
    // comment-only text, "~"), gives nothing.
    static std::optional<ProjectDto> Parse(std::string_view yamlText, std::string_view manifestPath);
};

}  // namespace kavrel::cli
