#include "cli/YamlSection.h"

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"

#include <algorithm>
#include <set>
#include <vector>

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

// Edit distance (insertions, deletions, substitutions) comparing upper-cased characters, so that a
// key typed in the wrong case is at distance 0 from the one meant.
std::size_t EditDistanceIgnoreCase(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = core::ToUpperAscii(a[i - 1]) == core::ToUpperAscii(b[j - 1]);
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// What follows the unknown-key message: the allowed key (or keys) nearest to the one typed when
// it is near enough to be a typing slip, else every key the section allows.
std::string KeySuggestion(const YAML::Node& key, std::span<const std::string_view> allowed) {
    std::vector<std::string_view> nearest;
    if (key.IsScalar()) {
        const std::string& typed = key.Scalar();
        std::size_t best = std::string::npos;
        for (const std::string_view candidate : allowed) {
            const std::size_t distance = EditDistanceIgnoreCase(typed, candidate);
            // A slip changes a few characters and leaves most of the word: at most two, or a third
            // of a long key, and under half of the longer of the two.
            const std::size_t longer = std::max(typed.size(), candidate.size());
            if (distance > std::max<std::size_t>(2, longer / 3) || 2 * distance >= longer) continue;
            if (distance < best) {
                best = distance;
                nearest.clear();
            }
            if (distance == best) nearest.push_back(candidate);
        }
    }
    std::string text;
    if (!nearest.empty()) {
        for (std::size_t i = 0; i < nearest.size(); ++i) {
            text += i == 0 ? " Did you mean '" : "' or '";
            text += nearest[i];
        }
        return text + "'?";
    }
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        text += i == 0 ? " Allowed keys: " : ", ";
        text += allowed[i];
    }
    return text + ".";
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
                                         "' in translation project section '" + ConsoleText::Quote(path_) + "'." +
                                         KeySuggestion(name, allowed));
        }
        if (!seen.insert(name.Scalar()).second) {
            throw core::InvalidDataError("Translation project key '" + ConsoleText::Quote(Field(name.Scalar())) +
                                         "' is given more than once.");
        }
    }
}

}  // namespace kavrel::cli
