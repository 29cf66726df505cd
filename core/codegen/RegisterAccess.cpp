/*
 * Maps IR register names to their spelling in generated C++. It strips version suffixes and
 * classifies each base as a GPR, FPR, CR field or other hardware register. Reads and writes then
 * become either a resident local from the function's RegisterResidency or a field of ctx. Lookups
 * go through RegisterBaseSpan or BaseRegisterSpan, then ClassifyRegisterBase or ContextPlace.
 * RegisterToCtxRead and RegisterToCtxWrite try the residency first when the context has one, and
 * fall back to the context place. Fixed tables hold the spellings for indices 0 to 31; other
 * indices go through a per-thread buffer, and PairedState keeps one bit per FPR in its Mask.
 */
#include "core/codegen/RegisterAccess.h"

#include <array>

#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterResidency.h"
#include "core/ir/GuestRegisterNames.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::codegen {

namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

using NameTable = std::array<std::string, 32>;

// Entry i is prefix, then decimal i, then suffix, so BuildTable("ctx->gpr[", "]") gives
// "ctx->gpr[0]" through "ctx->gpr[31]".
NameTable BuildTable(std::string_view prefix, std::string_view suffix) {
    NameTable table;
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = std::string(prefix) + std::to_string(i) + std::string(suffix);
    }
    return table;
}

// Each table is a function-local static built on the first call, so the string_views the name
// getters hand out from it stay valid for the rest of the program.
const NameTable& GprNames() { static const NameTable t = BuildTable("r", ""); return t; }
const NameTable& FprNames() { static const NameTable t = BuildTable("f", ""); return t; }
const NameTable& FprScalarNames() { static const NameTable t = BuildTable("f", ".d"); return t; }
const NameTable& CtxGprNames() { static const NameTable t = BuildTable("ctx->gpr[", "]"); return t; }
const NameTable& CtxFprScalarNames() { static const NameTable t = BuildTable("ctx->fpr[", "].d"); return t; }

// Names beyond the tables are rare (callers validate indices); keep them alive per thread.
std::string_view Built(std::string_view prefix, int n, std::string_view suffix) {
    // One buffer per thread: a returned view stays valid only until the next out-of-range name is
    // built on the same thread, so a caller that needs two such names at once must copy the first.
    thread_local std::string text;
    text = std::string(prefix) + std::to_string(n) + std::string(suffix);
    return text;
}

// A span "r"/"f" (lower case only) + an integer 0..31 that may carry blanks and a sign: the rows of
// the context access tables.
bool TryLowerPrefixedIndex(std::string_view span, char prefix, int& index) noexcept {
    index = -1;
    // Only the exact lower-case letter matches, so "R3" and "F1" fall through to the later rules
    // and end up as no register.
    if (span.size() < 2 || span[0] != prefix) {
        return false;
    }
    std::int32_t value = 0;
    if (!TryParseInt32(span.substr(1), value) || value < 0 || value > 31) {
        return false;
    }
    index = value;
    return true;
}

// "cr" (any case) + one digit 0..7.
bool TryCrField(std::string_view span, int& field) noexcept {
    // Exactly three characters, so "cr" alone is the whole register (found by
    // SpecialContextPlace), while "cr8" and "cr10" are no field.
    if (span.size() == 3 && ToLowerAscii(span[0]) == 'c' && ToLowerAscii(span[1]) == 'r' && span[2] >= '0' &&
        span[2] <= '7') {
        field = span[2] - '0';
        return true;
    }
    return false;
}

// "gqr" (any case) + an integer 0..7.
bool TryGqr(std::string_view span, int& index) noexcept {
    // Unlike ClassifyRegisterBase, the number after "gqr" goes through TryParseInt32 rather than a
    // single-digit check.
    if (span.size() < 4 || !StartsWithOrdinalIgnoreCase(span, "gqr")) {
        return false;
    }
    std::int32_t value = 0;
    if (!TryParseInt32(span.substr(3), value) || value < 0 || value > 7) {
        return false;
    }
    index = value;
    return true;
}

std::string CrFieldRead(std::string_view cr, int field) {
    std::string text = "((";
    text.append(cr);
    text.append(" >> ");
    // Field 0 is the top nibble of cr, hence the shift of 28 - 4 * field: field 2 gives "((ctx->cr
    // >> 20) & 0xF)" and field 7 a shift of 0.
    text.append(std::to_string(28 - 4 * field));
    text.append(") & 0xF)");
    return text;
}

// The special registers that always live in the context, by their lower-case spelling.
std::string_view SpecialContextPlace(std::string_view span) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> Places{{
        {"lr", "ctx->lr"},
        {"ctr", "ctx->ctr"},
        {"cr", "ctx->cr"},
        {"xer", "ctx->xer"},
        {"srr0", "ctx->srr0"},
        {"srr1", "ctx->srr1"},
        {"msr", "ctx->msr"},
        {"hid0", "ctx->hid0"},
        {"hid1", "ctx->hid1"},
        {"hid2", "ctx->hid2"},
    }};
    // Compared ignoring case, so "LR" and "Ctr" find the same places as "lr" and "ctr"; an empty
    // result means the span is none of these.
    for (const auto& [name, place] : Places) {
        if (EqualsOrdinalIgnoreCase(span, name)) {
            return place;
        }
    }
    return {};
}

// The context place of a register span, or an empty text when the span is no register; CR fields
// are reported through `crField`.
std::string ContextPlace(std::string_view span, int& crField) {
    crField = -1;
    int index = -1;
    // Order matters: r/f come first, then a CR field, which returns empty with crField set, so
    // "cr0" never reaches the special table, where the two-character "cr" maps to ctx->cr.
    if (TryLowerPrefixedIndex(span, 'r', index)) {
        return std::string(CtxGprNames()[static_cast<std::size_t>(index)]);
    }
    if (TryLowerPrefixedIndex(span, 'f', index)) {
        return std::string(CtxFprScalarNames()[static_cast<std::size_t>(index)]);
    }
    if (TryCrField(span, crField)) {
        return {};
    }
    if (const auto place = SpecialContextPlace(span); !place.empty()) {
        return std::string(place);
    }
    if (TryGqr(span, index)) {
        // Built on each call rather than taken from a table: "gqr3" gives "ctx->gqr[3]".
        return "ctx->gqr[" + std::to_string(index) + "]";
    }
    return {};
}

}  // namespace

// ---- PairedState and recorders (declared with the context) ----

bool PairedState::IsPaired(std::string_view name) const {
    // Bit n of Mask marks FPR n as paired; a name that does not classify as an FPR, such as the
    // local "f1_tmp", is always reported unpaired.
    const RegisterClass c = RegisterAccess::ClassifyName(name);
    return c.Kind == RegisterKind::Fpr && (Mask & (1u << c.Index)) != 0;
}

void PairedState::Set(std::string_view name, bool paired) {
    const RegisterClass c = RegisterAccess::ClassifyName(name);
    // Non-FPR names are ignored, so Mask is left unchanged for them.
    if (c.Kind != RegisterKind::Fpr) {
        return;
    }
    const std::uint32_t bit = 1u << c.Index;
    Mask = paired ? (Mask | bit) : (Mask & ~bit);
}

void EmissionContext::RecordEmittedLocalLabel(std::string_view label) {
    // Only the emitter's own spelling: the block-label reader also takes "0x" and any letter case.
    if (!label.starts_with("loc_")) {
        return;
    }
    // A label the parser rejects is dropped without a trace.
    if (const auto address = ir::GuestTargetParser::TryParseLocalLabelAddress(label)) {
        EmittedLocalLabelAddresses.insert(*address);
    }
}

EmissionOptions EmissionOptions::From(const translation::TranslationOptions& options, bool allowGpuFifoBursts) {
    // Copies the translation options field by field, with only AllowGpuFifoBursts taken from the
    // argument, so a new option reaches emission only once it is copied here.
    EmissionOptions result;
    result.GuestAbiContracts = options.GuestAbiContracts;
    result.EmitStateFreeLeafVariant = options.EmitStateFreeLeafVariant;
    result.StateFreeAbiContracts = options.StateFreeAbiContracts;
    result.StateFreeCallSymbols = options.StateFreeCallSymbols;
    result.StateFreeCallSiteVariants = options.StateFreeCallSiteVariants;
    result.StateFreeEntryVariants = options.StateFreeEntryVariants;
    result.GqrEntryConstants = options.GqrEntryConstants;
    result.GqrCalleeWriteMasks = options.GqrCalleeWriteMasks;
    result.GqrConstantsRequireRuntimeGuard = options.GqrConstantsRequireRuntimeGuard;
    result.EnableLeafAbiSpillElision = options.EnableLeafAbiSpillElision;
    result.AllowGpuFifoBursts = allowGpuFifoBursts;
    result.EnableRegisterResidency = options.EnableRegisterResidency;
    return result;
}

// ---- Name parsing ----

std::string_view RegisterAccess::RegisterBaseSpan(std::string_view name) noexcept {
    // A plain loop: names are a few bytes, shorter than a library search's setup.
    std::size_t underscore = 0;
    while (underscore < name.size() && name[underscore] != '_') ++underscore;
    // A trailing "_" ("r3_") or a name with no "_" stays whole; a leading "_" followed by digits
    // ("_5") gives an empty base, which classifies as no register.
    if (underscore + 1 >= name.size()) {
        return name;  // no "_", or nothing after it
    }
    // Any non-digit after the first "_" keeps the whole name, so "abi_saved_lr_3" stays whole
    // while "r3_12" becomes "r3".
    for (std::size_t i = underscore + 1; i < name.size(); ++i) {
        if (!IsDigit(name[i])) {
            return name;
        }
    }
    return name.substr(0, underscore);
}

std::string_view RegisterAccess::BaseRegisterSpan(std::string_view name) noexcept {
    // No digit check here: "f1_tmp" gives "f1", whereas RegisterBaseSpan keeps it whole.
    const std::size_t underscore = name.find('_');
    return underscore == std::string_view::npos ? name : name.substr(0, underscore);
}

RegisterClass RegisterAccess::ClassifyRegisterBase(std::string_view span) noexcept {
    // Every spelling recognised below is two to four characters long, so anything else is a local.
    if (span.size() < 2 || span.size() > 4) {
        return {};
    }
    // "r" plus one or two characters: "r31" is GPR 31 and "r32" is no register; a non-digit, as in
    // "rx", fails the digit test and falls through to the later rules.
    if (span[0] == 'r' && span.size() <= 3) {
        bool digits = true;
        int value = 0;
        for (std::size_t i = 1; i < span.size(); ++i) {
            digits = digits && IsDigit(span[i]);
            value = value * 10 + (span[i] - '0');
        }
        if (digits) {
            if (value < 32) {
                return {RegisterKind::Gpr, value};
            }
            return {};
        }
    }
    // The strict float rule of the analyses, on a span without "_": that rule would also read
    // "f1_" as f1, where a span here still holding a "_" is a local.
    if (span[0] == 'f' && span.find('_') == std::string_view::npos) {
        const int code = ir::GuestRegisterNames::FloatRegisterCode(span);
        // A negative code means the span is no float register.
        if (code >= 0) {
            // The zero-padded spellings ("f01") are the same register here.
            return {RegisterKind::Fpr, code >= 32 ? code - 32 : code};
        }
    }
    int field = -1;
    // CR fields carry their number, 0 to 7, as Index.
    if (TryCrField(span, field)) {
        return {RegisterKind::CrField, field};
    }
    if (!SpecialContextPlace(span).empty()) {
        // The named special registers share one kind and carry no index.
        return {RegisterKind::OtherHardware, -1};
    }
    // A GQR here is exactly "gqr" plus one digit 0..7, with that digit kept as Index; TryGqr, used
    // for the context place, reads the number through TryParseInt32 instead.
    if (span.size() == 4 && StartsWithOrdinalIgnoreCase(span, "gqr") && span[3] >= '0' && span[3] <= '7') {
        return {RegisterKind::OtherHardware, span[3] - '0'};
    }
    return {};
}

bool RegisterAccess::IsFloatRegister(std::string_view name) noexcept {
    return ClassifyName(name).Kind == RegisterKind::Fpr;
}

bool RegisterAccess::IsAbiFloatArgumentRegister(std::string_view name) noexcept {
    const RegisterClass c = ClassifyName(name);
    // FPR indices 1 through 13 only, so f0 and f14 and above are excluded.
    return c.Kind == RegisterKind::Fpr && c.Index >= 1 && c.Index <= 13;
}

bool RegisterAccess::IsCpuRegisterNoLocalNeeded(std::string_view name) noexcept {
    const RegisterKind kind = ClassifyName(name).Kind;
    return kind == RegisterKind::Gpr || kind == RegisterKind::Fpr || kind == RegisterKind::OtherHardware;
}

namespace {

bool TryParsePrefixedIndex(std::string_view name, char lower, int& index) noexcept {
    index = -1;
    // Unlike TryLowerPrefixedIndex, the letter matches in either case and the number is read from
    // the version-stripped base, so "R3_7" gives 3.
    if (IsNullOrWhiteSpace(name) || ToLowerAscii(name[0]) != lower) {
        return false;
    }
    const std::string_view span = RegisterAccess::RegisterBaseSpan(name);
    std::int32_t value = 0;
    if (!TryParseInt32(span.substr(1), value) || value < 0 || value > 31) {
        return false;
    }
    index = value;
    return true;
}

}  // namespace

bool RegisterAccess::TryParseGprRegisterIndex(std::string_view name, int& index) noexcept {
    return TryParsePrefixedIndex(name, 'r', index);
}

bool RegisterAccess::TryParseFloatRegisterIndex(std::string_view name, int& index) noexcept {
    return TryParsePrefixedIndex(name, 'f', index);
}

bool RegisterAccess::IsUnsigned32BitGuestRegister(std::string_view name) noexcept {
    // The name must first classify as some register; the test after that uses the first-"_" base,
    // so "r3_7" passes as r3, and "lr" and "ctr" pass in any case, while CR fields and the other
    // hardware registers do not.
    if (ClassifyName(name).Kind == RegisterKind::None) {
        return false;
    }
    const std::string_view base = BaseRegister(name);
    int index = -1;
    return TryLowerPrefixedIndex(base, 'r', index) || EqualsOrdinalIgnoreCase(base, "lr") ||
           EqualsOrdinalIgnoreCase(base, "ctr");
}

bool RegisterAccess::IsFloatValue(const ir::IrValue& value,
                                  const analysis::representation::RepresentationEnvironment& representations) {
    // Non-register operands and blank names are never float; an FPR is float by its spelling, and
    // any other name by its entry in the representation environment.
    if (!value.IsRegister() || !value.RegisterName || IsNullOrWhiteSpace(*value.RegisterName)) {
        return false;
    }
    return IsFloatRegister(*value.RegisterName) || representations.Get(*value.RegisterName).IsFloat;
}

// ---- Names ----

std::string_view RegisterAccess::GprRegisterName(int n) {
    // Indices 0..31 come from the static table; any other index goes through the per-thread
    // buffer, whose view the next such call replaces.
    return n >= 0 && n < 32 ? std::string_view(GprNames()[static_cast<std::size_t>(n)]) : Built("r", n, "");
}
std::string_view RegisterAccess::FprRegisterName(int n) {
    return n >= 0 && n < 32 ? std::string_view(FprNames()[static_cast<std::size_t>(n)]) : Built("f", n, "");
}
std::string_view RegisterAccess::FprScalarLocalName(int n) {
    return n >= 0 && n < 32 ? std::string_view(FprScalarNames()[static_cast<std::size_t>(n)]) : Built("f", n, ".d");
}
std::string_view RegisterAccess::CtxGprName(int n) {
    return n >= 0 && n < 32 ? std::string_view(CtxGprNames()[static_cast<std::size_t>(n)]) : Built("ctx->gpr[", n, "]");
}
std::string_view RegisterAccess::CtxFprScalarName(int n) {
    return n >= 0 && n < 32 ? std::string_view(CtxFprScalarNames()[static_cast<std::size_t>(n)])
                            : Built("ctx->fpr[", n, "].d");
}

// ---- Context access ----

namespace {

// The residency's local for a span, or an empty text when the span is no resident register (lr,
// the special registers and the GQRs stay in the context). A CR field reads through the cr local.
std::string ResidentPlace(std::string_view span, bool write, RegisterResidency& residency, int& crField) {
    // crField stays -1 unless the span is a CR field; a write to a field returns empty so the
    // caller writes a local, while a read extracts the field from the resident cr.
    crField = -1;
    int index = -1;
    if (TryLowerPrefixedIndex(span, 'r', index)) {
        return std::string(residency.Gpr(index, write));
    }
    if (TryLowerPrefixedIndex(span, 'f', index)) {
        return std::string(residency.FprScalar(index, write));
    }
    if (TryCrField(span, crField)) {
        // The field read asks for cr with write false, so the whole cr is only read and
        // CrFieldRead picks out the nibble.
        return write ? std::string() : CrFieldRead(residency.Cr(false), crField);
    }
    if (EqualsOrdinalIgnoreCase(span, "cr")) {
        return std::string(residency.Cr(write));
    }
    if (EqualsOrdinalIgnoreCase(span, "ctr")) {
        return std::string(residency.Ctr(write));
    }
    if (EqualsOrdinalIgnoreCase(span, "xer")) {
        return std::string(residency.Xer(write));
    }
    // lr, the other special registers, GQRs and names that are no register all give empty, which
    // leaves the decision to ContextPlace.
    return {};
}

}  // namespace

std::string RegisterAccess::RegisterToCtxRead(std::string_view name, EmissionContext& context) {
    // The span is cut at the first "_" whatever follows it; ToExpression and ToDestination
    // classify with RegisterBaseSpan first, so a local like "f1_tmp" never reaches here through
    // them.
    const std::string_view span = BaseRegisterSpan(name);
    int field = -1;
    // Without a residency, every register goes to its ctx field.
    if (context.Residency != nullptr) {
        std::string resident = ResidentPlace(span, false, *context.Residency, field);
        if (!resident.empty()) {
            return resident;
        }
    }
    std::string place = ContextPlace(span, field);
    // A CR field read without a resident cr takes its nibble of ctx->cr.
    if (field >= 0) {
        return CrFieldRead("ctx->cr", field);
    }
    // A span that is no register at all reads as the constant "0".
    return place.empty() ? std::string("0") : place;
}

std::string RegisterAccess::RegisterToCtxWrite(std::string_view name, EmissionContext& context) {
    const std::string_view span = BaseRegisterSpan(name);
    int field = -1;
    if (context.Residency != nullptr) {
        std::string resident = ResidentPlace(span, true, *context.Residency, field);
        if (!resident.empty()) {
            return resident;
        }
        // With a residency, a CR field write goes to a local spelled as the full name, suffix
        // included, such as "cr2_4".
        if (field >= 0) {
            return std::string(name);
        }
    }
    std::string place = ContextPlace(span, field);
    // A CR field and an unknown span both become a local of the full name, not of the stripped
    // span.
    if (field >= 0 || place.empty()) {
        return std::string(name);
    }
    return place;
}

std::string RegisterAccess::ToDestination(std::string_view name, EmissionContext& context) {
    // Only names whose version-stripped base classifies as a register are mapped; everything else,
    // "R3" included, is written as a local of its own name.
    if (ClassifyName(name).Kind != RegisterKind::None) {
        return RegisterToCtxWrite(name, context);
    }
    return std::string(name);
}

std::string RegisterAccess::ToExpression(const ir::IrValue& value, EmissionContext& context) {
    // Constants are checked before registers and are written in signed decimal.
    if (value.IsConst() && value.Constant) {
        return SignedDecimal(*value.Constant);
    }
    if (value.IsRegister() && value.RegisterName) {
        const std::string& name = *value.RegisterName;
        if (ClassifyName(name).Kind != RegisterKind::None) {
            return RegisterToCtxRead(name, context);
        }
        if (!name.empty()) {
            return name;
        }
    }
    // An empty register name, or any other operand shape, gives "0".
    return "0";
}

std::string RegisterAccess::ToRegisterAssignmentExpression(std::string_view destination, const ir::IrValue& value,
                                                           EmissionContext& context) {
    // Only negative constants assigned to a GPR, lr or ctr qualify.
    if (value.IsConst() && value.Constant && *value.Constant < 0 && IsUnsigned32BitGuestRegister(destination)) {
        // Casting through uint64 keeps the low 32 bits: -2147483648 gives 0x80000000, which is in
        // range and becomes a hex literal, while -1 gives 0xFFFFFFFF, which is above the range and
        // stays "-1".
        const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value.Constant));
        if (low >= 0x80000000u && low < 0x94000000u) {
            return HexLiteral(low);
        }
    }
    return ToExpression(value, context);
}

}  // namespace kavrel::core::codegen
