#include "cli/YamlSection.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"

#include <algorithm>
#include <set>

namespace kavrel::cli {

using core::ConsoleText;

namespace {

[[noreturn]] void FailKey(const std::string& field, std::string_view requirement) {
    throw core::InvalidDataError("Translation project key '" + ConsoleText::Quote(field) + "' must be " +
                                 std::string(requirement) + ".");
}

// A key as it reads in a message: its text when it is a scalar, else its YAML form on one line.
std::string KeyText(const YAML::Node& key) {
    if (key.IsScalar()) return key.Scalar();
    if (key.IsNull()) return "~";
    YAML::Emitter emitter;
    emitter.SetMapFormat(YAML::Flow);
    emitter.SetSeqFormat(YAML::Flow);
    emitter << key;
    return emitter.good() ? std::string(emitter.c_str()) : std::string("?");
}

}  // namespace

YamlSection YamlSection::Of(const YAML::Node& node, std::string path) {
    if (!node.IsMap()) FailKey(path, "a mapping");
    return YamlSection(node, std::move(path));
}

bool YamlSection::IsNull(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull()) return true;
    // The parser already reads plain null words as null nodes; this keeps the rule independent of
    // that detail. Only a plain scalar ("?" tag) may count as absent: quoted ones carry "!".
    return node.IsScalar() && node.Tag() == "?" && YAML::IsNullString(node.Scalar());
}

std::string YamlSection::Field(std::string_view key) const {
    if (path_ == RootPath) return std::string(key);
    std::string field = path_;
    field += '.';
    field += key;
    return field;
}

std::optional<YAML::Node> YamlSection::Child(std::string_view key) const {
    // Looked up by hand so that a key is matched exactly as RejectUnknown compared it.
    // The iterator hands out its key and value in a temporary: copy the node handles out of it.
    for (auto it = node_.begin(); it != node_.end(); ++it) {
        const YAML::Node name = it->first;
        if (name.IsScalar() && name.Scalar() == key) {
            const YAML::Node value = it->second;
            if (IsNull(value)) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> YamlSection::Scalar(std::string_view key) const {
    const std::optional<YAML::Node> child = Child(key);
    if (!child) return std::nullopt;
    if (!child->IsScalar()) FailKey(Field(key), "a scalar");
    return child->Scalar();
}

std::optional<int32_t> YamlSection::Integer(std::string_view key) const {
    const std::optional<std::string> text = Scalar(key);
    if (!text) return std::nullopt;
    int32_t value = 0;
    if (!core::TryParseInt32(*text, value)) {
        throw core::InvalidDataError("Invalid integer '" + ConsoleText::Quote(*text) + "' for " +
                                     ConsoleText::Quote(Field(key)) + ".");
    }
    return value;
}

std::optional<bool> YamlSection::Boolean(std::string_view key) const {
    const std::optional<std::string> text = Scalar(key);
    if (!text) return std::nullopt;
    const std::string_view trimmed = core::TrimView(*text);
    if (core::EqualsOrdinalIgnoreCase(trimmed, "true")) return true;
    if (core::EqualsOrdinalIgnoreCase(trimmed, "false")) return false;
    throw core::InvalidDataError("Invalid boolean '" + ConsoleText::Quote(*text) + "' for " +
                                 ConsoleText::Quote(Field(key)) + ".");
}

std::optional<std::vector<std::string>> YamlSection::Sequence(std::string_view key) const {
    const std::optional<YAML::Node> child = Child(key);
    if (!child) return std::nullopt;
    if (!child->IsSequence()) FailKey(Field(key), "a sequence");
    std::vector<std::string> items;
    items.reserve(child->size());
    std::size_t index = 0;
    for (auto it = child->begin(); it != child->end(); ++it, ++index) {
        const YAML::Node item = *it;
        if (!item.IsScalar() || IsNull(item)) FailKey(Field(key) + "[" + std::to_string(index) + "]", "a scalar");
        items.push_back(item.Scalar());
    }
    return items;
}

void YamlSection::RejectUnknown(std::span<const std::string_view> allowed) const {
    std::set<std::string, std::less<>> seen;
    for (auto it = node_.begin(); it != node_.end(); ++it) {
        const YAML::Node name = it->first;
        const bool known = name.IsScalar() &&
                           std::find(allowed.begin(), allowed.end(), std::string_view(name.Scalar())) != allowed.end();
        if (!known) {
            throw core::InvalidDataError("Unknown key '" + ConsoleText::Quote(KeyText(name)) +
                                         "' in translation project section '" + ConsoleText::Quote(path_) + "'.");
        }
        if (!seen.insert(name.Scalar()).second) {
            throw core::InvalidDataError("Translation project key '" + ConsoleText::Quote(Field(name.Scalar())) +
                                         "' is given more than once.");
        }
    }
}

}  // namespace kavrel::cli
