#pragma once

// A thin wrapper over PCRE2 (8-bit, UTF-8) that behaves like the .NET regular expressions the
// patterns of kavrel are written for: named groups "(?<name>...)", duplicate group names, Unicode
// classes (\d, \w, \s, \b), "$" before a final line feed, '.' not matching a line feed.
//
// A Regex is compiled once (JIT when the library has it) and may then be used from any number of
// threads at once: every call works on its own match data, and the shared match context is only
// read. Matching never fails: a subject with invalid UTF-8 is matched around the bad bytes, and a
// pattern that exceeds the (generous) backtracking limits simply does not match.
//
// RegexMatch and RegexGroup refer into the subject they came from: the subject must outlive them.
// (Matching an rvalue std::string is rejected at compile time for that reason.)

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavrel::core {

namespace detail {
struct RegexCode;
}

enum class RegexOptions : uint32_t {
    None = 0,
    IgnoreCase = 1u << 0,
    // '^' and '$' also match at line starts and ends.
    Multiline = 1u << 1,
    // '.' also matches a line feed.
    Singleline = 1u << 2,
    // Unnamed "(...)" groups do not capture.
    ExplicitCapture = 1u << 3,
    // White space and '#' comments in the pattern are ignored.
    IgnorePatternWhitespace = 1u << 4,
    // Accepted for readability: matching never depends on a culture here.
    CultureInvariant = 1u << 5,
};

constexpr RegexOptions operator|(RegexOptions a, RegexOptions b) noexcept {
    return static_cast<RegexOptions>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr RegexOptions operator&(RegexOptions a, RegexOptions b) noexcept {
    return static_cast<RegexOptions>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr bool HasOption(RegexOptions set, RegexOptions option) noexcept {
    return (static_cast<uint32_t>(set) & static_cast<uint32_t>(option)) != 0;
}

class RegexGroup {
public:
    RegexGroup() = default;
    RegexGroup(std::string_view subject, std::size_t index, std::size_t length, bool success) noexcept
        : subject_(subject), index_(index), length_(length), success_(success) {}

    // Whether the group took part in the match. A group that did not has an empty value.
    bool Success() const noexcept { return success_; }
    std::string_view Value() const noexcept { return success_ ? subject_.substr(index_, length_) : std::string_view{}; }
    std::string ValueString() const { return std::string(Value()); }
    // Byte offset and length in the subject (0 when the group did not take part).
    std::size_t Index() const noexcept { return index_; }
    std::size_t Length() const noexcept { return length_; }

private:
    std::string_view subject_;
    std::size_t index_ = 0;
    std::size_t length_ = 0;
    bool success_ = false;
};

class RegexMatch {
public:
    // A failed match.
    RegexMatch() = default;

    bool Success() const noexcept { return !offsets_.empty(); }
    std::string_view Value() const noexcept { return GroupAt(0).Value(); }
    std::string ValueString() const { return std::string(Value()); }
    std::size_t Index() const noexcept { return Success() ? offsets_[0] : 0; }
    std::size_t Length() const noexcept { return Success() ? offsets_[1] - offsets_[0] : 0; }

    // Number of groups including group 0 (the whole match); 0 for a failed match.
    std::size_t GroupCount() const noexcept { return offsets_.size() / 2; }
    // Group by number (PCRE2 numbering: every capturing group, named or not, left to right).
    // An out-of-range number gives a group that did not take part.
    template <std::integral N>
    RegexGroup Group(N number) const noexcept {
        if constexpr (std::is_signed_v<N>) {
            if (number < 0) return RegexGroup();
        }
        return GroupAt(static_cast<std::size_t>(number));
    }
    // Group by name. With duplicate names the group is the copy that took part (when several did,
    // the one whose capture ended last, i.e. the last capture made). An unknown name gives a group
    // that did not take part.
    RegexGroup Group(std::string_view name) const;
    RegexGroup Group(const char* name) const { return Group(std::string_view(name)); }

private:
    friend class Regex;
    RegexGroup GroupAt(std::size_t number) const noexcept;

    std::shared_ptr<const detail::RegexCode> code_;  // for name lookups
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start/end pairs; unset groups hold SIZE_MAX
};

class Regex {
    // A temporary std::string would die before the matches that refer into it.
    template <typename S>
    static constexpr bool RvalueString = std::is_same_v<S, std::string> || std::is_same_v<S, const std::string>;

public:
    // Compiles the pattern; an invalid pattern is an ArgumentError naming it and the offset.
    explicit Regex(std::string_view pattern, RegexOptions options = RegexOptions::None);

    const std::string& Pattern() const noexcept { return pattern_; }
    RegexOptions Options() const noexcept { return options_; }

    bool IsMatch(std::string_view input, std::size_t startAt = 0) const;

    // The first match at or after byte offset startAt.
    RegexMatch Match(std::string_view input, std::size_t startAt = 0) const;
    template <typename S>
        requires RvalueString<S>
    RegexMatch Match(S&& input, std::size_t startAt = 0) const = delete;

    // All non-overlapping matches, left to right. After an empty match the search resumes one
    // character further on (as .NET does).
    std::vector<RegexMatch> Matches(std::string_view input) const;
    template <typename S>
        requires RvalueString<S>
    std::vector<RegexMatch> Matches(S&& input) const = delete;

    // Number of non-overlapping matches.
    std::size_t Count(std::string_view input) const;

    // Replaces every match with the callback's text.
    std::string Replace(std::string_view input, const std::function<std::string(const RegexMatch&)>& evaluator) const;
    // Replaces every match with a replacement pattern: "$$" is '$', "$0" / "$&" the whole match,
    // "$n" / "${n}" a numbered group, "${name}" a named group; a reference to a group that does not
    // exist is kept as literal text.
    std::string Replace(std::string_view input, std::string_view replacement) const;

    // Escapes the characters that are special in a pattern (the .NET set: \ * + ? | { [ ( ) ^ $ . #
    // and white space), so that the result matches the text literally.
    static std::string Escape(std::string_view text);

private:
    bool MatchAt(std::string_view input, std::size_t startAt, RegexMatch* match) const;

    std::string pattern_;
    RegexOptions options_;
    std::shared_ptr<const detail::RegexCode> code_;
};

}  // namespace kavrel::core
