/*
 * Rewrites one function's emitted text so that its body becomes a non-inlined template
 * "<symbol>_gqr_impl" over one Boolean, followed by a dispatcher with the original signature that
 * tests every guard and calls the true or false instantiation. CanVersionGuardedGqrFunction
 * decides from the IR whether this is worth doing. ApplyGuardedGqrFunctionVersioning splits the
 * text into lines and moves through a state machine: before the head, between head and "{", inside
 * the body, and after it. Inside the body, ScanLine and LexState cut each line into code and
 * non-code spans, so that guard names are replaced and braces counted only in code.
 */
#include "core/codegen/GqrFunctionVersioning.h"

#include <cstddef>
#include <optional>
#include <set>

#include "core/codegen/EmissionText.h"
#include "core/codegen/GqrEmission.h"
#include "core/codegen/TranslationUnitLayout.h"
#include "core/translation/GqrConstantPropagation.h"

namespace kavrel::core::codegen {

namespace {

// Functions with fewer guarded accesses than this keep their plain form, because the dispatcher
// would cost more than it saves.
constexpr int MinimumGuardedAccesses = 3;

// Where a line of C++ stands after the previous lines: inside a block comment, a raw string, or an
// ordinary literal or line comment continued by a final backslash.
struct LexState {
    // LineComment and Literal carry over to the next line only when the line ends in a backslash;
    // BlockComment and RawString carry over until their terminator is found.
    enum class Mode { Code, BlockComment, LineComment, Literal, RawString };
    Mode Current = Mode::Code;
    // The character that opened the current Literal, either ' or ".
    char Quote = 0;
    std::string RawEnd;  // ")" + delimiter + "\"" of the open raw string
};

// A half-open range [Begin, End) of one line. Code is false for comment and literal text.
struct Span {
    std::size_t Begin = 0;
    std::size_t End = 0;
    bool Code = false;
};

bool IsIdentifierChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A quote inside a number ("1'000") separates digits: the token it is part of starts with a digit.
bool IsDigitSeparator(std::string_view line, std::size_t quote) noexcept {
    // Walks back over identifier characters, dots and quotes. In "1'000" the quote at 1 reaches
    // start 0, which is a digit, so it is a separator. In "x = 'a'" the quote at 4 has a space
    // before it, so start stays 4 and it is a literal.
    std::size_t start = quote;
    while (start > 0 && (IsIdentifierChar(line[start - 1]) || line[start - 1] == '.' || line[start - 1] == '\'')) {
        --start;
    }
    return start < quote && line[start] >= '0' && line[start] <= '9';
}

// A '"' at `quote` opens a raw string when the identifier right before it is R, u8R, uR, UR or LR.
bool OpensRawString(std::string_view line, std::size_t quote) noexcept {
    // "FOOR\"" gives the prefix "FOOR", which is not in the list, so it is not a raw string.
    if (quote == 0 || line[quote - 1] != 'R') return false;
    std::size_t start = quote - 1;
    while (start > 0 && IsIdentifierChar(line[start - 1])) --start;
    const std::string_view prefix = line.substr(start, quote - start);
    return prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
}

// The line cut into code and non-code (literal, comment) spans; `state` carries what stays open.
std::vector<Span> ScanLine(std::string_view line, LexState& state) {
    using Mode = LexState::Mode;
    std::vector<Span> spans;
    std::size_t start = 0;
    std::size_t i = 0;
    // Each close emits the gap since the previous one and moves start forward, so the spans cover
    // the line in order with no holes.
    const auto close = [&](std::size_t end, bool code) {
        if (end > start) spans.push_back({start, end, code});
        start = end;
    };
    while (i < line.size()) {
        const char c = line[i];
        switch (state.Current) {
            case Mode::Code:
                if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                    close(i, true);
                    state.Current = Mode::LineComment;
                    // The rest of the line is comment; the final close below records it as
                    // non-code because Current is then LineComment.
                    i = line.size();
                } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
                    close(i, true);
                    state.Current = Mode::BlockComment;
                    i += 2;
                } else if (c == '"' && OpensRawString(line, i)) {
                    const std::size_t open = line.find('(', i + 1);
                    close(i, true);
                    if (open == std::string_view::npos) {
                        // Not a well-formed raw string; take the rest of the line as literal text.
                        i = line.size();
                        close(i, false);
                    } else {
                        state.Current = Mode::RawString;
                        // For R"ab(x)ab" the delimiter is "ab" and RawEnd is ")ab\"".
                        state.RawEnd = ")" + std::string(line.substr(i + 1, open - i - 1)) + "\"";
                        i = open + 1;
                    }
                } else if ((c == '"' || c == '\'') && !(c == '\'' && IsDigitSeparator(line, i))) {
                    close(i, true);
                    state.Current = Mode::Literal;
                    state.Quote = c;
                    ++i;
                } else {
                    ++i;
                }
                break;
            case Mode::BlockComment: {
                const std::size_t end = line.find("*/", i);
                if (end == std::string_view::npos) {
                    // The comment runs past this line; the final close marks the remainder as
                    // non-code.
                    i = line.size();
                } else {
                    i = end + 2;
                    close(i, false);
                    state.Current = Mode::Code;
                }
                break;
            }
            case Mode::LineComment:
                i = line.size();
                break;
            case Mode::Literal:
                if (c == '\\') {
                    i += 2;
                } else if (c == state.Quote) {
                    ++i;
                    close(i, false);
                    state.Current = Mode::Code;
                } else {
                    ++i;
                }
                break;
            case Mode::RawString: {
                const std::size_t end = line.find(state.RawEnd, i);
                if (end == std::string_view::npos) {
                    i = line.size();
                } else {
                    i = end + state.RawEnd.size();
                    close(i, false);
                    state.Current = Mode::Code;
                }
                break;
            }
        }
    }
    // The tail span takes its kind from the state at the end of the line, so an open comment or
    // literal stays non-code.
    close(line.size(), state.Current == Mode::Code);
    // A line comment or an ordinary literal ends with its line unless a backslash splices the next.
    const bool spliced = !line.empty() && line.back() == '\\';
    if ((state.Current == Mode::LineComment || state.Current == Mode::Literal) && !spliced) {
        state.Current = Mode::Code;
    }
    return spans;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    // Searching resumes after the inserted text, so a replacement that contains `from` is not
    // matched again.
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Code spans are joined directly, so comments and literals cannot add braces or guard
// declarations.
std::string Code(std::string_view line, const std::vector<Span>& spans) {
    std::string code;
    for (const Span& span : spans) {
        if (span.Code) code.append(line.substr(span.Begin, span.End - span.Begin));
    }
    return code;
}

int BraceBalance(std::string_view code) noexcept {
    int balance = 0;
    for (const char c : code) {
        if (c == '{') ++balance;
        if (c == '}') --balance;
    }
    return balance;
}

// Index 2 gives "ctx->gqr[2u] == " followed by HexLiteral of the value.
std::string GuardTest(const GqrEntryGuard& guard) {
    return "ctx->gqr[" + std::to_string(guard.Index) + "u] == " + HexLiteral(guard.Value);
}

}  // namespace

bool GqrFunctionVersioning::CanVersionGuardedGqrFunction(const ir::IrFunction& function,
                                                         const std::vector<GqrEntryGuard>& guards) {
    if (guards.empty()) return false;
    std::set<std::uint32_t> indices;
    for (const GqrEntryGuard& guard : guards) {
        // A second guard on the same index cannot hold together with the first, so no dispatcher
        // test could pass.
        if (!indices.insert(guard.Index).second) return false;
    }
    int guarded = 0;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
                const int index = translation::GqrConstantPropagation::GqrIndex(assign->Destination);
                // An assignment to a guarded GQR inside the body would make its value at entry
                // stale after that point.
                if (index >= 0 && indices.contains(static_cast<std::uint32_t>(index))) return false;
            } else if (const auto* load = ir::IrGetIf<ir::IrResolvedPsqLoad>(instruction)) {
                if (load->GuardKnownGqr && load->KnownGqr) ++guarded;
            } else if (const auto* store = ir::IrGetIf<ir::IrResolvedPsqStore>(instruction)) {
                if (store->GuardKnownGqr && store->KnownGqr) ++guarded;
            } else if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
                if (GqrEmission::TryGetGuardedGqr(*call)) ++guarded;
            }
        }
    }
    return guarded >= MinimumGuardedAccesses;
}

std::string GqrFunctionVersioning::ApplyGuardedGqrFunctionVersioning(std::string_view text, std::string_view symbol,
                                                                     const std::vector<GqrEntryGuard>& guards) {
    const std::string signature = TranslationUnitLayout::FunctionDefinitionSignature(symbol);
    const std::string impl = std::string(symbol) + "_gqr_impl";
    std::vector<std::string> guardNames;
    std::vector<std::string> guardDeclarations;
    for (const GqrEntryGuard& guard : guards) {
        guardNames.push_back(GqrEmission::GqrEntryGuardName(guard.Index, guard.Value));
        // A code line holding one of these prefixes is dropped, because the template parameter
        // takes the place of the guard variable.
        guardDeclarations.push_back("const bool " + guardNames.back() + " =");
    }

    // Lines after normalising "\r\n" to "\n"; the piece after the last break is a line too.
    std::vector<std::string_view> lines;
    // One pass: replacing in place would move the rest of the text for every line.
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '\r' directly before '\n' is dropped; a lone '\r' is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalised.push_back(text[i]);
    }
    // A text ending in "\n" gives a final empty line, which is emitted too.
    for (std::size_t start = 0;;) {
        const std::size_t end = normalised.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(std::string_view(normalised).substr(start));
            break;
        }
        lines.push_back(std::string_view(normalised).substr(start, end - start));
        start = end + 1;
    }

    enum class State { Outside, AfterHead, Inside, Done };
    State state = State::Outside;
    LexState lex;
    int depth = 0;
    std::string result;
    result.reserve(text.size() + 512);
    for (const std::string_view line : lines) {
        switch (state) {
            case State::Outside:
                // The head must match exactly. It is replaced by the template header, and the
                // original signature comes back later on the dispatcher.
                if (line == signature) {
                    AppendLine(result, "template <bool ", ProfileParameter, ">");
                    AppendLine(result, "ZUL_PPC_NO_INLINE static void ", impl, "(CpuContext* ZUL_RESTRICT ctx)");
                    state = State::AfterHead;
                } else {
                    AppendLine(result, line);
                }
                break;
            case State::AfterHead:
                AppendLine(result, line);
                // The body must open with "{" alone on a line. Lex state is reset so that nothing
                // open before the body leaks into it.
                if (line == "{") {
                    state = State::Inside;
                    depth = 1;
                    lex = LexState{};
                }
                break;
            case State::Inside: {
                const std::vector<Span> spans = ScanLine(line, lex);
                const std::string code = Code(line, spans);
                bool declaration = false;
                for (const std::string& declarationText : guardDeclarations) {
                    declaration = declaration || code.find(declarationText) != std::string::npos;
                }
                if (declaration) break;
                std::string rewritten;
                for (const Span& span : spans) {
                    std::string piece(line.substr(span.Begin, span.End - span.Begin));
                    if (span.Code) {
                        // Substitution runs first, so a test such as "if (<guard name>)" becomes
                        // "if (gqr_entry_profile)" and the next line then turns it into if
                        // constexpr.
                        for (const std::string& name : guardNames) ReplaceAll(piece, name, ProfileParameter);
                        ReplaceAll(piece, "if (gqr_entry_profile)", "if constexpr (gqr_entry_profile)");
                    }
                    rewritten += piece;
                }
                AppendLine(result, rewritten);
                // Depth is updated after the line is written, so the closing "}" stays with the
                // template body.
                depth += BraceBalance(code);
                if (depth <= 0) {
                    std::string test;
                    // Two guards give "ctx->gqr[1u] == ... && ctx->gqr[3u] == ..."; the true
                    // instantiation runs only when every assumption holds.
                    for (const GqrEntryGuard& guard : guards) {
                        if (!test.empty()) test += " && ";
                        test += GuardTest(guard);
                    }
                    AppendLine(result);
                    AppendLine(result, signature);
                    AppendLine(result, "{");
                    AppendLine(result, "    if (", test, ")");
                    AppendLine(result, "        ", impl, "<true>(ctx);");
                    AppendLine(result, "    else");
                    AppendLine(result, "        ", impl, "<false>(ctx);");
                    AppendLine(result, "}");
                    state = State::Done;
                }
                break;
            }
            case State::Done:
                AppendLine(result, line);
                break;
        }
    }
    // If the head is never found, or the body never closes, the original text is returned instead
    // of a partial rewrite.
    return state == State::Done ? result : std::string(text);
}

}  // namespace kavrel::core::codegen
