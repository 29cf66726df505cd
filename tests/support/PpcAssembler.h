#pragma once

// Turns a few lines of PowerPC assembly into instruction words with GNU as, so that decoder,
// walk and lifter tests read as assembly rather than hex.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kavrel::testing {

// True when the PowerPC cross tools (as, objcopy, objdump) are on PATH. Tests that need them call
// GTEST_SKIP() when this is false.
bool PpcToolsAvailable();

// Assembles `source` with `powerpc-linux-gnu-as -mgekko -mregnames` and returns the big-endian
// words of `.text`, as a 32-bit value each. The snippet is placed at address 0, so `b 0x100` and
// labels resolve as if the first word sat at 0; every symbol it references must be defined in it.
// Results are cached per source text, so repeated calls are cheap.
// Throws kavrel::core::InvalidDataError with the assembler's message when the source does not
// assemble or references undefined symbols, kavrel::core::IoError when the tools are missing.
std::vector<uint32_t> AssemblePpc(std::string_view source);

}  // namespace kavrel::testing

// Skips the calling test (GoogleTest) when the PowerPC cross tools are not installed.
#define KAVREL_REQUIRE_PPC_TOOLS()                                                  \
    do {                                                                            \
        if (!::kavrel::testing::PpcToolsAvailable()) {                              \
            GTEST_SKIP() << "PowerPC cross tools are not installed";               \
        }                                                                           \
    } while (false)
