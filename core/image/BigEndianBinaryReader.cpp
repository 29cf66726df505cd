/*
 * Reads big-endian words through an istream's stream buffer. ReadUInt32 pulls four raw bytes
 * through EnsureRead, which reports a short read at the position where the read started. Seek and
 * Position go through pubseekpos and pubseekoff. Dispose clears the pointer that BaseStream
 * checks.
 */
#include "core/image/BigEndianBinaryReader.h"

#include "core/Errors.h"
#include "core/Text.h"

#include <string>

namespace kavrel::core::image {

BigEndianBinaryReader::BigEndianBinaryReader(std::istream& stream) : stream_(&stream) {}

// Members initialize in declaration order, owned_ before stream_, so stream_ takes the pointer
// already moved into owned_. A null unique_ptr leaves stream_ null and is rejected below.
BigEndianBinaryReader::BigEndianBinaryReader(std::unique_ptr<std::istream> stream)
    : owned_(std::move(stream)), stream_(owned_.get()) {
    if (stream_ == nullptr) {
        throw ArgumentNullError("Value cannot be null. (Parameter 'stream')");
    }
}

std::istream& BigEndianBinaryReader::BaseStream() const {
    if (stream_ == nullptr) {
        throw InvalidOperationError("Cannot access a disposed reader.");
    }
    return *stream_;
}

uint32_t BigEndianBinaryReader::ReadUInt32() {
    uint8_t bytes[4];
    EnsureRead(bytes);
    // Most significant byte first: bytes 12 34 56 78 give 0x12345678.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void BigEndianBinaryReader::Seek(uint64_t position) {
    const auto target = static_cast<std::streamoff>(position);
    // Success is judged only by the returned position matching the target; a failing pubseekpos
    // returns -1.
    if (BaseStream().rdbuf()->pubseekpos(target, std::ios_base::in) != std::streampos(target)) {
        throw IoError("Unable to seek to position 0x" + FormatHex(position) + ".");
    }
}

int64_t BigEndianBinaryReader::Position() const {
    // After Dispose this reports -1 rather than throwing, the same value the buffer gives when it
    // cannot tell.
    if (stream_ == nullptr) {
        return -1;
    }
    return static_cast<int64_t>(stream_->rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
}

void BigEndianBinaryReader::Dispose() {
    // An owned stream is destroyed here; a borrowed one only loses the pointer. Repeating the call
    // changes nothing.
    owned_.reset();
    stream_ = nullptr;
}

void BigEndianBinaryReader::EnsureRead(std::span<uint8_t> buffer) {
    std::istream& stream = BaseStream();
    // Taken before reading, because sgetn advances past whatever bytes it did get; the message
    // names where the read began.
    const int64_t position = Position();
    const auto wanted = static_cast<std::streamsize>(buffer.size());
    const std::streamsize got = stream.rdbuf()->sgetn(reinterpret_cast<char*>(buffer.data()), wanted);
    if (got != wanted) {
        // A stream that cannot report its position is shown at 0.
        const uint64_t shown = position < 0 ? 0 : static_cast<uint64_t>(position);
        throw EndOfStreamError("Expected " + std::to_string(buffer.size()) + " bytes at 0x" + FormatHex(shown) +
                                   ", but the stream ended early.",
                               std::make_exception_ptr(EndOfStreamError()));
    }
}

}  // namespace kavrel::core::image
