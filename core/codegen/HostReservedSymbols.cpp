/*
 * Decides whether a guest function name can be used as the C symbol of its translation, and
 * substitutes an address alias when it cannot. IsReserved first applies the language's rule for
 * implementation-reserved identifiers and then searches the sorted name table.
 * EmittedFunctionSymbol builds on IsReserved, so anything IsReserved accepts, whether through the
 * prefix rule or the table, is replaced by the alias.
 */
#include "core/codegen/HostReservedSymbols.h"

#include <algorithm>
#include <array>

#include "core/codegen/TranslationUnitLayout.h"

namespace kavrel::core::codegen {

namespace {

// Sorted (ordinal) for binary search.
constexpr std::array<std::string_view, 327> ReservedNames = {
    "_Exit", "_edata", "_end", "_etext", "_exit", "_fini", "_init", "_start", "abort", "abs", "acos", "acosf",
    "acosh", "acoshf", "alignas", "alignof", "and", "and_eq", "asin", "asinf", "asinh", "asinhf", "asm", "assert",
    "at_quick_exit", "atan", "atan2", "atan2f", "atanf", "atanh", "atanhf", "atexit", "atof", "atoi", "atol",
    "atoll", "auto", "bitand", "bitor", "bool", "break", "bsearch", "calloc", "case", "catch", "cbrt", "cbrtf",
    "ceil", "ceilf", "char", "char16_t", "char32_t", "char8_t", "class", "clearerr", "clock", "close", "co_await",
    "co_return", "co_yield", "compl", "concept", "const", "const_cast", "consteval", "constexpr", "constinit",
    "continue", "copysign", "copysignf", "cos", "cosf", "cosh", "coshf", "ctime", "decltype", "default", "delete",
    "difftime", "div", "do", "double", "dynamic_cast", "else", "enum", "environ", "erf", "erff", "errno", "exit",
    "exp", "exp2", "exp2f", "expf", "explicit", "export", "extern", "fabs", "fabsf", "false", "fclose", "feof",
    "ferror", "fflush", "fgetc", "fgets", "float", "floor", "floorf", "fma", "fmaf", "fmax", "fmaxf", "fmin",
    "fminf", "fmod", "fmodf", "fopen", "for", "fork", "fprintf", "fputc", "fputs", "fread", "free", "freopen",
    "frexp", "frexpf", "friend", "fscanf", "fseek", "ftell", "fwrite", "getc", "getchar", "getenv", "gets",
    "gmtime", "goto", "hypot", "hypotf", "i386", "if", "inline", "int", "isalnum", "isalpha", "isblank", "iscntrl",
    "isdigit", "isgraph", "islower", "isprint", "ispunct", "isspace", "isupper", "isxdigit", "labs", "ldexp",
    "ldexpf", "ldiv", "linux", "llabs", "lldiv", "llrint", "llround", "localtime", "log", "log10", "log10f",
    "log1p", "log2", "log2f", "logf", "long", "longjmp", "lrint", "lround", "main", "malloc", "mblen", "mbstowcs",
    "mbtowc", "memchr", "memcmp", "memcpy", "memmove", "memset", "mktime", "modf", "modff", "mutable", "namespace",
    "nan", "nanf", "nearbyint", "new", "noexcept", "not", "not_eq", "nullptr", "open", "operator", "or", "or_eq",
    "perror", "pow", "powf", "printf", "private", "protected", "public", "putc", "putchar", "puts", "qsort",
    "quick_exit", "raise", "rand", "read", "realloc", "register", "reinterpret_cast", "remainder", "remove",
    "rename", "requires", "return", "rewind", "rint", "round", "roundf", "scanf", "setbuf", "setjmp", "setvbuf",
    "short", "signal", "signed", "sin", "sinf", "sinh", "sinhf", "sizeof", "snprintf", "sprintf", "sqrt", "sqrtf",
    "srand", "sscanf", "static", "static_assert", "static_cast", "stderr", "stdin", "stdout", "strcat", "strchr",
    "strcmp", "strcoll", "strcpy", "strcspn", "strdup", "strerror", "strftime", "strlen", "strncat", "strncmp",
    "strncpy", "strpbrk", "strrchr", "strspn", "strstr", "strtod", "strtof", "strtok", "strtol", "strtold",
    "strtoll", "strtoul", "strtoull", "struct", "switch", "system", "tan", "tanf", "tanh", "tanhf", "template",
    "this", "thread_local", "throw", "time", "tmpfile", "tmpnam", "tolower", "toupper", "true", "trunc", "truncf",
    "try", "typedef", "typeid", "typename", "ungetc", "union", "unix", "unsigned", "using", "va_arg", "va_copy",
    "va_end", "va_start", "vfprintf", "virtual", "void", "volatile", "vprintf", "vsnprintf", "vsprintf", "wchar_t",
    "wcstombs", "wctomb", "while", "write", "xor", "xor_eq",
};

// Fails the build if an entry is inserted out of order, because std::binary_search on an unsorted
// array can miss names that are present. Ordering is the plain lexicographic char comparison of
// std::string_view, which is the same comparison binary_search uses below.
static_assert(std::is_sorted(ReservedNames.begin(), ReservedNames.end()));

}  // namespace

// The name is rejected if either the prefix rule or the table lookup matches. There is no other
// normalisation or check.
bool HostReservedSymbols::IsReserved(std::string_view symbol) noexcept {
    // Catches reserved identifiers that are not listed. For example, "__start" and "_Exit" both
    // return here. A lone "_" or "_exit" fails this test (the second character is missing, or is
    // not '_' or upper case) and falls through to the table, which contains "_exit".
    if (symbol.size() >= 2 && symbol[0] == '_' && (symbol[1] == '_' || (symbol[1] >= 'A' && symbol[1] <= 'Z'))) {
        return true;
    }
    // The match is exact and case-sensitive, so "memcpy" is reserved but "Memcpy" or "memcpy2" are
    // not.
    return std::binary_search(ReservedNames.begin(), ReservedNames.end(), symbol);
}

// The name is taken by value and moved out when it is kept. A reserved name is dropped entirely in
// favour of the alias TranslationUnitLayout::AliasFor derives from the entry point, so two guest
// functions with the same reserved name still get distinct symbols as long as their entry points
// differ.
std::string HostReservedSymbols::EmittedFunctionSymbol(std::string symbol, std::uint32_t entryPoint) {
    return IsReserved(symbol) ? TranslationUnitLayout::AliasFor(entryPoint) : std::move(symbol);
}

}  // namespace kavrel::core::codegen
