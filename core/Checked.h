#pragma once

// Checked integer arithmetic: the operations where a result that does not fit is an error rather
// than a wrap. Everything else in kavrel uses explicit uint32 wrap arithmetic.
//
// The operands may have different integer types; the check is done on the mathematical result
// (the compiler builtins compute it exactly), so CheckedAdd(5u, -1) is 4u and CheckedAdd(0u, -1)
// throws. The result type is std::common_type_t of the operands unless given explicitly:
// CheckedAdd<int64_t>(a, b).

#include "core/Errors.h"

#include <concepts>
#include <type_traits>
#include <utility>

namespace kavrel::core {

namespace detail {

template <typename R, typename T, typename U>
using CheckedResult = std::conditional_t<std::is_void_v<R>, std::common_type_t<T, U>, R>;

}  // namespace detail

template <typename R = void, std::integral T, std::integral U>
constexpr detail::CheckedResult<R, T, U> CheckedAdd(T a, U b) {
    detail::CheckedResult<R, T, U> result{};
    if (__builtin_add_overflow(a, b, &result)) throw OverflowError();
    return result;
}

template <typename R = void, std::integral T, std::integral U>
constexpr detail::CheckedResult<R, T, U> CheckedSubtract(T a, U b) {
    detail::CheckedResult<R, T, U> result{};
    if (__builtin_sub_overflow(a, b, &result)) throw OverflowError();
    return result;
}

template <typename R = void, std::integral T, std::integral U>
constexpr detail::CheckedResult<R, T, U> CheckedMultiply(T a, U b) {
    detail::CheckedResult<R, T, U> result{};
    if (__builtin_mul_overflow(a, b, &result)) throw OverflowError();
    return result;
}

// Converts between integer types, throwing OverflowError when the value is not representable.
template <std::integral To, std::integral From>
constexpr To CheckedNarrow(From value) {
    if (!std::in_range<To>(value)) throw OverflowError();
    return static_cast<To>(value);
}

}  // namespace kavrel::core
