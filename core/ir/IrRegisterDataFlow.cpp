/*
 * Decides whether a string names a guest register, and turns the header's per-name walks into
 * owned string lists. IsRegisterName trims the name with StripNumericSuffixSpan, tries the
 * numbered families by length, then the fixed named list. Definitions and Uses copy each name
 * because a built name dies after its sink call.
 */
#include "core/ir/IrRegisterDataFlow.h"

#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::ir {
namespace {

// A register number: decimal with the tolerance of integer parsing (surrounding blanks, a sign,
// leading zeros), in 0..31.
bool IsRegisterNumber(std::string_view digits) noexcept {
    std::int32_t number = 0;
    return TryParseInt32(digits, number) && number >= 0 && number <= 31;
}

bool IsDigitZeroToSeven(char c) noexcept { return c >= '0' && c <= '7'; }

constexpr std::string_view NamedRegisters[] = {
    "cr", "lr", "ctr", "xer", "fpscr", "msr", "dar", "dsisr", "iccr", "tbr", "tbl", "tbu", "hid0", "hid1", "hid2",
    "srr0", "srr1",
};

}  // namespace

bool IrRegisterDataFlow::IsRegisterName(std::string_view name) noexcept {
    if (IsNullOrWhiteSpace(name)) {
        return false;
    }
    const std::string_view n = RegisterNameUtils::StripNumericSuffixSpan(name);
    const std::size_t length = n.size();
    // Length 2 or 3 allows at most two digits: "f31" passes, "r32" fails the range check, and
    // "r031" fails on length.
    if ((length == 2 || length == 3) && (n[0] == 'r' || n[0] == 'f') && IsRegisterNumber(n.substr(1))) {
        return true;
    }
    // Only length 3 lands here, so "cr6" is a field while plain "cr" falls through to
    // NamedRegisters.
    if (length == 3 && EqualsOrdinalIgnoreCase(n.substr(0, 2), "cr") && IsDigitZeroToSeven(n[2])) {
        return true;
    }
    if ((length == 4 || length == 5) && EqualsOrdinalIgnoreCase(n.substr(0, 3), "crb") &&
        IsRegisterNumber(n.substr(3))) {
        return true;
    }
    if (length == 4 && EqualsOrdinalIgnoreCase(n.substr(0, 3), "gqr") && IsDigitZeroToSeven(n[3])) {
        return true;
    }
    for (std::string_view named : NamedRegisters) {
        if (EqualsOrdinalIgnoreCase(n, named)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> IrRegisterDataFlow::Definitions(const IrInstruction& instruction) {
    std::vector<std::string> names;
    // emplace_back copies the view, since "cr6"-style names point into a stack buffer.
    ForEachDefinition(instruction, [&names](std::string_view name) { names.emplace_back(name); });
    return names;
}

std::vector<std::string> IrRegisterDataFlow::Uses(const IrInstruction& instruction) {
    std::vector<std::string> names;
    ForEachUse(instruction, [&names](std::string_view name) { names.emplace_back(name); });
    return names;
}

}  // namespace kavrel::core::ir
