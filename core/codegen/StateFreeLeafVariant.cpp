/*
 * Builds, from the text of a function's ordinary translated definition, a second definition that
 * takes registers as value parameters and returns its outputs, and inserts it right after the
 * ordinary one. AppendStateFreeLeafVariant cuts out the body and keeps only the native branch of
 * guarded state-free calls. It widens the contract with the quantisation registers the body reads,
 * then rewrites context slots and cached locals into native_ parameters and plain locals, using
 * literal replacements and the regexes of Rules(). Any ctx use left at the end throws. The IR
 * checks find runtime helpers that reach registers in the context, and the brace helpers locate or
 * replace a definition's body by counting braces.
 */
#include "core/codegen/StateFreeLeafVariant.h"

#include <algorithm>
#include <vector>

#include "core/Errors.h"
#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/codegen/RegisterAccess.h"
#include "core/ir/GuestTargetParser.h"
#include "core/lifting/ReturnCheckRecords.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/LeafRegisterCache.h"
#include "core/codegen/LeafRegisterCacheEligibility.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/codegen/TranslationUnitLayout.h"

namespace kavrel::core::codegen {

namespace {

using analysis::contracts::GuestAbiContract;

// Every pattern below is built with this option only.
constexpr RegexOptions Invariant = RegexOptions::CultureInvariant;

// The text rules. A global replace restarts after each match, as the patterns were written for:
// a flush pattern's trailing \s* takes the next line's indentation, so of two flush lines in a row
// only the first matches here; the ordinal removals below take the rest.
struct Patterns {
    // Matches "ctx->gqr[2]" and "ctx->gqr[2u]", capturing "2".
    Regex GqrIndex{R"(ctx->gqr\[(\d+)u?\])", Invariant};
    // Group 1 is the second template argument, the GQR number, for example 5 in
    // "PPC_PsqStStackInline<4u, 5u>(ctx,".
    Regex PsqInlineGqrIndex{R"(PPC_Psq(?:L|St)(?:Stack|Resolved)?Inline<\d+u,\s*(\d+)u>\(ctx,)", Invariant};
    Regex CachedGprFlush{R"((?m)^\s*ctx->gpr\[\d+\]\s*=\s*cached_r\d+;\s*\r?\n?)", Invariant};
    Regex CachedSpecialFlush{R"((?m)^\s*ctx->(?:cr|xer|ctr|lr)\s*=\s*cached_(?:cr|xer|ctr|lr);\s*\r?\n?)", Invariant};
    Regex CachedFprFlush{R"((?m)^\s*ctx->fpr\[\d+\]\s*=\s*cached_f\d+;\s*\r?\n?)", Invariant};
    // Matches a whole line storing anything into ctx->lr, not only a cached value.
    Regex LrStore{R"((?m)^\s*ctx->lr\s*=\s*[^;]+;\s*\r?\n?)", Invariant};
    Regex PsqLoadInline{R"(PPC_PsqLInline<(?<w>\d+)u,\s*(?<i>\d+)u>\(ctx,\s*)", Invariant};
    Regex PsqLoadStackInline{R"(PPC_PsqLStackInline<(?<w>\d+)u,\s*(?<i>\d+)u>\(ctx,\s*)", Invariant};
    Regex PsqStoreInline{R"(PPC_PsqStInline<(?<w>\d+)u,\s*(?<i>\d+)u>\(ctx,\s*)", Invariant};
    Regex PsqStoreStackInline{R"(PPC_PsqStStackInline<(?<w>\d+)u,\s*(?<i>\d+)u>\(ctx,\s*)", Invariant};
    Regex PsqLoadResolvedInline{R"(PPC_PsqLResolvedInline<(?<w>\d+)u,\s*(?<i>\d+)u>\(ctx,\s*)", Invariant};
    Regex PsqStoreResolvedInline{R"(PPC_PsqStResolvedInline<(?<w>\d+)u,\s*(?<i>\d+)u>\(ctx,\s*)", Invariant};
    // Group 1 keeps the helper name with all its template arguments, so the replacement can pass
    // nullptr in place of ctx.
    Regex PsqKnownInline{R"((PPC_Psq(?:L|St)Known(?:Resolved|Stack)?Inline<[^>]+>)\(ctx,\s*)", Invariant};
    Regex ReturnStatement{R"(\breturn\s*;)", Invariant};
    Regex ReturnBraced{R"(\breturn\s*\{)", Invariant};
    Regex ContextIdentifier{R"(\bctx\b)", Invariant};
    // Group 1 is the declared local's name, for example "cached_r3" in "uint32_t cached_r3 = ...".
    Regex CachedUint32Declaration{R"(\buint32_t\s+(cached_\w+)\b)", Invariant};
    Regex CachedFprDeclaration{R"(\bPPC_FPR\s+(cached_\w+)\b)", Invariant};
};

const Patterns& Rules() {
    // The patterns are compiled once, on first use, and shared by every later call.
    static const Patterns patterns;
    return patterns;
}

std::string Hex8Of(std::uint32_t address) { return "0x" + FormatHex8(address); }

// Most of the rewrites find nothing in a given body; those leave it as it is instead of copying it.
void ReplaceIn(std::string& body, std::string_view from, std::string_view to) {
    if (body.find(from) == std::string::npos) return;
    body = LeafRegisterCacheWriter::ReplaceOrdinal(body, from, to);
}

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Likewise for a pattern that matches nothing without `literal`: a body without it is left as it
// is, with neither the pattern's scan nor a copy.
void ReplaceWhere(std::string& body, std::string_view literal, const Regex& pattern, std::string_view replacement) {
    if (Contains(body, literal)) body = pattern.Replace(body, replacement);
}

// The state-free form of a paired-single access (`literal`: the start of the call the pattern
// rewrites): the quantisation register comes by value.
void PsqStateReplacement(std::string& body, const Regex& pattern, std::string_view literal, std::string_view helper,
                         std::string_view stackFlag) {
    if (!Contains(body, literal)) return;
    // Example: "PPC_PsqLStackInline<4u, 2u>(ctx, " with helper PPC_PsqLStateInline and flag "true"
    // becomes "PPC_PsqLStateInline<4u, 2u, true>(native_gqr2, ". An empty flag, as used for the
    // resolved forms, adds no third template argument.
    body = pattern.Replace(body, [&](const RegexMatch& match) {
        const std::string w(match.Group("w").Value());
        const std::string i(match.Group("i").Value());
        std::string replacement(helper);
        replacement.append("<").append(w).append("u, ").append(i).append("u");
        if (!stackFlag.empty()) replacement.append(", ").append(stackFlag);
        replacement.append(">(native_gqr").append(i).append(", ");
        return replacement;
    });
}

// The registers 0-31 whose context slot (`prefix` + number + "]") the text may name, as a mask. A
// look-alike such as "[01]" may set a bit too: a rewrite of a slot that is not there finds nothing.
std::uint32_t NamedContextSlots(std::string_view text, std::string_view prefix) {
    // The search restarts one character after each hit, and at most two digits are read after the
    // prefix.
    std::uint32_t named = 0;
    for (std::size_t found = text.find(prefix); found != std::string_view::npos;
         found = text.find(prefix, found + 1)) {
        const std::size_t first = found + prefix.size();
        const std::size_t last = std::min(text.size(), first + 2);
        std::size_t at = first;
        unsigned number = 0;
        for (; at < last && text[at] >= '0' && text[at] <= '9'; ++at) {
            number = number * 10 + static_cast<unsigned>(text[at] - '0');
        }
        // Examples: "ctx->gpr[31]" sets bit 31. "ctx->gpr[40]" sets nothing, because 40 is not
        // below 32. "ctx->gpr[123]" sets nothing, because after "12" comes '3' and not ']'.
        if (at > first && at < text.size() && text[at] == ']' && number < 32) named |= 1u << number;
    }
    return named;
}

struct BodySpan {
    std::size_t Open = 0;
    std::size_t Close = 0;
};

std::string Signature(std::uint32_t address, const GuestAbiContract& contract) {
    // For example "uint64_t (uint32_t, PPC_FPR)": the return type and the unnamed parameter types,
    // which is all that must agree between a definition and its callers' declarations.
    return StateFreeAbi::ReturnType(address, contract) + " (" + StateFreeAbi::ParameterList(contract, false) + ")";
}

}  // namespace

namespace {

// The first runtime helper the function calls that reads the condition, fixed-point exception,
// count or link register, or writes one other than its result, or that moves GPRs or FPRs its
// arguments do not name (string transfers, the system call): it reaches them in the context, where
// the variant's registers are not. Null when there is none.
const ir::IrCall* FirstImplicitRegisterHelper(const ir::IrFunction& function) {
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            const auto* call = ir::IrGetIf<ir::IrCall>(instruction);
            std::uint32_t target = 0;
            // Calls to a parsed guest address or a guest call target are skipped. Only runtime
            // helpers get their effects analysed.
            if (call == nullptr || ir::GuestTargetParser::TryParseAddress(call->Target, target) ||
                ir::GuestTargetParser::IsGuestCallTarget(call->Target)) {
                continue;
            }
            const auto effect = analysis::contracts::GuestHelperEffectCatalog::Analyze(*call);
            const std::string_view destination = RegisterAccess::GetRegisterBaseName(call->Destination);
            // A write of cr, xer, ctr or lr is allowed only when that register is the call's own
            // destination, compared ignoring case. For example, a helper whose result goes to cr
            // may write cr.
            const auto writesOther = [&](bool writes, std::string_view name) {
                return writes && !EqualsOrdinalIgnoreCase(destination, name);
            };
            // Any GPR or FPR access, a whole-context helper, or any read of cr, xer, ctr or lr
            // disqualifies the call. Writes disqualify only through writesOther.
            if (effect.GprReadMask != 0 || effect.GprWriteMask != 0 || effect.FprReadMask != 0 ||
                effect.FprWriteMask != 0 || LeafRegisterCacheEligibility::IsWholeContextHelper(call->Target) ||
                effect.CrReadMask != 0 || effect.ReadsXer || effect.ReadsCtr || effect.ReadsLr ||
                writesOther(effect.CrWriteMask != 0, "cr") || writesOther(effect.WritesXer, "xer") ||
                writesOther(effect.WritesCtr, "ctr") || writesOther(effect.WritesLr, "lr")) {
                return call;
            }
        }
    }
    return nullptr;
}

}  // namespace

bool StateFreeLeafVariant::UsesImplicitRegisterHelpers(const ir::IrFunction& function) {
    return FirstImplicitRegisterHelper(function) != nullptr;
}

bool StateFreeLeafVariant::KeepsContextForm(const ir::IrFunction& function) {
    // The context form is also kept when ReturnCheckRecords::ChecksLeaving holds for the function,
    // even if no helper reaches registers in the context.
    return UsesImplicitRegisterHelpers(function) || lifting::ReturnCheckRecords::ChecksLeaving(function);
}

void StateFreeLeafVariant::RequireNoImplicitRegisterHelpers(const ir::IrFunction& function, std::uint32_t address) {
    // The error names the first such helper in block and instruction order.
    if (const ir::IrCall* call = FirstImplicitRegisterHelper(function)) {
        throw InvalidOperationError("State-free ABI at " + Hex8Of(address) + " calls " + call->Target +
                                    ", which reaches registers the variant keeps in locals.");
    }
}

// Expects `openBrace` to index the '{' that opens the body. It returns the index of the '}' that
// brings the depth back to zero: in "{ a{} }" starting at 0, that is index 6.
std::size_t StateFreeLeafVariant::FindFunctionCloseBrace(std::string_view text, std::size_t openBrace,
                                                         std::string_view symbol) {
    std::int64_t depth = 0;
    for (std::size_t i = openBrace; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}') {
            if (--depth == 0) return i;
        }
    }
    throw InvalidOperationError("Found unterminated body for " + std::string(symbol) + ".");
}

std::string StateFreeLeafVariant::ExtractFunctionBody(std::string_view text, std::string_view symbol) {
    const std::size_t head = text.find(TranslationUnitLayout::FunctionDefinitionSignature(symbol));
    if (head == std::string_view::npos) {
        throw InvalidOperationError("Could not find ordinary body for " + std::string(symbol) + ".");
    }
    const std::size_t open = text.find('{', head);
    if (open == std::string_view::npos) {
        throw InvalidOperationError("Could not find opening brace for " + std::string(symbol) + ".");
    }
    const std::size_t close = FindFunctionCloseBrace(text, open, symbol);
    // The returned text includes both the opening and the closing brace.
    return std::string(text.substr(open, close - open + 1));
}

std::string StateFreeLeafVariant::ReplaceFunctionBody(std::string_view text, std::string_view symbol,
                                                      std::string_view body) {
    const std::size_t head = text.find(TranslationUnitLayout::FunctionDefinitionSignature(symbol));
    if (head == std::string_view::npos) {
        throw InvalidOperationError("Could not find cached body for " + std::string(symbol) + ".");
    }
    const std::size_t open = text.find('{', head);
    if (open == std::string_view::npos) {
        throw InvalidOperationError("Could not find cached opening brace for " + std::string(symbol) + ".");
    }
    const std::size_t close = FindFunctionCloseBrace(text, open, symbol);
    // The replaced span runs from '{' through '}' inclusive, so `body` must carry its own braces.
    std::string result(text.substr(0, open));
    result.append(body).append(text.substr(close + 1));
    return result;
}

// Replaces each complete "if (ZulStateFreeAbiEnabled(...)) { native } else { fallback }" with the
// native block's inner text. The indentation before "if" stays, and the inserted text starts right
// after the then-block's '{'. The fallback branch calls through ctx, which the variant must not
// keep.
std::string StateFreeLeafVariant::RemoveStateFreeDirectCallFallbacks(std::string_view original) {
    std::string body(original);
    constexpr std::string_view Guard = "if (ZulStateFreeAbiEnabled(";
    std::size_t position = 0;
    while (true) {
        const std::size_t start = body.find(Guard, position);
        if (start == std::string::npos) break;
        // The availability condition written by StateFreeCallSites contains no braces, so the
        // first '{' after the guard opens the then-block.
        const std::size_t thenOpen = body.find('{', start);
        if (thenOpen == std::string::npos) break;
        std::size_t thenClose = std::string::npos;
        std::int64_t depth = 0;
        for (std::size_t i = thenOpen; i < body.size(); ++i) {
            if (body[i] == '{') ++depth;
            if (body[i] == '}' && --depth == 0) {
                thenClose = i;
                break;
            }
        }
        // An unmatched brace stops the scan, leaving the rest of the text unchanged.
        if (thenClose == std::string::npos) break;
        std::size_t next = thenClose + 1;
        while (next < body.size() && IsWhiteSpace(static_cast<unsigned char>(body[next]))) ++next;
        std::size_t elseOpen = std::string::npos;
        if (body.compare(next, 4, "else") == 0) {
            std::size_t after = next + 4;
            while (after < body.size() && IsWhiteSpace(static_cast<unsigned char>(body[after]))) ++after;
            if (after < body.size() && body[after] == '{') elseOpen = after;
        }
        // A guard with no else block is left in place, and the scan resumes after its then-block.
        if (elseOpen == std::string::npos) {
            position = thenClose + 1;
            continue;
        }
        std::size_t elseClose = std::string::npos;
        depth = 0;
        for (std::size_t i = elseOpen; i < body.size(); ++i) {
            if (body[i] == '{') ++depth;
            if (body[i] == '}' && --depth == 0) {
                elseClose = i;
                break;
            }
        }
        if (elseClose == std::string::npos) break;
        const std::string native = body.substr(thenOpen + 1, thenClose - thenOpen - 1);
        body.replace(start, elseClose + 1 - start, native);
        // The scan resumes after the inserted text, so already-spliced text is not searched again
        // from its start.
        position = start + native.size();
    }
    return body;
}

std::set<std::string> StateFreeLeafVariant::CollectStateFreeCachedDeclarations(std::string_view body) {
    std::set<std::string> names;
    // Collects the names of cached locals declared as uint32_t or PPC_FPR, so the return
    // expression can tell which outputs live in a local.
    for (const Regex* pattern : {&Rules().CachedUint32Declaration, &Rules().CachedFprDeclaration}) {
        for (const RegexMatch& match : pattern->Matches(body)) names.insert(match.Group(1).ValueString());
    }
    return names;
}

std::string StateFreeLeafVariant::StateFreeReturnExpression(std::uint32_t address, const GuestAbiContract& contract,
                                                            std::string_view body) {
    const std::set<std::string> declared = CollectStateFreeCachedDeclarations(body);
    const auto inputs = StateFreeAbi::Inputs(contract);
    const auto outputs = StateFreeAbi::Outputs(contract);
    const bool structure = outputs.size() > 2;
    std::vector<std::string> values;
    for (const StateFreeSlot& output : outputs) {
        // Only GPRs, FPRs, cr, xer and ctr can have cached_ locals. lr, fpscr, GQRs and HIDs are
        // always returned from their native_ parameter.
        const bool cacheable = output.Kind == StateFreeSlotKind::Gpr || output.Kind == StateFreeSlotKind::Fpr ||
                               output.Kind == StateFreeSlotKind::Cr || output.Kind == StateFreeSlotKind::Xer ||
                               output.Kind == StateFreeSlotKind::Ctr;
        const std::string cached = "cached_" + output.Name();
        std::string value;
        if (cacheable && declared.contains(cached)) {
            value = cached;
        } else {
            value = "native_" + output.Name();
            bool isParameter = false;
            for (const StateFreeSlot& input : inputs) isParameter = isParameter || input == output;
            // Returning a name the variant never declares would be uncompilable text.
            if (!isParameter) {
                throw InvalidOperationError("State-free ABI at " + Hex8Of(address) + " returns " + value +
                                            ", which the variant does not declare.");
            }
        }
        // A single or paired result travels as uint64_t: an FPR gives its raw bits, and any other
        // register is widened. Structure members keep their own types, with an FPR as a whole
        // PPC_FPR.
        if (!structure) {
            value = output.Kind == StateFreeSlotKind::Fpr ? value + ".raw" : "static_cast<uint64_t>(" + value + ")";
        }
        values.push_back(std::move(value));
    }
    // Example: outputs r3, with cached_r3 declared, and f1, an input without a local, give "return
    // { static_cast<uint64_t>(cached_r3), native_f1.raw };".
    if (values.size() == 1) return "return " + values[0] + ";";
    std::string text = "return { ";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text.append(", ");
        text.append(values[i]);
    }
    return text + " };";
}

std::string StateFreeLeafVariant::AppendStateFreeLeafVariant(std::string_view text, std::string_view symbol,
                                                             std::string_view stateFreeSymbol, std::uint32_t address,
                                                             const GuestAbiContract& contract, bool entryVariant,
                                                             const std::optional<GuestAbiContract>& callerContract,
                                                             translation::GuestStateFreeEmissionFacts& facts) {
    const Patterns& rules = Rules();
    const std::string where = Hex8Of(address);
    // 1. A full synchronisation fence needs the whole context.
    if (contract.HasFullSynchronizationFence()) {
        throw InvalidOperationError("State-free ABI at " + where + " crosses a full-context boundary.");
    }
    // 2. The ordinary definition's body.
    const std::size_t head = text.find(TranslationUnitLayout::FunctionDefinitionSignature(symbol));
    if (head == std::string_view::npos) {
        throw InvalidOperationError("State-free ABI could not find the leaf body for " + where + ".");
    }
    const std::size_t open = text.find('{', head);
    if (open == std::string_view::npos) {
        throw InvalidOperationError("State-free ABI found no body for " + where + ".");
    }
    // The same depth count as FindFunctionCloseBrace, but with an error message that names the
    // address.
    std::size_t close = std::string_view::npos;
    std::int64_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) {
            close = i;
            break;
        }
    }
    if (close == std::string_view::npos) {
        throw InvalidOperationError("State-free ABI found an unterminated body for " + where + ".");
    }
    // 3. Guarded state-free calls keep their native branch.
    std::string body = RemoveStateFreeDirectCallFallbacks(text.substr(open + 1, close - open - 1));

    // 4. The quantisation registers the body reads become inputs.
    std::set<std::string> gqrIndices;
    // Each pattern runs only when its literal occurs in the body. The GQR numbers from both
    // patterns are merged as strings.
    for (const auto& [literal, pattern] :
         {std::pair{"ctx->gqr[", &rules.GqrIndex}, std::pair{"PPC_Psq", &rules.PsqInlineGqrIndex}}) {
        if (!Contains(body, literal)) continue;
        for (const RegexMatch& match : pattern->Matches(body)) gqrIndices.insert(match.Group(1).ValueString());
    }
    GuestAbiContract variant = contract;
    // Only GQRs 0 to 7 enter the 8-bit mask. A captured index such as "8" adds nothing.
    for (int k = 0; k < 8; ++k) {
        if (gqrIndices.contains(std::to_string(k))) {
            variant.GqrReadBeforeWriteMask = static_cast<std::uint8_t>(variant.GqrReadBeforeWriteMask | (1u << k));
        }
    }
    // Example: if the body reads gqr2 but the callers' contract lacks it, the variant gains a
    // uint32_t parameter, the two signatures differ, and the definition is refused instead of
    // mismatching its declarations.
    if (callerContract && Signature(address, variant) != Signature(address, *callerContract)) {
        throw InvalidOperationError("State-free ABI at " + where + " defines " + std::string(stateFreeSymbol) + " as " +
                                    Signature(address, variant) + " but its callers declare " +
                                    Signature(address, *callerContract) + ".");
    }

    // 5. The cache's write-backs.
    ReplaceWhere(body, "cached_r", rules.CachedGprFlush, "");
    // The special-register pattern's names share only the "cached_" start, so that is the literal
    // tested.
    ReplaceWhere(body, "cached_", rules.CachedSpecialFlush, "");
    ReplaceWhere(body, "cached_f", rules.CachedFprFlush, "");

    // 6, 7. Registers: inputs come from the parameters, the other locals start empty.
    const auto registers = [&body](std::string_view cachedPrefix, std::string_view contextPrefix,
                                   std::string_view nativePrefix, std::string_view type, std::uint32_t inputMask) {
        // If the body names neither the cached locals nor the context slots, there is nothing to
        // rewrite for this register class.
        const bool cachedSeen = Contains(body, cachedPrefix);
        const bool contextSeen = Contains(body, contextPrefix);
        if (!cachedSeen && !contextSeen) return;
        // Every rewrite below contains a context slot, so only the registers whose slot the body
        // names have anything to rewrite: one walk over the body finds them, instead of a search
        // per register. No rewrite of one register makes or removes another's slot.
        const std::uint32_t named = NamedContextSlots(body, contextPrefix);
        for (int n = 0; n < 32; ++n) {
            if (((named >> n) & 1u) == 0) continue;
            const std::string number = std::to_string(n);
            const std::string place = std::string(contextPrefix) + number + "]";
            const std::string cached = std::string(cachedPrefix) + number;
            // Removes the flush lines for register n that the regex pass left behind, such as a
            // second flush line in a row. The closing "]" in place keeps "ctx->gpr[1]" from
            // matching "ctx->gpr[10]".
            if (cachedSeen && contextSeen) ReplaceIn(body, place + " = " + cached + ";", "");
            if (((inputMask >> n) & 1u) != 0 && contextSeen) {
                // For an input, every slot use becomes the parameter. This includes the cached
                // load, so "uint32_t cached_r3 = ctx->gpr[3];" becomes "uint32_t cached_r3 =
                // native_r3;".
                ReplaceIn(body, place, std::string(nativePrefix) + number);
            } else if (cachedSeen && contextSeen) {
                // A register that is not an input starts value-initialised: "PPC_FPR cached_f2 =
                // ctx->fpr[2];" becomes "PPC_FPR cached_f2{};".
                ReplaceIn(body, std::string(type) + " " + cached + " = " + place + ";",
                          std::string(type) + " " + cached + "{};");
            }
        }
    };
    registers("cached_r", "ctx->gpr[", "native_r", "uint32_t", variant.GprReadBeforeWriteMask);
    // FPRs also take the possibly written registers as inputs, as Inputs does, so that every FPR
    // whose slot is an input reads its parameter.
    registers("cached_f", "ctx->fpr[", "native_f", "PPC_FPR", variant.FprReadBeforeWriteMask | variant.FprPossibleWriteMask);

    // 8. Special registers.
    for (const std::string_view flush :
         {"ctx->cr = cached_cr;", "ctx->xer = cached_xer;", "ctx->ctr = cached_ctr;", "ctx->lr = cached_lr;"}) {
        // Removes every remaining special-register flush, including the consecutive ones the regex
        // pass skipped.
        ReplaceIn(body, flush, "");
    }
    const auto inputs = StateFreeAbi::Inputs(variant);
    const auto isInput = [&inputs](StateFreeSlotKind kind, int index = 0) {
        for (const StateFreeSlot& slot : inputs) {
            if (slot.Kind == kind && slot.Index == index) return true;
        }
        return false;
    };
    // Replacing ctx->cr also rewrites the load "uint32_t cached_cr = ctx->cr;" into a copy of the
    // parameter. This is why step 10 only handles registers that are not inputs.
    if (isInput(StateFreeSlotKind::Cr)) ReplaceIn(body, "ctx->cr", "native_cr");
    if (isInput(StateFreeSlotKind::Xer)) ReplaceIn(body, "ctx->xer", "native_xer");
    if (isInput(StateFreeSlotKind::Ctr)) ReplaceIn(body, "ctx->ctr", "native_ctr");
    if (isInput(StateFreeSlotKind::Lr)) {
        ReplaceIn(body, "ctx->lr", "native_lr");
    } else {
        // When lr is not an input, lines storing into ctx->lr are dropped. Any remaining read of
        // ctx->lr is reported by step 12.
        ReplaceWhere(body, "ctx->lr", rules.LrStore, "");
    }
    if (isInput(StateFreeSlotKind::Fpscr)) ReplaceIn(body, "ctx->fpscr", "native_fpscr");
    for (int k = 0; k < 8; ++k) {
        if (!isInput(StateFreeSlotKind::Gqr, k)) continue;
        const std::string native = "native_gqr" + std::to_string(k);
        ReplaceIn(body, "ctx->gqr[" + std::to_string(k) + "]", native);
        // The GQR slot can appear with or without the "u" suffix, and both spellings are replaced.
        ReplaceIn(body, "ctx->gqr[" + std::to_string(k) + "u]", native);
    }
    // Only hid0 to hid2 are rewritten.
    for (int k = 0; k < 3; ++k) {
        if (isInput(StateFreeSlotKind::Hid, k)) {
            ReplaceIn(body, "ctx->hid" + std::to_string(k), "native_hid" + std::to_string(k));
        }
    }

    // 9. Paired-single accesses take the quantisation register by value.
    PsqStateReplacement(body, rules.PsqLoadInline, "PPC_PsqLInline<", "PPC_PsqLStateInline", "false");
    PsqStateReplacement(body, rules.PsqLoadStackInline, "PPC_PsqLStackInline<", "PPC_PsqLStateInline", "true");
    PsqStateReplacement(body, rules.PsqStoreInline, "PPC_PsqStInline<", "PPC_PsqStStateInline", "false");
    PsqStateReplacement(body, rules.PsqStoreStackInline, "PPC_PsqStStackInline<", "PPC_PsqStStateInline", "true");
    PsqStateReplacement(body, rules.PsqLoadResolvedInline, "PPC_PsqLResolvedInline<", "PPC_PsqLResolvedStateInline",
                        "");
    PsqStateReplacement(body, rules.PsqStoreResolvedInline, "PPC_PsqStResolvedInline<",
                        "PPC_PsqStResolvedStateInline", "");
    // The known-quantisation forms keep their name and template arguments and receive nullptr
    // where ctx was passed.
    ReplaceWhere(body, "Known", rules.PsqKnownInline, "$1(nullptr, ");

    // 10. Special-register locals that are not inputs start at zero.
    if (!isInput(StateFreeSlotKind::Cr)) ReplaceIn(body, "uint32_t cached_cr = ctx->cr;", "uint32_t cached_cr = 0;");
    if (!isInput(StateFreeSlotKind::Xer)) {
        ReplaceIn(body, "uint32_t cached_xer = ctx->xer;", "uint32_t cached_xer = 0;");
    }
    if (!isInput(StateFreeSlotKind::Ctr)) {
        ReplaceIn(body, "uint32_t cached_ctr = ctx->ctr;", "uint32_t cached_ctr = 0;");
    }

    // 11. Every return hands back the outputs.
    if (StateFreeAbi::HasOutputs(variant)) {
        // The return expression is computed from the rewritten body, so it sees the cached locals
        // that survive there.
        const std::string result = StateFreeReturnExpression(address, variant, body);
        body = rules.ReturnStatement.Replace(body, [&result](const RegexMatch&) { return result; });
        // A final return is appended unless the body already has a braced return. A single-output
        // result is never braced, so with one output it is always appended, which covers a body
        // that falls off its end.
        if (!rules.ReturnBraced.IsMatch(body)) {
            body.append(LineEnd).append("    ").append(result).append(LineEnd);
        }
    }

    // 12. Nothing may still reach the context.
    if (Contains(body, "ctx") && rules.ContextIdentifier.IsMatch(body)) {
        std::string lines;
        std::size_t start = 0;
        // The condition `start <= size` also visits a last line that has no line end. Each
        // offending line is trimmed and joined with " | ".
        while (start <= body.size()) {
            std::size_t end = body.find('\n', start);
            if (end == std::string::npos) end = body.size();
            std::string_view line = std::string_view(body).substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (rules.ContextIdentifier.IsMatch(line)) {
                if (!lines.empty()) lines.append(" | ");
                lines.append(TrimView(line));
            }
            start = end + 1;
        }
        throw InvalidOperationError("State-free ABI at " + where + " retained CpuContext access: " + lines);
    }
    std::string definition(LineEnd);
    // AppendResultDeclaration writes nothing for fewer than three outputs.
    StateFreeAbi::AppendResultDeclaration(definition, address, variant);
    AppendLine(definition, StateFreeAbi::DefinitionHead(address, stateFreeSymbol, variant, entryVariant));
    AppendLine(definition, "{");
    definition.append(body);
    // Ensures the closing brace starts on its own line, even when the body's text does not end
    // with one.
    if (body.empty() || body.back() != '\n') definition.append(LineEnd);
    AppendLine(definition, "}");
    AppendLine(definition, StateFreeAbi::AbiLine(address, stateFreeSymbol, variant));

    // 13. Right after the ordinary definition's closing brace.
    std::string result(text.substr(0, close + 1));
    result.append(definition).append(text.substr(close + 1));
    // `facts` is assigned only here, after every check that can throw, so a failed call leaves it
    // untouched.
    facts = translation::GuestStateFreeEmissionFacts{address, std::string(stateFreeSymbol), variant,
                                                     variant.GprReadBeforeWriteMask};
    return result;
}

}  // namespace kavrel::core::codegen
