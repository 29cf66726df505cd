#include "core/translation/CanonicalIrBinaryCodec.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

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
    std::unordered_map<std::string_view, std::uint32_t> indexByString;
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
        WriteString(function.Name);
        WriteString(function.EntryLabel);
        const auto& blocks = *function.Blocks;
        WriteCount(blocks.size());
        for (const IrBasicBlock& block : blocks) {
            WriteString(block.Label);
            const auto& instructions = *block.Instructions;
            WriteCount(instructions.size());
            for (const IrInstruction& instruction : instructions) {
                WriteInstruction(instruction);
            }
        }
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

    void WriteAddress(const IrAddress& address) {
        WriteString(address.Base);
        ZigZag(address.Offset);
    }

    void WriteValue(const IrValue& value) {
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

    void WriteValueList(const IrValueList& values) {
        WriteCount(values->size());
        for (const IrValue& value : *values) {
            WriteValue(value);
        }
    }

    void WritePhi(const IrPhi& phi) {
        WriteString(phi.Destination);
        auto& sources = s_.phiSources;
        sources.clear();
        for (const auto& entry : *phi.Sources) {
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

    void WriteInstruction(const IrInstruction& instruction) {
        Byte(static_cast<std::uint8_t>(instruction.index()));
        IrVisit(
            [this](const auto& record) {
                using T = std::decay_t<decltype(record)>;
                if constexpr (std::is_same_v<T, IrAssign>) {
                    WriteString(record.Destination);
                    WriteValue(record.Value);
                } else if constexpr (std::is_same_v<T, IrBinary>) {
                    WriteString(record.Destination);
                    WriteValue(record.Left);
                    WriteValue(record.Right);
                    WriteString(record.Op);
                } else if constexpr (std::is_same_v<T, IrLoad>) {
                    WriteString(record.Destination);
                    WriteAddress(record.Address);
                    ZigZag(record.SizeBytes);
                } else if constexpr (std::is_same_v<T, IrStore>) {
                    WriteAddress(record.Address);
                    WriteValue(record.Source);
                    ZigZag(record.SizeBytes);
                } else if constexpr (std::is_same_v<T, IrCall>) {
                    WriteString(record.Destination);
                    WriteString(record.Target);
                    WriteValueList(record.Arguments);
                } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                    WriteString(record.Destination);
                    WriteValue(record.Target);
                    WriteValueList(record.Arguments);
                } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                    ZigZag(record.FieldIndex);
                    WriteValue(record.Left);
                    WriteValue(record.Right);
                    Flag(record.IsUnsigned);
                } else if constexpr (std::is_same_v<T, IrPhi>) {
                    WritePhi(record);
                } else if constexpr (std::is_same_v<T, IrBranch>) {
                    WriteString(record.Condition);
                    WriteString(record.TrueLabel);
                    WriteString(record.FalseLabel);
                    WriteString(record.ConditionRegister);
                } else if constexpr (std::is_same_v<T, IrJump>) {
                    WriteString(record.TargetLabel);
                } else if constexpr (std::is_same_v<T, IrIndirectJump>) {
                    WriteValue(record.Target);
                } else if constexpr (std::is_same_v<T, IrJumpTable>) {
                    WriteString(record.Selector);
                    WriteCount(record.Cases->size());
                    for (const IrJumpTableCase& c : *record.Cases) {
                        UInt32(c.TargetAddress);
                        WriteString(c.TargetLabel);
                    }
                } else if constexpr (std::is_same_v<T, IrReturn>) {
                    Flag(record.Value.has_value());
                    if (record.Value) {
                        WriteValue(*record.Value);
                    }
                } else if constexpr (std::is_same_v<T, IrComment>) {
                    WriteString(record.Text);
                } else if constexpr (std::is_same_v<T, IrTracePpc>) {
                    UInt32(record.Address);
                    WriteString(record.Disassembly);
                    WriteString(record.RawHex);
                } else if constexpr (std::is_same_v<T, IrUndefined>) {
                    UInt32(record.Address);
                    UInt32(record.RawInstruction);
                    WriteString(record.Disassembly);
                    Flag(record.Reason.has_value());
                    if (record.Reason) {
                        WriteString(*record.Reason);
                    }
                }
                // The resolved-memory records were rejected before the traversal started.
            },
            instruction);
    }

    EncodeScratch& s_;
    std::vector<std::uint8_t>& out_;
};

// ---- Decoding ----------------------------------------------------------------------------------

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> payload) : data_(payload) {}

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
        function.Name = String();
        function.EntryLabel = String();
        const std::uint32_t blockCount = Count();
        if (blockCount > 0) {
            std::vector<IrBasicBlock> blocks;
            blocks.reserve(std::min<std::size_t>(blockCount, Left() / MinBlockBytes));
            for (std::uint32_t b = 0; b < blockCount; ++b) {
                IrBasicBlock block;
                block.Label = String();
                const std::uint32_t instructionCount = Count();
                if (instructionCount > 0) {
                    std::vector<IrInstruction> instructions;
                    instructions.reserve(std::min<std::size_t>(instructionCount, Left() / MinInstructionBytes));
                    for (std::uint32_t i = 0; i < instructionCount; ++i) {
                        instructions.push_back(ReadInstruction());
                    }
                    block.Instructions = MakeIrInstructionList(std::move(instructions));
                }
                blocks.push_back(std::move(block));
            }
            function.Blocks = MakeIrBlockList(std::move(blocks));
        }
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

    IrAddress Address() {
        IrAddress address;
        address.Base = String();
        address.Offset = ZigZag();
        return address;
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

    IrValueList ValueList() {
        const std::uint32_t count = Count();
        if (count == 0) {
            return EmptyIrValueList();
        }
        std::vector<IrValue> values;
        values.reserve(std::min<std::size_t>(count, Left() / MinValueBytes));
        for (std::uint32_t i = 0; i < count; ++i) {
            values.push_back(Value());
        }
        return MakeIrValueList(std::move(values));
    }

    IrPhi ReadPhi() {
        IrPhi phi;
        phi.Destination = String();
        const std::uint32_t count = Count();
        if (count > 0) {
            IrPhiSourceMap sources;
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string label = String();
                std::string name = String();
                sources.Add(std::move(label), std::move(name));
            }
            phi.Sources = MakeIrPhiSources(std::move(sources));
        }
        return phi;
    }

    IrJumpTable ReadJumpTable() {
        IrJumpTable table;
        table.Selector = String();
        const std::uint32_t count = Count();
        if (count > 0) {
            std::vector<IrJumpTableCase> cases;
            cases.reserve(std::min<std::size_t>(count, Left() / MinCaseBytes));
            for (std::uint32_t i = 0; i < count; ++i) {
                IrJumpTableCase c;
                c.TargetAddress = UInt32();
                c.TargetLabel = String();
                cases.push_back(std::move(c));
            }
            table.Cases = MakeIrJumpTableCaseList(std::move(cases));
        }
        return table;
    }

    IrUndefined ReadUndefined() {
        IrUndefined undefined;
        undefined.Address = UInt32();
        undefined.RawInstruction = UInt32();
        undefined.Disassembly = String();
        if (Flag()) {
            undefined.Reason = String();
        }
        return undefined;
    }

    IrInstruction ReadInstruction() {
        const std::uint8_t opcode = Byte();
        switch (static_cast<IrInstructionKind>(opcode)) {
        case IrInstructionKind::Assign: {
            IrAssign r;
            r.Destination = String();
            r.Value = Value();
            return r;
        }
        case IrInstructionKind::Binary: {
            IrBinary r;
            r.Destination = String();
            r.Left = Value();
            r.Right = Value();
            r.Op = String();
            return r;
        }
        case IrInstructionKind::Load: {
            IrLoad r;
            r.Destination = String();
            r.Address = Address();
            r.SizeBytes = ZigZag();
            return r;
        }
        case IrInstructionKind::Store: {
            IrStore r;
            r.Address = Address();
            r.Source = Value();
            r.SizeBytes = ZigZag();
            return r;
        }
        case IrInstructionKind::Call: {
            IrCall r;
            r.Destination = String();
            r.Target = String();
            r.Arguments = ValueList();
            return r;
        }
        case IrInstructionKind::IndirectCall: {
            IrIndirectCall r;
            r.Destination = String();
            r.Target = Value();
            r.Arguments = ValueList();
            return r;
        }
        case IrInstructionKind::SetCrField: {
            IrSetCrField r;
            r.FieldIndex = ZigZag();
            r.Left = Value();
            r.Right = Value();
            r.IsUnsigned = Flag();
            return r;
        }
        case IrInstructionKind::Phi:
            return ReadPhi();
        case IrInstructionKind::Branch: {
            IrBranch r;
            r.Condition = String();
            r.TrueLabel = String();
            r.FalseLabel = String();
            r.ConditionRegister = String();
            return r;
        }
        case IrInstructionKind::Jump: {
            IrJump r;
            r.TargetLabel = String();
            return r;
        }
        case IrInstructionKind::IndirectJump: {
            IrIndirectJump r;
            r.Target = Value();
            return r;
        }
        case IrInstructionKind::JumpTable:
            return ReadJumpTable();
        case IrInstructionKind::Return: {
            IrReturn r;
            if (Flag()) {
                r.Value = Value();
            }
            return r;
        }
        case IrInstructionKind::Comment: {
            IrComment r;
            r.Text = String();
            return r;
        }
        case IrInstructionKind::TracePpc: {
            IrTracePpc r;
            r.Address = UInt32();
            r.Disassembly = String();
            r.RawHex = String();
            return r;
        }
        case IrInstructionKind::Undefined:
            return ReadUndefined();
        default:
            throw InvalidDataError("Unknown canonical SSA opcode " + std::to_string(opcode) + ".");
        }
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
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

IrFunction CanonicalIrBinaryCodec::Decode(std::span<const std::uint8_t> payload) {
    return Decoder(payload).DecodeFunction();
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
