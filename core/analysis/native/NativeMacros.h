#pragma once

// The macros a runtime source can see (its own #define directives and those of the headers it
// includes that the scan reads) and their expansion in a function body, so that a register access
// written through a macro (`#define R(n) ctx->gpr[n]`, then `R(31)`) is read where it is used.
//
// Expansion follows the preprocessor closely enough for code that names registers: object-like
// and function-like macros, arguments expanded before substitution, a macro not expanded again
// inside its own expansion, # and ## (string literals are blank in the scanned text, so a
// stringised argument is a blank), variadic parameters. What it cannot follow gives no text, and
// the caller gives up on the body: a name defined in two different ways or also undefined (which
// definition holds depends on conditions the scan does not evaluate), __VA_OPT__, an invocation
// whose parentheses do not close or whose argument count is wrong, and an expansion that keeps
// growing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::core::analysis::native {

class NativeMacros {
public:
    struct Definition {
        std::string Name;
        bool FunctionLike = false;
        // For a variadic macro, the last parameter is "__VA_ARGS__" (or the name of a GNU named one).
        std::vector<std::string> Parameters;
        bool Variadic = false;
        // The replacement list, blanks collapsed to one space and trimmed.
        std::string Replacement;

        bool operator==(const Definition&) const = default;
    };

    // The #define and #undef directives of a stripped text that the compiler sees: one in an #if
    // group the scan decides is skipped is left out (an include guard's group is taken). A
    // definition the scan cannot parse, and a directive in a group it cannot decide, only names
    // its macro in Unreadable (that name then cannot be expanded).
    struct Directives {
        std::vector<Definition> Definitions;
        // Where each definition's directive starts in the text, in the order of Definitions.
        std::vector<std::size_t> Positions;
        std::vector<std::string> Unreadable;
        std::vector<std::string> Undefined;
        // The text saves and restores macros (#pragma push_macro or pop_macro, or _Pragma, whose
        // operand is a literal the scan does not see): which definition holds where is unknown.
        bool Reorders = false;
    };
    static Directives Read(std::string_view content);

    // The text with every preprocessor directive line (continuations included) blanked, line
    // breaks kept: a #define inside a function body is not code of the body.
    static std::string WithoutDirectives(std::string_view content);

    // Where the compiler skips the text of a stripped file, and where what it does depends on a
    // condition the scan does not decide, as the #if groups (read as Read reads them, an include
    // guard's group taken) say: [start, end) ranges of the text between directive lines, in
    // order.
    struct Regions {
        std::vector<std::pair<std::size_t, std::size_t>> Skipped;
        std::vector<std::pair<std::size_t, std::size_t>> Undecided;
        // For each range of Undecided, the branch of the innermost undecided group around it (a
        // number of its own for each #if, #ifdef, #elif or #else of the text): text in one branch
        // is compiled whenever any of it is, text in two branches of one group never together.
        std::vector<std::size_t> UndecidedBranches;

        // The position lies in one of the ranges.
        bool IsSkipped(std::size_t position) const;
        bool IsUndecided(std::size_t position) const;
        // The branch of the undecided range holding the position; none outside them.
        std::optional<std::size_t> UndecidedBranchAt(std::size_t position) const;
    };
    static Regions ConditionalRegions(std::string_view content);

    // The name is a macro the text sees (however it is defined).
    bool Defines(std::string_view name) const { return macros_.contains(name); }

    // Adds the directives of one file to the visible set.
    void Add(const Directives& directives);

    // The macro's one definition holds in the text being read from `position` on (its #define, or
    // the #include of the header that holds it, stands there). Positional expansion (Expand with a
    // position) expands only such macros.
    void HoldsFrom(std::string_view name, std::size_t position);

    // The text with every visible macro expanded; none when the expansion cannot be followed.
    // With `at`, the text stands at that position of the file being read, and a macro whose one
    // definition does not hold there (defined after it, in a header included after it or by a file
    // that includes this one, or anywhere when a file saves and restores macros) gives none: the
    // compiler may read the name as something else there.
    std::optional<std::string> Expand(std::string_view text, std::optional<std::size_t> at = std::nullopt) const;

private:
    // None: the name has no single definition that always holds.
    std::map<std::string, std::optional<Definition>, std::less<>> macros_;
    std::map<std::string, std::size_t, std::less<>> holdsFrom_;
    bool reorders_ = false;
};

}  // namespace kavrel::core::analysis::native
