#pragma once

// The value of a C++ integer constant expression written in a runtime source, such as the index of
// a register access (`ctx->gpr[0x1F]`, `ctx->gpr[30 + 1]`). Every integer-literal form C++ has is
// read (decimal, hexadecimal, octal and binary, digit separators, the u, l, ll and z suffixes in
// any order and letter case) with the type the language gives it, and the operators are folded
// as a compiler folds them on a 64-bit Linux target (int 32 bits, long and long long 64): the
// usual arithmetic conversions, unsigned wrap-around, C++20 shifts. Anything a compiler would not
// accept as a constant (a name, a cast, a floating-point literal, a division by zero, a signed
// overflow, a shift by the width or more) has no value: a caller then knows it cannot tell which
// register is meant.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrel::core::analysis::native {

class NativeConstantExpression {
public:
    NativeConstantExpression() = delete;

    // The value and its type (as integral promotion leaves it: a comparison gives an int).
    struct Value {
        // The value's bits, in two's complement over Width bits (higher bits zero).
        std::uint64_t Bits = 0;
        bool Signed = true;
        // 32 or 64.
        int Width = 32;
        // 0: int or unsigned int, 1: long or unsigned long, 2: long long or unsigned long long.
        int Rank = 0;

        // The value as a mathematical integer lies in [low, high].
        bool Within(std::int64_t low, std::int64_t high) const;

        bool operator==(const Value&) const = default;
    };

    // The value of the whole text, blanks around and between tokens allowed; none when the text
    // is not an integer constant expression of literals, parentheses and the operators
    // + - ~ ! (unary), * / %, + -, << >>, < <= > >=, == !=, &, ^, |, &&, || and ?:.
    static std::optional<Value> Evaluate(std::string_view text);
};

}  // namespace kavrel::core::analysis::native
