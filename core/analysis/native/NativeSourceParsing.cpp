#include "core/analysis/native/NativeSourceParsing.h"

#include "core/Regex.h"
#include "core/Text.h"

namespace kavrel::core::analysis::native {

std::string NativeSourceParsing::StripCommentsAndLiterals(std::string_view text) {
    enum class State { Normal, LineComment, BlockComment, Literal };
    std::string result;
    result.reserve(text.size());
    State state = State::Normal;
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
                result += ' ';
                quote = c;
                state = State::Literal;
            } else {
                result += c;
            }
            break;
        case State::LineComment:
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

std::size_t NativeSourceParsing::FindTopLevelComma(std::string_view text) {
    int depth = 0;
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
                return i;
            }
            break;
        default:
            break;
        }
    }
    return std::string_view::npos;
}

std::vector<std::string_view> NativeSourceParsing::SplitArguments(std::string_view text) {
    std::vector<std::string_view> parts;
    // The depth is zero at a top-level comma, so the rest is scanned afresh.
    for (std::size_t comma = FindTopLevelComma(text); comma != std::string_view::npos;
         comma = FindTopLevelComma(text)) {
        parts.push_back(text.substr(0, comma));
        text.remove_prefix(comma + 1);
    }
    parts.push_back(text);
    return parts;
}

std::vector<std::string_view> NativeSourceParsing::ValueParameters(std::string_view text) {
    std::vector<std::string_view> parameters;
    for (const std::string_view part : SplitArguments(text)) {
        const std::string_view parameter = TrimView(part);
        if (!parameter.empty() && !EqualsOrdinalIgnoreCase(parameter, "void")) {
            parameters.push_back(parameter);
        }
    }
    return parameters;
}

bool NativeSourceParsing::IsFloatingPointValueArgument(std::string_view parameter) {
    if (parameter.find_first_of("*&") != std::string_view::npos) {
        return false;
    }
    static const Regex floatingWord(R"(\b(float|double)\b)");
    return floatingWord.IsMatch(parameter);
}

}  // namespace kavrel::core::analysis::native
