#!/usr/bin/env bash
# Builds the canonical SSA decoder fuzzer with clang (libFuzzer, ASan, UBSan) straight from the
# sources and runs it for N seconds (default 60) on the available cores.
#   tests/fuzz/run-ssa-fuzzer.sh [SECONDS] [JOBS]
# Build output and the corpus go to build-fuzz/ at the repository root; crashes land there too.
set -euo pipefail

seconds="${1:-60}"
jobs="${2:-1}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${root}/build-fuzz"
mkdir -p "${out}/corpus" "${out}/artifacts"

# Every shared helper of core/ (a helper the codec starts to use is then never missing here).
sources=(
  "${root}"/core/*.cpp
  "${root}"/core/ir/*.cpp
  "${root}/core/translation/CanonicalIrBinaryCodec.cpp"
)
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"${root}" -I"${root}/tests")
sanitizers=-fsanitize=address,undefined
# CLANGXX may carry a launcher ("ccache clang++").
read -r -a clangxx <<< "${CLANGXX:-clang++}"

"${clangxx[@]}" "${common[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" "${root}/tests/fuzz/SsaCodecFuzzer.cpp" -o "${out}/ssa-codec-fuzzer" -lfmt -lcrypto -lpcre2-8 -ltbb
"${clangxx[@]}" "${common[@]}" "${sanitizers}" \
  "${sources[@]}" "${root}/tests/fuzz/SsaFuzzSeeds.cpp" -o "${out}/ssa-fuzz-seeds" -lfmt -lcrypto -lpcre2-8 -ltbb
"${out}/ssa-fuzz-seeds" "${out}/corpus"

# Several jobs share the corpus and log to fuzz-N.log; one job logs to the terminal.
parallel=()
if [ "${jobs}" -gt 1 ]; then
  parallel=(-jobs="${jobs}" -workers="${jobs}")
fi
cd "${out}"
exec ./ssa-codec-fuzzer -max_total_time="${seconds}" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=256 \
  -timeout=5 -artifact_prefix="${out}/artifacts/" -print_final_stats=1 "${parallel[@]}" "${out}/corpus"
