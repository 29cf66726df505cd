/*
 * Parses a DOL executable from a seekable stream. Load measures the stream length and reads the
 * six section tables plus the BSS address, BSS size and entry point through a
 * BigEndianBinaryReader. It then reads each nonempty section's bytes straight from the stream
 * buffer. Text sections, then data sections, then a BSS section are appended in that order, and
 * the covering address range is computed last. The path overload opens the file and prefixes any
 * Error with the path.
 */
#include "core/image/DolFile.h"

#include "core/Errors.h"
#include "core/RethrowNamingFile.h"
#include "core/Text.h"
#include "core/image/BigEndianBinaryReader.h"
#include "core/image/InputFile.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::core::image {

namespace {

constexpr std::size_t TextSectionCount = 7;
constexpr std::size_t DataSectionCount = 11;

// Header layout: every field is a big-endian word.
constexpr uint64_t TextOffsetsAt = 0x00;
// Each table follows the previous one: 0x1C = 7 words, 0x48 = 0x1C + 11*4, 0x64 = 0x48 + 7*4, 0x90
// = 0x64 + 11*4, 0xAC = 0x90 + 7*4, 0xD8 = 0xAC + 11*4.
constexpr uint64_t DataOffsetsAt = 0x1C;
constexpr uint64_t TextAddressesAt = 0x48;
constexpr uint64_t DataAddressesAt = 0x64;
constexpr uint64_t TextSizesAt = 0x90;
constexpr uint64_t DataSizesAt = 0xAC;
// BSS address, BSS size and entry point: three consecutive words, read in that order.
constexpr uint64_t BssAndEntryAt = 0xD8;

// Names are fixed by table position, whatever a section actually holds.
constexpr std::array<std::string_view, TextSectionCount> TextNames = {
    ".init", ".text", "text2", "text3", "text4", "text5", "text6"};
constexpr std::array<std::string_view, DataSectionCount> DataNames = {
    "extab", "extabindex", ".ctors", ".dtors", ".rodata", ".data", ".sdata", ".sdata2", "data8", "data9", "data10"};

template <std::size_t N>
std::array<uint32_t, N> ReadArray(BigEndianBinaryReader& reader, uint64_t offset) {
    // Each table is found by an absolute seek, so no read depends on where the previous one
    // stopped.
    reader.Seek(offset);
    std::array<uint32_t, N> values{};
    for (auto& value : values) {
        value = reader.ReadUInt32();
    }
    return values;
}

// The inner EndOfStreamError keeps the short-read category under the data error the caller sees.
[[noreturn]] void ThrowTruncated(uint32_t offset, uint32_t size) {
    throw InvalidDataError("Section at file offset 0x" + FormatHex(offset) + " is truncated; expected " +
                               std::to_string(size) + " bytes.",
                           std::make_exception_ptr(EndOfStreamError()));
}

// "<context>. Arithmetic operation resulted in an overflow.": the category and the platform's text
// stay, and the user learns which field of which section holds what.
[[noreturn]] void ThrowOverflow(const std::string& context) {
    throw OverflowError(context + ". " + std::string(OverflowError::DefaultMessage));
}

// `Address` + `Size`, overflow-checked.
uint32_t RangeEnd(const std::string& what, uint32_t address, uint32_t size) {
    uint32_t end = 0;
    // Address 0xFFFFFF00 + size 0x100 wraps to 0 and is rejected, while 0xFFFFFF00 + 0xFF gives
    // end 0xFFFFFFFF and passes.
    if (__builtin_add_overflow(address, size, &end)) {
        ThrowOverflow(what + ": address " + FormatAddress(address) + " + size " + FormatAddress(size) +
                      " ends beyond 0xFFFFFFFF");
    }
    return end;
}

std::vector<uint8_t> ReadSectionData(std::istream& stream, uint64_t streamLength, const std::string& what,
                                     uint32_t offset, uint32_t size) {
    // Size 0 returns before any seek, so its offset is never checked.
    if (size == 0) {
        return {};
    }
    // The count is carried as int32 below, so 0x80000000 and above are rejected here.
    if (size > static_cast<uint32_t>(INT32_MAX)) {
        ThrowOverflow(what + ": size " + FormatAddress(size) + " is 2 GiB or more");
    }
    const auto length = static_cast<int32_t>(size);
    // Check against the file length first: a corrupt header must not be able to make us allocate
    // up to 2 GiB only to find out that the bytes are not there.
    if (static_cast<uint64_t>(offset) + size > streamLength) {
        ThrowTruncated(offset, size);
    }
    std::vector<uint8_t> data(static_cast<std::size_t>(length));
    std::streambuf& buffer = *stream.rdbuf();
    // Seeks the buffer directly to the absolute offset, independent of the reader's position, so
    // sections may lie anywhere in the file.
    if (buffer.pubseekpos(static_cast<std::streamoff>(offset), std::ios_base::in) !=
            std::streampos(static_cast<std::streamoff>(offset)) ||
        buffer.sgetn(reinterpret_cast<char*>(data.data()), length) != length) {
        // The stream shrank under us, or its reported length was wrong.
        ThrowTruncated(offset, size);
    }
    return data;
}

AddressRange CalculateRange(const std::vector<DolSection>& sections, uint32_t bssAddress, uint32_t bssSize) {
    // Starting from the extremes lets the first counted section set both bounds. found separates a
    // real result from the untouched 0xFFFFFFFF/0 pair.
    uint32_t lowest = 0xFFFFFFFFu;
    uint32_t highest = 0;
    bool found = false;
    for (const DolSection& section : sections) {
        if (section.Size == 0) {
            continue;
        }
        lowest = std::min(lowest, section.Address);
        highest = std::max(highest, RangeEnd(DescribeDolSection(section), section.Address, section.Size));
        found = true;
    }
    // Load also lists the BSS in `sections`, so this repeats the same bounds. min and max make the
    // repeat change nothing, and an overflow names "DOL BSS range" either way.
    if (bssSize != 0) {
        const uint32_t end = RangeEnd(DescribeDolSection(DolSectionKind::Bss, 0, ".bss"), bssAddress, bssSize);
        lowest = std::min(lowest, bssAddress);
        highest = std::max(highest, end);
        found = true;
    }
    // Example: .text at 0x80003100 size 0x100 and BSS at 0x80200000 size 0x40 give {0x80003100,
    // 0x80200040}.
    return found ? AddressRange{lowest, highest} : AddressRange{};
}

template <std::size_t N>
void AppendSections(std::vector<DolSection>& sections, std::istream& stream, uint64_t streamLength,
                    DolSectionKind kind, const std::array<std::string_view, N>& names,
                    const std::array<uint32_t, N>& offsets, const std::array<uint32_t, N>& addresses,
                    const std::array<uint32_t, N>& sizes) {
    for (std::size_t i = 0; i < N; ++i) {
        // Skipped entries leave no gap-filling: Index keeps the table position, so .text is 1 even
        // when .init is empty.
        if (sizes[i] == 0) {
            continue;
        }
        DolSection section;
        section.Name = std::string(names[i]);
        section.Index = static_cast<int32_t>(i);
        section.Kind = kind;
        section.FileOffset = offsets[i];
        section.Address = addresses[i];
        section.Size = sizes[i];
        // Name, Index and Kind are set before this call, so an overflow or truncation message
        // names this section.
        section.Data = ReadSectionData(stream, streamLength, DescribeDolSection(section), offsets[i], sizes[i]);
        sections.push_back(std::move(section));
    }
}

}  // namespace

DolFile DolFile::Load(const std::filesystem::path& path) {
    // Opened outside the try, so open failures propagate unchanged instead of being prefixed with
    // the path.
    std::unique_ptr<std::ifstream> stream = InputFile::Open(path);
    try {
        return Load(*stream);
    } catch (const Error&) {
        RethrowNamingFile(path.string());
    }
}

DolFile DolFile::Load(std::istream& stream) {
    std::streambuf* buffer = stream.rdbuf();
    // start only tests seekability. A missing buffer or a position query returning -1 both mean
    // the stream cannot seek, and later reads seek to positions counted from the stream's
    // beginning.
    const std::streampos start = buffer == nullptr ? std::streampos(-1)
                                                   : buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (start == std::streampos(-1)) {
        throw ArgumentError("DOL parsing requires a seekable stream (Parameter 'stream')");
    }
    // Seeking to the end yields the length used to bound every section. The stream is left there,
    // and each later read seeks first.
    const std::streamoff end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end < 0) {
        throw ArgumentError("DOL parsing requires a seekable stream (Parameter 'stream')");
    }
    const auto streamLength = static_cast<uint64_t>(end);

    // Borrows the caller's stream, so it stays open when the reader leaves scope.
    BigEndianBinaryReader reader(stream);
    const auto textOffsets = ReadArray<TextSectionCount>(reader, TextOffsetsAt);
    const auto dataOffsets = ReadArray<DataSectionCount>(reader, DataOffsetsAt);
    const auto textAddresses = ReadArray<TextSectionCount>(reader, TextAddressesAt);
    const auto dataAddresses = ReadArray<DataSectionCount>(reader, DataAddressesAt);
    const auto textSizes = ReadArray<TextSectionCount>(reader, TextSizesAt);
    const auto dataSizes = ReadArray<DataSectionCount>(reader, DataSizesAt);
    reader.Seek(BssAndEntryAt);
    DolFile dol;
    dol.BssAddress = reader.ReadUInt32();
    dol.BssSize = reader.ReadUInt32();
    dol.EntryPoint = reader.ReadUInt32();

    AppendSections(dol.Sections, stream, streamLength, DolSectionKind::Text, TextNames, textOffsets, textAddresses,
                   textSizes);
    AppendSections(dol.Sections, stream, streamLength, DolSectionKind::Data, DataNames, dataOffsets, dataAddresses,
                   dataSizes);
    // The BSS has no file bytes: FileOffset stays 0 and Data stays empty.
    if (dol.BssSize != 0) {
        DolSection bss;
        bss.Name = ".bss";
        // Index is the count of sections before it; for example, 2 text and 9 data sections give
        // 11.
        bss.Index = static_cast<int32_t>(dol.Sections.size());
        bss.Kind = DolSectionKind::Bss;
        bss.Address = dol.BssAddress;
        bss.Size = dol.BssSize;
        dol.Sections.push_back(std::move(bss));
    }
    // Computed after every section's bytes are read, so a header with both a truncated section and
    // an overflowing range reports the truncation.
    dol.Range = CalculateRange(dol.Sections, dol.BssAddress, dol.BssSize);
    return dol;
}

}  // namespace kavrel::core::image
