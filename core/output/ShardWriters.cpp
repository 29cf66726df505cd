// The files of the build graph: function shards with their traits headers, registration shards,
// the immutable indirect dispatch table, the CMake fragment, and the pruning of what an earlier
// run generated and this one did not. Every file is named after a fingerprint of exactly what
// decides its content and is written only when its bytes change.

#include <algorithm>
#include <set>

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Parallel.h"
#include "core/Regex.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/codegen/GeneratedMarkers.h"
#include "core/output/CleanupRules.h"
#include "core/output/CreatedFolders.h"
#include "core/output/FileOutput.h"
#include "core/output/GeneratedText.h"
#include "core/output/Interruption.h"
#include "core/output/TemporaryFiles.h"
#include "core/output/TranslatedBuildShardEmitter.h"

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;
using Emitter = TranslatedBuildShardEmitter;

constexpr std::string_view GuestAbiInclude = "#include \"guest_abi/guest_abi.h\"";

std::string BoolText(bool value) { return value ? "True" : "False"; }
std::string CxxBool(bool value) { return value ? "true" : "false"; }

std::string ReadFunctionSource(const Emitter::FunctionRecord& record) {
    std::string source = RegularFile::ReadAllText(record.SourcePath);
    // Checked when the records were made; checked again because the file is read only now.
    if (std::cmp_not_equal(source.size(), record.Size) ||
        !EqualsOrdinalIgnoreCase(ChecksumUtilities::Sha256Hex(source), record.Sha256)) {
        throw InvalidDataError("Function file '" + record.SourcePath.string() +
                               "' does not match the translation metadata (size or SHA-256 differs); run the "
                               "translation again.");
    }
    return source;
}

std::string ExternDeclaration(std::string_view symbol) {
    return "extern \"C\" void " + std::string(symbol) + "(CpuContext* ctx);";
}

bool IsNativeKind(std::string_view kind) { return EqualsOrdinalIgnoreCase(kind, "native"); }

bool IsDispatchEntry(const Emitter::Trait& trait) {
    return trait.Available && trait.WinnerSymbol && !IsNativeKind(trait.WinnerKind);
}

std::string TwoDigits(std::size_t value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

std::string Hex(std::uint32_t value, int digits) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = Digits[value & 0xFu];
        value >>= 4;
    }
    return text;
}

fs::path TraitsHeaderPath(const fs::path& shardPath) {
    return shardPath.parent_path() / (shardPath.stem().string() + "_traits.h");
}

// "#line" file names: a backslash or a double quote would end or bend the string literal.
std::string LineDirectiveName(const fs::path& path) {
    std::string escaped;
    for (const char c : path.filename().string()) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// A path as the text of a quoted CMake argument, with "/" for every backslash. Inside such an
// argument a bare "$" would start a variable reference ("${HOME}" in a folder's name, read as
// another path); "\$", like "\"", is the character itself.
std::string QuotedCMakePath(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            quoted.push_back('/');
        } else {
            if (c == '"' || c == '$') quoted.push_back('\\');
            quoted.push_back(c);
        }
    }
    return quoted;
}

// "<prefix><first 16 digits of the fingerprint>.cpp" in `folder` (made when missing), written if
// changed; its absolute path.
fs::path WriteFingerprintedSource(const fs::path& folder, std::string_view prefix, std::string_view fingerprint,
                                  const std::string& text, OutputCommit* commit) {
    const std::string name = std::string(prefix) + std::string(fingerprint.substr(0, 16)) + ".cpp";
    const fs::path path = fs::absolute(folder / name).lexically_normal();
    Emitter::EnsureDirectory(path.parent_path());
    FileOutput::WriteTextIfChanged(path, text, commit);
    return path;
}

// What to run after the runtime's sources or the native index changed, or the index is gone:
// emit-native-index, and translate-recursive and emit-build-shards only when the index it writes is
// not the one the translation was made with (a registration or a function's effects changed; a
// comment or a helper's edit leaves it as it was). Only a scan of the sources tells, which the
// configure does not run: the build after emit-native-index compares the index and says it.
constexpr std::string_view IndexRun =
    "run kavrel emit-native-index, then build; that build stops again, naming kavrel translate-recursive and kavrel "
    "emit-build-shards, only when a registration or a function's effects changed.";

// The check of the runtime's sources against the source digest of the native index the graph was
// emitted with (zul_native_index, already read), for a port's own build, which compiles those
// sources: after one of them, or a file they include from outside them, was added, removed or
// edited, the index (and so the translation) may no longer say what their bodies do. The digest is
// kavrel's: each *.cpp, *.h and *.hpp file (any letter case, links to files followed, no link to a
// folder, nothing but regular files) as its SHA-256, two blanks and its path below the folder, then
// each file the index lists as included with "-" for one that is gone, one line each in the byte
// order of the paths, hashed. Like the function folder, every folder of the tree is a configure
// dependency (its time changes when a file in it is created, removed or renamed), and so is every
// source; no glob is repeated by the build, so no name reaches a script CMake writes. A name this
// build cannot carry is refused first, naming it ("$(...)" would leave Ninja's build file
// unreadable for good).
void AppendRuntimeSourcesCheck(std::string& text, const std::string& folder) {
    static constexpr std::string_view Check = R"cmake(# The runtime's sources that native index was written from (its source digest): a build after one of them,
# or a file they include from outside them, was added, removed or edited stops here until emit-native-index read them.
get_filename_component(ZUL_NATIVE_SOURCE_DIRECTORY "@FOLDER@" ABSOLUTE)
set(zul_sources_run "@INDEX_RUN@")
string(JSON zul_recorded ERROR_VARIABLE zul_native_index_error GET "${zul_native_index}" sourceDigest)
string(JSON zul_included_count ERROR_VARIABLE zul_included_error LENGTH "${zul_native_index}" includedFiles)
if(zul_native_index_error OR zul_included_error)
  message(FATAL_ERROR " Native index '${ZUL_BASE_NATIVE_INDEX}' records no source digest or included files (an earlier kavrel wrote it, or it was edited); ${zul_sources_run}")
endif()
set(zul_digested "")
set(zul_dependencies "")
if(IS_DIRECTORY "${ZUL_NATIVE_SOURCE_DIRECTORY}")
  list(APPEND zul_dependencies "${ZUL_NATIVE_SOURCE_DIRECTORY}")
  file(GLOB_RECURSE zul_found LIST_DIRECTORIES true RELATIVE "${ZUL_NATIVE_SOURCE_DIRECTORY}" "${ZUL_NATIVE_SOURCE_DIRECTORY}/*")
  foreach(zul_name IN LISTS zul_found)
    set(zul_path "${ZUL_NATIVE_SOURCE_DIRECTORY}/${zul_name}")
    # A folder of the tree (a link to one is neither followed nor read).
    if(IS_DIRECTORY "${zul_path}" AND NOT IS_SYMLINK "${zul_path}")
      list(APPEND zul_dependencies "${zul_path}")
      continue()
    endif()
    if(NOT zul_name MATCHES "\\.([cC][pP][pP]|[hH]|[hH][pP][pP])$")
      continue()
    endif()
    if(zul_name MATCHES "[\"|\r\n]" OR zul_name MATCHES "[$]")
      string(REPLACE "\n" "\\n" zul_shown "${zul_name}")
      string(REPLACE "\r" "\\r" zul_shown "${zul_shown}")
      if(zul_name MATCHES "\"")
        set(zul_what "a double quote (which CMake's check of the folder cannot quote)")
      elseif(zul_name MATCHES "[|]")
        set(zul_what "a vertical bar (which Ninja reads as a separator)")
      elseif(zul_name MATCHES "[$]")
        set(zul_what "a dollar sign (which CMake reads as a variable reference or generator expression)")
      else()
        set(zul_what "a line break (which Ninja's build file cannot hold)")
      endif()
      message(FATAL_ERROR " The runtime source '${zul_shown}' in '${ZUL_NATIVE_SOURCE_DIRECTORY}' has ${zul_what} in its path, so this build cannot compile it; rename it, then ${zul_sources_run}")
    endif()
    # A name the glob's list split at a semicolon, or whose backslash it read as a folder separator
    # (the semicolon is looked for apart, to name the file).
    if(NOT EXISTS "${zul_path}" AND NOT IS_SYMLINK "${zul_path}")
      foreach(zul_extension IN ITEMS "[cC][pP][pP]" "[hH]" "[hH][pP][pP]")
        file(GLOB_RECURSE zul_semicolons LIST_DIRECTORIES false RELATIVE "${ZUL_NATIVE_SOURCE_DIRECTORY}" "${ZUL_NATIVE_SOURCE_DIRECTORY}/*;*.${zul_extension}")
        if(zul_semicolons)
          message(FATAL_ERROR " The runtime source '${zul_semicolons}' in '${ZUL_NATIVE_SOURCE_DIRECTORY}' has a semicolon (CMake's list separator) in its path, so this build cannot compile it; rename it, then ${zul_sources_run}")
        endif()
      endforeach()
      message(FATAL_ERROR " The runtime's sources in '${ZUL_NATIVE_SOURCE_DIRECTORY}' list '${zul_name}', which is not there: a name on its path has a semicolon or a backslash, which this build cannot carry (kavrel emit-native-index names it), so this build cannot compile it; rename it, then ${zul_sources_run}")
    endif()
    # A link whose target is gone (an editor's lock file), a link to a folder, the index itself: no source.
    if(NOT EXISTS "${zul_path}" OR IS_DIRECTORY "${zul_path}" OR zul_path STREQUAL ZUL_BASE_NATIVE_INDEX)
      continue()
    endif()
    # A FIFO, a socket or a device has no size, like an empty file; test -f tells them apart without opening it.
    file(SIZE "${zul_path}" zul_size)
    if(zul_size EQUAL 0)
      execute_process(COMMAND test -f "${zul_path}" RESULT_VARIABLE zul_regular)
      if(NOT zul_regular EQUAL 0)
        continue()
      endif()
    endif()
    file(SHA256 "${zul_path}" zul_file_digest)
    string(MD5 zul_key "${zul_name}")
    set(zul_digest_${zul_key} "${zul_file_digest}")
    list(APPEND zul_digested "${zul_name}")
    list(APPEND zul_dependencies "${zul_path}")
  endforeach()
endif()
if(zul_included_count GREATER 0)
  math(EXPR zul_last "${zul_included_count} - 1")
  foreach(zul_i RANGE ${zul_last})
    string(JSON zul_name GET "${zul_native_index}" includedFiles ${zul_i})
    get_filename_component(zul_path "${ZUL_NATIVE_SOURCE_DIRECTORY}/${zul_name}" ABSOLUTE)
    set(zul_file_digest "-")
    if(NOT zul_name MATCHES "[;\\\"|$\r\n]" AND EXISTS "${zul_path}" AND NOT IS_DIRECTORY "${zul_path}")
      file(SIZE "${zul_path}" zul_size)
      set(zul_regular 0)
      if(zul_size EQUAL 0)
        execute_process(COMMAND test -f "${zul_path}" RESULT_VARIABLE zul_regular)
      endif()
      if(zul_regular EQUAL 0)
        file(SHA256 "${zul_path}" zul_file_digest)
        list(APPEND zul_dependencies "${zul_path}")
      endif()
    endif()
    string(MD5 zul_key "${zul_name}")
    set(zul_digest_${zul_key} "${zul_file_digest}")
    list(APPEND zul_digested "${zul_name}")
  endforeach()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zul_dependencies})
list(SORT zul_digested)
set(zul_digest_text "")
foreach(zul_name IN LISTS zul_digested)
  string(MD5 zul_key "${zul_name}")
  string(APPEND zul_digest_text "${zul_digest_${zul_key}}  ${zul_name}\n")
  unset(zul_digest_${zul_key})
endforeach()
string(SHA256 zul_digest "${zul_digest_text}")
string(TOLOWER "${zul_recorded}" zul_recorded)
if(NOT zul_recorded STREQUAL zul_digest)
  message(FATAL_ERROR " The runtime's sources in '${ZUL_NATIVE_SOURCE_DIRECTORY}' changed after the native index '${ZUL_BASE_NATIVE_INDEX}' was written from them; ${zul_sources_run}")
endif()
foreach(zul_variable zul_sources_run zul_recorded zul_included_count zul_included_error zul_digested zul_dependencies
        zul_found zul_name zul_shown zul_what zul_path zul_size zul_regular zul_file_digest zul_key zul_last zul_i
        zul_extension zul_semicolons zul_digest_text zul_digest)
  unset(${zul_variable})
endforeach()
)cmake";
    std::string block(Check);
    block.replace(block.find("@FOLDER@"), 8, folder);
    block.replace(block.find("@INDEX_RUN@"), 11, IndexRun);
    for (std::size_t at = block.find('\n'); at != std::string::npos; at = block.find('\n', at + 2)) block.insert(at, "\r");
    text += block;
}

struct OwnedFolder {
    std::string Name;
    const Regex& Pattern;
    std::string_view Description;
};

// The folders the emitter owns below its output directory and the names it generates in each.
std::vector<OwnedFolder> OwnedFolders() {
    static const Regex shardName("^shard_[0-9a-f]{24}(_traits\\.h|\\.cpp)$", RegexOptions::IgnoreCase);
    static const Regex registrationName(
        "^(registration_[0-9]{2,}|excluded_state_free|native_effect_checks)_[0-9a-f]{16}\\.cpp$", RegexOptions::IgnoreCase);
    static const Regex dispatchName("^indirect_dispatch_[0-9a-f]{16}\\.cpp$", RegexOptions::IgnoreCase);
    using Emitter = TranslatedBuildShardEmitter;
    return {{std::string(Emitter::BaseCommonPartition), shardName, "shard_*.cpp, shard_*_traits.h"},
            {std::string(Emitter::BaseProfile) + "_registration", registrationName,
             "registration_*.cpp, excluded_state_free_*.cpp, native_effect_checks_*.cpp"},
            {std::string(Emitter::BaseProfile) + "_dispatch", dispatchName, "indirect_dispatch_*.cpp"}};
}

}  // namespace

FileFormat TranslatedBuildShardEmitter::CMakeFormat() {
    return FileFormat{"a shard graph", {{"# Kavrel-owned stable shard graph; do not edit."}}};
}

std::vector<OutputPreflight::Claim> TranslatedBuildShardEmitter::OutputClaims() {
    std::vector<OutputPreflight::Claim> claims;
    claims.push_back(OutputPreflight::Claim::File(std::string(CMakeFileName), CMakeFormat()));
    claims.push_back(OutputPreflight::Claim::File(std::string(ShardMapFileName), ShardMapFormat()));
    for (OwnedFolder& folder : OwnedFolders()) {
        const std::string description = folder.Name + "/" + std::string(folder.Description);
        claims.push_back({[folder = std::move(folder)](const fs::path& relative) {
                              return relative.parent_path() == fs::path(folder.Name) &&
                                     folder.Pattern.IsMatch(relative.filename().string());
                          },
                          description});
    }
    return claims;
}

void TranslatedBuildShardEmitter::RemoveAbandonedTemporaries(const fs::path& outputDirectory) {
    for (const OwnedFolder& folder : OwnedFolders()) {
        TemporaryFiles::RemoveAbandoned(outputDirectory / folder.Name,
                                        [&folder](std::string_view target) { return folder.Pattern.IsMatch(target); });
    }
    TemporaryFiles::RemoveAbandoned(outputDirectory, [](std::string_view target) {
        return target == CMakeFileName || target == ShardMapFileName;
    });
}

void TranslatedBuildShardEmitter::EnsureDirectory(const fs::path& directory) {
    std::error_code error;
    CreatedFolders::Create(directory, error);
    if (error) throw IoError("Could not create directory '" + directory.string() + "': " + error.message());
}

std::string TranslatedBuildShardEmitter::Escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::string TranslatedBuildShardEmitter::CMakePath(const fs::path& path) {
    return QuotedCMakePath(fs::absolute(path).lexically_normal().string());
}

std::string TranslatedBuildShardEmitter::CMakePathFrom(const fs::path& path, const fs::path& folder,
                                                       std::string_view folderReference, bool resolved) {
    const auto real = [](const fs::path& absolute) {
        std::error_code error;
        const fs::path resolvedPath = fs::weakly_canonical(absolute, error);
        return error ? absolute : resolvedPath.lexically_normal();
    };
    const fs::path absolutePath = fs::absolute(path).lexically_normal();
    const fs::path absoluteFolder = fs::absolute(folder).lexically_normal();
    // The path's own last name stays as it is: a link there is followed when the build reads it, so
    // a link the user points elsewhere is read where it points then.
    const fs::path relative =
        resolved ? (real(absolutePath.parent_path()) / absolutePath.filename()).lexically_relative(real(absoluteFolder))
                 : absolutePath.lexically_relative(absoluteFolder);
    if (relative.empty()) return CMakePath(path);
    if (relative == ".") return std::string(folderReference);
    return std::string(folderReference) + "/" + QuotedCMakePath(relative.generic_string());
}

std::string TranslatedBuildShardEmitter::LowerStableDirectCalls(std::string_view source, const TraitMap& traits) {
    static const Regex pattern("InvokeDirectCpu<0x(?<address>[0-9A-Fa-f]{8})u>\\s*\\(\\s*ctx\\s*\\)");
    return pattern.Replace(source, [&traits](const RegexMatch& match) {
        const std::uint32_t address = ParseHexUInt32(match.Group("address").Value());
        const auto it = traits.find(address);
        if (it != traits.end()) {
            const Trait& trait = it->second;
            if (trait.Available && trait.NonvolatileFprWriteMask == 0 && !trait.MustRemainDynamicallyDispatchable &&
                trait.WinnerSymbol && !IsNativeKind(trait.WinnerKind)) {
                return "ZUL_STATIC_TRANSLATED_CALL(0x" + FormatHex8(address) + "u, " + *trait.WinnerSymbol + ", ctx)";
            }
        }
        return match.ValueString();
    });
}

std::string TranslatedBuildShardEmitter::BuildTraitsHeader(const TraitMap& shardTraits, std::string_view traitLabel) {
    std::string text = "#pragma once\r\n";
    text += "// Kavrel-owned direct-call traits: " + std::string(traitLabel) + ".\r\n";
    for (const auto& [address, trait] : shardTraits) {
        if (!trait.Available || !trait.WinnerSymbol || IsNullOrWhiteSpace(*trait.WinnerSymbol)) continue;
        text += "ZUL_TRANSLATED_TRAIT(" + FormatHex8(address) + ", " + *trait.WinnerSymbol + ", 0x" +
                FormatHex8(trait.NonvolatileFprWriteMask) + "u);\r\n";
    }
    return text;
}

std::vector<TranslatedBuildShardEmitter::ShardInfo> TranslatedBuildShardEmitter::WriteFunctionShards(
    const fs::path& outputDirectory, std::string_view partition, const std::vector<FunctionRecord>& records,
    std::int32_t wantedCount, const TraitMap& traits, std::string_view traitLabel,
    const std::optional<ShardBoundaryTable>& table, OutputCommit* commit) {
    if (records.empty()) return {};
    const std::vector<std::vector<FunctionRecord>> bins =
        table ? PartitionFrozenBoundaries(records, *table)
              : PartitionWeightedSequential(
                    records, static_cast<std::int32_t>(std::min<std::size_t>(
                                 records.size(), static_cast<std::size_t>(std::max(wantedCount, 1)))));
    const fs::path directory = fs::absolute(outputDirectory / partition).lexically_normal();
    EnsureDirectory(directory);

    std::vector<std::optional<ShardInfo>> slots(bins.size());
    ParallelFor(bins.size(), ProcessorCount(), [&](std::size_t k) {
        const std::vector<FunctionRecord>& bin = bins[k];
        if (bin.empty()) return;

        TraitMap referenced;
        std::int64_t weight = 0;
        std::string functionLines;
        for (const FunctionRecord& record : bin) {
            for (const std::uint32_t dependency : record.DirectCallDependencies) {
                if (const auto it = traits.find(dependency); it != traits.end()) referenced.emplace(*it);
            }
            weight += record.CompileCostWeight;
            if (!functionLines.empty()) functionLines += "\n";
            functionLines += FormatHex8(record.EntryPoint) + ":" + record.Sha256;
        }
        std::string traitLines;
        for (const auto& [address, trait] : referenced) {
            if (!traitLines.empty()) traitLines += "\n";
            traitLines += FormatHex8(address) + ":" + BoolText(trait.Available) + ":" +
                          BoolText(trait.PreservesNonvolatileFprs) + ":" + FormatHex8(trait.NonvolatileFprWriteMask) +
                          ":" + trait.WinnerSymbol.value_or("");
        }
        const std::string fingerprint = ChecksumUtilities::Sha256Hex(std::string(partition) + "\n" + functionLines +
                                                                     "\n" + traitLines);
        const fs::path sourcePath = directory / ("shard_" + fingerprint.substr(0, 24) + ".cpp");
        const fs::path traitsPath = TraitsHeaderPath(sourcePath);

        std::vector<const FunctionRecord*> ordered;
        for (const FunctionRecord& record : bin) ordered.push_back(&record);
        std::stable_sort(ordered.begin(), ordered.end(), [](const FunctionRecord* a, const FunctionRecord* b) {
            if (a->EntryPoint != b->EntryPoint) return a->EntryPoint < b->EntryPoint;
            return CompareOrdinal(a->Symbol, b->Symbol) < 0;
        });
        std::string text = "// Kavrel-owned content-addressed aggregate shard; do not edit.\r\n";
        text += std::string(GuestAbiInclude) + "\r\n";
        text += "#include \"" + traitsPath.filename().string() + "\"\r\n";
        text += "#define ZUL_STATIC_TRANSLATED_CALL(Target, Entry, Context) do { Entry(Context); } while (false)\r\n";
        for (const FunctionRecord* record : ordered) {
            const std::string source = record->Source ? *record->Source : ReadFunctionSource(*record);
            const std::string lowered =
                LowerStableDirectCalls(codegen::GeneratedMarkers::RemoveRegistrationLines(source), traits);
            text += "#line 1 \"" + LineDirectiveName(record->SourcePath) + "\"\r\n";
            text += lowered;
            if (lowered.empty() || lowered.back() != '\n') text += Crlf;
        }
        text += "#undef ZUL_STATIC_TRANSLATED_CALL\r\n";

        FileOutput::WriteTextIfChanged(traitsPath, BuildTraitsHeader(referenced, traitLabel), commit);
        FileOutput::WriteTextIfChanged(sourcePath, text, commit);
        slots[k] = ShardInfo{sourcePath, fingerprint, weight, bin};
    });

    std::vector<ShardInfo> shards;
    for (auto& slot : slots) {
        if (slot) shards.push_back(std::move(*slot));
    }
    return shards;
}

std::vector<std::vector<TranslatedBuildShardEmitter::FunctionRecord>> TranslatedBuildShardEmitter::PartitionStableHash(
    const std::vector<FunctionRecord>& records, std::int32_t binCount) {
    std::vector<std::vector<FunctionRecord>> bins(static_cast<std::size_t>(std::max(binCount, 0)));
    if (bins.empty()) return bins;
    for (const FunctionRecord& record : records) {
        const std::uint32_t a = record.EntryPoint;
        bins[(a ^ (a >> 11) ^ (a >> 19)) % bins.size()].push_back(record);
    }
    return bins;
}

std::vector<fs::path> TranslatedBuildShardEmitter::WriteRegistrationShards(const fs::path& outputDirectory,
                                                                          std::string_view profile,
                                                                          const std::vector<FunctionRecord>& records,
                                                                          const TraitMap& traits,
                                                                          std::int32_t wantedCount,
                                                                          OutputCommit* commit) {
    if (records.empty()) return {};
    const auto binCount = static_cast<std::int32_t>(
        std::min<std::size_t>(records.size(), static_cast<std::size_t>(std::max(wantedCount, 1))));
    const auto bins = PartitionStableHash(records, binCount);
    const fs::path directory =
        fs::absolute(outputDirectory / (std::string(profile) + "_registration")).lexically_normal();
    EnsureDirectory(directory);

    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const auto& bin = bins[i];
        if (bin.empty()) continue;
        std::string lines;
        for (const FunctionRecord& record : bin) {
            if (!lines.empty()) lines += "\n";
            lines += FormatHex8(record.EntryPoint) + ":" + record.Symbol + ":" + record.Sha256;
        }
        const std::string fingerprint = ChecksumUtilities::Sha256Hex(std::string(profile) + "\n" + lines);

        std::vector<const FunctionRecord*> ordered;
        for (const FunctionRecord& record : bin) ordered.push_back(&record);
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto* a, const auto* b) { return a->EntryPoint < b->EntryPoint; });
        std::set<std::string, OrdinalLess> symbols;
        for (const FunctionRecord& record : bin) symbols.insert(record.Symbol);

        std::string text = "// Kavrel-owned bulk registration; do not edit.\r\n";
        text += std::string(GuestAbiInclude) + "\r\n";
        text += "#include <cstddef>\r\n";
        // std::size is declared by <iterator> (among others), not by <cstddef>.
        text += "#include <iterator>\r\n";
        for (const std::string& symbol : symbols) text += ExternDeclaration(symbol) + "\r\n";
        text += "namespace {\r\n";
        text += "const BulkTranslatedFunctionRecord kRecords[] = {\r\n";
        for (const FunctionRecord* record : ordered) {
            const auto trait = traits.find(record->EntryPoint);
            const bool dynamic = trait != traits.end() && trait->second.MustRemainDynamicallyDispatchable;
            text += "    {0x" + FormatHex8(record->EntryPoint) + "u, \"" + Escape(record->RegistrationName) + "\", &" +
                    record->Symbol + ", FunctionKind::BaseTranslated, " + CxxBool(record->PreservesNonvolatileFprs) +
                    ", 0x" + FormatHex8(record->NonvolatileFprWriteMask) + "u, 0u, 0ull, " + CxxBool(dynamic) +
                    "},\r\n";
        }
        text += "};\r\n";
        text += "const BulkTranslatedFunctionRegistrar kRegistrar(kRecords, std::size(kRecords));\r\n";
        text += "} // namespace\r\n";

        const fs::path path = directory / ("registration_" + TwoDigits(i) + "_" + fingerprint.substr(0, 16) + ".cpp");
        FileOutput::WriteBytesIfChanged(
            path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), commit);
        paths.push_back(path);
    }
    return paths;
}

std::optional<fs::path> TranslatedBuildShardEmitter::WriteExcludedStateFreeStubs(
    const fs::path& outputDirectory, std::string_view profile, const std::vector<FunctionRecord>& records,
    OutputCommit* commit) {
    // A state-free definition as the emitter writes it: its head on one line, parameters named.
    static const Regex head(
        "^extern \"C\" ZUL_PPC_(?:NO_INLINE|ALWAYS_INLINE_BODY) (?<type>[A-Za-z_][A-Za-z0-9_]*) "
        "(?<symbol>[A-Za-z_][A-Za-z0-9_]*)\\((?<parameters>[^)\r\n]*)\\)\r?$",
        RegexOptions::Multiline);
    static const Regex parameterName(" native_[A-Za-z0-9_]+");
    constexpr std::string_view ResultTypePrefix = "ZulStateFreeResult_";

    std::string stubs;
    for (const FunctionRecord& record : records) {
        if (!record.ExcludedFromBase) continue;
        const std::string source = record.Source ? *record.Source : ReadFunctionSource(record);
        for (const RegexMatch& match : head.Matches(source)) {
            const std::string_view type = match.Group("type").Value();
            // A result structure of three or more outputs is declared, guarded, before its use.
            if (type.starts_with(ResultTypePrefix)) {
                const std::string guard = "#ifndef ZUL_STATE_FREE_RESULT_" +
                                          std::string(type.substr(ResultTypePrefix.size())) + "_DEFINED";
                const std::size_t start = source.find(guard);
                const std::size_t endif = start == std::string::npos ? start : source.find("#endif", start);
                if (endif == std::string::npos) {
                    const std::string name =
                        record.SourceName.empty() ? record.SourcePath.string() : record.SourceName;
                    throw InvalidDataError("Function file '" + name + "' uses " +
                                           std::string(type) + " without declaring it.");
                }
                stubs += source.substr(start, endif - start) + "#endif\r\n";
            }
            stubs += "extern \"C\" " + std::string(type) + " " + match.Group("symbol").ValueString() + "(" +
                     parameterName.Replace(match.Group("parameters").Value(), "") +
                     ")\r\n{\r\n    std::abort();\r\n}\r\n";
        }
    }
    if (stubs.empty()) return std::nullopt;

    std::string text =
        "// Kavrel-owned stand-ins for the state-free forms of functions the runtime replaces; do not edit.\r\n"
        "// Their callers test a replaced function's state-free path before taking it, and it is never\r\n"
        "// available; an unoptimised build still links the names the untaken branches call.\r\n";
    text += std::string(GuestAbiInclude) + "\r\n";
    text += "#include <cstdlib>\r\n";
    text += stubs;
    return WriteFingerprintedSource(outputDirectory / (std::string(profile) + "_registration"),
                                    "excluded_state_free_", ChecksumUtilities::Sha256Hex(text), text, commit);
}

fs::path TranslatedBuildShardEmitter::WriteIndirectDispatchTable(const fs::path& outputDirectory,
                                                                std::string_view profile, const TraitMap& traits,
                                                                OutputCommit* commit) {
    std::vector<std::pair<std::uint32_t, const Trait*>> entries;
    for (const auto& [address, trait] : traits) {
        if (IsDispatchEntry(trait)) entries.emplace_back(address, &trait);
    }
    if (entries.empty()) {
        throw InvalidDataError("Profile '" + std::string(profile) +
                               "' has no verified translated indirect dispatch entries.");
    }
    std::string lines;
    std::set<std::string, OrdinalLess> symbols;
    for (const auto& [address, trait] : entries) {
        if (!lines.empty()) lines += "\n";
        lines += FormatHex8(address) + ":" + *trait->WinnerSymbol + ":" + trait->WinnerKind + ":" +
                 BoolText(trait->PreservesNonvolatileFprs) + ":" + FormatHex8(trait->NonvolatileFprWriteMask);
        symbols.insert(*trait->WinnerSymbol);
    }
    const std::string fingerprint = ChecksumUtilities::Sha256Hex(std::string(profile) + "\n" + lines);

    std::string text = "// Kavrel-owned immutable indirect dispatch table; do not edit.\r\n";
    text += std::string(GuestAbiInclude) + "\r\n";
    text += "#include <iterator>\r\n";
    for (const std::string& symbol : symbols) text += ExternDeclaration(symbol) + "\r\n";
    text += "namespace {\r\n";
    text += "const RawDispatchRecord kEntries[] = {\r\n";
    for (const auto& [address, trait] : entries) {
        const std::uint32_t mask = trait->PreservesNonvolatileFprs ? 0u : (trait->NonvolatileFprWriteMask & 0xFFFFC000u);
        text += "    {0x" + FormatHex8(address) + "u, &" + *trait->WinnerSymbol + ", 0x" + FormatHex8(mask) +
                "u, false},\r\n";
    }
    text += "};\r\n";

    // Per segment (top 8 bits): the first page and the pages in order, each (first index, count).
    struct Segment {
        std::uint32_t MinPage = 0;
        std::uint32_t MaxPage = 0;
        std::map<std::uint32_t, std::pair<std::size_t, std::size_t>> Pages;
    };
    std::map<std::uint32_t, Segment> segments;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::uint32_t address = entries[index].first;
        const std::uint32_t segmentNumber = address >> 24;
        const std::uint32_t page = (address >> 12) & 0xFFFu;
        auto [it, inserted] = segments.try_emplace(segmentNumber);
        Segment& segment = it->second;
        if (inserted) {
            segment.MinPage = page;
            segment.MaxPage = page;
        }
        segment.MinPage = std::min(segment.MinPage, page);
        segment.MaxPage = std::max(segment.MaxPage, page);
        auto [pageIt, newPage] = segment.Pages.try_emplace(page, index, 0);
        ++pageIt->second.second;
        (void)newPage;
    }
    for (const auto& [number, segment] : segments) {
        text += "const StaticIndirectDispatchPage kPages_" + Hex(number, 2) + "[] = {\r\n";
        for (std::uint32_t page = segment.MinPage; page <= segment.MaxPage; ++page) {
            if (const auto it = segment.Pages.find(page); it != segment.Pages.end()) {
                text += "    {" + std::to_string(it->second.first) + "u, " + std::to_string(it->second.second) +
                        "u, 0u},\r\n";
            } else {
                text += "    {0u, 0u, 0u},\r\n";
            }
        }
        text += "};\r\n";
    }
    text += "const StaticIndirectDispatchSegment kSegments[256] = {\r\n";
    for (std::uint32_t number = 0; number < 256; ++number) {
        if (const auto it = segments.find(number); it != segments.end()) {
            text += "    {kPages_" + Hex(number, 2) + ", 0x" + Hex(it->second.MinPage, 3) + "u, " +
                    std::to_string(it->second.MaxPage - it->second.MinPage + 1) + "u},\r\n";
        } else {
            text += "    {nullptr, 0u, 0u},\r\n";
        }
    }
    text += "};\r\n";
    text += "const StaticIndirectDispatchTable kTable{\"" + Escape(profile) +
            "\", kSegments, kEntries, std::size(kEntries)};\r\n";
    text += "const StaticIndirectDispatchTableRegistrar kRegistrar(&kTable);\r\n";
    text += "} // namespace\r\n";

    return WriteFingerprintedSource(outputDirectory / (std::string(profile) + "_dispatch"), "indirect_dispatch_",
                                    fingerprint, text, commit);
}

void TranslatedBuildShardEmitter::WriteCMakeManifest(const fs::path& manifestPath, const fs::path& outputDirectory,
                                                     std::int32_t activeFunctionCount,
                                                     const std::vector<ShardInfo>& shards,
                                                     const std::vector<fs::path>& registrationSources,
                                                     const EmittedFrom& emittedFrom, OutputCommit* commit) {
    // Every path from the fragment's own folder, so that a copy of the project folder builds its own
    // files: the graph's sources below it as the build reaches the fragment; the translation's files,
    // which may lie beside it, from its real folder (a ".." from a folder reached through a symbolic
    // link means the link target's parent to the file system, and the fragment's folder itself may
    // be one).
    constexpr std::string_view Here = "${CMAKE_CURRENT_LIST_DIR}";
    constexpr std::string_view RealHere = "${zul_shard_folder}";
    const auto appendList = [&](std::string& text, std::string_view name, const std::vector<fs::path>& values) {
        text += "set(" + std::string(name) + "\r\n";
        for (const fs::path& value : values) {
            text += "  \"" + CMakePathFrom(value, outputDirectory, Here, false) + "\"\r\n";
        }
        text += ")\r\n";
    };
    // Names and digests as they are, for the lists the configure reads element by element.
    const auto appendNames = [](std::string& text, std::string_view name, const auto& values, const auto& item) {
        text += "set(" + std::string(name) + "\r\n";
        for (const auto& value : values) {
            text += "  \"";
            for (const char c : item(value)) {
                if (c == '\\' || c == '"' || c == '$') text.push_back('\\');
                text.push_back(c);
            }
            text += "\"\r\n";
        }
        text += ")\r\n";
    };
    std::vector<const ShardInfo*> ordered;
    for (const ShardInfo& shard : shards) ordered.push_back(&shard);
    std::stable_sort(ordered.begin(), ordered.end(), [](const ShardInfo* a, const ShardInfo* b) {
        if (a->CompileCostWeight != b->CompileCostWeight) return a->CompileCostWeight > b->CompileCostWeight;
        return CompareOrdinal(a->Fingerprint, b->Fingerprint) < 0;
    });
    std::vector<fs::path> shardPaths;
    for (const ShardInfo* shard : ordered) shardPaths.push_back(shard->Path);
    std::vector<fs::path> sources = registrationSources;
    std::stable_sort(sources.begin(), sources.end(), [](const fs::path& a, const fs::path& b) {
        return CompareOrdinalIgnoreCase(a.string(), b.string()) < 0;
    });

    const std::string count = std::to_string(activeFunctionCount);
    std::string text = CMakeFormat().HeadText(Crlf);
    text += "set(ZUL_TRANSLATED_SHARD_ROOT \"" + std::string(Here) + "\")\r\n";
    text += "set(ZUL_BASE_FUNCTION_COUNT " + count + ")\r\n";
    text += "set(ZUL_SHARED_BASE_FUNCTION_COUNT " + count + ")\r\n";
    text += "set(ZUL_PORTABLE_SHARED_BASE_FUNCTION_COUNT " + count + ")\r\n";
    text += "set(ZUL_PROFILE_SENSITIVE_TARGET_COUNT 0)\r\n";
    text += "set(ZUL_PROFILE_SENSITIVE_CALLER_COUNT 0)\r\n";
    appendList(text, "ZUL_BASE_COMMON_SHARDS", shardPaths);
    appendList(text, "ZUL_BASE_PORTABLE_SENSITIVE_SHARDS", {});
    appendList(text, "ZUL_BASE_REGISTRATION_SOURCES", sources);
    // What the graph was emitted from, checked by every configure. Each message starts with a blank,
    // which makes CMake print it as it stands, on one line, instead of wrapping it.
    text += "# The translation these shards were emitted from: a build after it changed, or without it, "
            "stops here.\r\n";
    text += "get_filename_component(zul_shard_folder \"" + std::string(Here) + "\" REALPATH)\r\n";
    text += "get_filename_component(ZUL_BASE_TRANSLATION_METADATA \"" +
            CMakePathFrom(emittedFrom.MetadataPath, outputDirectory, RealHere, true) + "\" ABSOLUTE)\r\n";
    text += "set(ZUL_BASE_TRANSLATION_METADATA_SHA256 \"" + emittedFrom.MetadataSha256 + "\")\r\n";
    text += "set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "
            "\"${ZUL_BASE_TRANSLATION_METADATA}\")\r\n";
    text += "set(zul_run \"run kavrel translate-recursive with --output-metadata '${ZUL_BASE_TRANSLATION_METADATA}', "
            "then kavrel emit-build-shards, then build.\")\r\n";
    // Stops the configure with `message` unless what lies at `file` has a size (0 for a folder),
    // taken without opening it: CMake has no test for a FIFO, socket or device, whose size is 0 and
    // which must not be hashed or read (a FIFO blocks the configure until something writes into it,
    // /dev/zero never ends).
    const auto appendRequireText = [](std::string& text, std::string_view file, const std::string& message) {
        text += "if(IS_DIRECTORY \"" + std::string(file) + "\")\r\n";
        text += "  set(zul_size 0)\r\n";
        text += "else()\r\n";
        text += "  file(SIZE \"" + std::string(file) + "\" zul_size)\r\n";
        text += "endif()\r\n";
        text += "if(zul_size EQUAL 0)\r\n";
        text += "  message(FATAL_ERROR \" " + message + "\")\r\n";
        text += "endif()\r\n";
    };
    const std::string notAFile =
        "is empty or not a regular file (a folder, a FIFO, a socket or a device); remove it, then ";
    const std::string indexRun(IndexRun);
    text += "if(NOT EXISTS \"${ZUL_BASE_TRANSLATION_METADATA}\")\r\n";
    text += "  message(FATAL_ERROR \" Translation metadata '${ZUL_BASE_TRANSLATION_METADATA}' that these build shards "
            "were emitted from no longer exists; run kavrel emit-build-shards for the current translation, then "
            "build.\")\r\n";
    text += "endif()\r\n";
    appendRequireText(text, "${ZUL_BASE_TRANSLATION_METADATA}",
                      "Translation metadata '${ZUL_BASE_TRANSLATION_METADATA}' that these build shards were emitted "
                      "from " + notAFile + "${zul_run}");
    text += "file(SHA256 \"${ZUL_BASE_TRANSLATION_METADATA}\" zul_base_translation_metadata_sha256)\r\n";
    text += "if(NOT \"${zul_base_translation_metadata_sha256}\" STREQUAL "
            "\"${ZUL_BASE_TRANSLATION_METADATA_SHA256}\")\r\n";
    text += "  message(FATAL_ERROR \" Translation metadata '${ZUL_BASE_TRANSLATION_METADATA}' changed after these "
            "build shards were emitted from it; run kavrel emit-build-shards again, then build.\")\r\n";
    text += "endif()\r\n";
    text += "unset(zul_base_translation_metadata_sha256)\r\n";

    // The native index the translation was made with: its content digest, for the port's build to
    // compare with the index it builds with, and the index file the graph was emitted from, which
    // must still hold it: after emit-native-index alone the translation's calls of a replaced
    // function would assume effects its body no longer has, or a registration that is gone.
    text += "# The native index the translation was made with (its content digest): a build after a registration "
            "was\r\n# added, removed or changed, or a function's effects changed, with emit-native-index alone, "
            "stops here.\r\n";
    text += "set(ZUL_BASE_NATIVE_INDEX_DIGEST \"" + emittedFrom.NativeIndexDigest + "\")\r\n";
    if (emittedFrom.NativeIndexFile) {
        text += "get_filename_component(ZUL_BASE_NATIVE_INDEX \"" +
                CMakePathFrom(*emittedFrom.NativeIndexFile, outputDirectory, RealHere, true) + "\" ABSOLUTE)\r\n";
        text += "set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS \"${ZUL_BASE_NATIVE_INDEX}\")\r\n";
        text += "if(NOT EXISTS \"${ZUL_BASE_NATIVE_INDEX}\")\r\n";
        text += "  message(FATAL_ERROR \" Native index '${ZUL_BASE_NATIVE_INDEX}' that the translation was made with "
                "no longer exists; " + indexRun + "\")\r\n";
        text += "endif()\r\n";
        appendRequireText(text, "${ZUL_BASE_NATIVE_INDEX}",
                          "Native index '${ZUL_BASE_NATIVE_INDEX}' that the translation was made with " + notAFile +
                              indexRun);
        text += "file(READ \"${ZUL_BASE_NATIVE_INDEX}\" zul_native_index)\r\n";
        text += "string(JSON zul_native_index_digest ERROR_VARIABLE zul_native_index_error GET "
                "\"${zul_native_index}\" contentDigest)\r\n";
        text += "if(zul_native_index_error)\r\n";
        text += "  message(FATAL_ERROR \" Native index '${ZUL_BASE_NATIVE_INDEX}' records no content digest (an "
                "earlier kavrel wrote it, or it was edited); " + indexRun + "\")\r\n";
        text += "endif()\r\n";
        text += "string(TOLOWER \"${zul_native_index_digest}\" zul_native_index_digest)\r\n";
        text += "if(NOT zul_native_index_digest STREQUAL ZUL_BASE_NATIVE_INDEX_DIGEST)\r\n";
        text += "  message(FATAL_ERROR \" Native index '${ZUL_BASE_NATIVE_INDEX}' is not the one the translation "
                "metadata '${ZUL_BASE_TRANSLATION_METADATA}' was made with: a registration was added, removed or "
                "changed, or a function's effects changed, since; ${zul_run}\")\r\n";
        text += "endif()\r\n";
        if (emittedFrom.NativeSourceDirectory) {
            AppendRuntimeSourcesCheck(text, CMakePathFrom(*emittedFrom.NativeSourceDirectory, outputDirectory, RealHere, true));
        }
        text += "unset(zul_native_index)\r\n";
        text += "unset(zul_native_index_digest)\r\n";
        text += "unset(zul_native_index_error)\r\n";
    }

    // The function files: each a configure dependency with its digest, and their folder (whose
    // time changes with every file a translation writes there, which replaces the file).
    text += "# The function files these shards hold copies of, with their SHA-256, and the other *.cpp files "
            "their folder held:\r\n# a build after a translation without --output-metadata, or a hand edit, "
            "stops here.\r\n";
    text += "get_filename_component(ZUL_BASE_FUNCTIONS_DIRECTORY \"" +
            CMakePathFrom(emittedFrom.FunctionsDirectory, outputDirectory, RealHere, true) + "\" ABSOLUTE)\r\n";
    appendNames(text, "ZUL_BASE_FUNCTION_FILES", emittedFrom.FunctionFiles,
                [](const auto& file) -> const std::string& { return file.first; });
    appendNames(text, "ZUL_BASE_FUNCTION_FILE_SHA256", emittedFrom.FunctionFiles,
                [](const auto& file) -> const std::string& { return file.second; });
    appendNames(text, "ZUL_BASE_FUNCTIONS_DIRECTORY_OTHER_FILES", emittedFrom.OtherFiles,
                [](const std::string& name) -> const std::string& { return name; });
    text += "list(TRANSFORM ZUL_BASE_FUNCTION_FILES PREPEND \"${ZUL_BASE_FUNCTIONS_DIRECTORY}/\" "
            "OUTPUT_VARIABLE zul_function_files)\r\n";
    text += "set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS \"${ZUL_BASE_FUNCTIONS_DIRECTORY}\" "
            "${zul_function_files})\r\n";
    // A name the folder did not hold: compared as sorted lists first, which is all an unchanged
    // folder costs.
    text += "file(GLOB zul_found RELATIVE \"${ZUL_BASE_FUNCTIONS_DIRECTORY}\" "
            "\"${ZUL_BASE_FUNCTIONS_DIRECTORY}/*.cpp\")\r\n";
    text += "set(zul_expected \"${ZUL_BASE_FUNCTION_FILES}\")\r\n";
    text += "list(FILTER zul_expected EXCLUDE REGEX \"/\")\r\n";
    text += "list(APPEND zul_expected ${ZUL_BASE_FUNCTIONS_DIRECTORY_OTHER_FILES})\r\n";
    text += "list(SORT zul_expected)\r\n";
    text += "if(NOT \"${zul_found}\" STREQUAL \"${zul_expected}\")\r\n";
    text += "  foreach(zul_name IN LISTS zul_expected)\r\n";
    text += "    set(\"zul_expected_${zul_name}\" TRUE)\r\n";
    text += "  endforeach()\r\n";
    text += "  foreach(zul_name IN LISTS zul_found)\r\n";
    text += "    if(NOT DEFINED \"zul_expected_${zul_name}\")\r\n";
    text += "      message(FATAL_ERROR \" Function file '${ZUL_BASE_FUNCTIONS_DIRECTORY}/${zul_name}' was added after "
            "these build shards were emitted; ${zul_run}\")\r\n";
    text += "    endif()\r\n";
    text += "  endforeach()\r\n";
    text += "  foreach(zul_name IN LISTS zul_expected)\r\n";
    text += "    unset(\"zul_expected_${zul_name}\")\r\n";
    text += "  endforeach()\r\n";
    text += "endif()\r\n";
    // Every file hashed at every configure. A modification time tells nothing here: a checkout
    // that rewrites the graph's folder leaves this fragment newer than an edit made before it, and
    // a backup put back by cp -a, tar or rsync keeps its older time. An empty file is not opened:
    // it may be a FIFO; its digest is that of no bytes.
    text += "foreach(zul_file zul_sha256 IN ZIP_LISTS zul_function_files ZUL_BASE_FUNCTION_FILE_SHA256)\r\n";
    text += "  if(NOT EXISTS \"${zul_file}\")\r\n";
    text += "    message(FATAL_ERROR \" Function file '${zul_file}' that these build shards were emitted from no "
            "longer exists; ${zul_run}\")\r\n";
    text += "  endif()\r\n";
    text += "  if(IS_DIRECTORY \"${zul_file}\")\r\n";
    text += "    set(zul_size 0)\r\n";
    text += "    set(zul_file_sha256 \"\")\r\n";
    text += "  else()\r\n";
    text += "    file(SIZE \"${zul_file}\" zul_size)\r\n";
    text += "    if(zul_size EQUAL 0)\r\n";
    text += "      set(zul_file_sha256 \"" + ChecksumUtilities::Sha256Hex(std::string_view()) + "\")\r\n";
    text += "    else()\r\n";
    text += "      file(SHA256 \"${zul_file}\" zul_file_sha256)\r\n";
    text += "    endif()\r\n";
    text += "  endif()\r\n";
    text += "  if(NOT \"${zul_file_sha256}\" STREQUAL \"${zul_sha256}\")\r\n";
    text += "    if(zul_size EQUAL 0)\r\n";
    text += "      message(FATAL_ERROR \" Function file '${zul_file}' " + notAFile + "${zul_run}\")\r\n";
    text += "    endif()\r\n";
    text += "    message(FATAL_ERROR \" Function file '${zul_file}' changed after these build shards were emitted "
            "from it; ${zul_run}\")\r\n";
    text += "  endif()\r\n";
    text += "endforeach()\r\n";
    text += "unset(zul_size)\r\n";
    text += "unset(zul_shard_folder)\r\n";
    text += "unset(zul_function_files)\r\n";
    text += "unset(zul_run)\r\n";
    text += "unset(zul_found)\r\n";
    text += "unset(zul_expected)\r\n";
    text += "unset(zul_name)\r\n";
    text += "unset(zul_file)\r\n";
    text += "unset(zul_sha256)\r\n";
    text += "unset(zul_file_sha256)\r\n";
    FileOutput::WriteTextIfChanged(manifestPath, text, commit);
}

std::vector<fs::path> TranslatedBuildShardEmitter::PruneStaleShardSources(
    const fs::path& outputDirectory, const std::vector<ShardInfo>& shards,
    const std::vector<fs::path>& registrationSources) {
    IgnoreCaseOrderedSet keep;
    const auto normal = [](const fs::path& path) { return fs::absolute(path).lexically_normal().string(); };
    for (const ShardInfo& shard : shards) {
        keep.insert(normal(shard.Path));
        keep.insert(normal(TraitsHeaderPath(shard.Path)));
    }
    for (const fs::path& source : registrationSources) keep.insert(normal(source));

    // Only the emitter's own folders, and only names it generates: a user's file beside them, or an
    // output folder that holds other things, is never touched.
    std::vector<fs::path> deleted;
    for (const OwnedFolder& folder : OwnedFolders()) {
        const fs::path directory = fs::absolute(outputDirectory / folder.Name).lexically_normal();
        std::error_code error;
        const auto status = fs::symlink_status(directory, error);
        if (error || !fs::is_directory(status)) continue;
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            std::error_code statusError;
            const auto fileStatus = it->symlink_status(statusError);
            if (statusError || !fs::is_regular_file(fileStatus)) continue;
            const std::string name = it->path().filename().string();
            if (!folder.Pattern.IsMatch(name) || keep.contains(normal(it->path())) ||
                !CleanupRules::MayRemove(it->path())) {
                continue;
            }
            stale.push_back(it->path());
        }
        if (error) throw IoError("Could not list directory '" + directory.string() + "': " + error.message());
        std::sort(stale.begin(), stale.end());
        for (const fs::path& path : stale) {
            Interruption::FaultPoint();
            if (!fs::remove(path, error) && error) {
                throw IoError("Could not delete stale shard source '" + path.string() + "': " + error.message());
            }
            deleted.push_back(path);
        }
    }
    return deleted;
}

}  // namespace kavrel::core::output
