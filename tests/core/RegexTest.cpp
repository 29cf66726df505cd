/*
 * Checks the Regex wrapper's behaviour: named and numbered groups with their byte offsets,
 * duplicate group names, the defaults and options it shares with .NET, Unicode character classes,
 * left-to-right iteration over empty matches, replacement by callback and by substitution string,
 * Escape, and the errors for bad patterns and bad start offsets. It also checks that runaway
 * backtracking ends as no match and that one const Regex can be shared by eight threads. Each test
 * builds its own Regex and checks what the match objects report.
 */
#include "core/Regex.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::core {
namespace {

TEST(Regex, NamedGroups) {
    // Groups are numbered by the pattern: group 0 is the whole match, field is 1 and bit is 2.
    // That is why GroupCount is 3 and Group(2) reads the bit.
    const Regex crBit(R"(GetCRBit\(\s*ctx\s*,\s*(?<field>\d+)\s*,\s*(?<bit>\d+)\s*\))");
    const std::string text = "a = GetCRBit(ctx, 3, 2); b = GetCRBit( ctx ,7,0 );";
    const auto matches = crBit.Matches(text);
    ASSERT_EQ(matches.size(), 2u);
    // Index is a byte offset into the subject: "a = " takes four bytes, so the first call starts
    // at 4.
    EXPECT_EQ(matches[0].Index(), 4u);
    EXPECT_EQ(matches[0].Value(), "GetCRBit(ctx, 3, 2)");
    EXPECT_EQ(matches[0].Group("field").Value(), "3");
    EXPECT_EQ(matches[0].Group("bit").Value(), "2");
    EXPECT_EQ(matches[1].Group("field").Value(), "7");
    // A group's Index is measured from the start of the subject, not from the start of its match.
    // '7' appears only once in text, so find locates it.
    EXPECT_EQ(matches[1].Group("field").Index(), text.find('7'));
    EXPECT_EQ(matches[1].Group(2).Value(), "0");
    EXPECT_EQ(matches[1].GroupCount(), 3u);

    // Match gives only the first match. Asking for an unknown name or for a number past GroupCount
    // gives an unsuccessful group rather than an exception.
    const RegexMatch match = crBit.Match(text);
    EXPECT_FALSE(match.Group("missing").Success());
    EXPECT_FALSE(match.Group(17).Success());
    // The pattern needs the literal ctx as the first argument, so r3 gives no match.
    EXPECT_FALSE(crBit.Match(std::string_view("GetCRBit(r3, 1, 2)")).Success());
}

TEST(Regex, DuplicateNamesReportTheCopyThatMatched) {
    // Both alternatives declare reg and n, and the lookup returns whichever copy captured. n
    // starts at offset 1 because one letter comes before its digits.
    const Regex either(R"((?<reg>r(?<n>\d+))|(?<reg>f(?<n>\d+)))");
    struct Case {
        std::string Text;
        std::string Reg;
        std::string Number;
    };
    for (const Case& c : std::vector<Case>{{"r31", "r31", "31"}, {"f2", "f2", "2"}}) {
        const RegexMatch match = either.Match(c.Text);
        ASSERT_TRUE(match.Success()) << c.Text;
        EXPECT_EQ(match.Group("reg").Value(), c.Reg);
        EXPECT_EQ(match.Group("n").Value(), c.Number);
        EXPECT_EQ(match.Group("n").Index(), 1u);
    }
    // When several copies took part, the last capture made wins (as in .NET).
    const Regex repeated(R"((?:(?<x>a)|(?<x>b))+)");
    // For "ab" the loop takes the a-branch first and then the b-branch, so x ends as "b".
    // Reversing the input reverses the result.
    EXPECT_EQ(repeated.Match(std::string_view("ab")).Group("x").Value(), "b");
    EXPECT_EQ(repeated.Match(std::string_view("ba")).Group("x").Value(), "a");
}

TEST(Regex, OptionsAndDotNetDefaults) {
    const std::string lines = "alpha\nbeta\ngamma\n";
    // Without Multiline, ^ and $ only see the ends of the whole subject, so a middle line cannot
    // match.
    EXPECT_FALSE(Regex("^beta$").IsMatch(lines));
    EXPECT_TRUE(Regex("^beta$", RegexOptions::Multiline).IsMatch(lines));
    EXPECT_TRUE(Regex("gamma$").IsMatch(lines));  // '$' before a final line feed
    // By default the dot does not take a line feed; Singleline lets it.
    EXPECT_FALSE(Regex("alpha.beta").IsMatch(lines));
    EXPECT_TRUE(Regex("alpha.beta", RegexOptions::Singleline).IsMatch(lines));
    EXPECT_TRUE(Regex("ALPHA", RegexOptions::IgnoreCase | RegexOptions::CultureInvariant).IsMatch(lines));
    // IgnorePatternWhitespace drops the unescaped spaces and everything from # onward, which
    // leaves alpha.
    EXPECT_TRUE(Regex(R"(a l p h a  # comment)", RegexOptions::IgnorePatternWhitespace).IsMatch(lines));
    // Unicode classes: \w takes accented letters, \s takes NBSP, \b sees the word boundary.
    EXPECT_EQ(Regex(R"(\w+)").Match(std::string_view("  d\xC3\xA9j\xC3\xA0 ")).Value(), "d\xC3\xA9j\xC3\xA0");
    EXPECT_TRUE(Regex(R"(a\sb)").IsMatch("a\xC2\xA0" "b"));
    EXPECT_TRUE(Regex(R"(\b(float|double)\b)").IsMatch("const double x"));
    // In "doubled" a word character follows "double", so the closing \b fails.
    EXPECT_FALSE(Regex(R"(\b(float|double)\b)").IsMatch("doubled"));
    // Invalid UTF-8 in the subject is matched around, never an error.
    EXPECT_TRUE(Regex("b+").IsMatch("a\xFF" "bb"));
    // ExplicitCapture leaves the unnamed (\d) uncaptured, so only group 0 and x count, and x holds
    // the second digit.
    const RegexMatch m = Regex(R"((\d)(?<x>\d))", RegexOptions::ExplicitCapture).Match(std::string_view("42"));
    EXPECT_EQ(m.GroupCount(), 2u);
    EXPECT_EQ(m.Group("x").Value(), "2");
}

TEST(Regex, IterationIsLeftToRightAndSkipsPastEmptyMatches) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // Traced spans: empty at 0 and at 1, then "xx" at 2, then one more empty match at 4, the end,
    // even though the previous match ended there.
    for (const auto& match : Regex("x*").Matches("abxx")) spans.emplace_back(match.Index(), match.Length());
    EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}, {2, 2}, {4, 0}}));
    spans.clear();
    // After an empty match the search moves one whole character on, not into a UTF-8 sequence.
    for (const auto& match : Regex("").Matches("\xC3\xA9z")) spans.emplace_back(match.Index(), match.Length());
    EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {2, 0}, {3, 0}}));
    // Matches never overlap: "aa" at 0 and "aa" at 2 use four bytes, and the fifth a is left over.
    EXPECT_EQ(Regex("aa").Count("aaaaa"), 2u);
    // The second argument is the byte offset where the search begins; from 2 only "b" remains.
    // Offset 3 lies past the end of a two-byte subject, so it throws.
    EXPECT_EQ(Regex("a").Match("bab", 2).Success(), false);
    EXPECT_THROW((void)Regex("a").Match("ab", 3), ArgumentOutOfRangeError);
}

TEST(Regex, Replace) {
    const Regex call(R"((?<name>\w+)\((?<args>[^)]*)\))");
    EXPECT_EQ(call.Replace("f(a) + g(b, c)", [](const RegexMatch& m) {
        return std::string(m.Group("name").Value()) + "[" + std::string(m.Group("args").Value()) + "]";
    }),
              "f[a] + g[b, c]");
    // Traced for each match: ${args} and $1 take a group by name and by number, $0 and $& take the
    // whole match, and $$ gives one dollar. $9 and ${nope} name no group and are copied literally.
    // The space between the two matches passes through unchanged.
    EXPECT_EQ(call.Replace("f(a) g()", "${args}:$1:$0:$$:$9:${nope}:$&"), "a:f:f(a):$:$9:${nope}:f(a) :g:g():$:$9:${nope}:g()");
    EXPECT_EQ(Regex("z").Replace("abc", "y"), "abc");
    // The empty pattern matches at offsets 0, 1 and 2, so three dashes go in.
    EXPECT_EQ(Regex("").Replace("ab", "-"), "-a-b-");
}

TEST(Regex, EscapeMatchesLiterally) {
    // The symbol holds every metacharacter as well as a space, a tab and a line feed.
    const std::string symbol = "operator()<int*>[] {x}|^$.+?#\\ \t\n";
    const std::string escaped = Regex::Escape(symbol);
    // Space and # are escaped too. That is what keeps the escaped pattern literal under
    // IgnorePatternWhitespace below.
    EXPECT_EQ(Regex::Escape("a.b*c (x) #"), "a\\.b\\*c\\ \\(x\\)\\ \\#");
    const RegexMatch match = Regex("<" + escaped + ">").Match(std::string_view("..<" + symbol + ">.."));
    ASSERT_TRUE(match.Success());
    EXPECT_EQ(match.Index(), 2u);
    EXPECT_TRUE(Regex(escaped, RegexOptions::IgnorePatternWhitespace).IsMatch(symbol));
}

TEST(Regex, InvalidPatternIsAnArgumentErrorNamingIt) {
    try {
        Regex bad("(?<name");
        FAIL() << "compiled";
    } catch (const ArgumentError& e) {
        // Offset 7 is the length of the pattern, the point where the group name breaks off. Only
        // the start of the message is compared, through rfind at 0.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid pattern '(?<name' at offset 7. ", 0), 0u) << e.what();
    }
}

TEST(Regex, CatastrophicBacktrackingIsNoMatch) {
    // Without JIT this exhausts the match limit; either way it must end quickly as "no match".
    const Regex nested(R"(^(\w+\s?)*$)");
    // With 4000 word characters followed by '!', $ fails after every way of splitting the run has
    // been tried.
    EXPECT_FALSE(nested.IsMatch(std::string(4000, 'a') + "!"));
}

TEST(Regex, ConcurrentMatchingFromManyThreads) {
    // Plain threads rather than ParallelFor, so that a thread sanitizer sees every hand-off.
    const Regex pattern(R"((?<lhs>r\d+) = (?<rhs>r\d+))");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each of the eight threads takes its own 250 register numbers, so no two threads
            // share a text or an expected capture.
            for (int i = t * 250; i < (t + 1) * 250; ++i) {
                const std::string lhs = "r" + std::to_string(i);
                const std::string rhs = "r" + std::to_string(i + 1);
                const std::string text = "x " + lhs + " = " + rhs + ";";
                const RegexMatch match = pattern.Match(text);
                // Failures are only counted inside the threads, in an atomic, and are checked once
                // after all the joins.
                if (!match.Success() || match.Group("lhs").Value() != lhs || match.Group("rhs").Value() != rhs) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavrel::core
