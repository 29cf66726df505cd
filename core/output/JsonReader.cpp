/*
 * Reads kavrel's JSON files through nlohmann-json and turns every parser or type failure into one
 * InvalidDataError. A reader wraps one object with its format's wording and item path. Nested and
 * Element derive child readers with longer paths. The typed getters all go through Find, which
 * alone separates an absent optional member from a missing required one. A reader keeps pointers
 * to the format and the object, so both must outlive it.
 */
#include "core/output/JsonReader.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"

#include <algorithm>

namespace kavrel::core::output {

namespace {

// Quoted keys and parser messages come from the file: short enough for one line, printable.
constexpr std::size_t MaxQuotedCharacters = 200;

}  // namespace

JsonReader::Json JsonReader::Parse(std::string_view text, std::string_view messagePrefix) {
    try {
        // Parser messages quote the input, so they are cut to 200 characters before joining the
        // prefix.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw InvalidDataError(std::string(messagePrefix) + MessageExcerpt(error.what(), MaxQuotedCharacters));
    }
}

JsonReader::JsonReader(const JsonFileFormat& format, const Json& object, std::string item)
    : format_(&format), object_(&object), item_(std::move(item)) {
    // Checked once here so every getter can assume an object; the root, with an empty path, is
    // named "the document".
    if (!object.is_object()) Fail(item_.empty() ? std::string("the document") : item_, "must be an object");
}

JsonReader JsonReader::Nested(const Json& value, std::string item) const { return JsonReader(*format_, value, std::move(item)); }

JsonReader JsonReader::Element(const Json& array, std::string_view arrayItem, std::size_t index) const {
    // The index must be below the array's size: operator[] on a const document does not check it.
    return Nested(array[index], std::string(arrayItem) + "[" + std::to_string(index) + "]");
}

std::string JsonReader::Item(std::string_view key) const {
    // Item "functions[3]" and key "build" give "functions[3].build".
    return item_.empty() ? std::string(key) : item_ + "." + std::string(key);
}

void JsonReader::Fail(const std::string& item, std::string_view what) const {
    throw InvalidDataError(format_->MessagePrefix + "'" + MessageExcerpt(item, MaxQuotedCharacters) + "' " +
                           std::string(what) + ".");
}

void JsonReader::RequireOnly(std::initializer_list<std::string_view> keys) const {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
        // A key differing only in letter case is refused too.
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
            Fail(Item(it.key()), "is not a member of the " + format_->FormatName + " format");
        }
    }
}

const JsonReader::Json* JsonReader::Find(std::string_view key, JsonMember member) const {
    const auto it = object_->find(key);
    if (it != object_->end()) return &*it;
    if (member == JsonMember::Required) Fail(Item(key), "is missing");
    return nullptr;
}

std::optional<std::string> JsonReader::String(std::string_view key, JsonMember member) const {
    const Json* value = Find(key, member);
    // Null reads as absent for strings, objects and arrays, while Bool refuses null as not true or
    // false.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) Fail(Item(key), "must be a string or null");
    return value->get_ref<const std::string&>();
}

bool JsonReader::Bool(std::string_view key, JsonMember member) const {
    const Json* value = Find(key, member);
    if (value == nullptr) return false;
    if (!value->is_boolean()) Fail(Item(key), "must be true or false");
    return value->get<bool>();
}

const JsonReader::Json* JsonReader::Object(std::string_view key, JsonMember member) const {
    const Json* value = Find(key, member);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) Fail(Item(key), "must be an object or null");
    return value;
}

const JsonReader::Json* JsonReader::Array(std::string_view key, JsonMember member) const {
    const Json* value = Find(key, member);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_array()) Fail(Item(key), "must be an array or null");
    return value;
}

std::string JsonReader::TypeDescription(std::size_t bytes, bool isSigned) {
    // For example, 4 bytes and signed give "must be a 32-bit integer".
    const std::string bits = std::to_string(bytes * 8);
    return isSigned ? "must be a " + bits + "-bit integer" : "must be an unsigned " + bits + "-bit integer";
}

}  // namespace kavrel::core::output
