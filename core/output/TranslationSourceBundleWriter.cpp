/*
 * Writes a translation source bundle as a stream and then puts it in place. CreateWriter checks
 * the target, clears temporaries a killed run left for the same name, opens a fresh temporary and
 * writes the magic, version and announced entry count, flushing them at once. Each Write appends
 * one entry through a 64 KiB buffer, keeps strict address/path order and feeds a running digest of
 * every byte except the sources themselves. Complete or CompleteUnderContentName checks the count,
 * closes the file and renames it onto the target or onto a content-named sibling. Dispose removes
 * an unfinished temporary, and Publish and RemoveOtherContentNames later point the target at a
 * content-named file and delete the other such names.
 */
#include "core/output/TranslationSourceBundleWriter.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/output/BundleDigest.h"
#include "core/output/CleanupRules.h"
#include "core/output/CreatedFolders.h"
#include "core/output/OutputPaths.h"
#include "core/output/TemporaryFiles.h"
#include "core/output/TranslationSourceBundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;

// Appends smaller than this collect in buffer_; an append of this size or more skips the buffer
// and goes straight to the file.
constexpr std::size_t BufferSize = 65536;

// Lowest byte first (little-endian): 0x01020304 appends 04 03 02 01.
void AppendUInt32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
    }
}

// The first 8 bytes of the content digest, written as two lower-case hex digits each.
constexpr std::size_t ContentNameDigits = 16;

// The bundle replaces only a regular file (symbolic links followed): a FIFO, socket or device of its
// name is the user's.
void RequireRegularOrMissing(const fs::path& path) {
    // An empty result lets the call pass; any other text describes what the path is and goes into
    // the message.
    const std::string what = OutputPaths::NotARegularFile(path);
    if (!what.empty()) {
        throw IoError("Cannot write the translation source bundle '" + path.string() + "': it is " + what + ".");
    }
}

}  // namespace

std::unique_ptr<TranslationSourceBundleWriter> TranslationSourceBundle::CreateWriter(const fs::path& target,
                                                                                     std::int64_t entryCount) {
    // The count is written as a 4-byte field and kept as int32_t, so only 0 through 2^31-1 entries
    // are accepted.
    if (entryCount < 0 || entryCount > std::numeric_limits<std::int32_t>::max()) {
        throw ArgumentOutOfRangeError(std::string(ArgumentOutOfRangeError::DefaultMessage) +
                                      " (Parameter 'entryCount')");
    }
    const fs::path path(OutputPaths::Absolute(target));
    RequireRegularOrMissing(path);
    std::error_code error;
    // A failure here becomes an IoError that names the folder, before any temporary exists.
    CreatedFolders::Create(path.parent_path(), error);
    if (error) {
        throw IoError("Cannot create the directory '" + path.parent_path().string() + "': " + error.message() + ".");
    }
    // What a killed writer for the same target left behind, and nothing else.
    const std::string targetName = path.filename().string();
    // Cleaning runs before the new temporary is made, so this writer's own file cannot be among
    // those removed.
    TemporaryFiles::RemoveAbandoned(path.parent_path(), [&](std::string_view name) { return name == targetName; });

    fs::path temporary = TemporaryFiles::NewTemporaryPath(path);
    // A negative descriptor is reported with the current errno.
    const int fd = TemporaryFiles::CreateRecorded(temporary, O_RDWR);
    if (fd < 0) {
        throw IoError("Cannot write the translation source bundle '" + path.string() + "': " + std::strerror(errno) +
                      ".");
    }
    // From here the writer owns fd and the temporary, so a throw from the header appends closes
    // the file and removes the temporary through the destructor.
    std::unique_ptr<TranslationSourceBundleWriter> writer(
        new TranslationSourceBundleWriter(path, std::move(temporary), fd, static_cast<std::int32_t>(entryCount)));
    // Header layout: magic bytes, then version and entry count as 4-byte little-endian fields;
    // like all appends by default, they enter the content digest.
    writer->Append(Magic.data(), Magic.size());
    std::vector<std::uint8_t> header;
    AppendUInt32(header, static_cast<std::uint32_t>(Version));
    AppendUInt32(header, static_cast<std::uint32_t>(entryCount));
    writer->Append(header.data(), header.size());
    // On disk at once: a killed run's temporary is then known as a bundle's by its first bytes,
    // whatever the next run's options.
    writer->Flush();
    return writer;
}

TranslationSourceBundleWriter::TranslationSourceBundleWriter(fs::path target, fs::path temporary, int fd,
                                                             std::int32_t expectedCount)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), expectedCount_(expectedCount) {
    // Reserved once: Append flushes before the buffer would grow past BufferSize, so it never
    // needs to reallocate.
    buffer_.reserve(BufferSize);
}

TranslationSourceBundleWriter::~TranslationSourceBundleWriter() { Dispose(); }

// Setting failed_ before throwing is what makes later Write and Finish calls refuse.
void TranslationSourceBundleWriter::FailIo(int error) {
    failed_ = true;
    throw IoError("Cannot write the translation source bundle '" + target_.string() + "': " + std::strerror(error) +
                  ".");
}

// Loops because write may take fewer bytes than asked; EINTR retries and a zero-byte write counts
// as EIO. The buffer is cleared only once every byte is out.
void TranslationSourceBundleWriter::Flush() {
    std::size_t offset = 0;
    while (offset < buffer_.size()) {
        const ssize_t written = ::write(fd_, buffer_.data() + offset, buffer_.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            FailIo(errno);
        }
        if (written == 0) FailIo(EIO);
        offset += static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

// The digest is updated before any write, so it covers bytes in append order whichever route they
// take. Example: with 60000 bytes buffered, a 10000-byte append flushes (70000 > 65536) and is
// then buffered; a 70000-byte append flushes and is then written directly.
void TranslationSourceBundleWriter::Append(const void* data, std::size_t size, bool named) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (named) content_.Update(data, size);
    if (buffer_.size() + size > BufferSize) Flush();
    // The flush above has already run, so buffered bytes still reach the file before this large
    // block.
    if (size >= BufferSize) {
        // A large source goes out directly instead of through the buffer.
        std::size_t offset = 0;
        while (offset < size) {
            const ssize_t written = ::write(fd_, bytes + offset, size - offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                FailIo(errno);
            }
            if (written == 0) FailIo(EIO);
            offset += static_cast<std::size_t>(written);
        }
        return;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void TranslationSourceBundleWriter::Write(const TranslationSourceBundleEntry& entry) { WriteEntry(entry, nullptr); }

void TranslationSourceBundleWriter::Write(const TranslationSourceBundleEntry& entry,
                                          const std::array<std::uint8_t, 32>& sourceDigest) {
    WriteEntry(entry, &sourceDigest);
}

void TranslationSourceBundleWriter::WriteEntry(const TranslationSourceBundleEntry& entry,
                                               const std::array<std::uint8_t, 32>* sourceDigest) {
    // A writer that is complete, closed (fd_ negative after Finish or Dispose) or already holding
    // its announced count refuses more. Every check runs before any byte is appended, so a
    // rejected entry leaves the file as it was.
    if (completed_ || fd_ < 0 || writtenCount_ >= expectedCount_) {
        throw InvalidOperationError("Translation source bundle writer is complete.");
    }
    if (failed_) {
        throw IoError("Cannot write the translation source bundle '" + target_.string() +
                      "': an earlier write failed.");
    }
    // Order and length are checked on the normalised path, so "a\b" and "a/b" count as the same
    // path.
    std::string path = entry.VirtualPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    // Strictly ascending by entry point, then by ordinal path within one entry point: (0x100, "b")
    // after (0x100, "a") passes; repeating (0x100, "a") or following it with (0x0FC, anything)
    // throws.
    if (previousEntryPoint_ &&
        (entry.EntryPoint < *previousEntryPoint_ ||
         (entry.EntryPoint == *previousEntryPoint_ && CompareOrdinal(path, previousPath_) <= 0))) {
        throw InvalidDataError("Translation source bundle entries must be written in deterministic address/path order.");
    }
    if (path.size() > static_cast<std::size_t>(TranslationSourceBundle::MaxPathBytes)) {
        throw InvalidDataError("Invalid translation bundle string length.");
    }
    // The length field has 4 bytes, but lengths are capped at 2^31-1.
    if (entry.Source.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw InvalidDataError("Translation source 0x" + FormatHex8(entry.EntryPoint) +
                               " is too large for the bundle.");
    }

    // Entry layout: entry point, path length, path bytes, source length, 32-byte SHA-256, source
    // bytes.
    std::vector<std::uint8_t> head;
    head.reserve(12);
    AppendUInt32(head, entry.EntryPoint);
    AppendUInt32(head, static_cast<std::uint32_t>(path.size()));
    Append(head.data(), head.size());
    Append(path.data(), path.size());
    head.clear();
    AppendUInt32(head, static_cast<std::uint32_t>(entry.Source.size()));
    Append(head.data(), head.size());
    // A caller-given digest is used as given; it is not compared with Source.
    const std::array<std::uint8_t, 32> digest = sourceDigest ? *sourceDigest : BundleDigest::Sha256(entry.Source);
    Append(digest.data(), digest.size());
    // The source's digest above stands for it in the content name.
    Append(entry.Source.data(), entry.Source.size(), false);

    // Order state advances only after all of the entry's bytes are appended.
    previousEntryPoint_ = entry.EntryPoint;
    previousPath_ = std::move(path);
    ++writtenCount_;
}

// Checks run in this order: closed, failed, count. A short count throws before any flush, and the
// open temporary is left for Dispose to remove.
void TranslationSourceBundleWriter::Finish() {
    if (completed_ || fd_ < 0) {
        throw InvalidOperationError("Translation source bundle writer is complete.");
    }
    if (failed_) {
        throw IoError("Cannot write the translation source bundle '" + target_.string() +
                      "': an earlier write failed.");
    }
    if (writtenCount_ != expectedCount_) {
        throw InvalidOperationError("Translation source bundle expected " + std::to_string(expectedCount_) +
                                    " entries but received " + std::to_string(writtenCount_) + ".");
    }
    Flush();
    // fd_ is cleared before close, so Dispose never closes it a second time even when this close
    // fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) FailIo(errno);
}

// completed_ is set only after the rename succeeds; after any throw the temporary is still removed
// by Dispose.
void TranslationSourceBundleWriter::Complete(OutputCommit* commit) {
    Finish();
    const int error = commit != nullptr ? TemporaryFiles::ReplaceUndoably(temporary_, target_)
                                        : TemporaryFiles::RenameRecorded(temporary_, target_);
    if (error != 0) FailIo(error);
    completed_ = true;
}

// Example: for target "out.bundle" and a content digest beginning 3a 7f …, the file becomes
// "out.bundle.3a7f…" with 16 hex digits in all.
fs::path TranslationSourceBundleWriter::CompleteUnderContentName(OutputCommit* commit) {
    Finish();
    const auto digest = content_.Finish();
    // Only ContentNameDigits / 2 = 8 digest bytes are hex-encoded.
    const std::string digits = ToLowerHex(std::span<const std::uint8_t>(digest.data(), ContentNameDigits / 2));
    fs::path named = target_;
    named += "." + digits;
    // The content-named path must be a regular file or absent, just as the target must.
    RequireRegularOrMissing(named);
    std::error_code error;
    if (fs::exists(named, error)) {
        // Named after the same content: it holds these very bytes (and may be the committed bundle).
        TemporaryFiles::RemoveRecorded(temporary_);
    } else if (const int renameError = commit != nullptr ? TemporaryFiles::ReplaceUndoably(temporary_, named)
                                                         : TemporaryFiles::RenameRecorded(temporary_, named, true);
               renameError != 0) {
        FailIo(renameError);
    }
    // Both branches leave temporary_ gone, removed or renamed, so completed_ stops Dispose from
    // removing anything.
    completed_ = true;
    return named;
}

// disposed_ limits the temporary's removal to the first call; a completed writer removes nothing.
void TranslationSourceBundleWriter::Dispose() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!completed_ && !disposed_) {
        TemporaryFiles::RemoveRecorded(temporary_);
    }
    disposed_ = true;
}

// Matches exactly the target name, ".", then 16 lower-case hex digits: for "out.bundle",
// "out.bundle.00ff00ff00ff00ff" matches, while upper-case digits, another length or an empty
// target name do not.
bool TranslationSourceBundle::IsContentNameOf(std::string_view fileName, std::string_view targetFileName) noexcept {
    if (targetFileName.empty() || fileName.size() != targetFileName.size() + 1 + ContentNameDigits ||
        !fileName.starts_with(targetFileName) || fileName[targetFileName.size()] != '.') {
        return false;
    }
    return std::all_of(fileName.end() - ContentNameDigits, fileName.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes the target the content-named file through a temporary beside the target, which is then
// renamed over it (undoably as part of commit when given). Every failure path removes that
// temporary before throwing.
void TranslationSourceBundle::Publish(const fs::path& contentPath, const fs::path& target, OutputCommit* commit) {
    const fs::path path(OutputPaths::Absolute(target));
    const auto fail = [&path](int error) {
        throw IoError("Cannot write the translation source bundle '" + path.string() + "': " + std::strerror(error) +
                      ".");
    };
    RequireRegularOrMissing(path);
    // Already that file (a run that changed nothing): replacing it by itself would only leave the
    // temporary behind.
    struct stat content {};
    struct stat current {};
    // lstat does not follow links, so the two names count as one file only when both name the same
    // device and inode.
    if (::lstat(contentPath.c_str(), &content) == 0 && ::lstat(path.c_str(), &current) == 0 &&
        content.st_dev == current.st_dev && content.st_ino == current.st_ino) {
        return;
    }
    // The target becomes the same file: a second name where the file system allows it, else a copy.
    const fs::path temporary = TemporaryFiles::NewTemporaryPath(path);
    // Any link error falls back to a full copy.
    if (const int linkError = TemporaryFiles::LinkRecorded(contentPath, temporary); linkError != 0) {
        // The temporary is created empty first so that it is recorded, and copy_file then
        // overwrites it.
        const int fd = TemporaryFiles::CreateRecorded(temporary, O_WRONLY);
        if (fd < 0) fail(errno);
        std::error_code copyError;
        ::close(fd);
        fs::copy_file(contentPath, temporary, fs::copy_options::overwrite_existing, copyError);
        if (copyError) {
            TemporaryFiles::RemoveRecorded(temporary);
            fail(copyError.value());
        }
    }
    // Both branches take the same temporary; only the undo handling differs.
    const int error = commit != nullptr ? TemporaryFiles::ReplaceUndoably(temporary, path)
                                        : TemporaryFiles::RenameRecorded(temporary, path);
    if (error != 0) {
        TemporaryFiles::RemoveRecorded(temporary);
        fail(error);
    }
}

// Deletes every "<target>.<16 hex digits>" sibling that CleanupRules allows, keeping contentPath's
// own name. Errors are swallowed: a failed absolute path returns at once, and a failed removal
// skips that file.
void TranslationSourceBundle::RemoveOtherContentNames(const fs::path& contentPath, const fs::path& target) {
    std::error_code error;
    const fs::path path(fs::absolute(target, error));
    if (error) return;
    const std::string targetName = path.filename().string();
    const std::string keep = contentPath.filename().string();
    // The walk stops at the first listing error.
    for (fs::directory_iterator it(path.parent_path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name == keep || !IsContentNameOf(name, targetName) || !CleanupRules::MayRemove(it->path())) continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
    }
}

}  // namespace kavrel::core::output
