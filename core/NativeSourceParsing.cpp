/*
 * Provides text helpers for scanning native source. StripCommentsAndLiterals removes comments and
 * blanks out literals, so punctuation inside strings no longer looks like code. SplitArguments
 * splits on commas outside brackets, and IsFloatingPointValueArgument tests a single parameter's
 * words.
 */
#include "core/NativeSourceParsing.h"

#include "core/Regex.h"

namespace kavrel::core {

std::string NativeSourceParsing::StripCommentsAndLiterals(std::string_view text) {
    enum class State { Normal, LineComment, BlockComment, Literal };
    std::string result;
    result.reserve(text.size());
    State state = State::Normal;
    // Holds the quote that opened the current literal. The other quote kind is just content inside
    // it, so "it's" stays one literal.
    char quote = '\0';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hasNext = i + 1 < text.size();
        switch (state) {
        case State::Normal:
            if (c == '/' && hasNext && text[i + 1] == '/') {
                state = State::LineComment;
                ++i;
            } else if (c == '/' && hasNext && text[i + 1] == '*') {
                state = State::BlockComment;
                ++i;
            } else if (c == '"' || c == '\'') {
                // Each literal byte becomes a space, so f("a,b") becomes f(     ) and its comma
                // can no longer split an argument.
                result += ' ';
                quote = c;
                state = State::Literal;
            } else {
                result += c;
            }
            break;
        case State::LineComment:
            // A line comment is dropped up to its newline, which is kept. A block comment leaves
            // nothing, not even its newlines.
            if (c == '\n') {
                result += c;
                state = State::Normal;
            }
            break;
        case State::BlockComment:
            if (c == '*' && hasNext && text[i + 1] == '/') {
                state = State::Normal;
                ++i;
            }
            break;
        case State::Literal:
            // An escape consumes two bytes, so an escaped quote does not end the literal.
            if (c == '\\' && hasNext) {
                result += "  ";
                ++i;
            } else {
                result += ' ';
                if (c == quote) {
                    state = State::Normal;
                }
            }
            break;
        }
    }
    return result;
}

std::vector<std::string_view> NativeSourceParsing::SplitArguments(std::string_view text) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '(':
        case '[':
        case '<':
            ++depth;
            break;
        case ')':
        case ']':
        case '>':
            if (depth > 0) {
                --depth;
            }
            break;
        case ',':
            if (depth == 0) {
                parts.push_back(text.substr(start, i - start));
                start = i + 1;
            }
            break;
        default:
            break;
        }
    }
    // The last part is always added, so empty text yields one empty part. Parts are not trimmed:
    // "int a, std::map<int, int> b" gives "int a" and " std::map<int, int> b".
    parts.push_back(text.substr(start));
    return parts;
}

bool NativeSourceParsing::IsFloatingPointValueArgument(std::string_view parameter) {
    // A '*' or '&' anywhere means a pointer or reference, so "double* p" is false. The word
    // boundaries reject "doubled" but accept "long double x".
    if (parameter.find_first_of("*&") != std::string_view::npos) {
        return false;
    }
    static const Regex floatingWord(R"(\b(float|double)\b)");
    return floatingWord.IsMatch(parameter);
}

}  // namespace kavrel::core
