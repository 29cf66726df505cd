#pragma once

// Guest function names that cannot be the C symbol of a translated function. Every translated
// function is an extern "C" definition linked into the host program next to the C library and its
// start-up code, so a guest `memcpy`, `main` or `_start` would either clash with a declaration the
// runtime's headers make or, worse, silently replace the host's own symbol at link time (the host's
// calls of memcpy would then run guest code). Such a function is emitted under its address name
// ("func_" + entry) instead, which is always unique; every other name is kept as it is.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::core::codegen {

class HostReservedSymbols {
public:
    HostReservedSymbols() = delete;

    // True for a C++ keyword or alternative token, a symbol of the host's C library, maths library
    // or program start-up, a compiler-predefined macro name of GNU modes, and every identifier the
    // language reserves everywhere to the implementation (beginning with "__" or with "_" and an
    // upper-case letter). Compared exactly: C symbols are case-sensitive.
    static bool IsReserved(std::string_view symbol) noexcept;

    // The identifier under which a translated function is defined: `symbol` (already a valid
    // identifier) unless it is reserved, then "func_" + the entry as eight upper-case hex digits.
    static std::string EmittedFunctionSymbol(std::string symbol, std::uint32_t entryPoint);
};

}  // namespace kavrel::core::codegen
