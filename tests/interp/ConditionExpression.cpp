/*
 * Evaluates a branch condition by recursive descent while reading it, building no tree. Each
 * precedence level is a method that calls the next tighter one, from LogicalOr down to Primary, so
 * || binds loosest and ! tightest. All levels share pos_, which a matched token advances and a
 * failed match leaves as it was.
 */
#include "interp/ConditionExpression.h"

#include <cctype>
#include <string>

#include "core/Errors.h"
#include "runtime/PpcIntegerHelpers.h"

namespace kavrel::testing::interp {

namespace {

class Parser {
public:
    Parser(std::string_view text, const GuestState& state) : text_(text), state_(state) {}

    // Trailing spaces are skipped, but any other leftover fails: in "1 2" the number ends after
    // the 1, no operator follows, and the error names position 2.
    std::int64_t Parse() {
        const std::int64_t value = LogicalOr();
        Skip();
        if (pos_ != text_.size()) Fail();
        return value;
    }

private:
    [[noreturn]] void Fail() const {
        throw core::FormatError("Unreadable branch condition '" + std::string(text_) + "' at position " +
                                std::to_string(pos_));
    }

    void Skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // A plain prefix match with no word boundary, so "trueish" accepts "true" and then fails on
    // the leftover.
    bool Accept(std::string_view token) {
        Skip();
        if (text_.substr(pos_, token.size()) == token) {
            pos_ += token.size();
            return true;
        }
        return false;
    }

    void Expect(std::string_view token) {
        if (!Accept(token)) Fail();
    }

    std::int64_t LogicalOr() {
        std::int64_t value = LogicalAnd();
        while (Accept("||")) {
            const std::int64_t right = LogicalAnd();
            value = (value != 0 || right != 0) ? 1 : 0;
        }
        return value;
    }

    std::int64_t LogicalAnd() {
        std::int64_t value = Xor();
        while (Accept("&&")) {
            const std::int64_t right = Xor();
            value = (value != 0 && right != 0) ? 1 : 0;
        }
        return value;
    }

    std::int64_t Xor() {
        std::int64_t value = Equality();
        while (Accept("^")) value ^= Equality();
        return value;
    }

    std::int64_t Equality() {
        std::int64_t value = Unary();
        for (;;) {
            if (Accept("==")) {
                // The operands are Unary, so == binds tighter than ^ as in C++; 1 == 1 == 1 reads
                // as (1 == 1) == 1, giving 1.
                value = value == Unary() ? 1 : 0;
            } else if (Accept("!=")) {
                value = value != Unary() ? 1 : 0;
            } else {
                return value;
            }
        }
    }

    std::int64_t Unary() {
        Skip();
        // The check on the next character leaves "!=" to Equality; a lone ! as the last character
        // falls through to Primary and fails.
        if (pos_ + 1 < text_.size() && text_[pos_] == '!' && text_[pos_ + 1] != '=') {
            ++pos_;
            return Unary() == 0 ? 1 : 0;
        }
        return Primary();
    }

    std::int64_t Number() {
        Skip();
        const std::size_t start = pos_;
        std::int64_t value = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            value = value * 10 + (text_[pos_] - '0');
            // Decimal only; the cap after each digit stops at 4294967295, so one more digit fails
            // instead of overflowing.
            if (value > 0xFFFFFFFFll) Fail();
            ++pos_;
        }
        if (pos_ == start) Fail();
        return value;
    }

    std::int64_t Primary() {
        if (Accept("(")) {
            const std::int64_t value = LogicalOr();
            Expect(")");
            return value;
        }
        if (Accept("true")) return 1;
        if (Accept("false")) return 0;
        if (Accept("ctx->ctr")) return state_.SprValue(Spr::Ctr);
        if (Accept("GetCRBit")) {
            Expect("(");
            Expect("ctx");
            Expect(",");
            const std::int64_t field = Number();
            Expect(",");
            const std::int64_t bit = Number();
            Expect(")");
            // Number is never negative, so only the upper bounds are checked; GetCRBit(ctx, 2, 1)
            // reads CR bit 2 * 4 + 1 = 9.
            if (field > 7 || bit > 3) Fail();
            return runtime::CrBit(state_.Cr, static_cast<std::uint32_t>(field * 4 + bit));
        }
        return Number();
    }

    std::string_view text_;
    const GuestState& state_;
    std::size_t pos_ = 0;
};

}  // namespace

bool ConditionExpression::Evaluate(std::string_view text, const GuestState& state) {
    // Any non-zero value is true, so the text "ctx->ctr" alone is true whenever CTR is non-zero.
    return Parser(text, state).Parse() != 0;
}

}  // namespace kavrel::testing::interp
