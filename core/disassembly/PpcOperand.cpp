#include "core/disassembly/PpcOperand.h"

#include "core/disassembly/PpcNameTables.h"
#include "core/disassembly/PpcOperandText.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace kavrel::core::disassembly {

namespace {

// Magnitude of a signed 32-bit value without overflowing on INT32_MIN.
uint32_t Magnitude(int32_t value) {
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Operand text is built for every decoded instruction, so these writers fill the caller's buffer
// instead of going through a general formatter.
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// "0x" and the value in upper-case hex: no leading zeros, or at least `minDigits` (1-8) digits; at
// most 10 characters. Written front to back, so nothing is copied.
char* WriteHex(char* out, uint32_t value, int minDigits) noexcept {
    int digits = 1;
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    digits = std::max(digits, minDigits);
    *out++ = '0';
    *out++ = 'x';
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kUpperHexDigits[value & 0xFu];
        value >>= 4;
    }
    return out + digits;
}

// At most 11 characters.
char* WriteSignedHex(char* out, int32_t value) noexcept {
    if (value < 0) {
        *out++ = '-';
    }
    return WriteHex(out, Magnitude(value), 1);
}

// At most 11 characters.
char* WriteDecimal(char* out, int32_t value) noexcept {
    if (value < 0) {
        *out++ = '-';
    }
    uint32_t magnitude = Magnitude(value);
    int digits = 1;
    for (uint32_t rest = magnitude / 10u; rest != 0; rest /= 10u) {
        ++digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    }
    return out + digits;
}

// Names are a few characters: a plain loop beats a call to memcpy.
char* WriteText(char* out, std::string_view text) noexcept {
    for (const char ch : text) {
        *out++ = ch;
    }
    return out;
}

// Names for numbers outside the architectural tables; never produced by the decoder, but an operand
// built by hand must still carry a view that stays valid for the life of the process.
std::string_view InternOutOfRange(std::string_view prefix, int32_t number) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> names;
    std::string name = fmt::format("{}{}", prefix, number);
    std::lock_guard lock(mutex);
    return *names.insert(std::move(name)).first;
}

}  // namespace

std::string PpcImmediateOperand::ToOperandString() const {
    std::string text;
    AppendOperandString(text, *this);
    return text;
}

std::string PpcDisplacementOperand::ToOperandString() const {
    std::string text;
    AppendOperandString(text, *this);
    return text;
}

std::string PpcBranchTargetOperand::ToOperandString() const {
    char buffer[10];
    return std::string(buffer, WriteHex(buffer, TargetAddress, 8));
}

std::string ToOperandString(const PpcOperand& operand) {
    std::string text;
    AppendOperandString(text, operand);
    return text;
}

void AppendOperandString(std::string& out, const PpcOperand& operand) {
    const std::size_t start = out.size();
    out.resize(start + OperandTextBound(operand));
    char* const end = WriteOperandText(out.data() + start, operand);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

std::size_t OperandTextBound(const PpcOperand& operand) noexcept {
    if (const auto* reg = std::get_if<PpcRegisterOperand>(&operand)) {
        return reg->Name.size();
    }
    if (const auto* disp = std::get_if<PpcDisplacementOperand>(&operand)) {
        return 11 + 2 + disp->BaseRegister.size();
    }
    if (const auto* cr = std::get_if<PpcConditionRegisterOperand>(&operand)) {
        return cr->Name.size();
    }
    return 11;
}

char* WriteOperandText(char* out, const PpcOperand& operand) noexcept {
    if (const auto* reg = std::get_if<PpcRegisterOperand>(&operand)) {
        return WriteText(out, reg->Name);
    }
    if (const auto* imm = std::get_if<PpcImmediateOperand>(&operand)) {
        return imm->PreferHex ? WriteSignedHex(out, imm->Value) : WriteDecimal(out, imm->Value);
    }
    if (const auto* disp = std::get_if<PpcDisplacementOperand>(&operand)) {
        if (disp->Offset == 0) {
            *out++ = '0';
        } else {
            out = WriteSignedHex(out, disp->Offset);
        }
        *out++ = '(';
        out = WriteText(out, disp->BaseRegister);
        *out++ = ')';
        return out;
    }
    if (const auto* target = std::get_if<PpcBranchTargetOperand>(&operand)) {
        return WriteHex(out, target->TargetAddress, 8);
    }
    if (const auto* cr = std::get_if<PpcConditionRegisterOperand>(&operand)) {
        return WriteText(out, cr->Name);
    }
    return out;
}

std::string_view GprName(int32_t number) {
    return number >= 0 && number < 32 ? kGprNames[static_cast<std::size_t>(number)] : InternOutOfRange("r", number);
}

std::string_view FprName(int32_t number) {
    return number >= 0 && number < 32 ? kFprNames[static_cast<std::size_t>(number)] : InternOutOfRange("f", number);
}

std::string_view CrFieldName(int32_t field) {
    return field >= 0 && field < 8 ? kCrFieldNames[static_cast<std::size_t>(field)] : InternOutOfRange("cr", field);
}

std::string_view CrBitName(int32_t bit) {
    return bit >= 0 && bit < 32 ? kCrBitNames[static_cast<std::size_t>(bit)] : InternOutOfRange("crb", bit);
}

}  // namespace kavrel::core::disassembly
