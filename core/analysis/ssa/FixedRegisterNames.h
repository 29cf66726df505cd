#pragma once

// The register names the SSA passes meet most often, numbered without hashing.

#include <string_view>

namespace kavrel::core::analysis::ssa {

// The guest's numbered registers r0-r31, f0-f31 and cr0-cr7, and lr, cr, xer and ctr (any letter
// case) get fixed numbers 0-75 without a table lookup; -1 for any other name. A number is written
// without leading zeros, so every name that maps here equals the register's own name ignoring case.
// None of these names ends in "_" and digits, so each is its own base.
// Always inlined: it is called for nearly every name the SSA passes meet.
[[gnu::always_inline]] inline int FixedRegisterNumber(std::string_view name) noexcept {
    const std::size_t size = name.size();
    if (size < 2 || size > 3) return -1;
    const char first = static_cast<char>(name[0] | 0x20);
    const char second = static_cast<char>(name[1] | 0x20);
    if (size == 2) {
        if (first == 'l' && second == 'r') return 72;
        if (first == 'c' && second == 'r') return 73;
    } else {
        const char third = static_cast<char>(name[2] | 0x20);
        if (first == 'x' && second == 'e' && third == 'r') return 74;
        if (first == 'c' && second == 't' && third == 'r') return 75;
    }
    if (first == 'c') {
        if (size != 3 || second != 'r' || name[2] < '0' || name[2] > '7') return -1;
        return 64 + (name[2] - '0');
    }
    if (first != 'r' && first != 'f') return -1;
    const char d0 = name[1];
    if (d0 < '0' || d0 > '9') return -1;
    int number = d0 - '0';
    if (size == 3) {
        const char d1 = name[2];
        if (d0 == '0' || d1 < '0' || d1 > '9') return -1;
        number = number * 10 + (d1 - '0');
        if (number > 31) return -1;
    }
    return (first == 'r' ? 0 : 32) + number;
}

inline constexpr int kFixedRegisterNames = 76;

}  // namespace kavrel::core::analysis::ssa
