/*
 * Writes each blob's bytes to its own file in the blob directory, then builds one assembler text
 * that embeds them all through .incbin lines and writes it. Write first makes the folder and
 * clears temporaries that a killed run left. It then adds the header lines and a read-only
 * section, and for each blob a comment with its SHA-256, an alignment, a global symbol and an
 * .incbin line. Stale .bin files are deleted within the call only when there is no commit.
 * IncbinPath and CanIncludeFrom share IsControl, so a command can test the include folder before
 * Write runs.
 */
#include "core/output/AssemblyBlobWriter.h"

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/output/CleanupRules.h"
#include "core/output/CreatedFolders.h"
#include "core/output/FileOutput.h"
#include "core/output/GeneratedText.h"
#include "core/output/Interruption.h"
#include "core/output/TemporaryFiles.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace kavrel::core::output {

namespace {

// C0 controls and DEL only: bytes 0x80 and above, such as parts of UTF-8 names, pass.
bool IsControl(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// The path as the assembler string of an .incbin line: '/' separators, '"' and '\' escaped. A
// control character cannot be written there without changing what the line means, so it is
// refused.
std::string IncbinPath(const std::filesystem::path& path) {
    // generic_string turns a Windows '\' separator into '/', so any '\' still present belongs to a
    // name and is escaped below.
    const std::string text = path.generic_string();
    std::string quoted;
    quoted.reserve(text.size() + 2);
    for (char c : text) {
        if (IsControl(c)) {
            // The message shows only the text escaped before the control character, so the
            // character itself is never copied into it.
            throw ArgumentError("Blob path contains a control character and cannot be written to an "
                                "assembler .incbin line: '" + quoted + "'...");
        }
        // Example: a"b becomes a\"b, and a\b becomes a\\b.
        if (c == '\\' || c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted;
}

}  // namespace

bool AssemblyBlobWriter::Write(const std::filesystem::path& assemblyPath,
                               const std::filesystem::path& blobDirectory,
                               const std::filesystem::path& includeDirectory,
                               const std::vector<AssemblyBlob>& blobs,
                               const std::vector<std::string>& headerLines, OutputCommit* commit) {
    // An empty path counts as the null argument.
    if (blobDirectory.empty()) throw ArgumentNullError("Value cannot be null. (Parameter 'blobDirectory')");
    if (includeDirectory.empty()) throw ArgumentNullError("Value cannot be null. (Parameter 'includeDirectory')");
    CreatedFolders::Create(blobDirectory);
    // What a killed run of this writer left behind: its blobs' and its assembly file's temporaries.
    TemporaryFiles::RemoveAbandoned(blobDirectory, [](std::string_view target) { return target.ends_with(".bin"); });
    TemporaryFiles::RemoveAbandonedOf(assemblyPath);

    std::string text;
    for (const auto& line : headerLines) {
        text += line;
        text += Crlf;
    }
    text += ".section .rdata,\"dr\"";
    text += Crlf;
    text += Crlf;

    const auto include = includeDirectory.is_relative() ? includeDirectory.lexically_normal()
                                                        : std::filesystem::absolute(includeDirectory);
    for (const auto& blob : blobs) {
        if (blob.FileName.empty()) throw ArgumentError("A blob has no file name. (Parameter 'blobs')");
        const auto blobPath = std::filesystem::absolute(blobDirectory / blob.FileName);
        // Checked before anything is written, so a refused path leaves no half-updated set.
        const std::string incbin = IncbinPath(include / blob.FileName);
        FileOutput::WriteBytesIfChanged(blobPath, blob.Data, commit, FileOutput::Placement::Staged);

        // The digest puts the blob's bytes into the text, so changed data under an unchanged name
        // still changes the assembler file and the flag Write returns.
        text += "// " + blob.Comment + "; sha256=" + ChecksumUtilities::Sha256Hex(blob.Data);
        text += Crlf;
        // GNU as alignment to 2^4 = 16 bytes for each symbol.
        text += ".p2align 4";
        text += Crlf;
        text += ".globl " + blob.Symbol;
        text += Crlf;
        text += blob.Symbol + ":";
        text += Crlf;
        text += ".incbin \"" + incbin + "\"";
        text += Crlf;
        text += Crlf;
    }

    // This runs after every blob of this call has been written, so none of them can be taken for
    // stale.
    if (commit == nullptr) RemoveStale(blobDirectory, blobs);
    return FileOutput::WriteTextIfChanged(assemblyPath, text, commit, FileOutput::Placement::Staged);
}

void AssemblyBlobWriter::RemoveStale(const std::filesystem::path& blobDirectory, const std::vector<AssemblyBlob>& blobs) {
    // Case-insensitive, so a .bin file whose name differs from a blob's only in letter case is
    // kept.
    IgnoreCaseOrderedSet written;
    for (const auto& blob : blobs) {
        // Made absolute and normalized in the same way as the listed paths below, so the two
        // strings compare alike.
        written.insert(std::filesystem::absolute(blobDirectory / blob.FileName).lexically_normal().string());
    }
    // Only regular *.bin files directly inside (CleanupRules: not a link, a FIFO or an input of the
    // run); subdirectories are left alone.
    std::vector<std::filesystem::path> stale;
    for (const auto& item : std::filesystem::directory_iterator(blobDirectory)) {
        if (!CleanupRules::MayRemove(item.path())) continue;
        const auto name = item.path().filename().string();
        // The suffix test is case-sensitive: "a.BIN" is never deleted.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
        const auto path = std::filesystem::absolute(item.path()).lexically_normal().string();
        // Paths are gathered first and removed after the iteration ends, so the directory is not
        // changed while it is being read.
        if (!written.contains(path)) stale.push_back(item.path());
    }
    for (const auto& path : stale) {
        Interruption::FaultPoint();
        std::filesystem::remove(path);
    }
}

bool AssemblyBlobWriter::CanIncludeFrom(const std::filesystem::path& includeDirectory) {
    const std::string text = (includeDirectory.is_relative() ? includeDirectory
                                                             : std::filesystem::absolute(includeDirectory))
                                 .generic_string();
    // An empty path holds no control character and passes.
    return std::none_of(text.begin(), text.end(), IsControl);
}

}  // namespace kavrel::core::output
