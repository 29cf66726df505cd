/*
 * Reads, checks and writes the base translation output metadata document. Parse turns the text
 * into a JSON tree. DocumentReader maps the tree to records and refuses unknown, missing or
 * mistyped keys. Validate then checks the records' contents, and Read loads the file first.
 * Writing runs Validate first, then WriteDocument emits the records as compact JSON in a fixed
 * member order. WriteDocument passes the text to a sink in pieces: JsonOutput's file writer or, in
 * Serialize, a string that collects them.
 */
#include "core/output/BaseTranslationOutputMetadataFile.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/OrderedContainers.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/output/JsonOutput.h"
#include "core/output/JsonReader.h"
#include "core/output/JsonWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <unordered_set>

namespace kavrel::core::output {

namespace {

using Json = nlohmann::json;

// Turns a parsed document into records. The file is kavrel's own and is always written whole, so
// reading is strict: a key it does not define or a key left out is refused, like a value of the
// wrong type, naming the file and the item. Format and version are checked first, so a file of
// another version is refused as such rather than for its keys.
class DocumentReader {
public:
    // The message prefix names the file, so every refusal JsonReader raises points at it. path_ is
    // only a view, so the caller's path text must outlive the reader; Parse builds it and uses it
    // in one expression.
    explicit DocumentReader(std::string_view path)
        : path_(path), format_{"Invalid base translation output metadata in '" + std::string(path) + "': ",
                               "base translation output metadata"} {}

    BaseTranslationOutputMetadata Document(const Json& root) const {
        const JsonReader reader(format_, root, "");
        BaseTranslationOutputMetadata document;
        // Read as optional and defaulted to empty, so a document with no format fails the
        // comparison in ValidateFormat as an unsupported format rather than as a missing key.
        document.Format = reader.String("format", JsonMember::Optional).value_or(std::string());
        document.FormatVersion = reader.Integer<std::int32_t>("formatVersion", JsonMember::Optional);
        BaseTranslationOutputMetadataFile::ValidateFormat(document, path_);
        // Only once the format and version are known to be current is the key set held to this
        // version's list.
        reader.RequireOnly({"format", "formatVersion", "translationIdentityHash", "quality", "functions",
                            "sourceBundlePath", "nativeIndexDigest"});
        document.TranslationIdentityHash = reader.String("translationIdentityHash", JsonMember::Required);
        // When Object yields no object, Quality stays empty, and the Validate call in Parse
        // refuses the document for lacking quality counters.
        if (const Json* quality = reader.Object("quality", JsonMember::Required)) {
            document.Quality = Quality(reader.Nested(*quality, "quality"));
        }
        if (const Json* functions = reader.Array("functions", JsonMember::Required)) {
            document.Functions.reserve(functions->size());
            for (std::size_t i = 0; i < functions->size(); ++i) {
                // Each element is read through a reader built from the array name and its index,
                // which Function then uses for its own key and value checks.
                document.Functions.push_back(Function(reader.Element(*functions, "functions", i)));
            }
        }
        document.SourceBundlePath = reader.String("sourceBundlePath", JsonMember::Required);
        // Left out by an earlier kavrel, whose files stay readable (the pruning of the next run
        // reads them); the build graph then has no native index to compare.
        document.NativeIndexDigest = reader.String("nativeIndexDigest", JsonMember::Optional);
        return document;
    }

private:
    // Reads a required array of unsigned 32-bit values. Each element is checked under the key's
    // item name with its index appended, so a negative or oversized value is refused naming that
    // element.
    static std::vector<std::uint32_t> Addresses(const JsonReader& reader, std::string_view key) {
        std::vector<std::uint32_t> addresses;
        if (const Json* list = reader.Array(key, JsonMember::Required)) {
            const std::string item = reader.Item(key);
            addresses.reserve(list->size());
            for (std::size_t i = 0; i < list->size(); ++i) {
                // For example, a key item of "localLabelAddresses" and i = 2 gives the name
                // "localLabelAddresses[2]" for any refusal of that value.
                addresses.push_back(reader.IntegerValue<std::uint32_t>((*list)[i], item + "[" + std::to_string(i) + "]"));
            }
        }
        return addresses;
    }

    // Only the shape is checked here. Whether the counts are negative is left to the
    // Quality->Validate call made from Validate.
    static TranslationQualityMetadata Quality(const JsonReader& reader) {
        reader.RequireOnly({"unsupportedInstructionCount", "invalidSsaFunctionCount"});
        TranslationQualityMetadata quality;
        quality.UnsupportedInstructionCount = reader.Integer<std::int32_t>("unsupportedInstructionCount", JsonMember::Required);
        quality.InvalidSsaFunctionCount = reader.Integer<std::int32_t>("invalidSsaFunctionCount", JsonMember::Required);
        return quality;
    }

    static BaseTranslationFunctionMetadata Function(const JsonReader& reader) {
        reader.RequireOnly({"relativePath", "size", "sha256", "entryPoint", "localLabelAddresses", "build",
                            "interiorToOtherTranslation"});
        BaseTranslationFunctionMetadata function;
        // A null path becomes the empty string, which IsValidRelativePath later refuses. A null
        // sha256 likewise fails the 64-character length check in Validate.
        function.RelativePath = reader.String("relativePath", JsonMember::Required).value_or(std::string());
        function.Size = reader.Integer<std::int64_t>("size", JsonMember::Required);
        function.Sha256 = reader.String("sha256", JsonMember::Required).value_or(std::string());
        function.EntryPoint = reader.Integer<std::uint32_t>("entryPoint", JsonMember::Required);
        function.LocalLabelAddresses = Addresses(reader, "localLabelAddresses");
        if (const Json* build = reader.Object("build", JsonMember::Required)) {
            // The nested item name comes from this function's own item, so an error inside "build"
            // names the function entry it belongs to.
            function.Build = Build(reader.Nested(*build, reader.Item("build")));
        }
        function.InteriorToOtherTranslation = reader.Bool("interiorToOtherTranslation", JsonMember::Required);
        return function;
    }

    // symbol is defaulted to empty when null, while guestAbiComment stays optional because
    // WriteDocument writes it as a nullable string.
    static BaseTranslationFunctionBuildMetadata Build(const JsonReader& reader) {
        reader.RequireOnly({"symbol", "preservesNonvolatileFprs", "nonvolatileFprWriteMask", "directCallDependencies",
                            "guestAbiComment", "estimatedIrInstructions"});
        BaseTranslationFunctionBuildMetadata build;
        build.Symbol = reader.String("symbol", JsonMember::Required).value_or(std::string());
        build.PreservesNonvolatileFprs = reader.Bool("preservesNonvolatileFprs", JsonMember::Required);
        build.NonvolatileFprWriteMask = reader.Integer<std::uint32_t>("nonvolatileFprWriteMask", JsonMember::Required);
        build.DirectCallDependencies = Addresses(reader, "directCallDependencies");
        build.GuestAbiComment = reader.String("guestAbiComment", JsonMember::Required);
        build.EstimatedIrInstructions = reader.Integer<std::int32_t>("estimatedIrInstructions", JsonMember::Required);
        return build;
    }

    std::string_view path_;
    JsonFileFormat format_;
};

// Writes the addresses as a JSON array of plain numbers in their stored order; Addresses reads
// them back in the same order.
void WriteAddresses(JsonWriter& writer, const std::vector<std::uint32_t>& addresses) {
    writer.StartArray();
    for (const std::uint32_t address : addresses) writer.Number(address);
    writer.EndArray();
}

// Safe to join below the output root: relative, no "." or ".." segment, no NUL, a ".cpp" name.
bool IsValidRelativePath(std::string_view path) {
    // Refuses empty or blank text, a leading slash or backslash (an absolute path), an embedded
    // NUL, and any name not ending in ".cpp" in any case, so "a/B.CPP" passes this test.
    if (IsNullOrWhiteSpace(path) || path.front() == '/' || path.front() == '\\' ||
        path.find('\0') != std::string_view::npos || path.size() < 4 || !EndsWithOrdinalIgnoreCase(path, ".cpp")) {
        return false;
    }
    std::size_t start = 0;
    // Splits on both separators and tests each segment. "src/../a.cpp" yields "src" and then "..",
    // and is refused. The loop stops after the segment that has no separator after it, so the
    // final file name is tested as well.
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
    // path.string() serves only to name the file in messages.
    return Parse(RegularFile::ReadAllText(path), path.string());
}

BaseTranslationOutputMetadata BaseTranslationOutputMetadataFile::Parse(std::string_view json, std::string_view path) {
    const Json root =
        JsonReader::Parse(json, "Base translation output metadata '" + std::string(path) + "' is not valid JSON: ");
    // A document that is JSON null is refused here, before DocumentReader expects an object with
    // members.
    if (root.is_null()) {
        throw InvalidDataError("Base translation output metadata is empty: " + std::string(path));
    }
    BaseTranslationOutputMetadata document = DocumentReader(path).Document(root);
    // Reading checks only the shape of the document; this call applies the content rules, so Parse
    // and WriteIfChangedAtomic hold documents to the same checks.
    Validate(document, path);
    return document;
}

namespace {

// The text goes to the sink in pieces of about this size: a whole program's document is several
// megabytes, written at the end of the run.
constexpr std::size_t PieceBytes = 64 * 1024;

// The keys and their order must stay in step with the RequireOnly lists in DocumentReader. Every
// key written here is one the reader demands, so adding a field means changing both places. Absent
// optional values are written as null rather than left out.
void WriteDocument(const BaseTranslationOutputMetadata& document, const FileOutput::TextSink& sink) {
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
        // The check runs after each whole function object, so a piece cut here ends at an entry
        // boundary and exceeds PieceBytes by at most one entry's text.
        if (writer.Text().size() >= PieceBytes) writer.Flush(sink);
    }
    writer.EndArray();
    writer.PropertyName("sourceBundlePath");
    writer.NullableString(document.SourceBundlePath);
    writer.PropertyName("nativeIndexDigest");
    writer.NullableString(document.NativeIndexDigest);
    writer.EndObject();
    // Complete yields the text still held after the last flush, which goes to the sink as the
    // final piece.
    sink(writer.Complete());
}

}  // namespace

std::string BaseTranslationOutputMetadataFile::Serialize(const BaseTranslationOutputMetadata& document) {
    std::string text;
    // With this sink every piece, including the last, is appended in order, which rebuilds the
    // whole compact text in one string.
    WriteDocument(document, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

FileFormat BaseTranslationOutputMetadataFile::WrittenFormat() {
    // WriteDocument always writes "format" first and writes compactly, so every document begins
    // with exactly this prefix, followed by the format name's closing quote.
    return FileFormat{"translation metadata",
                      {{"{\"format\":\"" + std::string(BaseTranslationOutputMetadata::FormatName) + "\"", false}}};
}

bool BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(const std::filesystem::path& path,
                                                             const BaseTranslationOutputMetadata& document,
                                                             OutputCommit* commit) {
    // Validating before writing keeps a document that Read would refuse from ever reaching the
    // file.
    Validate(document, path.string());
    return JsonOutput::WriteIfChanged(
        path, [&document](const FileOutput::TextSink& sink) { WriteDocument(document, sink); }, commit);
}

void BaseTranslationOutputMetadataFile::Validate(const BaseTranslationOutputMetadata& document, std::string_view path) {
    const std::string file(path);
    ValidateFormat(document, path);
    // A document with no quality object is refused, even though WriteDocument could write it as
    // null.
    if (!document.Quality) {
        throw InvalidDataError("Base translation output metadata has no quality counters in '" + file + "'.");
    }
    document.Quality->Validate(path);
    // The file system would cut the path short at a NUL and read another file.
    if (document.SourceBundlePath && document.SourceBundlePath->find('\0') != std::string::npos) {
        throw InvalidDataError("Null character in the source bundle path in '" + file + "'.");
    }
    // Written into the build graph's CMake as it stands.
    if (const auto& digest = document.NativeIndexDigest;
        digest && (digest->size() != 64 || !IsHexadecimal(*digest) ||
                   std::any_of(digest->begin(), digest->end(), [](char c) { return c >= 'A' && c <= 'F'; }))) {
        // IsHexadecimal accepts upper case, so the extra test narrows the digest to lower case. A
        // 64-digit digest containing a single 'A' is refused.
        throw InvalidDataError("Invalid native index digest '" + MessageExcerpt(*digest, 80) + "' in '" + file +
                               "': not 64 lower-case hexadecimal digits.");
    }

    // The path set ignores case, so "Foo.cpp" and "foo.cpp" count as the same entry. Entry points
    // are compared as exact numbers.
    IgnoreCaseOrderedSet paths;
    std::unordered_set<std::uint32_t> entryPoints;
    for (const auto& function : document.Functions) {
        if (!IsValidRelativePath(function.RelativePath)) {
            throw InvalidDataError("Invalid generated function path '" + function.RelativePath + "' in '" + file +
                                   "'.");
        }
        // A duplicate path short-circuits before its entry point is inserted, but either duplicate
        // throws the same error.
        if (!paths.insert(function.RelativePath).second || !entryPoints.insert(function.EntryPoint).second) {
            throw InvalidDataError("Duplicate generated function entry in '" + file + "'.");
        }
        // The digest may use either case here, unlike the native index digest above. Only its
        // length and its digits are checked.
        if (function.Size < 0 || function.Sha256.size() != 64 || !IsHexadecimal(function.Sha256)) {
            throw InvalidDataError("Invalid size or SHA-256 for '" + function.RelativePath + "' in '" + file + "'.");
        }
    }
}

void BaseTranslationOutputMetadataFile::ValidateFormat(const BaseTranslationOutputMetadata& document,
                                                       std::string_view path) {
    // Both the name and the version must match exactly; there is no range of accepted versions.
    if (document.Format != BaseTranslationOutputMetadata::FormatName ||
        document.FormatVersion != BaseTranslationOutputMetadata::CurrentFormatVersion) {
        throw InvalidDataError("Unsupported base translation output metadata in '" + std::string(path) +
                               "': " + MessageExcerpt(document.Format, 80) + " v" +
                               std::to_string(document.FormatVersion) + ".");
    }
}

// The empty text yields true, so callers pair this test with a length check, as Validate does with
// 64.
bool BaseTranslationOutputMetadataFile::IsHexadecimal(std::string_view text) noexcept {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace kavrel::core::output
