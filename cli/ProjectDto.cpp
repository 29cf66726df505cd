#include "cli/ProjectDto.h"

#include "cli/ConsoleText.h"
#include "cli/YamlSection.h"
#include "core/Errors.h"

#include "cli/Yaml.h"

#include <array>
#include <exception>

namespace kavrel::cli {

namespace {

template <std::size_t N>
void RejectUnknown(const YamlSection& section, const std::array<std::string_view, N>& allowed) {
    section.RejectUnknown(std::span<const std::string_view>(allowed.data(), allowed.size()));
}

constexpr std::array<std::string_view, 8> RootKeys{"schema_version", "workspace_root", "project", "memory",
                                                   "inputs",         "translation",    "runtime", "output"};
constexpr std::array<std::string_view, 3> ProjectKeys{"id", "display_name", "game_id"};
constexpr std::array<std::string_view, 4> MemoryKeys{"base", "size", "sda_base", "sda2_base"};
constexpr std::array<std::string_view, 1> InputsKeys{"dol"};
constexpr std::array<std::string_view, 2> BinaryInputKeys{"path", "sha256"};
constexpr std::array<std::string_view, 3> TranslationKeys{"entry_points", "function_map",
                                                          "allow_unsupported_instructions"};
constexpr std::array<std::string_view, 1> FunctionMapKeys{"path"};
constexpr std::array<std::string_view, 3> RuntimeKeys{"native_abi_directories", "native_registration_root",
                                                      "native_index"};
constexpr std::array<std::string_view, 4> OutputKeys{"root", "functions", "runtime_config", "data_initializer"};

// The section under `key` of `parent`, checked against its allowed keys; nothing when absent.
template <std::size_t N>
std::optional<YamlSection> Section(const YamlSection& parent, std::string_view key,
                                   const std::array<std::string_view, N>& allowed) {
    const std::optional<YAML::Node> child = parent.Child(key);
    if (!child) return std::nullopt;
    YamlSection section = YamlSection::Of(*child, parent.Field(key));
    RejectUnknown(section, allowed);
    return section;
}

ProjectDto Read(const YamlSection& root) {
    ProjectDto dto;
    dto.SchemaVersion = root.Integer("schema_version");
    dto.WorkspaceRoot = root.Scalar("workspace_root");

    if (const auto project = Section(root, "project", ProjectKeys)) {
        dto.Project = ProjectDto::ProjectSection{project->Scalar("id"), project->Scalar("display_name"),
                                                 project->Scalar("game_id")};
    }
    if (const auto memory = Section(root, "memory", MemoryKeys)) {
        dto.Memory = ProjectDto::MemorySection{memory->Scalar("base"), memory->Scalar("size"),
                                               memory->Scalar("sda_base"), memory->Scalar("sda2_base")};
    }
    if (const auto inputs = Section(root, "inputs", InputsKeys)) {
        ProjectDto::InputsSection section;
        if (const auto dol = Section(*inputs, "dol", BinaryInputKeys)) {
            section.Dol = ProjectDto::BinaryInputSection{dol->Scalar("path").value_or(std::string()),
                                                         dol->Scalar("sha256")};
        }
        dto.Inputs = std::move(section);
    }
    if (const auto translation = Section(root, "translation", TranslationKeys)) {
        ProjectDto::TranslationSection section;
        section.EntryPoints = translation->Sequence("entry_points");
        if (const auto map = Section(*translation, "function_map", FunctionMapKeys)) {
            section.FunctionMap = ProjectDto::FunctionMapSection{map->Scalar("path")};
        }
        section.AllowUnsupportedInstructions = translation->Boolean("allow_unsupported_instructions");
        dto.Translation = std::move(section);
    }
    if (const auto runtime = Section(root, "runtime", RuntimeKeys)) {
        dto.Runtime = ProjectDto::RuntimeSection{runtime->Sequence("native_abi_directories"),
                                                 runtime->Scalar("native_registration_root"),
                                                 runtime->Scalar("native_index")};
    }
    if (const auto output = Section(root, "output", OutputKeys)) {
        dto.Output = ProjectDto::OutputSection{output->Scalar("root"), output->Scalar("functions"),
                                               output->Scalar("runtime_config"), output->Scalar("data_initializer")};
    }
    return dto;
}

}  // namespace

std::optional<ProjectDto> ProjectDto::Parse(std::string_view yamlText, std::string_view manifestPath) {
    YAML::Node root;
    try {
        // Only the first document counts, but the whole text must be YAML.
        std::vector<YAML::Node> documents = YAML::LoadAll(std::string(yamlText));
        if (documents.empty()) return std::nullopt;
        root = documents.front();
    } catch (const YAML::Exception& error) {
        throw core::InvalidDataError("Translation project manifest is not valid YAML (" +
                                         ConsoleText::OneLine(manifestPath) + "): " + ConsoleText::OneLine(error.what()),
                                     std::current_exception());
    }
    if (YamlSection::IsNull(root)) return std::nullopt;
    const YamlSection section = YamlSection::Of(root, std::string(YamlSection::RootPath));
    RejectUnknown(section, RootKeys);
    try {
        return Read(section);
    } catch (const YAML::Exception& error) {
        // The readers only ask what the node kinds allow; this keeps a parser surprise a data error.
        throw core::InvalidDataError("Translation project manifest " + ConsoleText::OneLine(manifestPath) +
                                         " could not be read: " + ConsoleText::OneLine(error.what()),
                                     std::current_exception());
    }
}

}  // namespace kavrel::cli
