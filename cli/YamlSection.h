#pragma once

// One mapping of the project manifest with its dotted path ("(root)" for the document root), and
// the strict readers of its keys. Every message names the offending key by its dotted path, and
// every manifest text quoted in a message is kept on one line (ConsoleText::Quote).
//
// Plain and quoted scalars differ: a plain scalar that is empty, "~", "null", "Null" or "NULL"
// counts as absent, exactly as if its key were missing, while a quoted scalar never does.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::cli {

class YamlSection {
public:
    static constexpr std::string_view RootPath = "(root)";

    // The node as a section; anything but a mapping is an InvalidDataError
    // "Translation project key '<path>' must be a mapping.".
    static YamlSection Of(const YAML::Node& node, std::string path);

    // True for a missing node and for a plain null scalar.
    static bool IsNull(const YAML::Node& node);

    const std::string& Path() const noexcept { return path_; }

    // How messages name a key of this section: the key alone for the root, else "<path>.<key>".
    std::string Field(std::string_view key) const;

    // The value under the key, or nothing when the key is missing or its value counts as absent.
    std::optional<YAML::Node> Child(std::string_view key) const;

    // The text of a scalar value; another kind is "Translation project key '<field>' must be a
    // scalar.".
    std::optional<std::string> Scalar(std::string_view key) const;

    // A signed decimal 32-bit integer; "Invalid integer '<text>' for <field>." otherwise.
    std::optional<int32_t> Integer(std::string_view key) const;

    // "true" or "false" in any letter case, surrounding white space allowed;
    // "Invalid boolean '<text>' for <field>." otherwise.
    std::optional<bool> Boolean(std::string_view key) const;

    // The element texts of a sequence of scalars. A non-sequence is "... '<field>' must be a
    // sequence."; an element that is not a scalar, or counts as absent, is
    // "... '<field>[<index>]' must be a scalar.".
    std::optional<std::vector<std::string>> Sequence(std::string_view key) const;

    // Checks the keys in document order: the first that is not a scalar with one of the allowed
    // names (exact, case-sensitive) is "Unknown key '<key>' in translation project section
    // '<path>'." followed by " Did you mean '<allowed>'?" when an allowed key is near it (ignoring
    // case), else by " Allowed keys: <allowed>, <allowed>."; the first allowed key given a second
    // time is "Translation project key '<field>' is given more than once." (a parser keeps only one
    // of the two values, silently).
    void RejectUnknown(std::span<const std::string_view> allowed) const;

private:
    YamlSection(YAML::Node node, std::string path) : node_(std::move(node)), path_(std::move(path)) {}

    YAML::Node node_;
    std::string path_;
};

}  // namespace kavrel::cli
