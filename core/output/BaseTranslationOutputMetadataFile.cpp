#include "core/output/BaseTranslationOutputMetadataFile.h"

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/image/InputFile.h"
#include "core/output/JsonOutput.h"
#include "core/output/JsonWriter.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <sstream>
#include <unordered_set>

namespace kavrel::core::output {

namespace {

using Json = nlohmann::json;

// Turns a parsed document into records; every mismatch names the file and the item.
class DocumentReader {
public:
    explicit DocumentReader(std::string_view path) : path_(path) {}

    BaseTranslationOutputMetadata Document(const Json& root) const {
        if (!root.is_object()) Fail("the document", "an object");
        BaseTranslationOutputMetadata document;
        document.Format = String(root, "format", "format").value_or(std::string());
        document.FormatVersion = Integer<std::int32_t>(root, "formatVersion", "formatVersion");
        document.TranslationIdentityHash = String(root, "translationIdentityHash", "translationIdentityHash");
        if (const Json* quality = Object(root, "quality", "quality")) {
            document.Quality = Quality(*quality);
        }
        if (const Json* functions = Array(root, "functions", "functions")) {
            document.Functions.reserve(functions->size());
            for (std::size_t i = 0; i < functions->size(); ++i) {
                const std::string item = "functions[" + std::to_string(i) + "]";
                const Json& entry = (*functions)[i];
                if (!entry.is_object()) Fail(item, "an object");
                document.Functions.push_back(Function(entry, item));
            }
        }
        document.SourceBundlePath = String(root, "sourceBundlePath", "sourceBundlePath");
        return document;
    }

private:
    [[noreturn]] void Fail(std::string_view item, std::string_view expected) const {
        throw InvalidDataError("Invalid base translation output metadata in '" + std::string(path_) + "': '" +
                               std::string(item) + "' must be " + std::string(expected) + ".");
    }

    static const Json* Find(const Json& object, std::string_view key) {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    std::optional<std::string> String(const Json& object, std::string_view key, std::string_view item) const {
        const Json* value = Find(object, key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (!value->is_string()) Fail(item, "a string or null");
        return value->get_ref<const std::string&>();
    }

    bool Bool(const Json& object, std::string_view key, std::string_view item) const {
        const Json* value = Find(object, key);
        if (value == nullptr) return false;
        if (!value->is_boolean()) Fail(item, "true or false");
        return value->get<bool>();
    }

    template <typename T>
    T IntegerValue(const Json& value, std::string_view item) const {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (std::in_range<T>(number)) return static_cast<T>(number);
        } else if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if (std::in_range<T>(number)) return static_cast<T>(number);
        }
        Fail(item, std::is_signed_v<T> ? (sizeof(T) == 4 ? "a 32-bit integer" : "a 64-bit integer")
                                       : "an unsigned 32-bit integer");
    }

    template <typename T>
    T Integer(const Json& object, std::string_view key, std::string_view item) const {
        const Json* value = Find(object, key);
        if (value == nullptr) return T{};
        return IntegerValue<T>(*value, item);
    }

    const Json* Object(const Json& object, std::string_view key, std::string_view item) const {
        const Json* value = Find(object, key);
        if (value == nullptr || value->is_null()) return nullptr;
        if (!value->is_object()) Fail(item, "an object or null");
        return value;
    }

    const Json* Array(const Json& object, std::string_view key, std::string_view item) const {
        const Json* value = Find(object, key);
        if (value == nullptr || value->is_null()) return nullptr;
        if (!value->is_array()) Fail(item, "an array or null");
        return value;
    }

    std::vector<std::uint32_t> Addresses(const Json& object, std::string_view key, const std::string& item) const {
        std::vector<std::uint32_t> addresses;
        if (const Json* list = Array(object, key, item)) {
            addresses.reserve(list->size());
            for (std::size_t i = 0; i < list->size(); ++i) {
                addresses.push_back(IntegerValue<std::uint32_t>((*list)[i], item + "[" + std::to_string(i) + "]"));
            }
        }
        return addresses;
    }

    TranslationQualityMetadata Quality(const Json& object) const {
        TranslationQualityMetadata quality;
        quality.UnsupportedInstructionCount =
            Integer<std::int32_t>(object, "unsupportedInstructionCount", "quality.unsupportedInstructionCount");
        quality.InvalidSsaFunctionCount =
            Integer<std::int32_t>(object, "invalidSsaFunctionCount", "quality.invalidSsaFunctionCount");
        return quality;
    }

    BaseTranslationFunctionMetadata Function(const Json& object, const std::string& item) const {
        BaseTranslationFunctionMetadata function;
        function.RelativePath = String(object, "relativePath", item + ".relativePath").value_or(std::string());
        function.Size = Integer<std::int64_t>(object, "size", item + ".size");
        function.Sha256 = String(object, "sha256", item + ".sha256").value_or(std::string());
        function.EntryPoint = Integer<std::uint32_t>(object, "entryPoint", item + ".entryPoint");
        function.LocalLabelAddresses = Addresses(object, "localLabelAddresses", item + ".localLabelAddresses");
        if (const Json* build = Object(object, "build", item + ".build")) {
            function.Build = Build(*build, item + ".build");
        }
        function.InteriorToOtherTranslation =
            Bool(object, "interiorToOtherTranslation", item + ".interiorToOtherTranslation");
        return function;
    }

    BaseTranslationFunctionBuildMetadata Build(const Json& object, const std::string& item) const {
        BaseTranslationFunctionBuildMetadata build;
        build.Symbol = String(object, "symbol", item + ".symbol").value_or(std::string());
        build.PreservesNonvolatileFprs = Bool(object, "preservesNonvolatileFprs", item + ".preservesNonvolatileFprs");
        build.NonvolatileFprWriteMask =
            Integer<std::uint32_t>(object, "nonvolatileFprWriteMask", item + ".nonvolatileFprWriteMask");
        build.DirectCallDependencies = Addresses(object, "directCallDependencies", item + ".directCallDependencies");
        build.GuestAbiComment = String(object, "guestAbiComment", item + ".guestAbiComment");
        build.EstimatedIrInstructions =
            Integer<std::int32_t>(object, "estimatedIrInstructions", item + ".estimatedIrInstructions");
        return build;
    }

    std::string_view path_;
};

void WriteAddresses(JsonWriter& writer, const std::vector<std::uint32_t>& addresses) {
    writer.StartArray();
    for (const std::uint32_t address : addresses) writer.Number(address);
    writer.EndArray();
}

// Safe to join below the output root: relative, no "." or ".." segment, no NUL, a ".cpp" name.
bool IsValidRelativePath(std::string_view path) {
    if (IsNullOrWhiteSpace(path) || path.front() == '/' || path.front() == '\\' ||
        path.find('\0') != std::string_view::npos || path.size() < 4 || !EndsWithOrdinalIgnoreCase(path, ".cpp")) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

BaseTranslationOutputMetadata BaseTranslationOutputMetadataFile::Read(const std::filesystem::path& path) {
    const auto stream = image::InputFile::Open(path);
    std::ostringstream text;
    text << stream->rdbuf();
    if (stream->bad()) {
        throw IoError("Cannot read the file '" + path.string() + "'.");
    }
    return Parse(text.str(), path.string());
}

BaseTranslationOutputMetadata BaseTranslationOutputMetadataFile::Parse(std::string_view json, std::string_view path) {
    Json root;
    try {
        root = Json::parse(json.begin(), json.end());
    } catch (const Json::exception& error) {
        throw InvalidDataError("Base translation output metadata '" + std::string(path) +
                               "' is not valid JSON: " + error.what());
    }
    if (root.is_null()) {
        throw InvalidDataError("Base translation output metadata is empty: " + std::string(path));
    }
    BaseTranslationOutputMetadata document = DocumentReader(path).Document(root);
    Validate(document, path);
    return document;
}

std::string BaseTranslationOutputMetadataFile::Serialize(const BaseTranslationOutputMetadata& document) {
    JsonWriter writer;
    writer.StartObject();
    writer.PropertyName("format");
    writer.String(document.Format);
    writer.PropertyName("formatVersion");
    writer.Number(document.FormatVersion);
    writer.PropertyName("translationIdentityHash");
    writer.NullableString(document.TranslationIdentityHash);
    writer.PropertyName("quality");
    if (document.Quality) {
        writer.StartObject();
        writer.PropertyName("unsupportedInstructionCount");
        writer.Number(document.Quality->UnsupportedInstructionCount);
        writer.PropertyName("invalidSsaFunctionCount");
        writer.Number(document.Quality->InvalidSsaFunctionCount);
        writer.EndObject();
    } else {
        writer.Null();
    }
    writer.PropertyName("functions");
    writer.StartArray();
    for (const auto& function : document.Functions) {
        writer.StartObject();
        writer.PropertyName("relativePath");
        writer.String(function.RelativePath);
        writer.PropertyName("size");
        writer.Number(function.Size);
        writer.PropertyName("sha256");
        writer.String(function.Sha256);
        writer.PropertyName("entryPoint");
        writer.Number(function.EntryPoint);
        writer.PropertyName("localLabelAddresses");
        WriteAddresses(writer, function.LocalLabelAddresses);
        writer.PropertyName("build");
        if (function.Build) {
            const auto& build = *function.Build;
            writer.StartObject();
            writer.PropertyName("symbol");
            writer.String(build.Symbol);
            writer.PropertyName("preservesNonvolatileFprs");
            writer.Bool(build.PreservesNonvolatileFprs);
            writer.PropertyName("nonvolatileFprWriteMask");
            writer.Number(build.NonvolatileFprWriteMask);
            writer.PropertyName("directCallDependencies");
            WriteAddresses(writer, build.DirectCallDependencies);
            writer.PropertyName("guestAbiComment");
            writer.NullableString(build.GuestAbiComment);
            writer.PropertyName("estimatedIrInstructions");
            writer.Number(build.EstimatedIrInstructions);
            writer.EndObject();
        } else {
            writer.Null();
        }
        writer.PropertyName("interiorToOtherTranslation");
        writer.Bool(function.InteriorToOtherTranslation);
        writer.EndObject();
    }
    writer.EndArray();
    writer.PropertyName("sourceBundlePath");
    writer.NullableString(document.SourceBundlePath);
    writer.EndObject();
    return writer.Complete();
}

bool BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(const std::filesystem::path& path,
                                                             const BaseTranslationOutputMetadata& document) {
    Validate(document, path.string());
    return JsonOutput::WriteIfChanged(path, Serialize(document));
}

void BaseTranslationOutputMetadataFile::Validate(const BaseTranslationOutputMetadata& document, std::string_view path) {
    const std::string file(path);
    if (document.Format != BaseTranslationOutputMetadata::FormatName ||
        document.FormatVersion != BaseTranslationOutputMetadata::CurrentFormatVersion) {
        throw InvalidDataError("Unsupported base translation output metadata in '" + file + "': " + document.Format +
                               " v" + std::to_string(document.FormatVersion) + ".");
    }
    if (!document.Quality) {
        throw InvalidDataError("Base translation output metadata has no quality counters in '" + file + "'.");
    }
    document.Quality->Validate(path);

    IgnoreCaseOrderedSet paths;
    std::unordered_set<std::uint32_t> entryPoints;
    for (const auto& function : document.Functions) {
        if (!IsValidRelativePath(function.RelativePath)) {
            throw InvalidDataError("Invalid generated function path '" + function.RelativePath + "' in '" + file +
                                   "'.");
        }
        if (!paths.insert(function.RelativePath).second || !entryPoints.insert(function.EntryPoint).second) {
            throw InvalidDataError("Duplicate generated function entry in '" + file + "'.");
        }
        if (function.Size < 0 || function.Sha256.size() != 64 || !IsHexadecimal(function.Sha256)) {
            throw InvalidDataError("Invalid size or SHA-256 for '" + function.RelativePath + "' in '" + file + "'.");
        }
    }
}

bool BaseTranslationOutputMetadataFile::IsHexadecimal(std::string_view text) noexcept {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace kavrel::core::output
