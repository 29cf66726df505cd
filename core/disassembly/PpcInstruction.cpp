/*
 * Gives PpcInstruction its end-address arithmetic and its text forms, with ToString built on
 * OperandText. It also provides a binary search for an instruction by address in a walk's
 * ascending list.
 */
#include "core/disassembly/PpcInstruction.h"

#include "core/Errors.h"

#include <fmt/format.h>

#include <algorithm>

namespace kavrel::core::disassembly {

uint32_t PpcInstruction::EndAddress() const {
    // UINT32_MAX - 4 is 0xFFFFFFFB, so an instruction at 0xFFFFFFFC throws here instead of
    // wrapping its end address to 0.
    if (Address > UINT32_MAX - 4u) {
        throw OverflowError();
    }
    return Address + 4u;
}

std::string PpcInstruction::OperandText() const {
    std::string text;
    bool first = true;
    for (const auto& operand : Operands) {
        // The separator goes before every operand except the first, so operands r3 and 0x1C(r1)
        // join as "r3, 0x1C(r1)" with nothing trailing.
        if (!first) {
            text.append(", ");
        }
        first = false;
        AppendOperandString(text, operand);
    }
    return text;
}

std::string PpcInstruction::ToString() const {
    std::string text = fmt::format("0x{:08X}: ", Address);
    text.append(Mnemonic);
    if (!Operands.empty()) {
        text.push_back(' ');
        text.append(OperandText());
    }
    // Trim the ends like the joined form would: a blank mnemonic leaves no dangling separator.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::optional<std::size_t> IndexOfAddress(std::span<const PpcInstruction> ascending, uint32_t address) {
    // lower_bound relies on the ascending order the caller promises. It stops at the first
    // instruction whose address is not below the one sought.
    const auto found = std::lower_bound(ascending.begin(), ascending.end(), address,
                                        [](const PpcInstruction& instruction, uint32_t at) { return instruction.Address < at; });
    // lower_bound can land past the end, or on a larger address when the sought address falls in a
    // gap the walk never reached; both cases yield none.
    if (found == ascending.end() || found->Address != address) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - ascending.begin());
}

}  // namespace kavrel::core::disassembly
