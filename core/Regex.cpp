/*
 * Compiles patterns with PCRE2 into a RegexCode shared by the Regex and every RegexMatch it
 * produces, and runs all matching through MatchAt. A compiled Regex can be used from many threads
 * at once because each thread keeps its own match data and JIT stack, while one process-wide match
 * context is only read. MatchAt copies the PCRE2 offsets into the RegexMatch at once, so the
 * scratch data can be reused. Matches calls MatchAt repeatedly, both Replace overloads build on
 * Matches, and the string overload parses "$" references itself. Hitting a backtracking or memory
 * limit counts as no match.
 */
#include "core/Regex.h"

#include "core/Errors.h"

// Must be defined before including pcre2.h so that the unsuffixed pcre2_* names select the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <limits>
#include <new>

namespace kavrel::core {

namespace detail {

// Owns the compiled pattern and is not copyable, so the code is freed exactly once. It is shared
// through shared_ptr, so a RegexMatch can still look up group names after its Regex is gone.
// CaptureCount does not include group 0.
struct RegexCode {
    pcre2_code* Code = nullptr;
    uint32_t CaptureCount = 0;

    RegexCode() = default;
    RegexCode(const RegexCode&) = delete;
    RegexCode& operator=(const RegexCode&) = delete;
    ~RegexCode() { pcre2_code_free(Code); }
};

}  // namespace detail

namespace {

// Marks a group that did not take part, in place of PCRE2_UNSET, so RegexMatch can test offsets
// without PCRE2.
constexpr std::size_t Unset = std::numeric_limits<std::size_t>::max();

// Per-thread scratch: match data that grows to the largest group count seen, and the JIT stack.
// Results are copied out of the match data before any user code runs, so reuse is safe even when
// a Replace callback matches again on the same thread.
struct ThreadMatchState {
    pcre2_match_data* Data = nullptr;
    uint32_t Pairs = 0;
    pcre2_jit_stack* JitStack = nullptr;
    bool JitStackTried = false;

    ThreadMatchState() = default;
    ThreadMatchState(const ThreadMatchState&) = delete;
    ThreadMatchState& operator=(const ThreadMatchState&) = delete;
    ~ThreadMatchState() {
        pcre2_match_data_free(Data);
        pcre2_jit_stack_free(JitStack);
    }

    // Only ever grows. A pattern with 2 groups needs 3 pairs; a later one with 5 groups needs 6,
    // and the block is reallocated; a later need of 3 reuses the 6-pair block. Pairs is reset to 0
    // before the throw, so the next call tries the allocation again.
    pcre2_match_data* MatchData(uint32_t pairs) {
        if (Data == nullptr || Pairs < pairs) {
            pcre2_match_data_free(Data);
            Data = pcre2_match_data_create(pairs, nullptr);
            Pairs = Data != nullptr ? pairs : 0;
            if (Data == nullptr) throw std::bad_alloc();
        }
        return Data;
    }
};

// Each thread has its own copy, freed when that thread exits.
thread_local ThreadMatchState threadState;

// PCRE2 calls this for every JIT match. JitStackTried stops a failed allocation from being retried
// on every match, and a null stack makes PCRE2 use the machine stack.
pcre2_jit_stack* JitStackForThisThread(void*) {
    if (!threadState.JitStackTried) {
        threadState.JitStackTried = true;
        // The default 32 KiB machine stack is too small for backtracking-heavy patterns over whole
        // source files; a missing stack (allocation failure) falls back to that default.
        threadState.JitStack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    }
    return threadState.JitStack;
}

// One match context for every pattern and thread: it is only read while matching.
const pcre2_match_context* SharedMatchContext() {
    // A function-local static is initialised once and thread-safely; if the lambda throws, the
    // next call tries again.
    static pcre2_match_context* const context = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        if (c == nullptr) throw std::bad_alloc();
        // Three times the library defaults: ample for real patterns, still a bound on runaway ones.
        pcre2_set_match_limit(c, 30'000'000);
        pcre2_set_depth_limit(c, 30'000'000);
        pcre2_set_heap_limit(c, 1024 * 1024);  // KiB: 1 GiB
        // A callback rather than a fixed stack, so one shared context still gives each thread its
        // own JIT stack.
        pcre2_jit_stack_assign(c, JitStackForThisThread, nullptr);
        return c;
    }();
    return context;
}

std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    // A negative result covers both an unknown code and a message truncated to fit the buffer.
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "Unknown regular expression error " + std::to_string(code) + ".";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// These codes mean the matcher gave up rather than failed; MatchAt reports them as no match.
bool IsLimitHit(int rc) noexcept {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

// Offset of the next UTF-8 character after the one at position (or position + 1 past the end).
std::size_t NextCharacter(std::string_view input, std::size_t position) noexcept {
    std::size_t next = position + 1;
    while (next < input.size() && (static_cast<unsigned char>(input[next]) & 0xC0u) == 0x80u) ++next;
    return next;
}

// Group number of a name, or -1; with duplicate names, every number carrying it.
std::vector<uint32_t> GroupNumbers(const pcre2_code* code, std::string_view name) {
    std::vector<uint32_t> numbers;
    const std::string key(name);
    PCRE2_SPTR first = nullptr;
    PCRE2_SPTR last = nullptr;
    // Each name-table entry holds a two-byte big-endian group number followed by the name. The
    // scan returns the entry size and the first and last entries carrying the name, or a
    // non-positive value for an unknown name, which gives an empty vector here.
    const int entrySize = pcre2_substring_nametable_scan(code, reinterpret_cast<PCRE2_SPTR>(key.c_str()), &first, &last);
    if (entrySize <= 0) return numbers;
    for (PCRE2_SPTR entry = first; entry <= last; entry += entrySize) {
        numbers.push_back((static_cast<uint32_t>(entry[0]) << 8) | entry[1]);
    }
    return numbers;
}

}  // namespace

// ---- RegexMatch ----------------------------------------------------------------------------

RegexGroup RegexMatch::GroupAt(std::size_t number) const noexcept {
    // A failed match has GroupCount 0, so every number lands here.
    if (number >= GroupCount()) return RegexGroup();
    const std::size_t start = offsets_[2 * number];
    const std::size_t end = offsets_[2 * number + 1];
    if (start == Unset || end == Unset || end < start) return RegexGroup();
    return RegexGroup(subject_, start, end - start, true);
}

RegexGroup RegexMatch::Group(std::string_view name) const {
    if (!Success() || !code_) return RegexGroup();
    RegexGroup chosen;
    std::size_t chosenEnd = 0;
    for (uint32_t number : GroupNumbers(code_->Code, name)) {
        RegexGroup group = GroupAt(number);
        if (!group.Success()) continue;
        const std::size_t end = group.Index() + group.Length();
        // ">=" lets a later duplicate win a tie. If groups 1 and 3 are both named x and both end
        // at 7, group 3 is chosen.
        if (!chosen.Success() || end >= chosenEnd) {
            chosen = group;
            chosenEnd = end;
        }
    }
    return chosen;
}

// ---- Regex ---------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), options_(options) {
    // DUPNAMES allows repeated group names, UCP makes \d, \w, \s and \b Unicode-aware, and
    // MATCH_INVALID_UTF lets subjects with invalid UTF-8 be matched instead of rejected.
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DUPNAMES | PCRE2_MATCH_INVALID_UTF;
    if (HasOption(options, RegexOptions::IgnoreCase)) flags |= PCRE2_CASELESS;
    if (HasOption(options, RegexOptions::Multiline)) flags |= PCRE2_MULTILINE;
    if (HasOption(options, RegexOptions::Singleline)) flags |= PCRE2_DOTALL;
    if (HasOption(options, RegexOptions::ExplicitCapture)) flags |= PCRE2_NO_AUTO_CAPTURE;
    if (HasOption(options, RegexOptions::IgnorePatternWhitespace)) flags |= PCRE2_EXTENDED;

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) throw std::bad_alloc();
    // Only LF ends a line, which governs '$', '^' with Multiline, and '.'.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags,
                                     &errorCode, &errorOffset, context);
    // Freed before the null check, so the error path does not leak it.
    pcre2_compile_context_free(context);
    if (code == nullptr) {
        throw ArgumentError("Invalid pattern '" + pattern_ + "' at offset " + std::to_string(errorOffset) + ". " +
                            ErrorText(errorCode));
    }
    auto compiled = std::make_shared<detail::RegexCode>();
    compiled->Code = code;
    // MatchAt sizes the match data as CaptureCount + 1 pairs.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &compiled->CaptureCount);
    // Without JIT support (or on failure) pcre2_match interprets the pattern: slower, same result.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = std::move(compiled);
}

bool Regex::MatchAt(std::string_view input, std::size_t startAt, RegexMatch* match) const {
    // startAt equal to the size is allowed, so an empty match at the very end can still be found.
    if (startAt > input.size()) throw ArgumentOutOfRangeError();
    const uint32_t pairs = code_->CaptureCount + 1;
    pcre2_match_data* data = threadState.MatchData(pairs);
    const int rc = pcre2_match(code_->Code, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), startAt, 0, data,
                               const_cast<pcre2_match_context*>(SharedMatchContext()));
    if (rc == PCRE2_ERROR_NOMATCH || IsLimitHit(rc)) return false;
    if (rc < 0) throw InvalidOperationError("Regular expression match failed: " + ErrorText(rc));
    if (match != nullptr) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        match->code_ = code_;
        match->subject_ = input;
        match->offsets_.assign(2 * static_cast<std::size_t>(pairs), Unset);
        // PCRE2 returns one more than the highest group that was set, so later pairs stay Unset.
        // For (a)|(b) matching "a", rc is 2 and group 2 is not copied. An rc of 0 would mean the
        // match data was too short, so all pairs are copied.
        const std::size_t setPairs = rc == 0 ? pairs : static_cast<std::size_t>(rc);
        for (std::size_t i = 0; i < 2 * setPairs && i < 2 * static_cast<std::size_t>(pairs); ++i) {
            match->offsets_[i] = ovector[i] == PCRE2_UNSET ? Unset : ovector[i];
        }
    }
    return true;
}

bool Regex::IsMatch(std::string_view input, std::size_t startAt) const { return MatchAt(input, startAt, nullptr); }

RegexMatch Regex::Match(std::string_view input, std::size_t startAt) const {
    RegexMatch match;
    if (!MatchAt(input, startAt, &match)) return RegexMatch();
    return match;
}

std::vector<RegexMatch> Regex::Matches(std::string_view input) const {
    std::vector<RegexMatch> matches;
    std::size_t position = 0;
    // "<=" allows a final empty match at the end. NextCharacter then moves past the size, and the
    // loop stops.
    while (position <= input.size()) {
        RegexMatch match;
        if (!MatchAt(input, position, &match)) break;
        const std::size_t end = match.Index() + match.Length();
        // Pattern x* over "ab" matches empty at 0, 1 and 2, so position goes 1, 2, then 3: three
        // matches.
        position = match.Length() == 0 ? NextCharacter(input, end) : end;
        matches.push_back(std::move(match));
    }
    return matches;
}

std::size_t Regex::Count(std::string_view input) const { return Matches(input).size(); }

std::string Regex::Replace(std::string_view input,
                           const std::function<std::string(const RegexMatch&)>& evaluator) const {
    std::string result;
    result.reserve(input.size());
    std::size_t copied = 0;
    // Matches finishes before the evaluator is first called, so a callback that matches again
    // cannot disturb this loop.
    for (const RegexMatch& match : Matches(input)) {
        // Matches are ascending and do not overlap, so Index() is never below copied.
        result.append(input.substr(copied, match.Index() - copied));
        result += evaluator(match);
        copied = match.Index() + match.Length();
    }
    result.append(input.substr(copied));
    return result;
}

std::string Regex::Replace(std::string_view input, std::string_view replacement) const {
    // Group numbers 0 through CaptureCount exist, so "$0" is the whole match.
    const auto groupExists = [&](std::size_t number) { return number <= code_->CaptureCount; };
    return Replace(input, [&](const RegexMatch& match) {
        std::string out;
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const char c = replacement[i];
            if (c != '$' || i + 1 == replacement.size()) {
                out.push_back(c);
                continue;
            }
            const char next = replacement[i + 1];
            if (next == '$') {
                out.push_back('$');
                ++i;
            } else if (next == '&') {
                out.append(match.Value());
                ++i;
            } else if (next >= '0' && next <= '9') {
                // Takes every digit that follows. With 3 groups, "$12x" refers to group 12, which
                // does not exist, so only '$' is emitted here; the loop then copies "12x" as text.
                std::size_t j = i + 1;
                std::size_t number = 0;
                bool tooLong = false;
                while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
                    // Once the value passes 100,000,000 it can never name a group, and stopping
                    // there keeps the arithmetic from overflowing.
                    if (number > 100'000'000) tooLong = true;
                    number = number * 10 + static_cast<std::size_t>(replacement[j] - '0');
                    ++j;
                }
                if (!tooLong && groupExists(number)) {
                    out.append(match.Group(number).Value());
                    i = j - 1;
                } else {
                    out.push_back('$');
                }
            } else if (next == '{') {
                const std::size_t close = replacement.find('}', i + 2);
                // An unclosed "${" emits only the '$'; the text after it is copied character by
                // character.
                if (close == std::string_view::npos) {
                    out.push_back('$');
                    continue;
                }
                const std::string_view name = replacement.substr(i + 2, close - i - 2);
                // A name of at most 8 digits keeps the value below 10^8, so it cannot overflow.
                bool numeric = !name.empty() && name.size() < 9;
                std::size_t number = 0;
                for (char d : name) {
                    if (d < '0' || d > '9') numeric = false;
                    else number = number * 10 + static_cast<std::size_t>(d - '0');
                }
                if (numeric && groupExists(number)) {
                    out.append(match.Group(number).Value());
                    i = close;
                } else if (!numeric && !name.empty() && !GroupNumbers(code_->Code, name).empty()) {
                    out.append(match.Group(name).Value());
                    i = close;
                } else {
                    out.push_back('$');
                }
            } else {
                out.push_back('$');
            }
        }
        return out;
    });
}

std::string Regex::Escape(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\\': case '*': case '+': case '?': case '|': case '{': case '[': case '(': case ')':
            // '#' and space are escaped, and the other whitespace is written as escape sequences,
            // so the result stays literal under IgnorePatternWhitespace too.
            case '^': case '$': case '.': case '#': case ' ':
                result.push_back('\\');
                result.push_back(c);
                break;
            case '\t': result += "\\t"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\f': result += "\\f"; break;
            default: result.push_back(c); break;
        }
    }
    return result;
}

}  // namespace kavrel::core
