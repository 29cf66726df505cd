// libFuzzer target for the DOL reader and the RAM image built from it (see ReaderFuzzChecks.h).

#include <cstddef>
#include <cstdint>

#include "fuzz/ReaderFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavrel::fuzz::CheckDolReader({data, size});
    return 0;
}
