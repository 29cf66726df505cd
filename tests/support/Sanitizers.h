#pragma once

// Which sanitizer the test program is built with, for tests that scale their work down under one.

namespace kavrel::testing {

#if defined(__has_feature)
#define KAVREL_HAS_FEATURE(feature) __has_feature(feature)
#else
#define KAVREL_HAS_FEATURE(feature) 0
#endif

#if defined(__SANITIZE_THREAD__) || KAVREL_HAS_FEATURE(thread_sanitizer)
inline constexpr bool ThreadSanitizerBuild = true;
#else
inline constexpr bool ThreadSanitizerBuild = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || KAVREL_HAS_FEATURE(address_sanitizer)
inline constexpr bool AddressSanitizerBuild = true;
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
