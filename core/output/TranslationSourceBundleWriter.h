#pragma once

// Streams a translation source bundle into a temporary file beside the target and puts it in place
// only when every announced entry has been written. Made by TranslationSourceBundle::CreateWriter,
// which first removes temporaries of the same target left by a crashed run (exactly the names
// "<target name>.tmp.<32 lower-case hex digits>", nothing else). Until Complete succeeds an earlier
// bundle at the target stays untouched; destroying (or disposing) an uncompleted writer removes its
// temporary. One writer belongs to one thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/output/BundleDigest.h"
#include "core/output/TranslationSourceBundleEntry.h"

namespace kavrel::core::output {

class OutputCommit;

class TranslationSourceBundleWriter {
public:
    ~TranslationSourceBundleWriter();
    TranslationSourceBundleWriter(const TranslationSourceBundleWriter&) = delete;
    TranslationSourceBundleWriter& operator=(const TranslationSourceBundleWriter&) = delete;

    // Appends one entry; only EntryPoint, VirtualPath ('\' becomes '/') and Source are used, the
    // digest and length are computed. InvalidOperationError "Translation source bundle writer is
    // complete." after completion or beyond the announced count; InvalidDataError "Translation
    // source bundle entries must be written in deterministic address/path order." for an entry not
    // strictly after the previous one (nothing is written, the writer stays usable); InvalidDataError
    // "Invalid translation bundle string length." for a path longer than the format allows and
    // "Translation source 0x<X8> is too large for the bundle." for a source over 2 GiB - 1 bytes.
    void Write(const TranslationSourceBundleEntry& entry);
    // The same with the SHA-256 of entry.Source already computed by the caller.
    void Write(const TranslationSourceBundleEntry& entry, const std::array<std::uint8_t, 32>& sourceDigest);

    // Moves the finished bundle onto the target (undoably, as part of `commit` when given).
    // InvalidOperationError "Translation source bundle expected N entries but received M." when
    // entries are missing (the temporary stays until the writer is disposed).
    void Complete(OutputCommit* commit = nullptr);

    // Puts the finished bundle beside the target under a name of its content: the target's name,
    // ".", and 16 hex digits of a digest of its bytes (the sources' own digests standing for
    // them), so that metadata can name it before the target itself is replaced. It is part of
    // `commit` when given (removed again unless the commit is kept), else recorded as not yet
    // committed, so a signal removes it. A file of that name already holds these bytes and is kept
    // as it is. Checks as Complete. Returns its path.
    std::filesystem::path CompleteUnderContentName(OutputCommit* commit = nullptr);

    // Closes the file; removes the temporary unless Complete succeeded. Safe to call twice.
    void Dispose() noexcept;

    const std::filesystem::path& TargetPath() const noexcept { return target_; }
    const std::filesystem::path& TemporaryPath() const noexcept { return temporary_; }

private:
    friend class TranslationSourceBundle;
    TranslationSourceBundleWriter(std::filesystem::path target, std::filesystem::path temporary, int fd,
                                  std::int32_t expectedCount);

    // Hashes the source only when `sourceDigest` is null, after the entry has passed its checks.
    void WriteEntry(const TranslationSourceBundleEntry& entry, const std::array<std::uint8_t, 32>* sourceDigest);
    // `named`: the bytes count for the content name (a source's own bytes are stood for by its digest).
    void Append(const void* data, std::size_t size, bool named = true);
    void Flush();
    // Checks the count, flushes and closes the temporary.
    void Finish();
    [[noreturn]] void FailIo(int error);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::int32_t expectedCount_ = 0;
    std::int32_t writtenCount_ = 0;
    bool completed_ = false;
    // A failed write leaves the file's content unknown: nothing more may be written or completed.
    bool failed_ = false;
    bool disposed_ = false;
    std::optional<std::uint32_t> previousEntryPoint_{};
    std::string previousPath_{};
    std::vector<std::uint8_t> buffer_{};
    BundleDigest::Stream content_{};
};

}  // namespace kavrel::core::output
