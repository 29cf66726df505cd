// Writes canonical SSA payloads of generated, realistic functions as a seed corpus for the fuzzer.

#include <cstdio>
#include <fstream>
#include <string>

#include "core/translation/CanonicalIrBinaryCodec.h"
#include "translation/CanonicalSsaTestFunctions.h"

// Takes exactly one argument, the corpus directory, and returns 2 after printing a usage line
// otherwise; the directory is not created here, so it has to exist already.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    // Each seed from 1 to 32 gives one file named seed-N; for seed 7 the function starts at
    // 0x80003000 + 7 * 0x100 = 0x80003700 and the other arguments are 1 + 7 % 6 = 2 and 1 + 7 % 4
    // = 4.
    for (int seed = 1; seed <= 32; ++seed) {
        kavrel::testing::SsaFunctionGenerator generator(static_cast<std::uint64_t>(seed));
        const auto function = generator.Make(0x80003000u + static_cast<std::uint32_t>(seed) * 0x100, 1 + seed % 6, 1 + seed % 4);
        const auto payload = kavrel::core::translation::CanonicalIrBinaryCodec::Encode(function);
        // Binary mode keeps the payload bytes exactly as encoded.
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(seed), std::ios::binary);
        out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    }
    return 0;
}
