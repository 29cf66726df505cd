#pragma once

// Reading the runtime's source tree and the small C++ text helpers shared by the runtime source
// scans: removing comments and literals, splitting parameter lists, and recognising
// floating-point value parameters.

#include "core/analysis/native/NativeSourceFile.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::analysis::native {

// A C++ identifier character. ASCII only, like the identifier classes of the runtime patterns: an
// identifier with any other character (HoldsExtendedIdentifier) is one the scans cannot read.
inline bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A character that can start a C++ identifier (ASCII, as IsIdentifierChar).
inline bool IsIdentifierStartChar(char c) { return IsIdentifierChar(c) && !(c >= '0' && c <= '9'); }

// A blank of C++ source text: space, tab, line feed, carriage return, vertical tab or form feed.
// Code holds no other white space (any other lies in a comment or a literal, which are blanked).
inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

    // An entry below the scanned folder that the scan leaves out, and why.
    struct SkippedEntry {
        enum class Reason {
            // Named like a source but not a regular file (a FIFO, a device, a link whose target
            // is gone): reading it could block or fail the whole scan.
            NotRegularFile,
            // A symbolic link to a folder: neither the scan nor the porter's build follows one.
            LinkedFolder,
        };
        std::filesystem::path Path;
        Reason Why = Reason::NotRegularFile;

        bool operator==(const SkippedEntry&) const = default;
    };

    // The absolute paths of the files below `directory` (recursively, symbolic links to
    // directories not followed) whose name ends in ".cpp", ".h" or ".hpp" in any letter case, in
    // the order the file system lists them; none when the directory does not exist. `excluded`
    // (the index file, when it is written inside the tree) is left out. An entry with a source
    // name that is not a regular file, and every link to a folder, is skipped and added to
    // `skipped` when given. A source whose path below `directory` the porter's build cannot
    // carry (UnbuildableNameProblem) is an InvalidDataError naming it; a directory that cannot be
    // listed is an IoError naming it.
    static std::vector<std::filesystem::path> EnumerateSourcePaths(
        const std::filesystem::path& directory, const std::optional<std::filesystem::path>& excluded = std::nullopt,
        std::vector<SkippedEntry>* skipped = nullptr);

    // Every source file of the tree, read (ParseSource, with the SHA-256 of its bytes) and sorted
    // by absolute path ignoring case; the skipped entries as EnumerateSourcePaths gives them. A
    // file that cannot be read is a FileNotFoundError or IoError naming it.
    static std::vector<NativeSourceFile> ReadDirectory(
        const std::filesystem::path& directory, const std::optional<std::filesystem::path>& excluded = std::nullopt,
        std::vector<SkippedEntry>* skipped = nullptr);

    // One source as the scans read it: the text stripped, its #include directives listed.
    static NativeSourceFile ParseSource(std::string fullPath, std::string relativePath, std::string_view text);

    // The files the sources include, followed from file to file, that are not among them: every
    // quoted #include found beside the file that includes it (IncludeBeside) that leads to a
    // regular file, other than `excluded`, read like a source, with its path relative to
    // `directory` ("../include/regs.h"). Sorted by that path (ordinal). The porter's build reads
    // them through these paths too, so a path it cannot carry is an InvalidDataError naming it.
    static std::vector<NativeSourceFile> ReadIncludedFiles(std::span<const NativeSourceFile> sources,
                                                           const std::filesystem::path& directory,
                                                           const std::optional<std::filesystem::path>& excluded);

    // Where a quoted #include of `from` leads when the file is found beside `from`, as the
    // preprocessor looks first (".." taken as the system takes it); none for the other forms.
    static std::optional<std::filesystem::path> IncludeBeside(const NativeSourceFile& from,
                                                              const NativeInclude& include);

    // A header the scan takes to define no macro that reaches the CPU context, read or not: one of
    // the standard library's, or the runtime's own header "guest_abi/guest_abi.h", whose names are
    // the runtime contract.
    static bool IsTrustedHeader(const NativeInclude& include);

    // What keeps the porter's build (CMake with Ninja) from carrying a path below the runtime's
    // source folder, worded to follow "has ": a semicolon (CMake's list separator), a backslash
    // (read as a folder separator), a double quote, a vertical bar (a Ninja separator), a dollar
    // sign (a CMake variable reference) or a line break; none when the path can be carried.
    static std::optional<std::string> UnbuildableNameProblem(std::string_view relativePath);

    // The absolute, normal form of a path, ".." taken as the system takes it (SystemPath).
    static std::filesystem::path AbsolutePath(const std::filesystem::path& path);

    // The text as the compiler's first phases leave it, for the scans: line splices (a backslash
    // right before a line break) joined first, then comments removed, every string literal
    // (quotes included) replaced by spaces, and digraphs read as the punctuators they spell ("%:"
    // is "#", "<:" "[", ":>" "]", "<%" "{", "%>" "}"). A line comment keeps its line feed; a block
    // comment vanishes with the line feeds inside it; a backslash escape inside a literal becomes
    // two spaces. Comment markers inside literals and quotes inside comments are inert, and an
    // unterminated comment runs to the end, and a literal to the end of its line (a lone quote, as prose in a
    // group `#if 0` skips holds, shifts nothing after that line). Literal bytes are blanked one space per
    // byte, so blanking never shifts the text that follows a literal. A plain character literal
    // is its value, in decimal and padded with spaces ('a' is "97 "), when it is an ASCII
    // character or an escape of one, else "0/0", which folds to no constant; one with an encoding
    // prefix is blanked. A raw string literal (R"delim(...)delim", with any encoding prefix) is
    // blanked up to its own terminator, backslashes and quotes inside it included; a digit
    // separator ("0x8000'1234") is dropped, so the number reads as one.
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

    // True when stripped text holds a character an identifier may have beyond ASCII letters, digits
    // and "_": a "$" (an extension of GCC and Clang), a byte of a UTF-8 sequence, or a universal
    // character name ("\u00e9", "\U0001F600"). Outside comments and literals such a character
    // only stands in an identifier, which the scans, reading ASCII names, would cut in two: a
    // reference declared as `uint32_t& r$` or a macro named `R\u00e9` is then a name the scan
    // never sees.
    static bool HoldsExtendedIdentifier(std::string_view text);

    // True when the parameter's type is float, double or long double by value, with cv-qualifiers
    // ("const double scale", "float"); false for pointers, references and any type that merely
    // mentions float ("std::vector<float> v", "float* p", "const float& r", "floatValue", "int x").
    // Such a parameter takes an FPR under the guest calling convention.
    static bool IsFloatingPointValueArgument(std::string_view parameter);
};

}  // namespace kavrel::core::analysis::native
