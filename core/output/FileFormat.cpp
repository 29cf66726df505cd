/*
 * Recognises a file format by its head. HeadBytes bounds how much of a file to read, ReadHead
 * reads at most that many bytes, and BeginsWithHead matches them line by line. Holds chains the
 * three for a path and treats any Error as no match.
 */
#include "core/output/FileFormat.h"

#include "core/Errors.h"
#include "core/RegularFile.h"

namespace kavrel::core::output {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::size_t FileFormat::HeadBytes() const noexcept {
    std::size_t bytes = ByteOrderMark.size();
    for (std::size_t i = 0; i < Head.size(); ++i) {
        // Each line counts its text plus two bytes for a CR LF end. A free line that is not the
        // last may add up to MaxFreeLineBytes; on the last line the document simply goes on.
        bytes += Head[i].Text.size() + 2;
        if (!Head[i].Whole && i + 1 < Head.size()) bytes += MaxFreeLineBytes;
    }
    return bytes;
}

bool FileFormat::BeginsWithHead(std::string_view begin) const noexcept {
    std::string_view rest = begin;
    if (rest.starts_with(ByteOrderMark)) rest.remove_prefix(ByteOrderMark.size());
    for (std::size_t i = 0; i < Head.size(); ++i) {
        const HeadLine& line = Head[i];
        if (!rest.starts_with(line.Text)) return false;
        rest.remove_prefix(line.Text.size());
        if (line.Whole) {
            if (rest.starts_with("\r\n")) {
                rest.remove_prefix(2);
            } else if (rest.starts_with('\n')) {
                rest.remove_prefix(1);
            } else {
                return false;
            }
        } else if (i + 1 < Head.size()) {
            const std::size_t end = rest.find('\n');
            // The free rest, with an optional CR, must reach its LF within MaxFreeLineBytes + 1
            // bytes; a longer rest or no LF rejects the file.
            if (end == std::string_view::npos || end > MaxFreeLineBytes + 1) return false;
            rest.remove_prefix(end + 1);
        }
    }
    return true;
}

std::string FileFormat::ReadHead(RegularFile& file) const {
    std::string begin(HeadBytes(), '\0');
    std::size_t length = 0;
    while (length < begin.size()) {
        const std::size_t count = file.Read(begin.data() + length, begin.size() - length);
        // A zero-byte read is the end of the file, so a shorter file yields fewer bytes and
        // BeginsWithHead judges what is there.
        if (count == 0) break;
        length += count;
    }
    begin.resize(length);
    return begin;
}

std::string FileFormat::HeadText(std::string_view lineEnd) const {
    std::string text;
    for (const HeadLine& line : Head) {
        text += line.Text;
        // A free line gets no line end here, because its writer appends the rest and the end.
        if (line.Whole) text += lineEnd;
    }
    return text;
}

bool FileFormat::Holds(const std::filesystem::path& file) const {
    try {
        RegularFile stream = RegularFile::Open(file);
        return BeginsWithHead(ReadHead(stream));
    } catch (const Error&) {
        return false;
    }
}

}  // namespace kavrel::core::output
