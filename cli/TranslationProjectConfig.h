#pragma once

// The project manifest ("recomp.yml"): where the workspace is, which DOL it ports (optionally
// pinned by SHA-256), the guest memory window and small-data-area bases, the entry points and
// function map, where the runtime's sources and native index are, and where generated files go.
//
// Loading is strict (unknown or repeated keys, wrong node kinds and malformed numbers are errors
// naming the key by its dotted path) and every path comes out absolute. Paths expand %NAME%
// environment variables and are made absolute lexically: "." and ".." are folded as text and no
// symbolic link is resolved, so the paths printed are the paths the user wrote.
//
// The DOL is read once, here: its SHA-256 pin is checked on the very bytes that LoadDol() parses
// later, so the file cannot change between the check and its use.

#include "cli/ProjectDto.h"
#include "core/image/DolFile.h"
#include "core/output/OutputPreflight.h"
#include "core/program/ProgramTranslationSettings.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::cli {

struct ProjectIdentity {
    std::string Id;
    std::string DisplayName;
    std::optional<std::string> GameId;
    bool operator==(const ProjectIdentity&) const = default;
};

struct ProjectMemory {
    uint32_t Base = 0;
    int32_t Size = 0;
    std::optional<uint32_t> SdaBase;
    std::optional<uint32_t> Sda2Base;
    bool operator==(const ProjectMemory&) const = default;
};

struct ProjectBinaryInput {
    std::filesystem::path Path;
    std::optional<std::string> Sha256;  // lower-case hex as the manifest pins it
    // The file's bytes as read (and checked) at load time; compared by content.
    std::shared_ptr<const std::vector<uint8_t>> Contents;

    bool operator==(const ProjectBinaryInput& other) const;
};

struct ProjectInputs {
    ProjectBinaryInput Dol;
    bool operator==(const ProjectInputs&) const = default;
};

struct ProjectTranslation {
    std::vector<uint32_t> EntryPoints;
    std::optional<std::filesystem::path> FunctionMapPath;
    bool AllowUnsupportedInstructions = false;
    // The walk budgets of every function of translate-recursive.
    int32_t MaxFunctionInstructions = core::program::ProgramTranslationSettings::DefaultMaxFunctionInstructions;
    int32_t MaxFunctionBytes = core::program::ProgramTranslationSettings::DefaultMaxFunctionBytes;
    // Each entry point as the manifest writes it (trimmed), for messages: "80003100" reads as decimal,
    // and a message about it can say so.
    std::vector<std::string> EntryPointTexts{};
    bool operator==(const ProjectTranslation&) const = default;

    // The largest budgets a manifest may ask for: a walk that runs away (into data, say) stays
    // cheap, and a function longer than a million instructions is not one.
    static constexpr int32_t MaxFunctionInstructionsLimit = 1048576;
    static constexpr int32_t MaxFunctionBytesLimit = 4 * MaxFunctionInstructionsLimit;
};

struct ProjectRuntime {
    std::vector<std::filesystem::path> NativeAbiDirectories;
    std::filesystem::path NativeRegistrationRoot;
    std::filesystem::path NativeIndex;
    bool operator==(const ProjectRuntime&) const = default;
};

struct ProjectOutput {
    std::filesystem::path Root;
    std::filesystem::path Functions;
    std::filesystem::path RuntimeConfig;
    std::filesystem::path DataInitializer;
    bool operator==(const ProjectOutput&) const = default;
};

struct TranslationProjectConfig {
    std::filesystem::path ManifestPath;
    std::filesystem::path WorkspaceRoot;
    ProjectIdentity Project;
    ProjectMemory Memory;
    ProjectInputs Inputs;
    ProjectTranslation Translation;
    ProjectRuntime Runtime;
    ProjectOutput Output;

    bool operator==(const TranslationProjectConfig&) const = default;

    static constexpr uint32_t DefaultMemoryBase = 0x80000000u;
    static constexpr int32_t DefaultMemorySize = 0x1800000;

    // Reads, checks and resolves the manifest, stopping at the first error; nothing partial is
    // returned. Errors are InvalidDataErrors except where a file is missing (FileNotFoundError,
    // its inner error naming the full path): the manifest ("Translation project manifest not
    // found."), the DOL ("Configured DOL input was not found.") or the function map ("Configured
    // function map was not found."); where one is there but does not open as a file (a folder, a
    // name too long, no permission), an IoError "... cannot be read: <reason>" ("Translation
    // project manifest cannot be read: ", "Configured DOL input cannot be read: ", "Configured
    // function map cannot be read: ", then "Cannot open file '<path>': Is a directory." or the
    // like). Every error names the manifest: "<manifest>: " comes before a message that does not
    // already name it.
    static TranslationProjectConfig Load(const std::filesystem::path& manifestPath);

    // Steps of Load that touch no file: the checks and resolution of a parsed manifest whose
    // absolute path is `manifestPath`. The DOL is neither read nor checked (Contents is null).
    // Errors name the manifest as Load's do.
    static TranslationProjectConfig Resolve(const ProjectDto& dto, const std::filesystem::path& manifestPath);

    // Both small-data-area bases, or an InvalidDataError saying which are missing and where to
    // find them.
    std::pair<uint32_t, uint32_t> RequireSdaBases() const;

    // Parses the DOL bytes read at load time (read from Inputs.Dol.Path when the configuration
    // was not loaded from a file). Parse failures are InvalidDataErrors naming the file, with the
    // parser's error inside.
    core::image::DolFile LoadDol() const;

    // The project's own files, which no command may write, for a command's checks before it
    // writes: the manifest, the DOL, the function map and, with `runtime`, the native index and
    // the native source folders (registration root and ABI directories), each named by its key.
    void AddInputs(core::output::OutputPreflight& paths, bool runtime) const;
    // The runtime configuration header, which translate-recursive and generate-data-init both
    // write, and the lock file beside it, on which they take turns.
    void AddRuntimeConfig(core::output::OutputPreflight& paths) const;

    // ---- Resolution rules, public for the commands and for tests ----

    // %NAME% expanded, then made absolute: a rooted result is only normalised, any other is
    // joined to `baseDirectory` first. A NUL character is an ArgumentError.
    static std::filesystem::path ResolvePath(const std::filesystem::path& baseDirectory, std::string_view value);

    // Replaces every %NAME% whose NAME is a defined environment variable by its value; an
    // undefined name stays as written and its closing '%' may open the next name ("%A%B%" with
    // only B defined gives "%A" + B's value).
    static std::string ExpandEnvironmentVariables(std::string_view text);

    // The path made absolute against the current directory and normalised: "." and empty segments
    // dropped, ".." as the system takes it (the segment before it removed, never above the root, or
    // after a symbolic link the folder above the link's target: SystemPath), a trailing separator
    // kept only when the text ended with one.
    static std::filesystem::path FullPath(const std::filesystem::path& path);

    // The value when it is not blank; otherwise "Translation project requires <dottedPath>.".
    static std::string Require(const std::optional<std::string>& value, std::string_view dottedPath);

    // Unsigned 32-bit: surrounding white space ignored, "0x"/"0X" and hexadecimal digits, or
    // decimal digits with an optional sign. Blank gives the default, or the "requires" error
    // without one; malformed text is "Invalid unsigned integer '<text>' for <dottedPath>.", followed
    // by " Hexadecimal needs the 0x prefix: 0x<text>." when the text is hexadecimal digits alone.
    static uint32_t ParseUInt32(const std::optional<std::string>& text, std::optional<uint32_t> defaultValue,
                                std::string_view dottedPath);
    static std::optional<uint32_t> ParseOptionalUInt32(const std::optional<std::string>& text,
                                                       std::string_view dottedPath);
    // ParseUInt32, refused above the signed range with "<dottedPath> exceeds Int32 range.".
    static int32_t ParseInt32(const std::optional<std::string>& text, int32_t defaultValue,
                              std::string_view dottedPath);

    // Nothing when blank, else trimmed and lower-cased.
    static std::optional<std::string> NormalizeHash(const std::optional<std::string>& text);

private:
    // Resolve without naming the manifest in its errors (Load names it once, around every step).
    static TranslationProjectConfig ResolveSections(const ProjectDto& dto, const std::filesystem::path& manifestPath);
};

}  // namespace kavrel::cli
