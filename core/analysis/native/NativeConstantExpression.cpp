/*
 * Folds an integer constant expression by recursive descent, with one parser method per precedence
 * level from the conditional operator down to literals. Each level calls the next tighter one and
 * then loops over its own operators, so binary operators group to the left. Every value carries
 * its bits masked to its width together with its signedness and rank. Make, Convert and CommonType
 * apply the language's type rules, and each operator converts both operands to their common type
 * before it computes. The parser's only state is the text and a forward-moving position that Take
 * advances. Any failure returns none, and each level passes that none up unchanged.
 */
#include "core/analysis/native/NativeConstantExpression.h"

#include "core/analysis/native/NativeSourceParsing.h"

#include <array>
#include <limits>

namespace kavrel::core::analysis::native {

namespace {

using Value = NativeConstantExpression::Value;

// Types are (rank, signed); int is 32 bits, long and long long 64 (LP64).
constexpr int kIntRank = 0;
constexpr int kLongRank = 1;
// Ranks are ordered so that CommonType can pick the larger type by comparing them as numbers.
constexpr int kLongLongRank = 2;

// Only int is 32 bits, so long and long long share a width, which is why CommonType compares
// widths as well as ranks.
int WidthOf(int rank) { return rank == kIntRank ? 32 : 64; }

// Width 64 needs its own case because shifting a 64-bit one by 64 is undefined. Width 32 gives
// 0xFFFFFFFF.
std::uint64_t MaskOf(int width) { return width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1; }

// The value as a signed 64-bit integer (meaningful for signed values and unsigned ones below 2^63).
std::int64_t SignedOf(const Value& value) {
    // At 64 bits the cast reads the bits as two's complement, so a sign bit gives a negative
    // result.
    if (value.Width == 64) return static_cast<std::int64_t>(value.Bits);
    // Below 64 bits a signed value is sign-extended. For example, width 32 with bits 0xFFFFFFFF
    // gives -1, while the same bits unsigned stay 4294967295.
    const std::uint64_t sign = std::uint64_t{1} << (value.Width - 1);
    return value.Signed && (value.Bits & sign) != 0 ? static_cast<std::int64_t>(value.Bits | ~MaskOf(value.Width))
                                                    : static_cast<std::int64_t>(value.Bits);
}

// An unsigned value is never negative, even when its top bit is set.
bool IsNegative(const Value& value) { return value.Signed && SignedOf(value) < 0; }

// Masking keeps the invariant that bits above the width are zero. For example, 0x100000005 made as
// an int becomes 5.
Value Make(std::uint64_t bits, int rank, bool isSigned) {
    const int width = WidthOf(rank);
    return {bits & MaskOf(width), isSigned, width, rank};
}

// The value converted to another integer type (modulo 2^width, as every conversion between the
// integer types here is).
Value Convert(const Value& value, int rank, bool isSigned) {
    // A signed source is sign-extended first, so int -1 converted to unsigned long gives 64
    // one-bits rather than 0xFFFFFFFF.
    const std::uint64_t bits = value.Signed ? static_cast<std::uint64_t>(SignedOf(value)) : value.Bits;
    return Make(bits, rank, isSigned);
}

// The usual arithmetic conversions of two operands of rank int or above.
std::pair<int, bool> CommonType(const Value& a, const Value& b) {
    // Every operand already has rank int or above, so no integral promotion is needed. With equal
    // signedness, the higher rank wins.
    if (a.Signed == b.Signed) return {a.Rank > b.Rank ? a.Rank : b.Rank, a.Signed};
    const Value& unsignedOne = a.Signed ? b : a;
    const Value& signedOne = a.Signed ? a : b;
    // For example, unsigned int with int gives unsigned int, and unsigned long with long long
    // gives unsigned long.
    if (unsignedOne.Rank >= signedOne.Rank) return {unsignedOne.Rank, false};
    // For example, unsigned int with long gives long, because the wider signed type holds every
    // unsigned int value.
    if (signedOne.Width > unsignedOne.Width) return {signedOne.Rank, true};
    // For example, unsigned long with long long gives unsigned long long: same width, the signed
    // operand's rank, unsigned.
    return {signedOne.Rank, false};
}

// Widths are only ever 32 or 64. Any int64 value fits 64 bits, so only the 32-bit case is checked.
bool FitsSigned(std::int64_t value, int width) {
    if (width == 64) return true;
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Any base other than 2, 8 or 10 is treated as hexadecimal.
bool IsDigitOfBase(char c, int base) {
    if (base == 2) return c == '0' || c == '1';
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 10) return c >= '0' && c <= '9';
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsDigitOfBase has already accepted.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Leftover text after the top-level expression, such as "1 2" or "1)", means the text as a
    // whole has no value.
    std::optional<Value> Whole() {
        std::optional<Value> value = Conditional();
        SkipBlanks();
        if (!value || position_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    void SkipBlanks() {
        while (position_ < text_.size() && IsBlankChar(text_[position_])) ++position_;
    }

    // Takes `op` when it comes next and is not the start of a longer operator (`excluded`).
    bool Take(std::string_view op, std::string_view excluded = {}) {
        // Blanks are skipped even when the operator is not taken, which is harmless because blanks
        // carry no meaning here.
        SkipBlanks();
        const std::string_view rest = text_.substr(position_);
        if (!rest.starts_with(op)) return false;
        // For example, BitOr's Take("|", "|=") refuses both "||" and "|=", so "||" is left whole
        // for LogicalOr and a compound assignment matches no operator.
        if (!excluded.empty() && rest.size() > op.size() && excluded.find(rest[op.size()]) != std::string_view::npos) {
            return false;
        }
        position_ += op.size();
        return true;
    }

    std::optional<Value> Conditional() {
        std::optional<Value> condition = LogicalOr();
        // Without a "?" the condition is the whole result.
        if (!condition || !Take("?")) return condition;
        // Both branches recurse into Conditional, so "a ? b : c ? d : e" groups to the right.
        std::optional<Value> whenTrue = Conditional();
        // Excluding ":" after ":" keeps "::" from being read as the separator.
        if (!whenTrue || !Take(":", ":")) return std::nullopt;
        std::optional<Value> whenFalse = Conditional();
        if (!whenFalse) return std::nullopt;
        // Both branches are always evaluated, and the chosen one is converted to their common
        // type. For example, "1 ? -1 : 0u" gives unsigned int 0xFFFFFFFF.
        const auto [rank, isSigned] = CommonType(*whenTrue, *whenFalse);
        // Bits are nonzero exactly when the value is, because bits above the width are always
        // zero.
        return Convert(condition->Bits != 0 ? *whenTrue : *whenFalse, rank, isSigned);
    }

    std::optional<Value> LogicalOr() {
        std::optional<Value> left = LogicalAnd();
        while (left && Take("||")) {
            const std::optional<Value> right = LogicalAnd();
            if (!right) return std::nullopt;
            // Both operands are evaluated, and the result is an int of 1 or 0.
            left = Make(left->Bits != 0 || right->Bits != 0 ? 1 : 0, kIntRank, true);
        }
        return left;
    }

    std::optional<Value> LogicalAnd() {
        std::optional<Value> left = BitOr();
        while (left && Take("&&")) {
            const std::optional<Value> right = BitOr();
            if (!right) return std::nullopt;
            left = Make(left->Bits != 0 && right->Bits != 0 ? 1 : 0, kIntRank, true);
        }
        return left;
    }

    std::optional<Value> BitOr() {
        std::optional<Value> left = BitXor();
        while (left && Take("|", "|=")) {
            const std::optional<Value> right = BitXor();
            if (!right) return std::nullopt;
            left = Bitwise(*left, *right, '|');
        }
        return left;
    }

    std::optional<Value> BitXor() {
        std::optional<Value> left = BitAnd();
        // Excluding "=" turns "^=" away.
        while (left && Take("^", "=")) {
            const std::optional<Value> right = BitAnd();
            if (!right) return std::nullopt;
            left = Bitwise(*left, *right, '^');
        }
        return left;
    }

    std::optional<Value> BitAnd() {
        std::optional<Value> left = Equality();
        // Excluding '&' and '=' leaves "&&" to LogicalAnd and turns "&=" away.
        while (left && Take("&", "&=")) {
            const std::optional<Value> right = Equality();
            if (!right) return std::nullopt;
            left = Bitwise(*left, *right, '&');
        }
        return left;
    }

    std::optional<Value> Equality() {
        std::optional<Value> left = Relational();
        while (left) {
            bool equal = false;
            if (Take("==")) {
                equal = true;
            } else if (!Take("!=")) {
                break;
            }
            const std::optional<Value> right = Relational();
            if (!right) return std::nullopt;
            const auto [rank, isSigned] = CommonType(*left, *right);
            // The comparison uses converted bits, so "-1 == 0xFFFFFFFFu" is 1. Chains group to the
            // left: "1 == 1 == 1" is (1 == 1) == 1, which is 1.
            const bool same = Convert(*left, rank, isSigned).Bits == Convert(*right, rank, isSigned).Bits;
            left = Make(same == equal ? 1 : 0, kIntRank, true);
        }
        return left;
    }

    std::optional<Value> Relational() {
        std::optional<Value> left = Shift();
        while (left) {
            // "<=>" has no integer value.
            SkipBlanks();
            // This check must come before Take("<="), which would otherwise consume the "<=" of
            // "<=>" and leave ">" behind.
            if (text_.substr(position_).starts_with("<=>")) return std::nullopt;
            // 1 means <=, 2 means >=, 3 means <, and 4 means >.
            int op = 0;
            if (Take("<=")) {
                op = 1;
            } else if (Take(">=")) {
                op = 2;
            } else if (Take("<", "<")) {
                op = 3;
            } else if (Take(">", ">")) {
                op = 4;
            } else {
                break;
            }
            const std::optional<Value> right = Shift();
            if (!right) return std::nullopt;
            const auto [rank, isSigned] = CommonType(*left, *right);
            const Value a = Convert(*left, rank, isSigned);
            const Value b = Convert(*right, rank, isSigned);
            // In an unsigned common type, "-1 < 0u" compares 0xFFFFFFFF with 0, so the result is
            // 0.
            const bool less = isSigned ? SignedOf(a) < SignedOf(b) : a.Bits < b.Bits;
            const bool equal = a.Bits == b.Bits;
            // ">=" is not less, and ">" is neither less nor equal.
            const bool result = op == 1 ? less || equal : op == 2 ? !less : op == 3 ? less : !less && !equal;
            left = Make(result ? 1 : 0, kIntRank, true);
        }
        return left;
    }

    std::optional<Value> Shift() {
        std::optional<Value> left = Additive();
        while (left) {
            bool leftShift = false;
            // Excluding "=" refuses "<<=" and ">>=".
            if (Take("<<", "=")) {
                leftShift = true;
            } else if (!Take(">>", "=")) {
                break;
            }
            const std::optional<Value> right = Additive();
            if (!right) return std::nullopt;
            // A negative count, or one of the width or more, is undefined.
            if (IsNegative(*right) || (!right->Signed && right->Bits >= static_cast<std::uint64_t>(left->Width)) ||
                (right->Signed && SignedOf(*right) >= left->Width)) {
                return std::nullopt;
            }
            // The check above keeps the count below the left operand's width, so the mask changes
            // nothing; it only bounds the cast.
            const unsigned count = static_cast<unsigned>(right->Bits) & 63u;
            if (leftShift) {
                // C++20: the result is the value times 2^count modulo 2^width, whatever the sign.
                left = Make(left->Bits << count, left->Rank, left->Signed);
            } else if (left->Signed) {
                // A signed right shift is arithmetic on the sign-extended value. For example, "-8
                // >> 1" gives -4, masked back to the operand's width.
                left = Make(static_cast<std::uint64_t>(SignedOf(*left) >> count), left->Rank, true);
            } else {
                left = Make(left->Bits >> count, left->Rank, false);
            }
        }
        return left;
    }

    std::optional<Value> Additive() {
        std::optional<Value> left = Multiplicative();
        while (left) {
            char op = 0;
            if (Take("+", "+=")) {
                op = '+';
            } else if (Take("-", "-=>")) {
                op = '-';
            } else {
                break;
            }
            const std::optional<Value> right = Multiplicative();
            if (!right) return std::nullopt;
            left = Arithmetic(*left, *right, op);
        }
        return left;
    }

    std::optional<Value> Multiplicative() {
        std::optional<Value> left = Unary();
        while (left) {
            char op = 0;
            if (Take("*", "=")) {
                op = '*';
            } else if (Take("/", "=")) {
                op = '/';
            } else if (Take("%", "=")) {
                op = '%';
            } else {
                break;
            }
            const std::optional<Value> right = Unary();
            if (!right) return std::nullopt;
            left = Arithmetic(*left, *right, op);
        }
        return left;
    }

    std::optional<Value> Unary() {
        // Unary plus changes nothing, because every value already has rank int or above.
        if (Take("+", "+=")) return Unary();
        if (Take("-", "-=")) {
            const std::optional<Value> operand = Unary();
            if (!operand) return std::nullopt;
            // Unsigned negation wraps around, so "-1u" gives 0xFFFFFFFF as unsigned int.
            if (!operand->Signed) return Make(0 - operand->Bits, operand->Rank, false);
            const std::int64_t value = SignedOf(*operand);
            // INT64_MIN cannot be negated in int64. For int, "-(-2147483647 - 1)" has no value
            // because 2147483648 does not fit. In contrast, "-2147483648" works because its
            // literal is already a long.
            if (value == std::numeric_limits<std::int64_t>::min() || !FitsSigned(-value, operand->Width)) {
                return std::nullopt;
            }
            return Make(static_cast<std::uint64_t>(-value), operand->Rank, true);
        }
        if (Take("~", "=")) {
            const std::optional<Value> operand = Unary();
            if (!operand) return std::nullopt;
            // The type is kept and the bits are masked: "~0" gives int -1, and "~0u" gives
            // 4294967295.
            return Make(~operand->Bits, operand->Rank, operand->Signed);
        }
        if (Take("!", "=")) {
            const std::optional<Value> operand = Unary();
            if (!operand) return std::nullopt;
            return Make(operand->Bits == 0 ? 1 : 0, kIntRank, true);
        }
        return Primary();
    }

    std::optional<Value> Primary() {
        // Parentheses restart at the top level, so a conditional expression may appear inside
        // them.
        if (Take("(")) {
            std::optional<Value> value = Conditional();
            if (!value || !Take(")")) return std::nullopt;
            return value;
        }
        // Literal reads position_ directly rather than through Take, so blanks must be skipped
        // here first.
        SkipBlanks();
        return Literal();
    }

    // An integer literal with its suffix; the type is the first of the literal's list that holds
    // the value.
    std::optional<Value> Literal() {
        const std::size_t start = position_;
        // A name, a cast or ".5" does not start with a digit, so it has no value.
        if (start >= text_.size() || text_[start] < '0' || text_[start] > '9') return std::nullopt;
        // The whole preprocessing number: a floating-point one, or one with a stray letter, is not
        // an integer literal.
        std::size_t end = start;
        while (end < text_.size() && (IsIdentifierChar(text_[end]) || text_[end] == '\'' || text_[end] == '.')) ++end;
        // The whole run is consumed, so "1.0" reaches the suffix check with ".0" left over and has
        // no value.
        std::string_view token = text_.substr(start, end - start);
        position_ = end;

        int base = 10;
        std::size_t digitsStart = 0;
        if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            base = 16;
            digitsStart = 2;
        } else if (token.size() >= 2 && token[0] == '0' && (token[1] == 'b' || token[1] == 'B')) {
            base = 2;
            digitsStart = 2;
        } else if (token[0] == '0') {
            base = 8;
        }
        std::uint64_t bits = 0;
        std::size_t i = digitsStart;
        bool any = false;
        bool separatorAllowed = false;
        for (; i < token.size(); ++i) {
            const char c = token[i];
            if (c == '\'') {
                // Between two digits only.
                if (!separatorAllowed || i + 1 >= token.size() || !IsDigitOfBase(token[i + 1], base)) {
                    return std::nullopt;
                }
                separatorAllowed = false;
                continue;
            }
            if (!IsDigitOfBase(c, base)) {
                // 09 is not an octal literal; a decimal digit there makes the token ill-formed.
                if (base == 8 && c >= '8' && c <= '9') return std::nullopt;
                // Any other non-digit starts the suffix. For example, "0b12" stops at '2', which
                // then fails as a suffix.
                break;
            }
            const auto digit = static_cast<std::uint64_t>(DigitValue(c));
            // This tests bits * base + digit <= 2^64 - 1 without overflowing. For example,
            // 18446744073709551616 has no value.
            if (bits > (std::numeric_limits<std::uint64_t>::max() - digit) / static_cast<std::uint64_t>(base)) {
                return std::nullopt;
            }
            bits = bits * static_cast<std::uint64_t>(base) + digit;
            any = true;
            separatorAllowed = true;
        }
        // A prefix with no digits, such as "0x", has no value.
        if (!any) return std::nullopt;

        // The suffix: u with l, ll or z, in either order, each in either letter case (not "lL").
        std::string_view suffix = token.substr(i);
        bool isUnsigned = false;
        int longs = 0;
        bool size = false;
        const auto takeUnsigned = [&] {
            if (!suffix.empty() && (suffix[0] == 'u' || suffix[0] == 'U')) {
                isUnsigned = true;
                suffix.remove_prefix(1);
                return true;
            }
            return false;
        };
        const auto takeLength = [&] {
            if (suffix.starts_with("ll") || suffix.starts_with("LL")) {
                longs = 2;
                suffix.remove_prefix(2);
            } else if (!suffix.empty() && (suffix[0] == 'l' || suffix[0] == 'L')) {
                longs = 1;
                suffix.remove_prefix(1);
            } else if (!suffix.empty() && (suffix[0] == 'z' || suffix[0] == 'Z')) {
                size = true;
                suffix.remove_prefix(1);
            } else {
                return false;
            }
            return true;
        };
        // One unsigned part and one length part are allowed in either order ("ul", "LLU", "zu").
        // Any other order or repeat, such as "lul", leaves text behind and fails.
        if (takeUnsigned()) {
            takeLength();
        } else if (takeLength()) {
            takeUnsigned();
        }
        if (!suffix.empty()) return std::nullopt;

        // The candidate types in order, as (rank, signed).
        const bool decimal = base == 10;
        // Six slots cover the most candidates a literal can have: a non-decimal literal with no
        // suffix lists int through long long, each signed then unsigned.
        std::array<std::pair<int, bool>, 6> candidates{};
        std::size_t count = 0;
        const auto add = [&](int rank, bool isSigned) { candidates[count++] = {rank, isSigned}; };
        // size_t and its signed type are long and unsigned long here.
        const int lowest = size ? kLongRank : longs == 2 ? kLongLongRank : longs == 1 ? kLongRank : kIntRank;
        for (int rank = lowest; rank <= kLongLongRank; ++rank) {
            if (size && rank != kLongRank) continue;
            if (!isUnsigned) add(rank, true);
            // A decimal literal without u has only signed candidates. A hexadecimal, octal or
            // binary one also has the unsigned type of each rank.
            if (isUnsigned || !decimal) add(rank, false);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const auto [rank, isSigned] = candidates[k];
            const int width = WidthOf(rank);
            // A signed type's limit is the mask shifted right by one, for example 0x7FFFFFFF for
            // int. So 0xFFFFFFFF becomes unsigned int, while 4294967295 becomes long.
            const std::uint64_t limit = isSigned ? MaskOf(width) >> 1 : MaskOf(width);
            if (bits <= limit) return Make(bits, rank, isSigned);
        }
        // This is reached when no candidate holds the value. For example, 9223372036854775808
        // written in decimal without u has no value.
        return std::nullopt;
    }

    // For example, "-1 & 0xFFu" converts -1 to unsigned int 0xFFFFFFFF, and the result is unsigned
    // int 0xFF.
    static std::optional<Value> Bitwise(const Value& left, const Value& right, char op) {
        const auto [rank, isSigned] = CommonType(left, right);
        const std::uint64_t a = Convert(left, rank, isSigned).Bits;
        const std::uint64_t b = Convert(right, rank, isSigned).Bits;
        return Make(op == '|' ? a | b : op == '^' ? a ^ b : a & b, rank, isSigned);
    }

    static std::optional<Value> Arithmetic(const Value& left, const Value& right, char op) {
        const auto [rank, isSigned] = CommonType(left, right);
        const Value a = Convert(left, rank, isSigned);
        const Value b = Convert(right, rank, isSigned);
        // The zero test works on converted bits, which are zero exactly when the value is zero.
        if ((op == '/' || op == '%') && b.Bits == 0) return std::nullopt;
        if (!isSigned) {
            switch (op) {
            // Make's mask gives unsigned wrap-around, so "0u - 1" gives 0xFFFFFFFF.
            case '+': return Make(a.Bits + b.Bits, rank, false);
            case '-': return Make(a.Bits - b.Bits, rank, false);
            case '*': return Make(a.Bits * b.Bits, rank, false);
            case '/': return Make(a.Bits / b.Bits, rank, false);
            default: return Make(a.Bits % b.Bits, rank, false);
            }
        }
        // Signed: any result the type cannot hold is undefined, so no constant.
        const std::int64_t x = SignedOf(a);
        const std::int64_t y = SignedOf(b);
        std::int64_t result = 0;
        bool overflow = false;
        switch (op) {
        // The operation is done in int64 first. FitsSigned then catches int results that are out
        // of range: "2147483647 + 1" gives 2147483648 in int64, which does not fit int.
        case '+': overflow = __builtin_add_overflow(x, y, &result); break;
        case '-': overflow = __builtin_sub_overflow(x, y, &result); break;
        case '*': overflow = __builtin_mul_overflow(x, y, &result); break;
        case '/':
            // Only INT64_MIN / -1 overflows int64. The 32-bit case, INT_MIN / -1, gives
            // 2147483648, which FitsSigned rejects.
            overflow = x == std::numeric_limits<std::int64_t>::min() && y == -1;
            result = overflow ? 0 : x / y;
            break;
        default:
            // The remainder is also treated as overflowing for INT64_MIN % -1, the case where the
            // quotient cannot be represented. Otherwise its sign follows the dividend: "-7 % 2"
            // gives -1.
            overflow = x == std::numeric_limits<std::int64_t>::min() && y == -1;
            result = overflow ? 0 : x % y;
            break;
        }
        if (overflow || !FitsSigned(result, WidthOf(rank))) return std::nullopt;
        return Make(static_cast<std::uint64_t>(result), rank, true);
    }

    // The parser only views the text, so the text must outlive the parser, as it does within
    // Evaluate.
    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

bool NativeConstantExpression::Value::Within(std::int64_t low, std::int64_t high) const {
    // A signed value is compared directly as an int64.
    if (Signed) {
        const std::int64_t value = SignedOf(*this);
        return value >= low && value <= high;
    }
    // An unsigned value is never below zero, so a negative high bound fails. When low is zero or
    // negative, the lower bound always holds. This also handles values of 2^63 and above, such as
    // ~0ull, which exceed any int64 high bound.
    if (high < 0) return false;
    return Bits <= static_cast<std::uint64_t>(high) && (low <= 0 || Bits >= static_cast<std::uint64_t>(low));
}

std::optional<NativeConstantExpression::Value> NativeConstantExpression::Evaluate(std::string_view text) {
    // A fresh parser for each call, so no state carries over between calls.
    Parser parser(text);
    return parser.Whole();
}

}  // namespace kavrel::core::analysis::native
