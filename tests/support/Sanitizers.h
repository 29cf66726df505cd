#pragma once

// Which sanitizer the test program is built with, for tests that scale their work down under one.

namespace kavrel::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool ThreadSanitizerBuild = true;
#else
inline constexpr bool ThreadSanitizerBuild = false;
#endif
#else
inline constexpr bool ThreadSanitizerBuild = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitizerBuild = true;
#else
inline constexpr bool AddressSanitizerBuild = false;
#endif
#else
inline constexpr bool AddressSanitizerBuild = false;
#endif

// Repetitions of a timing-sensitive loop. ThreadSanitizer runs code 5-15 times slower, and CI runs
// its concurrent suites in several rounds, so each round repeats a fifth as often there. The
// AddressSanitizer build is unoptimised and runs about ten times slower; the optimised build repeats
// in full what the repetitions look for (an order or a schedule that changes the result).
constexpr int RepeatCount(int count) {
    return ThreadSanitizerBuild || AddressSanitizerBuild ? (count + 4) / 5 : count;
}

}  // namespace kavrel::testing
