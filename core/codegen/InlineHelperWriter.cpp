/*
 * Turns guest helper calls (PPC_* targets) into inline C++ text appended to a function body, so
 * that the generated code avoids the out-of-line helper. TryEmitInlinePpc tries four sources in a
 * fixed order: the known-GQR quantised prefixes, the paired-single table, the scalar table, and
 * finally the explicit switch list. It returns true once the call is fully handled, which may mean
 * emitting nothing, and false to leave the helper call in place. Every argument is spelled through
 * an Operands object, which routes registers and paired values through RegisterAccess and
 * PairedValues. The two tables are built once from the Build* functions on first use.
 */
#include "core/codegen/InlineHelperWriter.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/PairedValues.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"

namespace kavrel::core::codegen {

namespace {

using ir::IrValue;

// The table is built on the first call and held through a pointer that is never deleted.
// Function-local static initialisation runs once even with concurrent callers, and the table stays
// valid during static destruction at exit.
const IgnoreCaseOrderedMap<PairedInlineSpec>& PairedSpecs() {
    static const auto* const table = new IgnoreCaseOrderedMap<PairedInlineSpec>(
        InlineHelperWriter::BuildPairedInlineCallSpecs());
    return *table;
}

const IgnoreCaseOrderedMap<ScalarInlineSpec>& ScalarSpecs() {
    static const auto* const table = new IgnoreCaseOrderedMap<ScalarInlineSpec>(
        InlineHelperWriter::BuildScalarInlineCallSpecs());
    return *table;
}

// These are the targets InlineHelperSwitchKey recognises. TryEmitSwitch compares against the
// spelling stored here, so adding a helper needs both an entry in this array (with the count
// raised) and a matching branch there.
constexpr std::array<std::string_view, 18> SwitchHelpers = {
    "PPC_FCMP",          "PPC_CRSETBIT",       "PPC_CRLOGICAL",     "PPC_MCRF",
    "PPC_CNTLZW",        "PPC_GETCARRY",       "PPC_UPDATECARRYSUB", "PPC_UPDATECARRYADD",
    "PPC_UPDATECARRYSHIFTRIGHT", "PPC_PSFROMSCALAR", "PPC_PSTOSCALAR", "PPC_PSMR",
    "PPC_PSCMPO0",       "PPC_PSCMPU0",        "PPC_PSCMPO1",       "PPC_PSCMPU1",
    "PPC_PSQL",          "PPC_PSQST",
};

// The known-GQR prefixes in the order they are tried: guarded forms first, loads before stores.
struct KnownPrefix {
    std::string_view Prefix;
    bool Guarded;
    bool Load;
};
// The first prefix that matches decides the outcome. If its hex suffix or its W/Q arguments do not
// parse, no later prefix is tried.
constexpr std::array<KnownPrefix, 4> KnownPrefixes = {{
    {"PPC_PsqLKnownGuarded_", true, true},
    {"PPC_PsqStKnownGuarded_", true, false},
    {"PPC_PsqLKnown_", false, true},
    {"PPC_PsqStKnown_", false, false},
}};

// Everything one expansion needs to spell operands.
class Operands {
public:
    // Holds references only, so an Operands object must not outlive the call, context or paired
    // state. TryEmitInlinePpc keeps it on its own stack frame.
    Operands(EmissionContext& context, const ir::IrCall& call, const PairedState& paired)
        : context_(context), call_(call), paired_(paired) {}

    // Returns null both when the call has no argument list and when the index is past its end.
    // Every spelling helper below relies on this check.
    const IrValue* At(std::size_t index) const {
        return call_.Arguments && index < call_.Arguments->size() ? &(*call_.Arguments)[index] : nullptr;
    }
    // Ai: the operand expression, "0" when missing.
    std::string A(std::size_t index) const {
        // A missing argument is spelled as the literal "0" rather than rejected, so a short
        // argument list still produces text.
        const IrValue* value = At(index);
        return value ? RegisterAccess::ToExpression(*value, context_) : "0";
    }
    // Si: in scalar form.
    std::string S(std::size_t index) const {
        const IrValue* value = At(index);
        return value ? PairedValues::ToScalarFloatExpression(*value, paired_, context_) : "0";
    }
    // Pi / PNi: in paired form.
    std::string P(std::size_t index, bool noNi = false) const {
        const IrValue* value = At(index);
        return value ? PairedValues::ToPairedFloatExpression(*value, paired_, noNi, context_) : "0";
    }
    // The constant value of argument `index`, if it is one.
    std::optional<std::int64_t> Constant(std::size_t index) const {
        const IrValue* value = At(index);
        if (value == nullptr || !value->IsConst() || !value->Constant) {
            return std::nullopt;
        }
        return *value->Constant;
    }

private:
    EmissionContext& context_;
    const ir::IrCall& call_;
    const PairedState& paired_;
};

// W (0 or 1) and Q (0 to 7) from two constant arguments.
bool TryQuantisationArguments(const Operands& operands, std::size_t wIndex, std::size_t qIndex, std::uint32_t& w,
                              std::uint32_t& q) {
    // Both arguments must be constants in range. A negative constant becomes a huge unsigned value
    // after the cast and is rejected: W = -1 fails the "> 1" test, and Q = 8 fails the "> 7" test.
    const auto wValue = operands.Constant(wIndex);
    const auto qValue = operands.Constant(qIndex);
    if (!wValue || !qValue) {
        return false;
    }
    const auto wBits = static_cast<std::uint64_t>(*wValue);
    const auto qBits = static_cast<std::uint64_t>(*qValue);
    if (wBits > 1 || qBits > 7) {
        return false;
    }
    w = static_cast<std::uint32_t>(wBits);
    q = static_cast<std::uint32_t>(qBits);
    return true;
}

// True only when argument 0 is a register that the function's stack facts can resolve to a stack
// offset. The offset itself is discarded; it only selects the Stack variants of the load and store
// forms.
bool IsStackAccess(const EmissionContext& context, const Operands& operands) {
    const IrValue* address = operands.At(0);
    if (address == nullptr || !address->IsRegister() || !address->RegisterName || !context.StackFacts) {
        return false;
    }
    std::int32_t offset = 0;
    return context.StackFacts->TryResolveRegister(*address->RegisterName, offset);
}

// A fallback reads the GQR's hoisted local when the function keeps one.
bool IsGqrHoisted(const EmissionContext& context, std::uint32_t index) {
    return GqrEmission::IsGqrHoisted(context, index);
}

std::string HoistedGqrName(std::uint32_t index) { return GqrEmission::HoistedGqrName(index); }

// The template list is deliberately left open, so callers can append a further argument before
// closing it. For example, w = 1 and q = 3 give "<1u, 3u"; the known-GQR forms then add ", 0x…u>".
std::string TemplateArguments(std::uint32_t w, std::uint32_t q) {
    return "<" + std::to_string(w) + "u, " + std::to_string(q) + "u";
}

// The generic quantised load with constant W and Q.
std::string LoadFallback(const EmissionContext& context, const Operands& operands, std::uint32_t w, std::uint32_t q,
                         bool stack) {
    // The hoisted-GQR form is used only off the stack. A stack access always takes
    // PPC_PsqLStackInline, even when GQR q is hoisted.
    if (!stack && IsGqrHoisted(context, q)) {
        return "PPC_PsqLGqrInline" + TemplateArguments(w, q) + ">(ctx, " + HoistedGqrName(q) + ", " + operands.A(0) + ")";
    }
    return std::string(stack ? "PPC_PsqLStackInline" : "PPC_PsqLInline") + TemplateArguments(w, q) + ">(ctx, " +
           operands.A(0) + ")";
}

std::string StoreFallback(const EmissionContext& context, const Operands& operands, std::uint32_t w, std::uint32_t q,
                          bool stack, const std::string& value) {
    // Same choice as LoadFallback. The stored value is appended as the last call argument.
    if (!stack && IsGqrHoisted(context, q)) {
        return "PPC_PsqStGqrInline" + TemplateArguments(w, q) + ">(ctx, " + HoistedGqrName(q) + ", " + operands.A(0) +
               ", " + value + ")";
    }
    return std::string(stack ? "PPC_PsqStStackInline" : "PPC_PsqStInline") + TemplateArguments(w, q) + ">(ctx, " +
           operands.A(0) + ", " + value + ")";
}

// PAIRED(E): the paired result stored in the destination; nothing without one.
void WritePaired(EmissionContext& context, const ir::IrCall& call, std::string& body, std::string_view indent,
                 const std::string& expression) {
    // With no destination nothing is written, yet callers still report the call as handled.
    if (IsNullOrWhiteSpace(call.Destination)) {
        return;
    }
    AppendLine(body, indent, PairedValues::PairedAssignment(call.Destination, expression, context));
}

std::string Destination(EmissionContext& context, const ir::IrCall& call) {
    return RegisterAccess::ToDestination(call.Destination, context);
}

// The text after the prefix is the GQR value, parsed as hex. Loads take W and Q from arguments 1
// and 2 after the address; stores take them from 2 and 3, because argument 1 is the stored value.
bool TryEmitKnownQuantised(EmissionContext& context, const ir::IrCall& call, std::string& body, std::string_view indent,
                           const Operands& operands, bool hasDestination) {
    for (const KnownPrefix& known : KnownPrefixes) {
        if (!StartsWithOrdinalIgnoreCase(call.Target, known.Prefix)) {
            continue;
        }
        std::uint32_t value = 0;
        if (!TryParseHexUInt32(std::string_view(call.Target).substr(known.Prefix.size()), value)) {
            return false;
        }
        std::uint32_t w = 0;
        std::uint32_t q = 0;
        if (!TryQuantisationArguments(operands, known.Load ? 1 : 2, known.Load ? 2 : 3, w, q)) {
            return false;
        }
        const bool stack = IsStackAccess(context, operands);
        std::string hex;
        AppendHex8(hex, value);
        // The guard is named from the GQR index and the expected value. A guarded form tests it at
        // run time and falls back to the generic quantised path when it is false.
        const std::string guard = known.Guarded ? InlineHelperWriter::GqrEntryGuardName(q, value) : std::string();
        if (known.Load) {
            // A load whose result is unused is not inlined, so the helper call remains.
            if (!hasDestination) {
                return false;
            }
            // With w = 0, q = 2, off the stack, this becomes "PPC_PsqLKnownInline<0u, 2u,
            // 0x<hex>u>(ctx, <address>)". Here <hex> is the suffix value as AppendHex8 writes it.
            const std::string knownExpression = std::string(stack ? "PPC_PsqLKnownStackInline" : "PPC_PsqLKnownInline") +
                                                TemplateArguments(w, q) + ", 0x" + hex + "u>(ctx, " + operands.A(0) + ")";
            // A guarded load becomes one conditional expression, "guard ? known : fallback",
            // assigned through PairedAssignment.
            WritePaired(context, call, body, indent,
                        known.Guarded ? guard + " ? " + knownExpression + " : " + LoadFallback(context, operands, w, q, stack)
                                      : knownExpression);
            return true;
        }
        // The value operand is spelled once and the same text is reused in both branches of a
        // guarded store.
        const std::string value1 = operands.P(1);
        const std::string knownStatement = std::string(stack ? "PPC_PsqStKnownStackInline" : "PPC_PsqStKnownInline") +
                                           TemplateArguments(w, q) + ", 0x" + hex + "u>(ctx, " + operands.A(0) + ", " +
                                           value1 + ");";
        if (!known.Guarded) {
            AppendLine(body, indent, knownStatement);
        } else {
            // A guarded store cannot be a single expression, so it is emitted as an if/else pair
            // of statements.
            AppendLine(body, indent, "if (", guard, ") ", knownStatement);
            AppendLine(body, indent, "else ", StoreFallback(context, operands, w, q, stack, value1), ";");
        }
        return true;
    }
    return false;
}

// The carry helpers' destination is XER: bit 29 (CA) is replaced, every other bit kept.
void WriteCarryAdd(std::string& body, std::string_view indent, const std::string& destination, const Operands& operands) {
    // Adds the two 32-bit operands and the low bit of the third in 64 bits, so bit 32 is the
    // carry-out. For example, 0xFFFFFFFF + 1 + 0 = 0x100000000, so CA = 1. The braces scope
    // ppcCarryWide, so several expansions in one body do not redeclare it.
    AppendLine(body, indent, "{");
    AppendLine(body, indent, "    const uint64_t ppcCarryWide = static_cast<uint64_t>(static_cast<uint32_t>(",
               operands.A(0), ")) + static_cast<uint64_t>(static_cast<uint32_t>(", operands.A(1),
               ")) + (static_cast<uint64_t>(static_cast<uint32_t>(", operands.A(2), ")) & 1u);");
    AppendLine(body, indent, "    ", destination, " = (", destination,
               " & 0xDFFFFFFFu) | (static_cast<uint32_t>((ppcCarryWide >> 32) & 1u) << 29);");
    AppendLine(body, indent, "}");
}

void WriteCarryShiftRight(std::string& body, std::string_view indent, const std::string& destination,
                          const Operands& operands) {
    AppendLine(body, indent, "{");
    AppendLine(body, indent, "    const uint32_t ppcCarryValue = static_cast<uint32_t>(", operands.A(0), ");");
    // The shift is masked to 6 bits, giving 0 to 63.
    AppendLine(body, indent, "    const uint32_t ppcCarryShift = static_cast<uint32_t>(", operands.A(1), ") & 0x3Fu;");
    AppendLine(body, indent, "    const bool ppcCarryNegative = (ppcCarryValue & 0x80000000u) != 0;");
    // A carry needs a negative value that loses at least one set bit. Shift 0 never carries, and a
    // shift of 32 or more drops every bit. For example, 0xFFFFFFFF >> 4 drops 0xF and gives CA =
    // 1, while 0x80000000 >> 4 drops only zeros and gives CA = 0.
    AppendLine(body, indent,
               "    const uint32_t ppcCarry = ppcCarryShift == 0 ? 0u : (ppcCarryShift >= 32 ? (ppcCarryNegative && "
               "ppcCarryValue != 0 ? 1u : 0u) : (ppcCarryNegative && (ppcCarryValue & ((1u << ppcCarryShift) - 1u)) "
               "!= 0 ? 1u : 0u));");
    AppendLine(body, indent, "    ", destination, " = (", destination, " & 0xDFFFFFFFu) | (ppcCarry << 29);");
    AppendLine(body, indent, "}");
}

std::string U32(const std::string& expression) { return "static_cast<uint32_t>(" + expression + ")"; }

bool TryEmitSwitch(EmissionContext& context, const ir::IrCall& call, std::string& body, std::string_view indent,
                   const Operands& operands, bool hasDestination) {
    // Because the key returned is the array's own spelling, every comparison below uses one fixed
    // case.
    const std::string_view key = InlineHelperWriter::InlineHelperSwitchKey(call.Target);
    if (key.empty()) {
        return false;
    }
    const std::string destination = hasDestination ? Destination(context, call) : std::string();
    if (key == "PPC_CNTLZW") {
        if (!hasDestination) return false;
        AppendLine(body, indent, destination, " = PPC_CntlzwInline(", U32(operands.A(0)), ");");
        return true;
    }
    if (key == "PPC_MCRF" || key == "PPC_CRSETBIT") {
        if (!hasDestination) return false;
        // These helpers read and modify the destination, so it is passed in as the first argument.
        AppendLine(body, indent, destination, key == "PPC_MCRF" ? " = PpcMcrfResident(" : " = PpcCrSetBitResident(",
                   destination, ", ", U32(operands.A(0)), ", ", U32(operands.A(1)), ");");
        return true;
    }
    if (key == "PPC_CRLOGICAL") {
        if (!hasDestination) return false;
        AppendLine(body, indent, destination, " = PpcCrLogicalResident(", destination, ", ", U32(operands.A(0)), ", ",
                   U32(operands.A(1)), ", ", U32(operands.A(2)), ", ", U32(operands.A(3)), ");");
        return true;
    }
    if (key == "PPC_GETCARRY") {
        if (!hasDestination) return false;
        // CA is read from the context's XER rather than from an argument, and its bit 29 is
        // isolated as 0 or 1.
        AppendLine(body, indent, destination, " = (", RegisterAccess::RegisterToCtxRead("xer", context), " >> 29) & 1u;");
        return true;
    }
    if (key == "PPC_UPDATECARRYSUB") {
        if (!hasDestination) return false;
        // CA becomes 1 when the unsigned a >= b, meaning no borrow occurred. For example, 5 and 7
        // give 0.
        AppendLine(body, indent, destination, " = (", destination, " & 0xDFFFFFFFu) | ((", U32(operands.A(0)),
                   " >= ", U32(operands.A(1)), " ? 1u : 0u) << 29);");
        return true;
    }
    if (key == "PPC_UPDATECARRYADD") {
        if (!hasDestination) return false;
        WriteCarryAdd(body, indent, destination, operands);
        return true;
    }
    if (key == "PPC_UPDATECARRYSHIFTRIGHT") {
        if (!hasDestination) return false;
        WriteCarryShiftRight(body, indent, destination, operands);
        return true;
    }
    if (key == "PPC_FCMP") {
        // Writes the resident CR local: without a register residency the helper call stays.
        return false;
    }
    if (key == "PPC_PSCMPO0" || key == "PPC_PSCMPU0" || key == "PPC_PSCMPO1" || key == "PPC_PSCMPU1") {
        // Without a destination the compare writes the resident CR local, which needs a residency;
        // the helper call writes the context's CR.
        if (!hasDestination && context.Residency == nullptr) return false;
        const std::string cr = hasDestination ? destination : std::string(context.Residency->Cr(true));
        // The slot is chosen by the target's last character, so the …1 compares read PS1 and the
        // …0 compares read PS0. Argument 0, masked with 7, selects the CR field.
        const std::string_view slot = call.Target.back() == '1' ? "PpcGetPs1Inline" : "PpcGetPs0Inline";
        AppendLine(body, indent, "SetCRFloatResident(", cr, ", ", U32(operands.A(0)), " & 7u, ", slot, "(",
                   operands.P(1), "), ", slot, "(", operands.P(2), "));");
        return true;
    }
    if (key == "PPC_PSMR") {
        // A scalar source is widened as the helper call widens it; its bits are no pair.
        WritePaired(context, call, body, indent, operands.P(0));
        return true;
    }
    if (key == "PPC_PSTOSCALAR") {
        if (hasDestination) {
            AppendLine(body, indent, destination, " = ", operands.S(0), ";");
        }
        return true;
    }
    if (key == "PPC_PSFROMSCALAR") {
        WritePaired(context, call, body, indent, "PPC_PsFromScalarInline(" + operands.S(0) + ")");
        return true;
    }
    if (key == "PPC_PSQL") {
        std::uint32_t w = 0;
        std::uint32_t q = 0;
        // PSQL and PSQST are inlined only when W and Q are constants. Otherwise the helper call
        // stays.
        if (!hasDestination || !TryQuantisationArguments(operands, 1, 2, w, q)) return false;
        WritePaired(context, call, body, indent, LoadFallback(context, operands, w, q, IsStackAccess(context, operands)));
        return true;
    }
    if (key == "PPC_PSQST") {
        std::uint32_t w = 0;
        std::uint32_t q = 0;
        if (!TryQuantisationArguments(operands, 2, 3, w, q)) return false;
        AppendLine(body, indent,
                   StoreFallback(context, operands, w, q, IsStackAccess(context, operands), operands.P(1)), ";");
        return true;
    }
    return false;
}

template <class Spell>
std::string JoinArguments(const std::vector<int>& order, const Spell& spell) {
    std::string text;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k != 0) text.append(", ");
        text.append(spell(static_cast<std::size_t>(order[k])));
    }
    return text;
}

}  // namespace

// Each spec names the inline helper and the argument order. The NoNi flag is handed to
// Operands::P, which spells every operand of that call in the NoNi form.
IgnoreCaseOrderedMap<PairedInlineSpec> InlineHelperWriter::BuildPairedInlineCallSpecs() {
    IgnoreCaseOrderedMap<PairedInlineSpec> table;
    const auto add = [&table](std::string_view key, std::string_view helper, std::vector<int> order, bool noNi) {
        AddUnique(table, std::string(key), PairedInlineSpec{std::string(helper), noNi, std::move(order)});
    };
    add("PPC_PSMERGE00", "PPC_PsMerge00Inline", {0, 1}, false);
    add("PPC_PSMERGE01", "PPC_PsMerge01Inline", {0, 1}, false);
    add("PPC_PSMERGE10", "PPC_PsMerge10Inline", {0, 1}, false);
    add("PPC_PSMERGE11", "PPC_PsMerge11Inline", {0, 1}, false);
    add("PPC_PSADD", "PPC_PsAddInline", {0, 1}, false);
    add("PPC_PSADDNONI", "PPC_PsAddNoNiInline", {0, 1}, true);
    add("PPC_PSSUB", "PPC_PsSubInline", {0, 1}, false);
    add("PPC_PSSUBNONI", "PPC_PsSubNoNiInline", {0, 1}, true);
    add("PPC_PSDIV", "PPC_PsDivInline", {0, 1}, false);
    add("PPC_PSMUL", "PPC_PsMulInline", {0, 1}, false);
    add("PPC_PSMULNONI", "PPC_PsMulNoNiInline", {0, 1}, true);
    add("PPC_PSNEG", "PPC_PsNegInline", {0}, false);
    add("PPC_PSABS", "PPC_PsAbsInline", {0}, false);
    add("PPC_PSMULS0", "PPC_PsMuls0Inline", {0, 1}, false);
    add("PPC_PSMULS1", "PPC_PsMuls1Inline", {0, 1}, false);
    add("PPC_PSMADD", "PPC_PsMaddInline", {0, 1, 2}, false);
    add("PPC_PSMADDNONI", "PPC_PsMaddNoNiInline", {0, 1, 2}, true);
    add("PPC_PSMSUB", "PPC_PsMsubInline", {0, 1, 2}, false);
    add("PPC_PSMSUBNONI", "PPC_PsMsubNoNiInline", {0, 1, 2}, true);
    add("PPC_PSNMSUB", "PPC_PsNmsubInline", {0, 1, 2}, false);
    add("PPC_PSNMSUBNONI", "PPC_PsNmsubNoNiInline", {0, 1, 2}, true);
    add("PPC_PSNMADD", "PPC_PsNmaddInline", {0, 1, 2}, false);
    add("PPC_PSMADDS0", "PPC_PsMadds0Inline", {0, 1, 2}, false);
    add("PPC_PSMADDS1", "PPC_PsMadds1Inline", {0, 1, 2}, false);
    add("PPC_PSSUM0", "PPC_PsSum0Inline", {0, 1, 2}, false);
    add("PPC_PSSUM1", "PPC_PsSum1Inline", {0, 1, 2}, false);
    return table;
}

// RoundedBinary entries and the std::sqrt entry are present, but IsExactScalarInline rejects them.
// For FADDS, FSUBS, FDIVS (with their NoNi keys) and FSQRT, TryEmitInlinePpc therefore returns
// false and the helper call stays.
IgnoreCaseOrderedMap<ScalarInlineSpec> InlineHelperWriter::BuildScalarInlineCallSpecs() {
    IgnoreCaseOrderedMap<ScalarInlineSpec> table;
    const auto addRoundedBinary = [&table](std::string_view key, std::string_view noNiKey, std::string_view op) {
        AddUnique(table, std::string(key),
                  ScalarInlineSpec{ScalarInlineKind::RoundedBinary, {}, std::string(op), false, {0, 1}});
        AddUnique(table, std::string(noNiKey),
                  ScalarInlineSpec{ScalarInlineKind::RoundedBinary, {}, std::string(op), true, {0, 1}});
    };
    const auto addHelperNoNi = [&table](std::string_view key, std::string_view noNiKey, std::string_view helper,
                                        std::string_view noNiHelper, const std::vector<int>& order) {
        AddUnique(table, std::string(key), ScalarInlineSpec{ScalarInlineKind::HelperCall, std::string(helper), {}, false, order});
        AddUnique(table, std::string(noNiKey),
                  ScalarInlineSpec{ScalarInlineKind::HelperCall, std::string(noNiHelper), {}, true, order});
    };
    const auto addHelper = [&table](std::string_view key, std::string_view helper, std::vector<int> order) {
        AddUnique(table, std::string(key),
                  ScalarInlineSpec{ScalarInlineKind::HelperCall, std::string(helper), {}, false, std::move(order)});
    };
    addRoundedBinary("PPC_FADDS", "PPC_FADDSNONI", "+");
    addRoundedBinary("PPC_FSUBS", "PPC_FSUBSNONI", "-");
    addHelperNoNi("PPC_FMULS", "PPC_FMULSNONI", "PpcFmulsInline", "PpcFmulsNoNiInline", {0, 1});
    addRoundedBinary("PPC_FDIVS", "PPC_FDIVSNONI", "/");
    addHelper("PPC_FSQRT", "std::sqrt", {0});
    addHelper("PPC_FMADD", "PpcFmaddInline", {0, 1, 2});
    addHelper("PPC_FMSUB", "PpcFmsubInline", {0, 1, 2});
    addHelper("PPC_FNMADD", "PpcFnmaddInline", {0, 1, 2});
    addHelper("PPC_FNMSUB", "PpcFnmsubInline", {0, 1, 2});
    return table;
}

bool InlineHelperWriter::IsExactScalarInline(const ScalarInlineSpec& spec) noexcept {
    return spec.Kind == ScalarInlineKind::HelperCall && !spec.Helper.starts_with("std::");
}

std::string InlineHelperWriter::GqrEntryGuardName(std::uint32_t index, std::uint32_t value) {
    return GqrEmission::GqrEntryGuardName(index, value);
}

// Linear scan of the eighteen names. It returns an empty view when nothing matches, which
// TryEmitSwitch treats as "not mine".
std::string_view InlineHelperWriter::InlineHelperSwitchKey(std::string_view helper) noexcept {
    for (const std::string_view key : SwitchHelpers) {
        if (EqualsOrdinalIgnoreCase(helper, key)) {
            return key;
        }
    }
    return {};
}

bool InlineHelperWriter::TryEmitInlinePpc(EmissionContext& context, const ir::IrCall& call, std::string& body,
                                          std::string_view indent, const PairedState& paired) {
    if (IsNullOrWhiteSpace(call.Target)) {
        return false;
    }
    const bool hasDestination = !IsNullOrWhiteSpace(call.Destination);
    const Operands operands(context, call, paired);

    if (TryEmitKnownQuantised(context, call, body, indent, operands, hasDestination)) {
        return true;
    }

    // A paired call with no destination returns true while emitting nothing, so the call
    // disappears from the output.
    if (const auto found = PairedSpecs().find(call.Target); found != PairedSpecs().end()) {
        const PairedInlineSpec& spec = found->second;
        if (hasDestination) {
            const std::string arguments =
                JoinArguments(spec.ArgumentOrder, [&](std::size_t i) { return operands.P(i, spec.NoNiVariant); });
            WritePaired(context, call, body, indent, spec.Helper + "(" + arguments + ")");
        }
        return true;
    }

    if (const auto found = ScalarSpecs().find(call.Target); found != ScalarSpecs().end()) {
        const ScalarInlineSpec& spec = found->second;
        // A scalar key outside the exact set returns false at once, without trying the switch
        // list.
        if (!IsExactScalarInline(spec)) {
            return false;
        }
        if (hasDestination) {
            const std::string arguments = JoinArguments(spec.ArgumentOrder, [&](std::size_t i) { return operands.S(i); });
            // Only helper calls remain (IsExactScalarInline).
            const std::string expression = spec.Helper + "(" + arguments + ")";
            AppendLine(body, indent, Destination(context, call), " = ", expression, ";");
        }
        return true;
    }

    // Reached only when neither table knows the target. The switch list is the last chance before
    // the caller keeps the helper call.
    return TryEmitSwitch(context, call, body, indent, operands, hasDestination);
}

}  // namespace kavrel::core::codegen
