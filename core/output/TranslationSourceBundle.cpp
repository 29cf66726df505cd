/*
 * Parses translation source bundles from a file or from memory through one reader that sees only
 * the BundleInput interface, so both sources share every check. Read and ReadBytes wrap their
 * source in an input and let TranslationSourceBundleReader::ReadEntries walk the header and the
 * entries. They then reject trailing bytes, and only after that hand the entries to the private
 * constructor through the reader's friendship. Each entry is bounded by the bytes left, hashed and
 * compared with its stored digest before it is kept. The constructor then indexes the entries by
 * entry point.
 */
#include "core/output/TranslationSourceBundle.h"

#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/output/BundleDigest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace kavrel::core::output {

// The bytes of a bundle, read front to back, with the count of bytes still to come. Not file-local:
// the reader, a friend the header names, holds one.
class BundleInput {
public:
    virtual ~BundleInput() = default;
    // Up to `size` bytes; fewer only at the end of the data.
    virtual std::size_t Read(std::uint8_t* destination, std::size_t size) = 0;
    // Bytes not yet handed out by Read; the reader compares every length with this before
    // allocating anything.
    virtual std::uint64_t Remaining() const = 0;
};

namespace {

// Reads a span in place, so the span's bytes must outlive the input.
class MemoryInput final : public BundleInput {
public:
    explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t Read(std::uint8_t* destination, std::size_t size) override {
        // position_ never passes the span's end, so the subtraction cannot wrap: with 10 bytes,
        // position 8 and a request of 4, count is 2, and a later read returns 0.
        const std::size_t count = std::min(size, bytes_.size() - position_);
        if (count != 0) std::memcpy(destination, bytes_.data() + position_, count);
        position_ += count;
        return count;
    }

    std::uint64_t Remaining() const override { return bytes_.size() - position_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Sequential reads through a small buffer; the file is never loaded whole.
class FileInput final : public BundleInput {
public:
    explicit FileInput(const std::filesystem::path& path) : file_(RegularFile::Open(path)) {}

    // Serves reads from the 4096-byte buffer and refills it when it is empty. A short underlying
    // read just loops again; only a read of zero bytes ends the loop early.
    std::size_t Read(std::uint8_t* destination, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (bufferPosition_ == bufferLength_) {
                if (size - done >= buffer_.size()) {
                    // Large reads (sources) go straight to their destination.
                    const std::size_t count = ReadSome(destination + done, size - done);
                    if (count == 0) break;
                    done += count;
                    continue;
                }
                bufferPosition_ = 0;
                bufferLength_ = ReadSome(buffer_.data(), buffer_.size());
                if (bufferLength_ == 0) break;
            }
            const std::size_t count = std::min(size - done, bufferLength_ - bufferPosition_);
            std::memcpy(destination + done, buffer_.data() + bufferPosition_, count);
            bufferPosition_ += count;
            done += count;
        }
        // position_ counts bytes delivered to callers, not bytes taken from the file, so bytes
        // still sitting in the buffer count as remaining.
        position_ += done;
        return done;
    }

    // Clamped at zero, so a file that shrank below the read position reports nothing left instead
    // of wrapping.
    std::uint64_t Remaining() const override { return file_.Size() > position_ ? file_.Size() - position_ : 0; }

    // True when bytes follow the read position (the file may have grown since it was opened).
    bool HasMore() {
        std::uint8_t probe = 0;
        // Consumes the probed byte; it is only called after the last entry, when the position no
        // longer matters.
        return Read(&probe, 1) == 1;
    }

private:
    std::size_t ReadSome(std::uint8_t* destination, std::size_t size) { return file_.Read(destination, size); }

    RegularFile file_;
    std::uint64_t position_ = 0;
    std::array<std::uint8_t, 4096> buffer_{};
    std::size_t bufferPosition_ = 0;
    std::size_t bufferLength_ = 0;
};

// The length of a SHA-256 digest in bytes.
constexpr std::size_t DigestSize = 32;
// Entry point, two lengths and the digest: the least one entry takes.
constexpr std::uint64_t MinEntryBytes = 4 + 4 + 4 + DigestSize;

}  // namespace

// Parses the layout from any BundleInput and turns every short, out-of-range or inconsistent field
// into an exception naming path_. It holds the input by reference, so the input must outlive it.
class TranslationSourceBundleReader {
public:
    TranslationSourceBundleReader(BundleInput& input, std::string path) : input_(input), path_(std::move(path)) {}

    std::vector<TranslationSourceBundleEntry> ReadEntries() {
        std::array<std::uint8_t, 8> magic{};
        // A short magic, a wrong magic and a version other than Version all give the same error.
        // The version is read only after the magic matches, and a file ending inside it raises an
        // EndOfStreamError instead.
        if (input_.Read(magic.data(), magic.size()) != magic.size() ||
            std::memcmp(magic.data(), TranslationSourceBundle::Magic.data(), magic.size()) != 0 ||
            ReadInt32("the version") != TranslationSourceBundle::Version) {
            throw InvalidDataError("Unsupported translation source bundle '" + path_ + "'.");
        }
        const std::int32_t count = ReadInt32("the entry count");
        if (count < 0) {
            throw InvalidDataError("Negative translation source bundle entry count in " + Quoted() + ".");
        }

        std::vector<TranslationSourceBundleEntry> entries;
        // The reservation is capped by the bytes left divided by the 44-byte minimum entry, so a
        // forged count cannot force a huge allocation: a count of 1,000,000 with 440 bytes left
        // reserves 10.
        entries.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(count), input_.Remaining() / MinEntryBytes)));
        // Keys pair the entry point with the path, so one entry point may appear under several
        // paths; only an exact repeat of the pair counts as a duplicate.
        std::set<std::pair<std::uint32_t, std::string>> seen;
        for (std::int32_t index = 0; index < count; ++index) {
            TranslationSourceBundleEntry entry;
            entry.EntryPoint = ReadUInt32("an entry point");

            const std::int32_t pathLength = ReadInt32("a path length");
            // The bound is checked before ReadText, which also checks the length against the bytes
            // left.
            if (pathLength < 0 || pathLength > TranslationSourceBundle::MaxPathBytes) {
                throw InvalidDataError("Invalid translation bundle string length of entry 0x" +
                                       FormatHex8(entry.EntryPoint) + " in " + Quoted() + ".");
            }
            entry.VirtualPath = ReadText(static_cast<std::uint32_t>(pathLength), "the path of entry 0x" +
                                                                                     FormatHex8(entry.EntryPoint));

            const std::int32_t sourceLength = ReadInt32("the source length of entry 0x" + FormatHex8(entry.EntryPoint));
            std::array<std::uint8_t, DigestSize> digest{};
            // The digest is read before the length is judged, so a negative length is reported as
            // such even when the digest is cut short. A short digest is reported as truncated or
            // corrupt, not as an end of stream.
            const bool digestComplete = input_.Read(digest.data(), digest.size()) == digest.size();
            if (sourceLength < 0) {
                throw InvalidDataError("Negative translation source length of entry 0x" + FormatHex8(entry.EntryPoint) +
                                       " in " + Quoted() + ".");
            }
            // Comparing with the bytes left before the resize means a length larger than the file
            // never allocates.
            if (!digestComplete || static_cast<std::uint64_t>(sourceLength) > input_.Remaining()) {
                ThrowTruncatedOrCorrupt(entry.EntryPoint);
            }
            entry.Source.resize(static_cast<std::size_t>(sourceLength));
            // A short read and a digest mismatch give the same error.
            if (input_.Read(reinterpret_cast<std::uint8_t*>(entry.Source.data()), entry.Source.size()) !=
                    entry.Source.size() ||
                BundleDigest::Sha256(entry.Source) != digest) {
                ThrowTruncatedOrCorrupt(entry.EntryPoint);
            }
            // Checked only after the digest passes, so a duplicate is reported only for an intact
            // entry.
            if (!seen.emplace(entry.EntryPoint, entry.VirtualPath).second) {
                throw InvalidDataError("Duplicate translation source 0x" + FormatHex8(entry.EntryPoint) + " '" +
                                       MessageExcerpt(entry.VirtualPath, 200) + "' in " + Quoted() + ".");
            }
            entry.Sha256 = ToLowerHex(digest);
            entry.SourceByteLength = sourceLength;
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // The reader's friendship lets it reach the private constructor on behalf of Read and
    // ReadBytes.
    static TranslationSourceBundle Make(std::vector<TranslationSourceBundleEntry> entries) {
        return TranslationSourceBundle(std::move(entries));
    }

private:
    [[noreturn]] void ThrowTruncatedOrCorrupt(std::uint32_t entryPoint) const {
        throw InvalidDataError("Translation source 0x" + FormatHex8(entryPoint) + " is truncated or corrupt in " +
                               Quoted() + ".");
    }

    std::string Quoted() const { return "'" + path_ + "'"; }

    [[noreturn]] void ThrowEndOfStream(const std::string& item) const {
        throw EndOfStreamError("Unexpected end of translation source bundle '" + path_ + "' in " + item + ".");
    }

    std::uint32_t ReadUInt32(const std::string& item) {
        std::array<std::uint8_t, 4> bytes{};
        if (input_.Read(bytes.data(), bytes.size()) != bytes.size()) ThrowEndOfStream(item);
        // Little-endian: the bytes 01 00 00 80 give 0x80000001.
        return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
               (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    }

    // Reinterprets the same bits, so 0x80000001 becomes -2147483647, which the callers' negative
    // checks then reject.
    std::int32_t ReadInt32(const std::string& item) { return static_cast<std::int32_t>(ReadUInt32(item)); }

    std::string ReadText(std::uint32_t length, const std::string& item) {
        // Checked before the string is sized, so an oversized length fails without allocating.
        if (length > input_.Remaining()) ThrowEndOfStream(item);
        std::string text(length, '\0');
        if (input_.Read(reinterpret_cast<std::uint8_t*>(text.data()), length) != length) ThrowEndOfStream(item);
        return text;
    }

    BundleInput& input_;
    std::string path_;
};

// The first occurrence of an entry point records its index and any later one marks the key -1.
// Entry points 0x1000, 0x2000, 0x1000 therefore map to {0x1000: -1, 0x2000: 1}.
TranslationSourceBundle::TranslationSourceBundle(std::vector<TranslationSourceBundleEntry> entries)
    : entries_(std::move(entries)) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto [it, inserted] = byEntryPoint_.try_emplace(entries_[i].EntryPoint, static_cast<std::int64_t>(i));
        if (!inserted) it->second = -1;
    }
}

FileFormat TranslationSourceBundle::WrittenFormat() {
    return FileFormat{"a source bundle", {{std::string(Magic), false}}};
}

const TranslationSourceBundleEntry* TranslationSourceBundle::Find(std::uint32_t entryPoint) const noexcept {
    const auto it = byEntryPoint_.find(entryPoint);
    if (it == byEntryPoint_.end() || it->second < 0) return nullptr;
    // The pointer refers into entries_ and lives only as long as this bundle.
    return &entries_[static_cast<std::size_t>(it->second)];
}

TranslationSourceBundle TranslationSourceBundle::Read(const std::filesystem::path& path) {
    FileInput input(path);
    TranslationSourceBundleReader reader(input, path.string());
    auto entries = reader.ReadEntries();
    // Any byte after the last entry rejects the whole bundle, even though every entry parsed.
    if (input.HasMore()) {
        throw InvalidDataError("Translation source bundle '" + path.string() + "' has trailing data.");
    }
    return TranslationSourceBundleReader::Make(std::move(entries));
}

TranslationSourceBundle TranslationSourceBundle::ReadBytes(std::span<const std::uint8_t> bytes, std::string_view path) {
    MemoryInput input(bytes);
    TranslationSourceBundleReader reader(input, std::string(path));
    auto entries = reader.ReadEntries();
    // A span cannot grow, so the count of bytes left is enough here.
    if (input.Remaining() != 0) {
        throw InvalidDataError("Translation source bundle '" + std::string(path) + "' has trailing data.");
    }
    return TranslationSourceBundleReader::Make(std::move(entries));
}

}  // namespace kavrel::core::output
