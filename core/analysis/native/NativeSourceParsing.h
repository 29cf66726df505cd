#pragma once

// Small C++ text helpers shared by the runtime source scans: removing comments and literals,
// splitting parameter lists, and recognising floating-point value parameters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::analysis::native {

class NativeSourceParsing {
public:
    NativeSourceParsing() = delete;

    // The text without comments, with every string and character literal (quotes included)
    // replaced by spaces. A line comment keeps its line feed; a block comment vanishes with the
    // line feeds inside it; a backslash escape inside a literal becomes two spaces. Comment
    // markers inside literals and quotes inside comments are inert, and an unterminated comment
    // or literal runs to the end. Literal bytes are blanked one space per byte, so blanking never
    // shifts the text that follows a literal.
    static std::string StripCommentsAndLiterals(std::string_view text);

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

    // True for a float or double passed by value: no "*" or "&" anywhere, and the word "float" or
    // "double" somewhere ("const double scale" yes; "float*", "float&", "floatValue", "int" no).
    static bool IsFloatingPointValueArgument(std::string_view parameter);
};

}  // namespace kavrel::core::analysis::native
