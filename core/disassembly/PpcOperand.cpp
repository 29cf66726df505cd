#include "core/disassembly/PpcOperand.h"

#include "core/disassembly/PpcNameTables.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

namespace kavrel::core::disassembly {

namespace {

// Magnitude of a signed 32-bit value without overflowing on INT32_MIN.
uint32_t Magnitude(int32_t value) {
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Operand text is built for every decoded instruction, so these writers fill a small stack buffer
// instead of going through a general formatter.
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// "0x" and the value in upper-case hex: no leading zeros, or at least `minDigits` digits.
void AppendHex(std::string& out, uint32_t value, int minDigits) {
    char buffer[10];
    char* end = buffer + sizeof buffer;
    char* cursor = end;
    int digits = 0;
    do {
        *--cursor = kUpperHexDigits[value & 0xFu];
        value >>= 4;
        ++digits;
    } while (value != 0 || digits < minDigits);
    *--cursor = 'x';
    *--cursor = '0';
    out.append(cursor, static_cast<std::size_t>(end - cursor));
}

void AppendSignedHex(std::string& out, int32_t value) {
    if (value < 0) {
        out.push_back('-');
    }
    AppendHex(out, Magnitude(value), 1);
}

void AppendDecimal(std::string& out, int32_t value) {
    char buffer[11];
    char* end = buffer + sizeof buffer;
    char* cursor = end;
    uint32_t magnitude = Magnitude(value);
    do {
        *--cursor = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    if (value < 0) {
        *--cursor = '-';
    }
    out.append(cursor, static_cast<std::size_t>(end - cursor));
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
    std::string text;
    AppendHex(text, TargetAddress, 8);
    return text;
}

std::string ToOperandString(const PpcOperand& operand) {
    std::string text;
    AppendOperandString(text, operand);
    return text;
}

void AppendOperandString(std::string& out, const PpcOperand& operand) {
    if (const auto* reg = std::get_if<PpcRegisterOperand>(&operand)) {
        out.append(reg->Name);
    } else if (const auto* imm = std::get_if<PpcImmediateOperand>(&operand)) {
        if (imm->PreferHex) {
            AppendSignedHex(out, imm->Value);
        } else {
            AppendDecimal(out, imm->Value);
        }
    } else if (const auto* disp = std::get_if<PpcDisplacementOperand>(&operand)) {
        if (disp->Offset == 0) {
            out.push_back('0');
        } else {
            AppendSignedHex(out, disp->Offset);
        }
        out.push_back('(');
        out.append(disp->BaseRegister);
        out.push_back(')');
    } else if (const auto* target = std::get_if<PpcBranchTargetOperand>(&operand)) {
        AppendHex(out, target->TargetAddress, 8);
    } else if (const auto* cr = std::get_if<PpcConditionRegisterOperand>(&operand)) {
        out.append(cr->Name);
    }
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
