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

void AppendSignedHex(std::string& out, int32_t value) {
    if (value < 0) {
        out.push_back('-');
    }
    fmt::format_to(std::back_inserter(out), "0x{:X}", Magnitude(value));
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
    return fmt::format("0x{:08X}", TargetAddress);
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
            fmt::format_to(std::back_inserter(out), "{}", imm->Value);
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
        fmt::format_to(std::back_inserter(out), "0x{:08X}", target->TargetAddress);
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
