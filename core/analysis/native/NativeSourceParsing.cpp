#include "core/analysis/native/NativeSourceParsing.h"

#include "core/Errors.h"
#include "core/Regex.h"
#include "core/RegularFile.h"
#include "core/SystemPath.h"
#include "core/Text.h"

#include <algorithm>
#include <system_error>

namespace kavrel::core::analysis::native {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAlphanumeric(char c) { return IsIdentifierChar(c) && c != '_'; }

// The identifier-like token that ends right before `position` (digits, letters, '_', and for
// numbers '.' and digit separators).
std::string_view TokenBefore(std::string_view text, std::size_t position, bool number) {
    std::size_t start = position;
    while (start > 0 && (IsIdentifierChar(text[start - 1]) || (number && (text[start - 1] == '\'' || text[start - 1] == '.')))) {
        --start;
    }
    return text.substr(start, position - start);
}

// An apostrophe between two alphanumerics of a number ("0x8000'1234", "1'000") separates digits.
bool IsDigitSeparator(std::string_view text, std::size_t position) {
    if (position == 0 || position + 1 >= text.size() || !IsAlphanumeric(text[position - 1]) ||
        !IsAlphanumeric(text[position + 1])) {
        return false;
    }
    const std::string_view token = TokenBefore(text, position, true);
    return !token.empty() && (IsDigit(token.front()) || (token.front() == '.' && token.size() > 1 && IsDigit(token[1])));
}

// The length of the raw string opening that starts with the quote at `position` ('"' + delimiter
// + '('), or 0 when the quote does not open a raw string.
std::size_t RawStringOpening(std::string_view text, std::size_t position, std::string_view& delimiter) {
    const std::string_view prefix = TokenBefore(text, position, false);
    if (prefix != "R" && prefix != "u8R" && prefix != "uR" && prefix != "UR" && prefix != "LR") {
        return 0;
    }
    // The delimiter: at most 16 characters, none of them blank, a parenthesis or a backslash.
    for (std::size_t i = position + 1; i < text.size() && i - position - 1 <= 16; ++i) {
        const char c = text[i];
        if (c == '(') {
            delimiter = text.substr(position + 1, i - position - 1);
            return i - position + 1;
        }
        if (c == ')' || c == '\\' || c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
            c == '\f') {
            return 0;
        }
    }
    return 0;
}

}  // namespace

std::string NativeSourceParsing::StripCommentsAndLiterals(std::string_view text) {
    std::vector<std::size_t> origins;
    return StripCommentsAndLiterals(text, origins);
}

std::string NativeSourceParsing::StripCommentsAndLiterals(std::string_view text, std::vector<std::size_t>& origins) {
    enum class State { Normal, LineComment, BlockComment, Literal, RawLiteral };
    std::string result;
    result.reserve(text.size());
    origins.clear();
    origins.reserve(text.size());
    const auto put = [&](char c, std::size_t origin) {
        result += c;
        origins.push_back(origin);
    };
    State state = State::Normal;
    char quote = '\0';
    std::string closing;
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
            } else if (c == '\'' && IsDigitSeparator(text, i)) {
                // Dropped: the number reads as one token.
            } else if (c == '"' || c == '\'') {
                std::string_view delimiter;
                const std::size_t opening = c == '"' ? RawStringOpening(text, i, delimiter) : 0;
                if (opening != 0) {
                    for (std::size_t k = 0; k < opening; ++k) put(' ', i + k);
                    closing = ")" + std::string(delimiter) + "\"";
                    i += opening - 1;
                    state = State::RawLiteral;
                } else {
                    put(' ', i);
                    quote = c;
                    state = State::Literal;
                }
            } else {
                put(c, i);
            }
            break;
        case State::LineComment:
            if (c == '\n') {
                put(c, i);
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
                put(' ', i);
                put(' ', i + 1);
                ++i;
            } else {
                put(' ', i);
                if (c == quote) {
                    state = State::Normal;
                }
            }
            break;
        case State::RawLiteral:
            if (text.substr(i).starts_with(closing)) {
                for (std::size_t k = 0; k < closing.size(); ++k) put(' ', i + k);
                i += closing.size() - 1;
                state = State::Normal;
            } else {
                put(' ', i);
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
    // A default argument is not part of the type.
    const std::size_t assignment = parameter.find('=');
    if (assignment != std::string_view::npos) {
        parameter = parameter.substr(0, assignment);
    }
    // Attributes ("[[maybe_unused]]") say nothing about the type.
    std::string text(parameter);
    for (std::size_t open = text.find("[["); open != std::string::npos; open = text.find("[[")) {
        const std::size_t close = text.find("]]", open + 2);
        if (close == std::string::npos) {
            return false;
        }
        text.replace(open, close + 2 - open, " ");
    }
    // What is left must be words only: a pointer, a reference (a guest pointer on the runtime's
    // side), a template, a qualified name, an array or a function type is not a floating-point
    // value.
    std::vector<std::string_view> words;
    const std::string_view view = text;
    for (std::size_t i = 0; i < view.size();) {
        const char c = view[i];
        if (IsIdentifierChar(c)) {
            std::size_t end = i;
            while (end < view.size() && IsIdentifierChar(view[end])) ++end;
            words.push_back(view.substr(i, end - i));
            i = end;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
        } else {
            return false;
        }
    }
    static constexpr std::string_view qualifiers[] = {"const", "volatile", "register", "__restrict", "__restrict__"};
    std::erase_if(words, [](std::string_view word) {
        for (const std::string_view qualifier : qualifiers) {
            if (word == qualifier) return true;
        }
        return false;
    });
    // "long double" is one floating-point type.
    if (words.size() >= 2 && words[0] == "long" && words[1] == "double") words.erase(words.begin());
    // The type, optionally followed by the parameter's name.
    return (words.size() == 1 || words.size() == 2) && (words.front() == "float" || words.front() == "double");
}

std::filesystem::path NativeSourceParsing::AbsolutePath(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        absolute = path;
    }
    return SystemPath::Normal(absolute);
}

namespace {

bool IsSourceName(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return EndsWithOrdinalIgnoreCase(name, ".cpp") || EndsWithOrdinalIgnoreCase(name, ".h") ||
           EndsWithOrdinalIgnoreCase(name, ".hpp");
}

bool IsSameFile(const std::filesystem::path& candidate, const std::filesystem::path& excluded) {
    if (NativeSourceParsing::AbsolutePath(candidate) == NativeSourceParsing::AbsolutePath(excluded)) {
        return true;
    }
    std::error_code error;
    return std::filesystem::equivalent(candidate, excluded, error) && !error;
}

}  // namespace

ParenthesisIndex::ParenthesisIndex(std::string_view text) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            open.push_back(opens_.size());
            opens_.push_back(i);
            closed_.push_back(false);
        } else if (text[i] == ')' && !open.empty()) {
            closed_[open.back()] = true;
            open.pop_back();
        }
    }
}

bool ParenthesisIndex::ClosesFrom(std::size_t position) const {
    const auto it = std::lower_bound(opens_.begin(), opens_.end(), position);
    return it != opens_.end() && closed_[static_cast<std::size_t>(it - opens_.begin())];
}

std::vector<std::filesystem::path> NativeSourceParsing::EnumerateSourcePaths(
    const std::filesystem::path& directory, const std::optional<std::filesystem::path>& excluded,
    std::vector<std::filesystem::path>* skipped) {
    namespace fs = std::filesystem;
    const fs::path root = AbsolutePath(directory);
    std::vector<fs::path> paths;
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        return paths;
    }
    const auto fail = [&root](const std::error_code& cause) {
        throw IoError("Cannot list the native source directory '" + root.string() + "': " + cause.message() + ".");
    };
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
    if (error) fail(error);
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) fail(error);
        const fs::directory_entry& entry = *it;
        if (!IsSourceName(entry.path())) continue;
        std::error_code statusError;
        const fs::file_status target = entry.status(statusError);
        // A directory named like a source is descended into, not read.
        if (fs::is_directory(target)) continue;
        if (!fs::is_regular_file(target)) {
            if (skipped != nullptr) skipped->push_back(entry.path());
            continue;
        }
        if (excluded && IsSameFile(entry.path(), *excluded)) continue;
        paths.push_back(entry.path());
    }
    if (error) fail(error);
    return paths;
}

std::vector<NativeSourceFile> NativeSourceParsing::ReadDirectory(const std::filesystem::path& directory,
                                                                 const std::optional<std::filesystem::path>& excluded,
                                                                 std::vector<std::filesystem::path>* skipped) {
    const std::filesystem::path root = AbsolutePath(directory);
    std::vector<std::filesystem::path> paths = EnumerateSourcePaths(root, excluded, skipped);
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const auto& path : paths) names.push_back(path.string());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return CompareOrdinalIgnoreCase(a, b) < 0; });
    std::vector<NativeSourceFile> files;
    files.reserve(names.size());
    for (const std::string& name : names) {
        const std::string text = RegularFile::ReadAllText(name);
        std::string relative = std::filesystem::path(name).lexically_relative(root).generic_string();
        std::replace(relative.begin(), relative.end(), '\\', '/');
        files.push_back({name, std::move(relative), StripCommentsAndLiterals(text)});
    }
    return files;
}

}  // namespace kavrel::core::analysis::native
