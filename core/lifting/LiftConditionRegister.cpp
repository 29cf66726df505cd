// Condition-register logic and moves: the eight CR logical instructions, crclr, mcrf, mcrxr,
// mcrfs, mfcr and mtcrf.
//
// Bit and field operations become runtime helper calls whose destination is the whole register
// "cr" (the helper returns the updated register), so data flow sees CR as defined by the call.
// mtcrf is plain IR: the selected nibbles come from the source, the others are kept.

#include "core/lifting/LiftConditionRegister.h"

#include <array>
#include <string>

#include "core/Text.h"
#include "core/lifting/LiftHelpers.h"

namespace kavrel::core::lifting {

using ir::IrBinary;
using ir::IrCall;
using ir::IrValue;

namespace {

std::int32_t Clamp(std::int32_t value, std::int32_t low, std::int32_t high) {
    return value < low ? low : (value > high ? high : value);
}

IrList CrCall(std::string_view helper, std::initializer_list<IrValue> arguments) {
    return List(IrCall{"cr", std::string(helper), ir::MakeIrValueList(arguments)});
}

// The mnemonic is passed on unchanged, so LiftCrLogical's table position for it picks the
// operation code, and the three operand texts are read as bit operands.
IrList CrLogicalCase(const LiftContext& c) { return LiftCrLogical(c.Mnemonic, c.O(0), c.O(1), c.O(2)); }

// crclr becomes PPC_CrSetBit with value 0 on the parsed bit index, so the helper rewrites the
// whole register.
IrList Crclr(const LiftContext& c) { return CrCall("PPC_CrSetBit", {Imm(ParseCrBitIndex(c.O(0))), Imm(0)}); }

// PPC_Mcrf takes (destination field, source field) in that order, both parsed into the range 0-7.
IrList Mcrf(const LiftContext& c) {
    const std::int32_t destination = ParseCrFieldName(c.O(0));
    return CrCall("PPC_Mcrf", {Imm(destination), Imm(ParseCrFieldName(c.O(1)))});
}

IrList Mcrxr(const LiftContext& c) { return CrCall("PPC_Mcrxr", {Imm(ParseCrFieldName(c.O(0)))}); }

IrList Mcrfs(const LiftContext& c) {
    const std::int32_t destination = ParseCrFieldName(c.O(0));
    return CrCall("PPC_Mcrfs", {Imm(destination), Imm(ParseCrFieldName(c.O(1)))});
}

// mfcr copies the entire 32-bit register to the named GPR; no helper is needed because nothing in
// "cr" changes.
IrList Mfcr(const LiftContext& c) { return {ir::IrAssign{c.O(0), IrValue::Register("cr")}}; }

IrList Mtcrf(const LiftContext& c) { return LiftMtcrfMasked(c.ImmediateOf(0), c.O(1)); }

// The mtcrf encoding under its fallback name: CRM is bits 12-19, the source field D.
IrList Xo144(const LiftContext& c) {
    // The field at bits 12-19 of the word is the CRM; a word with 0x80 there selects cr0 alone.
    return LiftMtcrfMasked(static_cast<std::int32_t>((c.Raw >> 12) & 0xFFu), Gpr(c.D()));
}

}  // namespace

// Tried in this order: an exact name from CrBitNames (untrimmed), "crb<n>", "cr<n>",
// "cr<n><suffix>", then a bare number.
std::int32_t ParseCrBitIndex(std::string_view text) {
    if (IsNullOrWhiteSpace(text)) {
        return 0;
    }
    const auto& names = PpcLifter::CrBitNames();
    if (const auto it = names.find(std::string(text)); it != names.end()) {
        return it->second;
    }
    const std::string_view trimmed = TrimView(text);
    std::int32_t value = 0;
    // "crb" has to be tried before "cr": otherwise "crb6" leaves "b6", which has no digits, and
    // falls through to 0.
    if (trimmed.size() >= 3 && StartsWithOrdinalIgnoreCase(trimmed, "crb") &&
        TryParseInt32(trimmed.substr(3), value)) {
        return Clamp(value, 0, 31);
    }
    if (trimmed.size() >= 2 && StartsWithOrdinalIgnoreCase(trimmed, "cr")) {
        const std::string_view rest = trimmed.substr(2);
        // A plain number after "cr" is read as a bit index, not a field, so "cr5" gives bit 5
        // unless the name table matched it first.
        if (TryParseInt32(rest, value)) {
            return Clamp(value, 0, 31);
        }
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            ++digits;
        }
        std::int32_t field = 0;
        if (digits > 0 && TryParseInt32(rest.substr(0, digits), field)) {
            const std::string suffix = ToLowerInvariant(rest.substr(digits));
            std::uint32_t bit = 0;
            // Any suffix other than gt, eq or so, "lt" included, adds 0. "cr1eq" gives 1*4+2 = 6,
            // "cr7so" gives 31, and "cr9gt" gives 37, which is clamped to 31.
            if (suffix == "gt") {
                bit = 1;
            } else if (suffix == "eq") {
                bit = 2;
            } else if (suffix == "so") {
                bit = 3;
            }
            // 4n + k wraps in 32 bits before it is clamped.
            return Clamp(static_cast<std::int32_t>(static_cast<std::uint32_t>(field) * 4u + bit), 0, 31);
        }
    }
    // For example, "6" gives 6, "40" is clamped to 31, and unparsable text gives 0.
    return TryParseInt32(trimmed, value) ? Clamp(value, 0, 31) : 0;
}

std::int32_t ParseCrFieldName(std::string_view text) {
    if (IsNullOrWhiteSpace(text)) {
        return 0;
    }
    std::string_view rest = TrimView(text);
    // The length checks keep a bare "crf" from becoming empty. Instead it drops only "cr", leaving
    // "f", which fails to parse and gives 0.
    if (rest.size() > 2 && StartsWithOrdinalIgnoreCase(rest, "crf")) {
        rest.remove_prefix(3);
    } else if (rest.size() > 1 && StartsWithOrdinalIgnoreCase(rest, "cr")) {
        rest.remove_prefix(2);
    }
    std::int32_t value = 0;
    return TryParseInt32(rest, value) ? Clamp(value, 0, 7) : 0;
}

IrList LiftCrLogical(std::string_view mnemonic, std::string_view destinationBit, std::string_view bitA,
                     std::string_view bitB) {
    // The position in this array is the code passed to PPC_CrLogical. An unknown mnemonic leaves
    // code 0, which lifts as crnor.
    static constexpr std::array<std::string_view, 8> codes = {"crnor",  "crandc", "crxor", "crnand",
                                                              "crand", "creqv",  "crorc", "cror"};
    std::int32_t code = 0;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == mnemonic) {
            code = static_cast<std::int32_t>(i);
        }
    }
    const std::int32_t d = ParseCrBitIndex(destinationBit);
    const std::int32_t a = ParseCrBitIndex(bitA);
    const std::int32_t b = ParseCrBitIndex(bitB);
    return CrCall("PPC_CrLogical", {Imm(code), Imm(d), Imm(a), Imm(b)});
}

// Bit i of crm turns on nibble i of the mask. For example, crm 0x81 gives 0xF000000F, which
// selects cr0 (the top nibble) and cr7.
IrList LiftMtcrfMasked(std::int32_t crm, const std::string& source) {
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
        if (((static_cast<std::uint32_t>(crm) >> i) & 1u) != 0) {
            mask |= 0xFu << (4u * i);
        }
    }
    // With no field selected, only a comment is emitted and "cr" is never written.
    if (mask == 0) {
        return List(ir::IrComment{"mtcrf crm=0 (no-op)"});
    }
    // The temporaries are named after the source. The write to "cr" comes last because the
    // preserved bits must be read from the old value first.
    const std::string selected = source + "_mtcrf_src";
    const std::string preserved = source + "_mtcrf_preserve";
    return {IrBinary{selected, IrValue::Register(source), Imm(static_cast<std::int32_t>(mask)), "and"},
            IrBinary{preserved, IrValue::Register("cr"), Imm(static_cast<std::int32_t>(~mask)), "and"},
            IrBinary{"cr", IrValue::Register(preserved), IrValue::Register(selected), "or"}};
}

void RegisterConditionRegisterCases(CaseTable& table) {
    table.Add({"crand", "crandc", "creqv", "crnand", "crnor", "cror", "crorc", "crxor"}, CrLogicalCase);
    table.Add("crclr", Crclr, OperandCountGuard::Exactly(1));
    table.Add("mcrf", Mcrf, OperandCountGuard::Exactly(2));
    table.Add("mcrxr", Mcrxr, OperandCountGuard::Exactly(1));
    table.Add("mcrfs", Mcrfs, OperandCountGuard::Exactly(2));
    table.Add("mfcr", Mfcr, OperandCountGuard::Exactly(1));
    table.Add("mtcrf", Mtcrf, OperandCountGuard::Exactly(2));
    // No operand-count guard is applied here because Xo144 reads both fields from the raw word,
    // not from the operand texts.
    table.Add("xo_144", Xo144);
}

}  // namespace kavrel::core::lifting
