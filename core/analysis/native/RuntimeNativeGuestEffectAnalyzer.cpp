#include "core/analysis/native/RuntimeNativeGuestEffectAnalyzer.h"

#include "core/analysis/native/NativeConstantExpression.h"
#include "core/analysis/native/NativeMacros.h"
#include "core/analysis/native/NativeSourceParsing.h"
#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativePatterns.h"
#include "core/ir/GuestTargetParser.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

namespace kavrel::core::analysis::native {

namespace {

using Flags = contracts::GuestCallBoundaryFlags;

constexpr RegexOptions kInvariant = RegexOptions::CultureInvariant;

const Regex& OverridePattern() {
    static const Regex regex(RuntimeNativePatterns::OverrideSignature, RegexOptions::Singleline | kInvariant);
    return regex;
}

const Regex& RegistrationPattern() {
    static const Regex regex(RuntimeNativePatterns::NativeRegistration, kInvariant);
    return regex;
}

const Regex& FatalStubPattern() {
    static const Regex regex(RuntimeNativePatterns::FatalStub, kInvariant);
    return regex;
}

const Regex& FollowableContextParameterPattern() {
    static const Regex regex(RuntimeNativePatterns::FollowableContextParameter, kInvariant);
    return regex;
}

const Regex& ContextTypePattern() {
    static const Regex regex(RuntimeNativePatterns::ContextType, kInvariant);
    return regex;
}

// How a parameter list hands over the CPU context.
struct ContextParameter {
    // Some parameter mentions the context type.
    bool Present = false;
    // Every context parameter is a plain named pointer (or unnamed, so the body cannot use it).
    bool Followable = true;
    // The name to follow through the body, when there is one.
    std::optional<std::string> Name;
    // It points to a const context: no register can be bound to a non-const reference through it.
    bool Const = false;
};

ContextParameter FindContextParameter(std::string_view parameters) {
    static const Regex unnamedPointer(R"(^\s*(?:const\s+)?CpuContext\s*\*\s*$)", kInvariant);
    ContextParameter result;
    for (const std::string_view parameter : NativeSourceParsing::SplitArguments(parameters)) {
        if (!ContextTypePattern().IsMatch(parameter)) {
            continue;
        }
        result.Present = true;
        const RegexMatch match = FollowableContextParameterPattern().Match(parameter);
        const std::string_view name = match.Success() ? match.Group("name").Value() : std::string_view();
        if (!name.empty() && name != "const" && name != "volatile" && !name.starts_with("__") && !result.Name) {
            result.Name = std::string(name);
            result.Const = TrimView(parameter).starts_with("const");
        } else if (!unnamedPointer.IsMatch(parameter)) {
            // A reference, a qualifier, a second context: beyond what the body scan follows.
            result.Followable = false;
        }
    }
    return result;
}

const Regex& VoidReturnPattern() {
    static const Regex regex(RuntimeNativePatterns::VoidReturn, kInvariant);
    return regex;
}


struct BoundaryWords {
    Regex Words;
    Flags Implied;
};

const std::array<BoundaryWords, 5>& BoundaryWordLists() {
    static const std::array<BoundaryWords, 5> lists{{
        {Regex(RuntimeNativePatterns::ContextWords, kInvariant), Flags::FullSynchronizationFence},
        {Regex(RuntimeNativePatterns::RunningContextWords, kInvariant), Flags::FullSynchronizationFence},
        {Regex(RuntimeNativePatterns::ReentryWords, kInvariant), Flags::FullSynchronizationFence | Flags::GuestReentry},
        {Regex(RuntimeNativePatterns::SchedulerWords, kInvariant),
         Flags::FullSynchronizationFence | Flags::SchedulerYield},
        {Regex(RuntimeNativePatterns::ThreadSwitchWords, kInvariant),
         Flags::FullSynchronizationFence | Flags::GuestThreadSwitch},
    }};
    return lists;
}

// Index of the last non-blank character before `position`, or npos.
std::size_t PreviousNonBlank(std::string_view text, std::size_t position) {
    while (position > 0) {
        --position;
        if (!IsBlankChar(text[position])) {
            return position;
        }
    }
    return std::string_view::npos;
}

std::size_t SkipBlanks(std::string_view text, std::size_t position) {
    while (position < text.size() && IsBlankChar(text[position])) {
        ++position;
    }
    return position;
}

// The `length` characters at `at` are not part of a longer identifier.
bool IsWordAt(std::string_view text, std::size_t at, std::size_t length) {
    const std::size_t end = at + length;
    return (at == 0 || !IsIdentifierChar(text[at - 1])) && (end == text.size() || !IsIdentifierChar(text[end]));
}

// The word stands in the text as a whole identifier.
bool HasWord(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (IsWordAt(text, at, word.size())) return true;
    }
    return false;
}

// Start of the identifier that ends at `last` (inclusive).
std::size_t IdentifierStart(std::string_view text, std::size_t last) {
    std::size_t start = last;
    while (start > 0 && IsIdentifierChar(text[start - 1])) {
        --start;
    }
    return start;
}

// Position of the bracket closing the one at `open`, or npos. Used to step over an index or a
// call argument list in a member chain.
std::size_t FindClosing(std::string_view text, std::size_t open, char openChar, char closeChar) {
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == openChar) {
            ++depth;
        } else if (text[i] == closeChar) {
            if (depth == 1) {
                return i;
            }
            --depth;
        }
    }
    return std::string_view::npos;
}

// Where each bracket of a body closes and which bracket encloses each position, found in one pass,
// so that every access of a long body is placed without reading the body again. Parentheses,
// square brackets and braces count alike ("<" and ">" are operators as often as brackets).
class BodyShape {
public:
    // `valueTypes`: names the source sees declared as aliases of value types (see ValueTypeNames).
    explicit BodyShape(std::string_view body, const std::set<std::string, std::less<>>* valueTypes = nullptr)
        : closing_(body.size(), std::string_view::npos), enclosing_(body.size(), std::string_view::npos),
          valueTypes_(valueTypes) {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < body.size(); ++i) {
            enclosing_[i] = open.empty() ? std::string_view::npos : open.back();
            const char c = body[i];
            if (c == '(' || c == '[' || c == '{') {
                open.push_back(i);
            } else if ((c == ')' || c == ']' || c == '}') && !open.empty()) {
                closing_[open.back()] = i;
                open.pop_back();
            }
            // A lambda's introducer: "]" then its parameters or its body.
            if (c == ']') {
                std::size_t next = i + 1;
                while (next < body.size() && IsBlankChar(body[next])) ++next;
                const std::string_view rest = body.substr(next);
                hasLambda_ = hasLambda_ || rest.starts_with("(") || rest.starts_with("{") ||
                             rest.starts_with("mutable") || rest.starts_with("->");
            }
        }
    }

    // The body may hold a lambda, whose return can hand out a reference.
    bool HasLambda() const { return hasLambda_; }

    // The bracket closing the one at `open`, or npos.
    std::size_t Closing(std::size_t open) const {
        return open < closing_.size() ? closing_[open] : std::string_view::npos;
    }

    // The innermost bracket open at `position` (for a closing bracket: the one it closes), or npos.
    std::size_t Enclosing(std::size_t position) const {
        return position < enclosing_.size() ? enclosing_[position] : std::string_view::npos;
    }

    // The names the source declares as aliases of value types (typedef uint32_t u32;), or null.
    const std::set<std::string, std::less<>>* ValueTypes() const { return valueTypes_; }

    // Code the body may meet declares operators: an operand of an operator (but the left one of a
    // plain "=", which no class can take) may be bound to a reference of the port's code.
    void Operators(bool declared) { operators_ = declared; }
    bool Operators() const { return operators_; }

    // Whether the function `callee` takes its argument number `argument` of `arguments` by value,
    // as the one definition of the name in the file shows (false when unknown).
    using ValueParameterLookup = std::function<bool(std::string_view callee, std::size_t argument, std::size_t arguments)>;
    void TakesByValue(ValueParameterLookup lookup) { takesByValue_ = std::move(lookup); }
    bool TakesByValue(std::string_view callee, std::size_t argument, std::size_t arguments) const {
        return takesByValue_ && takesByValue_(callee, argument, arguments);
    }

private:
    std::vector<std::size_t> closing_;
    std::vector<std::size_t> enclosing_;
    bool hasLambda_ = false;
    bool operators_ = false;
    const std::set<std::string, std::less<>>* valueTypes_ = nullptr;
    ValueParameterLookup takesByValue_;
};

using Access = RuntimeNativeGuestEffectAnalyzer::Access;

// How deep an access is followed out through the expressions around it.
constexpr int kMaxEnclosingDepth = 64;

Access ReadAccess() { return {true, false, false}; }
Access ReadWriteAccess() { return {true, true, false}; }
Access EscapingAccess() { return {true, true, true}; }

// An "=" at `i` that assigns (not part of ==, !=, <=, >= or a compound assignment).
bool IsAssignmentAt(std::string_view body, std::size_t i) {
    if (body[i] != '=' || (i + 1 < body.size() && body[i + 1] == '=')) return false;
    return i == 0 || std::string_view("=!<>+-*/%&|^").find(body[i - 1]) == std::string_view::npos;
}

// The word (identifier or keyword) that ends at `last` (inclusive).
std::string_view WordEndingAt(std::string_view text, std::size_t last) {
    const std::size_t start = IdentifierStart(text, last);
    return text.substr(start, last + 1 - start);
}

// The last word of a parameter, its name when it has one ("uint32_t v" gives "v"); empty when
// it holds none.
std::string_view LastWord(std::string_view parameter) {
    std::size_t last = parameter.size();
    while (last > 0 && !IsIdentifierChar(parameter[last - 1])) --last;
    return last == 0 ? std::string_view() : WordEndingAt(parameter, last - 1);
}

// "&", "&&" or their alternative tokens "bitand" and "and" end at `position` (inclusive).
bool IsReferenceTokenAt(std::string_view body, std::size_t position) {
    if (position == std::string_view::npos) return false;
    if (body[position] == '&') return true;
    if (!IsIdentifierChar(body[position])) return false;
    const std::string_view word = WordEndingAt(body, position);
    return word == "bitand" || word == "and";
}

// "& name" or "&& name" ends right before `position`: a reference being declared.
bool DeclaresReferenceBefore(std::string_view body, std::size_t position) {
    const std::size_t nameEnd = PreviousNonBlank(body, position);
    if (nameEnd == std::string_view::npos || !IsIdentifierChar(body[nameEnd])) return false;
    const std::size_t nameStart = IdentifierStart(body, nameEnd);
    if (!IsIdentifierStartChar(body[nameStart])) return false;
    return IsReferenceTokenAt(body, PreviousNonBlank(body, nameStart));
}

// Words that start a statement or an operand, never end a type.
bool IsStatementWord(std::string_view word) {
    static constexpr std::string_view words[] = {"return", "co_return", "co_yield", "co_await", "throw", "case",
                                                 "else",   "do",        "goto",     "new",      "delete", "sizeof"};
    for (const std::string_view w : words) {
        if (word == w) return true;
    }
    return false;
}

// What a value copied out of a register (`X = ctx->gpr[3];`) lands in.
enum class CopyTarget {
    // A variable of a value type, a register, a member: the register is only read.
    Value,
    // A reference declared to it: it may be written anywhere later.
    Reference,
    // A type the scan cannot tell (an alias, a class such as std::reference_wrapper that binds
    // to its initialiser, decltype(auto)): like a call's parameter, it may keep a reference.
    Unknown,
};

// A type as written in a declaration: a reference (& or && anywhere), a value (built-in arithmetic
// types, the fixed-width integer types, PPC_FPR, pointers, and the value aliases the source sees),
// or unknown. `autoIsValue`: the declaration is initialised by the register itself, so `auto`
// deduces its value type (an earlier `auto` variable may hold anything).
CopyTarget JudgeType(std::string_view type, const std::set<std::string, std::less<>>* aliases, bool autoIsValue) {
    static constexpr std::string_view qualifiers[] = {"const",  "volatile", "static", "constexpr", "constinit",
                                                      "thread_local", "register", "inline", "extern", "mutable"};
    static constexpr std::string_view values[] = {
        "signed",   "unsigned", "short",    "long",     "int",       "char",      "char8_t",  "char16_t",
        "char32_t", "wchar_t",  "bool",     "float",    "double",    "uint8_t",   "uint16_t", "uint32_t",
        "uint64_t", "int8_t",   "int16_t",  "int32_t",  "int64_t",   "uintptr_t", "intptr_t", "size_t",
        "ptrdiff_t", "PPC_FPR"};
    bool pointer = false;
    bool unknown = false;
    bool any = false;
    for (std::size_t i = 0; i < type.size();) {
        const char c = type[i];
        if (c == '&') return CopyTarget::Reference;
        if (IsBlankChar(c)) {
            ++i;
            continue;
        }
        if (c == '*') {
            pointer = true;
            ++i;
            continue;
        }
        if (c == ':' && i + 1 < type.size() && type[i + 1] == ':') {
            i += 2;
            continue;
        }
        if (!IsIdentifierStartChar(c)) {
            // Template arguments, decltype(...), an array bound: not a type the scan can tell.
            unknown = true;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < type.size() && IsIdentifierChar(type[end])) ++end;
        const std::string_view word = type.substr(i, end - i);
        i = end;
        if (word == "and" || word == "bitand") return CopyTarget::Reference;
        if (std::find(std::begin(qualifiers), std::end(qualifiers), word) != std::end(qualifiers)) continue;
        // std::uint32_t and ::uint32_t name the same types.
        if (word == "std" && type.substr(SkipBlanks(type, i)).starts_with("::")) continue;
        any = true;
        const bool value = std::find(std::begin(values), std::end(values), word) != std::end(values) ||
                           (aliases != nullptr && aliases->contains(word)) || (autoIsValue && word == "auto");
        unknown = unknown || !value;
    }
    if (pointer) return CopyTarget::Value;
    return any && !unknown ? CopyTarget::Value : CopyTarget::Unknown;
}

// Start of the type written before a declared name, the type's last character at `last`: names,
// "::", "*", "&", template arguments and decltype(...). npos when nothing there can be a type.
std::size_t TypeStart(std::string_view body, const BodyShape& shape, std::size_t last) {
    std::size_t start = std::string_view::npos;
    std::size_t i = last;
    while (i != std::string_view::npos) {
        const char c = body[i];
        if (IsBlankChar(c)) {
            i = i == 0 ? std::string_view::npos : i - 1;
            continue;
        }
        std::size_t from = std::string_view::npos;
        if (IsIdentifierChar(c)) {
            from = IdentifierStart(body, i);
            const std::string_view word = body.substr(from, i + 1 - from);
            if (IsStatementWord(word) || !IsIdentifierStartChar(body[from])) break;
        } else if (c == '*' || c == '&') {
            from = i;
        } else if (c == ':' && i > 0 && body[i - 1] == ':') {
            from = i - 1;
        } else if (c == '>') {
            // Template arguments: back to the "<" that opens them.
            int depth = 0;
            for (std::size_t j = i + 1; j-- > 0;) {
                if (body[j] == '>') ++depth;
                if (body[j] == '<' && --depth == 0) {
                    from = j;
                    break;
                }
            }
            if (from == std::string_view::npos) break;
        } else if (c == ')') {
            // decltype(...) and its kin.
            const std::size_t open = shape.Enclosing(i);
            const std::size_t word = open == std::string_view::npos ? open : PreviousNonBlank(body, open);
            if (word == std::string_view::npos || !IsIdentifierChar(body[word])) break;
            const std::string_view name = WordEndingAt(body, word);
            if (name != "decltype" && name != "typeof" && name != "__typeof__") break;
            from = IdentifierStart(body, word);
        } else {
            break;
        }
        start = from;
        i = from == 0 ? std::string_view::npos : from - 1;
    }
    return start;
}

// The types the body declares `name` with, judged together: unknown when any of them is (a
// variable assigned from a register later may be a class that binds to it), else a value.
CopyTarget JudgeDeclaredName(std::string_view body, const BodyShape& shape, std::string_view name) {
    for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
        if (!IsWordAt(body, at, name.size())) continue;
        const std::size_t before = PreviousNonBlank(body, at);
        if (before == std::string_view::npos) continue;
        const char c = body[before];
        if (!IsIdentifierChar(c) && c != '>' && c != '*' && c != '&' && c != ')') continue;
        if (c == '>' && before > 0 && body[before - 1] == '-') continue;
        const std::size_t start = TypeStart(body, shape, before);
        if (start == std::string_view::npos) continue;
        if (JudgeType(body.substr(start, before + 1 - start), shape.ValueTypes(), false) == CopyTarget::Unknown) {
            return CopyTarget::Unknown;
        }
    }
    return CopyTarget::Value;
}

// What the assignment or initialisation "=" at `eq` copies into.
CopyTarget CopyTargetAt(std::string_view body, const BodyShape& shape, std::size_t eq) {
    std::size_t last = PreviousNonBlank(body, eq);
    if (last == std::string_view::npos) return CopyTarget::Value;
    bool parenthesised = false;
    if (body[last] == ')') {
        // A parenthesised declarator, "T& (name) = ...", or a name in parentheses.
        const std::size_t open = shape.Enclosing(last);
        if (open == std::string_view::npos) return CopyTarget::Value;
        std::size_t first = SkipBlanks(body, open + 1);
        while (first < last && (body[first] == '&' || body[first] == '*' || IsBlankChar(body[first]))) {
            if (body[first] == '&') return CopyTarget::Reference;
            ++first;
        }
        last = PreviousNonBlank(body, last);
        if (last == std::string_view::npos || last < first || !IsIdentifierChar(body[last]) ||
            IdentifierStart(body, last) != first) {
            return CopyTarget::Value;
        }
        parenthesised = true;
        eq = open;
    }
    // Anything but a name (a subscript, a dereference) is a register, an element or a pointee as
    // the code names them; a member (". name", "-> name", ":: name") is taken as one too.
    if (!IsIdentifierChar(body[last])) return CopyTarget::Value;
    const std::size_t nameStart = IdentifierStart(body, last);
    if (!IsIdentifierStartChar(body[nameStart])) return CopyTarget::Value;
    const std::string_view name = body.substr(nameStart, last + 1 - nameStart);
    const std::size_t before = PreviousNonBlank(body, parenthesised ? eq : nameStart);
    if (before == std::string_view::npos) return JudgeDeclaredName(body, shape, name);
    if (IsReferenceTokenAt(body, before)) return CopyTarget::Reference;
    const char c = body[before];
    if (c == '.' || (c == '>' && before > 0 && body[before - 1] == '-') || (c == ':' && before > 0 && body[before - 1] == ':')) {
        return CopyTarget::Value;
    }
    if (IsIdentifierChar(c) || c == '>' || c == '*' || c == ')') {
        if (IsIdentifierChar(c) && IsStatementWord(WordEndingAt(body, before))) {
            return JudgeDeclaredName(body, shape, name);
        }
        const std::size_t start = TypeStart(body, shape, before);
        if (start != std::string_view::npos) return JudgeType(body.substr(start, before + 1 - start), shape.ValueTypes(), true);
        return JudgeDeclaredName(body, shape, name);
    }
    if (c == ',') {
        // A later declarator of a declaration ("T a = 0, b = ctx->gpr[3]"), or the comma operator.
        std::size_t j = before;
        while (j > 0) {
            --j;
            const char d = body[j];
            if (d == ')' || d == ']' || d == '}') {
                const std::size_t open = shape.Enclosing(j);
                if (open == std::string_view::npos) break;
                j = open;
                continue;
            }
            if (d == ';' || d == '{' || d == '(' || d == '[') {
                ++j;
                break;
            }
        }
        // The statement's first name and what stands before it: "T first" declares.
        std::size_t k = SkipBlanks(body, j);
        std::size_t firstName = std::string_view::npos;
        while (k < before) {
            const char d = body[k];
            if (d == '=' || d == ',' || d == '(' || d == '{' || d == '[' || d == ';') break;
            if (IsIdentifierStartChar(d)) {
                firstName = k;
                while (k < before && IsIdentifierChar(body[k])) ++k;
                continue;
            }
            ++k;
        }
        if (firstName != std::string_view::npos) {
            const std::size_t typeLast = PreviousNonBlank(body, firstName);
            if (typeLast != std::string_view::npos && typeLast >= j) {
                if (IsReferenceTokenAt(body, typeLast)) return CopyTarget::Reference;
                const std::size_t start = TypeStart(body, shape, typeLast);
                if (start != std::string_view::npos && start >= j) {
                    // The type the declaration starts with (an "&" of its first declarator counts
                    // too: the declarators are not told apart).
                    return JudgeType(body.substr(start, typeLast + 1 - start), shape.ValueTypes(), true);
                }
            }
        }
    }
    // An assignment to a variable declared earlier (or not in the body: a parameter, a global).
    return JudgeDeclaredName(body, shape, name);
}

// The names that `using N = T;` and `typedef T N;` declare as aliases of value types in the texts
// (a name declared twice counts only when every declaration is of a value type).
std::set<std::string, std::less<>> ValueTypeNames(std::span<const std::string_view> texts) {
    static const Regex usingPattern(R"(\busing\s+(?<name>[A-Za-z_][A-Za-z0-9_]*)\s*=\s*(?<type>[^;{}()]*);)", kInvariant);
    static const Regex typedefPattern(R"(\btypedef\s+(?<type>[^;{}()]*?)\b(?<name>[A-Za-z_][A-Za-z0-9_]*)\s*;)",
                                      kInvariant);
    std::vector<std::pair<std::string, std::string>> declarations;
    for (const std::string_view text : texts) {
        for (const Regex* pattern : {&usingPattern, &typedefPattern}) {
            for (const RegexMatch& match : pattern->Matches(text)) {
                declarations.emplace_back(match.Group("name").ValueString(), match.Group("type").ValueString());
            }
        }
    }
    // An alias may name an earlier one: repeated until nothing is added.
    std::set<std::string, std::less<>> names;
    for (bool added = true; added;) {
        added = false;
        std::set<std::string, std::less<>> rejected;
        for (const auto& [name, type] : declarations) {
            if (JudgeType(type, &names, false) != CopyTarget::Value) rejected.insert(name);
        }
        for (const auto& [name, type] : declarations) {
            if (!rejected.contains(name) && names.insert(name).second) added = true;
        }
    }
    return names;
}

enum class OpenerKind {
    // A parenthesised expression: its value is what it holds.
    Grouping,
    // A condition or an operand that is never written (if, while, sizeof, ...).
    Condition,
    // The arguments of a call or a cast: one may be bound to a non-const reference.
    Call,
    // The same behind a template's ">" (a cast such as const_cast<uint32_t&>).
    TemplateCall,
};

OpenerKind KindOfParenthesis(std::string_view body, std::size_t open) {
    static constexpr std::string_view conditions[] = {
        "if", "while", "switch", "for", "sizeof", "alignof", "alignas", "decltype", "noexcept", "typeid",
        "static_assert", "catch", "requires", "__alignof__", "__typeof__", "typeof"};
    static constexpr std::string_view operators[] = {
        "return", "throw", "case", "co_return", "co_yield", "co_await", "and", "or", "not", "xor", "bitand",
        "bitor", "compl", "not_eq", "and_eq", "or_eq", "xor_eq", "new", "delete", "else", "do"};
    const std::size_t previous = PreviousNonBlank(body, open);
    if (previous == std::string_view::npos) return OpenerKind::Grouping;
    const char c = body[previous];
    if (IsIdentifierChar(c)) {
        const std::size_t start = IdentifierStart(body, previous);
        const std::string_view word = body.substr(start, previous + 1 - start);
        for (const std::string_view condition : conditions) {
            if (word == condition) return OpenerKind::Condition;
        }
        for (const std::string_view op : operators) {
            if (word == op) return OpenerKind::Grouping;
        }
        return IsIdentifierStartChar(body[start]) ? OpenerKind::Call : OpenerKind::Grouping;
    }
    if (c == '>') return OpenerKind::TemplateCall;
    // "Next{}(...)" calls a functor made in place.
    if (c == ']' || c == ')' || c == '}') return OpenerKind::Call;
    return OpenerKind::Grouping;
}

// The text before `position` ends in an operator that takes the access as its right operand (an
// assignment "=" aside, whose left side the copy rules judge).
bool OperatorBefore(std::string_view body, std::size_t previous) {
    if (previous == std::string_view::npos) return false;
    const char c = body[previous];
    if (IsIdentifierChar(c)) {
        static constexpr std::string_view words[] = {"and", "or", "not", "xor", "bitand", "bitor", "compl",
                                                     "not_eq", "and_eq", "or_eq", "xor_eq"};
        const std::string_view word = WordEndingAt(body, previous);
        return std::find(std::begin(words), std::end(words), word) != std::end(words);
    }
    if (c == '=') return !IsAssignmentAt(body, previous);
    return std::string_view("+-*/%^&|~!<>,[").find(c) != std::string_view::npos;
}

// The text at `next` starts an operator that takes the access as its left operand.
bool OperatorAfter(std::string_view rest) {
    if (rest.empty()) return false;
    if (IsIdentifierStartChar(rest.front())) {
        for (const std::string_view word : {"and", "or", "xor", "bitand", "bitor", "not_eq"}) {
            if (rest.starts_with(word) && (rest.size() == word.size() || !IsIdentifierChar(rest[word.size()]))) return true;
        }
        return false;
    }
    return std::string_view("+-*/%^&|<>!=").find(rest.front()) != std::string_view::npos;
}

// Where the expression from `position` on ends: at the first ";", "," or closing bracket outside
// brackets (the end of the text when there is none); npos when a bracket in it does not close.
std::size_t ExpressionEnd(std::string_view body, const BodyShape& shape, std::size_t position) {
    while (position < body.size()) {
        const char c = body[position];
        if (c == '(' || c == '[' || c == '{') {
            const std::size_t close = shape.Closing(position);
            if (close == std::string_view::npos) return std::string_view::npos;
            position = close + 1;
            continue;
        }
        if (c == ';' || c == ',' || c == ')' || c == ']' || c == '}') break;
        ++position;
    }
    return position;
}

// The assignment that starts at `start`, its right side from `rhs` on, is a statement of its own,
// a clause of a for or the condition of an if, a while or a switch: its value, an lvalue naming
// the register, is dropped or only tested. Anywhere else (an operand, an argument, "&(...)", a
// reference bound to it) the register may be reached through it.
bool AssignmentValueDropped(std::string_view body, const BodyShape& shape, std::size_t start, std::size_t rhs) {
    std::size_t end = ExpressionEnd(body, shape, rhs);
    if (end == std::string_view::npos) return false;
    for (int depth = 0; depth < kMaxEnclosingDepth; ++depth) {
        const char delimiter = end < body.size() ? body[end] : '\0';
        const std::size_t previous = PreviousNonBlank(body, start);
        const auto forParenthesis = [&](std::size_t open) {
            if (open == std::string_view::npos || body[open] != '(') return false;
            const std::size_t word = PreviousNonBlank(body, open);
            return word != std::string_view::npos && IsIdentifierChar(body[word]) && WordEndingAt(body, word) == "for";
        };
        const bool closesFor = delimiter == ')' && forParenthesis(shape.Enclosing(end));
        const bool statementEnd = delimiter == ';' || closesFor || (delimiter == ',' && !shape.Operators());
        bool statementStart = previous == std::string_view::npos;
        if (!statementStart) {
            const char p = body[previous];
            if (p == ';' || p == '{' || p == '}') {
                statementStart = true;
            } else if (p == ')') {
                const std::size_t open = shape.Enclosing(previous);
                statementStart = open != std::string_view::npos && KindOfParenthesis(body, open) == OpenerKind::Condition;
            } else if (IsIdentifierChar(p)) {
                const std::string_view word = WordEndingAt(body, previous);
                statementStart = word == "else" || word == "do";
            } else if (p == ':' && (previous == 0 || body[previous - 1] != ':')) {
                // A label or a case, or the third operand of a conditional, whose value is then
                // the conditional's: the whole conditional is judged instead.
                std::size_t conditional = std::string_view::npos;
                for (std::size_t j = previous; j-- > 0;) {
                    const char d = body[j];
                    if (d == ')' || d == ']') {
                        const std::size_t open = shape.Enclosing(j);
                        if (open == std::string_view::npos) break;
                        j = open;
                        continue;
                    }
                    if (d == ';' || d == '{' || d == '}') break;
                    if (d == '?') {
                        conditional = j;
                        break;
                    }
                }
                if (conditional == std::string_view::npos) {
                    statementStart = true;
                } else {
                    // Back to where the conditional's condition starts.
                    std::size_t j = conditional;
                    while (j > 0) {
                        const char d = body[j - 1];
                        if (d == ')' || d == ']') {
                            const std::size_t open = shape.Enclosing(j - 1);
                            if (open == std::string_view::npos) return false;
                            j = open;
                            continue;
                        }
                        if (std::string_view(";,({[}=?:").find(d) != std::string_view::npos) break;
                        if (IsIdentifierChar(d)) {
                            const std::string_view word = WordEndingAt(body, j - 1);
                            if (word == "return" || word == "co_return" || word == "throw") return false;
                            j = IdentifierStart(body, j - 1);
                            continue;
                        }
                        --j;
                    }
                    start = j;
                    continue;
                }
            } else if (p == '(') {
                const OpenerKind kind = KindOfParenthesis(body, previous);
                if (forParenthesis(previous)) {
                    statementStart = true;
                } else if (kind == OpenerKind::Condition) {
                    // The condition of an if, a while or a switch: its value is only tested.
                    return delimiter == ')' && shape.Closing(previous) == end;
                } else if (kind == OpenerKind::Grouping && delimiter == ')' && shape.Closing(previous) == end) {
                    // "(assignment)": what stands around the parentheses decides.
                    start = previous;
                    end = SkipBlanks(body, end + 1);
                    const char after = end < body.size() ? body[end] : '\0';
                    if (std::string_view(";,)]}").find(after) == std::string_view::npos || after == '\0') return false;
                    continue;
                }
            }
        }
        return statementStart && statementEnd;
    }
    return false;
}

Access ClassifyAccessIn(std::string_view body, const BodyShape& shape, std::size_t start, std::size_t end,
                        bool constContext, int depth);

// A value conversion: the type a cast or a functional conversion names is a value type (not a
// pointer, not a reference), so what it converts is only read.
bool IsValueConversionType(std::string_view type, const std::set<std::string, std::less<>>* valueTypes) {
    return type.find('*') == std::string_view::npos && type.find('&') == std::string_view::npos &&
           JudgeType(type, valueTypes, false) == CopyTarget::Value;
}

// Which argument of the call opened at `opener` holds `position`, and how many it has.
std::pair<std::size_t, std::size_t> ArgumentAt(std::string_view body, const BodyShape& shape, std::size_t opener,
                                               std::size_t position) {
    const std::size_t close = shape.Closing(opener);
    std::size_t index = 0;
    std::size_t count = 1;
    for (std::size_t i = opener + 1; i < close && i < body.size(); ++i) {
        const char c = body[i];
        if (c == '(' || c == '[' || c == '{') {
            const std::size_t inner = shape.Closing(i);
            if (inner == std::string_view::npos) break;
            i = inner;
            continue;
        }
        if (c != ',') continue;
        ++count;
        if (i < position) ++index;
    }
    return {index, count};
}

// An access that is the whole argument `start` of the call or cast opened at `opener`: a
// parameter of reference or pointer type may reach any register from it (its neighbours too), so
// only a condition, a value cast (static_cast or std::bit_cast to a value type), a functional
// conversion to one (uint32_t(...)), a builtin of the compiler's or a function of the file whose
// one definition takes that argument by value reads it and no more.
Access CallArgumentUse(std::string_view body, const BodyShape& shape, std::size_t opener, OpenerKind kind,
                       std::size_t start) {
    if (kind == OpenerKind::Condition) return ReadAccess();
    const std::size_t before = PreviousNonBlank(body, opener);
    if (before == std::string_view::npos) return EscapingAccess();
    if (kind == OpenerKind::TemplateCall) {
        int depth = 0;
        for (std::size_t j = before + 1; j-- > 0;) {
            if (body[j] == '>') ++depth;
            if (body[j] == '<' && --depth == 0) {
                const std::size_t word = PreviousNonBlank(body, j);
                if (word == std::string_view::npos || !IsIdentifierChar(body[word])) break;
                const std::string_view name = WordEndingAt(body, word);
                if ((name == "static_cast" || name == "bit_cast") &&
                    IsValueConversionType(body.substr(j + 1, before - j - 1), shape.ValueTypes())) {
                    return ReadAccess();
                }
                break;
            }
        }
        return EscapingAccess();
    }
    if (kind == OpenerKind::Call && IsIdentifierChar(body[before])) {
        const std::string_view callee = WordEndingAt(body, before);
        if (IsValueConversionType(callee, shape.ValueTypes())) return ReadAccess();
        // The compiler's builtins take their operands by value (__builtin_popcount), but for the
        // ones that take an object (__builtin_addressof, the va_list ones).
        if (callee.starts_with("__builtin_") && callee != "__builtin_addressof" && !callee.starts_with("__builtin_va_")) {
            return ReadAccess();
        }
        // A plain name: not a member, not qualified.
        const std::size_t qualifier = PreviousNonBlank(body, before + 1 - callee.size());
        const bool plain = qualifier == std::string_view::npos ||
                           (body[qualifier] != '.' && body[qualifier] != ':' &&
                            !(body[qualifier] == '>' && qualifier > 0 && body[qualifier - 1] == '-'));
        const auto [argument, arguments] = ArgumentAt(body, shape, opener, start);
        if (plain && IsIdentifierStartChar(callee.front()) && shape.TakesByValue(callee, argument, arguments)) {
            return ReadAccess();
        }
    }
    return EscapingAccess();
}

// The access [start, ...) is an operand of the conditional operator, whose value may be that
// operand as an lvalue: the conditional is followed out to where its value goes.
Access ConditionalOperandUse(std::string_view body, const BodyShape& shape, std::size_t start, bool constContext,
                             int depth) {
    const std::size_t opener = shape.Enclosing(start);
    if (opener != std::string_view::npos && body[opener] == '[') return shape.Operators() ? EscapingAccess() : ReadAccess();
    if (opener != std::string_view::npos && body[opener] == '(') {
        const OpenerKind kind = KindOfParenthesis(body, opener);
        if (kind != OpenerKind::Grouping) return CallArgumentUse(body, shape, opener, kind, start);
        const std::size_t close = shape.Closing(opener);
        if (close == std::string_view::npos) return ReadAccess();
        return ClassifyAccessIn(body, shape, opener, close + 1, constContext, depth + 1);
    }
    // In a block or a braced list: where the conditional ends tells which.
    const std::size_t i = ExpressionEnd(body, shape, start);
    // An element of a braced list may initialise a reference member.
    if (opener != std::string_view::npos && i < body.size() && (body[i] == ',' || body[i] == '}')) {
        return EscapingAccess();
    }
    // A statement: a reference declared from the conditional ("auto& r = c ? a : b;") is either
    // operand, and so is what a lambda returns from it.
    std::size_t statement = 0;
    for (std::size_t j = start; j > 0;) {
        --j;
        const char c = body[j];
        if (c == ')' || c == ']') {
            const std::size_t open = shape.Enclosing(j);
            if (open == std::string_view::npos) break;
            j = open;
            continue;
        }
        if (c == ';' || c == '{' || c == '}' || c == '(' || c == '[' || c == ',') {
            statement = j + 1;
            break;
        }
        if (IsAssignmentAt(body, j)) {
            switch (CopyTargetAt(body, shape, j)) {
                case CopyTarget::Reference: return EscapingAccess();
                case CopyTarget::Unknown: return EscapingAccess();
                case CopyTarget::Value: return ReadAccess();
            }
        }
    }
    const std::size_t first = SkipBlanks(body, statement);
    if (shape.HasLambda() && first < body.size() && IsIdentifierStartChar(body[first])) {
        std::size_t last = first;
        while (last + 1 < body.size() && IsIdentifierChar(body[last + 1])) ++last;
        const std::string_view word = body.substr(first, last + 1 - first);
        if (word == "return" || word == "co_return") return EscapingAccess();
    }
    return ReadAccess();
}

// The access [start, ...) ends where its enclosing bracket or list element ends (the next text is
// ")", "," or "}"): what the enclosing expression does with it decides.
Access EnclosedUse(std::string_view body, const BodyShape& shape, std::size_t start, std::size_t next,
                   bool constContext, int depth) {
    const std::size_t opener = shape.Enclosing(start);
    // An index, or an operand of the comma operator: built in, they only read; a class's
    // operator[] or operator, takes a reference.
    const Access builtIn = shape.Operators() ? EscapingAccess() : ReadAccess();
    if (opener == std::string_view::npos || body[opener] == '[') return builtIn;
    // An element of a braced list may initialise a reference member.
    if (body[opener] == '{') return EscapingAccess();
    const OpenerKind kind = KindOfParenthesis(body, opener);
    if (kind != OpenerKind::Grouping) return CallArgumentUse(body, shape, opener, kind, start);
    // An operand of the comma operator other than the last: its value is dropped.
    if (body[next] != ')' || shape.Closing(opener) != next) return builtIn;
    return ClassifyAccessIn(body, shape, opener, next + 1, constContext, depth + 1);
}

// How the access body[start, end) is used, judged from the text around it.
Access ClassifyAccessIn(std::string_view body, const BodyShape& shape, std::size_t start, std::size_t end,
                        bool constContext, int depth) {
    Access access;
    // What a copy of the whole access ("x = ctx->gpr[3];") lands in, when it is one.
    std::optional<CopyTarget> copiedInto;

    // What stands before the access: taking its address or binding a reference to it lets the
    // register change where we cannot see it; so may a prefix increment or decrement, an lvalue,
    // unless the statement drops its value (judged below, past the member chain).
    const std::size_t previous = PreviousNonBlank(body, start);
    std::size_t prefix = std::string_view::npos;
    if (previous != std::string_view::npos) {
        const char c = body[previous];
        const char beforeC = previous > 0 ? body[previous - 1] : '\0';
        const bool wordAmpersand = IsIdentifierChar(c) && WordEndingAt(body, previous) == "bitand";
        if ((c == '+' && beforeC == '+') || (c == '-' && beforeC == '-')) {
            prefix = previous - 1;
        } else if ((c == '&' && beforeC != '&') || wordAmpersand) {
            // Unary "&" (or "bitand") unless an operand ends right before it ("mask & ctx->gpr[3]").
            const std::size_t operand =
                PreviousNonBlank(body, wordAmpersand ? IdentifierStart(body, previous) : previous);
            bool binary = false;
            if (operand != std::string_view::npos) {
                const char o = body[operand];
                if (o == ')' || o == ']') {
                    binary = true;
                } else if (IsIdentifierChar(o)) {
                    const std::string_view word = WordEndingAt(body, operand);
                    binary = word != "return" && word != "co_return" && word != "co_yield" && word != "throw" &&
                             word != "case";
                }
            }
            access.Escapes = !binary;
        } else if (c == '=' && IsAssignmentAt(body, previous)) {
            // "T& name = ctx->..." binds a reference; so may a type the scan cannot tell.
            copiedInto = CopyTargetAt(body, shape, previous);
            access.Escapes = copiedInto == CopyTarget::Reference;
        } else if (c == '>' && beforeC == '>') {
            // The right operand of ">>": an input stream binds a reference to it (std::cin >> ctx->gpr[3]).
            return EscapingAccess();
        } else if (c == ')') {
            // A C-style cast "(T)ctx->...": to a value type it reads the register, to anything
            // else (a reference, a pointer, a type the scan cannot tell) it may reach any register.
            // "if (c) ctx->..." and its kin are statements, no casts.
            const std::size_t opener = shape.Enclosing(previous);
            if (opener != std::string_view::npos && body[opener] == '(' &&
                KindOfParenthesis(body, opener) == OpenerKind::Grouping) {
                const std::string_view type = TrimView(body.substr(opener + 1, previous - opener - 1));
                return type == "void" || IsValueConversionType(type, shape.ValueTypes()) ? ReadAccess() : EscapingAccess();
            }
        } else if (c == '{' || c == '(') {
            // "T& name{ctx->...}" and "T& name(ctx->...)" bind one too.
            access.Escapes = DeclaresReferenceBefore(body, previous);
        } else if (IsIdentifierChar(c) && shape.HasLambda()) {
            // A lambda returning a reference hands the register out to whoever calls it.
            const std::string_view word = WordEndingAt(body, previous);
            if (word == "return" || word == "co_return") return EscapingAccess();
        }
    }
    if (access.Escapes) {
        return EscapingAccess();
    }

    // Step over the rest of a member chain the pattern stopped before ("ctx->fpr[1].ps[1]"): an
    // assignment to such a part changes only part of the register, which is a read and a write.
    std::size_t position = end;
    bool chained = false;
    while (true) {
        const std::size_t next = SkipBlanks(body, position);
        if (next < body.size() && body[next] == '[') {
            const std::size_t close = shape.Closing(next);
            if (close == std::string_view::npos) {
                break;
            }
            position = close + 1;
            chained = true;
            continue;
        }
        std::size_t member = std::string_view::npos;
        if (next < body.size() && body[next] == '.') {
            member = next + 1;
        } else if (body.substr(next).starts_with("->")) {
            member = next + 2;
        }
        if (member == std::string_view::npos) {
            break;
        }
        member = SkipBlanks(body, member);
        if (member >= body.size() || !IsIdentifierStartChar(body[member])) {
            break;
        }
        while (member < body.size() && IsIdentifierChar(body[member])) {
            ++member;
        }
        position = member;
        chained = true;
    }

    const std::size_t next = SkipBlanks(body, position);
    const std::string_view rest = body.substr(next);
    if (prefix != std::string_view::npos) {
        if (shape.Operators() || !AssignmentValueDropped(body, shape, prefix, next)) return EscapingAccess();
        return ReadWriteAccess();
    }
    static constexpr std::array<std::string_view, 12> compound{"<<=", ">>=", "*=", "+=", "-=", "/=",
                                                               "%=",  "|=",  "&=", "^=", "++", "--"};
    // A compound assignment may be a class's operator taking the register by reference; an
    // assignment's value is the register itself, an lvalue, unless the statement drops it. The
    // postfix "++" and "--" give a value, no lvalue.
    for (const std::string_view op : compound) {
        if (rest.starts_with(op)) {
            if (op == "++" || op == "--") return ReadWriteAccess();
            if (shape.Operators() || !AssignmentValueDropped(body, shape, start, next + op.size())) return EscapingAccess();
            return ReadWriteAccess();
        }
    }
    // The same operators spelled as words.
    for (const std::string_view op : {"and_eq", "or_eq", "xor_eq"}) {
        if (rest.starts_with(op) && (rest.size() == op.size() || !IsIdentifierChar(rest[op.size()]))) {
            if (shape.Operators() || !AssignmentValueDropped(body, shape, start, next + op.size())) return EscapingAccess();
            return ReadWriteAccess();
        }
    }
    if (rest.starts_with("(")) {
        // A member function called on the register is handed its address.
        return EscapingAccess();
    }
    if (rest.starts_with("=") && !rest.starts_with("==")) {
        if (!AssignmentValueDropped(body, shape, start, next + 1)) return EscapingAccess();
        access.Write = true;
        access.Read = chained;
        return access;
    }

    // Not taken by an operator at once: the access may still be an lvalue operand of something
    // around it (a parenthesised expression, the conditional operator, a call, a braced list),
    // which is followed out.
    if (depth >= kMaxEnclosingDepth) {
        return EscapingAccess();
    }
    const char following = rest.empty() ? '\0' : rest.front();
    // The whole value copied into something that may keep a reference to it.
    if (copiedInto == CopyTarget::Unknown && (following == '\0' || following == ';' || following == ',' ||
                                             following == ')' || following == '}')) {
        return EscapingAccess();
    }
    const bool beforeColon = following == ':' && !rest.starts_with("::");
    const bool afterConditional =
        previous != std::string_view::npos &&
        (body[previous] == '?' || (body[previous] == ':' && (previous == 0 || body[previous - 1] != ':')));
    if (beforeColon || (afterConditional && std::string_view(");,]}").find(following) != std::string_view::npos) ||
        (afterConditional && following == '\0')) {
        return ConditionalOperandUse(body, shape, start, constContext, depth);
    }
    if (following == ')' || following == ',' || following == '}') {
        return EnclosedUse(body, shape, start, next, constContext, depth);
    }
    // An operand of an operator the port's code may declare for its class (W{} + ctx->gpr[30]).
    if (shape.Operators() && (OperatorBefore(body, previous) || OperatorAfter(rest))) return EscapingAccess();
    return ReadAccess();
}

// The contract two different definitions of one native function allow together. Only the
// members a native contract can carry take part.
contracts::GuestAbiContract MergeAlternativeContracts(const contracts::GuestAbiContract& a,
                                                      const contracts::GuestAbiContract& b) {
    contracts::GuestAbiContract merged;
    merged.GprReadBeforeWriteMask = a.GprReadBeforeWriteMask | b.GprReadBeforeWriteMask;
    merged.GprPossibleWriteMask = a.GprPossibleWriteMask | b.GprPossibleWriteMask;
    merged.GprReturnMask = a.GprReturnMask | b.GprReturnMask;
    merged.FprReadBeforeWriteMask = a.FprReadBeforeWriteMask | b.FprReadBeforeWriteMask;
    merged.FprPossibleWriteMask = a.FprPossibleWriteMask | b.FprPossibleWriteMask;
    merged.FprReturnMask = a.FprReturnMask | b.FprReturnMask;
    merged.CrReadBeforeWriteMask = static_cast<uint8_t>(a.CrReadBeforeWriteMask | b.CrReadBeforeWriteMask);
    merged.CrPossibleWriteMask = static_cast<uint8_t>(a.CrPossibleWriteMask | b.CrPossibleWriteMask);
    merged.ReadsXerBeforeWrite = a.ReadsXerBeforeWrite || b.ReadsXerBeforeWrite;
    merged.MayWriteXer = a.MayWriteXer || b.MayWriteXer;
    merged.ReadsCtrBeforeWrite = a.ReadsCtrBeforeWrite || b.ReadsCtrBeforeWrite;
    merged.MayWriteCtr = a.MayWriteCtr || b.MayWriteCtr;
    merged.ReadsLrBeforeWrite = a.ReadsLrBeforeWrite || b.ReadsLrBeforeWrite;
    merged.MayWriteLr = a.MayWriteLr || b.MayWriteLr;
    merged.BoundaryFlags = a.BoundaryFlags | b.BoundaryFlags;
    return merged;
}

// The compiled patterns that follow one context pointer name through a body.
struct ContextPatterns {
    explicit ContextPatterns(const RuntimeNativePatterns::ContextAccess& texts)
        : Gpr(texts.Gpr, kInvariant),
          Fpr(texts.Fpr, kInvariant),
          Scalars{Regex(texts.Scalars[0], kInvariant), Regex(texts.Scalars[1], kInvariant),
                  Regex(texts.Scalars[2], kInvariant), Regex(texts.Scalars[3], kInvariant)},
          OtherMember(texts.OtherMember, kInvariant),
          PassedOn(texts.PassedOn, kInvariant),
          Copied(texts.Copied, kInvariant),
          WholeArray(texts.WholeArray, kInvariant),
          AnyUse(texts.AnyUse, kInvariant) {}

    Regex Gpr;
    Regex Fpr;
    std::array<Regex, 4> Scalars;  // cr, xer, ctr, lr
    Regex OtherMember;
    Regex PassedOn;
    Regex Copied;
    Regex WholeArray;
    Regex AnyUse;
};

// The body names the context type, or reaches a member of a context through anything but the
// pointer `contextName` ("" for a body that has none): a global context, a function returning one,
// a copy under another name. What is done through it is not followed.
bool ReachesAnotherContext(std::string_view body, std::string_view contextName) {
    static const Regex member(RuntimeNativePatterns::ContextMember, kInvariant);
    if (ContextTypePattern().IsMatch(body)) return true;
    for (const RegexMatch& match : member.Matches(body)) {
        const std::size_t base = PreviousNonBlank(body, match.Index());
        const bool arrow = body[match.Index()] == '-';
        if (!arrow || contextName.empty() || base == std::string_view::npos || !IsIdentifierChar(body[base]) ||
            WordEndingAt(body, base) != contextName) {
            return true;
        }
    }
    return false;
}

// A use of the context name that is neither a member access (followed separately) nor a null
// test: dereferencing, indexing, returning, capturing or handing the pointer on in any other way
// lets code we cannot see touch any register.
bool UsesContextOpaquely(std::string_view body, const ContextPatterns& patterns) {
    for (const RegexMatch& use : patterns.AnyUse.Matches(body)) {
        const std::size_t start = use.Index();
        const std::size_t next = SkipBlanks(body, start + use.Length());
        const std::string_view after = body.substr(next);
        if (after.starts_with("->") || after.starts_with("==") || after.starts_with("!=")) {
            continue;
        }
        const std::size_t previous = PreviousNonBlank(body, start);
        if (previous != std::string_view::npos) {
            const std::string_view before = body.substr(0, previous + 1);
            // A member of another object that happens to share the name.
            if (before.ends_with(".") || before.ends_with("->") || before.ends_with("::")) {
                continue;
            }
            if (before.ends_with("==") || before.ends_with("!=") || before.ends_with("(void)")) {
                continue;
            }
            if (before.ends_with("!")) {
                continue;
            }
        }
        return true;
    }
    return false;
}

// Every function definition head of one file, by name, found in one pass. Looking a symbol up
// gives what the first match of RuntimeNativePatterns::FunctionDefinition(symbol) whose body
// closes gives, without compiling and running a pattern over the whole file per symbol (which
// made a file of thousands of registrations quadratic).
//
// Why the two agree: a head's name is followed by "(", which ends the run of return-type
// characters, so a run holds at most one head of a name, and the pattern's lazy return type
// starts at the first letter of the run that holds the name. The pattern's matches never overlap,
// but a head it skips (inside another head's parameter list) shares that head's "{" and so its
// fate.
class DefinitionIndex {
public:
    struct Head {
        std::size_t ReturnStart;  // the return type's first letter, or npos when there is none
        std::size_t NameStart;
        std::size_t ArgumentsStart;
        std::size_t ArgumentsLength;
        std::size_t OpenBrace;
    };

    // `regions`: when given, a head in a group the compiler skips is none.
    explicit DefinitionIndex(std::string_view content, const NativeMacros::Regions* regions = nullptr) {
        static const Regex headPattern(RuntimeNativePatterns::DefinitionHead, kInvariant);
        static const Regex runPattern(RuntimeNativePatterns::ReturnTypeRun, kInvariant);
        const std::vector<RegexMatch> runs = runPattern.Matches(content);
        std::size_t run = 0;
        for (const RegexMatch& match : headPattern.Matches(content)) {
            const RegexGroup name = match.Group("name");
            const RegexGroup arguments = match.Group("args");
            const std::size_t start = name.Index();
            if (regions != nullptr && regions->IsSkipped(start)) continue;
            while (run < runs.size() && runs[run].Index() + runs[run].Length() <= start) ++run;
            std::size_t returnStart = std::string_view::npos;
            if (run < runs.size() && runs[run].Index() < start) {
                for (std::size_t i = runs[run].Index(); i < start; ++i) {
                    const char c = content[i];
                    if (IsIdentifierStartChar(c)) {
                        returnStart = i;
                        break;
                    }
                }
            }
            const std::size_t close = arguments.Index() + arguments.Length();
            heads_[name.Value()].push_back(
                Head{returnStart, start, arguments.Index(), arguments.Length(), content.find('{', close)});
        }
    }

    struct Located {
        RuntimeNativeGuestEffectAnalyzer::FunctionDefinition Definition;
        // Where its name and the brace that opens its body stand in the content.
        std::size_t NameStart;
        std::size_t OpenBrace;
    };

    // The definition, and where it stands in the content.
    std::optional<Located> Find(std::string_view content, std::string_view symbol) const {
        const auto found = heads_.find(symbol);
        if (found == heads_.end()) return std::nullopt;
        for (const Head& head : found->second) {
            if (head.ReturnStart == std::string_view::npos) continue;
            const std::size_t close = FindClosing(content, head.OpenBrace, '{', '}');
            if (close == std::string_view::npos) continue;
            RuntimeNativeGuestEffectAnalyzer::FunctionDefinition result;
            result.ReturnRepresentation = Trim(content.substr(head.ReturnStart, head.NameStart - head.ReturnStart));
            result.Arguments = std::string(content.substr(head.ArgumentsStart, head.ArgumentsLength));
            result.Body = std::string(content.substr(head.OpenBrace + 1, close - head.OpenBrace - 1));
            const ContextParameter context = FindContextParameter(result.Arguments);
            if (context.Followable && context.Name) result.ContextName = *context.Name;
            return Located{std::move(result), head.NameStart, head.OpenBrace};
        }
        return std::nullopt;
    }

private:
    std::unordered_map<std::string_view, std::vector<Head>> heads_;
};

// What a file shows about the names it defines, for the rule that a body is read precisely only
// when it is the one definition the compiler compiles for the registered name.
class DefinitionEvidence {
public:
    DefinitionEvidence(std::string_view content, const NativeMacros::Regions& regions,
                       std::set<std::size_t> registrationSymbols)
        : content_(content), regions_(regions), registrationSymbols_(std::move(registrationSymbols)) {}

    // The definition whose name stands at `nameStart` is the only one of `symbol` the compiler
    // sees, at namespace scope (an anonymous namespace or a linkage block counted as such): every
    // other use of the name is a registration's, a declaration's, a call's or a function
    // pointer's. A member, a qualified or namespace-scoped definition, an overload, a lambda or
    // variable of the name, one made by a macro (the name in a directive or a macro's argument),
    // or the definition in a group whose condition the scan does not decide are not.
    bool IsOnlyDefinition(std::string_view symbol, std::size_t nameStart, const NativeMacros* macros) {
        if (regions_.IsUndecided(nameStart) || ScopeDepth(nameStart) != 0) return false;
        const std::string_view content = content_;
        for (const std::size_t at : Occurrences(symbol)) {
            if (at == nameStart || registrationSymbols_.contains(at) || regions_.IsSkipped(at)) continue;
            if (InDirective(at)) return false;
            const std::size_t before = PreviousNonBlank(content, at);
            if (before != std::string_view::npos) {
                const char b = content[before];
                if (b == '.' || b == '~' || (b == '>' && before > 0 && content[before - 1] == '-') ||
                    (b == ':' && before > 0 && content[before - 1] == ':')) {
                    return false;
                }
            }
            const std::size_t next = SkipBlanks(content, at + symbol.size());
            const char n = next < content.size() ? content[next] : ';';
            if (n == '(') {
                // A declaration or a call: what follows its arguments ends an expression.
                const std::size_t close = FindClosing(content, next, '(', ')');
                if (close == std::string_view::npos) return false;
                const std::size_t after = SkipBlanks(content, close + 1);
                const char a = after < content.size() ? content[after] : ';';
                const char a2 = after + 1 < content.size() ? content[after + 1] : '\0';
                if (std::string_view(";,)]}+*/%^|&<>!?").find(a) != std::string_view::npos) continue;
                if (a == '-' && a2 != '>') continue;
                if (a == '=' && a2 == '=') continue;
                return false;
            }
            if (n == ')' || n == ',') {
                // A function pointer handed on, unless to a macro, which may define the name.
                if (macros != nullptr && MacroTakingArgumentAt(at, *macros)) return false;
                continue;
            }
            if (n == ';' || n == '}' || n == ']') continue;
            return false;
        }
        return true;
    }

    // Some other use of the name may declare it (a type, "*", "&", ">" or ")" stands before it):
    // an overload declared there, one taking a reference, say, may be the one a call picks.
    bool IsDeclaredAgain(std::string_view symbol, std::size_t nameStart) {
        static constexpr std::string_view operandWords[] = {"return", "co_return", "co_yield", "co_await", "throw",
                                                             "case",   "else",      "do",       "and",      "or",
                                                             "not",    "xor",       "bitand",   "bitor",    "compl",
                                                             "not_eq", "and_eq",    "or_eq",    "xor_eq",   "sizeof"};
        const std::string_view content = content_;
        for (const std::size_t at : Occurrences(symbol)) {
            if (at == nameStart || registrationSymbols_.contains(at) || regions_.IsSkipped(at)) continue;
            const std::size_t before = PreviousNonBlank(content, at);
            if (before == std::string_view::npos) continue;
            const char b = content[before];
            if (IsIdentifierChar(b)) {
                const std::string_view word = WordEndingAt(content, before);
                if (std::find(std::begin(operandWords), std::end(operandWords), word) == std::end(operandWords)) return true;
            } else if (b == '>' || b == '*' || b == '&' || b == ')') {
                return true;
            }
        }
        return false;
    }

private:
    // Where the name stands as a word: the registered names are found in one pass over the file,
    // any other (a helper a body calls) by a search of its own.
    const std::vector<std::size_t>& Occurrences(std::string_view symbol) {
        const std::string_view content = content_;
        const auto word = [&content](std::size_t start, std::size_t length) {
            return IsIdentifierStartChar(content[start]) && (start == 0 || !IsIdentifierChar(content[start - 1])) &&
                   (start + length == content.size() || !IsIdentifierChar(content[start + length]));
        };
        if (!words_) {
            words_.emplace();
            // The first letters and lengths of the names looked for, so that most words are passed
            // over without hashing them.
            std::array<bool, 256> firsts{};
            std::array<bool, 64> lengths{};
            for (const std::size_t at : registrationSymbols_) {
                std::size_t end = at;
                while (end < content.size() && IsIdentifierChar(content[end])) ++end;
                words_->emplace(content.substr(at, end - at), std::vector<std::size_t>());
                firsts[static_cast<unsigned char>(content[at])] = true;
                lengths[std::min<std::size_t>(end - at, 63)] = true;
            }
            for (std::size_t i = 0; i < content.size();) {
                if (!IsIdentifierChar(content[i])) {
                    ++i;
                    continue;
                }
                std::size_t end = i;
                while (end < content.size() && IsIdentifierChar(content[end])) ++end;
                if (firsts[static_cast<unsigned char>(content[i])] && lengths[std::min<std::size_t>(end - i, 63)] &&
                    IsIdentifierStartChar(content[i])) {
                    const auto found = words_->find(content.substr(i, end - i));
                    if (found != words_->end()) found->second.push_back(i);
                }
                i = end;
            }
        }
        if (const auto found = words_->find(symbol); found != words_->end()) return found->second;
        auto other = others_.find(symbol);
        if (other == others_.end()) {
            std::vector<std::size_t> positions;
            for (std::size_t at = content.find(symbol); at != std::string_view::npos; at = content.find(symbol, at + 1)) {
                if (word(at, symbol.size())) positions.push_back(at);
            }
            other = others_.emplace(std::string(symbol), std::move(positions)).first;
        }
        return other->second;
    }

    // The depth of the braces around `position` that open a scope other than namespace scope:
    // a class, a named namespace, a function, a block.
    int ScopeDepth(std::size_t position) {
        if (!depths_) {
            depths_.emplace();
            const std::string_view content = content_;
            std::vector<bool> opaque;
            int depth = 0;
            for (std::size_t i = 0; i < content.size(); ++i) {
                const char c = content[i];
                if ((c != '{' && c != '}') || regions_.IsSkipped(i)) continue;
                if (c == '{') {
                    const std::size_t before = PreviousNonBlank(content, i);
                    const std::string_view word = before != std::string_view::npos && IsIdentifierChar(content[before])
                                                      ? WordEndingAt(content, before)
                                                      : std::string_view();
                    // "namespace {" and "extern "C" {" (the literal blank) keep namespace scope.
                    opaque.push_back(word != "namespace" && word != "extern");
                    depth += opaque.back() ? 1 : 0;
                } else if (!opaque.empty()) {
                    depth -= opaque.back() ? 1 : 0;
                    opaque.pop_back();
                }
                depths_->emplace_back(i, depth);
            }
        }
        const auto after = std::upper_bound(depths_->begin(), depths_->end(), position,
                                            [](std::size_t p, const auto& change) { return p < change.first; });
        return after == depths_->begin() ? 0 : std::prev(after)->second;
    }

    bool InDirective(std::size_t position) const {
        const std::string_view content = content_;
        std::size_t lineStart = content.rfind('\n', position);
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        const std::size_t first = SkipBlanks(content, lineStart);
        return first < content.size() && content[first] == '#';
    }

    // The name at `position` is an argument of a call of a macro the file sees.
    bool MacroTakingArgumentAt(std::size_t position, const NativeMacros& macros) const {
        const std::string_view content = content_;
        int depth = 0;
        for (std::size_t j = position; j-- > 0;) {
            const char c = content[j];
            if (c == ')') ++depth;
            if (c == ';' || c == '{' || c == '}') return false;
            if (c == '(' && depth-- == 0) {
                const std::size_t word = PreviousNonBlank(content, j);
                if (word == std::string_view::npos || !IsIdentifierChar(content[word])) return false;
                return macros.Defines(WordEndingAt(content, word));
            }
        }
        return false;
    }

    std::string_view content_;
    const NativeMacros::Regions& regions_;
    std::set<std::size_t> registrationSymbols_;
    // Keyed by views into the content.
    std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> words_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> others_;
    std::optional<std::vector<std::pair<std::size_t, int>>> depths_;
};

// The body with the context's name in parentheses ("(ctx)->gpr[3]", as a hygienic macro writes
// it) read as the name, where the parentheses only group it: not after a name, a closing bracket
// or ">", which would make them a call's or a cast's.
std::string WithContextUngrouped(std::string body, std::string_view contextName) {
    for (std::size_t at = body.find(contextName); at != std::string::npos; at = body.find(contextName, at + 1)) {
        const std::size_t end = at + contextName.size();
        if (!IsWordAt(body, at, contextName.size())) continue;
        std::vector<std::pair<std::size_t, std::size_t>> parentheses;
        std::size_t left = at;
        std::size_t right = end;
        while (true) {
            const std::size_t open = PreviousNonBlank(body, left);
            const std::size_t close = SkipBlanks(body, right);
            if (open == std::string::npos || body[open] != '(' || close >= body.size() || body[close] != ')') break;
            parentheses.emplace_back(open, close);
            left = open;
            right = close + 1;
        }
        if (parentheses.empty() || body.compare(SkipBlanks(body, right), 2, "->") != 0) continue;
        const std::size_t before = PreviousNonBlank(body, left);
        if (before != std::string::npos &&
            (IsIdentifierChar(body[before]) || body[before] == ')' || body[before] == ']' || body[before] == '>')) {
            continue;
        }
        for (const auto& [open, close] : parentheses) {
            body[open] = ' ';
            body[close] = ' ';
        }
    }
    return body;
}

// The body holds an #include directive: what it pulls in is code of the body the scan never read.
bool IncludesInBody(std::string_view body) {
    if (body.find('#') == std::string_view::npos) return false;
    static const Regex include(R"(^[ \t]*#[ \t]*(?:include|include_next|import)\b)", RegexOptions::Multiline | kInvariant);
    return include.IsMatch(body);
}

class Scanner {
public:
    const ContextPatterns& PatternsFor(std::string_view contextName) {
        auto found = contextPatterns_.find(contextName);
        if (found == contextPatterns_.end()) {
            found = contextPatterns_
                        .emplace(std::string(contextName), std::make_unique<const ContextPatterns>(
                                                                RuntimeNativePatterns::ContextAccessPatterns(contextName)))
                        .first;
        }
        return *found->second;
    }

    // Definitions are looked up twice for a registration (once to find the signature, once to
    // read the body); they are remembered per file.
    const std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition>& ExtractFunction(
        std::string_view content, std::string_view symbol) {
        return Lookup(content, symbol).Definition;
    }

    // The file read next, with its #if groups and the positions of the names its registrations
    // give: definitions in groups the compiler skips are none, and a body is read precisely only
    // when it is the one definition of its name (DefinitionEvidence).
    void BeginFile(std::string_view content, const NativeMacros::Regions& regions,
                   std::set<std::size_t> registrationSymbols) {
        definitions_.clear();
        index_.reset();
        cachedContent_ = content;
        regions_ = &regions;
        evidence_.emplace(content, regions, std::move(registrationSymbols));
        read_.clear();
        readSorted_ = true;
    }
    // What the file being read can see: the macros it may use and whether it includes a header
    // the scan could not read.
    struct SourceView {
        const NativeMacros* Macros = nullptr;
        bool HidesMacros = false;
        // The aliases of value types the file sees (its own and those of the files it includes).
        const std::set<std::string, std::less<>>* ValueTypes = nullptr;
        // The other files of its translation units: a declaration there may take part in a call.
        std::vector<std::string_view> OtherUnitTexts;
        // Some file of the unit declares an operator.
        bool Operators = false;
        // Some source keeps a context pointer where any function may find it again.
        bool ContextKept = false;
        // The file holds an identifier with a character beyond ASCII letters, digits and "_",
        // which the scan reads as two names or none (NativeSourceParsing::HoldsExtendedIdentifier).
        bool ExtendedIdentifiers = false;
        // Whether the sources define a function of the name (ContextKeeping::DefinedInSources).
        std::function<bool(std::string_view)> DefinedInSources;
    };
    void View(SourceView view) {
        view_ = std::move(view);
        mentioned_.clear();
    }

    std::optional<contracts::GuestAbiContract> AnalyzeRegisteredFunction(std::string_view content,
                                                                         std::string_view symbol,
                                                                         std::string_view returnType,
                                                                         std::string_view parameters,
                                                                         bool overrideEntry = false) {
        const Found& found = Lookup(content, symbol);
        const auto& definition = found.Definition;
        if (!definition) {
            return std::nullopt;
        }
        // The runtime's words are looked for as written too: a macro may be one ("InvokeIndirectJump").
        const Flags written = RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(definition->Body);
        // The body as the compiler sees it: its directives are no code, and its macros are
        // expanded. A body whose macros cannot be followed could do anything to the context.
        // A context some source keeps may be reached from any body, through any pointer.
        if (view_.ContextKept) return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(written);
        // Macros as they hold where the body stands: one the compiler has not read by then may name
        // something else there.
        const std::optional<std::string> body =
            view_.Macros != nullptr
                ? view_.Macros->Expand(NativeMacros::WithoutDirectives(definition->Body), found.NameStart)
                : NativeMacros::WithoutDirectives(definition->Body);
        // Another definition of the name may be the one compiled, and an #include in the body
        // brings in code the scan never read.
        if (!body || IncludesInBody(definition->Body) ||
            (evidence_ && !evidence_->IsOnlyDefinition(symbol, found.NameStart, view_.Macros))) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(written);
        }
        // A body without directives or macros to expand is searched once.
        const bool expanded = *body != definition->Body;
        const Flags bodyFlags = !expanded ? written : RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(*body) | written;
        // A name the scan reads cut in two ("r$", a macro "R\u00e9") may be a reference to a
        // register, or a macro that writes one, that it never sees.
        if (view_.ExtendedIdentifiers || (expanded && NativeSourceParsing::HoldsExtendedIdentifier(*body))) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(bodyFlags);
        }
        // The body is read with the definition's own parameter names (a declaration may name the
        // context differently). Where either side hands over the context in a form the scan cannot
        // follow, or only one side has it at all (another overload, perhaps), nothing precise can
        // be said.
        const ContextParameter declared = FindContextParameter(parameters);
        const ContextParameter defined = FindContextParameter(definition->Arguments);
        if (!declared.Followable || !defined.Followable || declared.Present != defined.Present) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(bodyFlags);
        }
        if (defined.Name) {
            // A macro of a header the scan did not read may reach the context unseen.
            if (view_.HidesMacros) return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(bodyFlags);
            const contracts::GuestAbiContract contract = AnalyzeContextBody(*body, *defined.Name, defined.Const, bodyFlags);
            read_.push_back(found.OpenBrace);
            readSorted_ = false;
            if (!overrideEntry || contracts::HasFlag(contract.BoundaryFlags, Flags::FullSynchronizationFence)) {
                return contract;
            }
            // An override's entry also reads its other parameters from their registers and writes
            // its result to r3 or f1, whatever the body does.
            return MergeAlternativeContracts(contract, SignatureContract(returnType, parameters, Flags::None));
        }
        Flags flags = bodyFlags;
        // A body without the context that still reaches one (a global pointer to it).
        if (ReachesAnotherContext(*body, "")) flags |= Flags::FullSynchronizationFence;
        if (contracts::HasFlag(flags, Flags::FullSynchronizationFence)) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(flags);
        }
        return SignatureContract(returnType, parameters, flags);
    }

    // Some context body read so far lets the address of a member of its context leave the
    // expression it stands in (stored, returned, passed on, a reference bound to it), or names it
    // through an identifier the scan cannot read: a context is then kept where any code may reach
    // it, as ContextKeeping means it.
    bool Leaked() const { return leaked_; }

    // Reads, for the rule above, the body of a function of the current file that takes the context
    // as `contextNames` and whose body AnalyzeRegisteredFunction did not read: `content[open]` is
    // the "{" that opens it, `content[close]` the "}" that closes it. Its macros are expanded as
    // the file sees them (a body they cannot be followed in is read as written, as ContextKeeping
    // reads it).
    void ReadForLeaks(std::string_view content, std::size_t open, std::size_t close,
                      std::span<const std::string> contextNames) {
        if (leaked_) return;
        if (!readSorted_) {
            std::sort(read_.begin(), read_.end());
            readSorted_ = true;
        }
        if (std::binary_search(read_.begin(), read_.end(), open)) return;
        const std::string_view raw = content.substr(open + 1, close - open - 1);
        std::optional<std::string> expanded;
        if (view_.Macros != nullptr) expanded = view_.Macros->Expand(NativeMacros::WithoutDirectives(raw));
        const std::string body = expanded ? std::move(*expanded) : std::string(raw);
        // A name the scan reads cut in two may bind a reference to any register unseen. (The bodies
        // AnalyzeRegisteredFunction read hold none: it gives the complete effect to one that does.)
        if (NativeSourceParsing::HoldsExtendedIdentifier(body)) {
            leaked_ = true;
            return;
        }
        for (const std::string& name : contextNames) {
            AnalyzeContextBody(body, name, false, Flags::None);
            if (leaked_) return;
        }
    }

    // `flags`: the boundary flags of the runtime's words in the body (AnalyzeBoundaryFlags).
    contracts::GuestAbiContract AnalyzeContextBody(std::string_view text, std::string_view contextName,
                                                   bool constContext, Flags flags) {
        const ContextPatterns& patterns = PatternsFor(contextName);
        const std::string ungrouped = WithContextUngrouped(std::string(text), contextName);
        const std::string_view body = ungrouped;
        uint32_t gprRead = 0;
        uint32_t gprWrite = 0;
        uint32_t fprRead = 0;
        uint32_t fprWrite = 0;
        BodyShape shape(body, view_.ValueTypes);
        shape.Operators(view_.Operators);
        const BodyShape::ValueParameterLookup byValue = [this](std::string_view callee, std::size_t argument,
                                                               std::size_t arguments) {
            return TakesByValue(callee, argument, arguments);
        };
        shape.TakesByValue(byValue);
        // An access the body hands on (its address taken or stored, a reference bound to it, passed
        // to a call) lets its register, and any other one, be reached through it: from this body,
        // which then has the complete effect, and, once it is kept, from every other one. The
        // context counts as kept unless it went only to a function the sources do not define,
        // which is taken to keep nothing it is passed, as for the context pointer itself
        // (ContextKeeping); such an access is judged again as if that function took a value.
        const auto noteLeak = [&](std::size_t start, std::size_t end) {
            if (leaked_) return;
            if (!view_.DefinedInSources) {
                leaked_ = true;
                return;
            }
            shape.TakesByValue([&](std::string_view callee, std::size_t argument, std::size_t arguments) {
                return byValue(callee, argument, arguments) || !view_.DefinedInSources(callee);
            });
            leaked_ = ClassifyAccessIn(body, shape, start, end, constContext, 0).Escapes;
            shape.TakesByValue(byValue);
        };
        // The index is any constant expression a compiler would fold; one the scan cannot fold
        // leaves the register unknown.
        const auto analyzeIndexed = [&](const Regex& pattern, uint32_t& readMask, uint32_t& writeMask) {
            for (const RegexMatch& match : pattern.Matches(body)) {
                const std::size_t open = match.Index() + match.Length() - 1;
                const std::size_t close = shape.Closing(open);
                const auto index = close == std::string_view::npos
                                       ? std::nullopt
                                       : NativeConstantExpression::Evaluate(body.substr(open + 1, close - open - 1));
                if (!index || !index->Within(0, 31)) {
                    flags |= Flags::FullSynchronizationFence;
                    continue;
                }
                // One member after the index belongs to the access ("ctx->fpr[1].d = x" writes f1).
                std::size_t end = close + 1;
                const std::size_t dot = SkipBlanks(body, end);
                if (dot < body.size() && body[dot] == '.') {
                    const std::size_t member = SkipBlanks(body, dot + 1);
                    if (member < body.size() && IsIdentifierStartChar(body[member])) {
                        end = member;
                        while (end < body.size() && IsIdentifierChar(body[end])) ++end;
                    }
                }
                const auto access = ClassifyAccessIn(body, shape, match.Index(), end, constContext, 0);
                const uint32_t bit = 1u << (static_cast<uint32_t>(index->Bits) & 31u);
                if (access.Escapes) {
                    flags |= Flags::FullSynchronizationFence;
                    noteLeak(match.Index(), end);
                }
                if (access.Read) {
                    readMask |= bit;
                }
                if (access.Write) {
                    writeMask |= bit;
                }
            }
        };
        analyzeIndexed(patterns.Gpr, gprRead, gprWrite);
        analyzeIndexed(patterns.Fpr, fprRead, fprWrite);

        std::array<bool, 4> scalarRead{};
        std::array<bool, 4> scalarWrite{};
        for (std::size_t i = 0; i < patterns.Scalars.size(); ++i) {
            for (const RegexMatch& match : patterns.Scalars[i].Matches(body)) {
                const auto access =
                    ClassifyAccessIn(body, shape, match.Index(), match.Index() + match.Length(), constContext, 0);
                if (access.Escapes) {
                    flags |= Flags::FullSynchronizationFence;
                    noteLeak(match.Index(), match.Index() + match.Length());
                }
                scalarRead[i] = scalarRead[i] || access.Read;
                scalarWrite[i] = scalarWrite[i] || access.Write;
            }
        }

        // Another member: its address may leave as a register's may; an array (the GQRs, or a member
        // the runtime contract does not name) also decays to a pointer where it is not indexed.
        const std::vector<RegexMatch> otherMembers =
            patterns.OtherMember.IsMatch(body) ? patterns.OtherMember.Matches(body) : std::vector<RegexMatch>{};
        for (const RegexMatch& match : otherMembers) {
            flags |= Flags::FullSynchronizationFence;
            if (leaked_) break;
            const std::size_t member = match.Index() + match.Length();
            std::size_t end = member;
            while (end < body.size() && IsIdentifierChar(body[end])) ++end;
            const std::string_view name = body.substr(member, end - member);
            const bool scalar = name == "fpscr" || name == "msr" || name == "srr0" || name == "srr1" ||
                                name == "hid0" || name == "hid1" || name == "hid2";
            const std::size_t next = SkipBlanks(body, end);
            if (name.empty() || (!scalar && (next >= body.size() || body[next] != '['))) {
                leaked_ = true;
            } else if (ClassifyAccessIn(body, shape, match.Index(), end, constContext, 0).Escapes) {
                noteLeak(match.Index(), end);
            }
        }
        // ctx->gpr or ctx->fpr not indexed is a pointer to the registers.
        const bool wholeArray = patterns.WholeArray.IsMatch(body);
        leaked_ = leaked_ || wholeArray;
        if (wholeArray || patterns.PassedOn.IsMatch(body) || patterns.Copied.IsMatch(body) ||
            UsesContextOpaquely(body, patterns) || ReachesAnotherContext(body, contextName)) {
            flags |= Flags::FullSynchronizationFence;
        }
        if (contracts::HasFlag(flags, Flags::FullSynchronizationFence)) {
            return RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(flags);
        }
        contracts::GuestAbiContract contract;
        contract.GprReadBeforeWriteMask = gprRead;
        contract.GprPossibleWriteMask = gprWrite;
        contract.GprReturnMask = gprWrite & 0x18u;
        contract.FprReadBeforeWriteMask = fprRead;
        contract.FprPossibleWriteMask = fprWrite;
        contract.FprReturnMask = fprWrite & 0x2u;
        contract.CrReadBeforeWriteMask = scalarRead[0] ? 0xFF : 0;
        contract.CrPossibleWriteMask = scalarWrite[0] ? 0xFF : 0;
        contract.ReadsXerBeforeWrite = scalarRead[1];
        contract.MayWriteXer = scalarWrite[1];
        contract.ReadsCtrBeforeWrite = scalarRead[2];
        contract.MayWriteCtr = scalarWrite[2];
        contract.ReadsLrBeforeWrite = scalarRead[3];
        contract.MayWriteLr = scalarWrite[3];
        contract.BoundaryFlags = flags;
        return contract;
    }

private:
    // The effect of a native function that never sees the CPU context: its arguments arrive in
    // r3..r10 and f1..f13 (further arguments through the stack, so r1), its result goes
    // to r3 or f1.
    static contracts::GuestAbiContract SignatureContract(std::string_view returnType, std::string_view parameters,
                                                         Flags flags) {
        uint32_t gprBits = 0;
        uint32_t fprBits = 0;
        uint32_t nextGpr = 3;
        uint32_t nextFpr = 1;
        for (const std::string_view parameter : NativeSourceParsing::ValueParameters(parameters)) {
            // The context is handed over as it is, in no register.
            if (ContextTypePattern().IsMatch(parameter)) continue;
            if (NativeSourceParsing::IsFloatingPointValueArgument(parameter)) {
                // Beyond f13 a floating-point argument goes to the stack, read through r1.
                fprBits |= nextFpr <= 13 ? 1u << nextFpr : 0u;
                gprBits |= nextFpr <= 13 ? 0u : 1u << 1;
                ++nextFpr;
            } else {
                gprBits |= nextGpr <= 10 ? 1u << nextGpr : 1u << 1;
                ++nextGpr;
            }
        }
        const std::string_view trimmedReturn = TrimView(returnType);
        const bool returnsVoid = VoidReturnPattern().IsMatch(trimmedReturn);
        // A result type the scan cannot tell (an alias, a macro) may go to either.
        const ResultKind result = returnsVoid ? ResultKind::None : KindOfResult(trimmedReturn);
        const uint32_t gprResult = result == ResultKind::Word || result == ResultKind::Unknown ? 0x8u : 0;
        const uint32_t fprResult = result == ResultKind::Float || result == ResultKind::Unknown ? 0x2u : 0;
        contracts::GuestAbiContract contract;
        contract.GprReadBeforeWriteMask = gprBits;
        contract.GprPossibleWriteMask = gprResult;
        contract.GprReturnMask = gprResult;
        contract.FprReadBeforeWriteMask = fprBits;
        contract.FprPossibleWriteMask = fprResult;
        contract.FprReturnMask = fprResult;
        contract.BoundaryFlags = flags;
        return contract;
    }

    enum class ResultKind { None, Word, Float, Unknown };

    // Where a non-void result goes: a floating-point type to f1, a built-in integer or a pointer to
    // r3; any other type (an alias, a macro) may be either. The type is judged by its last words,
    // since the text before a definition's name may hold more than its type.
    static ResultKind KindOfResult(std::string_view type) {
        static constexpr std::string_view integers[] = {
            "signed", "unsigned", "short", "long", "int", "char", "bool", "uint8_t", "uint16_t", "uint32_t",
            "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t", "uintptr_t", "intptr_t", "size_t"};
        std::size_t end = type.size();
        while (true) {
            while (end > 0 && IsBlankChar(type[end - 1])) --end;
            if (end == 0) return ResultKind::Unknown;
            if (type[end - 1] == '*') return ResultKind::Word;
            if (!IsIdentifierChar(type[end - 1])) return ResultKind::Unknown;
            const std::size_t start = IdentifierStart(type, end - 1);
            const std::string_view word = type.substr(start, end - start);
            if (word == "const" || word == "volatile") {
                end = start;
                continue;
            }
            if (word == "float" || word == "double") return ResultKind::Float;
            return std::find(std::begin(integers), std::end(integers), word) != std::end(integers) ? ResultKind::Word
                                                                                                  : ResultKind::Unknown;
        }
    }

    struct Found {
        std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition> Definition;
        std::size_t NameStart = 0;
        std::size_t OpenBrace = 0;
    };

    // The one definition of `callee` in the file being read takes argument `argument` of
    // `arguments` by value: as many parameters as arguments (no default, no variadic one), that
    // one's type a value type.
    bool TakesByValue(std::string_view callee, std::size_t argument, std::size_t arguments) {
        if (!evidence_) return false;
        const Found& found = Lookup(cachedContent_, callee);
        if (!found.Definition || !evidence_->IsOnlyDefinition(callee, found.NameStart, view_.Macros) ||
            evidence_->IsDeclaredAgain(callee, found.NameStart) || MentionedElsewhere(callee)) {
            return false;
        }
        const std::vector<std::string_view> parameters = NativeSourceParsing::ValueParameters(found.Definition->Arguments);
        if (parameters.size() != arguments || argument >= arguments) return false;
        for (const std::string_view parameter : parameters) {
            if (parameter.find('=') != std::string_view::npos || parameter.find("...") != std::string_view::npos) {
                return false;
            }
        }
        // The type without the parameter's name.
        std::string_view type = parameters[argument];
        std::size_t nameStart = type.size();
        while (nameStart > 0 && IsIdentifierChar(type[nameStart - 1])) --nameStart;
        if (nameStart < type.size() && PreviousNonBlank(type, nameStart) != std::string_view::npos) {
            type = type.substr(0, nameStart);
        }
        return type.find('[') == std::string_view::npos && IsValueConversionType(type, view_.ValueTypes);
    }

    const Found& Lookup(std::string_view content, std::string_view symbol) {
        if (!index_ || content.data() != cachedContent_.data() || content.size() != cachedContent_.size()) {
            if (content.data() != cachedContent_.data() || content.size() != cachedContent_.size()) {
                definitions_.clear();
                regions_ = nullptr;
                evidence_.reset();
            }
            cachedContent_ = content;
            index_.emplace(content, regions_);
        }
        auto found = definitions_.find(symbol);
        if (found == definitions_.end()) {
            Found entry;
            if (auto definition = index_->Find(content, symbol)) {
                entry.Definition = std::move(definition->Definition);
                entry.NameStart = definition->NameStart;
                entry.OpenBrace = definition->OpenBrace;
            }
            found = definitions_.emplace(std::string(symbol), std::move(entry)).first;
        }
        return found->second;
    }

    // Another file of the unit names `callee`: it may declare an overload that overload resolution
    // prefers (one taking a reference).
    bool MentionedElsewhere(std::string_view callee) {
        auto found = mentioned_.find(callee);
        if (found == mentioned_.end()) {
            const bool mentioned = std::any_of(view_.OtherUnitTexts.begin(), view_.OtherUnitTexts.end(),
                                               [callee](std::string_view text) { return HasWord(text, callee); });
            found = mentioned_.emplace(std::string(callee), mentioned).first;
        }
        return found->second;
    }

    SourceView view_;
    // Some body read let the address of a member of its context leave (AnalyzeContextBody).
    bool leaked_ = false;
    // The bodies of the current file AnalyzeContextBody read, by the position of their "{" (sorted
    // when readSorted_).
    std::vector<std::size_t> read_;
    bool readSorted_ = true;
    std::map<std::string, bool, std::less<>> mentioned_;
    std::map<std::string, std::unique_ptr<const ContextPatterns>, std::less<>> contextPatterns_;
    std::string_view cachedContent_;
    const NativeMacros::Regions* regions_ = nullptr;
    std::optional<DefinitionIndex> index_;
    std::optional<DefinitionEvidence> evidence_;
    std::map<std::string, Found, std::less<>> definitions_;
};

// The effect set under construction. A second contract for an address (an override in one file
// and a registration in another, say) is merged with the first: either body may be the one that
// runs.
class EffectSetBuilder {
public:
    void Add(uint32_t address, const contracts::GuestAbiContract& contract, bool precise) {
        auto found = contracts_->find(address);
        if (found != contracts_->end()) {
            const contracts::GuestAbiContract merged = MergeAlternativeContracts(found->second, contract);
            precise = precise && precise_->contains(address) &&
                      !contracts::HasFlag(merged.BoundaryFlags, Flags::FullSynchronizationFence);
            found->second = merged;
        } else {
            contracts_->emplace(address, contract);
        }
        if (precise) {
            precise_->insert(address);
            conservative_->erase(address);
        } else {
            conservative_->insert(address);
            precise_->erase(address);
        }
    }

    void AddConservative(uint32_t address) {
        Add(address, RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(Flags::None), false);
    }

    void AddAnalyzed(uint32_t address, const std::optional<contracts::GuestAbiContract>& contract) {
        if (contract) {
            Add(address, *contract, !contracts::HasFlag(contract->BoundaryFlags, Flags::FullSynchronizationFence));
        } else {
            AddConservative(address);
        }
    }

    RuntimeNativeGuestEffectSet Build() { return {std::move(contracts_), std::move(precise_), std::move(conservative_)}; }

private:
    std::shared_ptr<RuntimeNativeGuestEffectSet::ContractMap> contracts_ =
        std::make_shared<RuntimeNativeGuestEffectSet::ContractMap>();
    std::shared_ptr<RuntimeNativeGuestEffectSet::AddressSet> precise_ =
        std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
    std::shared_ptr<RuntimeNativeGuestEffectSet::AddressSet> conservative_ =
        std::make_shared<RuntimeNativeGuestEffectSet::AddressSet>();
};

// Where each #include directive of a stripped text starts, in the order NativeSourceFile::Includes
// lists them (one per directive line).
std::vector<std::size_t> IncludePositions(std::string_view content) {
    std::vector<std::size_t> positions;
    for (std::size_t lineStart = 0; lineStart < content.size();) {
        std::size_t lineEnd = content.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = content.size();
        std::size_t i = SkipBlanks(content, lineStart);
        if (i < lineEnd && content[i] == '#') {
            i = SkipBlanks(content, i + 1);
            std::size_t wordEnd = i;
            while (wordEnd < lineEnd && IsIdentifierChar(content[wordEnd])) ++wordEnd;
            const std::string_view word = content.substr(i, wordEnd - i);
            if (word == "include" || word == "include_next" || word == "import") positions.push_back(lineStart);
        }
        lineStart = lineEnd + 1;
    }
    return positions;
}

// The files a source sees through its #include directives, followed as the preprocessor finds
// them beside the including file, among the files read; and the macros they define. A source is
// compiled with whatever includes it too, so what a body may meet is what every file of its
// translation units shows: its unit.
class IncludeGraph {
public:
    IncludeGraph(std::span<const NativeSourceFile> files, std::span<const NativeSourceFile> includedFiles) {
        for (const auto list : {files, includedFiles}) {
            for (const NativeSourceFile& file : list) files_.emplace(file.FullPath, &file);
        }
        for (const NativeSourceFile& file : files) {
            for (const NativeSourceFile* seen : Reached(file).Files) {
                if (seen != &file) includers_[seen->FullPath].push_back(&file);
            }
        }
    }

    // The macros of every file of the unit, each expanded at a position of the file only where the
    // compiler has read its one definition by then: its own #define before it, or a header it
    // includes before it (in a group the compiler takes).
    NativeMacros VisibleMacros(const NativeSourceFile& file) {
        NativeMacros macros;
        for (const NativeSourceFile* seen : Unit(file)) macros.Add(DirectivesOf(*seen));
        const NativeMacros::Directives& own = DirectivesOf(file);
        for (std::size_t i = 0; i < own.Definitions.size(); ++i) macros.HoldsFrom(own.Definitions[i].Name, own.Positions[i]);
        const std::vector<std::size_t>& positions = IncludePositionsOf(file);
        if (positions.size() != file.Includes.size()) return macros;
        const NativeMacros::Regions& regions = RegionsOf(file);
        for (std::size_t k = 0; k < positions.size(); ++k) {
            if (regions.IsSkipped(positions[k]) || regions.IsUndecided(positions[k])) continue;
            const NativeSourceFile* header = Beside(file, file.Includes[k]);
            if (header == nullptr) continue;
            for (const NativeSourceFile* seen : TakenReach(*header)) {
                for (const NativeMacros::Definition& definition : DirectivesOf(*seen).Definitions) {
                    macros.HoldsFrom(definition.Name, positions[k]);
                }
            }
        }
        return macros;
    }

    // Some file of the unit includes a header that was not read and is not trusted to leave the
    // context alone: a macro of that header could reach the context where the body does not show it.
    bool HidesMacros(const NativeSourceFile& file) {
        const std::vector<const NativeSourceFile*>& unit = Unit(file);
        return std::any_of(unit.begin(), unit.end(), [this](const NativeSourceFile* seen) { return Reached(*seen).Hidden; });
    }

    // The files of the unit other than the file itself.
    std::vector<std::string_view> OtherUnitTexts(const NativeSourceFile& file) {
        std::vector<std::string_view> texts;
        for (const NativeSourceFile* seen : Unit(file)) {
            if (seen != &file) texts.push_back(seen->Content);
        }
        return texts;
    }

    // Some file of the unit declares an operator: an operand of an operator may be handed by
    // reference to code of the port's.
    bool DeclaresOperators(const NativeSourceFile& file) {
        const std::vector<const NativeSourceFile*>& unit = Unit(file);
        return std::any_of(unit.begin(), unit.end(),
                           [](const NativeSourceFile* seen) { return HasWord(seen->Content, "operator"); });
    }

    // The file's #if groups (NativeMacros::ConditionalRegions), read once.
    const NativeMacros::Regions& RegionsOf(const NativeSourceFile& file) {
        auto found = regions_.find(file.FullPath);
        if (found == regions_.end()) {
            found = regions_.emplace(file.FullPath, NativeMacros::ConditionalRegions(file.Content)).first;
        }
        return found->second;
    }

    // The aliases of value types declared in the file and every file it includes.
    const std::set<std::string, std::less<>>& ValueTypes(const NativeSourceFile& file) {
        auto found = valueTypes_.find(file.FullPath);
        if (found == valueTypes_.end()) {
            std::vector<std::string_view> texts;
            for (const NativeSourceFile* seen : Reached(file).Files) texts.push_back(seen->Content);
            found = valueTypes_.emplace(file.FullPath, ValueTypeNames(texts)).first;
        }
        return found->second;
    }

private:
    struct Reach {
        std::vector<const NativeSourceFile*> Files;
        bool Hidden = false;
    };

    const NativeSourceFile* Beside(const NativeSourceFile& from, const NativeInclude& include) const {
        const std::optional<std::filesystem::path> beside = NativeSourceParsing::IncludeBeside(from, include);
        const auto found = beside ? files_.find(beside->string()) : files_.end();
        return found != files_.end() ? found->second : nullptr;
    }

    const Reach& Reached(const NativeSourceFile& file) {
        const auto cached = reached_.find(file.FullPath);
        if (cached != reached_.end()) return cached->second;
        Reach reach;
        std::set<std::string_view> visited{file.FullPath};
        reach.Files.push_back(&file);
        for (std::size_t next = 0; next < reach.Files.size(); ++next) {
            const NativeSourceFile& from = *reach.Files[next];
            for (const NativeInclude& include : from.Includes) {
                if (const NativeSourceFile* found = Beside(from, include)) {
                    if (visited.insert(found->FullPath).second) reach.Files.push_back(found);
                } else if (!NativeSourceParsing::IsTrustedHeader(include)) {
                    reach.Hidden = true;
                }
            }
        }
        return reached_.emplace(file.FullPath, std::move(reach)).first->second;
    }

    // The file and what it includes in groups the compiler takes, directly or not.
    std::vector<const NativeSourceFile*> TakenReach(const NativeSourceFile& file) {
        std::vector<const NativeSourceFile*> files{&file};
        std::set<std::string_view> visited{file.FullPath};
        for (std::size_t next = 0; next < files.size(); ++next) {
            const NativeSourceFile& from = *files[next];
            const std::vector<std::size_t>& positions = IncludePositionsOf(from);
            if (positions.size() != from.Includes.size()) continue;
            const NativeMacros::Regions& regions = RegionsOf(from);
            for (std::size_t k = 0; k < positions.size(); ++k) {
                if (regions.IsSkipped(positions[k]) || regions.IsUndecided(positions[k])) continue;
                const NativeSourceFile* found = Beside(from, from.Includes[k]);
                if (found != nullptr && visited.insert(found->FullPath).second) files.push_back(found);
            }
        }
        return files;
    }

    // The file, what it reaches, and what every source that reaches it reaches.
    const std::vector<const NativeSourceFile*>& Unit(const NativeSourceFile& file) {
        auto found = units_.find(file.FullPath);
        if (found == units_.end()) {
            std::vector<const NativeSourceFile*> unit;
            std::set<std::string_view> seen;
            const auto add = [&](const Reach& reach) {
                for (const NativeSourceFile* f : reach.Files) {
                    if (seen.insert(f->FullPath).second) unit.push_back(f);
                }
            };
            add(Reached(file));
            if (const auto includers = includers_.find(file.FullPath); includers != includers_.end()) {
                for (const NativeSourceFile* includer : includers->second) add(Reached(*includer));
            }
            found = units_.emplace(file.FullPath, std::move(unit)).first;
        }
        return found->second;
    }

    const NativeMacros::Directives& DirectivesOf(const NativeSourceFile& file) {
        auto found = directives_.find(file.FullPath);
        if (found == directives_.end()) found = directives_.emplace(file.FullPath, NativeMacros::Read(file.Content)).first;
        return found->second;
    }

    // Read once per file: every source that includes a header walks its includes again.
    const std::vector<std::size_t>& IncludePositionsOf(const NativeSourceFile& file) {
        auto found = includePositions_.find(file.FullPath);
        if (found == includePositions_.end()) {
            found = includePositions_.emplace(file.FullPath, IncludePositions(file.Content)).first;
        }
        return found->second;
    }

    std::map<std::string, const NativeSourceFile*, std::less<>> files_;
    std::map<std::string, Reach, std::less<>> reached_;
    std::map<std::string, std::vector<const NativeSourceFile*>, std::less<>> includers_;
    std::map<std::string, std::vector<const NativeSourceFile*>, std::less<>> units_;
    std::map<std::string, NativeMacros::Directives, std::less<>> directives_;
    std::map<std::string, NativeMacros::Regions, std::less<>> regions_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> includePositions_;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> valueTypes_;
};

// Whether some source keeps a CPU context pointer where any code may find it again (a global, a
// member, a variable of another type, memory it is copied into): through it any function may
// reach the registers, whatever its own body shows. A context comes from a parameter of a
// function, or from an accessor of the runtime's; the sources keep one when they name the
// context type anywhere but in a parameter list, call such an accessor, or use a context
// parameter in any way but through its members, a test of it, or handing it on to a translated
// function, the runtime's calls into guest code, or a function of the sources that takes it as a
// context parameter there (whose body is read in turn).
class ContextKeeping {
public:
    ContextKeeping(std::span<const NativeSourceFile> files, std::span<const NativeSourceFile> includedFiles,
                   IncludeGraph& includes) {
        for (const auto list : {files, includedFiles}) {
            for (const NativeSourceFile& file : list) Collect(file);
        }
        for (const std::string_view accessor :
             {"CurrentContext", "CurrentCpuContext", "TryGetCpuContext", "GetPersistentCpuContext"}) {
            accessors_.emplace(accessor);
        }
        for (const std::string_view text : texts_) {
            for (const std::string& accessor : accessors_) kept_ = kept_ || CallsAccessor(text, accessor);
        }
        if (kept_) return;
        for (const Function& function : functions_) {
            if (Keeps(function, includes)) {
                kept_ = true;
                return;
            }
        }
    }

    bool Kept() const { return kept_; }

    // A definition of the sources that takes the context as a parameter.
    struct Function {
        const NativeSourceFile* File;
        std::size_t BodyOpen;
        std::size_t BodyClose;
        std::vector<std::string> ContextNames;
    };
    // Every one found, file by file in the order read (none once a context is found kept).
    const std::vector<Function>& Functions() const { return functions_; }

    bool DefinedInSources(std::string_view callee) const {
        static const Regex head(RuntimeNativePatterns::DefinitionHead, kInvariant);
        if (const auto found = defined_.find(callee); found != defined_.end()) return found->second;
        bool defined = false;
        for (const std::string_view text : texts_) {
            if (defined || !HasWord(text, callee)) continue;
            for (const RegexMatch& match : head.Matches(text)) {
                defined = defined || match.Group("name").Value() == callee;
            }
        }
        defined_.emplace(std::string(callee), defined);
        return defined;
    }

private:
    // A call of a function that returns a context: what it returns may be kept anywhere. Its
    // declarations ("CpuContext* Current();") are no calls.
    bool CallsAccessor(std::string_view content, std::string_view accessor) const {
        for (std::size_t at = content.find(accessor); at != std::string_view::npos; at = content.find(accessor, at + 1)) {
            if (!IsWordAt(content, at, accessor.size())) continue;
            const std::size_t before = PreviousNonBlank(content, at);
            if (before != std::string_view::npos && (content[before] == '*' || content[before] == '&')) {
                const std::size_t type = PreviousNonBlank(content, before);
                if (type != std::string_view::npos && IsIdentifierChar(content[type]) &&
                    WordEndingAt(content, type) == "CpuContext") {
                    continue;
                }
            }
            return true;
        }
        return false;
    }

    void Collect(const NativeSourceFile& file) {
        const std::string_view content = file.Content;
        texts_.push_back(content);
        static constexpr std::string_view type = "CpuContext";
        if (content.find(type) == std::string_view::npos) return;
        const BodyShape shape(content);
        std::set<std::size_t> lists;
        for (std::size_t at = content.find(type); at != std::string_view::npos; at = content.find(type, at + 1)) {
            if (!IsWordAt(content, at, type.size())) continue;
            const std::size_t end = at + type.size();
            const std::size_t open = shape.Enclosing(at);
            // A pointer, a reference, an alias, a result: somewhere a context may be kept. A copy of
            // the registers ("CpuContext saved = *ctx;") is none.
            if (open == std::string_view::npos || content[open] != '(') {
                const std::size_t next = SkipBlanks(content, end);
                std::size_t nameEnd = next;
                while (nameEnd < content.size() && IsIdentifierChar(content[nameEnd])) ++nameEnd;
                const std::string_view name = content.substr(next, nameEnd - next);
                const std::size_t after = SkipBlanks(content, nameEnd);
                const bool copy = !name.empty() && IsIdentifierStartChar(name.front()) && name != "const" &&
                                  name != "volatile" && after < content.size() &&
                                  std::string_view("=;{,[").find(content[after]) != std::string_view::npos;
                // The type's own definition.
                const std::size_t before = PreviousNonBlank(content, at);
                const std::string_view keyword = before != std::string_view::npos && IsIdentifierChar(content[before])
                                                     ? WordEndingAt(content, before)
                                                     : std::string_view();
                if (copy || keyword == "struct" || keyword == "class" || keyword == "union") continue;
                // A function returning a context: its calls are looked for once every file is read.
                if (next < content.size() && (content[next] == '*' || content[next] == '&')) {
                    const std::size_t function = SkipBlanks(content, next + 1);
                    std::size_t functionEnd = function;
                    while (functionEnd < content.size() && IsIdentifierChar(content[functionEnd])) ++functionEnd;
                    if (functionEnd > function && SkipBlanks(content, functionEnd) < content.size() &&
                        content[SkipBlanks(content, functionEnd)] == '(' && shape.Enclosing(at) == std::string_view::npos) {
                        const std::size_t close = shape.Closing(SkipBlanks(content, functionEnd));
                        const std::size_t end2 = close == std::string_view::npos ? close : SkipBlanks(content, close + 1);
                        if (end2 != std::string_view::npos && end2 < content.size() && content[end2] == ';') {
                            accessors_.emplace(content.substr(function, functionEnd - function));
                            continue;
                        }
                    }
                }
                kept_ = true;
                return;
            }
            lists.insert(open);
        }
        for (const std::size_t open : lists) {
            const std::size_t close = shape.Closing(open);
            if (close == std::string_view::npos) continue;
            // A parameter list followed by a body (qualifiers and a trailing return type between).
            std::size_t i = close + 1;
            while (i < content.size() && (IsIdentifierChar(content[i]) || IsBlankChar(content[i]) ||
                                          std::string_view("->*&:<>").find(content[i]) != std::string_view::npos)) {
                ++i;
            }
            const std::string_view parameters = content.substr(open + 1, close - open - 1);
            std::vector<bool> contextAt;
            Function function{&file, i, std::string_view::npos, {}};
            for (const std::string_view parameter : NativeSourceParsing::SplitArguments(parameters)) {
                const bool context = HasWord(parameter, "CpuContext");
                contextAt.push_back(context);
                if (!context) continue;
                const std::string_view name = LastWord(parameter);
                if (!name.empty() && name != "CpuContext" && IsIdentifierStartChar(name.front())) {
                    function.ContextNames.emplace_back(name);
                }
            }
            const std::size_t word = PreviousNonBlank(content, open);
            if (word != std::string_view::npos && IsIdentifierChar(content[word])) {
                auto& positions = contextParameters_[std::string(WordEndingAt(content, word))];
                if (positions.empty()) {
                    positions = contextAt;
                } else {
                    // Every declaration of the name must take a context there.
                    positions.resize(std::min(positions.size(), contextAt.size()));
                    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = positions[k] && contextAt[k];
                }
            }
            if (i < content.size() && content[i] == '{') {
                function.BodyClose = shape.Closing(i);
                if (function.BodyClose != std::string_view::npos) functions_.push_back(std::move(function));
            }
        }
    }

    // A callee that takes a context as argument `argument` without keeping it.
    bool TakesContext(std::string_view callee, std::size_t argument) const {
        static const Regex translated(R"(^func_[0-9A-Fa-f]{8}$)", kInvariant);
        if (translated.IsMatch(callee) || callee == "InvokeDirectCpu" || callee == "InvokeIndirectCpu" ||
            callee == "InvokeIndirectJump" || callee == "InvokeGuestCallback") {
            return true;
        }
        const auto found = contextParameters_.find(callee);
        if (found != contextParameters_.end()) return argument < found->second.size() && found->second[argument];
        // A function the sources do not define is taken to reach the context only through what it
        // is passed, as any callee of a body is; one they define with another parameter there
        // (a void*) may keep it.
        return !DefinedInSources(callee);
    }

    bool Keeps(const Function& function, IncludeGraph& includes) {
        const std::string_view content = function.File->Content;
        const std::string_view raw = content.substr(function.BodyOpen + 1, function.BodyClose - function.BodyOpen - 1);
        auto macros = macros_.find(function.File);
        if (macros == macros_.end()) macros = macros_.emplace(function.File, includes.VisibleMacros(*function.File)).first;
        const std::optional<std::string> expanded = macros->second.Expand(NativeMacros::WithoutDirectives(raw));
        for (const std::string& name : function.ContextNames) {
            const std::string text = WithContextUngrouped(expanded ? *expanded : std::string(raw), name);
            const std::string_view body = text;
            // Built only for a context handed to a call, which needs the brackets.
            std::optional<BodyShape> shaped;
            for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
                const std::size_t end = at + name.size();
                if (!IsWordAt(body, at, name.size())) continue;
                const std::size_t next = SkipBlanks(body, end);
                const std::string_view after = body.substr(next);
                const std::size_t previous = PreviousNonBlank(body, at);
                const std::string_view before = body.substr(0, previous == std::string_view::npos ? 0 : previous + 1);
                // A member through the pointer or a reference parameter ("ctx.gpr"), or "(*ctx).gpr".
                const bool derefMember = before.ends_with("*") && PreviousNonBlank(body, previous) != std::string_view::npos &&
                                         body[PreviousNonBlank(body, previous)] == '(' && after.starts_with(")") &&
                                         body.substr(SkipBlanks(body, next + 1)).starts_with(".");
                if (derefMember || (after.starts_with(".") && !after.starts_with("...")) ||
                    after.starts_with("->") || after.starts_with("==") || after.starts_with("!=") ||
                    before.ends_with("==") || before.ends_with("!=") || (before.ends_with("!") && !before.ends_with("!="))) {
                    continue;
                }
                // A copy of the registers out of the context or into it: "x = *ctx;" into a
                // CpuContext value, "*ctx = x;".
                if (before.ends_with("*") && !before.ends_with("**")) {
                    const std::size_t star = before.size() - 1;
                    const std::size_t assign = PreviousNonBlank(body, star);
                    if (after.starts_with("=") && !after.starts_with("==")) continue;
                    if (assign != std::string_view::npos && IsAssignmentAt(body, assign)) {
                        std::size_t statement = assign;
                        while (statement > 0 && std::string_view(";{}").find(body[statement - 1]) == std::string_view::npos) {
                            --statement;
                        }
                        const std::string_view declaration = body.substr(statement, assign - statement);
                        if (HasWord(declaration, "CpuContext") && declaration.find('&') == std::string_view::npos &&
                            declaration.find('*') == std::string_view::npos && after.starts_with(";")) {
                            continue;
                        }
                    }
                }
                const std::string_view beforeName = before.ends_with("&") ? TrimView(before.substr(0, before.size() - 1)) : before;
                if (beforeName.ends_with("(void)") && (after.starts_with(";") || after.starts_with(")"))) continue;
                if ((before.ends_with("(") || before.ends_with(",")) && (after.starts_with(")") || after.starts_with(","))) {
                    if (!shaped) shaped.emplace(body);
                    const BodyShape& shape = *shaped;
                    const std::size_t open = shape.Enclosing(at);
                    if (open != std::string_view::npos && body[open] == '(') {
                        std::size_t word = PreviousNonBlank(body, open);
                        if (word != std::string_view::npos && body[word] == '>') {
                            // Template arguments: back to their "<".
                            int depth = 0;
                            for (std::size_t j = word + 1; j-- > 0;) {
                                if (body[j] == '>') ++depth;
                                if (body[j] == '<' && --depth == 0) {
                                    word = PreviousNonBlank(body, j);
                                    break;
                                }
                            }
                        }
                        if (word != std::string_view::npos && IsIdentifierChar(body[word]) &&
                            TakesContext(WordEndingAt(body, word), ArgumentAt(body, shape, open, at).first)) {
                            continue;
                        }
                    }
                }
                return true;
            }
        }
        return false;
    }

    bool kept_ = false;
    std::map<const NativeSourceFile*, NativeMacros> macros_;
    mutable std::map<std::string, bool, std::less<>> defined_;
    std::set<std::string, std::less<>> accessors_;
    std::vector<std::string_view> texts_;
    std::vector<Function> functions_;
    std::map<std::string, std::vector<bool>, std::less<>> contextParameters_;
};

// The arguments of an override's call, "(a, b)" after its parameter list, name only its
// parameters: anything else (the runtime's accessor of the context, an expression that writes a
// register) is code the body scan never reads.
bool OverrideArgumentsArePlain(std::string_view tail, std::string_view parameters, const NativeMacros& macros) {
    // The tail is "[type,] (parameters), (arguments)": the last parenthesised list is the arguments.
    const std::size_t close = tail.rfind(')');
    if (close == std::string_view::npos) return false;
    int depth = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t j = close + 1; j-- > 0;) {
        if (tail[j] == ')') ++depth;
        if (tail[j] == '(' && --depth == 0) {
            open = j;
            break;
        }
    }
    if (open == std::string_view::npos || TrimView(tail.substr(close + 1)).size() != 0) return false;
    std::set<std::string_view> names;
    for (const std::string_view parameter : NativeSourceParsing::ValueParameters(parameters)) {
        if (const std::string_view name = LastWord(parameter); !name.empty()) names.insert(name);
    }
    for (const std::string_view argument : NativeSourceParsing::ValueParameters(tail.substr(open + 1, close - open - 1))) {
        if (!names.contains(argument) || macros.Defines(argument)) return false;
    }
    return true;
}

uint32_t ParseAddressGroup(const RegexMatch& match) {
    return ir::GuestTargetParser::ParseHexAddress(match.Group("address").Value());
}

}  // namespace

RuntimeNativeGuestEffectSet RuntimeNativeGuestEffectAnalyzer::AnalyzeSources(
    std::span<const NativeSourceFile> files, std::span<const NativeSourceFile> includedFiles) {
    IncludeGraph includes(files, includedFiles);
    const ContextKeeping keeping(files, includedFiles, includes);
    std::map<const NativeSourceFile*, std::vector<const ContextKeeping::Function*>> contextFunctions;
    for (const ContextKeeping::Function& function : keeping.Functions()) contextFunctions[function.File].push_back(&function);
    const auto defined = [&keeping](std::string_view callee) { return keeping.DefinedInSources(callee); };

    // Every file's registrations read with what it sees (`kept`: some source keeps a context); then,
    // unless a context is known kept, the bodies of the file's other functions taking the context,
    // for an address of a member they let leave.
    const auto analyze = [&](bool kept, bool* leaked) {
        Scanner scanner;
        EffectSetBuilder effects;
        const auto view = [&](const NativeSourceFile& file, const NativeMacros& macros) {
            scanner.View({&macros, includes.HidesMacros(file), &includes.ValueTypes(file), includes.OtherUnitTexts(file),
                          includes.DeclaresOperators(file), kept,
                          NativeSourceParsing::HoldsExtendedIdentifier(file.Content), defined});
        };
        const auto readForLeaks = [&](const NativeSourceFile& file) {
            if (leaked == nullptr) return;
            const auto found = contextFunctions.find(&file);
            if (found == contextFunctions.end()) return;
            for (const ContextKeeping::Function* function : found->second) {
                scanner.ReadForLeaks(file.Content, function->BodyOpen, function->BodyClose, function->ContextNames);
            }
        };
        for (const NativeSourceFile& file : files) {
            const std::string_view content = file.Content;
            const NativeMacros macros = includes.VisibleMacros(file);
            view(file, macros);
            // A registration in a group the compiler skips registers nothing.
            const NativeMacros::Regions& regions = includes.RegionsOf(file);
            const auto skipped = [&regions](const RegexMatch& match) { return regions.IsSkipped(match.Index()); };
            std::vector<RegexMatch> overrides = OverridePattern().Matches(content);
            std::vector<RegexMatch> registrations = RegistrationPattern().Matches(content);
            std::erase_if(overrides, skipped);
            std::erase_if(registrations, skipped);
            std::set<std::size_t> symbols;
            for (const auto* matches : {&overrides, &registrations}) {
                for (const RegexMatch& match : *matches) symbols.insert(match.Group("symbol").Index());
            }
            scanner.BeginFile(content, regions, std::move(symbols));
            std::set<uint32_t> overridden;
            for (const RegexMatch& match : overrides) {
                const uint32_t address = ParseAddressGroup(match);
                overridden.insert(address);
                const std::string_view symbol = match.Group("symbol").Value();
                const std::string_view tail = match.Group("tail").Value();
                const auto signature = TryParseStubTail(tail, match.Group("void").Success());
                effects.AddAnalyzed(address, signature && OverrideArgumentsArePlain(tail, signature->Parameters, macros)
                                                 ? scanner.AnalyzeRegisteredFunction(content, symbol, signature->ReturnType,
                                                                                     signature->Parameters, true)
                                                 : std::nullopt);
            }
            // A registration whose call is cut off by the end of the file registers nothing (the
            // index builder reads it the same way), so it has no effect to describe either.
            std::optional<ParenthesisIndex> parentheses;
            const auto complete = [&](const RegexMatch& match) {
                if (!parentheses) parentheses.emplace(content);
                return parentheses->ClosesFrom(match.Index());
            };
            for (const RegexMatch& match : registrations) {
                const uint32_t address = ParseAddressGroup(match);
                if (overridden.contains(address) || !complete(match)) {
                    continue;
                }
                const std::string_view symbol = match.Group("symbol").Value();
                const auto& definition = scanner.ExtractFunction(content, symbol);
                effects.AddAnalyzed(address, definition ? scanner.AnalyzeRegisteredFunction(
                                                              content, symbol, definition->ReturnRepresentation,
                                                              definition->Arguments)
                                                        : std::nullopt);
            }
            for (const RegexMatch& match : FatalStubPattern().Matches(content)) {
                if (!skipped(match) && complete(match)) effects.AddConservative(ParseAddressGroup(match));
            }
            readForLeaks(file);
        }
        // The files the sources include from outside them register nothing, but their inline
        // functions may keep a context too.
        for (const NativeSourceFile& file : includedFiles) {
            if (leaked == nullptr || scanner.Leaked()) break;
            if (!contextFunctions.contains(&file)) continue;
            const NativeMacros macros = includes.VisibleMacros(file);
            view(file, macros);
            scanner.BeginFile(file.Content, includes.RegionsOf(file), {});
            readForLeaks(file);
        }
        if (leaked != nullptr) *leaked = scanner.Leaked();
        return effects.Build();
    };
    if (keeping.Kept()) return analyze(true, nullptr);
    bool leaked = false;
    RuntimeNativeGuestEffectSet effects = analyze(false, &leaked);
    // An address of a member kept somewhere reaches any register from any body: read again as
    // with a context kept, which takes every registration to the complete effect.
    return leaked ? analyze(true, nullptr) : effects;
}

contracts::GuestCallBoundaryFlags RuntimeNativeGuestEffectAnalyzer::AnalyzeBoundaryFlags(std::string_view body) {
    Flags flags = Flags::None;
    for (const BoundaryWords& list : BoundaryWordLists()) {
        if (list.Words.IsMatch(body)) {
            flags |= list.Implied;
        }
    }
    return flags;
}

contracts::GuestAbiContract RuntimeNativeGuestEffectAnalyzer::CompleteContextContract(
    contracts::GuestCallBoundaryFlags flags) {
    contracts::GuestAbiContract contract;
    contract.GprReadBeforeWriteMask = 0xFFFFFFFFu;
    contract.GprPossibleWriteMask = 0xFFFFFFFFu;
    contract.GprReturnMask = 0x18u;
    contract.FprReadBeforeWriteMask = 0xFFFFFFFFu;
    contract.FprPossibleWriteMask = 0xFFFFFFFFu;
    contract.FprReturnMask = 0x2u;
    contract.CrReadBeforeWriteMask = 0xFF;
    contract.CrPossibleWriteMask = 0xFF;
    contract.ReadsXerBeforeWrite = true;
    contract.MayWriteXer = true;
    contract.ReadsCtrBeforeWrite = true;
    contract.MayWriteCtr = true;
    contract.ReadsLrBeforeWrite = true;
    contract.MayWriteLr = true;
    contract.BoundaryFlags = flags | Flags::FullSynchronizationFence;
    return contract;
}

std::optional<RuntimeNativeGuestEffectAnalyzer::StubSignature> RuntimeNativeGuestEffectAnalyzer::TryParseStubTail(
    std::string_view tail, bool isVoid) {
    StubSignature signature{"void", ""};
    std::size_t position = 0;
    if (!isVoid) {
        const std::size_t comma = NativeSourceParsing::FindTopLevelComma(tail);
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        signature.ReturnType = Trim(tail.substr(0, comma));
        position = comma + 1;
    }
    // White space in the .NET sense; the ASCII blanks are the ones that occur in C++ sources.
    while (position < tail.size() && IsBlankChar(tail[position])) {
        ++position;
    }
    if (position >= tail.size() || tail[position] != '(') {
        return std::nullopt;
    }
    const std::size_t close = FindClosing(tail, position, '(', ')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    signature.Parameters = std::string(tail.substr(position + 1, close - position - 1));
    return signature;
}

std::optional<RuntimeNativeGuestEffectAnalyzer::FunctionDefinition> RuntimeNativeGuestEffectAnalyzer::TryExtractFunction(
    std::string_view content, std::string_view symbol) {
    Scanner scanner;
    return scanner.ExtractFunction(content, symbol);
}

std::optional<contracts::GuestAbiContract> RuntimeNativeGuestEffectAnalyzer::TryAnalyzeRegisteredFunction(
    std::string_view content, std::string_view symbol, std::string_view returnType, std::string_view parameters) {
    Scanner scanner;
    return scanner.AnalyzeRegisteredFunction(content, symbol, returnType, parameters);
}

contracts::GuestAbiContract RuntimeNativeGuestEffectAnalyzer::AnalyzeContextBody(std::string_view body,
                                                                                 std::string_view contextName) {
    Scanner scanner;
    return scanner.AnalyzeContextBody(body, contextName, false, AnalyzeBoundaryFlags(body));
}

RuntimeNativeGuestEffectAnalyzer::Access RuntimeNativeGuestEffectAnalyzer::ClassifyAccess(std::string_view body,
                                                                                          std::size_t start,
                                                                                          std::size_t end) {
    const BodyShape shape(body);
    return ClassifyAccessIn(body, shape, start, end, false, 0);
}

}  // namespace kavrel::core::analysis::native
