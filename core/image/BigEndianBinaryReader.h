#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <span>

namespace kavrel::core::image {

// Reads big-endian words from a byte stream. The wrapped stream stays reachable (BaseStream) so
// that a parser can seek it between reads. A reader built on a borrowed stream leaves it open; a
// reader that was handed ownership closes it on Dispose or destruction.
//
// I/O goes straight through the stream's buffer (no formatted extraction), so the stream's state
// flags never decide a result.
class BigEndianBinaryReader {
public:
    // Borrows the stream: it stays open after Dispose.
    explicit BigEndianBinaryReader(std::istream& stream);
    // Takes the stream: Dispose closes it.
    explicit BigEndianBinaryReader(std::unique_ptr<std::istream> stream);

    BigEndianBinaryReader(const BigEndianBinaryReader&) = delete;
    BigEndianBinaryReader& operator=(const BigEndianBinaryReader&) = delete;
    ~BigEndianBinaryReader() = default;

    // The wrapped stream; InvalidOperationError after Dispose.
    std::istream& BaseStream() const;

    // The next four bytes, most significant first. EndOfStreamError when fewer remain:
    // "Expected 4 bytes at 0x<position>, but the stream ended early."
    uint32_t ReadUInt32();

    // Moves to an absolute position (positions past the end are allowed; reads there fail).
    void Seek(uint64_t position);

    // Current absolute position, or -1 when the stream cannot tell.
    int64_t Position() const;

    // Releases an owned stream; a borrowed one is left alone. Idempotent.
    void Dispose();

private:
    void EnsureRead(std::span<uint8_t> buffer);

    std::unique_ptr<std::istream> owned_;
    std::istream* stream_;
};

}  // namespace kavrel::core::image
