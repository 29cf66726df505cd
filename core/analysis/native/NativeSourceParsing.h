#pragma once

// Reading the runtime's source tree and the small C++ text helpers shared by the runtime source
// scans: removing comments and literals, splitting parameter lists, and recognising
// floating-point value parameters.

#include "core/analysis/native/NativeSourceFile.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::analysis::native {

// A C++ identifier character. ASCII only, like the identifier classes of the runtime patterns: a
// non-ASCII identifier only ever makes a scan's judgement more conservative.
inline bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where each "(" of a text closes (nesting counted, other brackets ignored), found in one pass.
// A registration macro call is read only when its argument list closes: one cut off by the end of
// a file registers nothing. Asking for every call of a file stays linear.
class ParenthesisIndex {
public:
    explicit ParenthesisIndex(std::string_view text);
    // True when the first "(" at or after `position` has its closing ")".
    bool ClosesFrom(std::size_t position) const;

private:
    std::vector<std::size_t> opens_;
    std::vector<bool> closed_;
};

class NativeSourceParsing {
public:
    NativeSourceParsing() = delete;

    // The absolute paths of the files below `directory` (recursively, symbolic links to
    // directories not followed) whose name ends in ".cpp", ".h" or ".hpp" in any letter case, in
    // the order the file system lists them; none when the directory does not exist. `excluded`
    // (the index file, when it is written inside the tree) is left out. An entry with a source
    // name that is not a regular file (a FIFO, a device, a link whose target is gone) is skipped
    // and added to `skipped` when given: reading it could block or fail the whole scan.
    // A directory that cannot be listed is an IoError naming it.
    static std::vector<std::filesystem::path> EnumerateSourcePaths(
        const std::filesystem::path& directory, const std::optional<std::filesystem::path>& excluded = std::nullopt,
        std::vector<std::filesystem::path>* skipped = nullptr);

    // Every source file of the tree, read and stripped, sorted by absolute path ignoring case; the
    // skipped entries as EnumerateSourcePaths gives them. A file that cannot be read is a
    // FileNotFoundError or IoError naming it.
    static std::vector<NativeSourceFile> ReadDirectory(
        const std::filesystem::path& directory, const std::optional<std::filesystem::path>& excluded = std::nullopt,
        std::vector<std::filesystem::path>* skipped = nullptr);

    // The absolute, normal form of a path, ".." taken as the system takes it (SystemPath).
    static std::filesystem::path AbsolutePath(const std::filesystem::path& path);

    // The text without comments, with every string and character literal (quotes included)
    // replaced by spaces. A line comment keeps its line feed; a block comment vanishes with the
    // line feeds inside it; a backslash escape inside a literal becomes two spaces. Comment
    // markers inside literals and quotes inside comments are inert, and an unterminated comment
    // or literal runs to the end. Literal bytes are blanked one space per byte, so blanking never
    // shifts the text that follows a literal. A raw string literal (R"delim(...)delim", with any
    // encoding prefix) is blanked up to its own terminator, backslashes and quotes inside it
    // included; a digit separator ("0x8000'1234") is dropped, so the number reads as one.
    static std::string StripCommentsAndLiterals(std::string_view text);

    // The same, also giving for every output byte the offset of the input byte it came from (so a
    // position in stripped text can be reported as a line of the file).
    static std::string StripCommentsAndLiterals(std::string_view text, std::vector<std::size_t>& origins);

    // Position of the first top-level comma of `text`, or npos. "(", "[" and "<" nest, ")", "]" and
    // ">" unnest (never below zero; braces do not count).
    static std::size_t FindTopLevelComma(std::string_view text);

    // The top-level comma-separated parts of a parameter or argument list (without its outer
    // parentheses), untrimmed and in order. "(", "[" and "<" nest, ")", "]" and ">" unnest (never
    // below zero; braces do not count). There is always at least one part: "" gives {""}.
    // The parts are views into `text`.
    static std::vector<std::string_view> SplitArguments(std::string_view text);

    // The parameters of a parameter list that take an argument, in order and trimmed: blank parts
    // and a lone "void" (any letter case) are skipped. The parameters are views into `text`.
    static std::vector<std::string_view> ValueParameters(std::string_view text);

    // True when the parameter's type is float, double or long double by value, with cv-qualifiers
    // ("const double scale", "float"); false for pointers, references and any type that merely
    // mentions float ("std::vector<float> v", "float* p", "const float& r", "floatValue", "int x").
    // Such a parameter takes an FPR under the guest calling convention.
    static bool IsFloatingPointValueArgument(std::string_view parameter);
};

}  // namespace kavrel::core::analysis::native
