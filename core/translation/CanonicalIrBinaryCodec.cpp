#include "core/translation/CanonicalIrBinaryCodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/Errors.h"

namespace kavrel::core::translation {

using namespace kavrel::core::ir;

namespace {

constexpr std::uint8_t ValueKindRegister = 0;
constexpr std::uint8_t ValueKindConst = 1;
constexpr std::uint8_t ValueKindOther = 2;

// Smallest encoded sizes, used only to bound reservations by the bytes that are left.
constexpr std::size_t MinBlockBytes = 2;        // label index, instruction count
constexpr std::size_t MinInstructionBytes = 2;  // opcode, then at least one field byte
constexpr std::size_t MinValueBytes = 2;        // kind byte, then at least one field byte
constexpr std::size_t MinCaseBytes = 5;         // uint32 address, label index

constexpr std::size_t MinEncodedBytes(const IrBasicBlock*) { return MinBlockBytes; }
constexpr std::size_t MinEncodedBytes(const IrInstruction*) { return MinInstructionBytes; }
constexpr std::size_t MinEncodedBytes(const IrValue*) { return MinValueBytes; }
constexpr std::size_t MinEncodedBytes(const IrJumpTableCase*) { return MinCaseBytes; }

[[noreturn]] void ThrowTooLong() { throw InvalidDataError("Canonical SSA varint is too long."); }
[[noreturn]] void ThrowUnreasonable() { throw InvalidDataError("Canonical SSA count is unreasonable."); }
[[noreturn]] void ThrowUnsupported() { throw InvalidDataError("Unsupported canonical SSA function payload."); }

// ---- Encoding ----------------------------------------------------------------------------------

// Per-thread scratch: the body is written in one traversal while the string table is filled in
// first-use order; the header (magic, version, table) is written afterwards and both are copied
// into the result. Strings are held as views into the function being encoded, valid for one call.
struct EncodeScratch {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> body;
    std::vector<std::string_view> strings;
    // Cleared, not freed, between functions: an ordered map over a vector keeps its buckets and
    // its storage, where a node-based map would free and allocate every entry again.
    tsl::ordered_map<std::string_view, std::uint32_t, std::hash<std::string_view>, std::equal_to<std::string_view>,
                     std::allocator<std::pair<std::string_view, std::uint32_t>>,
                     std::vector<std::pair<std::string_view, std::uint32_t>>>
        indexByString;
    std::vector<const IrPhiSourceMap::Entry*> phiSources;

    void Reset() {
        header.clear();
        body.clear();
        strings.clear();
        indexByString.clear();
        phiSources.clear();
    }
};

class Encoder {
public:
    explicit Encoder(EncodeScratch& scratch) : s_(scratch), out_(scratch.body) {}

    void EncodeFunction(const IrFunction& function) {
        RejectNonFrontEndRecords(function);
        Write(function);
    }

private:
    // Checked before anything is written, so that such a function fails with this message
    // whatever else is wrong with it.
    static void RejectNonFrontEndRecords(const IrFunction& function) {
        for (const IrBasicBlock& block : *function.Blocks) {
            for (const IrInstruction& instruction : *block.Instructions) {
                if (!IsFrontEndKind(KindOf(instruction))) {
                    throw InvalidDataError("Instruction " + std::string(TypeName(instruction)) +
                                           " is not valid in canonical front-end SSA.");
                }
            }
        }
    }

    void Byte(std::uint8_t value) { out_.push_back(value); }
    void VarUInt(std::uint32_t value) { CanonicalIrBinaryCodec::WriteVarUInt(out_, value); }
    void ZigZag(std::int32_t value) { VarUInt(CanonicalIrBinaryCodec::ZigZagEncode(value)); }
    void Flag(bool value) { Byte(value ? 1 : 0); }

    void UInt32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    void Int64(std::int64_t value) {
        const auto bits = static_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) {
            out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
    }

    // A count the decoder would refuse fails here, so the store never holds a payload that
    // cannot be read back.
    void WriteCount(std::size_t count) {
        if (count > CanonicalIrBinaryCodec::MaxCount) {
            ThrowUnreasonable();
        }
        VarUInt(static_cast<std::uint32_t>(count));
    }

    std::uint32_t Intern(std::string_view text) {
        auto [it, inserted] = s_.indexByString.try_emplace(text, static_cast<std::uint32_t>(s_.strings.size()));
        if (inserted) {
            if (text.size() > CanonicalIrBinaryCodec::MaxCount) {
                ThrowUnreasonable();
            }
            s_.strings.push_back(text);
        }
        return it->second;
    }

    void WriteString(std::string_view text) { VarUInt(Intern(text)); }

    // Each member type has one form: strings by table index, int32 zigzag, uint32 raw, flags as a
    // byte, an optional as a presence flag and the value, a list as its count and its items, a
    // nested record as its members in order.
    void Write(const std::string& text) { WriteString(text); }
    void Write(const ir::IrSharedText& text) { WriteString(text.View()); }
    void Write(std::int32_t number) { ZigZag(number); }
    void Write(std::uint32_t number) { UInt32(number); }
    void Write(bool flag) { Flag(flag); }
    template <class T>
    void Write(const std::optional<T>& value) {
        Flag(value.has_value());
        if (value) {
            Write(*value);
        }
    }
    template <class T>
    void Write(const std::shared_ptr<const std::vector<T>>& list) {
        WriteCount(list->size());
        for (const T& item : *list) {
            Write(item);
        }
    }
    template <IrDescribedRecord T>
    void Write(const T& record) {
        IrVisitMembers([this](std::string_view, const auto& member) { this->Write(member); }, record);
    }

    void Write(const IrValue& value) {
        // The table takes a present register name first, whatever the kind, then an other kind's
        // text; the bytes then follow the field order of the kind.
        std::optional<std::uint32_t> nameIndex;
        if (value.RegisterName) {
            nameIndex = Intern(*value.RegisterName);
        }
        switch (value.Kind()) {
        case IrValueKind::Register:
            if (!nameIndex) {
                throw ArgumentNullError("Canonical SSA cannot encode a register value without a register name.");
            }
            Byte(ValueKindRegister);
            VarUInt(*nameIndex);
            return;
        case IrValueKind::Const:
            if (!value.Constant) {
                throw InvalidOperationError("Canonical SSA cannot encode a const value without a constant.");
            }
            Byte(ValueKindConst);
            Int64(*value.Constant);
            return;
        case IrValueKind::Other: {
            const std::uint32_t kindIndex = Intern(value.KindText());
            Byte(ValueKindOther);
            VarUInt(kindIndex);
            Flag(nameIndex.has_value());
            if (nameIndex) {
                VarUInt(*nameIndex);
            }
            Flag(value.Constant.has_value());
            if (value.Constant) {
                Int64(*value.Constant);
            }
            return;
        }
        }
    }

    // In ordinal label order, so that equal phis give equal bytes whatever their insertion order.
    void Write(const IrPhiSources& phiSources) {
        auto& sources = s_.phiSources;
        sources.clear();
        for (const auto& entry : *phiSources) {
            sources.push_back(&entry);
        }
        std::stable_sort(sources.begin(), sources.end(), [](const auto* a, const auto* b) {
            return CanonicalIrBinaryCodec::CompareUtf16Ordinal(a->first, b->first) < 0;
        });
        WriteCount(sources.size());
        for (const auto* entry : sources) {
            WriteString(entry->first);
            WriteString(entry->second);
        }
    }

    // The opcode byte, then the record's members. The resolved-memory records were rejected
    // before the traversal started.
    void Write(const IrInstruction& instruction) {
        Byte(static_cast<std::uint8_t>(instruction.index()));
        IrVisit(
            [this](const auto& record) {
                using T = std::decay_t<decltype(record)>;
                if constexpr (IrIndexOf<T> < IrFrontEndKindCount) {
                    Write(record);
                }
            },
            instruction);
    }

    EncodeScratch& s_;
    std::vector<std::uint8_t>& out_;
};

// ---- Decoding ----------------------------------------------------------------------------------

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> payload, CanonicalIrBinaryCodec::Detail detail)
        : data_(payload), skipAnnotations_(detail == CanonicalIrBinaryCodec::Detail::WithoutAnnotations) {}

    IrFunction DecodeFunction() {
        ReadHeader();
        const std::uint32_t stringCount = Count();
        strings_.reserve(std::min<std::size_t>(stringCount, Left()));
        for (std::uint32_t i = 0; i < stringCount; ++i) {
            const std::uint32_t length = Count();
            if (Left() < length) {
                throw EndOfStreamError();
            }
            strings_.emplace_back(reinterpret_cast<const char*>(data_.data() + pos_), length);
            pos_ += length;
        }

        IrFunction function;
        Read(function);
        if (pos_ != data_.size()) {
            throw InvalidDataError("Canonical SSA function payload has trailing data.");
        }
        return function;
    }

private:
    std::size_t Left() const noexcept { return data_.size() - pos_; }

    void ReadHeader() {
        if (data_.size() < CanonicalIrBinaryCodec::Magic.size() ||
            std::memcmp(data_.data(), CanonicalIrBinaryCodec::Magic.data(), CanonicalIrBinaryCodec::Magic.size()) != 0) {
            ThrowUnsupported();
        }
        pos_ = CanonicalIrBinaryCodec::Magic.size();
        if (VarUInt() != CanonicalIrBinaryCodec::Version) {
            ThrowUnsupported();
        }
    }

    std::uint8_t Byte() {
        if (pos_ >= data_.size()) {
            throw EndOfStreamError();
        }
        return data_[pos_++];
    }

    std::uint32_t VarUInt() { return CanonicalIrBinaryCodec::ReadVarUInt(data_, pos_); }
    std::int32_t ZigZag() { return CanonicalIrBinaryCodec::ZigZagDecode(VarUInt()); }
    bool Flag() { return Byte() != 0; }
    std::uint32_t Count() { return CanonicalIrBinaryCodec::CheckedCount(VarUInt()); }

    std::uint32_t UInt32() {
        if (Left() < 4) {
            throw EndOfStreamError();
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
        }
        pos_ += 4;
        return value;
    }

    std::int64_t Int64() {
        if (Left() < 8) {
            throw EndOfStreamError();
        }
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            bits |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
        }
        pos_ += 8;
        return static_cast<std::int64_t>(bits);
    }

    const std::string& String() {
        return strings_[CanonicalIrBinaryCodec::CheckedIndex(VarUInt(), strings_.size())];
    }

    // The forms Encoder writes, read into a member of a fresh record (which holds its default).
    void Read(std::string& text) { text = String(); }
    void Read(ir::IrSharedText& text) { text = ir::IrSharedText(String()); }
    void Read(std::int32_t& number) { number = ZigZag(); }
    void Read(std::uint32_t& number) { number = UInt32(); }
    void Read(bool& flag) { flag = Flag(); }
    void Read(IrValue& value) { value = Value(); }
    template <class T>
    void Read(std::optional<T>& value) {
        if (Flag()) {
            Read(value.emplace());
        }
    }
    // An empty list keeps the record's default (the shared empty list).
    template <class T>
    void Read(std::shared_ptr<const std::vector<T>>& list) {
        const std::uint32_t count = Count();
        if (count == 0) {
            return;
        }
        std::vector<T> items;
        items.reserve(std::min<std::size_t>(count, Left() / MinEncodedBytes(static_cast<const T*>(nullptr))));
        for (std::uint32_t i = 0; i < count; ++i) {
            if constexpr (std::is_same_v<T, IrInstruction>) {
                AppendInstruction(items, i + 1 == count);
            } else {
                Read(items.emplace_back());
            }
        }
        if constexpr (std::is_same_v<T, IrInstruction>) {
            // The room reserved for skipped annotations would hold a third of the list for nothing.
            if (skipAnnotations_ && items.size() < items.capacity()) items.shrink_to_fit();
        }
        list = std::make_shared<const std::vector<T>>(std::move(items));
    }
    template <IrDescribedRecord T>
    void Read(T& record) {
        IrVisitMembers([this](std::string_view, auto& member) { this->Read(member); }, record);
    }

    void Read(IrPhiSources& phiSources) {
        const std::uint32_t count = Count();
        if (count == 0) {
            return;
        }
        IrPhiSourceMap sources;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string label = String();
            std::string name = String();
            sources.Add(std::move(label), std::move(name));
        }
        phiSources = MakeIrPhiSources(std::move(sources));
    }

    IrValue Value() {
        const std::uint8_t kind = Byte();
        switch (kind) {
        case ValueKindRegister:
            return IrValue::Register(String());
        case ValueKindConst:
            return IrValue::Imm(Int64());
        case ValueKindOther: {
            const std::string& kindText = String();
            std::optional<std::string> name;
            if (Flag()) {
                name = String();
            }
            std::optional<std::int64_t> constant;
            if (Flag()) {
                constant = Int64();
            }
            return IrValue::Make(kindText, std::move(name), constant);
        }
        default:
            throw InvalidDataError("Unknown canonical SSA value kind " + std::to_string(kind) + ".");
        }
    }

    // The record is read in place, into a fresh alternative of the list's new element: building it
    // aside and moving it into the list moved every member twice.
    template <std::size_t Opcode>
    static void ReadRecord(Decoder& decoder, std::vector<IrInstruction>& items) {
        decoder.Read(std::get<Opcode>(items.emplace_back(std::in_place_index<Opcode>)));
    }

    template <std::size_t... Opcodes>
    static constexpr auto RecordReaders(std::index_sequence<Opcodes...>) {
        return std::array<void (*)(Decoder&, std::vector<IrInstruction>&), sizeof...(Opcodes)>{
            &ReadRecord<Opcodes>...};
    }

    // The opcode is the variant index; only the front-end records may appear.
    void AppendInstruction(std::vector<IrInstruction>& items, bool lastOfBlock) {
        static constexpr auto readers = RecordReaders(std::make_index_sequence<IrFrontEndKindCount>());
        const std::uint8_t opcode = Byte();
        if (opcode >= readers.size()) {
            throw InvalidDataError("Unknown canonical SSA opcode " + std::to_string(opcode) + ".");
        }
        if (skipAnnotations_ && !lastOfBlock) {
            if (opcode == IrIndexOf<IrTracePpc>) {
                return Skip<IrTracePpc>();
            }
            if (opcode == IrIndexOf<IrComment>) {
                return Skip<IrComment>();
            }
        }
        readers[opcode](*this, items);
    }

    // Reads past a record's fields with the checks a decode makes, building nothing.
    template <class T>
    void Skip() {
        static const T shape{};
        IrVisitMembers([this](std::string_view, const auto& member) { this->SkipMember(member); }, shape);
    }
    void SkipMember(const std::string&) { String(); }
    void SkipMember(const ir::IrSharedText&) { String(); }
    void SkipMember(const std::uint32_t&) { UInt32(); }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool skipAnnotations_ = false;
    std::vector<std::string> strings_;
};

}  // namespace

std::vector<std::uint8_t> CanonicalIrBinaryCodec::Encode(const IrFunction& function) {
    thread_local EncodeScratch scratch;
    scratch.Reset();
    Encoder(scratch).EncodeFunction(function);

    auto& header = scratch.header;
    header.insert(header.end(), Magic.begin(), Magic.end());
    WriteVarUInt(header, Version);
    WriteVarUInt(header, static_cast<std::uint32_t>(scratch.strings.size()));
    for (std::string_view text : scratch.strings) {
        WriteVarUInt(header, static_cast<std::uint32_t>(text.size()));
        header.insert(header.end(), text.begin(), text.end());
    }

    std::vector<std::uint8_t> payload;
    payload.reserve(header.size() + scratch.body.size());
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), scratch.body.begin(), scratch.body.end());
    // Views into the function must not outlive this call.
    scratch.Reset();
    return payload;
}

IrFunction CanonicalIrBinaryCodec::Decode(std::span<const std::uint8_t> payload, Detail detail) {
    return Decoder(payload, detail).DecodeFunction();
}

void CanonicalIrBinaryCodec::WriteVarUInt(std::vector<std::uint8_t>& output, std::uint32_t value) {
    while (value >= 0x80u) {
        output.push_back(static_cast<std::uint8_t>(value | 0x80u));
        value >>= 7;
    }
    output.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t CanonicalIrBinaryCodec::ReadVarUInt(std::span<const std::uint8_t> input, std::size_t& position) {
    std::uint32_t result = 0;
    for (unsigned shift = 0; shift <= 28; shift += 7) {
        if (position >= input.size()) {
            throw EndOfStreamError();
        }
        const std::uint8_t byte = input[position++];
        // A fifth byte's bits above bit 31 fall off the shift.
        result |= static_cast<std::uint32_t>(byte & 0x7Fu) << shift;
        if ((byte & 0x80u) == 0) {
            return result;
        }
    }
    ThrowTooLong();
}

std::uint32_t CanonicalIrBinaryCodec::CheckedCount(std::uint32_t value) {
    if (value > MaxCount) {
        ThrowUnreasonable();
    }
    return value;
}

std::uint32_t CanonicalIrBinaryCodec::CheckedIndex(std::uint32_t index, std::size_t count) {
    if (index >= count) {
        throw InvalidDataError("Canonical SSA string ID is out of range.");
    }
    return index;
}

int CanonicalIrBinaryCodec::CompareUtf16Ordinal(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) {
        ++i;
    }
    if (i == common) {
        return (a.size() < b.size()) ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    // Back up to the lead byte of the character in which the texts differ (shared by both).
    std::size_t lead = i;
    while (lead > 0 && (static_cast<unsigned char>(a[lead]) & 0xC0u) == 0x80u) {
        --lead;
    }
    const auto ca = static_cast<unsigned char>(a[lead]);
    const auto cb = static_cast<unsigned char>(b[lead]);
    if (ca != cb) {
        // UTF-8 byte order is code point order; UTF-16 puts surrogate pairs (U+10000 and up,
        // lead bytes F0..F4) below U+E000..U+FFFF (lead bytes EE, EF).
        const bool aSupplementary = ca >= 0xF0u;
        const bool bSupplementary = cb >= 0xF0u;
        const bool aHighBmp = ca == 0xEEu || ca == 0xEFu;
        const bool bHighBmp = cb == 0xEEu || cb == 0xEFu;
        if (aSupplementary && bHighBmp) {
            return -1;
        }
        if (bSupplementary && aHighBmp) {
            return 1;
        }
    }
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
}

}  // namespace kavrel::core::translation
