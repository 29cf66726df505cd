#include "core/analysis/native/NativeMacros.h"

#include "core/Regex.h"
#include "core/Text.h"
#include "core/analysis/native/NativeConstantExpression.h"
#include "core/analysis/native/NativeSourceParsing.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

namespace kavrel::core::analysis::native {

namespace {

bool MacroDigit(char c) { return c >= '0' && c <= '9'; }

// The logical lines of a text that are directives: [start, end) with continuations joined, in text
// order.
std::vector<std::pair<std::size_t, std::size_t>> DirectiveLines(std::string_view content) {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        // The logical line: a backslash right before the line feed continues it.
        std::size_t end = start;
        while (true) {
            end = content.find('\n', end);
            if (end == std::string_view::npos) {
                end = content.size();
                break;
            }
            std::size_t before = end;
            if (before > start && content[before - 1] == '\r') --before;
            if (before > start && content[before - 1] == '\\') {
                ++end;
                continue;
            }
            break;
        }
        std::size_t first = start;
        while (first < end && IsBlankChar(content[first])) ++first;
        if (first < end && content[first] == '#') lines.emplace_back(start, end);
        start = end + 1;
    }
    return lines;
}

// A directive's text with its continuations joined and blanks collapsed.
std::string JoinedDirective(std::string_view line) {
    std::string text;
    bool blank = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && (i + 1 == line.size() || line[i + 1] == '\n' || line[i + 1] == '\r')) continue;
        if (IsBlankChar(c)) {
            blank = true;
            continue;
        }
        if (blank && !text.empty()) text += ' ';
        blank = false;
        text += c;
    }
    return text;
}

enum class TokenKind { Identifier, Number, Blank, Punctuation };

struct MacroToken {
    std::string Text;
    TokenKind Kind = TokenKind::Punctuation;
    // The macros this token came out of, which it may not expand again.
    std::shared_ptr<const std::set<std::string>> Hidden;
};

std::vector<MacroToken> Tokenize(std::string_view text, const std::shared_ptr<const std::set<std::string>>& hidden) {
    std::vector<MacroToken> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t end = i + 1;
        TokenKind kind = TokenKind::Punctuation;
        if (IsBlankChar(c)) {
            while (end < text.size() && IsBlankChar(text[end])) ++end;
            kind = TokenKind::Blank;
        } else if (IsIdentifierStartChar(c)) {
            while (end < text.size() && IsIdentifierChar(text[end])) ++end;
            kind = TokenKind::Identifier;
        } else if (MacroDigit(c) || (c == '.' && i + 1 < text.size() && MacroDigit(text[i + 1]))) {
            // A preprocessing number: digits, letters, '.', '\'' and an exponent's sign.
            while (end < text.size()) {
                const char d = text[end];
                if (IsIdentifierChar(d) || d == '.' || d == '\'') {
                    ++end;
                } else if ((d == '+' || d == '-') && std::string_view("eEpP").find(text[end - 1]) != std::string_view::npos) {
                    ++end;
                } else {
                    break;
                }
            }
            kind = TokenKind::Number;
        } else if (c == '#' && i + 1 < text.size() && text[i + 1] == '#') {
            end = i + 2;
        }
        tokens.push_back({std::string(text.substr(i, end - i)), kind, hidden});
        i = end;
    }
    return tokens;
}

std::shared_ptr<const std::set<std::string>> WithHidden(const std::shared_ptr<const std::set<std::string>>& hidden,
                                                        const std::string& name) {
    auto set = hidden ? std::make_shared<std::set<std::string>>(*hidden) : std::make_shared<std::set<std::string>>();
    set->insert(name);
    return set;
}

// Expansion stops when it keeps growing: a runaway (or deliberately huge) macro gives no text.
constexpr std::size_t kMaxExpansions = 20000;
constexpr std::size_t kMaxTokens = 400000;

class Expander {
public:
    // `holds`: when given, a macro expands only where it holds (a name it does not answer for gives none).
    using Holds = std::function<bool(std::string_view name)>;
    Expander(const std::map<std::string, std::optional<NativeMacros::Definition>, std::less<>>& macros, const Holds* holds)
        : macros_(macros), holds_(holds) {}

    // The tokens with every macro expanded; none when the expansion cannot be followed.
    std::optional<std::vector<MacroToken>> Run(std::vector<MacroToken> tokens) {
        std::deque<MacroToken> input(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
        std::vector<MacroToken> output;
        while (!input.empty()) {
            MacroToken token = std::move(input.front());
            input.pop_front();
            const auto found = token.Kind == TokenKind::Identifier ? macros_.find(token.Text) : macros_.end();
            if (found == macros_.end() || (token.Hidden && token.Hidden->contains(token.Text))) {
                output.push_back(std::move(token));
                if (output.size() > kMaxTokens) return std::nullopt;
                continue;
            }
            if (!found->second || (holds_ != nullptr && !(*holds_)(found->first))) return std::nullopt;
            const NativeMacros::Definition& macro = *found->second;
            if (++expansions_ > kMaxExpansions) return std::nullopt;
            std::vector<std::vector<MacroToken>> arguments;
            if (macro.FunctionLike) {
                std::size_t open = 0;
                while (open < input.size() && input[open].Kind == TokenKind::Blank) ++open;
                if (open == input.size() || input[open].Text != "(") {
                    // A function-like macro's name without arguments is just a name.
                    output.push_back(std::move(token));
                    continue;
                }
                std::size_t close = open + 1;
                int depth = 0;
                arguments.emplace_back();
                for (; close < input.size(); ++close) {
                    const std::string& text = input[close].Text;
                    if (text == "(") {
                        ++depth;
                    } else if (text == ")") {
                        if (depth == 0) break;
                        --depth;
                    } else if (text == "," && depth == 0) {
                        arguments.emplace_back();
                        continue;
                    }
                    arguments.back().push_back(input[close]);
                }
                if (close == input.size()) return std::nullopt;
                input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(close + 1));
                if (!FitArguments(macro, arguments)) return std::nullopt;
            }
            std::optional<std::vector<MacroToken>> replacement =
                Substitute(macro, arguments, WithHidden(token.Hidden, macro.Name));
            if (!replacement) return std::nullopt;
            // Rescanned with what follows, with blanks around so that it never joins its neighbours.
            input.push_front({" ", TokenKind::Blank, nullptr});
            input.insert(input.begin(), std::make_move_iterator(replacement->begin()),
                         std::make_move_iterator(replacement->end()));
            input.push_front({" ", TokenKind::Blank, nullptr});
            if (input.size() > kMaxTokens) return std::nullopt;
        }
        return output;
    }

private:
    static std::vector<MacroToken> Trimmed(const std::vector<MacroToken>& tokens) {
        std::size_t first = 0;
        std::size_t last = tokens.size();
        while (first < last && tokens[first].Kind == TokenKind::Blank) ++first;
        while (last > first && tokens[last - 1].Kind == TokenKind::Blank) --last;
        return {tokens.begin() + static_cast<std::ptrdiff_t>(first), tokens.begin() + static_cast<std::ptrdiff_t>(last)};
    }

    // The arguments as the parameters take them: the variadic ones joined again with their
    // commas; false when their count does not fit.
    static bool FitArguments(const NativeMacros::Definition& macro, std::vector<std::vector<MacroToken>>& arguments) {
        const std::size_t named = macro.Parameters.size() - (macro.Variadic ? 1 : 0);
        // "F()" passes one empty argument, which a macro without parameters takes as none.
        if (macro.Parameters.empty()) return arguments.size() == 1 && Trimmed(arguments[0]).empty();
        if (!macro.Variadic) return arguments.size() == named;
        if (arguments.size() < named) return false;
        std::vector<MacroToken> rest;
        for (std::size_t i = named; i < arguments.size(); ++i) {
            if (i > named) rest.push_back({",", TokenKind::Punctuation, nullptr});
            rest.insert(rest.end(), arguments[i].begin(), arguments[i].end());
        }
        arguments.resize(named);
        arguments.push_back(std::move(rest));
        return true;
    }

    std::optional<std::vector<MacroToken>> Substitute(const NativeMacros::Definition& macro,
                                                      const std::vector<std::vector<MacroToken>>& arguments,
                                                      const std::shared_ptr<const std::set<std::string>>& hidden) {
        const std::vector<MacroToken> list = Tokenize(macro.Replacement, nullptr);
        const auto parameterIndex = [&macro](const MacroToken& token) -> std::optional<std::size_t> {
            if (!macro.FunctionLike || token.Kind != TokenKind::Identifier) return std::nullopt;
            for (std::size_t i = 0; i < macro.Parameters.size(); ++i) {
                if (macro.Parameters[i] == token.Text) return i;
            }
            return std::nullopt;
        };
        // The neighbours of list[i] that are not blanks.
        const auto previous = [&list](std::size_t i) -> const MacroToken* {
            while (i > 0) {
                if (list[--i].Kind != TokenKind::Blank) return &list[i];
            }
            return nullptr;
        };
        const auto next = [&list](std::size_t i) -> std::optional<std::size_t> {
            while (++i < list.size()) {
                if (list[i].Kind != TokenKind::Blank) return i;
            }
            return std::nullopt;
        };
        // The result, with the places where ## joins two tokens.
        std::vector<MacroToken> result;
        std::vector<std::size_t> pastes;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const MacroToken& token = list[i];
            if (token.Text == "__VA_OPT__") return std::nullopt;
            if (token.Text == "##") {
                pastes.push_back(result.size());
                continue;
            }
            if (macro.FunctionLike && token.Text == "#") {
                const std::optional<std::size_t> operand = next(i);
                if (!operand || !parameterIndex(list[*operand])) return std::nullopt;
                // A string literal, blank in the scanned text.
                result.push_back({" ", TokenKind::Blank, nullptr});
                i = *operand;
                continue;
            }
            const std::optional<std::size_t> parameter = parameterIndex(token);
            if (!parameter) {
                result.push_back(token);
                continue;
            }
            const MacroToken* before = previous(i);
            const std::optional<std::size_t> after = next(i);
            const bool pasted = (before != nullptr && before->Text == "##") || (after && list[*after].Text == "##");
            std::vector<MacroToken> argument = Trimmed(arguments[*parameter]);
            if (!pasted) {
                Expander inner(macros_, holds_);
                inner.expansions_ = expansions_;
                std::optional<std::vector<MacroToken>> expanded = inner.Run(std::move(argument));
                if (!expanded) return std::nullopt;
                expansions_ = inner.expansions_;
                argument = std::move(*expanded);
            }
            result.insert(result.end(), argument.begin(), argument.end());
        }
        // Each ## joins the last token before it with the first after it (blanks between dropped).
        for (auto paste = pastes.rbegin(); paste != pastes.rend(); ++paste) {
            std::size_t left = *paste;
            while (left > 0 && result[left - 1].Kind == TokenKind::Blank) --left;
            std::size_t right = *paste;
            while (right < result.size() && result[right].Kind == TokenKind::Blank) ++right;
            if (left == 0 || right == result.size()) {
                // Against an empty argument the other side stays as it is.
                result.erase(result.begin() + static_cast<std::ptrdiff_t>(left),
                             result.begin() + static_cast<std::ptrdiff_t>(right));
                continue;
            }
            const std::string joined = result[left - 1].Text + result[right].Text;
            std::vector<MacroToken> tokens = Tokenize(joined, nullptr);
            if (tokens.size() != 1) return std::nullopt;
            result[left - 1] = std::move(tokens.front());
            result.erase(result.begin() + static_cast<std::ptrdiff_t>(left),
                         result.begin() + static_cast<std::ptrdiff_t>(right + 1));
        }
        for (MacroToken& token : result) {
            if (token.Kind != TokenKind::Identifier) continue;
            if (!token.Hidden) {
                token.Hidden = hidden;
            } else {
                auto set = std::make_shared<std::set<std::string>>(*token.Hidden);
                set->insert(hidden->begin(), hidden->end());
                token.Hidden = std::move(set);
            }
        }
        return result;
    }

    const std::map<std::string, std::optional<NativeMacros::Definition>, std::less<>>& macros_;
    const Holds* holds_;
    std::size_t expansions_ = 0;
};

// The conditional groups (#if, #ifdef, #ifndef, #elif, #else, #endif) around a point of a file, as
// far as the scan can decide them: an #if or #elif whose condition is an integer constant of
// literals (#if 0, #if 1) is decided, any other condition (a macro, defined(...)) is not.
class ConditionalGroups {
public:
    enum class State {
        // Every group around is taken.
        Taken,
        // Some group around is not taken: the compiler skips the text.
        Skipped,
        // Some group around depends on a condition the scan does not decide.
        Undecided,
    };

    // Follows one directive; true when it is a conditional one.
    bool Take(std::string_view word, std::string_view operands) {
        if (word == "if" || word == "ifdef" || word == "ifndef") {
            Group group;
            group.Serial = branches_++;
            group.Now = word == "if" ? Decide(operands) : Branch::Undecided;
            group.AnyTaken = group.Now == Branch::Taken;
            group.AnyUndecided = group.Now == Branch::Undecided;
            groups_.push_back(group);
            return true;
        }
        if (word == "elif" || word == "elifdef" || word == "elifndef" || word == "else") {
            if (groups_.empty()) return true;
            Group& group = groups_.back();
            group.Serial = branches_++;
            if (group.AnyTaken) {
                group.Now = Branch::Skipped;
            } else {
                const Branch own = word == "else" ? Branch::Taken : word == "elif" ? Decide(operands) : Branch::Undecided;
                // After an undecided branch, this one is taken only when that one was not.
                group.Now = group.AnyUndecided && own != Branch::Skipped ? Branch::Undecided : own;
            }
            group.AnyTaken = group.AnyTaken || group.Now == Branch::Taken;
            group.AnyUndecided = group.AnyUndecided || group.Now == Branch::Undecided;
            return true;
        }
        if (word == "endif") {
            if (!groups_.empty()) groups_.pop_back();
            return true;
        }
        return false;
    }

    State Current() const {
        State state = State::Taken;
        for (const Group& group : groups_) {
            if (group.Now == Branch::Skipped) return State::Skipped;
            if (group.Now == Branch::Undecided) state = State::Undecided;
        }
        return state;
    }

    // The number of the branch of the innermost undecided group around the text; 0 when none is.
    std::size_t InnermostUndecidedBranch() const {
        for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
            if (group->Now == Branch::Undecided) return group->Serial;
        }
        return 0;
    }

private:
    enum class Branch { Taken, Skipped, Undecided };
    struct Group {
        // The branch the text is in now.
        Branch Now = Branch::Taken;
        bool AnyTaken = false;
        bool AnyUndecided = false;
        // The number of that branch, counted over every branch of the text.
        std::size_t Serial = 0;
    };

    static Branch Decide(std::string_view condition) {
        const std::optional<NativeConstantExpression::Value> value = NativeConstantExpression::Evaluate(condition);
        if (!value) return Branch::Undecided;
        return value->Bits != 0 ? Branch::Taken : Branch::Skipped;
    }

    std::vector<Group> groups_;
    std::size_t branches_ = 1;
};

// An include guard: the first directive "#ifndef G" (or "#if !defined(G)"), the next "#define G"
// with no replacement, and the "#endif" that closes the first the file's last directive. Its
// group is always taken where the file is read for the first time, which is where the scan reads
// it. The index of that "#endif", or none.
std::optional<std::size_t> IncludeGuardEnd(const std::vector<std::string>& lines) {
    if (lines.size() < 3) return std::nullopt;
    static const Regex opening(R"(^# ?(?:ifndef (?<a>[A-Za-z_][A-Za-z0-9_]*)|if ?! ?defined ?(?:\( ?(?<b>[A-Za-z_][A-Za-z0-9_]*) ?\)|(?<c>[A-Za-z_][A-Za-z0-9_]*))) ?$)");
    static const Regex definition(R"(^# ?define (?<name>[A-Za-z_][A-Za-z0-9_]*) ?$)");
    const RegexMatch open = opening.Match(lines.front());
    const RegexMatch define = definition.Match(lines[1]);
    if (!open.Success() || !define.Success()) return std::nullopt;
    std::string_view name = open.Group("a").Value();
    if (name.empty()) name = open.Group("b").Value();
    if (name.empty()) name = open.Group("c").Value();
    if (name != define.Group("name").Value()) return std::nullopt;
    // The "#endif" that closes the first group must be the last directive.
    int depth = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::size_t k = 1;
        if (k < line.size() && line[k] == ' ') ++k;
        const std::string_view rest = std::string_view(line).substr(k);
        const auto starts = [&rest](std::string_view word) {
            return rest.starts_with(word) && (rest.size() == word.size() || !IsIdentifierChar(rest[word.size()]));
        };
        if (starts("if") || starts("ifdef") || starts("ifndef")) ++depth;
        if (starts("endif") && --depth == 0) {
            return i + 1 == lines.size() ? std::optional<std::size_t>(i) : std::nullopt;
        }
    }
    return std::nullopt;
}

// A joined directive line: "#", the directive's name, then its operands.
std::pair<std::string_view, std::string_view> DirectiveWordAndOperands(std::string_view line) {
    std::size_t i = 1;
    if (i < line.size() && line[i] == ' ') ++i;
    std::size_t wordEnd = i;
    while (wordEnd < line.size() && IsIdentifierChar(line[wordEnd])) ++wordEnd;
    std::size_t operands = wordEnd;
    if (operands < line.size() && line[operands] == ' ') ++operands;
    return {line.substr(i, wordEnd - i), line.substr(operands)};
}

}  // namespace

NativeMacros::Directives NativeMacros::Read(std::string_view content) {
    Directives directives;
    std::vector<std::string> lines;
    const std::vector<std::pair<std::size_t, std::size_t>> spans = DirectiveLines(content);
    for (const auto& [start, end] : spans) lines.push_back(JoinedDirective(content.substr(start, end - start)));
    // _Pragma may stand anywhere, a macro's replacement included.
    for (std::size_t at = content.find("_Pragma"); at != std::string_view::npos; at = content.find("_Pragma", at + 1)) {
        const std::size_t end = at + 7;
        if ((at == 0 || !IsIdentifierChar(content[at - 1])) && (end == content.size() || !IsIdentifierChar(content[end]))) {
            directives.Reorders = true;
        }
    }
    const std::optional<std::size_t> guard = IncludeGuardEnd(lines);
    ConditionalGroups groups;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const auto [word, operands] = DirectiveWordAndOperands(line);
        if (guard && (index == 0 || index == *guard)) continue;
        if (groups.Take(word, operands)) continue;
        const ConditionalGroups::State state = groups.Current();
        if (word == "pragma" && state != ConditionalGroups::State::Skipped &&
            (operands.starts_with("push_macro") || operands.starts_with("pop_macro"))) {
            directives.Reorders = true;
        }
        if (word != "define" && word != "undef") continue;
        // A definition the compiler never sees is none; one that depends on a condition the scan
        // does not decide (a macro of the build, a platform) is not one that always holds.
        if (state == ConditionalGroups::State::Skipped) continue;
        std::size_t i = line.size() - operands.size();
        std::size_t nameEnd = i;
        if (nameEnd < line.size() && IsIdentifierStartChar(line[nameEnd])) {
            while (nameEnd < line.size() && IsIdentifierChar(line[nameEnd])) ++nameEnd;
        }
        if (nameEnd == i) continue;
        std::string name = line.substr(i, nameEnd - i);
        if (state == ConditionalGroups::State::Undecided) {
            directives.Unreadable.push_back(std::move(name));
            continue;
        }
        if (word == "undef") {
            directives.Undefined.push_back(std::move(name));
            continue;
        }
        Definition definition;
        definition.Name = name;
        i = nameEnd;
        // A parameter list only when "(" follows the name at once.
        if (i < line.size() && line[i] == '(') {
            definition.FunctionLike = true;
            const std::size_t close = line.find(')', i);
            if (close == std::string::npos) {
                directives.Unreadable.push_back(std::move(name));
                continue;
            }
            bool readable = true;
            const std::string list = line.substr(i + 1, close - i - 1);
            if (!TrimView(list).empty()) {
                for (const std::string_view part : NativeSourceParsing::SplitArguments(list)) {
                    std::string parameter(TrimView(part));
                    if (definition.Variadic) readable = false;
                    if (parameter == "...") {
                        parameter = "__VA_ARGS__";
                        definition.Variadic = true;
                    } else if (parameter.ends_with("...")) {
                        parameter = std::string(TrimView(std::string_view(parameter).substr(0, parameter.size() - 3)));
                        definition.Variadic = true;
                    }
                    if (parameter.empty() || !IsIdentifierStartChar(parameter[0]) ||
                        !std::all_of(parameter.begin(), parameter.end(), IsIdentifierChar)) {
                        readable = false;
                    }
                    definition.Parameters.push_back(std::move(parameter));
                }
            }
            if (!readable) {
                directives.Unreadable.push_back(std::move(name));
                continue;
            }
            i = close + 1;
        }
        definition.Replacement = std::string(TrimView(std::string_view(line).substr(i)));
        directives.Definitions.push_back(std::move(definition));
        directives.Positions.push_back(spans[index].first);
    }
    return directives;
}

namespace {

// Adds [from, to) after the ranges, joined to the last one when they meet; true when it is a new range.
bool AddRange(std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t from, std::size_t to) {
    if (!ranges.empty() && ranges.back().second == from) {
        ranges.back().second = to;
        return false;
    }
    ranges.emplace_back(from, to);
    return true;
}

bool InRanges(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t position) {
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), position,
                                        [](std::size_t p, const auto& range) { return p < range.first; });
    return after != ranges.begin() && position < std::prev(after)->second;
}

}  // namespace

bool NativeMacros::Regions::IsSkipped(std::size_t position) const { return InRanges(Skipped, position); }

bool NativeMacros::Regions::IsUndecided(std::size_t position) const { return InRanges(Undecided, position); }

std::optional<std::size_t> NativeMacros::Regions::UndecidedBranchAt(std::size_t position) const {
    const auto after = std::upper_bound(Undecided.begin(), Undecided.end(), position,
                                        [](std::size_t p, const auto& range) { return p < range.first; });
    if (after == Undecided.begin() || position >= std::prev(after)->second) return std::nullopt;
    return UndecidedBranches[static_cast<std::size_t>(std::prev(after) - Undecided.begin())];
}

NativeMacros::Regions NativeMacros::ConditionalRegions(std::string_view content) {
    Regions regions;
    const std::vector<std::pair<std::size_t, std::size_t>> spans = DirectiveLines(content);
    std::vector<std::string> lines;
    lines.reserve(spans.size());
    for (const auto& [start, end] : spans) lines.push_back(JoinedDirective(content.substr(start, end - start)));
    const std::optional<std::size_t> guard = IncludeGuardEnd(lines);
    ConditionalGroups groups;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const auto [word, operands] = DirectiveWordAndOperands(line);
        const bool conditional = (guard && (index == 0 || index == *guard)) || groups.Take(word, operands);
        // The text up to the next directive line (this one too, unless it opens, switches or
        // closes a group) is in the state the groups now give.
        const std::size_t from = conditional ? spans[index].second : spans[index].first;
        const std::size_t to = index + 1 < spans.size() ? spans[index + 1].first : content.size();
        const ConditionalGroups::State state = groups.Current();
        if (from >= to || state == ConditionalGroups::State::Taken) continue;
        if (state == ConditionalGroups::State::Skipped) {
            AddRange(regions.Skipped, from, to);
            continue;
        }
        // Ranges meet only across a directive that opens, switches or closes no group, so a range
        // joined to the one before lies in the same branch.
        const std::size_t branch = groups.InnermostUndecidedBranch();
        if (AddRange(regions.Undecided, from, to)) regions.UndecidedBranches.push_back(branch);
    }
    return regions;
}

std::string NativeMacros::WithoutDirectives(std::string_view content) {
    std::string text(content);
    for (const auto& [start, end] : DirectiveLines(content)) {
        for (std::size_t i = start; i < end; ++i) {
            if (text[i] != '\n') text[i] = ' ';
        }
    }
    return text;
}

void NativeMacros::Add(const Directives& directives) {
    for (const Definition& definition : directives.Definitions) {
        const auto [found, added] = macros_.try_emplace(definition.Name, definition);
        // The same definition again (a header read twice) is no redefinition.
        if (!added && found->second && !(*found->second == definition)) found->second.reset();
    }
    for (const std::string& name : directives.Unreadable) macros_.insert_or_assign(name, std::nullopt);
    for (const std::string& name : directives.Undefined) macros_.insert_or_assign(name, std::nullopt);
    reorders_ = reorders_ || directives.Reorders;
}

void NativeMacros::HoldsFrom(std::string_view name, std::size_t position) {
    const auto [found, added] = holdsFrom_.try_emplace(std::string(name), position);
    if (!added) found->second = std::min(found->second, position);
}

std::optional<std::string> NativeMacros::Expand(std::string_view text, std::optional<std::size_t> at) const {
    if (macros_.empty()) return std::string(text);
    const Expander::Holds holds = [this, at](std::string_view name) {
        if (reorders_) return false;
        const auto found = holdsFrom_.find(name);
        return found != holdsFrom_.end() && found->second <= *at;
    };
    Expander expander(macros_, at ? &holds : nullptr);
    const std::optional<std::vector<MacroToken>> tokens = expander.Run(Tokenize(text, nullptr));
    if (!tokens) return std::nullopt;
    std::string result;
    for (const MacroToken& token : *tokens) result += token.Text;
    return result;
}

}  // namespace kavrel::core::analysis::native
