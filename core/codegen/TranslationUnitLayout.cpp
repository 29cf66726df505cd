/*
 * Turns guest names, labels and text into valid C++ identifiers, literals and comments, and reads
 * an IR function for its call targets, its non-register locals and its block-label maps.
 * RequireLabel and EmitGotoUnlessFallthrough resolve jumps through the label map and next-block
 * map held in the EmissionContext, which have the same shape as the maps BuildLabelMap and
 * BuildNextBlockLabelMap return. AppendHead writes the includes, the extern declarations of named
 * callees and the state-free prototypes. AppendTail writes an address-named wrapper when the
 * symbol differs from it, then the marker and registration lines.
 */
#include "core/codegen/TranslationUnitLayout.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"

namespace kavrel::core::codegen {

namespace {

// ASCII only. A byte of a multibyte UTF-8 sequence is never tested here, because
// SanitizeIdentifier sends those sequences to IsUnicodeLetter.
bool IsAsciiLetterOrDigit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Covers bytes 0x00–0x1F and DEL. AppendEscaped writes each of these as a \x escape, so a newline
// or tab never appears raw in the emitted text.
bool IsControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

// For example, "0x1A" becomes "1A", and "0x" alone becomes empty.
std::string_view DropHexPrefix(std::string_view text) noexcept {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return text.substr(2);
    }
    return text;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is malformed.
std::size_t Utf8Length(std::string_view text, std::size_t i, char32_t& codePoint) noexcept {
    // Worked example: the bytes C3 A9. The lead C3 matches the 110xxxxx pattern, so length is 2
    // and codePoint starts as 0x03. The next byte adds A9 & 0x3F = 0x29, giving (0x03 << 6) | 0x29
    // = 0xE9.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return length;
}

// Letters of any script count as identifier characters; a generous test is enough here, since a
// name only needs to stay a valid C++ identifier (C++ accepts such code points in identifiers).
bool IsUnicodeLetter(char32_t codePoint) noexcept {
    // Code points below 0xC0 are rejected, so every non-ASCII byte pattern that decodes to a
    // Latin-1 symbol or punctuation mark becomes "_".
    return codePoint >= 0xC0 && codePoint != 0xD7 && codePoint != 0xF7 && !(codePoint >= 0x2000 && codePoint <= 0x2BFF) &&
           !(codePoint >= 0x3000 && codePoint <= 0x303F) && !(codePoint >= 0xD800 && codePoint <= 0xDFFF) &&
           !(codePoint >= 0xFE00 && codePoint <= 0xFE0F) && !(codePoint >= 0xFF00 && codePoint <= 0xFF0F) &&
           codePoint != 0xFEFF;
}

// A C++ \x escape swallows every hex digit that follows it. With restartLiterals, a hex digit
// right after an escape first gets `" "`, which closes and reopens the literal. For example, byte
// 0x01 followed by 'F' becomes \x01" "F, not \x01F.
void AppendEscaped(std::string& out, std::string_view text, bool restartLiterals) {
    bool afterHexEscape = false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (afterHexEscape && restartLiterals && IsHexDigit(c)) {
            out.append("\" \"");
        }
        afterHexEscape = false;
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (IsControl(u)) {
            static constexpr char Digits[] = "0123456789ABCDEF";
            out.append("\\x");
            out.push_back(Digits[u >> 4]);
            out.push_back(Digits[u & 0xF]);
            afterHexEscape = true;
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

std::string TranslationUnitLayout::SanitizeIdentifier(std::string_view name) {
    if (IsNullOrWhiteSpace(name)) {
        return "_";
    }
    // The prefix is dropped before sanitizing, so "0x8200" becomes "8200". That starts with a
    // digit and ends as "func_8200".
    const std::string_view rest = DropHexPrefix(name);
    std::string result;
    result.reserve(rest.size() + 5);
    for (std::size_t i = 0; i < rest.size();) {
        char32_t codePoint = 0;
        const std::size_t length = Utf8Length(rest, i, codePoint);
        // A malformed byte becomes one "_", and the loop advances by a single byte, so the
        // following byte is tried again as a lead.
        if (length == 0) {
            result.push_back('_');
            i += 1;
            continue;
        }
        // ASCII punctuation and spaces become "_", so "my-func" gives "my_func". A multibyte
        // character survives only if IsUnicodeLetter accepts it.
        const bool keep = length == 1 ? IsAsciiLetterOrDigit(rest[i]) : IsUnicodeLetter(codePoint);
        if (keep) {
            result.append(rest.substr(i, length));
        } else {
            result.push_back('_');
        }
        i += length;
    }
    // Only letters, digits and "_" remain, so the start is valid unless it is a digit.
    if (!result.empty() && !(result[0] >= '0' && result[0] <= '9')) {
        return result;
    }
    // This also catches an empty result: "0x" sanitizes to nothing and returns "func_".
    return "func_" + result;
}

std::string TranslationUnitLayout::SanitizeLabel(std::string_view label) {
    // Only ':' and '-' are replaced. For example, "0x10:a-b" gives "loc_10_a_b"; every other
    // character is copied as it is.
    std::string result = "loc_";
    for (const char c : DropHexPrefix(label)) {
        result.push_back(c == ':' || c == '-' ? '_' : c);
    }
    return result;
}

std::string TranslationUnitLayout::AliasFor(std::uint32_t entryPoint) {
    std::string alias = "func_";
    AppendHex8(alias, entryPoint);
    return alias;
}

// This is the one signature every guest function definition here uses; AppendTail reuses it for
// the address-named wrapper.
std::string TranslationUnitLayout::FunctionDefinitionSignature(std::string_view symbol) {
    std::string text(LinkagePrefix);
    text.append("void ");
    text.append(symbol);
    text.append("(CpuContext* ZUL_RESTRICT ctx)");
    return text;
}

std::string TranslationUnitLayout::EscapeForCxxLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    AppendEscaped(out, text, true);
    return out;
}

std::string TranslationUnitLayout::EscapeForCxxComment(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // No literal restart is needed, because a comment does not read escapes. The escaping still
    // matters: a raw newline would end a // comment and turn the rest of the text into code.
    AppendEscaped(out, text, false);
    if (!out.empty() && out.back() == '\\') {
        // Only a doubled backslash can end the text; its last half would splice the next line.
        out.pop_back();
        out.append("\\x5C");
    }
    return out;
}

// Targets are collected in block order, then instruction order, with duplicates kept. Calls with
// an empty or whitespace-only target are skipped.
std::vector<std::string> TranslationUnitLayout::CollectCallTargets(const ir::IrFunction& function) {
    std::vector<std::string> targets;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction); call && !IsNullOrWhiteSpace(call->Target)) {
                targets.push_back(call->Target);
            }
        }
    }
    return targets;
}

std::vector<std::string> TranslationUnitLayout::CollectNonRegisterLocals(const ir::IrFunction& function) {
    // The set drops names that differ only in case, and registers that RegisterAccess says need no
    // local never enter it.
    IgnoreCaseOrderedSet names;
    const auto add = [&names](std::string_view name) {
        if (!name.empty() && !RegisterAccess::IsCpuRegisterNoLocalNeeded(name)) {
            names.insert(std::string(name));
        }
    };
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            // A phi writes and reads nothing in the unit (a register's versions share one place),
            // so neither its destination nor its sources become variables through it; the driver
            // refuses a function that reads the destination of a phi of a local.
            if (ir::IrIs<ir::IrPhi>(instruction)) {
                continue;
            }
            // For these two instruction kinds only the definitions are skipped; their uses still
            // reach ForEachUse below.
            if (!ir::IrIs<ir::IrResolveGuestMemoryRange>(instruction) && !ir::IrIs<ir::IrSetCrField>(instruction)) {
                ir::IrRegisterDataFlow::ForEachDefinition(instruction, add);
            }
            // A branch on a CR field tests the condition register itself, never a local of
            // that name; declaring one would only leave an unused variable in the unit.
            if (const auto* branch = ir::IrGetIf<ir::IrBranch>(instruction);
                branch != nullptr &&
                RegisterAccess::ClassifyRegisterBase(RegisterAccess::BaseRegisterSpan(branch->ConditionRegister))
                        .Kind == RegisterKind::CrField) {
                continue;
            }
            ir::IrRegisterDataFlow::ForEachUse(instruction, add);
        }
    }
    std::vector<std::string> sorted(names.begin(), names.end());
    // The set's case-insensitive order is replaced by plain byte order, so the declared locals
    // always come out in the same sequence.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return a < b; });
    return sorted;
}

IgnoreCaseOrderedMap<std::string> TranslationUnitLayout::BuildLabelMap(const ir::IrFunction& function) {
    IgnoreCaseOrderedMap<std::string> map;
    for (const auto& block : *function.Blocks) {
        // The map compares keys without case, so two labels differing only in case share one
        // entry, and the later block's sanitized name replaces the earlier one.
        map.insert_or_assign(block.Label, SanitizeLabel(block.Label));
    }
    return map;
}

IgnoreCaseOrderedMap<std::string> TranslationUnitLayout::BuildNextBlockLabelMap(const ir::IrFunction& function) {
    IgnoreCaseOrderedMap<std::string> map;
    const auto& blocks = *function.Blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The last block maps to an empty string, which EmitGotoUnlessFallthrough treats as having
        // no fallthrough successor.
        map.insert_or_assign(blocks[i].Label, i + 1 < blocks.size() ? blocks[i + 1].Label : std::string());
    }
    return map;
}

const std::string& TranslationUnitLayout::RequireLabel(std::string_view target, const EmissionContext& context,
                                                       std::string_view fromLabel) {
    // The classification name is used only in the error messages below.
    const std::string& functionName = context.Classification->Name;
    if (IsNullOrWhiteSpace(target)) {
        throw InvalidOperationError("Block '" + std::string(fromLabel) + "' in '" + functionName +
                                    "' references an empty target label.");
    }
    const auto found = context.LabelMap.find(target);
    // A label that maps to a blank name is treated as missing, just like an absent one.
    if (found == context.LabelMap.end() || IsNullOrWhiteSpace(found->second)) {
        throw InvalidOperationError("Block '" + std::string(fromLabel) + "' in '" + functionName +
                                    "' references missing target '" + std::string(target) + "'.");
    }
    return found->second;
}

void TranslationUnitLayout::EmitGotoUnlessFallthrough(std::string& text, std::string_view indent,
                                                      std::string_view source, std::string_view target,
                                                      const EmissionContext& context) {
    const auto next = context.NextBlockMap.find(source);
    // The goto is left out only when the target is the block placed directly after `source`,
    // compared without case. An unknown source always gets a goto, and RequireLabel still
    // validates its target.
    if (next != context.NextBlockMap.end() && !next->second.empty() && EqualsOrdinalIgnoreCase(next->second, target)) {
        return;
    }
    AppendLine(text, indent, "goto ", RequireLabel(target, context, source), ";");
}

void TranslationUnitLayout::AppendHead(std::string& text, const EmissionContext& context) {
    AppendLine(text, "#include <cstdint>");
    AppendLine(text, "#include \"guest_abi/guest_abi.h\"");
    AppendLine(text);

    // Named guest callees that are not addresses need a declaration; addressed ones go through
    // the runtime's dispatcher.
    IgnoreCaseOrderedSet externs;
    for (const std::string& target : CollectCallTargets(context.Function)) {
        std::string name = FormatSymbol(target);
        std::uint32_t address = 0;
        // The unit's own symbol is excluded because it is defined in this unit, and names that
        // parse as addresses go through the dispatcher instead.
        if (name.size() >= 5 && StartsWithOrdinalIgnoreCase(name, "func_") && name != context.Symbol &&
            !ir::GuestTargetParser::TryParseAddress(name, address)) {
            externs.insert(std::move(name));
        }
    }
    std::vector<std::string> sorted(externs.begin(), externs.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return CompareOrdinalIgnoreCase(a, b) < 0; });
    for (const std::string& name : sorted) {
        AppendLine(text, LinkagePrefix, "void ", name, "(CpuContext* ctx);");
    }
    if (!sorted.empty()) {
        AppendLine(text);
    }
    // State-free callee prototypes: the callee's result structure (when it has three or more
    // outputs), then its declaration; a callee with a symbol but no contract gets none.
    if (!context.Options.StateFreeCallSymbols || !context.Options.StateFreeAbiContracts ||
        !context.Options.StateFreeCallSiteVariants) {
        return;
    }
    const auto& symbols = *context.Options.StateFreeCallSymbols;
    const auto& contracts = *context.Options.StateFreeAbiContracts;
    bool anyStateFreeTarget = false;
    for (const std::uint32_t target : *context.Contract.DirectCallTargets) {
        const auto symbol = symbols.find(target);
        if (symbol == symbols.end()) continue;
        // This is set as soon as a direct target has a symbol, even when a missing contract means
        // nothing is declared for it. It alone decides the closing blank line.
        anyStateFreeTarget = true;
        const auto contract = contracts.find(target);
        if (contract == contracts.end()) continue;
        StateFreeAbi::AppendResultDeclaration(text, target, contract->second);
        AppendLine(text, StateFreeAbi::ExternDeclaration(target, symbol->second, contract->second));
    }
    // Call-site variants: one declaration per symbol (the first wins), sorted by symbol.
    // The map is unordered: its entries are taken in key order, so the text never depends on the
    // hash order.
    std::vector<const std::pair<const analysis::contracts::GuestStateFreeCallSiteKey,
                                analysis::contracts::GuestStateFreeCallVariant>*>
        entries;
    for (const auto& entry : *context.Options.StateFreeCallSiteVariants) entries.push_back(&entry);
    // Sorting by block label, then target, then call ordinal fixes which entry comes first. The
    // emplace below keeps that first variant for each symbol and ignores later duplicates.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        if (const int c = CompareOrdinal(a->first.BlockLabel, b->first.BlockLabel); c != 0) return c < 0;
        if (a->first.Target != b->first.Target) return a->first.Target < b->first.Target;
        return a->first.CallOrdinal < b->first.CallOrdinal;
    });
    // Keyed by symbol in ordinal order, so the declarations come out sorted by symbol, whatever
    // order the variants were found in.
    std::map<std::string, const analysis::contracts::GuestStateFreeCallVariant*, OrdinalLess> variants;
    for (const auto* entry : entries) variants.emplace(entry->second.Symbol, &entry->second);
    for (const auto& [symbol, variant] : variants) {
        AppendLine(text, StateFreeAbi::ExternDeclaration(variant->Target, symbol, variant->Contract));
    }
    if (anyStateFreeTarget) {
        AppendLine(text);
    }
}

void TranslationUnitLayout::AppendTail(std::string& text, const EmissionContext& context,
                                       std::string_view guestAbiMarker, std::string_view registrationLine) {
    const std::string alias = AliasFor(context.EntryPoint);
    // The wrapper is written only when the symbol differs from "func_" plus the hex entry point,
    // compared without case. It forwards ctx unchanged, so a call by the address-derived name runs
    // the same body.
    if (!EqualsOrdinalIgnoreCase(alias, context.Symbol)) {
        AppendLine(text);
        AppendLine(text, FunctionDefinitionSignature(alias));
        AppendLine(text, "{");
        AppendLine(text, "    ", context.Symbol, "(ctx);");
        AppendLine(text, "}");
    }
    AppendLine(text);
    AppendLine(text, "// ", guestAbiMarker);
    AppendLine(text, registrationLine);
}

}  // namespace kavrel::core::codegen
