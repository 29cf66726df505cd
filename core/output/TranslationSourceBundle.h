#pragma once

// The translation source bundle: the C++ text of every translated function of a run in one binary
// file, each with its entry address, its path below the output root and the SHA-256 of its bytes.
// Layout (integers little-endian, no padding):
//   "ZULSRC01", int32 version 1, int32 entry count, then per entry: uint32 entry point, int32 path
//   length (0 to 1,048,576), the path (UTF-8), int32 source length, the 32-byte SHA-256 of the
//   source, the source (UTF-8).
// Entries are strictly ascending by entry point, then by path (ordinal); nothing follows the last.
//
// Reading never trusts a length: each is checked against the bytes left in the file before anything
// is allocated, so a corrupt or hostile bundle fails with the same error as a truncated one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/output/FileFormat.h"
#include "core/output/TranslationSourceBundleEntry.h"
#include "core/output/TranslationSourceBundleWriter.h"

namespace kavrel::core::output {

class TranslationSourceBundle {
public:
    static constexpr std::string_view Magic = "ZULSRC01";
    static constexpr std::int32_t Version = 1;
    static constexpr std::int32_t MaxPathBytes = 1048576;

    // What every bundle begins with: the magic (a version follows it).
    static FileFormat WrittenFormat();

    // A writer for a new bundle at the target (see TranslationSourceBundleWriter). A negative (or
    // unrepresentable) expected count is an ArgumentOutOfRangeError for "entryCount".
    static std::unique_ptr<TranslationSourceBundleWriter> CreateWriter(const std::filesystem::path& target,
                                                                       std::int64_t entryCount);

    // True when fileName is a content name the writer gives a bundle for the target
    // (TranslationSourceBundleWriter::CompleteUnderContentName).
    static bool IsContentNameOf(std::string_view fileName, std::string_view targetFileName) noexcept;
    // Once the metadata naming `contentPath` is in place: the target becomes the same file (a second
    // name for it, or a copy where the file system has no links), replaced in one rename (undoably,
    // as part of `commit` when given); nothing is done when it already is that file. An IoError
    // naming the target when it cannot be written.
    static void Publish(const std::filesystem::path& contentPath, const std::filesystem::path& target,
                        OutputCommit* commit = nullptr);
    // Once that is final: the target's other content-named bundles (earlier runs', killed runs')
    // are removed, as far as CleanupRules allows; one that cannot be is left for the next run.
    static void RemoveOtherContentNames(const std::filesystem::path& contentPath,
                                        const std::filesystem::path& target);

    // Reads and verifies a whole bundle, streaming it. Every failure is an InvalidDataError with the
    // bundle's own messages, except a fixed-size field cut short by the end of the file, which is an
    // EndOfStreamError naming the file; a missing file is a FileNotFoundError.
    static TranslationSourceBundle Read(const std::filesystem::path& path);
    // The same over bytes in memory; `path` is only used in messages.
    static TranslationSourceBundle ReadBytes(std::span<const std::uint8_t> bytes, std::string_view path);

    // The entries in file order.
    const std::vector<TranslationSourceBundleEntry>& Entries() const noexcept { return entries_; }
    // The entry of an entry point that occurs once; null when it is absent or occurs under two or
    // more paths.
    const TranslationSourceBundleEntry* Find(std::uint32_t entryPoint) const noexcept;

private:
    explicit TranslationSourceBundle(std::vector<TranslationSourceBundleEntry> entries);
    friend class TranslationSourceBundleReader;

    std::vector<TranslationSourceBundleEntry> entries_;
    // Entry point -> index of its only entry, or -1 when it occurs more than once.
    std::unordered_map<std::uint32_t, std::int64_t> byEntryPoint_;
};

}  // namespace kavrel::core::output
