// The build-shard emitter's inputs: options, the runtime's native overrides, the per-function
// records with their compile-cost weights, the call traits, and the order of the steps.

#include "core/output/TranslatedBuildShardEmitter.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/Checked.h"
#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/Regex.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/MessageExcerpt.h"
#include "core/codegen/GeneratedMarkers.h"
#include "core/codegen/HostReservedSymbols.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/Interruption.h"
#include "core/output/OutputCommit.h"
#include "core/output/OutputLock.h"
#include "core/output/OutputPaths.h"
#include "core/output/RuntimeNativeIndexBuilder.h"
#include "core/output/RuntimeNativeIndexFile.h"

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;
using Emitter = TranslatedBuildShardEmitter;

[[noreturn]] void ThrowStaleFile(const fs::path& path) {
    throw InvalidDataError("Function file '" + path.string() +
                           "' does not match the translation metadata (size or SHA-256 differs); run the "
                           "translation again.");
}

void VerifyText(const fs::path& path, std::string_view text, std::int64_t size, std::string_view sha256) {
    if (std::cmp_not_equal(text.size(), size) || !EqualsOrdinalIgnoreCase(ChecksumUtilities::Sha256Hex(text), sha256)) {
        ThrowStaleFile(path);
    }
}

// What lies at a function file's path when it is not a regular file ("a FIFO, not a regular
// file"), as translate-recursive names it; the advice for it starts by removing it, which the
// translation would refuse to replace.
std::string NotAFunctionFile(const fs::path& path, const fs::path& metadataPath) {
    const std::string what = OutputPaths::NotARegularFile(path);
    if (what.empty()) return {};
    return "Function file '" + path.string() + "' that the translation metadata '" + metadataPath.string() +
           "' lists is " + what + "; remove it, then run kavrel translate-recursive with --output-metadata '" +
           metadataPath.string() + "', then kavrel emit-build-shards.";
}

// A function file beside the source bundle must hold the bundle's text (whose size and digest
// match the metadata): compared byte for byte, which is cheaper than hashing it again.
void VerifyFileBesideBundle(const fs::path& path, std::string_view text, const fs::path& metadataPath) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return;
    if (const std::string refused = NotAFunctionFile(path, metadataPath); !refused.empty()) throw IoError(refused);
    const auto size = fs::file_size(path, error);
    if (error || size != text.size() || RegularFile::ReadAllText(path) != text) ThrowStaleFile(path);
}

// A function file the metadata lists and the folder lacks: removed by hand, or the metadata is of
// another translation. Said as the build's guard says it, with what to run; something else in its
// place (a FIFO, a folder) is named, and never opened.
void RequireFunctionFile(const fs::path& path, const fs::path& metadataPath) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) return;
    if (const std::string refused = NotAFunctionFile(path, metadataPath); !refused.empty()) throw IoError(refused);
    throw FileNotFoundError("Function file '" + path.string() + "' that the translation metadata '" +
                            metadataPath.string() + "' lists does not exist; run kavrel translate-recursive with "
                            "--output-metadata '" + metadataPath.string() + "', then kavrel emit-build-shards.");
}

// The text of a function file, which must still have the size and SHA-256 the metadata records: a
// file that a failed or concurrent translation rewrote would give shard names and registrations
// from stale facts.
std::string ReadVerifiedFile(const fs::path& path, const fs::path& metadataPath, std::int64_t size,
                             std::string_view sha256) {
    RequireFunctionFile(path, metadataPath);
    std::error_code error;
    const auto actualSize = fs::file_size(path, error);
    if (error || std::cmp_not_equal(actualSize, size)) ThrowStaleFile(path);
    std::string text = RegularFile::ReadAllText(path);
    VerifyText(path, text, size, sha256);
    return text;
}

std::string EntryText(std::uint32_t entryPoint) { return "0x" + FormatHex8(entryPoint); }

std::string AddressList(const std::vector<std::uint32_t>& addresses) {
    std::string text;
    for (const std::uint32_t address : addresses) text += (text.empty() ? "" : ", ") + EntryText(address);
    return text.empty() ? "none" : text;
}

// A metadata entry that contradicts itself or its function's text: a damaged or hand-edited file.
// The build would register, call or name the function from the wrong facts.
[[noreturn]] void ThrowEntryError(std::uint32_t entryPoint, const fs::path& metadataPath, const std::string& detail) {
    throw InvalidDataError("Function " + EntryText(entryPoint) + " in '" + metadataPath.string() + "': " + detail +
                           "; run the translation again.");
}

// The address of a name in the default form "func_" + eight hexadecimal digits, which kavrel gives
// a function without a name of its own; other names (from a function map) carry no address.
std::optional<std::uint32_t> DefaultNameAddress(std::string_view name) {
    constexpr std::string_view Prefix = "func_";
    if (name.size() != Prefix.size() + 8 || !name.starts_with(Prefix)) return std::nullopt;
    const std::string_view digits = name.substr(Prefix.size());
    if (!BaseTranslationOutputMetadataFile::IsHexadecimal(digits)) return std::nullopt;
    return ParseHexUInt32(digits);
}

// What an entry says about itself without its text: the digest as the translator writes it, names
// in the default form that name the entry's own address, masks of the non-volatile FPRs only,
// label addresses above the entry, each where an instruction starts (a multiple of 4).
void CheckEntry(const BaseTranslationFunctionMetadata& entry, const fs::path& metadataPath) {
    const std::uint32_t address = entry.EntryPoint;
    // The digest names the shard and registration files: a change of case alone would rename them.
    if (std::any_of(entry.Sha256.begin(), entry.Sha256.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
        ThrowEntryError(address, metadataPath,
                        "SHA-256 '" + MessageExcerpt(entry.Sha256, 80) + "' is not in lower-case hexadecimal");
    }
    const std::string_view path = entry.RelativePath;
    const std::string_view fileName = path.substr(path.find_last_of('/') + 1);
    const std::string_view stem = fileName.substr(0, fileName.size() - std::min<std::size_t>(fileName.size(), 4));
    if (const auto named = DefaultNameAddress(stem); named && *named != address) {
        ThrowEntryError(address, metadataPath, "path '" + MessageExcerpt(path, 200) + "' names another address");
    }
    for (std::size_t i = 0; i < entry.LocalLabelAddresses.size(); ++i) {
        const std::uint32_t label = entry.LocalLabelAddresses[i];
        if (label <= address || (i > 0 && label <= entry.LocalLabelAddresses[i - 1])) {
            ThrowEntryError(address, metadataPath,
                            "local label address " + EntryText(label) +
                                " is not above the entry and the labels before it");
        }
        if (label % 4 != 0) {
            ThrowEntryError(address, metadataPath,
                            "local label address " + EntryText(label) + " is not a multiple of 4, where no "
                            "instruction starts");
        }
    }
    if (!entry.Build) return;
    const BaseTranslationFunctionBuildMetadata& build = *entry.Build;
    TranslatedBuildShardEmitter::RequireIdentifier(
        build.Symbol, "function " + EntryText(address) + " in '" + metadataPath.string() + "'", true);
    if (const auto named = DefaultNameAddress(build.Symbol); named && *named != address) {
        ThrowEntryError(address, metadataPath,
                        "symbol '" + MessageExcerpt(build.Symbol, 200) + "' names another address");
    }
    // Bit n stands for fn; only f14-f31 are non-volatile.
    constexpr std::uint32_t VolatileFprs = 0x00003FFFu;
    const std::string mask = "0x" + FormatHex8(build.NonvolatileFprWriteMask);
    if ((build.NonvolatileFprWriteMask & VolatileFprs) != 0) {
        ThrowEntryError(address, metadataPath, "non-volatile FPR write mask " + mask + " names volatile FPRs");
    }
    // The translator marks a function preserving exactly when it writes none of them.
    if (build.PreservesNonvolatileFprs != (build.NonvolatileFprWriteMask == 0)) {
        ThrowEntryError(address, metadataPath,
                        std::string(build.PreservesNonvolatileFprs ? "non-volatile FPRs marked preserved"
                                                                   : "non-volatile FPRs marked not preserved") +
                            " with the write mask " + mask);
    }
    if (build.EstimatedIrInstructions < 0) {
        ThrowEntryError(address, metadataPath,
                        "estimated IR instruction count " + std::to_string(build.EstimatedIrInstructions) +
                            " is negative");
    }
}

// The line of `source` that begins with `prefix`, without its line end; nothing when there is none.
std::optional<std::string_view> MarkerLine(std::string_view source, std::string_view prefix) {
    for (std::size_t at = source.find(prefix); at != std::string_view::npos; at = source.find(prefix, at + 1)) {
        if (at != 0 && source[at - 1] != '\n') continue;
        const std::size_t end = source.find_first_of("\r\n", at);
        return source.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    }
    return std::nullopt;
}

// The build facts of an entry against the text they were taken from (whose size and digest match
// the entry): the registration line, the calls and the guest-ABI marker the translator wrote.
void CheckBuildAgainstText(const BaseTranslationFunctionMetadata& entry, std::string_view source,
                           const std::string& sourceName, const fs::path& metadataPath) {
    const BaseTranslationFunctionBuildMetadata& build = *entry.Build;
    const auto mismatch = [&](const std::string& detail) {
        ThrowEntryError(entry.EntryPoint, metadataPath, detail + " in '" + sourceName + "'");
    };
    // No registration line can begin before the first occurrence of its prefix.
    constexpr std::string_view RegistrationPrefix = "// RECOMP_REGISTRATION base ";
    const std::size_t at = source.find(RegistrationPrefix);
    const codegen::BaseRegistration registration = codegen::GeneratedMarkers::ReadBaseRegistration(
        at == std::string_view::npos ? std::string_view() : source.substr(at), sourceName);
    if (registration.EntryPoint != entry.EntryPoint) {
        mismatch("the entry point does not match the registration line's " + EntryText(registration.EntryPoint));
    }
    if (registration.Symbol != build.Symbol) {
        mismatch("symbol '" + MessageExcerpt(build.Symbol, 200) + "' does not match the registration line's '" +
                 registration.Symbol + "'");
    }
    if (registration.PreservesNonvolatileFprs != build.PreservesNonvolatileFprs ||
        registration.NonvolatileFprWriteMask != build.NonvolatileFprWriteMask) {
        mismatch("non-volatile FPR write mask 0x" + FormatHex8(build.NonvolatileFprWriteMask) +
                 " does not match the registration line's 0x" + FormatHex8(registration.NonvolatileFprWriteMask) +
                 (registration.PreservesNonvolatileFprs ? " (preserved)" : " (not preserved)"));
    }
    const std::vector<std::uint32_t> calls = TranslatedBuildShardEmitter::ScanDirectCalls(source);
    const std::set<std::uint32_t> distinct(build.DirectCallDependencies.begin(), build.DirectCallDependencies.end());
    const std::vector<std::uint32_t> listed(distinct.begin(), distinct.end());
    if (listed != calls) {
        mismatch("direct call dependencies " + MessageExcerpt(AddressList(listed), 200) +
                 " do not match the direct calls " + MessageExcerpt(AddressList(calls), 200));
    }
    if (build.GuestAbiComment) {
        const auto marker = MarkerLine(source, "// RECOMP_GUEST_ABI ");
        if (!marker || marker->substr(3) != *build.GuestAbiComment) {
            mismatch("the guest-ABI comment does not match the marker line");
        }
    }
}

// The state-free functions a generated text calls by name, and those it defines. A caller declares
// the state-free forms of its callees (and their call-site variants) at its head and calls them
// behind a test that the callee is available; an unoptimised build keeps those calls even where
// the test fails, so each needs a definition in some listed text (the callee's own, or, for a
// callee the runtime replaces, the stand-in the graph writes from it). The dispatching calls
// (InvokeDirectCpu) need none: they find their target at run time, as they must for a callee whose
// translation was skipped, and the graph lowers one to a direct call only where it knows the
// target's symbol. A callee declared by name with the context ("void name(CpuContext* ctx)") is
// the form of a named call target, which lifted guest code never has.
struct StateFreeLinks {
    std::vector<std::string> Called;
    std::vector<std::string> Defined;
};

bool IsIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "<type> <symbol>(" at the start of `rest`: the symbol, or nothing.
std::string_view DeclaredSymbol(std::string_view rest) {
    const std::size_t space = rest.find(' ');
    const std::size_t open = rest.find('(');
    if (space == std::string_view::npos || open == std::string_view::npos || open < space) return {};
    const std::string_view symbol = rest.substr(space + 1, open - space - 1);
    return TranslatedBuildShardEmitter::IsIdentifier(symbol) ? symbol : std::string_view();
}

// True when `symbol(` occurs in `text` from `from` on as a name of its own.
bool CallsByName(std::string_view text, std::string_view symbol, std::size_t from) {
    const std::string call = std::string(symbol) + "(";
    for (std::size_t at = text.find(call, from); at != std::string_view::npos; at = text.find(call, at + 1)) {
        if (at == 0 || !IsIdentifierCharacter(text[at - 1])) return true;
    }
    return false;
}

StateFreeLinks ScanStateFreeLinks(std::string_view text) {
    // Every declaration and definition the emitter writes starts a line with the linkage. Its
    // quote is rare in generated C++, so the scan goes from quote to quote.
    constexpr std::string_view Linkage = "extern \"C\" ";
    constexpr std::size_t QuoteAt = 7;
    constexpr std::string_view ContextParameter = "(CpuContext* ctx);";
    StateFreeLinks links;
    for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', quote + 1)) {
        if (quote < QuoteAt || text.compare(quote - QuoteAt, Linkage.size(), Linkage) != 0) continue;
        const std::size_t start = quote - QuoteAt;
        quote += 2;  // the closing quote: the search goes on after it
        if (start != 0 && text[start - 1] != '\n') continue;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view rest = line.substr(Linkage.size());
        if (rest.starts_with("ZUL_PPC_NO_INLINE ") || rest.starts_with("ZUL_PPC_ALWAYS_INLINE_BODY ")) {
            rest.remove_prefix(rest.find(' ') + 1);
            if (const std::string_view symbol = DeclaredSymbol(rest); !symbol.empty()) {
                links.Defined.emplace_back(symbol);
            }
        } else if (line.ends_with(");") && !line.ends_with(ContextParameter)) {
            const std::string_view symbol = DeclaredSymbol(rest);
            if (!symbol.empty() && CallsByName(text, symbol, end)) links.Called.emplace_back(symbol);
        }
    }
    return links;
}

// The same relative path, written either way the file system reads it.
bool SamePath(std::string_view a, std::string_view b) {
    return a == b || fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

}  // namespace

bool TranslatedBuildShardEmitter::IsIdentifier(std::string_view symbol) noexcept {
    if (symbol.empty()) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(symbol.front())) return false;
    return std::all_of(symbol.begin(), symbol.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

void TranslatedBuildShardEmitter::RequireIdentifier(std::string_view symbol, std::string_view what,
                                                    bool refuseReserved) {
    // The emitter never names a function after a keyword or a host symbol (it uses the address
    // name instead), so such a name in the metadata is damage, and would not compile or link.
    if (!IsIdentifier(symbol) || (refuseReserved && codegen::HostReservedSymbols::IsReserved(symbol))) {
        throw InvalidDataError("Invalid C++ symbol '" + MessageExcerpt(symbol, 200) + "' for " + std::string(what) +
                               ".");
    }
}

void TranslatedBuildShardEmitter::ValidateOptions(const TranslatedBuildShardOptions& options) {
    std::error_code error;
    // Something else in its place (a FIFO, a folder) is named, and never opened.
    if (const std::string what = OutputPaths::NotARegularFile(options.BaseMetadataPath); !what.empty()) {
        throw IoError("Translation metadata '" + options.BaseMetadataPath.string() + "' is " + what +
                      "; remove it, then run kavrel translate-recursive with --output-metadata '" +
                      options.BaseMetadataPath.string() + "', then kavrel emit-build-shards.");
    }
    if (!fs::is_regular_file(options.BaseMetadataPath, error)) {
        throw FileNotFoundError("Required shard input is missing. File name: '" + options.BaseMetadataPath.string() +
                                "'; translate-recursive writes it with --output-metadata, and --base-metadata names "
                                "it where it lies elsewhere.");
    }
    if (!fs::is_directory(options.BaseFunctionsDirectory, error)) {
        throw DirectoryNotFoundError(options.BaseFunctionsDirectory.string() +
                                     ": no such folder; it holds the function files of translate-recursive's "
                                     "--outdir, and --base-functions-dir names it where it lies elsewhere.");
    }
    if (options.NativeIndex == nullptr && !fs::is_directory(options.NativeSourceDirectory, error)) {
        throw DirectoryNotFoundError(options.NativeSourceDirectory.string());
    }
    if (options.BaseShardCount < 1 || options.RegistrationShardCount < 1) {
        throw ArgumentOutOfRangeError("Shard counts must be positive. (Parameter 'options')");
    }
}

std::optional<fs::path> TranslatedBuildShardEmitter::BundlePathOf(const BaseTranslationOutputMetadata& metadata,
                                                                   const fs::path& metadataPath) {
    if (!metadata.SourceBundlePath || IsNullOrWhiteSpace(*metadata.SourceBundlePath)) return std::nullopt;
    fs::path bundlePath(*metadata.SourceBundlePath);
    if (!bundlePath.is_absolute()) bundlePath = fs::absolute(metadataPath).lexically_normal().parent_path() / bundlePath;
    return bundlePath.lexically_normal();
}

TranslatedBuildShardEmitter::NativeOverrideSets TranslatedBuildShardEmitter::ReadNativeOverrides(
    const analysis::native::RuntimeNativeIndex& index) {
    NativeOverrideSets sets;
    for (const auto& registration : index.Registrations) {
        sets.Winners.insert(registration.Address);
        if (registration.ExcludesBaseTranslation) sets.TranslationExclusions.insert(registration.Address);
        if (registration.IsTranslatedOverride && !sets.RawTranslatedOverrides.contains(registration.Address)) {
            RequireIdentifier(registration.Symbol,
                              "the translated override at " + EntryText(registration.Address) +
                                  " in the runtime native index",
                              false);
            sets.RawTranslatedOverrides.emplace(registration.Address,
                                                RawTranslatedOverride{registration.Symbol, false, 0xFFFFFFFFu});
        }
    }
    return sets;
}

std::vector<std::uint32_t> TranslatedBuildShardEmitter::ScanDirectCalls(std::string_view source) {
    static const Regex pattern("InvokeDirectCpu<0x(?<address>[0-9A-Fa-f]{8})u>\\s*\\(\\s*ctx\\s*\\)");
    std::set<std::uint32_t> addresses;
    for (const RegexMatch& match : pattern.Matches(source)) {
        addresses.insert(ParseHexUInt32(match.Group("address").Value()));
    }
    return {addresses.begin(), addresses.end()};
}

TranslatedBuildShardEmitter::FunctionRecord TranslatedBuildShardEmitter::CreateRecord(
    std::uint32_t entryPoint, std::string symbol, fs::path sourcePath, std::string sha256, std::int64_t size,
    bool preservesNonvolatileFprs, std::uint32_t nonvolatileFprWriteMask, std::optional<std::string> source,
    const std::vector<std::uint32_t>* dependencies, std::optional<std::int32_t> estimatedIrInstructions) {
    FunctionRecord record;
    record.EntryPoint = entryPoint;
    record.Symbol = symbol;
    record.RegistrationName = std::move(symbol);
    record.SourcePath = std::move(sourcePath);
    record.Sha256 = std::move(sha256);
    record.Size = size;
    record.PreservesNonvolatileFprs = preservesNonvolatileFprs;
    record.NonvolatileFprWriteMask = nonvolatileFprWriteMask;
    if (dependencies != nullptr) {
        std::set<std::uint32_t> distinct(dependencies->begin(), dependencies->end());
        record.DirectCallDependencies.assign(distinct.begin(), distinct.end());
    } else {
        if (!source) throw ArgumentNullError("Value cannot be null. (Parameter 'source')");
        record.DirectCallDependencies = ScanDirectCalls(*source);
    }
    std::int64_t estimate = 0;
    if (estimatedIrInstructions) {
        estimate = *estimatedIrInstructions;
    } else {
        if (!source) throw ArgumentNullError("Value cannot be null. (Parameter 'source')");
        estimate = std::count(source->begin(), source->end(), ';');
    }
    std::int64_t near = 0;
    for (const std::uint32_t dependency : record.DirectCallDependencies) {
        if ((dependency >> 16) == (entryPoint >> 16)) ++near;
    }
    const auto dependencyCount = static_cast<std::int64_t>(record.DirectCallDependencies.size());
    std::int64_t weight = CheckedAdd<std::int64_t>(size, CheckedMultiply<std::int64_t>(std::max<std::int64_t>(1, estimate), 24));
    weight = CheckedAdd<std::int64_t>(weight, CheckedMultiply<std::int64_t>(dependencyCount, 96));
    weight = CheckedSubtract<std::int64_t>(weight, CheckedMultiply<std::int64_t>(near, 16));
    record.CompileCostWeight = std::max<std::int64_t>(1, weight);
    record.Source = std::move(source);
    return record;
}

std::vector<TranslatedBuildShardEmitter::FunctionRecord> TranslatedBuildShardEmitter::ReadBaseFunctions(
    const BaseTranslationOutputMetadata& metadata, const fs::path& metadataPath, const fs::path& functionsDirectory,
    const TranslationSourceBundle* bundle, const fs::path& bundlePath) {
    const fs::path directory = fs::absolute(functionsDirectory).lexically_normal();
    std::vector<const BaseTranslationFunctionMetadata*> entries;
    entries.reserve(metadata.Functions.size());
    for (const auto& entry : metadata.Functions) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->EntryPoint < b->EntryPoint; });

    // Both files, for the messages of a bundle that disagrees with the metadata.
    const std::string pair = " (bundle '" + bundlePath.string() + "', metadata '" + metadataPath.string() + "')";
    std::unordered_map<std::string, std::uint32_t> symbols;
    std::vector<FunctionRecord> records;
    records.reserve(entries.size());
    // The state-free functions the texts define, and those each text calls (by record).
    std::unordered_set<std::string> defined;
    std::vector<std::pair<std::size_t, std::string>> called;
    const auto scan = [&](std::string_view text) {
        StateFreeLinks links = ScanStateFreeLinks(text);
        for (std::string& symbol : links.Defined) defined.insert(std::move(symbol));
        for (std::string& symbol : links.Called) called.emplace_back(records.size(), std::move(symbol));
    };
    for (const BaseTranslationFunctionMetadata* entry : entries) {
        const fs::path sourcePath = (directory / fs::path(entry->RelativePath).make_preferred()).lexically_normal();
        std::optional<std::string> source;
        // Where messages say the text came from: the function file, or the bundle and its entry.
        std::string sourceName = sourcePath.string();
        CheckEntry(*entry, metadataPath);
        if (bundle != nullptr) {
            const TranslationSourceBundleEntry* found = bundle->Find(entry->EntryPoint);
            if (found == nullptr) {
                throw InvalidDataError("Source bundle is missing base function " + EntryText(entry->EntryPoint) + pair +
                                       ".");
            }
            std::int64_t length = found->SourceByteLength;
            std::string digest;
            if (found->Sha256) {
                digest = *found->Sha256;
            } else {
                length = static_cast<std::int64_t>(found->Source.size());
                digest = ChecksumUtilities::Sha256Hex(found->Source);
            }
            if (length != entry->Size || !EqualsOrdinalIgnoreCase(digest, entry->Sha256)) {
                throw InvalidDataError("Source bundle metadata mismatch for " + EntryText(entry->EntryPoint) + pair +
                                       ".");
            }
            if (!SamePath(found->VirtualPath, entry->RelativePath)) {
                throw InvalidDataError("Source bundle path mismatch for " + EntryText(entry->EntryPoint) + ": '" +
                                       MessageExcerpt(found->VirtualPath, 200) + "' in the bundle, '" +
                                       MessageExcerpt(entry->RelativePath, 200) + "' in the metadata" + pair + ".");
            }
            // The bundle's text is built; a function file beside it that was edited would otherwise
            // be ignored without a word.
            VerifyFileBesideBundle(sourcePath, found->Source, metadataPath);
            source = found->Source;
            sourceName = bundlePath.string() + "' entry '" + MessageExcerpt(found->VirtualPath, 200);
            if (entry->Build) CheckBuildAgainstText(*entry, *source, sourceName, metadataPath);
            scan(*source);
        } else if (entry->Build) {
            // Read to be checked, not kept: the shard writer reads it again when it is needed.
            const std::string text = ReadVerifiedFile(sourcePath, metadataPath, entry->Size, entry->Sha256);
            CheckBuildAgainstText(*entry, text, sourceName, metadataPath);
            scan(text);
        } else {
            RequireFunctionFile(sourcePath, metadataPath);
            source = RegularFile::ReadAllText(sourcePath);
            VerifyText(sourcePath, *source, entry->Size, entry->Sha256);
            scan(*source);
        }

        std::string symbol;
        bool preserves = false;
        std::uint32_t mask = 0;
        if (entry->Build) {
            symbol = entry->Build->Symbol;
            preserves = entry->Build->PreservesNonvolatileFprs;
            mask = entry->Build->NonvolatileFprWriteMask;
        } else {
            const codegen::BaseRegistration registration =
                codegen::GeneratedMarkers::ReadBaseRegistration(*source, sourceName);
            if (registration.EntryPoint != entry->EntryPoint) {
                throw InvalidDataError("Base registration address mismatch in '" + sourceName + "'.");
            }
            symbol = registration.Symbol;
            preserves = registration.PreservesNonvolatileFprs;
            mask = registration.NonvolatileFprWriteMask;
        }
        RequireIdentifier(symbol, "function " + EntryText(entry->EntryPoint) + " in '" + metadataPath.string() + "'",
                          true);
        // One symbol for two addresses would register one function's body under the other's address.
        if (const auto [other, inserted] = symbols.emplace(symbol, entry->EntryPoint); !inserted) {
            throw InvalidDataError("Duplicate C++ symbol '" + symbol + "' for functions " + EntryText(other->second) +
                                   " and " + EntryText(entry->EntryPoint) + " in '" + metadataPath.string() + "'.");
        }
        records.push_back(CreateRecord(
            entry->EntryPoint, std::move(symbol), sourcePath, entry->Sha256, entry->Size, preserves, mask,
            std::move(source), entry->Build ? &entry->Build->DirectCallDependencies : nullptr,
            entry->Build ? std::optional<std::int32_t>(entry->Build->EstimatedIrInstructions) : std::nullopt));
        records.back().SourceName = std::move(sourceName);
    }
    // A function whose entry was removed from the metadata would leave its callers' direct calls
    // of its state-free forms undefined: the build would fail only when it links.
    for (const auto& [index, symbol] : called) {
        if (defined.contains(symbol)) continue;
        const FunctionRecord& caller = records[index];
        ThrowEntryError(caller.EntryPoint, metadataPath,
                        "the state-free function '" + symbol + "' it calls in '" + caller.SourceName +
                            "' is defined by no function the metadata lists");
    }
    return records;
}

TranslatedBuildShardEmitter::TraitMap TranslatedBuildShardEmitter::BuildTraits(const std::vector<FunctionRecord>& active,
                                                                               const NativeOverrideSets& overrides) {
    TraitMap traits;
    for (const FunctionRecord& record : active) {
        if (overrides.Winners.contains(record.EntryPoint)) {
            traits[record.EntryPoint] = Trait{false, record.PreservesNonvolatileFprs, record.NonvolatileFprWriteMask,
                                              true, std::nullopt, "native"};
        } else {
            traits[record.EntryPoint] = Trait{true, record.PreservesNonvolatileFprs, record.NonvolatileFprWriteMask,
                                              false, record.Symbol, "base"};
        }
    }
    for (const auto& [address, raw] : overrides.RawTranslatedOverrides) {
        traits[address] =
            Trait{true, raw.PreservesNonvolatileFprs, raw.NonvolatileFprWriteMask, false, raw.Symbol, "base"};
    }
    return traits;
}

void TranslatedBuildShardEmitter::RequireTranslationIndex(const BaseTranslationOutputMetadata& metadata,
                                                          const fs::path& metadataPath,
                                                          const analysis::native::RuntimeNativeIndex& index,
                                                          const fs::path& indexFile) {
    const std::string run = "run kavrel translate-recursive with --output-metadata '" + metadataPath.string() +
                            "', then kavrel emit-build-shards.";
    if (!metadata.NativeIndexDigest) {
        throw InvalidDataError("Translation metadata '" + metadataPath.string() +
                               "' does not record the native index its translation was made with (an earlier "
                               "kavrel wrote it); " + run);
    }
    if (RuntimeNativeIndexFile::ComputeContentDigest(index) != *metadata.NativeIndexDigest) {
        throw InvalidDataError("Native index '" + indexFile.string() + "' is not the one the translation metadata '" +
                               metadataPath.string() +
                               "' was made with: a registration was added, removed or changed, or a function's "
                               "effects changed, since; " + run);
    }
}

TranslatedBuildShardEmitter::EmittedFrom TranslatedBuildShardEmitter::DescribeEmittedFrom(
    const fs::path& metadataPath, std::string metadataSha256, const fs::path& functionsDirectory,
    const std::vector<FunctionRecord>& records) {
    EmittedFrom from;
    from.MetadataPath = metadataPath;
    from.MetadataSha256 = std::move(metadataSha256);
    from.FunctionsDirectory = fs::absolute(functionsDirectory).lexically_normal();
    // A CMake list cannot hold these in one element: such a file is left to the folder's listing.
    const auto listable = [](std::string_view name) { return name.find_first_of(";[]") == std::string_view::npos; };
    std::set<std::string> listed;
    for (const FunctionRecord& record : records) {
        std::error_code error;
        // A source bundle's translation may have no function files; one beside it holds its text.
        if (!fs::exists(record.SourcePath, error)) continue;
        std::string name = record.SourcePath.lexically_relative(from.FunctionsDirectory).generic_string();
        if (!listable(name)) continue;
        listed.insert(name);
        from.FunctionFiles.emplace_back(std::move(name), record.Sha256);
    }
    std::sort(from.FunctionFiles.begin(), from.FunctionFiles.end());
    // Every entry the configure's "*.cpp" glob finds, whatever its kind.
    std::error_code error;
    for (fs::directory_iterator it(from.FunctionsDirectory, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".cpp") && !listed.contains(name)) from.OtherFiles.push_back(std::move(name));
    }
    if (error) {
        throw IoError("Could not list directory '" + from.FunctionsDirectory.string() + "': " + error.message());
    }
    std::sort(from.OtherFiles.begin(), from.OtherFiles.end());
    return from;
}

std::optional<TranslatedShardBalance> TranslatedBuildShardEmitter::MeasureBalance(const std::vector<ShardInfo>& shards) {
    if (shards.empty()) return std::nullopt;
    TranslatedShardBalance balance;
    balance.ShardCount = static_cast<std::int32_t>(shards.size());
    balance.MinCompileCostWeight = shards.front().CompileCostWeight;
    balance.MaxCompileCostWeight = shards.front().CompileCostWeight;
    for (const ShardInfo& shard : shards) {
        balance.MinCompileCostWeight = std::min(balance.MinCompileCostWeight, shard.CompileCostWeight);
        balance.MaxCompileCostWeight = std::max(balance.MaxCompileCostWeight, shard.CompileCostWeight);
        balance.TotalCompileCostWeight = CheckedAdd<std::int64_t>(balance.TotalCompileCostWeight, shard.CompileCostWeight);
    }
    return balance;
}

TranslatedBuildShardResult TranslatedBuildShardEmitter::Emit(const TranslatedBuildShardOptions& options,
                                                             const NativeIndexBuilder& buildIndex) {
    ValidateOptions(options);
    const fs::path outputDirectory(OutputPaths::Absolute(options.OutputDirectory));
    EnsureDirectory(outputDirectory);
    const OutputLock lock(outputDirectory);
    RemoveAbandonedTemporaries(outputDirectory);

    const fs::path metadataPath(OutputPaths::Absolute(options.BaseMetadataPath));
    // The digest "shards.cmake" records is that of the very bytes the graph is built from.
    std::shared_ptr<const BaseTranslationOutputMetadata> read = options.Metadata;
    std::string metadataSha256 = options.MetadataSha256;
    if (read == nullptr) {
        const std::string text = RegularFile::ReadAllText(metadataPath);
        read = std::make_shared<const BaseTranslationOutputMetadata>(
            BaseTranslationOutputMetadataFile::Parse(text, metadataPath.string()));
        metadataSha256 = ChecksumUtilities::Sha256Hex(text);
    } else if (metadataSha256.empty()) {
        metadataSha256 = ChecksumUtilities::Sha256HexOfFile(metadataPath);
    }
    const BaseTranslationOutputMetadata& metadata = *read;
    metadata.RequireReleaseEligible(options.BaseMetadataPath.string());

    std::optional<TranslationSourceBundle> bundle;
    fs::path bundlePath;
    if (const std::optional<fs::path> named = BundlePathOf(metadata, metadataPath)) {
        bundlePath = *named;
        bundle.emplace(TranslationSourceBundle::Read(bundlePath));
    }

    std::shared_ptr<const analysis::native::RuntimeNativeIndex> index = options.NativeIndex;
    if (index == nullptr) {
        index = std::make_shared<const analysis::native::RuntimeNativeIndex>(
            buildIndex ? buildIndex(options.NativeSourceDirectory)
                       : RuntimeNativeIndexBuilder::Build(options.NativeSourceDirectory));
    }
    std::optional<fs::path> indexFile;
    if (options.NativeIndexFile) {
        indexFile = fs::path(OutputPaths::Absolute(*options.NativeIndexFile));
        RequireTranslationIndex(metadata, metadataPath, *index, *indexFile);
    }
    const NativeOverrideSets overrides = ReadNativeOverrides(*index);

    std::vector<FunctionRecord> records =
        ReadBaseFunctions(metadata, metadataPath, options.BaseFunctionsDirectory, bundle ? &*bundle : nullptr, bundlePath);
    std::vector<FunctionRecord> active;
    active.reserve(records.size());
    for (FunctionRecord& record : records) {
        record.ExcludedFromBase = overrides.TranslationExclusions.contains(record.EntryPoint);
        if (!record.ExcludedFromBase) active.push_back(record);
    }

    const TraitMap traits = BuildTraits(active, overrides);
    // From the first file of the graph to the CMake fragment, every write can be undone.
    OutputCommit commit;
    const std::optional<ShardBoundaryResolution> resolution =
        ResolveBaseCommonBoundaries(outputDirectory, active, options.BaseShardCount, &commit);
    const std::vector<ShardInfo> shards = WriteFunctionShards(
        outputDirectory, BaseCommonPartition, active, options.BaseShardCount, traits, BaseCommonTraitLabel,
        resolution ? std::optional(resolution->Table) : std::nullopt, &commit);
    std::vector<fs::path> sources = WriteRegistrationShards(outputDirectory, BaseProfile, active, traits,
                                                            options.RegistrationShardCount, &commit);
    if (auto stubs = WriteExcludedStateFreeStubs(outputDirectory, BaseProfile, records, &commit)) {
        sources.push_back(*stubs);
    }
    sources.push_back(WriteIndirectDispatchTable(outputDirectory, BaseProfile, traits, &commit));

    const fs::path manifestPath = outputDirectory / CMakeFileName;
    EmittedFrom emittedFrom =
        DescribeEmittedFrom(metadataPath, std::move(metadataSha256), options.BaseFunctionsDirectory, records);
    emittedFrom.NativeIndexDigest = metadata.NativeIndexDigest.value_or(std::string());
    emittedFrom.NativeIndexFile = indexFile;
    if (indexFile) emittedFrom.NativeSourceDirectory = fs::path(OutputPaths::Absolute(options.NativeSourceDirectory));
    WriteCMakeManifest(manifestPath, outputDirectory, static_cast<std::int32_t>(active.size()), shards, sources,
                       emittedFrom, &commit);
    // The graph is final: a signal from here waits until the stale sources are pruned and the caller
    // has said what the run did (it releases the hold), then ends the process saying that the new
    // outputs are kept.
    Interruption::Hold();
    commit.Keep();
    try {
        Interruption::FaultPoint();
        PruneStaleShardSources(outputDirectory, shards, sources);
    } catch (...) {
        Interruption::Release();
        throw;
    }

    TranslatedBuildShardResult result;
    result.BaseFunctionCount = static_cast<std::int32_t>(records.size());
    result.ActiveBaseFunctionCount = static_cast<std::int32_t>(active.size());
    result.BaseShardCount = static_cast<std::int32_t>(shards.size());
    result.CMakeManifestPath = manifestPath;
    if (resolution) {
        result.BaseCommonShardMapPath = resolution->Path;
        result.BaseCommonBoundariesReused = resolution->Reused;
    }
    result.BaseCommonBalance = MeasureBalance(shards);
    return result;
}

}  // namespace kavrel::core::output
