#include "cli/ProjectDto.h"

#include "cli/YamlSection.h"
#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <exception>
#include <set>
#include <utility>
#include <vector>

namespace kavrel::cli {

using core::ConsoleText;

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
constexpr std::array<std::string_view, 5> TranslationKeys{"entry_points", "function_map",
                                                          "allow_unsupported_instructions",
                                                          "max_function_instructions", "max_function_bytes"};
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
        section.MaxFunctionInstructions = translation->Scalar("max_function_instructions");
        section.MaxFunctionBytes = translation->Scalar("max_function_bytes");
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

// The first character YAML does not allow in a stream (C0 controls other than tab, line feed and
// carriage return, and DEL), as "U+00XX at line L, column C", or nothing. yaml-cpp does not
// reject them itself and can loop forever on some (",\0"), so they never reach it.
std::optional<std::string> FirstForbiddenCharacter(std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            static constexpr char HexDigits[] = "0123456789ABCDEF";
            std::string where = "U+00";
            where += HexDigits[byte >> 4];
            where += HexDigits[byte & 0xF];
            return where + " at line " + std::to_string(line) + ", column " + std::to_string(column);
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::nullopt;
}

// The opening quote of a quoted scalar that is never closed, as "line L, column C", or
// nothing. yaml-cpp 0.7 lets such a scalar run to the end of the text, so a forgotten quote would
// silently swallow every key after it. The parser says where each scalar starts; from there the
// raw text shows whether its closing quote exists.
std::optional<std::string> UnclosedQuote(const YAML::Node& root, std::string_view text) {
    // Marks count from after a byte-order mark.
    constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
    const std::size_t origin = text.starts_with(ByteOrderMark) ? ByteOrderMark.size() : 0;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Position of the closing quote of the scalar opened at `open`, or npos.
    const auto closing = [&](std::size_t open) {
        const char quote = text[open];
        for (std::size_t i = open + 1; i < text.size(); ++i) {
            if (quote == '"' && text[i] == '\\') {
                ++i;
            } else if (text[i] == quote) {
                if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                    ++i;
                } else {
                    return i;
                }
            }
        }
        return std::string_view::npos;
    };
    const auto unclosedAt = [&](const YAML::Node& scalar) -> std::optional<std::string> {
        const YAML::Mark mark = scalar.Mark();
        if (mark.pos < 0) return std::nullopt;
        // A scalar's mark is at its properties (tag, anchor) when it has any.
        std::size_t i = origin + static_cast<std::size_t>(mark.pos);
        while (i < text.size() && (text[i] == '!' || text[i] == '&')) {
            while (i < text.size() && !isBlank(text[i])) ++i;
            while (i < text.size() && isBlank(text[i])) ++i;
        }
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'') || closing(i) != std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t line = 1;
        std::size_t lineStart = origin;
        for (std::size_t k = origin; k < i; ++k) {
            if (text[k] == '\n') {
                ++line;
                lineStart = k + 1;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(i - lineStart + 1);
    };

    // Collections reached again through an alias share their mark and are walked once, so a chain of
    // aliases cannot make the walk exponential.
    std::set<std::pair<int, int>> walked;
    std::vector<YAML::Node> pending{root};
    while (!pending.empty()) {
        const YAML::Node node = pending.back();
        pending.pop_back();
        if (node.IsScalar()) {
            if (auto where = unclosedAt(node)) return where;
        } else if (node.IsMap() || node.IsSequence()) {
            if (!walked.emplace(node.Mark().pos, static_cast<int>(node.Type())).second) continue;
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (node.IsMap()) {
                    pending.push_back(it->first);
                    pending.push_back(it->second);
                } else {
                    pending.push_back(*it);
                }
            }
        }
    }
    return std::nullopt;
}

// After yaml-cpp's "unknown token" at a value that starts with a character YAML reserves for an
// indicator (% opens a directive; @ and ` are reserved), what to do about it: quote the value, as
// in the value quoted. Empty for any other parse error. `%NAME%` paths are where this happens:
// they look like text, and YAML refuses them unquoted.
std::string ReservedIndicatorHint(const YAML::Mark& mark, std::string_view text) {
    if (mark.pos < 0) return {};
    // Marks count from after a byte-order mark.
    constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
    const std::size_t start =
        (text.starts_with(ByteOrderMark) ? ByteOrderMark.size() : 0) + static_cast<std::size_t>(mark.pos);
    if (start >= text.size() || std::string_view("%@`").find(text[start]) == std::string_view::npos) return {};
    const std::size_t newline = text.rfind('\n', start);
    const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view before = text.substr(lineStart, start - lineStart);
    std::string_view value = text.substr(start, text.find_first_of("\r\n", start) - start);
    // The value ends at a comment, and inside brackets or braces at the next flow indicator.
    value = value.substr(0, value.find(" #"));
    if (before.find_first_of("[{") != std::string_view::npos) value = value.substr(0, value.find_first_of(",]}"));
    value = core::TrimView(value);
    std::string quoted = "'";
    for (const char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += '\'';
    return ". An unquoted value cannot start with " + std::string(1, text[start]) + " in YAML: quote it (" +
           ConsoleText::Quote(quoted) + ").";
}

}  // namespace

std::optional<ProjectDto> ProjectDto::Parse(std::string_view yamlText, std::string_view manifestPath) {
    if (const std::optional<std::string> forbidden = FirstForbiddenCharacter(yamlText)) {
        throw core::InvalidDataError("Translation project manifest is not valid YAML (" +
                                     ConsoleText::OneLine(manifestPath) + "): control character " + *forbidden +
                                     " is not allowed.");
    }
    YAML::Node root;
    try {
        // Only the first document is read: yaml-cpp 0.7's LoadAll never ends on a text that starts
        // with a flow indicator such as ",", yielding empty documents forever without consuming it.
        root = YAML::Load(std::string(yamlText));
    } catch (const YAML::Exception& error) {
        throw core::InvalidDataError("Translation project manifest is not valid YAML (" +
                                         ConsoleText::OneLine(manifestPath) + "): " +
                                         ConsoleText::OneLine(error.what()) +
                                         ReservedIndicatorHint(error.mark, yamlText),
                                     std::current_exception());
    }
    if (const std::optional<std::string> where = UnclosedQuote(root, yamlText)) {
        throw core::InvalidDataError("Translation project manifest is not valid YAML (" +
                                     ConsoleText::OneLine(manifestPath) + "): the quoted scalar at " + *where +
                                     " is not closed.");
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
