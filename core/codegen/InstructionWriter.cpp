/*
 * Turns one IR instruction at a time into C++ statement text appended to a function body, and
 * builds the C++ expressions for binary operators and branch conditions. EmitInstruction
 * dispatches on the record kind: assignments, binary operations, CR-field sets, comments and
 * undefined-instruction traps are written here, while memory accesses and calls go to
 * MemoryAccessWriter and CallWriter. A PairedState passed in by the caller records, per float
 * register, whether it currently holds a paired-single value. The writers here read it to pick
 * operand conversions and update it after each float write, so instructions must be emitted in
 * program order. When the context has a register residency, CR, XER and CTR are named through its
 * locals instead of ctx fields.
 */
#include "core/codegen/InstructionWriter.h"

#include <array>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/codegen/CallWriter.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/FunctionBodyWriter.h"
#include "core/codegen/MemoryAccessWriter.h"
#include "core/codegen/PairedValues.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/RegisterResidency.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/lifting/ReturnCheckRecords.h"

namespace kavrel::core::codegen {

namespace {

using ir::IrValue;

// Joins the pieces with a single allocation sized to their total length; every expression builder
// below uses it.
std::string Cat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (const auto piece : pieces) text.append(piece);
    return text;
}

// A return through LR checked against what the function's body took at its start
// (FunctionBodyWriter): PPC_CheckReturn(function, LR, handed r1, handed LR, r1, LR), a part not
// compared passed as the value itself.
void EmitReturnCheck(EmissionContext& context, std::uint32_t function, disassembly::ReturnCheck checks,
                     std::string_view indent, std::string& body) {
    const std::string sp = RegisterAccess::ToExpression(IrValue::Register("r1"), context);
    const std::string lr = RegisterAccess::ToExpression(IrValue::Register("lr"), context);
    // The function's entry address goes through the same immediate path as any constant operand.
    const std::string entry = RegisterAccess::ToExpression(IrValue::Imm(static_cast<std::int32_t>(function)), context);
    const bool stack = disassembly::Has(checks, disassembly::ReturnCheck::Stack);
    const bool link = disassembly::Has(checks, disassembly::ReturnCheck::Link);
    // Arguments run entry address, current LR, expected r1, expected LR, current r1, current LR.
    // Only the third and fourth switch to the entry locals, chosen by the Stack and Link flags of
    // the check.
    AppendLine(body, indent, "PPC_CheckReturn(", entry, ", ", lr, ", ", stack ? FunctionBodyWriter::EntryStackLocal : sp,
               ", ", link ? FunctionBodyWriter::EntryLinkLocal : lr, ", ", sp, ", ", lr, ");");
}

// Writes the assignment, then updates the paired state of a float destination. It becomes paired
// only when the source is a float register already marked paired; a constant, a GPR or an unpaired
// FPR source leaves it scalar. A non-float destination leaves the paired state untouched.
void EmitAssign(EmissionContext& context, const ir::IrAssign& assign, std::string_view indent, std::string& body,
                PairedState& paired) {
    const std::string place = RegisterAccess::ToDestination(assign.Destination, context);
    const std::string value = RegisterAccess::ToRegisterAssignmentExpression(assign.Destination, assign.Value, context);
    AppendLine(body, indent, place, " = ", value, ";");
    if (RegisterAccess::IsFloatRegister(assign.Destination)) {
        const bool fromPaired = assign.Value.IsRegister() && assign.Value.RegisterName &&
                                RegisterAccess::IsFloatRegister(*assign.Value.RegisterName) &&
                                paired.IsPaired(*assign.Value.RegisterName);
        paired.Set(assign.Destination, fromPaired);
    }
}

// Float destinations read both operands as scalar doubles through PairedValues, so a paired source
// contributes its scalar form; integer destinations use the plain register expressions. A float
// binary result is always scalar, so the destination is marked unpaired afterwards.
void EmitBinary(EmissionContext& context, const ir::IrBinary& binary, std::string_view indent, std::string& body,
                PairedState& paired) {
    const std::string place = RegisterAccess::ToDestination(binary.Destination, context);
    const bool floatDestination = RegisterAccess::IsFloatRegister(binary.Destination);
    std::string left;
    std::string right;
    if (floatDestination) {
        left = PairedValues::ToScalarFloatExpression(binary.Left, paired, context);
        right = PairedValues::ToScalarFloatExpression(binary.Right, paired, context);
    } else {
        left = RegisterAccess::ToExpression(binary.Left, context);
        right = RegisterAccess::ToExpression(binary.Right, context);
    }
    AppendLine(body, indent, place, " = ", InstructionWriter::BinaryExpressionWithOperands(binary, left, right), ";");
    if (floatDestination) {
        paired.Set(binary.Destination, false);
    }
}

// The integer compare is chosen only when neither operand is a float value. Both sides are cast to
// uint32_t for unsigned compares and to int32_t otherwise, so the same bits can order differently:
// 0xFFFFFFFF is above 1 unsigned but is -1 signed. If either side is float, both are read as
// scalar doubles and the float form is used.
void EmitSetCrField(EmissionContext& context, const ir::IrSetCrField& set, std::string_view indent,
                    std::string& body, const PairedState& paired) {
    const std::string field = std::to_string(set.FieldIndex);
    const auto& representations = *context.Representations;
    if (!RegisterAccess::IsFloatValue(set.Left, representations) &&
        !RegisterAccess::IsFloatValue(set.Right, representations)) {
        const std::string_view cast = set.IsUnsigned ? "static_cast<uint32_t>(" : "static_cast<int32_t>(";
        const std::string left = Cat({cast, RegisterAccess::ToExpression(set.Left, context), ")"});
        const std::string right = Cat({cast, RegisterAccess::ToExpression(set.Right, context), ")"});
        // The flag passed to Cr is true here, where the field is set, and false in ToCondition,
        // where it is only tested; XER is passed with false.
        if (context.Residency != nullptr) {
            const std::string cr(context.Residency->Cr(true));
            const std::string xer(context.Residency->Xer(false));
            AppendLine(body, indent, "SetCRResident(", cr, ", ", xer, ", ", field, ", ", left, ", ", right, ");");
            return;
        }
        AppendLine(body, indent, "SetCR(ctx, ", field, ", ", left, ", ", right, ");");
        return;
    }
    const std::string left = PairedValues::ToScalarFloatExpression(set.Left, paired, context);
    const std::string right = PairedValues::ToScalarFloatExpression(set.Right, paired, context);
    if (context.Residency != nullptr) {
        const std::string cr(context.Residency->Cr(true));
        AppendLine(body, indent, "SetCRFloatResident(", cr, ", ", field, ", ", left, ", ", right, ");");
        return;
    }
    AppendLine(body, indent, "SetCRFloat(ctx, ", field, ", ", left, ", ", right, ");");
}

// Builds UNDEFINED(address, raw word, message) with both numbers as eight hex digits and a u
// suffix. The message is the disassembly, then " | " and the reason when there is one, escaped for
// a C++ string literal.
void EmitUndefined(const ir::IrUndefined& undefined, std::string_view indent, std::string& body) {
    std::string message = undefined.Disassembly;
    if (undefined.Reason) {
        message += " | " + *undefined.Reason;
    }
    std::string line(indent);
    line.append("UNDEFINED(0x");
    AppendHex8(line, undefined.Address);
    line.append("u, 0x");
    AppendHex8(line, undefined.RawInstruction);
    line.append("u, \"");
    line.append(TranslationUnitLayout::EscapeForCxxLiteral(message));
    line.append("\");");
    AppendLine(body, line);
}

}  // namespace

void InstructionWriter::EmitInstruction(EmissionContext& context, const InstructionSite& site,
                                        const ir::IrInstruction& instruction, std::string& body,
                                        PairedState& paired) {
    // Phis return before the indent is even computed and write nothing.
    if (ir::IrIs<ir::IrPhi>(instruction)) {
        return;
    }
    const std::string_view indent = IndentPad(site.IndentLevel);
    ir::IrVisit(
        [&](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<T, ir::IrAssign>) {
                EmitAssign(context, record, indent, body, paired);
            } else if constexpr (std::is_same_v<T, ir::IrBinary>) {
                EmitBinary(context, record, indent, body, paired);
            } else if constexpr (std::is_same_v<T, ir::IrLoad> || std::is_same_v<T, ir::IrStore> ||
                                 std::is_same_v<T, ir::IrResolveGuestMemoryRange> ||
                                 std::is_same_v<T, ir::IrResolvedLoad> || std::is_same_v<T, ir::IrResolvedStore> ||
                                 std::is_same_v<T, ir::IrResolvedPsqLoad> ||
                                 std::is_same_v<T, ir::IrResolvedPsqStore> ||
                                 std::is_same_v<T, ir::IrResolvedLoadPair> ||
                                 std::is_same_v<T, ir::IrResolvedStorePair>) {
                MemoryAccessWriter::Emit(context, record, indent, body, paired);
            } else if constexpr (std::is_same_v<T, ir::IrCall> || std::is_same_v<T, ir::IrIndirectCall> ||
                                 std::is_same_v<T, ir::IrIndirectJump>) {
                CallWriter::Emit(context, site, record, indent, body, paired);
            } else if constexpr (std::is_same_v<T, ir::IrComment>) {
                // A comment record may carry a return-check marker. A parsed check marker becomes
                // a PPC_CheckReturn call, a take marker is dropped, and only other text survives
                // as a C++ line comment, escaped for a comment.
                std::uint32_t function = 0;
                disassembly::ReturnCheck checks = disassembly::ReturnCheck::None;
                if (lifting::ReturnCheckRecords::TryParseMarker(record.Text, function, checks)) {
                    EmitReturnCheck(context, function, checks, indent, body);
                } else if (lifting::ReturnCheckRecords::TryParseTakeMarker(record.Text, function)) {
                    // Written before the first block (FunctionBodyWriter), or nothing in a leaf inlined.
                } else {
                    AppendLine(body, indent, "// ", TranslationUnitLayout::EscapeForCxxComment(record.Text));
                }
            } else if constexpr (std::is_same_v<T, ir::IrUndefined>) {
                EmitUndefined(record, indent, body);
            } else if constexpr (std::is_same_v<T, ir::IrSetCrField>) {
                EmitSetCrField(context, record, indent, body, paired);
            }
            // IrTracePpc writes nothing; terminators are written by the body writer.
        },
        instruction);
}

// Maps the operator name, compared case-sensitively, to a parenthesised C++ expression; the
// operand texts are inserted as they are, so callers pass them already converted for the
// destination's class. For example "andc" with left "a" and right "b" gives "(a & ~b)".
std::string InstructionWriter::BinaryExpressionWithOperands(const ir::IrBinary& binary, std::string_view left,
                                                            std::string_view right) {
    const std::string_view op = binary.Op;
    const auto L = left;
    const auto R = right;
    if (op == "add") return Cat({"(", L, " + ", R, ")"});
    if (op == "sub") return Cat({"(", L, " - ", R, ")"});
    if (op == "mul") return Cat({"(", L, " * ", R, ")"});
    if (op == "and") return Cat({"(", L, " & ", R, ")"});
    if (op == "or") return Cat({"(", L, " | ", R, ")"});
    if (op == "xor") return Cat({"(", L, " ^ ", R, ")"});
    if (op == "nand") return Cat({"~(", L, " & ", R, ")"});
    if (op == "nor") return Cat({"~(", L, " | ", R, ")"});
    if (op == "eqv") return Cat({"~(", L, " ^ ", R, ")"});
    if (op == "andc") return Cat({"(", L, " & ~", R, ")"});
    if (op == "orc") return Cat({"(", L, " | ~", R, ")"});
    if (op == "not") return Cat({"~(", L, ")"});
    if (op == "shl") return Cat({"(", L, " << ", R, ")"});
    if (op == "shr") return Cat({"(", L, " >> ", R, ")"});
    // The left operand is cast to int32_t so the shift copies the sign bit, unlike shr.
    if (op == "sar") return Cat({"(static_cast<int32_t>(", L, ") >> ", R, ")"});
    if (op == "rotl") {
        return Cat({"PpcRotl32Inline(static_cast<uint32_t>(", L, "), static_cast<uint32_t>(", R, "))"});
    }
    if (op == "div") return Cat({"PPC_Divw(static_cast<int32_t>(", L, "), static_cast<int32_t>(", R, "))"});
    if (op == "divu") return Cat({"PPC_Divwu(static_cast<uint32_t>(", L, "), static_cast<uint32_t>(", R, "))"});
    // The high word of the signed 64-bit product: 0x40000000 times 4 is 0x100000000, giving 1.
    if (op == "mulhw") {
        return Cat({"(static_cast<int32_t>((static_cast<int64_t>(static_cast<int32_t>(", L,
                    ")) * static_cast<int64_t>(static_cast<int32_t>(", R, "))) >> 32))"});
    }
    if (op == "mulhwu") {
        return Cat({"(static_cast<uint32_t>((static_cast<uint64_t>(", L, ") * static_cast<uint64_t>(", R, ")) >> 32))"});
    }
    if (op == "sub_u") {
        return Cat({"(CompareUnsigned(static_cast<uint32_t>(", L, "), static_cast<uint32_t>(", R, ")))"});
    }
    if (op == "ppc_slw") return Cat({"PPC_Slw(static_cast<uint32_t>(", L, "), static_cast<uint32_t>(", R, "))"});
    if (op == "ppc_srw") return Cat({"PPC_Srw(static_cast<uint32_t>(", L, "), static_cast<uint32_t>(", R, "))"});
    if (op == "ppc_sraw") return Cat({"PPC_Sraw(static_cast<uint32_t>(", L, "), static_cast<uint32_t>(", R, "))"});
    // The width comes from a constant right operand; a non-constant right operand counts as 8, and
    // any width other than 8 or 16 leaves only the int32_t cast.
    if (op == "sext") {
        const std::int64_t width = binary.Right.IsConst() && binary.Right.Constant ? *binary.Right.Constant : 8;
        if (width == 8) return Cat({"(static_cast<int32_t>(static_cast<int8_t>(", L, ")))"});
        if (width == 16) return Cat({"(static_cast<int32_t>(static_cast<int16_t>(", L, ")))"});
        return Cat({"(static_cast<int32_t>(", L, "))"});
    }
    if (op == "sext16") return Cat({"(static_cast<int32_t>(static_cast<int16_t>(", L, ")))"});
    if (op == "fdiv") return Cat({"(", L, " / ", R, ")"});
    // fcmp yields the difference of the operands, not a flag.
    if (op == "fcmp") return Cat({"(", L, " - ", R, ")"});
    if (op == "fneg") return Cat({"(-(", L, "))"});
    if (op == "fabs") return Cat({"std::fabs(", L, ")"});
    if (op == "fsqrt") return Cat({"std::sqrt(", L, ")"});
    // frsp rounds through the runtime's single-precision conversion, frsp_noni through a plain
    // float cast; both widen back to double.
    if (op == "frsp") return Cat({"static_cast<double>(PpcForceSingleValueInline(", L, "))"});
    if (op == "frsp_noni") return Cat({"static_cast<double>(static_cast<float>(", L, "))"});
    if (op == "fctiw") return Cat({"PPC_Fctiw(", L, ")"});
    if (op == "fctiwz") return Cat({"PPC_Fctiwz(", L, ")"});
    if (op == "fpr_low_word") return Cat({"PPC_FprLowWordInline(", L, ")"});
    // Any other operator throws, with the message naming the parameter Op and the value given.
    throw ArgumentOutOfRangeError(std::string(ArgumentOutOfRangeError::DefaultMessage) +
                                  " (Parameter 'Op')\nActual value was " + binary.Op + ".");
}

// Bits are positions inside one 4-bit CR field: 8 is LT, 4 GT, 2 EQ and 1 SO. Each mnemonic and
// its negation share a bit and differ only in mustBeSet. Mnemonics match ignoring case; on a miss
// both outputs are cleared to 0 and false.
bool InstructionWriter::CrFieldConditionTest(std::string_view mnemonic, std::uint32_t& bit, bool& mustBeSet) noexcept {
    static constexpr std::array<std::tuple<std::string_view, std::uint32_t, bool>, 8> Tests{{
        {"beq", 0x2u, true},
        {"bne", 0x2u, false},
        {"bgt", 0x4u, true},
        {"ble", 0x4u, false},
        {"blt", 0x8u, true},
        {"bge", 0x8u, false},
        {"bso", 0x1u, true},
        {"bns", 0x1u, false},
    }};
    for (const auto& [name, testBit, set] : Tests) {
        if (EqualsOrdinalIgnoreCase(mnemonic, name)) {
            bit = testBit;
            mustBeSet = set;
            return true;
        }
    }
    bit = 0;
    mustBeSet = false;
    return false;
}

// Without residency, or for empty text, the text is returned unchanged. Otherwise ctx->ctr becomes
// the CTR local and each GetCRBit(ctx, becomes GetCRBitResident over the CR local, the call's
// remaining arguments kept as they were.
std::string InstructionWriter::ResidentRawCondition(std::string_view text, EmissionContext& context) {
    std::string result(text);
    if (context.Residency == nullptr || result.empty()) {
        return result;
    }
    const auto replaceAll = [&result](std::string_view from, const std::string& to) {
        // Searching resumes after the inserted text, so a replacement that itself contains the
        // pattern is not rewritten again.
        for (std::size_t at = result.find(from); at != std::string::npos; at = result.find(from, at + to.size())) {
            result.replace(at, from.size(), to);
        }
    };
    if (result.find("ctx->ctr") != std::string::npos) {
        replaceAll("ctx->ctr", std::string(context.Residency->Ctr(false)));
    }
    if (result.find("GetCRBit(ctx,") != std::string::npos) {
        replaceAll("GetCRBit(ctx,", "GetCRBitResident(" + std::string(context.Residency->Cr(false)) + ",");
    }
    return result;
}

// A CR-field register with one of the eight CR mnemonics becomes a mask test on the whole CR word,
// the resident local or ctx->cr. The field bit is shifted left by 28 - 4 * index: beq on cr0 tests
// 0x20000000, blt on cr7 tests 0x00000008.
std::string InstructionWriter::ToCondition(std::string_view condition, std::string_view conditionRegister,
                                           EmissionContext& context) {
    const std::string_view span = RegisterAccess::BaseRegisterSpan(conditionRegister);
    std::uint32_t bit = 0;
    bool mustBeSet = false;
    const RegisterClass crField = RegisterAccess::ClassifyRegisterBase(span);
    if (crField.Kind == RegisterKind::CrField && CrFieldConditionTest(condition, bit, mustBeSet)) {
        std::string text = "((";
        text.append(context.Residency != nullptr ? context.Residency->Cr(false) : std::string_view("ctx->cr"));
        text.append(" & 0x");
        AppendHex8(text, bit << (28 - 4 * crField.Index));
        text.append(mustBeSet ? "u) != 0)" : "u) == 0)");
        return text;
    }
    // Otherwise the operand is a named register read through the context or residency, or raw C++
    // text adjusted to the residency.
    const std::string value = RegisterAccess::ClassifyName(conditionRegister).Kind != RegisterKind::None
                                  ? RegisterAccess::RegisterToCtxRead(conditionRegister, context)
                                  : ResidentRawCondition(conditionRegister, context);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> Masks{{
        {"beq", " & 0x2) != 0)"},
        {"bne", " & 0x2) == 0)"},
        {"bgt", " & 0x4) != 0)"},
        {"ble", " & 0x4) == 0)"},
        {"blt", " & 0x8) != 0)"},
        {"bge", " & 0x8) == 0)"},
        {"bso", " & 0x1) != 0)"},
        {"bns", " & 0x1) == 0)"},
    }};
    // bdnz and bdz only compare the value with zero here. The mask table tests the low four bits
    // of the value as if it were one CR field, e.g. bgt gives ((value & 0x4) != 0); an unknown
    // mnemonic returns the value itself as the condition.
    if (EqualsOrdinalIgnoreCase(condition, "bdnz")) return Cat({"(", value, " != 0)"});
    if (EqualsOrdinalIgnoreCase(condition, "bdz")) return Cat({"(", value, " == 0)"});
    for (const auto& [name, tail] : Masks) {
        if (EqualsOrdinalIgnoreCase(condition, name)) {
            return Cat({"((", value, tail});
        }
    }
    return value;
}

}  // namespace kavrel::core::codegen
