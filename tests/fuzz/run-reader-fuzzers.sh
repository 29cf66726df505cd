#!/usr/bin/env bash
# Builds the libFuzzer targets of the input readers (the DOL reader with the RAM image built from it,
# the function map reader with its text decoding) with clang (libFuzzer, ASan, UBSan) straight from
# the sources and runs each for a fixed number of inputs (default 200000), seeded with the guest
# fixture's files and the regression inputs.
#   tests/fuzz/run-reader-fuzzers.sh [RUNS]
# Build output and the corpora go to build-fuzz/ at the repository root; a crash lands in
# build-fuzz/artifacts/: copy it into tests/fuzz/regressions/<dol|function-map>/ (the unit test
# ReaderFuzzRegression replays every file there) and fix the reader.
set -euo pipefail

runs="${1:-200000}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${root}/build-fuzz"
mkdir -p "${out}/dol-corpus" "${out}/function-map-corpus" "${out}/artifacts"

# Every shared helper of core/ (a helper the readers start to use is then never missing here).
sources=(
  "${root}"/core/*.cpp
  "${root}"/core/image/*.cpp
)
# CLANGXX may carry a launcher ("ccache clang++").
read -r -a clangxx <<< "${CLANGXX:-clang++}"
libs=(-lfmt -lcrypto -lpcre2-8 -ltbb)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"${root}" -I"${root}/tests"
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

"${clangxx[@]}" "${flags[@]}" "${sources[@]}" "${root}/tests/fuzz/DolReaderFuzzer.cpp" -o "${out}/dol-reader-fuzzer" "${libs[@]}"
"${clangxx[@]}" "${flags[@]}" "${sources[@]}" "${root}/tests/fuzz/FunctionMapReaderFuzzer.cpp" \
  -o "${out}/function-map-reader-fuzzer" "${libs[@]}"

cp "${root}/tests/fixtures/guest/guest.dol" "${out}/dol-corpus/guest.dol"
cp "${root}/tests/fixtures/guest/guest.map" "${out}/function-map-corpus/guest.map"
for target in dol function-map; do
  if [ -d "${root}/tests/fuzz/regressions/${target}" ]; then
    cp "${root}/tests/fuzz/regressions/${target}"/* "${out}/${target}-corpus/" 2>/dev/null || true
  fi
done

cd "${out}"
for target in dol function-map; do
  "./${target}-reader-fuzzer" -runs="${runs}" -max_len=8192 -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=5 \
    -artifact_prefix="${out}/artifacts/${target}-" -print_final_stats=1 "${out}/${target}-corpus"
done
