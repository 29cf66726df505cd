// libFuzzer target for the function map reader, from raw bytes through its text decoding (see
// ReaderFuzzChecks.h).

#include <cstddef>
#include <cstdint>

#include "fuzz/ReaderFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavrel::fuzz::CheckFunctionMapReader({data, size});
    return 0;
}
