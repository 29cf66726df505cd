#pragma once

// The runtime native index file ("native-index.json"): the registrations, void-stub ABIs and
// native guest-effect contracts scanned from the runtime's sources, with the digest of the sources
// they came from (with the files outside them that they include) and the digest of those entries
// themselves (what a translation reads, which the translation metadata records and the build
// compares). Written indented by two blanks with "\n" line ends; read strictly (an unknown key
// anywhere makes the file unreadable) and checked before it is trusted. A file that fails any
// check is never partially used.

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/native/NativeSourceFile.h"
#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/output/FileFormat.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::output {

class JsonWriter;

// The contract object of the file: the members of a guest ABI contract that a native function's
// effect can carry.
struct RuntimeNativeContractDto {
    uint32_t GprReadBeforeWriteMask = 0;
    uint32_t GprPossibleWriteMask = 0;
    uint32_t GprReturnMask = 0;
    uint32_t FprReadBeforeWriteMask = 0;
    uint32_t FprPossibleWriteMask = 0;
    uint32_t FprReturnMask = 0;
    uint8_t CrReadBeforeWriteMask = 0;
    uint8_t CrPossibleWriteMask = 0;
    bool ReadsXerBeforeWrite = false;
    bool MayWriteXer = false;
    bool ReadsCtrBeforeWrite = false;
    bool MayWriteCtr = false;
    bool ReadsLrBeforeWrite = false;
    bool MayWriteLr = false;
    uint32_t BoundaryFlags = 0;

    bool operator==(const RuntimeNativeContractDto&) const = default;
};

class RuntimeNativeIndexFile {
public:
    RuntimeNativeIndexFile() = delete;

    static constexpr std::string_view Format = "dovra-runtime-native-index";
    static constexpr int FormatVersion = 4;
    static constexpr int ExtractorVersion = 7;

    // SHA-256 over one line per file the scan reads, in ordinal order of the relative path: the
    // file's SHA-256, two blanks, the relative path ("/" separators), "\n". The files are the
    // sources of the tree and the files outside them the sources include (`includedFiles`, paths
    // relative to `directory`, as the index lists them); a listed file that is no longer a
    // regular file has "-" for its SHA-256. Content and names count; modification times do not.
    // `excluded` (an index file written inside the tree) is left out. An unreadable file is an
    // IoError naming it.
    static std::string ComputeSourceDigest(const std::filesystem::path& directory,
                                           const std::optional<std::filesystem::path>& excluded = std::nullopt,
                                           const std::vector<std::string>& includedFiles = {});
    // The same over files already read (their Sha256), so that an index names exactly the bytes
    // it was scanned from.
    static std::string ComputeSourceDigest(std::span<const analysis::native::NativeSourceFile> sources,
                                           std::span<const analysis::native::NativeSourceFile> includedFiles);

    // SHA-256 of the index's entries as the file writes them (registrations, void-stub ABIs and
    // effects, in the file's orders, as one compact JSON object): all a translation reads of the
    // index. A source edit that changes none of them (a comment, a helper) leaves it as it was;
    // a registration added, removed or moved, its kind, symbol or effects change it.
    static std::string ComputeContentDigest(const analysis::native::RuntimeNativeIndex& index);

    // The file's text (UTF-8): registrations ordered by address, symbol, source file and flags,
    // void-stub ABIs and effects by address, after the source digest, the included files and the
    // content digest. A contract with a member the file cannot carry is an InvalidOperationError
    // naming its address.
    static std::string Serialize(const analysis::native::RuntimeNativeIndex& index, std::string_view sourceDigest);
    // How every text Serialize gives begins, up to its format member: what tells a file that
    // emit-native-index wrote (of any version) from any other file by its first bytes.
    static FileFormat WrittenFormat();
    // The file's order of registrations (the scan sorts by it too): address, symbol, source file,
    // a plain registration before a translated override, one that keeps the base translation first.
    static bool RegistrationPrecedes(const analysis::native::RuntimeNativeRegistration& a,
                                     const analysis::native::RuntimeNativeRegistration& b);

    // Loads the file and checks it (format, versions, strict structure, digest when `expectedDigest`
    // is given, compared ignoring case; the content digest, when the file records one, against its
    // entries). On failure: false, an empty index and the reason ("not a runtime native index",
    // "format version differs", "extractor version differs", "empty", "native sources changed",
    // "content digest differs", or "unreadable: " and the error's message).
    static bool TryLoad(const std::filesystem::path& path, const std::optional<std::string>& expectedDigest,
                        analysis::native::RuntimeNativeIndex& index, std::string& reason);
    // The same over the file's bytes; `path` is only used in messages.
    static bool TryParse(std::string_view bytes, std::string_view path,
                         const std::optional<std::string>& expectedDigest, analysis::native::RuntimeNativeIndex& index,
                         std::string& reason);
    // The expected digest depends on the files the index lists as included: it is computed from
    // them once they are read.
    using DigestOfIncludedFiles = std::function<std::string(const std::vector<std::string>& includedFiles)>;
    static bool TryLoad(const std::filesystem::path& path, const DigestOfIncludedFiles& expectedDigest,
                        analysis::native::RuntimeNativeIndex& index, std::string& reason);
    // The content digest the file at `path` records (lower case), when it loads as TryLoad loads it
    // without a source digest and records one; none for anything else (no file, not a regular
    // file, an index of an earlier kavrel).
    static std::optional<std::string> TryReadContentDigest(const std::filesystem::path& path);

    // "0x" + eight upper-case hex digits.
    static std::string FormatAddress(uint32_t address);

    // The carried members of the contract; an InvalidOperationError "Native contract for 0x...
    // uses fields the native index does not serialize." when any other member is set.
    static RuntimeNativeContractDto ToDto(uint32_t address, const analysis::contracts::GuestAbiContract& contract);
    static analysis::contracts::GuestAbiContract FromDto(const RuntimeNativeContractDto& dto);

    // The value of a member that must be present; a FormatError "'<key>' is null." when absent.
    template <typename T>
    static const T& Present(const std::optional<T>& value, std::string_view key) {
        if (!value) ThrowNull(key);
        return *value;
    }

private:
    [[noreturn]] static void ThrowNull(std::string_view key);
    static void WriteEntries(JsonWriter& writer, const analysis::native::RuntimeNativeIndex& index);
    // What TryParse does, with the content digest the file records (none when it records none, or
    // on failure).
    static bool Parse(std::string_view bytes, std::string_view path, const DigestOfIncludedFiles* expectedDigest,
                      analysis::native::RuntimeNativeIndex& index, std::string& reason,
                      std::optional<std::string>& contentDigest);
};

}  // namespace kavrel::core::output
