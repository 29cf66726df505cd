/*
 * Reads and writes the runtime native index as JSON and computes the two digests that decide
 * whether a stored index can still be used. Serialize writes the format, both versions, the source
 * digest, the included files and a content digest, then the registrations, void-stub ABIs and
 * effects, each sorted, with every contract checked by ToDto so nothing is dropped silently. Parse
 * checks format, then versions, then structure through StrictReader, then the source digest
 * against a caller's callback fed with the file's own included list, and last the content digest
 * recomputed from the loaded entries. TryLoad, TryParse and TryReadContentDigest are thin wrappers
 * over Parse that differ only in which digest they check.
 */
#include "core/output/RuntimeNativeIndexFile.h"

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/RegularFile.h"
#include "core/ir/GuestTargetParser.h"
#include "core/output/JsonReader.h"
#include "core/output/JsonWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <set>

namespace kavrel::core::output {

namespace {

using Json = nlohmann::json;
using analysis::contracts::GuestAbiContract;
using analysis::contracts::GuestCallBoundaryFlags;
using analysis::native::RuntimeNativeAbiEntry;
using analysis::native::RuntimeNativeEffectEntry;
using analysis::native::RuntimeNativeIndex;
using analysis::native::RuntimeNativeRegistration;

// The four boundary flags a contract can carry.
constexpr uint32_t kKnownBoundaryFlags = 0xFu;

// The file's own wording: reasons name the item; the resolver's line names the file.
const JsonFileFormat& IndexFormat() {
    // Built once on first use and shared by every reader the parsing creates, including
    // CheckVersion's.
    static const JsonFileFormat format{"", "runtime native index"};
    return format;
}

// Turns the parsed document into records. Matching is exact and strict: an unknown key, a value
// of the wrong type or out of range is an InvalidDataError naming the item; an absent (or null)
// required member is the FormatError of Present.
class StrictReader {
public:
    // Returns nullopt when the key is absent so the caller's Present reports it by name; a null
    // element goes to Present with `element` (e.g. "register"), and a non-string fails with its
    // index, e.g. ["r3", 5] fails at "[1]".
    static std::optional<std::vector<std::string>> Registers(const JsonReader& reader, std::string_view key,
                                                             std::string_view element = "register") {
        const Json* list = reader.Array(key, JsonMember::Optional);
        if (list == nullptr) return std::nullopt;
        std::vector<std::string> registers;
        registers.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& entry = (*list)[i];
            if (entry.is_null()) RuntimeNativeIndexFile::Present(std::optional<std::string>(), element);
            if (!entry.is_string()) reader.Fail(reader.Item(key) + "[" + std::to_string(i) + "]", "must be a string or null");
            registers.push_back(entry.get<std::string>());
        }
        return registers;
    }

    // The address is read as optional first so a wrong type is reported by the reader, and only
    // then is a missing one reported through Present; the hex text is parsed by GuestTargetParser.
    static uint32_t Address(const JsonReader& reader) {
        const std::optional<std::string> text = reader.String("address", JsonMember::Optional);
        return ir::GuestTargetParser::ParseHexAddress(RuntimeNativeIndexFile::Present(text, "address"));
    }

    // RequireOnly refuses any key outside these fifteen, so a contract written with more fields
    // than the DTO carries is not accepted with the extra ones dropped.
    static RuntimeNativeContractDto Contract(const JsonReader& reader) {
        reader.RequireOnly({"gprReadBeforeWriteMask", "gprPossibleWriteMask", "gprReturnMask", "fprReadBeforeWriteMask",
                            "fprPossibleWriteMask", "fprReturnMask", "crReadBeforeWriteMask", "crPossibleWriteMask",
                            "readsXerBeforeWrite", "mayWriteXer", "readsCtrBeforeWrite", "mayWriteCtr",
                            "readsLrBeforeWrite", "mayWriteLr", "boundaryFlags"});
        const auto mask = [&reader](std::string_view key, uint32_t maximum) {
            return reader.IntegerIn<uint32_t>(key, JsonMember::Optional, 0, maximum);
        };
        const auto flag = [&reader](std::string_view key) { return reader.Bool(key, JsonMember::Optional); };
        // The full 32-bit range, for the GPR and FPR masks.
        constexpr uint32_t all = 0xFFFFFFFFu;
        RuntimeNativeContractDto dto;
        dto.GprReadBeforeWriteMask = mask("gprReadBeforeWriteMask", all);
        dto.GprPossibleWriteMask = mask("gprPossibleWriteMask", all);
        dto.GprReturnMask = mask("gprReturnMask", all);
        dto.FprReadBeforeWriteMask = mask("fprReadBeforeWriteMask", all);
        dto.FprPossibleWriteMask = mask("fprPossibleWriteMask", all);
        dto.FprReturnMask = mask("fprReturnMask", all);
        // Limiting the value to 0xFF makes the narrowing cast lossless: 0x1FF is refused rather
        // than read as 0xFF.
        dto.CrReadBeforeWriteMask = static_cast<uint8_t>(mask("crReadBeforeWriteMask", 0xFF));
        dto.CrPossibleWriteMask = static_cast<uint8_t>(mask("crPossibleWriteMask", 0xFF));
        dto.ReadsXerBeforeWrite = flag("readsXerBeforeWrite");
        dto.MayWriteXer = flag("mayWriteXer");
        dto.ReadsCtrBeforeWrite = flag("readsCtrBeforeWrite");
        dto.MayWriteCtr = flag("mayWriteCtr");
        dto.ReadsLrBeforeWrite = flag("readsLrBeforeWrite");
        dto.MayWriteLr = flag("mayWriteLr");
        // Only the four known flag bits are accepted, so a value such as 0x10 is refused instead
        // of reaching FromDto's cast.
        dto.BoundaryFlags = mask("boundaryFlags", kKnownBoundaryFlags);
        return dto;
    }

    // The whole document after its format and versions were checked; the digests and the included
    // files are returned apart.
    static RuntimeNativeIndex Document(const Json& root, std::optional<std::string>& digest,
                                       std::optional<std::string>& contentDigest,
                                       std::optional<std::vector<std::string>>& included, std::string_view path) {
        // The document root, with an empty item path, so member names in errors appear at top
        // level.
        const JsonReader reader(IndexFormat(), root, "");
        reader.RequireOnly({"format", "formatVersion", "extractorVersion", "sourceDigest", "includedFiles",
                            "contentDigest", "registrations", "voidStubAbis", "effects"});
        digest = reader.String("sourceDigest", JsonMember::Optional);
        contentDigest = reader.String("contentDigest", JsonMember::Optional);
        included = Registers(reader, "includedFiles", "includedFile");
        // The three entry arrays are fetched as optional; their absence is reported only after all
        // present entries were converted.
        const Json* registrations = reader.Array("registrations", JsonMember::Optional);
        const Json* abis = reader.Array("voidStubAbis", JsonMember::Optional);
        const Json* effects = reader.Array("effects", JsonMember::Optional);
        // Every member is type-checked before the required ones are asked for.
        RuntimeNativeIndex index;
        if (registrations != nullptr) {
            for (std::size_t i = 0; i < registrations->size(); ++i) {
                const JsonReader entry = reader.Element(*registrations, "registrations", i);
                // Each registration object may carry only these five keys.
                entry.RequireOnly({"address", "symbol", "sourceFile", "isTranslatedOverride", "excludesBaseTranslation"});
                const std::optional<std::string> symbol = entry.String("symbol", JsonMember::Optional);
                const std::optional<std::string> sourceFile = entry.String("sourceFile", JsonMember::Optional);
                RuntimeNativeRegistration registration;
                // The booleans and the strings are read before Address and Present, so a wrong
                // type in any member is reported before a missing member.
                registration.IsTranslatedOverride = entry.Bool("isTranslatedOverride", JsonMember::Optional);
                registration.ExcludesBaseTranslation = entry.Bool("excludesBaseTranslation", JsonMember::Optional);
                registration.Address = Address(entry);
                registration.Symbol = RuntimeNativeIndexFile::Present(symbol, "symbol");
                registration.SourceFile = RuntimeNativeIndexFile::Present(sourceFile, "sourceFile");
                index.Registrations.push_back(std::move(registration));
            }
        }
        // One void-stub ABI per address; registrations are not checked here, since an address
        // registered twice is kept as listed.
        std::set<uint32_t> seen;
        if (abis != nullptr) {
            for (std::size_t i = 0; i < abis->size(); ++i) {
                const JsonReader entry = reader.Element(*abis, "voidStubAbis", i);
                entry.RequireOnly({"address", "argumentRegisters", "scalarFloatArgumentRegisters"});
                const auto arguments = Registers(entry, "argumentRegisters");
                const auto floats = Registers(entry, "scalarFloatArgumentRegisters");
                RuntimeNativeAbiEntry abi;
                abi.Address = Address(entry);
                abi.ArgumentRegisters = RuntimeNativeIndexFile::Present(arguments, "argumentRegisters");
                abi.ScalarFloatArgumentRegisters =
                    RuntimeNativeIndexFile::Present(floats, "scalarFloatArgumentRegisters");
                // The duplicate check comes after the entry converted, so a malformed second entry
                // reports its own fault first; e.g. two ABIs at 0x80003560 name that address and
                // the file.
                if (!seen.insert(abi.Address).second) {
                    throw InvalidDataError("The native index " + std::string(path) +
                                           " lists more than one void-stub ABI for " +
                                           RuntimeNativeIndexFile::FormatAddress(abi.Address) + ".");
                }
                index.VoidStubAbis.push_back(std::move(abi));
            }
        }
        // The set is reused for effects: an address may have both an ABI and an effect, but not
        // two effects.
        seen.clear();
        if (effects != nullptr) {
            for (std::size_t i = 0; i < effects->size(); ++i) {
                const JsonReader entry = reader.Element(*effects, "effects", i);
                entry.RequireOnly({"address", "isPrecise", "contract"});
                std::optional<RuntimeNativeContractDto> dto;
                // A null contract is treated like an absent one, so both reach Present as a
                // missing "contract".
                if (const Json* contract = entry.Find("contract", JsonMember::Optional);
                    contract != nullptr && !contract->is_null()) {
                    dto = Contract(entry.Nested(*contract, entry.Item("contract")));
                }
                RuntimeNativeEffectEntry effect;
                effect.IsPrecise = entry.Bool("isPrecise", JsonMember::Optional);
                effect.Address = Address(entry);
                effect.Contract = RuntimeNativeIndexFile::FromDto(RuntimeNativeIndexFile::Present(dto, "contract"));
                if (!seen.insert(effect.Address).second) {
                    throw InvalidDataError("The native index " + std::string(path) +
                                           " lists more than one effect for " +
                                           RuntimeNativeIndexFile::FormatAddress(effect.Address) + ".");
                }
                index.Effects.push_back(std::move(effect));
            }
        }
        // The dummy optional only carries presence, so these calls report a missing array and
        // produce nothing else.
        RuntimeNativeIndexFile::Present(registrations != nullptr ? std::optional<bool>(true) : std::nullopt,
                                        "registrations");
        RuntimeNativeIndexFile::Present(abis != nullptr ? std::optional<bool>(true) : std::nullopt, "voidStubAbis");
        RuntimeNativeIndexFile::Present(effects != nullptr ? std::optional<bool>(true) : std::nullopt, "effects");
        // The included list was read at the start; it is required like the arrays but checked
        // last.
        index.IncludedFiles = RuntimeNativeIndexFile::Present(included, "includedFiles");
        return index;
    }
};

// Two outcomes only; a version that cannot be read as a 32-bit integer leaves through an exception
// instead.
enum class VersionCheck { Matches, Differs };

// A version member: absent or not a number differs; a number that is not a 32-bit integer makes
// the file unreadable.
VersionCheck CheckVersion(const Json& root, std::string_view key, int expected) {
    const JsonReader reader(IndexFormat(), root, "");
    const Json* value = reader.Find(key, JsonMember::Optional);
    // An absent version or one of another JSON type is a differing version, so such a file is
    // reported as "format version differs" rather than unreadable.
    if (value == nullptr || !value->is_number()) return VersionCheck::Differs;
    // A number such as 1.5 or 2^40 makes IntegerValue throw, which is not turned into Differs
    // here.
    return reader.IntegerValue<int32_t>(*value, std::string(key)) == expected ? VersionCheck::Matches
                                                                              : VersionCheck::Differs;
}

// An empty list is still written as [], so the reader finds a present array rather than a missing
// member.
void WriteRegisters(JsonWriter& writer, std::string_view key, const std::vector<std::string>& registers) {
    writer.PropertyName(key);
    writer.StartArray();
    for (const std::string& name : registers) writer.String(name);
    writer.EndArray();
}

// Writes all fifteen members under the same names Contract reads, in a fixed order, so equal
// contracts always give the same text and thus the same content digest.
void WriteContract(JsonWriter& writer, const RuntimeNativeContractDto& dto) {
    writer.StartObject();
    const auto number = [&writer](std::string_view key, uint32_t value) {
        writer.PropertyName(key);
        writer.Number(value);
    };
    const auto boolean = [&writer](std::string_view key, bool value) {
        writer.PropertyName(key);
        writer.Bool(value);
    };
    number("gprReadBeforeWriteMask", dto.GprReadBeforeWriteMask);
    number("gprPossibleWriteMask", dto.GprPossibleWriteMask);
    number("gprReturnMask", dto.GprReturnMask);
    number("fprReadBeforeWriteMask", dto.FprReadBeforeWriteMask);
    number("fprPossibleWriteMask", dto.FprPossibleWriteMask);
    number("fprReturnMask", dto.FprReturnMask);
    number("crReadBeforeWriteMask", dto.CrReadBeforeWriteMask);
    number("crPossibleWriteMask", dto.CrPossibleWriteMask);
    boolean("readsXerBeforeWrite", dto.ReadsXerBeforeWrite);
    boolean("mayWriteXer", dto.MayWriteXer);
    boolean("readsCtrBeforeWrite", dto.ReadsCtrBeforeWrite);
    boolean("mayWriteCtr", dto.MayWriteCtr);
    boolean("readsLrBeforeWrite", dto.ReadsLrBeforeWrite);
    boolean("mayWriteLr", dto.MayWriteLr);
    number("boundaryFlags", dto.BoundaryFlags);
    writer.EndObject();
}

}  // namespace

// e.g. key "symbol" gives the message "'symbol' is null.".
void RuntimeNativeIndexFile::ThrowNull(std::string_view key) {
    throw FormatError("'" + std::string(key) + "' is null.");
}

// Always eight hex digits after "0x", e.g. 0x80003560 becomes "0x80003560", so addresses compare
// and sort the same as text.
std::string RuntimeNativeIndexFile::FormatAddress(uint32_t address) { return "0x" + FormatHex8(address); }

namespace {

// The digest of (relative path, SHA-256) lines, in ordinal order of the paths.
std::string DigestOfLines(std::vector<std::pair<std::string, std::string>> lines) {
    // Sorting by path makes the digest independent of the order files were enumerated; each line
    // is "<sha256>  <path>\n", e.g. "h1  a.cpp\nh2  b.h\n", and that whole text is hashed.
    std::sort(lines.begin(), lines.end(),
              [](const auto& a, const auto& b) { return CompareOrdinal(a.first, b.first) < 0; });
    std::string text;
    for (const auto& [relative, sha256] : lines) {
        text += sha256;
        text += "  ";
        text += relative;
        text += '\n';
    }
    return ChecksumUtilities::Sha256Hex(std::string_view(text));
}

}  // namespace

std::string RuntimeNativeIndexFile::ComputeSourceDigest(const std::filesystem::path& directory,
                                                        const std::optional<std::filesystem::path>& excluded,
                                                        const std::vector<std::string>& includedFiles) {
    // Paths are made relative to the absolute root, so the digest does not depend on where the
    // tree lives.
    const std::filesystem::path root = analysis::native::NativeSourceParsing::AbsolutePath(directory);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& path : analysis::native::NativeSourceParsing::EnumerateSourcePaths(root, excluded)) {
        std::string relative = path.lexically_relative(root).generic_string();
        // Any backslash left after generic_string becomes '/', so one tree gives the same relative
        // paths, and the same digest, on every platform.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        lines.emplace_back(std::move(relative), ChecksumUtilities::Sha256HexOfFile(path));
    }
    // Read where the build reads them: the path joined to the folder as text.
    for (const std::string& relative : includedFiles) {
        // The text is joined to the root and normalized, so "../x.h" names a file outside the
        // tree; the line keeps the relative text as given, and a path that is not a regular file
        // contributes "-", so its later appearance changes the digest.
        const std::filesystem::path path = (root / relative).lexically_normal();
        std::error_code error;
        lines.emplace_back(relative, std::filesystem::is_regular_file(path, error)
                                         ? ChecksumUtilities::Sha256HexOfFile(path)
                                         : std::string("-"));
    }
    return DigestOfLines(std::move(lines));
}

std::string RuntimeNativeIndexFile::ComputeSourceDigest(std::span<const analysis::native::NativeSourceFile> sources,
                                                        std::span<const analysis::native::NativeSourceFile> includedFiles) {
    std::vector<std::pair<std::string, std::string>> lines;
    // Sources and included files go into one list and are sorted together, as in the directory
    // overload.
    for (const auto list : {sources, includedFiles}) {
        for (const auto& file : list) lines.emplace_back(file.RelativePath, file.Sha256);
    }
    return DigestOfLines(std::move(lines));
}

// Copies the fields the file can hold, then checks the copy by converting it back: if the round
// trip differs from the contract, some field the file does not carry was set, e.g. a non-empty
// DirectCallTargets list, and writing stops with an InvalidOperationError instead of dropping it.
RuntimeNativeContractDto RuntimeNativeIndexFile::ToDto(uint32_t address, const GuestAbiContract& contract) {
    RuntimeNativeContractDto dto;
    dto.GprReadBeforeWriteMask = contract.GprReadBeforeWriteMask;
    dto.GprPossibleWriteMask = contract.GprPossibleWriteMask;
    dto.GprReturnMask = contract.GprReturnMask;
    dto.FprReadBeforeWriteMask = contract.FprReadBeforeWriteMask;
    dto.FprPossibleWriteMask = contract.FprPossibleWriteMask;
    dto.FprReturnMask = contract.FprReturnMask;
    dto.CrReadBeforeWriteMask = contract.CrReadBeforeWriteMask;
    dto.CrPossibleWriteMask = contract.CrPossibleWriteMask;
    dto.ReadsXerBeforeWrite = contract.ReadsXerBeforeWrite;
    dto.MayWriteXer = contract.MayWriteXer;
    dto.ReadsCtrBeforeWrite = contract.ReadsCtrBeforeWrite;
    dto.MayWriteCtr = contract.MayWriteCtr;
    dto.ReadsLrBeforeWrite = contract.ReadsLrBeforeWrite;
    dto.MayWriteLr = contract.MayWriteLr;
    dto.BoundaryFlags = static_cast<uint32_t>(contract.BoundaryFlags);
    // Call targets compare by content here: any empty list is as good as the shared one.
    GuestAbiContract compared = contract;
    if (!compared.DirectCallTargets || compared.DirectCallTargets->empty()) {
        compared.DirectCallTargets = GuestAbiContract::EmptyDirectCallTargets();
    }
    // The flag test also refuses unknown bits that a comparison through the enum type alone might
    // not catch, e.g. 0x10.
    if (!(FromDto(dto) == compared) || (dto.BoundaryFlags & ~kKnownBoundaryFlags) != 0) {
        throw InvalidOperationError("Native contract for " + FormatAddress(address) +
                                    " uses fields the native index does not serialize.");
    }
    return dto;
}

// Every field of GuestAbiContract not listed here keeps its default value; the flags are cast
// unchecked, the reader having limited them to 0xF.
GuestAbiContract RuntimeNativeIndexFile::FromDto(const RuntimeNativeContractDto& dto) {
    GuestAbiContract contract;
    contract.GprReadBeforeWriteMask = dto.GprReadBeforeWriteMask;
    contract.GprPossibleWriteMask = dto.GprPossibleWriteMask;
    contract.GprReturnMask = dto.GprReturnMask;
    contract.FprReadBeforeWriteMask = dto.FprReadBeforeWriteMask;
    contract.FprPossibleWriteMask = dto.FprPossibleWriteMask;
    contract.FprReturnMask = dto.FprReturnMask;
    contract.CrReadBeforeWriteMask = dto.CrReadBeforeWriteMask;
    contract.CrPossibleWriteMask = dto.CrPossibleWriteMask;
    contract.ReadsXerBeforeWrite = dto.ReadsXerBeforeWrite;
    contract.MayWriteXer = dto.MayWriteXer;
    contract.ReadsCtrBeforeWrite = dto.ReadsCtrBeforeWrite;
    contract.MayWriteCtr = dto.MayWriteCtr;
    contract.ReadsLrBeforeWrite = dto.ReadsLrBeforeWrite;
    contract.MayWriteLr = dto.MayWriteLr;
    contract.BoundaryFlags = static_cast<GuestCallBoundaryFlags>(dto.BoundaryFlags);
    return contract;
}

// A strict weak ordering over all five fields: e.g. two registrations at 0x80003560 of "F" in
// "a.cpp" order the one that is not a translated override first, then the one that does not
// exclude the base translation; identical registrations compare equal.
bool RuntimeNativeIndexFile::RegistrationPrecedes(const RuntimeNativeRegistration& a,
                                                  const RuntimeNativeRegistration& b) {
    if (a.Address != b.Address) return a.Address < b.Address;
    if (const int symbol = CompareOrdinal(a.Symbol, b.Symbol); symbol != 0) return symbol < 0;
    if (const int file = CompareOrdinal(a.SourceFile, b.SourceFile); file != 0) return file < 0;
    if (a.IsTranslatedOverride != b.IsTranslatedOverride) return !a.IsTranslatedOverride;
    return !a.ExcludesBaseTranslation && b.ExcludesBaseTranslation;
}

// Serialize writes "format" first, which WrittenFormat relies on; the content digest covers only
// the entries, so the source digest and included files can change without changing it.
std::string RuntimeNativeIndexFile::Serialize(const RuntimeNativeIndex& index, std::string_view sourceDigest) {
    JsonWriter writer(JsonWriterOptions{true, "\n"});
    writer.StartObject();
    writer.PropertyName("format");
    writer.String(Format);
    writer.PropertyName("formatVersion");
    writer.Number(static_cast<int32_t>(FormatVersion));
    writer.PropertyName("extractorVersion");
    writer.Number(static_cast<int32_t>(ExtractorVersion));
    writer.PropertyName("sourceDigest");
    writer.String(sourceDigest);
    WriteRegisters(writer, "includedFiles", index.IncludedFiles);
    writer.PropertyName("contentDigest");
    writer.String(ComputeContentDigest(index));
    WriteEntries(writer, index);
    writer.EndObject();
    // The file ends with a newline after the closing brace.
    return writer.Complete() + "\n";
}

// Uses default writer options, so the digest depends on the entries alone and not on the layout of
// the written file; WriteEntries sorts them, so reordering entries in the file by hand leaves the
// recomputed digest unchanged.
std::string RuntimeNativeIndexFile::ComputeContentDigest(const RuntimeNativeIndex& index) {
    JsonWriter writer;
    writer.StartObject();
    WriteEntries(writer, index);
    writer.EndObject();
    return ChecksumUtilities::Sha256Hex(std::string_view(writer.Complete()));
}

void RuntimeNativeIndexFile::WriteEntries(JsonWriter& writer, const RuntimeNativeIndex& index) {
    // The entries are copied before sorting, so the caller's index keeps its order.
    std::vector<RuntimeNativeRegistration> registrations = index.Registrations;
    std::stable_sort(registrations.begin(), registrations.end(), RegistrationPrecedes);
    std::vector<RuntimeNativeAbiEntry> abis = index.VoidStubAbis;
    // Stable by address only; the reader refuses two ABIs or two effects at one address, so ties
    // do not occur in a loaded index.
    std::stable_sort(abis.begin(), abis.end(), [](const auto& a, const auto& b) { return a.Address < b.Address; });
    std::vector<RuntimeNativeEffectEntry> effects = index.Effects;
    std::stable_sort(effects.begin(), effects.end(),
                     [](const auto& a, const auto& b) { return a.Address < b.Address; });

    writer.PropertyName("registrations");
    writer.StartArray();
    for (const RuntimeNativeRegistration& registration : registrations) {
        writer.StartObject();
        writer.PropertyName("address");
        writer.String(FormatAddress(registration.Address));
        writer.PropertyName("symbol");
        writer.String(registration.Symbol);
        writer.PropertyName("sourceFile");
        writer.String(registration.SourceFile);
        writer.PropertyName("isTranslatedOverride");
        writer.Bool(registration.IsTranslatedOverride);
        writer.PropertyName("excludesBaseTranslation");
        writer.Bool(registration.ExcludesBaseTranslation);
        writer.EndObject();
    }
    writer.EndArray();
    writer.PropertyName("voidStubAbis");
    writer.StartArray();
    for (const RuntimeNativeAbiEntry& abi : abis) {
        writer.StartObject();
        writer.PropertyName("address");
        writer.String(FormatAddress(abi.Address));
        WriteRegisters(writer, "argumentRegisters", abi.ArgumentRegisters);
        WriteRegisters(writer, "scalarFloatArgumentRegisters", abi.ScalarFloatArgumentRegisters);
        writer.EndObject();
    }
    writer.EndArray();
    writer.PropertyName("effects");
    writer.StartArray();
    for (const RuntimeNativeEffectEntry& effect : effects) {
        writer.StartObject();
        writer.PropertyName("address");
        writer.String(FormatAddress(effect.Address));
        writer.PropertyName("isPrecise");
        writer.Bool(effect.IsPrecise);
        writer.PropertyName("contract");
        // ToDto can throw here, so a contract the file cannot hold stops both Serialize and
        // ComputeContentDigest.
        WriteContract(writer, ToDto(effect.Address, effect.Contract));
        writer.EndObject();
    }
    writer.EndArray();
}

// Names a written index by the first two lines Serialize produces: "{" and the format member
// indented two spaces.
FileFormat RuntimeNativeIndexFile::WrittenFormat() {
    return FileFormat{"a native index", {{"{"}, {"  \"format\": \"" + std::string(Format) + "\","}}};
}

namespace {

// The file's text, or false with the reason (and an empty index) when it cannot be read.
bool ReadIndexText(const std::filesystem::path& path, std::string& bytes, RuntimeNativeIndex& index,
                   std::string& reason) {
    // Only Error exceptions become a reason; the index is cleared so a caller never keeps a
    // previous value after a failure.
    try {
        bytes = RegularFile::ReadAllText(path);
        return true;
    } catch (const Error& error) {
        index = {};
        reason = "unreadable: " + std::string(error.what());
        return false;
    }
}

}  // namespace

// With no expected digest the source digest is not checked at all.
bool RuntimeNativeIndexFile::TryLoad(const std::filesystem::path& path,
                                     const std::optional<std::string>& expectedDigest, RuntimeNativeIndex& index,
                                     std::string& reason) {
    std::string bytes;
    return ReadIndexText(path, bytes, index, reason) && TryParse(bytes, path.string(), expectedDigest, index, reason);
}

// The expected digest is computed by the callback from the included list stored in the file
// itself, since which outside files count is known only from the index.
bool RuntimeNativeIndexFile::TryLoad(const std::filesystem::path& path, const DigestOfIncludedFiles& expectedDigest,
                                     RuntimeNativeIndex& index, std::string& reason) {
    std::string bytes;
    std::optional<std::string> contentDigest;
    return ReadIndexText(path, bytes, index, reason) &&
           Parse(bytes, path.string(), &expectedDigest, index, reason, contentDigest);
}

bool RuntimeNativeIndexFile::TryParse(std::string_view bytes, std::string_view path,
                                      const std::optional<std::string>& expectedDigest, RuntimeNativeIndex& index,
                                      std::string& reason) {
    std::optional<std::string> contentDigest;
    if (!expectedDigest) return Parse(bytes, path, nullptr, index, reason, contentDigest);
    // Wraps the fixed digest in a callback that ignores the included list, so both overloads share
    // one Parse path.
    const DigestOfIncludedFiles fixed = [&expectedDigest](const std::vector<std::string>&) { return *expectedDigest; };
    return Parse(bytes, path, &fixed, index, reason, contentDigest);
}

// Checks no source digest; returns nullopt when the file cannot be read or used, and also when it
// carries no content digest.
std::optional<std::string> RuntimeNativeIndexFile::TryReadContentDigest(const std::filesystem::path& path) {
    std::string bytes;
    RuntimeNativeIndex index;
    std::string reason;
    std::optional<std::string> contentDigest;
    const bool loaded =
        ReadIndexText(path, bytes, index, reason) && Parse(bytes, path.string(), nullptr, index, reason, contentDigest);
    return loaded ? contentDigest : std::nullopt;
}

// Checks in order: format, format version, extractor version, structure, source digest, deferred
// conversion errors, content digest. The first failing check sets `reason` and returns false; e.g.
// a file of another format version returns "format version differs" without its entries being
// read.
bool RuntimeNativeIndexFile::Parse(std::string_view bytes, std::string_view path,
                                   const DigestOfIncludedFiles* expectedDigest, RuntimeNativeIndex& index,
                                   std::string& reason, std::optional<std::string>& contentDigest) {
    // Outputs are reset first, so every failure path leaves an empty index and no content digest.
    index = {};
    contentDigest.reset();
    const auto failed = [&reason](std::string text) {
        reason = std::move(text);
        return false;
    };
    try {
        const Json root = JsonReader::Parse(bytes, "");
        // A root that is not an object is treated like a missing format member.
        const auto format = root.is_object() ? root.find("format") : root.end();
        if (format == root.end() || !format->is_string() || format->get_ref<const std::string&>() != Format) {
            return failed("not a runtime native index");
        }
        // Versions are checked before the entries, because a file of another version may hold
        // members RequireOnly would refuse, and it should be reported as another version rather
        // than unreadable.
        if (CheckVersion(root, "formatVersion", FormatVersion) != VersionCheck::Matches) {
            return failed("format version differs");
        }
        if (CheckVersion(root, "extractorVersion", ExtractorVersion) != VersionCheck::Matches) {
            return failed("extractor version differs");
        }
        // Structure and types are checked before the digest, the members' content (addresses,
        // required members) after it: a stale index is reported as stale even when one of its
        // entries would not convert.
        std::optional<std::string> digest;
        std::optional<std::string> storedContent;
        std::optional<std::vector<std::string>> included;
        RuntimeNativeIndex loaded;
        // Only FormatError, the error of a missing member, is held back; other errors from
        // Document leave at once.
        std::exception_ptr conversion;
        try {
            loaded = StrictReader::Document(root, digest, storedContent, included, path);
        } catch (const FormatError&) {
            conversion = std::current_exception();
        }
        if (expectedDigest != nullptr) {
            // A file without an included list gives the callback an empty list; a missing source
            // digest counts as changed sources.
            const std::string expected = (*expectedDigest)(included ? *included : std::vector<std::string>{});
            // Hex digests are compared ignoring case, so "AB12" and "ab12" match.
            if (!digest || !EqualsOrdinalIgnoreCase(*digest, expected)) return failed("native sources changed");
        }
        // The held-back missing-member error surfaces only once the sources match, and the outer
        // handler turns it into "unreadable: ...".
        if (conversion) std::rethrow_exception(conversion);
        // The build compares the recorded content digest with the translation's without reading
        // the entries: one that does not describe them (a hand edit) makes the file unusable. A file
        // without one still loads (an index of an earlier kavrel has another format version, and
        // was refused above).
        if (storedContent) {
            // Recomputed from the loaded entries, which WriteEntries sorts again, so only content,
            // not order, is compared.
            const std::string computed = ComputeContentDigest(loaded);
            if (!EqualsOrdinalIgnoreCase(*storedContent, computed)) return failed("content digest differs");
            // The returned digest is the computed text, so callers get one spelling even when the
            // stored one differed only in case.
            storedContent = computed;
        }
        index = std::move(loaded);
        contentDigest = std::move(storedContent);
        reason.clear();
        return true;
    } catch (const Error& error) {
        index = {};
        return failed("unreadable: " + std::string(error.what()));
    }
}

}  // namespace kavrel::core::output
