#include "core/analysis/native/NativeSourceParsing.h"

#include "core/ChecksumUtilities.h"
#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/RegularFile.h"
#include "core/SystemPath.h"
#include "core/Text.h"

#include <algorithm>
#include <memory>
#include <set>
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
        if (c == ')' || c == '\\' || c == '"' || IsBlankChar(c)) {
            return 0;
        }
    }
    return 0;
}

// The length of a line splice at `position` (a backslash, then "\n" or "\r\n"), or 0.
std::size_t SpliceLength(std::string_view text, std::size_t position) {
    if (text[position] != '\\') return 0;
    if (position + 1 < text.size() && text[position + 1] == '\n') return 2;
    if (position + 2 < text.size() && text[position + 1] == '\r' && text[position + 2] == '\n') return 3;
    return 0;
}

// The length of the digraph at `position` ("%:", "<:", ":>", "<%", "%>"), or 0. "<::" followed by
// neither ":" nor ">" is "<" and "::", as the language reads it ("std::vector<::T>").
std::size_t DigraphLength(std::string_view text, std::size_t position) {
    if (position + 1 >= text.size()) return 0;
    const char c = text[position];
    const char next = text[position + 1];
    if (c == '%' && (next == ':' || next == '>')) return 2;
    if (c == ':' && next == '>') return 2;
    if (c == '<' && next == '%') return 2;
    if (c == '<' && next == ':') {
        if (position + 2 < text.size() && text[position + 2] == ':' &&
            (position + 3 >= text.size() || (text[position + 3] != ':' && text[position + 3] != '>'))) {
            return 0;
        }
        return 2;
    }
    return 0;
}

char DigraphMeaning(char first, char second) {
    if (first == '%') return second == ':' ? '#' : '}';
    if (first == ':') return ']';
    return second == '%' ? '{' : '[';
}

// The length of the plain character literal (no encoding prefix) whose quote is at `position`,
// up to its closing quote on the same line, or 0 when it is prefixed, follows a name or a number
// directly, or does not close.
std::size_t CharacterLiteralLength(std::string_view text, std::size_t position) {
    if (position > 0 && IsIdentifierChar(text[position - 1])) return 0;
    for (std::size_t i = position + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') return 0;
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '\'') return i + 1 - position;
    }
    return 0;
}

// The value of a plain character literal (quotes included) as the compiler folds it, in decimal:
// one character of the ASCII range, or a simple, octal or hexadecimal escape of such a value.
// Anything else (a value above 0x7F, whose sign depends on the platform's char, several
// characters, a universal character name) is "0/0", which no constant folds, so an index
// holding it is not taken as a register.
std::string CharacterLiteralValue(std::string_view literal) {
    const std::string unknown = "0/0";
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    // "''" is no literal: the compiler refuses the file.
    if (inner.empty()) return "";
    static constexpr std::string_view simpleEscapes = "ntvbrfa\\'\"?";
    static constexpr unsigned char simpleValues[] = {10, 9, 11, 8, 13, 12, 7, 92, 39, 34, 63};
    unsigned long value = 0;
    if (inner[0] != '\\') {
        if (inner.size() != 1 || static_cast<unsigned char>(inner[0]) >= 0x80) return unknown;
        value = static_cast<unsigned char>(inner[0]);
    } else if (const std::size_t simple = inner.size() == 2 ? simpleEscapes.find(inner[1]) : std::string_view::npos;
               simple != std::string_view::npos) {
        value = simpleValues[simple];
    } else if (inner.size() >= 2 && inner[1] >= '0' && inner[1] <= '7') {
        if (inner.size() > 4) return unknown;
        for (std::size_t i = 1; i < inner.size(); ++i) {
            if (inner[i] < '0' || inner[i] > '7') return unknown;
            value = value * 8 + static_cast<unsigned long>(inner[i] - '0');
        }
    } else if (inner.size() >= 3 && inner[1] == 'x') {
        for (std::size_t i = 2; i < inner.size(); ++i) {
            const char h = inner[i];
            const int digit = IsDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (digit < 0 || value > 0x7F) return unknown;
            value = value * 16 + static_cast<unsigned long>(digit);
        }
    } else {
        return unknown;
    }
    return value > 0x7F ? unknown : std::to_string(value);
}

}  // namespace

std::string NativeSourceParsing::StripCommentsAndLiterals(std::string_view text) {
    std::vector<std::size_t> origins;
    return StripCommentsAndLiterals(text, origins);
}

std::string NativeSourceParsing::StripCommentsAndLiterals(std::string_view source, std::vector<std::size_t>& origins) {
    // The compiler joins spliced lines (a backslash right before a line break) before it reads
    // comments and literals: a "//" comment ending in a backslash goes on onto the next line, and
    // "x *\<line break>= 3" is one "*=".
    std::string joined;
    std::vector<std::size_t> joinedOrigins;
    joined.reserve(source.size());
    joinedOrigins.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\') {
            const std::size_t splice = SpliceLength(source, i);
            if (splice != 0) {
                i += splice - 1;
                continue;
            }
        }
        joined += source[i];
        joinedOrigins.push_back(i);
    }
    const std::string_view text = joined;

    enum class State { Normal, LineComment, BlockComment, Literal, RawLiteral };
    std::string result;
    result.reserve(text.size());
    origins.clear();
    origins.reserve(text.size());
    const auto put = [&](char c, std::size_t origin) {
        result += c;
        origins.push_back(joinedOrigins[origin]);
    };
    State state = State::Normal;
    char quote = '\0';
    std::string closing;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hasNext = i + 1 < text.size();
        const char next = hasNext ? text[i + 1] : '\0';
        switch (state) {
        case State::Normal:
            if (c == '/' && next == '/') {
                state = State::LineComment;
                ++i;
            } else if (c == '/' && next == '*') {
                state = State::BlockComment;
                ++i;
            } else if (c == '\'' && IsDigitSeparator(text, i)) {
                // Dropped: the number reads as one token.
            } else if (c == '"' || c == '\'') {
                std::string_view delimiter;
                const std::size_t opening = c == '"' ? RawStringOpening(text, i, delimiter) : 0;
                const std::size_t character = c == '\'' ? CharacterLiteralLength(text, i) : 0;
                if (opening != 0) {
                    for (std::size_t k = 0; k < opening; ++k) put(' ', i + k);
                    closing = ")" + std::string(delimiter) + "\"";
                    i += opening - 1;
                    state = State::RawLiteral;
                } else if (character != 0) {
                    // A character literal is a number to the compiler (an index may be one).
                    const std::string value = CharacterLiteralValue(text.substr(i, character));
                    for (std::size_t k = 0; k < character; ++k) put(k < value.size() ? value[k] : ' ', i + k);
                    i += character - 1;
                } else {
                    put(' ', i);
                    quote = c;
                    state = State::Literal;
                }
            } else if (const std::size_t digraph = DigraphLength(text, i); digraph != 0) {
                // A digraph is the punctuator it spells ("%:define" is "#define").
                put(DigraphMeaning(text[i], text[i + 1]), i);
                i += digraph - 1;
            } else if ((c == ':' && next == ':') || (c == '<' && next == '<') || (c == '%' && next == '=')) {
                // Whole tokens, so that their second character starts no digraph ("a::>" is no "]").
                put(c, i);
                put(next, i + 1);
                ++i;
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
            if (c == '*' && next == '/') {
                state = State::Normal;
                ++i;
            }
            break;
        case State::Literal:
            // A string or character literal never holds a line break: where one stands, the quote
            // was a lone one, as in prose a group the compiler skips may hold ("it's"), which the
            // compiler reads as ending at the line's end. Nothing after that line is shifted.
            if (c == '\n') {
                put(c, i);
                state = State::Normal;
            } else if (c == '\\' && hasNext) {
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

bool NativeSourceParsing::HoldsExtendedIdentifier(std::string_view text) {
    // Most texts hold none of the three characters: a pass without branches, which the compiler
    // vectorises, tells so before any character is looked at on its own.
    unsigned char candidates = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        candidates |= static_cast<unsigned char>((byte >= 0x80) | (byte == '$') | (byte == '\\'));
    }
    if (candidates == 0) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || c == '$') return true;
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) return true;
    }
    return false;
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
        } else if (IsBlankChar(c)) {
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

std::string RelativeText(const std::filesystem::path& path, const std::filesystem::path& root) {
    std::string relative = path.lexically_relative(root).generic_string();
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
}

// The file at `path` read and parsed, with the digest of the bytes read.
NativeSourceFile ReadSourceFile(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string text = RegularFile::ReadAllText(path);
    NativeSourceFile file = NativeSourceParsing::ParseSource(path.string(), RelativeText(path, root), text);
    file.Sha256 = ChecksumUtilities::Sha256Hex(std::string_view(text));
    return file;
}

// The standard library's headers (C++23 and C17, both spellings of the C ones).
bool IsStandardHeader(std::string_view name) {
    static constexpr std::string_view headers[] = {
        "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "cassert", "ccomplex", "cctype",
        "cerrno", "cfenv", "cfloat", "charconv", "chrono", "cinttypes", "ciso646", "climits", "clocale", "cmath",
        "codecvt", "compare", "complex", "concepts", "condition_variable", "coroutine", "csetjmp", "csignal",
        "cstdalign", "cstdarg", "cstdbool", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctgmath",
        "ctime", "cuchar", "cwchar", "cwctype", "deque", "exception", "execution", "expected", "filesystem",
        "flat_map", "flat_set", "format", "forward_list", "fstream", "functional", "future", "generator",
        "initializer_list", "iomanip", "ios", "iosfwd", "iostream", "istream", "iterator", "latch", "limits",
        "list", "locale", "map", "mdspan", "memory", "memory_resource", "mutex", "new", "numbers", "numeric",
        "optional", "ostream", "print", "queue", "random", "ranges", "ratio", "regex", "scoped_allocator",
        "semaphore", "set", "shared_mutex", "source_location", "span", "spanstream", "sstream", "stack",
        "stacktrace", "stdexcept", "stdfloat", "stop_token", "streambuf", "string", "string_view", "strstream",
        "syncstream", "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo",
        "unordered_map", "unordered_set", "utility", "valarray", "variant", "vector", "version", "assert.h",
        "complex.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "iso646.h", "limits.h",
        "locale.h", "math.h", "setjmp.h", "signal.h", "stdalign.h", "stdarg.h", "stdatomic.h", "stdbool.h",
        "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "tgmath.h", "threads.h", "time.h", "uchar.h",
        "wchar.h", "wctype.h",
    };
    return std::find(std::begin(headers), std::end(headers), name) != std::end(headers);
}

// The runtime's header, which every runtime source includes and which provides the names of the
// runtime contract.
constexpr std::string_view kRuntimeHeader = "guest_abi/guest_abi.h";

// The #include directives of a text, read from the stripped text (so that commented ones do not
// count) with the names taken from the original (where literals still hold them).
std::vector<NativeInclude> FindIncludeDirectives(std::string_view text, std::string_view stripped,
                                                 const std::vector<std::size_t>& origins) {
    std::vector<NativeInclude> includes;
    std::size_t lineStart = 0;
    while (lineStart < stripped.size()) {
        std::size_t lineEnd = stripped.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = stripped.size();
        std::size_t i = lineStart;
        while (i < lineEnd && IsBlankChar(stripped[i])) ++i;
        if (i < lineEnd && stripped[i] == '#') {
            ++i;
            while (i < lineEnd && IsBlankChar(stripped[i])) ++i;
            std::size_t wordEnd = i;
            while (wordEnd < lineEnd && IsIdentifierChar(stripped[wordEnd])) ++wordEnd;
            const std::string_view word = stripped.substr(i, wordEnd - i);
            if (word == "include" || word == "include_next" || word == "import") {
                NativeInclude include;
                include.Kind = NativeInclude::Form::Other;
                std::size_t k = wordEnd;
                while (k < lineEnd && IsBlankChar(stripped[k]) && text[origins[k]] != '"') ++k;
                if (word == "include" && k < lineEnd && stripped[k] == '<') {
                    const std::size_t close = stripped.find('>', k + 1);
                    if (close != std::string_view::npos && close < lineEnd) {
                        include.Name = std::string(stripped.substr(k + 1, close - k - 1));
                        include.Kind = NativeInclude::Form::Angled;
                    }
                } else if (word == "include" && k < lineEnd && text[origins[k]] == '"') {
                    // The literal kept its length: its closing quote is where the blanks end.
                    const std::size_t open = origins[k];
                    const std::size_t close = text.find('"', open + 1);
                    if (close != std::string_view::npos &&
                        text.substr(open, close - open).find('\n') == std::string_view::npos) {
                        include.Name = std::string(text.substr(open + 1, close - open - 1));
                        include.Kind = NativeInclude::Form::Quoted;
                    }
                }
                includes.push_back(std::move(include));
            }
        }
        lineStart = lineEnd + 1;
    }
    return includes;
}

}  // namespace

std::optional<std::string> NativeSourceParsing::UnbuildableNameProblem(std::string_view relativePath) {
    for (const char c : relativePath) {
        switch (c) {
        case ';': return "a semicolon (CMake's list separator)";
        case '\\': return "a backslash (which CMake reads as a folder separator)";
        case '"': return "a double quote (which CMake's check of the folder cannot quote)";
        case '|': return "a vertical bar (which Ninja reads as a separator)";
        case '$': return "a dollar sign (which CMake reads as a variable reference or generator expression)";
        case '\n':
        case '\r': return "a line break (which Ninja's build file cannot hold)";
        default: break;
        }
    }
    return std::nullopt;
}

NativeSourceFile NativeSourceParsing::ParseSource(std::string fullPath, std::string relativePath,
                                                  std::string_view text) {
    std::vector<std::size_t> origins;
    std::string content = StripCommentsAndLiterals(text, origins);
    std::vector<NativeInclude> includes = FindIncludeDirectives(text, content, origins);
    return {std::move(fullPath), std::move(relativePath), std::move(content), std::move(includes)};
}

std::optional<std::filesystem::path> NativeSourceParsing::IncludeBeside(const NativeSourceFile& from,
                                                                        const NativeInclude& include) {
    if (include.Kind != NativeInclude::Form::Quoted || include.Name.empty()) return std::nullopt;
    return AbsolutePath(std::filesystem::path(from.FullPath).parent_path() / include.Name);
}

bool NativeSourceParsing::IsTrustedHeader(const NativeInclude& include) {
    return include.Kind != NativeInclude::Form::Other &&
           (include.Name == kRuntimeHeader || IsStandardHeader(include.Name));
}

std::vector<NativeSourceFile> NativeSourceParsing::ReadIncludedFiles(std::span<const NativeSourceFile> sources,
                                                                     const std::filesystem::path& directory,
                                                                     const std::optional<std::filesystem::path>& excluded) {
    namespace fs = std::filesystem;
    const fs::path root = AbsolutePath(directory);
    std::set<std::string> known;
    for (const NativeSourceFile& source : sources) known.insert(source.FullPath);
    std::vector<NativeSourceFile> included;
    // Breadth first over the sources and then the files found, each include in text order.
    std::vector<const NativeSourceFile*> pending;
    for (const NativeSourceFile& source : sources) pending.push_back(&source);
    std::vector<std::unique_ptr<NativeSourceFile>> found;
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const NativeSourceFile& from = *pending[next];
        for (const NativeInclude& include : from.Includes) {
            const std::optional<fs::path> target = IncludeBeside(from, include);
            if (!target || known.contains(target->string())) continue;
            known.insert(target->string());
            std::error_code error;
            if (!fs::is_regular_file(*target, error) || (excluded && IsSameFile(*target, *excluded))) continue;
            if (const auto problem = UnbuildableNameProblem(target->lexically_relative(root).generic_string())) {
                throw InvalidDataError("The runtime source '" + ConsoleText::Quote(from.RelativePath) + "' includes '" +
                                       ConsoleText::Quote(target->string()) + "', whose path has " + *problem +
                                       ", so the build of the runtime's sources cannot check it; rename it.");
            }
            found.push_back(std::make_unique<NativeSourceFile>(ReadSourceFile(*target, root)));
            pending.push_back(found.back().get());
        }
    }
    included.reserve(found.size());
    for (auto& file : found) included.push_back(std::move(*file));
    std::sort(included.begin(), included.end(), [](const NativeSourceFile& a, const NativeSourceFile& b) {
        return CompareOrdinal(a.RelativePath, b.RelativePath) < 0;
    });
    return included;
}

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
    std::vector<SkippedEntry>* skipped) {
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
        std::error_code statusError;
        const fs::file_status target = entry.status(statusError);
        // The walk does not enter a linked folder, and the porter's build does not either: said, so
        // that a replacement inside one is not missed without a word.
        if (entry.is_symlink(statusError) && fs::is_directory(target)) {
            if (skipped != nullptr) skipped->push_back({entry.path(), SkippedEntry::Reason::LinkedFolder});
            continue;
        }
        if (!IsSourceName(entry.path())) continue;
        // A directory named like a source is descended into, not read.
        if (fs::is_directory(target)) continue;
        // Checked as the file system names it (the relative path a scan records has '/' for '\\').
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        if (const auto problem = UnbuildableNameProblem(relative)) {
            throw InvalidDataError("The runtime source '" + ConsoleText::Quote(relative) + "' in " + root.string() +
                                   " has " + *problem + " in its path, so the build of the runtime's sources "
                                   "cannot compile it; rename it.");
        }
        if (!fs::is_regular_file(target)) {
            if (skipped != nullptr) skipped->push_back({entry.path(), SkippedEntry::Reason::NotRegularFile});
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
                                                                 std::vector<SkippedEntry>* skipped) {
    const std::filesystem::path root = AbsolutePath(directory);
    std::vector<std::filesystem::path> paths = EnumerateSourcePaths(root, excluded, skipped);
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const auto& path : paths) names.push_back(path.string());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return CompareOrdinalIgnoreCase(a, b) < 0; });
    std::vector<NativeSourceFile> files;
    files.reserve(names.size());
    for (const std::string& name : names) files.push_back(ReadSourceFile(name, root));
    return files;
}

}  // namespace kavrel::core::analysis::native
