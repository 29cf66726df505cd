/*
 * Turns a manifest's parsed sections (ProjectDto) into a resolved configuration. Paths have their
 * %NAME% environment variables expanded and are made absolute against the workspace root; numbers
 * are parsed with defaults and ranges; required keys are enforced. Load reads and parses the file,
 * resolves it, then checks memory.size, reads the DOL once (bounded by guest RAM, checked against
 * a pinned SHA-256) and checks that the function map opens, rethrowing each core::Error naming the
 * manifest. AddInputs and AddRuntimeConfig register the resolved paths in an OutputPreflight,
 * RequireSdaBases demands both small-data bases, and LoadDol parses the DOL from the bytes Load
 * kept, or reads them when none were kept.
 */
#include "cli/TranslationProjectConfig.h"

#include "core/ChecksumUtilities.h"
#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/RegularFile.h"
#include "core/RethrowNamingFile.h"
#include "core/SystemPath.h"
#include "core/Text.h"
#include "core/output/OutputLock.h"
#include "core/output/RuntimeConfigGenerator.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <system_error>

namespace kavrel::cli {

using core::ConsoleText;

namespace {

using core::FileNotFoundError;
using core::InvalidDataError;

std::string PathText(const std::filesystem::path& path) { return ConsoleText::OneLine(path.string()); }

// A walk budget: a manifest number from 1 to `limit`, `defaultValue` when absent.
int32_t ParseBudget(const std::optional<std::string>& text, int32_t defaultValue, int32_t limit,
                    std::string_view dottedPath) {
    // The default goes through the same range check as a written value; "0" fails the lower bound,
    // and a number too large for 32 bits already fails inside ParseUInt32 as an invalid unsigned
    // integer.
    const uint32_t value =
        TranslationProjectConfig::ParseUInt32(text, static_cast<uint32_t>(defaultValue), dottedPath);
    if (value < 1 || value > static_cast<uint32_t>(limit)) {
        throw InvalidDataError(std::string(dottedPath) + " must be between 1 and " + std::to_string(limit) + ", not " +
                               std::to_string(value) + ".");
    }
    // The value is at most `limit`, itself an int32_t, so the cast keeps it unchanged.
    return static_cast<int32_t>(value);
}

std::filesystem::path CurrentDirectory() {
    std::error_code error;
    // The error_code overload turns a failure into the program's IoError instead of a
    // std::filesystem_error.
    std::filesystem::path current = std::filesystem::current_path(error);
    if (error) throw core::IoError("Cannot determine the current directory: " + error.message() + ".");
    return current;
}

// Absent, empty and whitespace-only values are all treated as not given.
bool IsBlank(const std::optional<std::string>& text) { return !text || core::IsNullOrWhiteSpace(*text); }

[[noreturn]] void FailRequired(std::string_view dottedPath) {
    throw InvalidDataError("Translation project requires " + std::string(dottedPath) + ".");
}

// The DOL's bytes, read once; a pinned SHA-256 is checked on exactly these bytes.
// A DOL loads into guest RAM: a larger file is refused before it is read whole.
std::vector<uint8_t> ReadDol(const std::filesystem::path& path, int32_t memorySize) {
    // The clamp makes a negative memory.size a 0-byte limit instead of letting the cast wrap it to
    // a huge unsigned one.
    return core::RegularFile::ReadAll(path, static_cast<uint64_t>(std::max(memorySize, 0)),
                                      "guest RAM (memory.size " + std::to_string(memorySize) + " bytes)");
}

// A configured input must be a file that opens: missing is "... was not found.", anything else
// (a folder, a name too long, no permission) "... cannot be read: " and the reason.
// The `%NAME%` of a path whose variable is not set, which the expansion left as written: a missing
// file's message names them, since the path then reads like a typing error.
std::vector<std::string> UnsetVariables(const std::string& text) {
    std::vector<std::string> names;
    for (std::size_t open = text.find('%'); open != std::string::npos;) {
        const std::size_t close = text.find('%', open + 1);
        // A '%' with no partner ends the scan: it cannot name a variable.
        if (close == std::string::npos) break;
        const std::string name = text.substr(open + 1, close - open - 1);
        // Skips empty names, names with '=' or '/', names that are set, and names already listed.
        // For "%HOME%/x/%GAME%" with GAME unset: HOME is set, "/x/" holds a '/', and only "%GAME%"
        // is listed.
        if (!name.empty() && name.find_first_of("=/") == std::string::npos && std::getenv(name.c_str()) == nullptr &&
            std::find(names.begin(), names.end(), "%" + name + "%") == names.end()) {
            names.push_back("%" + name + "%");
        }
        // As the expansion reads it, the closing sign may open the next name.
        open = close;
    }
    return names;
}

void RequireInput(const std::filesystem::path& path, const std::string& what) {
    try {
        // Only a missing file gets the variable hint below; any other failure of RequireReadable
        // passes through unchanged.
        core::RegularFile::RequireReadable(path, what + " was not found.", what + " cannot be read");
    } catch (const FileNotFoundError&) {
        const std::vector<std::string> unset = UnsetVariables(path.string());
        // No unset variable in the path: the original error stands as it was thrown.
        if (unset.empty()) throw;
        std::string names;
        // Joined with ", " and the verb made plural for two or more, e.g. "%A%, %B% are
        // environment variables that are not set".
        for (const std::string& name : unset) names += (names.empty() ? "" : ", ") + name;
        const std::string verb = unset.size() == 1 ? " is an environment variable that is not set" :
                                                     " are environment variables that are not set";
        // The outer message stays the usual "... was not found."; the path and the unset names
        // travel as its inner error.
        throw FileNotFoundError(what + " was not found.",
                                std::make_exception_ptr(FileNotFoundError(
                                    "Could not find file '" + path.string() + "': " + names + verb +
                                    ", left in the path as written.")));
    }
}

std::shared_ptr<const std::vector<uint8_t>> ValidateInput(const ProjectBinaryInput& input, std::string_view kind,
                                                          int32_t memorySize) {
    // Checked before reading, so a missing or unreadable file gets the "Configured DOL input"
    // message rather than a read failure.
    RequireInput(input.Path, "Configured " + std::string(kind) + " input");
    // Held in a shared_ptr so copies of the configuration share the one read; the hash below is
    // taken on exactly these bytes.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(ReadDol(input.Path, memorySize));
    if (input.Sha256) {
        const std::string actual = core::ChecksumUtilities::Sha256Hex(std::span<const uint8_t>(*bytes));
        // Compared ignoring case, so an upper-case pin matches a lower-case digest.
        if (!core::EqualsOrdinalIgnoreCase(actual, *input.Sha256)) {
            throw InvalidDataError("Configured " + std::string(kind) + " SHA-256 does not match " +
                                   PathText(input.Path) + ". Expected " + ConsoleText::Quote(*input.Sha256) +
                                   ", got " + actual + ".");
        }
    }
    return bytes;
}

// Runs one step of reading a manifest: whatever it throws names the manifest (once).
template <typename Step>
auto NamingManifest(const std::filesystem::path& manifest, Step&& step) {
    try {
        // Only core::Error is caught and renamed; any other exception leaves unchanged.
        return step();
    } catch (const core::Error&) {
        core::RethrowNamingFile(PathText(manifest));
    }
}

}  // namespace

// Paths and pins must match; contents are compared by bytes when both sides hold them, and
// otherwise the two are equal only if neither holds any.
bool ProjectBinaryInput::operator==(const ProjectBinaryInput& other) const {
    if (Path != other.Path || Sha256 != other.Sha256) return false;
    if (!Contents || !other.Contents) return Contents == other.Contents;
    return *Contents == *other.Contents;
}

TranslationProjectConfig TranslationProjectConfig::Load(const std::filesystem::path& manifestPath) {
    // A relative manifest path is taken against the current directory.
    const std::filesystem::path path = FullPath(manifestPath);
    // Outside NamingManifest: these errors are about the manifest itself and name it already.
    core::RegularFile::RequireReadable(path, "Translation project manifest not found.",
                                       "Translation project manifest cannot be read");
    return NamingManifest(path, [&] {
        const std::vector<uint8_t> bytes = core::RegularFile::ReadAll(path);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::optional<ProjectDto> dto = ProjectDto::Parse(text, path.string());
        // Parse gives nothing for a text with no document or an absent root; that is refused here
        // as an empty manifest.
        if (!dto) throw InvalidDataError("Translation project manifest is empty: " + PathText(path));

        TranslationProjectConfig config = ResolveSections(*dto, path);
        // Checked before the DOL is read, since the size is the read's byte limit.
        if (config.Memory.Size <= 0) throw InvalidDataError("memory.size must be positive.");
        // The function map is only required to open here; it is not read.
        config.Inputs.Dol.Contents = ValidateInput(config.Inputs.Dol, "DOL", config.Memory.Size);
        if (config.Translation.FunctionMapPath) RequireInput(*config.Translation.FunctionMapPath, "Configured function map");
        return config;
    });
}

TranslationProjectConfig TranslationProjectConfig::Resolve(const ProjectDto& dto,
                                                           const std::filesystem::path& manifestPath) {
    // Unlike Load, no file is touched: memory.size is not checked, Dol.Contents stays empty, and
    // LoadDol reads the DOL when it is needed.
    return NamingManifest(FullPath(manifestPath), [&] { return ResolveSections(dto, manifestPath); });
}

TranslationProjectConfig TranslationProjectConfig::ResolveSections(const ProjectDto& dto,
                                                                   const std::filesystem::path& manifestPath) {
    // An absent schema_version is reported as 0: "Unsupported translation project schema_version
    // 0; expected 1."
    const int32_t schemaVersion = dto.SchemaVersion.value_or(0);
    if (schemaVersion != 1) {
        throw InvalidDataError("Unsupported translation project schema_version " + std::to_string(schemaVersion) +
                               "; expected 1.");
    }

    TranslationProjectConfig config;
    config.ManifestPath = FullPath(manifestPath);
    // workspace_root is taken against the manifest's folder, "." by default; every other relative
    // manifest path is then taken against this root.
    config.WorkspaceRoot = ResolvePath(config.ManifestPath.parent_path(), dto.WorkspaceRoot.value_or("."));
    const std::filesystem::path& root = config.WorkspaceRoot;

    const ProjectDto::ProjectSection project = dto.Project.value_or(ProjectDto::ProjectSection{});
    // A blank id is refused; an absent display name falls back to the id, while a written one,
    // even blank, is kept.
    config.Project.Id = Require(project.Id, "project.id");
    config.Project.DisplayName = project.DisplayName.value_or(config.Project.Id);
    config.Project.GameId = project.GameId;

    const ProjectDto::MemorySection memory = dto.Memory.value_or(ProjectDto::MemorySection{});
    config.Memory.Base = ParseUInt32(memory.Base, DefaultMemoryBase, "memory.base");
    // Zero passes here and values above Int32 range are refused; Load then requires a positive
    // size.
    config.Memory.Size = ParseInt32(memory.Size, DefaultMemorySize, "memory.size");
    // Blank small-data bases stay unset; only callers of RequireSdaBases need them.
    config.Memory.SdaBase = ParseOptionalUInt32(memory.SdaBase, "memory.sda_base");
    config.Memory.Sda2Base = ParseOptionalUInt32(memory.Sda2Base, "memory.sda2_base");

    if (!dto.Inputs || !dto.Inputs->Dol) throw InvalidDataError("Translation project requires inputs.dol.");
    const ProjectDto::BinaryInputSection& dol = *dto.Inputs->Dol;
    // An inputs.dol section without a path, or with a blank one, fails as "requires
    // inputs.dol.path".
    config.Inputs.Dol.Path = ResolvePath(root, Require(dol.Path, "inputs.dol.path"));
    config.Inputs.Dol.Sha256 = NormalizeHash(dol.Sha256);

    const ProjectDto::TranslationSection translation = dto.Translation.value_or(ProjectDto::TranslationSection{});
    if (translation.EntryPoints) {
        const std::vector<std::string>& entries = *translation.EntryPoints;
        config.Translation.EntryPoints.reserve(entries.size());
        config.Translation.EntryPointTexts.reserve(entries.size());
        // Each entry must parse (a blank one fails with its index), and its trimmed text is kept
        // at the same position, so both vectors have one element per entry. "80003100" without 0x
        // reads as decimal 80003100.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            config.Translation.EntryPoints.push_back(
                ParseUInt32(entries[i], std::nullopt, "translation.entry_points[" + std::to_string(i) + "]"));
            config.Translation.EntryPointTexts.push_back(core::Trim(entries[i]));
        }
    }
    if (translation.FunctionMap) {
        // A function_map section that is present must give a path.
        config.Translation.FunctionMapPath =
            ResolvePath(root, Require(translation.FunctionMap->Path, "translation.function_map.path"));
    }
    config.Translation.AllowUnsupportedInstructions = translation.AllowUnsupportedInstructions.value_or(false);
    config.Translation.MaxFunctionInstructions =
        ParseBudget(translation.MaxFunctionInstructions, ProjectTranslation{}.MaxFunctionInstructions,
                    ProjectTranslation::MaxFunctionInstructionsLimit, "translation.max_function_instructions");
    config.Translation.MaxFunctionBytes =
        ParseBudget(translation.MaxFunctionBytes, ProjectTranslation{}.MaxFunctionBytes,
                    ProjectTranslation::MaxFunctionBytesLimit, "translation.max_function_bytes");

    const ProjectDto::RuntimeSection runtime = dto.Runtime.value_or(ProjectDto::RuntimeSection{});
    if (runtime.NativeAbiDirectories) {
        for (const std::string& directory : *runtime.NativeAbiDirectories) {
            // An entry that is empty after expansion resolves to the workspace root itself.
            config.Runtime.NativeAbiDirectories.push_back(ResolvePath(root, directory));
        }
    }
    // Absent only: a quoted empty value names the workspace root itself.
    config.Runtime.NativeRegistrationRoot = ResolvePath(root, runtime.NativeRegistrationRoot.value_or("runtime/src"));
    config.Runtime.NativeIndex = ResolvePath(root, runtime.NativeIndex.value_or("runtime/native-index.json"));

    const ProjectDto::OutputSection output = dto.Output.value_or(ProjectDto::OutputSection{});
    // The output root sits under the workspace root unless absolute; the three file names below
    // resolve under the output root.
    config.Output.Root = ResolvePath(root, output.Root.value_or("generated"));
    // The file names also fall back when blank: a blank file name can only be a mistake.
    const auto outputFile = [&](const std::optional<std::string>& value, std::string_view fallback) {
        // A blank name takes the fallback; an absolute name is kept as written.
        return ResolvePath(config.Output.Root, IsBlank(value) ? fallback : std::string_view(*value));
    };
    config.Output.Functions = outputFile(output.Functions, "functions");
    config.Output.RuntimeConfig = outputFile(output.RuntimeConfig, "RuntimeConfig.h");
    config.Output.DataInitializer = outputFile(output.DataInitializer, "data_sections_init.cpp");
    return config;
}

void TranslationProjectConfig::AddInputs(core::output::OutputPreflight& paths, bool runtime) const {
    // The labels are the names that preflight messages use for each path; the manifest, the DOL
    // and a configured function map are registered for every caller.
    paths.InputFile(ManifestPath, "--project");
    paths.InputFile(Inputs.Dol.Path, "inputs.dol.path");
    if (Translation.FunctionMapPath) paths.InputFile(*Translation.FunctionMapPath, "translation.function_map.path");
    // The runtime index and folders are inputs only for runs that pass `runtime`.
    if (!runtime) return;
    paths.InputFile(Runtime.NativeIndex, "runtime.native_index");
    paths.InputFolder(Runtime.NativeRegistrationRoot, "runtime.native_registration_root");
    for (std::size_t i = 0; i < Runtime.NativeAbiDirectories.size(); ++i) {
        paths.InputFolder(Runtime.NativeAbiDirectories[i],
                          "runtime.native_abi_directories[" + std::to_string(i) + "]");
    }
}

void TranslationProjectConfig::AddRuntimeConfig(core::output::OutputPreflight& paths) const {
    // Registered alongside the lock path so both are checked against inputs and other outputs
    // before anything is written.
    paths.OutputFile(Output.RuntimeConfig, "output.runtime_config",
                     core::output::RuntimeConfigGenerator::WrittenFormat());
    // The lock file is only opened (made when missing) and locked, never written: whatever file is
    // there serves as it is and keeps its bytes.
    paths.OutputFile(core::output::FileWriteLock::LockPath(Output.RuntimeConfig),
                     "the lock file of output.runtime_config", std::nullopt);
}

std::pair<uint32_t, uint32_t> TranslationProjectConfig::RequireSdaBases() const {
    if (Memory.SdaBase && Memory.Sda2Base) return {*Memory.SdaBase, *Memory.Sda2Base};
    // Names exactly the bases that are missing: both, or only the one not given.
    const char* what = !Memory.SdaBase && !Memory.Sda2Base ? "memory.sda_base and memory.sda2_base"
                       : !Memory.SdaBase                     ? "memory.sda_base"
                                                             : "memory.sda2_base";
    throw InvalidDataError(
        "Translation project '" + ConsoleText::OneLine(Project.Id) + "' is missing " + what + " in " +
        PathText(ManifestPath) +
        ". These are the small-data bases the program's start-up code loads into r13 (_SDA_BASE_) and r2 "
        "(_SDA2_BASE_), each with a lis/addi or lis/ori pair; the linker's symbols _SDA_BASE_ and _SDA2_BASE_ give "
        "them too. Write them under the manifest's memory: section as sda_base: 0x... and sda2_base: 0x... (see "
        "\"Small-data bases\" in kavrel's README).");
}

core::image::DolFile TranslationProjectConfig::LoadDol() const {
    std::shared_ptr<const std::vector<uint8_t>> bytes = Inputs.Dol.Contents;
    // A configuration from Resolve holds no bytes: they are read now, with the same readable check
    // and size limit as Load.
    if (!bytes) {
        RequireInput(Inputs.Dol.Path, "Configured DOL input");
        bytes = std::make_shared<const std::vector<uint8_t>>(ReadDol(Inputs.Dol.Path, Memory.Size));
    }
    try {
        // The bytes are copied into a binary stream for DolFile::Load; a parse error is rewrapped
        // naming the DOL's path, the original kept as the inner error.
        std::istringstream stream(std::string(bytes->begin(), bytes->end()), std::ios::in | std::ios::binary);
        return core::image::DolFile::Load(stream);
    } catch (const core::Error& error) {
        throw InvalidDataError("Invalid DOL file " + PathText(Inputs.Dol.Path) + ": " + error.what(),
                               std::current_exception());
    }
}

std::filesystem::path TranslationProjectConfig::ResolvePath(const std::filesystem::path& baseDirectory,
                                                            std::string_view value) {
    // An unset %NAME% stays in the path as written, which is what UnsetVariables later reports
    // when the file is missing.
    const std::string expanded = ExpandEnvironmentVariables(value);
    if (expanded.find('\0') != std::string::npos) throw core::ArgumentError("Null character in path.");
    // A value empty after expansion, e.g. a variable set to the empty text, names the base
    // directory itself.
    if (expanded.empty()) return FullPath(baseDirectory);
    const std::filesystem::path path(expanded);
    return FullPath(path.is_absolute() ? path : baseDirectory / path);
}

std::string TranslationProjectConfig::ExpandEnvironmentVariables(std::string_view text) {
    // Scan from '%' to the next '%': a defined name is replaced and both signs consumed; otherwise
    // the text up to (not including) the second sign is kept and that sign is tried as an opener.
    std::string result;
    // `last` is where unconsumed text starts. For "a%X%b" with X=1: "a" is copied, "%X%" becomes
    // "1", then "b" is appended, giving "a1b".
    std::size_t last = 0;
    for (;;) {
        if (last >= text.size()) break;
        // Searching from last + 1 keeps the sign at `last` from being found as its own partner.
        const std::size_t next = text.find('%', last + 1);
        if (next == std::string_view::npos) break;
        if (text[last] == '%') {
            const std::string name(text.substr(last + 1, next - last - 1));
            const bool lookable = !name.empty() && name.find('=') == std::string::npos &&
                                  name.find('\0') == std::string::npos;
            if (const char* value = lookable ? std::getenv(name.c_str()) : nullptr) {
                result += value;
                last = next + 1;
                continue;
            }
        }
        // Unset or unlookable: "%U%b" copies "%U" and restarts at the second sign, which finds no
        // partner, so the text comes back unchanged.
        result.append(text.substr(last, next - last));
        last = next;
    }
    // The tail after the last sign, or the whole text when there is no second sign, is copied as
    // it is.
    if (last < text.size()) result.append(text.substr(last));
    return result;
}

std::filesystem::path TranslationProjectConfig::FullPath(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!path.is_absolute()) {
        std::string current = CurrentDirectory().string();
        // An empty relative path names the current directory; otherwise it is joined with '/'.
        text = text.empty() ? current : current + "/" + text;
    }
    // A trailing '/' is remembered and put back; the root "/" alone is not counted.
    const bool trailingSeparator = text.size() > 1 && text.back() == '/';
    // ".." as the system takes it: after a symbolic link, above the folder the link leads to.
    const std::vector<std::string> segments = core::SystemPath::Segments(text);
    std::string result;
    for (const std::string& segment : segments) {
        result += '/';
        result += segment;
    }
    // No segments leaves the root "/".
    if (result.empty() || trailingSeparator) result += '/';
    return result;
}

std::string TranslationProjectConfig::Require(const std::optional<std::string>& value, std::string_view dottedPath) {
    if (IsBlank(value)) FailRequired(dottedPath);
    // The value is returned as written, not trimmed.
    return *value;
}

uint32_t TranslationProjectConfig::ParseUInt32(const std::optional<std::string>& text,
                                               std::optional<uint32_t> defaultValue, std::string_view dottedPath) {
    if (IsBlank(text)) {
        // Blank takes the default when there is one; with none the key is required.
        if (!defaultValue) FailRequired(dottedPath);
        return *defaultValue;
    }
    const std::string_view trimmed = core::TrimView(*text);
    uint32_t value = 0;
    // Only a 0x or 0X prefix selects hexadecimal; any other text is parsed as decimal.
    const bool hex = trimmed.size() >= 2 && trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X');
    const bool parsed = hex ? core::TryParseHexUInt32(trimmed.substr(2), value) : core::TryParseUInt32(trimmed, value);
    if (!parsed) {
        // Hexadecimal digits without their prefix (an address copied from a disassembly or a map)
        // are the usual slip: say how to write them.
        uint32_t asHex = 0;
        // The hint appears only when decimal fails but the text reads as hexadecimal: "8000ABCD"
        // gets "Hexadecimal needs the 0x prefix: 0x8000ABCD."
        const std::string hint = !hex && core::TryParseHexUInt32(trimmed, asHex)
                                     ? " Hexadecimal needs the 0x prefix: 0x" + ConsoleText::Quote(trimmed) + "."
                                     : std::string();
        throw InvalidDataError("Invalid unsigned integer '" + ConsoleText::Quote(*text) + "' for " +
                               std::string(dottedPath) + "." + hint);
    }
    return value;
}

std::optional<uint32_t> TranslationProjectConfig::ParseOptionalUInt32(const std::optional<std::string>& text,
                                                                      std::string_view dottedPath) {
    if (IsBlank(text)) return std::nullopt;
    return ParseUInt32(text, std::nullopt, dottedPath);
}

int32_t TranslationProjectConfig::ParseInt32(const std::optional<std::string>& text, int32_t defaultValue,
                                             std::string_view dottedPath) {
    if (IsBlank(text)) return defaultValue;
    const uint32_t value = ParseUInt32(text, std::nullopt, dottedPath);
    // "0x80000000" parses as unsigned but exceeds Int32 range and is refused.
    if (value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        throw InvalidDataError(std::string(dottedPath) + " exceeds Int32 range.");
    }
    return static_cast<int32_t>(value);
}

std::optional<std::string> TranslationProjectConfig::NormalizeHash(const std::optional<std::string>& text) {
    // Trimmed and lower-cased; a blank pin is no pin, so no hash is checked.
    if (IsBlank(text)) return std::nullopt;
    return core::ToLowerInvariant(core::TrimView(*text));
}

}  // namespace kavrel::cli
