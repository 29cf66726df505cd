#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrel::core::disassembly {

// Compile-time tables of "<prefix><decimal number>" strings. The decoder hands out views of these
// for register names and fallback mnemonics, so no name is ever formatted or allocated at run time.
template <std::size_t Count, std::size_t Width>
struct InternedNames {
    char Text[Count][Width]{};
    std::uint8_t Length[Count]{};

    constexpr std::string_view operator[](std::size_t index) const { return {Text[index], Length[index]}; }
    static constexpr std::size_t Size() { return Count; }
};

template <std::size_t Count, std::size_t Width>
constexpr InternedNames<Count, Width> MakeInternedNames(std::string_view prefix) {
    InternedNames<Count, Width> names;
    for (std::size_t i = 0; i < Count; ++i) {
        std::size_t length = 0;
        for (char c : prefix) {
            names.Text[i][length++] = c;
        }
        char digits[20]{};
        std::size_t digitCount = 0;
        std::size_t value = i;
        do {
            digits[digitCount++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (digitCount != 0) {
            names.Text[i][length++] = digits[--digitCount];
        }
        names.Length[i] = static_cast<std::uint8_t>(length);
    }
    return names;
}

inline constexpr auto kGprNames = MakeInternedNames<32, 4>("r");
inline constexpr auto kFprNames = MakeInternedNames<32, 4>("f");
inline constexpr auto kCrFieldNames = MakeInternedNames<8, 4>("cr");
inline constexpr auto kCrBitNames = MakeInternedNames<32, 6>("crb");

// Fallback mnemonics for encodings outside the decoder's tables.
inline constexpr auto kPrimaryFallbackNames = MakeInternedNames<64, 8>("opc_");
inline constexpr auto kOpcode31FallbackNames = MakeInternedNames<1024, 8>("xo_");
inline constexpr auto kOpcode63FallbackNames = MakeInternedNames<1024, 8>("fp_");
inline constexpr auto kOpcode4FallbackNames = MakeInternedNames<1024, 12>("opc_4_");

}  // namespace kavrel::core::disassembly
